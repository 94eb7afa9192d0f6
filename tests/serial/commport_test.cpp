// The serial port over a real pseudo-terminal: configuration, single-byte moves with their time limit,
// the running checksum, exclusivity and its lock files, why an open fails, the settings put back on
// Close, a device that goes away, and files planted where a device or its lock file should be.
#include "serial/Commport.h"
#include "tests/support/Program.h"
#include "tests/support/Pty.h"
#include "sim/Simulator.h"
#include "tests/support/System.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct TSumCase {
    std::vector<std::uint8_t> Bytes;
    std::uint8_t Sum;
};

class ChecksumRule : public testing::TestWithParam<TSumCase> {};

TEST_P(ChecksumRule, AddsWithEndAroundCarry)
{
    TCommPort port;
    for (std::uint8_t b : GetParam().Bytes)
        port.AddToChecksum(b);
    EXPECT_EQ(port.Checksum, GetParam().Sum);
}

INSTANTIATE_TEST_SUITE_P(Vectors, ChecksumRule,
                         testing::Values(TSumCase{{0x12, 0x34}, 0x46}, TSumCase{{0xF0, 0x20}, 0x11},
                                         TSumCase{{0x80, 0x80}, 0x01}, TSumCase{{0xFF, 0x01}, 0x01},
                                         TSumCase{{0x5A}, 0x5A}, TSumCase{{0xFF, 0xFF, 0xFF}, 0xFF},
                                         TSumCase{{0x00, 0x02, 0x05, 0x0F, 0x03, 0x1E}, 0x37}));

TEST(Checksum, NeverZeroForBytesNotAllZero)
{
    for (int a = 0; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) {
            TCommPort port;
            port.AddToChecksum(static_cast<std::uint8_t>(a));
            port.AddToChecksum(static_cast<std::uint8_t>(b));
            ASSERT_NE(port.Checksum, 0) << a << " + " << b;
        }
    }
}

TEST(Checksum, SkipIsOneShot)
{
    TCommPort port;
    port.SkipChecksum = true;
    port.AddToChecksum(0x10);
    port.AddToChecksum(0x20);
    EXPECT_EQ(port.Checksum, 0x20);
    EXPECT_FALSE(port.SkipChecksum);
}

struct TNameCase {
    const char* Name;
    const char* Environment;  // TRELVO_COM1, or nullptr for unset
    const char* Path;
};

class PortNames : public testing::TestWithParam<TNameCase> {};

TEST_P(PortNames, MapToDevices)
{
    const auto& c = GetParam();
    if (c.Environment)
        setenv("TRELVO_COM1", c.Environment, 1);
    else
        unsetenv("TRELVO_COM1");
    EXPECT_EQ(TCommPort::DevicePath(c.Name), c.Path);
    unsetenv("TRELVO_COM1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortNames,
    testing::Values(TNameCase{"COM1", nullptr, "/dev/ttyS0"}, TNameCase{"COM4", nullptr, "/dev/ttyS3"},
                    TNameCase{"COM1", "/dev/ttyUSB0", "/dev/ttyUSB0"}, TNameCase{"COM2", "/dev/ttyUSB0", "/dev/ttyS1"},
                    TNameCase{"COM1", "", "/dev/ttyS0"}, TNameCase{"COM5", nullptr, "/dev/COM5"},
                    TNameCase{"ttyUSB0", nullptr, "/dev/ttyUSB0"}, TNameCase{"./ttyUSB0", nullptr, "./ttyUSB0"},
                    TNameCase{"/dev/pts/7", nullptr, "/dev/pts/7"}));

class PortOverPty : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Port.Open(Line.Path(), 19200, 256)) << Port.ErrorText(); }

    TPty Line;
    TCommPort Port;
};

TEST_F(PortOverPty, OpensWithTheGivenSettings)
{
    EXPECT_TRUE(Port.IsOpen);
    EXPECT_TRUE(Port.TransferOk);
    EXPECT_EQ(Port.Baud, 19200);
    EXPECT_EQ(Port.QueueSize, 256);
}

