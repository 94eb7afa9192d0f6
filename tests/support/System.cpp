/*
 * Gives tests temporary folders, child processes dropped to the nobody user when run as root,
 * device open checks made as that user, a temporary file size limit and the process's processor
 * time. The children report back by exit status or through a pipe that the parent reads to end of
 * file before it reaps them.
 */
#include "tests/support/System.h"

#include "serial/Commport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

TTempFolder::TTempFolder()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the X's in place, so the
    // pattern becomes the folder's path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trelvo-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder in " + pattern);
    Folder = pattern;
}

TTempFolder::~TTempFolder()
{
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws.
    std::filesystem::remove_all(Folder, ignored);
}

bool RunningAsRoot()
{
    return geteuid() == 0;
}

bool BecomeOrdinaryUser()
{
    if (!RunningAsRoot())
        return true;
    // Groups and group go first: once setuid has run, the process may no longer change them.
    return setgroups(0, nullptr) == 0 && setgid(NobodyGid) == 0 && setuid(NobodyUid) == 0;
}

int InChildAsOrdinaryUser(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        _exit(BecomeOrdinaryUser() ? body() : 125);
    int status = 0;
    pid_t waited = 0;
    // A wait broken by a signal is retried.
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AsOrdinaryUser(const std::function<std::string()>& body)
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0)
        return "no pipe to the child";
    const pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        const std::string text = BecomeOrdinaryUser() ? body() : "the child cannot become an ordinary user";
        [[maybe_unused]] const ssize_t written = write(result[1], text.data(), text.size());
        _exit(0);
    }
    close(result[1]);
    std::string text;
    char buffer[512];
    ssize_t count = 0;
    while ((count = read(result[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    close(result[0]);
    int status = 0;
    // With a failed fork there is no writer left, so the read above ended at once and the failure
    // is reported here.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return "the child did not finish";
    return text;
}

namespace {

int TryOpen(const std::string& device)
{
    // O_NONBLOCK keeps the open from waiting on the line, and O_NOCTTY keeps the device from
    // becoming this process's terminal.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

}  // namespace

int OrdinaryUserOpens(const std::string& device)
{
    return InChildAsOrdinaryUser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int error = 0;
        // Only EBUSY is retried, every 10 ms for at most five seconds; any other result ends the
        // loop at once.
        while ((error = TryOpen(device)) == EBUSY && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return error;
    });
}

std::string KillProgramHolding(const std::string& device)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t holder = fork();
    if (holder < 0)
        return "no child process";
    // The holder opens the device as the ordinary user, tells the parent, then sleeps until the
    // SIGKILL below.
    if (holder == 0) {
        TCommPort port;
        if (!BecomeOrdinaryUser() || !port.Open(device, 19200, 256))
            _exit(1);
        const char opened = 'y';
        [[maybe_unused]] const ssize_t told = write(ready[1], &opened, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char answer = 0;
    // A holder that failed and exited never wrote, so the read sees end of file and gives no byte.
    const bool opened = read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    std::string problem = opened ? "" : "the program could not open " + device;
    // The lock file is looked up from the device's resolved path, or from the path as given when
    // it cannot be resolved.
    char* held = realpath(device.c_str(), nullptr);
    const std::string heldPath = held ? held : device;
    std::free(held);
    if (opened) {
        // While held, another open must fail with EBUSY; any other error, and success, is recorded
        // as the problem.
        const int error = InChildAsOrdinaryUser([&] { return TryOpen(device); });
        if (error != EBUSY)
            problem = "while held, another open of " + device + " gave " + (error ? std::strerror(error) : "success");
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const std::string lockFile = TCommPort::LockFilePath(heldPath);
    std::ifstream lock(lockFile);
    pid_t owner = 0;
    // The lock is removed only when it names the killed holder, so a lock of another process
    // stays.
    if (lock >> owner && owner == holder)
        unlink(lockFile.c_str());
    return problem;
}

TFileSizeLimit::TFileSizeLimit(rlim_t bytes)
{
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &OldAction);
    getrlimit(RLIMIT_FSIZE, &OldLimit);
    rlimit limit = OldLimit;
    // Only the soft limit changes; the hard limit stays, so the destructor can raise the soft
    // limit back.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

TFileSizeLimit::~TFileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &OldLimit);
    sigaction(SIGXFSZ, &OldAction, nullptr);
}

double ProcessCpuSeconds()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    // E.g. 2 s and 500000000 ns give 2.5.
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}