TEST_F(PortOverPty, PassesEveryByteValueUnchangedBothWays)
{
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);

    for (std::uint8_t b : all)
        ASSERT_TRUE(Port.WriteByte(b));
    EXPECT_EQ(Line.Read(), all);

    Line.Write(all);
    for (int i = 0; i < 256; ++i) {
        std::uint8_t b = 0;
        ASSERT_TRUE(Port.ReadByte(b)) << i;
        ASSERT_EQ(b, i);
    }
}

TEST_F(PortOverPty, ReadGivesUpAfterItsTimeOutAndKeepsTheDestination)
{
    std::uint8_t destination = 0x5A;
    const auto start = Clock::now();
    EXPECT_FALSE(Port.ReadByte(destination));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(destination, 0x5A);
    EXPECT_FALSE(Port.TransferOk);
    EXPECT_EQ(Port.Fault(), TPortFault::TimedOut);
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 2s);
}

// How soon it returns is the benchmark's business; here, that a byte arriving while the read waits is the
// read's. A sender that a loaded machine held back past the whole wait proves nothing, so that try is repeated.
TEST_F(PortOverPty, ReadReturnsAByteThatArrivesDuringTheWait)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        Port.BeginExchange();
        Clock::time_point sent;
        std::thread sender([&] {
            std::this_thread::sleep_for(30ms);
            Line.Write({0xC3});
            sent = Clock::now();
        });
        std::uint8_t destination = 0;
        const auto start = Clock::now();
        const bool read = Port.ReadByte(destination);
        sender.join();
        if (!read && sent - start > std::chrono::milliseconds(TCommPort::ReadTimeoutMs))
            continue;
        EXPECT_TRUE(read);
        EXPECT_EQ(destination, 0xC3);
        return;
    }
    GTEST_SKIP() << "the sender never wrote within the read's wait on this loaded machine";
}

TEST_F(PortOverPty, ChecksumByteIsKeptOutOfTheSumEvenWhenItTimesOut)
{
    Line.Write({0x12, 0x77});
    std::uint8_t b = 0;
    ASSERT_TRUE(Port.ReadByte(b));
    ASSERT_TRUE(Port.ReadChecksumByte(b));
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(Port.Checksum, 0x12);

    EXPECT_FALSE(Port.ReadChecksumByte(b));
    EXPECT_EQ(Port.Checksum, 0x12);
    const std::uint8_t next = 0x34;
    ASSERT_TRUE(Port.WriteByte(next));
    EXPECT_EQ(Port.Checksum, 0x46);
}

TEST_F(PortOverPty, BeginExchangeDiscardsWhatArrivedBefore)
{
    Line.Write({0x01, 0x02, 0x03});
    std::this_thread::sleep_for(10ms);
    Port.AddToChecksum(0x40);
    Port.BeginExchange();
    EXPECT_EQ(Port.Checksum, 0);
    EXPECT_TRUE(Port.TransferOk);
    std::uint8_t b = 0;
    EXPECT_FALSE(Port.ReadByte(b));

    Line.Write({0x09});
    EXPECT_TRUE(Port.ReadByte(b));
    EXPECT_EQ(b, 0x09);
}

std::string HeldText(const std::string& path, pid_t holder)
{
    return path + " is held by process " + std::to_string(holder) + " (commport_test)";
}

TEST_F(PortOverPty, SecondOpenOfTheSameDeviceFailsNamingTheHolder)
{
    TCommPort second;
    EXPECT_FALSE(second.Open(Line.Path(), 19200, 256));
    EXPECT_FALSE(second.IsOpen);
    EXPECT_EQ(second.ErrorText(), HeldText(Line.Path(), getpid()));

    Port.Close();
    EXPECT_TRUE(second.Open(Line.Path(), 19200, 256)) << second.ErrorText();
}

// The child of a test: the open's result as a text.
std::string OpenText(const std::string& path)
{
    TCommPort port;
    return port.Open(path, 19200, 256) ? "opened" : port.ErrorText();
}

// Root in a child ignores TIOCEXCL; the lock file and the device lock keep it out all the same.
TEST_F(PortOverPty, OpenFromAnotherProcessFailsWhileHeld)
{
    const auto openInChild = [&] {
        int result[2];
        if (pipe(result) != 0)
            return std::string("no pipe");
        const pid_t child = fork();
        if (child == 0) {
            const std::string text = OpenText(Line.Path());
            [[maybe_unused]] const ssize_t written = write(result[1], text.data(), text.size());
            _exit(0);
        }
        close(result[1]);
        char text[512] = {};
        [[maybe_unused]] const ssize_t length = read(result[0], text, sizeof text - 1);
        close(result[0]);
        waitpid(child, nullptr, 0);
        return std::string(text);
    };
    EXPECT_EQ(openInChild(), HeldText(Line.Path(), getpid()));
    Port.Close();
    EXPECT_EQ(openInChild(), "opened");
}

// A holder without a lock file (or a lock folder we may not use) is found in the kernel's lock list.
TEST_F(PortOverPty, HolderWithoutALockFileIsFoundByItsDeviceLock)
{
    const std::string lockFile = TCommPort::LockFilePath(Line.Path());
    unlink(lockFile.c_str());
    TCommPort second;
    EXPECT_FALSE(second.Open(Line.Path(), 19200, 256));
    EXPECT_EQ(second.ErrorText(), HeldText(Line.Path(), getpid()));
    EXPECT_NE(access(lockFile.c_str(), F_OK), 0) << "the failed open leaves no lock file";
}

// A program that takes the device with TIOCEXCL alone (no lock file, no device lock) keeps us out even
// as root, who passes through TIOCEXCL, and is named from the descriptors it holds. The flag outlives its
// holder; once nobody holds the device, root opens it (an ordinary user's open the kernel itself refuses
// until the flag is cleared, so there the holder clears it first).
TEST(ExclusiveMode, AnotherProgramsExclusiveDeviceIsRefusedToAnyUser)
{
    TPty line;
    int ready[2];
    int leave[2];  // a byte: clear the flag, then end; the pipe closed: end with the flag left
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(leave), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(leave[1]);  // so that the parent's close of its end ends the pipe
        const int fd = open(line.Path().c_str(), O_RDWR | O_NOCTTY);
        const char taken = fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &taken, 1);
        char c;
        if (read(leave[0], &c, 1) == 1)
            ioctl(fd, TIOCNXCL);
        _exit(0);
    }
    close(ready[1]);
    close(leave[0]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_EQ(taken, 'y');
    EXPECT_EQ(OpenText(line.Path()), line.Path() + " is held by process " + std::to_string(holder) + " (commport_test)");
    if (!RunningAsRoot()) {
        [[maybe_unused]] const ssize_t n = write(leave[1], "x", 1);
    }
    close(leave[1]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(OpenText(line.Path()), "opened");
}

TEST_F(PortOverPty, ReopeningAnOpenPortClosesItFirst)
{
    ASSERT_TRUE(Port.Open(Line.Path(), 19200, 256)) << Port.ErrorText();
    EXPECT_TRUE(Port.IsOpen);
    Line.Write({0x42});
    std::uint8_t b = 0;
    EXPECT_TRUE(Port.ReadByte(b));
    EXPECT_EQ(b, 0x42);
}

TEST_F(PortOverPty, VanishedDeviceFailsPromptly)
{
    Line.Hangup();
    std::uint8_t b = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(Port.WriteByte(b));
        EXPECT_EQ(Port.Fault(), TPortFault::DeviceGone);
        EXPECT_FALSE(Port.ReadByte(b));
        EXPECT_EQ(Port.Fault(), TPortFault::DeviceGone);
    }
    EXPECT_LT(Clock::now() - start, 3s);
    Port.Close();
    EXPECT_FALSE(Port.IsOpen);
}

// An unplugged USB adapter's terminal is hung up: a read returns at once with nothing, which is not a
// silent instrument. The fault stays for every later exchange of the handle.
TEST_F(PortOverPty, HungUpTerminalIsAGoneDeviceNotATimeOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "hanging up a terminal that the port holds exclusively needs root";
    const int terminal = open(Line.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    const int hungUp = ioctl(terminal, TIOCVHANGUP);
    close(terminal);
    if (hungUp != 0)
        GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";

    std::uint8_t b = 0x11;
    EXPECT_FALSE(Port.ReadByte(b));
    EXPECT_EQ(Port.Fault(), TPortFault::DeviceGone);
    EXPECT_EQ(b, 0x11);
    Port.BeginExchange();
    EXPECT_EQ(Port.Fault(), TPortFault::DeviceGone);
    EXPECT_FALSE(Port.WriteByte(b));
    EXPECT_EQ(Port.Fault(), TPortFault::DeviceGone);
    Port.Close();
    EXPECT_FALSE(Port.IsOpen);
}

TEST(PortSettings, CloseRestoresTheTerminalSettingsOfBeforeOpen)
{
    TPty line;
    const int terminal = open(line.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
    // Settings a terminal program may have left: cooked mode with echo, 9600 baud, hardware flow control.
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cflag |= CRTSCTS | PARENB;
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 0;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(terminal, &before), 0);

    TCommPort port;
    ASSERT_TRUE(port.Open(line.Path(), 19200, 256)) << port.ErrorText();
    termios during{};
    ASSERT_EQ(tcgetattr(terminal, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u) << "the port is raw while open";
    port.Close();

    termios after{};
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    close(terminal);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(cfgetospeed(&after), B9600);
}

TEST(ClosedPort, MovesNothing)
{
    TCommPort port;
    std::uint8_t b = 7;
    EXPECT_FALSE(port.ReadByte(b));
    EXPECT_FALSE(port.ReadChecksumByte(b));
    EXPECT_FALSE(port.WriteByte(b));
    EXPECT_EQ(b, 7);
    port.BeginExchange();
    port.Close();
    EXPECT_FALSE(port.IsOpen);
}

struct TFailureCase {
    const char* Name;
    const char* Com3;  // TRELVO_COM3
    const char* Reason;
};

class OpenFailureReasons : public testing::TestWithParam<TFailureCase> {};

TEST_P(OpenFailureReasons, AreOneLineInATechniciansWords)
{
    const auto& c = GetParam();
    setenv("TRELVO_COM3", c.Com3, 1);
    TCommPort port;
    EXPECT_FALSE(port.Open(c.Name, 19200, 256));
    unsetenv("TRELVO_COM3");
    EXPECT_FALSE(port.IsOpen);
    EXPECT_EQ(port.ErrorText(), c.Reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailureReasons,
    testing::Values(TFailureCase{"/dev/no-such-port", "", "/dev/no-such-port does not exist"},
                    TFailureCase{"no-such-port", "", "/dev/no-such-port does not exist"},
                    TFailureCase{"COM3", "/dev/no-such-port", "COM3 is /dev/no-such-port, which does not exist"},
                    TFailureCase{"/dev/null", "", "/dev/null is not a serial device"},
                    TFailureCase{"/dev", "", "/dev is a folder, not a serial device"},
                    // Names from outside reach the reason printable: no escape sequence, valid UTF-8.
                    TFailureCase{"/dev/no\x1b[2Jsuch", "", "/dev/no\\x1B[2Jsuch does not exist"},
                    TFailureCase{"\xff\xfe\r", "", "/dev/\\xFF\\xFE\\x0D does not exist"},
                    TFailureCase{"COM3", "/dev/\x1b]0;x\x07", "COM3 is /dev/\\x1B]0;x\\x07, which does not exist"}));

// The resolved path of a name, as the port's reasons give it.
std::string Resolved(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string text = resolved ? resolved : path;
    std::free(resolved);
    return text;
}

// A FIFO as the device would keep an open waiting for its other end; /dev/ptmx would make a new
// pseudo-terminal master, which ignores the line settings, so that every read would wait for good. Each
// is refused at once, for what it is.
TEST(OpenFailures, SpecialFilesAreNotSerialDevices)
{
    TTempFolder folder;
    const std::string fifo = folder.File("fifo");
    const std::string regular = folder.File("regular");
    const std::string socketPath = folder.File("socket");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(close(open(regular.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(listener);

    const struct {
        std::string Path;
        std::string What;
    } cases[] = {
        {fifo, "a FIFO, not a serial device"},
        {regular, "a regular file, not a serial device"},
        {socketPath, "a socket, not a serial device"},
        {"/dev/ptmx", "a pseudo-terminal master, not a serial device: name its terminal side, a /dev/pts/N"},
    };
    for (const auto& c : cases) {
        TCommPort port;
        EXPECT_FALSE(port.Open(c.Path, 19200, 256)) << c.Path;
        EXPECT_FALSE(port.IsOpen);
        EXPECT_EQ(port.ErrorText(), Resolved(c.Path) + " is " + c.What);
    }
}

// An ordinary user without access is told which group grants it; a device no group may use, whom to ask.
TEST(OpenFailures, NoPermissionSaysHowToGetIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the device away needs root";
    const group* dialout = getgrnam("dialout");
    if (!dialout)
        GTEST_SKIP() << "no dialout group here";
    TPty line;
    const std::string path = line.Path();
    ASSERT_EQ(chown(path.c_str(), 0, dialout->gr_gid), 0);

    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    EXPECT_EQ(AsOrdinaryUser([&] { return OpenText(path); }),
              "no permission for " + path + ": join group dialout, then log in again");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(AsOrdinaryUser([&] { return OpenText(path); }),
              "no permission for " + path + ": ask the administrator for read and write access");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(AsOrdinaryUser([&] { return OpenText(path); }), "opened");
}

TEST(OpenFailures, LeaveThePortClosed)
{
    TCommPort port;
    EXPECT_FALSE(port.Open("/dev/no-such-port", 19200, 256));
    EXPECT_FALSE(port.IsOpen);
    EXPECT_FALSE(port.Open("/dev/null", 19200, 256));  // not a serial device
    EXPECT_FALSE(port.IsOpen);
    TPty line;
    EXPECT_FALSE(port.Open(line.Path(), 12345, 256));
    EXPECT_FALSE(port.IsOpen);
}

// The lock file of a pseudo-terminal, removed when the test ends whatever its outcome.
class LockFiles : public testing::Test {
protected:
    void SetUp() override
    {
        if (access("/var/lock", W_OK) != 0)
            GTEST_SKIP() << "no writable /var/lock here";
        LockFile = TCommPort::LockFilePath(Line.Path());
    }
    void TearDown() override
    {
        if (LockFile.empty())
            return;
        std::remove(LockFile.c_str());  // a file, or a folder planted in its place
        for (const std::string& aside : FilesAside())
            unlink(aside.c_str());
    }

    // Stale lock files moved aside to be removed, and left: none should be.
    std::vector<std::string> FilesAside() const
    {
        std::vector<std::string> found;
        const std::string folder = LockFile.substr(0, LockFile.rfind('/'));
        const std::string prefix = LockFile.substr(folder.size() + 1) + ".stale.";
        if (DIR* entries = opendir(folder.c_str())) {
            while (const dirent* entry = readdir(entries))
                if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                    found.push_back(folder + "/" + entry->d_name);
            closedir(entries);
        }
        return found;
    }

    std::string LockFileText() const
    {
        char text[64] = {};
        const int fd = open(LockFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return "(none)";
        [[maybe_unused]] const ssize_t length = read(fd, text, sizeof text - 1);
        close(fd);
        return text;
    }

    void WriteLock(const std::string& content, int ageSeconds = 0)
    {
        unlink(LockFile.c_str());
        const int fd = open(LockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        if (ageSeconds > 0) {
            const timespec then{time(nullptr) - ageSeconds, 0};
            const timespec times[2] = {then, then};
            ASSERT_EQ(utimensat(AT_FDCWD, LockFile.c_str(), times, 0), 0);
        }
    }

    static std::string Binary(std::int32_t pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); }

    static pid_t GonePid()
    {
        const pid_t gone = fork();
        if (gone == 0)
            _exit(0);
        waitpid(gone, nullptr, 0);
        return gone;
    }

    TPty Line;
    std::string LockFile;
};

// Another process that holds the device through the port class, as a second program would, until the
// object goes; under the given process name, when one is given.
class TOtherProgram {
public:
    explicit TOtherProgram(const std::string& device, const char* processName = nullptr)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(Stop, O_CLOEXEC) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            close(Stop[1]);
            if (processName)
                prctl(PR_SET_NAME, processName);
            TCommPort port;
            const std::string text = port.Open(device, 19200, 256) ? "opened" : port.ErrorText();
            [[maybe_unused]] const ssize_t told = write(ready[1], text.data(), text.size());
            close(ready[1]);
            char nothing = 0;
            [[maybe_unused]] const ssize_t stopped = read(Stop[0], &nothing, 1);  // until the object goes
            port.Close();
            _exit(0);
        }
        close(ready[1]);
        close(Stop[0]);
        char text[512] = {};
        [[maybe_unused]] const ssize_t length = read(ready[0], text, sizeof text - 1);
        close(ready[0]);
        Result = text;
    }
    ~TOtherProgram()
    {
        close(Stop[1]);
        if (Pid > 0)
            waitpid(Pid, nullptr, 0);
    }
    TOtherProgram(const TOtherProgram&) = delete;
    TOtherProgram& operator=(const TOtherProgram&) = delete;

    pid_t Pid = -1;
    std::string Result;  // "opened", or why its open failed

private:
    int Stop[2] = {-1, -1};
};

// A holder's process name is its own choice: it reaches the reason printable, never as an escape sequence.
TEST(OpenFailures, HolderProcessNameIsMadePrintable)
{
    TPty line;
    const TOtherProgram holder(line.Path(), "\x1b[31mred\x07");
    ASSERT_EQ(holder.Result, "opened");
    TCommPort port;
    EXPECT_FALSE(port.Open(line.Path(), 19200, 256));
    EXPECT_EQ(port.ErrorText(), line.Path() + " is held by process " + std::to_string(holder.Pid) + " (\\x1B[31mred\\x07)");
}

// A lock left by a process that is gone does not keep the port, whichever way it wrote its PID.
TEST_F(LockFiles, StaleLockIsTakenOverAndCloseRemovesOurs)
{
    const pid_t gone = GonePid();
    for (const std::string& content : {std::to_string(gone) + "\n", Binary(gone)}) {
        TCommPort port;
        WriteLock(content);
        EXPECT_TRUE(port.Open(Line.Path(), 19200, 256)) << port.ErrorText();
        port.Close();
        EXPECT_NE(access(LockFile.c_str(), F_OK), 0) << "Close removes the lock";
    }
}

// A lock of a live process keeps the port, named by the PID in either form.
TEST_F(LockFiles, LiveLockIsRespected)
{
    for (const std::string& content : {std::string("         1\n"), Binary(1)}) {
        TCommPort port;
        WriteLock(content);
        EXPECT_FALSE(port.Open(Line.Path(), 19200, 256));
        EXPECT_EQ(port.ErrorText().rfind(Line.Path() + " is held by process 1", 0), 0u) << port.ErrorText();
        EXPECT_EQ(access(LockFile.c_str(), F_OK), 0) << "the owner's lock stays";
    }
}

// A lock that names no process may be one still being written: respected while young, stale after.
TEST_F(LockFiles, UnparsableLockBlocksWhileYoungOnly)
{
    for (const std::string& content : {std::string(), std::string("garbage\n"), std::string("\x01\x02\x03")}) {
        TCommPort port;
        WriteLock(content);
        EXPECT_FALSE(port.Open(Line.Path(), 19200, 256));
        EXPECT_EQ(port.ErrorText(), Line.Path() + " is held by another program (" + LockFile + " is being written)");

        WriteLock(content, 60);
        EXPECT_TRUE(port.Open(Line.Path(), 19200, 256)) << port.ErrorText();
        port.Close();
    }
}

// In the sticky lock folder an ordinary user cannot remove another user's stale lock; the device lock
// then decides, and the open goes ahead.
TEST_F(LockFiles, StaleLockOfAnotherUserDoesNotBlock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a lock of another user needs root to set up";
    WriteLock(std::to_string(GonePid()) + "\n");
    ASSERT_EQ(chmod(Line.Path().c_str(), 0666), 0);
    EXPECT_EQ(AsOrdinaryUser([&] { return OpenText(Line.Path()); }), "opened");
    EXPECT_EQ(AsOrdinaryUser([&] {
                  TCommPort first;
                  if (!first.Open(Line.Path(), 19200, 256))
                      return first.ErrorText();
                  TCommPort second;
                  return second.Open(Line.Path(), 19200, 256) ? std::string("opened twice") : second.ErrorText();
              }).rfind(Line.Path() + " is held by process ", 0),
              0u)
        << "the device lock still keeps out a second opener";
}

// Another program that finds the same stale lock may take it over between our read of it and our removal,
// writing its own lock in its place. Its fresh lock must survive, and keep the device for it.
TEST_F(LockFiles, StaleLockTakeOverNeverRemovesAFreshLock)
{
    WriteLock(std::to_string(GonePid()) + "\n");
    std::optional<TOtherProgram> other;
    TCommPort port;
    port.OnStaleLock = [&](const std::string& lockFile) {
        EXPECT_EQ(lockFile, LockFile);
        other.emplace(Line.Path());
    };
    EXPECT_FALSE(port.Open(Line.Path(), 19200, 256));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->Result, "opened");
    EXPECT_EQ(port.ErrorText(), HeldText(Line.Path(), other->Pid));
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(other->Pid));
    EXPECT_EQ(LockFileText(), expected) << "the other program's lock stays, naming it";
    EXPECT_TRUE(FilesAside().empty());

    other.reset();
    port.OnStaleLock = nullptr;
    EXPECT_TRUE(port.Open(Line.Path(), 19200, 256)) << port.ErrorText();
}

// What an ordinary user may plant at the lock file's name in the shared lock folder, for root's open.
struct TPlanted {
    const char* What;
    std::function<int(const std::string& lockFile)> Plant;  // 0, or the errno of the failure
};

const TPlanted PlantedLocks[] = {
    {"a FIFO", [](const std::string& lockFile) { return mkfifo(lockFile.c_str(), 0666) == 0 ? 0 : errno; }},
    {"a symbolic link", [](const std::string& lockFile) { return symlink("/etc/hostname", lockFile.c_str()) == 0 ? 0 : errno; }},
    {"a folder", [](const std::string& lockFile) { return mkdir(lockFile.c_str(), 0777) == 0 ? 0 : errno; }},
};

// Whatever is planted there is neither waited on (a FIFO would keep the open waiting for a writer for good)
// nor followed nor removed: the open is refused at once, saying what is in the way.
TEST_F(LockFiles, PlantedFilesAreRefusedAtOnceAndLeftAlone)
{
    for (const auto& planted : PlantedLocks) {
        ASSERT_EQ(InChildAsOrdinaryUser([&] { return planted.Plant(LockFile); }), 0) << planted.What;
        TCommPort port;
        EXPECT_FALSE(port.Open(Line.Path(), 19200, 256)) << planted.What;
        EXPECT_EQ(port.ErrorText(),
                  "cannot lock " + Line.Path() + ": " + LockFile + " is " + planted.What + ", not a lock file");
        struct stat left {};
        EXPECT_EQ(lstat(LockFile.c_str(), &left), 0) << planted.What << " stays";
        ASSERT_EQ(std::remove(LockFile.c_str()), 0);
    }
}

// trelvo-cli is built with the window.
constexpr bool CommandLineProgramBuilt = TRELVO_CLI_BUILT;

// The real trelvo-cli meets the same files: it ends at once with the reason and status 3, where it used to
// wait for good (a hang is killed after ten seconds, and fails the test).
TEST_F(LockFiles, CommandLineProgramRefusesPlantedFilesAtOnce)
{
    if (!CommandLineProgramBuilt)
        GTEST_SKIP() << "trelvo-cli is not part of this build";
    ASSERT_EQ(InChildAsOrdinaryUser([&] { return PlantedLocks[0].Plant(LockFile); }), 0);
    TTempFolder folder;
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string Port;
        std::string Reason;
    } cases[] = {
        {Line.Path(), "cannot lock " + Line.Path() + ": " + LockFile + " is a FIFO, not a lock file"},
        {fifo, Resolved(fifo) + " is a FIFO, not a serial device"},
        {"/dev/ptmx", Resolved("/dev/ptmx") + " is a pseudo-terminal master, not a serial device"},
    };
    for (const auto& c : cases) {
        TProgram cli(CommandLineProgram(), {"--port", c.Port, "identity"});
        EXPECT_EQ(cli.Finish(), 3) << c.Port << ": " << cli.StandardError;
        EXPECT_NE(cli.StandardError.find(c.Reason), std::string::npos) << cli.StandardError;
    }
}

// A port refused for a planted FIFO does not hold up the others, and the first signal ends the run as
// documented: the readings stop, the sessions end, the ports and their lock files are released.
TEST_F(LockFiles, FirstSignalEndsARunWithAPortRefusedForAPlantedFifo)
{
    if (!CommandLineProgramBuilt)
        GTEST_SKIP() << "trelvo-cli is not part of this build";
    ASSERT_EQ(InChildAsOrdinaryUser([&] { return PlantedLocks[0].Plant(LockFile); }), 0);
    trelvo::sim::TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    const std::string simLock = TCommPort::LockFilePath(sim.DevicePath());
    for (const int signal : {SIGTERM, SIGINT}) {
        // The simulator must answer within 100 ms. On a machine too busy for that the readings fail by
        // themselves before the signal comes, and such a run says nothing about the signal: it is run again.
        std::optional<TProgram> cli;
        std::string reading;
        int status = 0;
        for (int run = 0; run < 3; ++run) {
            cli.emplace(CommandLineProgram(),
                        std::vector<std::string>{"--port", Line.Path(), "--port", sim.DevicePath(), "readings", "--count", "100000"});
            reading.clear();
            for (int i = 0; i < 10 && reading.find("\treading\t") == std::string::npos; ++i)
                reading = cli->FirstLine();
            status = cli->Finish(signal);
            if (cli->StandardOutput.find(sim.DevicePath() + "\tstatus\t1\t") == std::string::npos)
                break;
        }
        EXPECT_EQ(reading.rfind(sim.DevicePath() + "\treading\t", 0), 0u) << reading;
        EXPECT_EQ(status, 130) << strsignal(signal) << ": " << cli->StandardOutput << cli->StandardError;
        EXPECT_NE(cli->StandardError.find(LockFile + " is a FIFO, not a lock file"), std::string::npos) << cli->StandardError;
        EXPECT_NE(access(simLock.c_str(), F_OK), 0) << "the lock file is released";
        const std::vector<std::uint8_t> sent = sim.HostBytes();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), 0x55) << "the session end is the last byte sent";
    }
}

}  // namespace
