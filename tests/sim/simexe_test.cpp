// The trelvo-sim program as a user runs it: command line, device path on standard output, signals.
#include "sim/ImageFile.h"
#include "sim/PseudoTerminal.h"
#include "tests/support/Program.h"
#include "sim/Simulator.h"
#include "tests/support/System.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using TBytes = std::vector<std::uint8_t>;

namespace {

// The application's side of one exchange: each step's bytes, then the answer; with a pause before every step
// but the first, as a loaded machine makes.
TBytes Exchange(const std::string& device, const std::vector<std::pair<TBytes, std::size_t>>& steps, int pauseMs = 0)
{
    const int fd = trelvo::sim::OpenRawTerminal(device);
    if (fd < 0)
        return {};
    TBytes answer;
    for (const auto& [send, expected] : steps) {
        if (pauseMs > 0 && &send != &steps.front().first)
            usleep(static_cast<useconds_t>(pauseMs) * 1000);
        if (write(fd, send.data(), send.size()) != static_cast<ssize_t>(send.size()))
            break;
        for (std::size_t got = 0; got < expected; ++got) {
            pollfd ready{fd, POLLIN, 0};
            std::uint8_t byte = 0;
            if (poll(&ready, 1, 1000) <= 0 || read(fd, &byte, 1) != 1)
                break;
            answer.push_back(byte);
        }
    }
    close(fd);
    return answer;
}

class SimulatorProgramTest : public testing::Test {
protected:
    std::string ReadText(const std::string& path) const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TTempFolder Temporary;
    const std::string Folder = Temporary.Path();
};

TEST_F(SimulatorProgramTest, AnswersOnItsDeviceUntilTerminated)
{
    const std::string link = Folder + "/device";
    const std::string trace = Folder + "/trace.txt";
    const std::string image = Folder + "/image.txt";
    TProgram sim(SimulatorProgram(), {"--link", link, "--trace", trace, "--image=" + image});
    ASSERT_TRUE(sim.Started()) << SimulatorProgram();
    const std::string device = sim.FirstLine();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);

    EXPECT_EQ(Exchange(link, {{{0x42}, 1}, {{0x00, 0x02}, 5}}), (TBytes{0x42, 0x05, 0x0F, 0x03, 0x1E, 0x37}));

    EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlives the program";
    EXPECT_NE(sim.StandardError.find("created " + image), std::string::npos) << sim.StandardError;
    std::string error;
    const auto saved = trelvo::sim::TImage::FromText(ReadText(image), error);
    ASSERT_TRUE(saved) << error;
    EXPECT_EQ(*saved, trelvo::sim::TImage::Demo());

    std::istringstream lines(ReadText(trace));
    std::string line;
    std::string seen;
    while (std::getline(lines, line)) {
        const std::string item = TraceItem(line);
        ASSERT_FALSE(item.empty()) << line;
        seen += item + " ";
    }
    EXPECT_EQ(seen, ">42 <42 >00 >02 <05 <0F <03 <1E <37 ");
}

TEST_F(SimulatorProgramTest, OptionsReachTheInstrument)
{
    TProgram sim(SimulatorProgram(), {"--rate", "1000", "--centre", "3000", "--scatter", "0", "--gap", "77", "--fault", "badsum", "--fault-when",
                           "every:2", "--baud", "115200", "--latency", "1", "--seed=9"});
    const std::string device = sim.FirstLine();
    if (device.empty()) {
        sim.Finish(SIGTERM);
        FAIL() << "no device path; " << sim.StandardError;
    }
    // A reading is ready within a millisecond; the second GetStatus gets the bad checksum.
    usleep(20'000);
    EXPECT_EQ(Exchange(device, {{{0x07}, 3}}), (TBytes{0x07, 0x01, 0x01}));
    EXPECT_EQ(Exchange(device, {{{0x07}, 3}}), (TBytes{0x07, 0x01, 0x02}));
    EXPECT_EQ(Exchange(device, {{{0x06}, 3}}), (TBytes{0x06, 0x0B, 0xB8}));
    const TBytes gap = Exchange(device, {{{0x04}, 3}});
    ASSERT_EQ(gap.size(), 3u);
    EXPECT_EQ(gap[1], 0);
    EXPECT_GE(gap[2], 76);
    EXPECT_LE(gap[2], 78);
    EXPECT_EQ(sim.Finish(SIGINT), 0) << sim.StandardError;
}

// An exchange left half-way is dropped after the silence given, and the next byte starts a new one; without
// the option, a pause longer than the application's own read time-out keeps the exchange.
TEST_F(SimulatorProgramTest, AbandonAfterSetsTheSilenceThatDropsAnExchange)
{
    // GetData's echo, a pause, then what is either its address or, once the exchange is dropped, GetStatus
    // and a stray byte.
    const std::vector<std::pair<TBytes, std::size_t>> pausedRead = {{{0x42}, 1}, {{0x07, 0x00}, 3}};
    {
        TProgram sim(SimulatorProgram(), {"--rate", "0", "--abandon-after", "100"});
        const std::string device = sim.FirstLine();
        ASSERT_FALSE(device.empty()) << sim.Finish(SIGTERM) << sim.StandardError;
        EXPECT_EQ(Exchange(device, pausedRead, 300), (TBytes{0x42, 0x07, 0x00, 0x00}));
        EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;
    }
    TProgram sim(SimulatorProgram(), {"--rate", "0"});
    const std::string device = sim.FirstLine();
    ASSERT_FALSE(device.empty()) << sim.Finish(SIGTERM) << sim.StandardError;
    // The first bytes of the words at 0x0700 of the demonstration image's EEPROM.
    const auto image = trelvo::sim::TImage::Demo();
    EXPECT_EQ(Exchange(device, pausedRead, 300), (TBytes{0x42, image.At(trelvo::sim::TBlock::Eeprom, 0x0700),
                                                     image.At(trelvo::sim::TBlock::Eeprom, 0x0701),
                                                     image.At(trelvo::sim::TBlock::Eeprom, 0x0702)}));
    EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;
}

TEST_F(SimulatorProgramTest, HelpNamesEveryOption)
{
    TProgram sim(SimulatorProgram(), {"--help"});
    EXPECT_EQ(sim.Finish(), 0);
    for (const char* option : {"--link", "--image", "--dump", "--trace", "--baud", "--latency", "--abandon-after", "--rate", "--centre", "--scatter", "--gap",
                               "--seed", "--fault", "--fault-when", "--help", "cutoff:N", "every:N"})
        EXPECT_NE(sim.StandardOutput.find(option), std::string::npos) << option;
}

TEST_F(SimulatorProgramTest, BadCommandLinesAreRefused)
{
    const struct {
        std::vector<std::string> Arguments;
        std::string Message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--baud"}, "--baud needs a value"},
        {{"--baud", "fast"}, "--baud needs a whole number from 50 to 4000000, not 'fast'"},
        {{"--baud", "10"}, "--baud needs a whole number"},
        {{"--latency", "0"}, "--latency needs a whole number from 1 to 255, not '0'"},
        {{"--abandon-after", "0"}, "--abandon-after needs a whole number from 1 to 60000, not '0'"},
        {{"--rate", "-1"}, "--rate needs a number"},
        {{"--centre", "70000"}, "--centre needs a whole number from 0 to 65535"},
        {{"--fault", "loud"}, "unknown fault 'loud'"},
        {{"--fault", "cutoff:x"}, "cutoff:N needs a whole number"},
        {{"--fault-when", "every:0"}, "every:N needs a whole number from 1"},
        {{"--fault-when", "sometimes"}, "unknown --fault-when 'sometimes'"},
        {{"--image="}, "--image needs a value"},
    };
    for (const auto& bad : cases) {
        TProgram sim(SimulatorProgram(), bad.Arguments);
        EXPECT_EQ(sim.Finish(), 2) << bad.Message;
        EXPECT_NE(sim.StandardError.find(bad.Message), std::string::npos) << sim.StandardError;
        EXPECT_TRUE(sim.StandardOutput.empty()) << sim.StandardOutput;
    }
}

TEST_F(SimulatorProgramTest, DumpWritesTheDemoImage)
{
    const std::string file = Folder + "/demo.txt";
    TProgram sim(SimulatorProgram(), {"--dump", file});
    EXPECT_EQ(sim.Finish(), 0) << sim.StandardError;
    std::string error;
    const auto image = trelvo::sim::TImage::FromText(ReadText(file), error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(*image, trelvo::sim::TImage::Demo());
}

TEST_F(SimulatorProgramTest, MalformedImageFileIsReported)
{
    const std::string file = Folder + "/broken.txt";
    std::ofstream(file) << "identity 20 3B 01\n";
    TProgram sim(SimulatorProgram(), {"--image", file});
    EXPECT_EQ(sim.Finish(), 2);
    EXPECT_NE(sim.StandardError.find(file + " cannot be used: line 1:"), std::string::npos) << sim.StandardError;
    EXPECT_TRUE(sim.StandardOutput.empty()) << sim.StandardOutput;
}

TEST_F(SimulatorProgramTest, UnusableImageFilesAreRefusedAtOnce)
{
    const std::string pipe = Folder + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = Folder + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string large = Folder + "/large.txt";
    std::ofstream(large) << std::string(trelvo::sim::MaxImageFileBytes + 1, '#');
    // Cut at a line boundary, in the middle of the rows.
    const std::string whole = trelvo::sim::TImage::Demo().ToText();
    const std::string cut = Folder + "/cut.txt";
    std::ofstream(cut) << whole.substr(0, whole.find('\n', whole.size() / 2) + 1);

    const struct {
        std::string File;
        std::string Reason;
    } cases[] = {
        {"/dev/zero", "it is a character device, not a regular file"},
        {pipe, "it is a named pipe, not a regular file"},
        {folder, "it is a folder, not a regular file"},
        {large, "it holds 1048577 bytes; an image file holds at most 1048576"},
        {cut, ": the file ends here, cut short"},
    };
    for (const auto& unusable : cases) {
        const std::string before = std::filesystem::is_regular_file(unusable.File) ? ReadText(unusable.File) : "";
        const auto start = std::chrono::steady_clock::now();
        TProgram sim(SimulatorProgram(), {"--image", unusable.File});
        EXPECT_EQ(sim.Finish(), 2) << unusable.File;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << unusable.File;
        EXPECT_NE(sim.StandardError.find("the image file " + unusable.File + " cannot be used: "), std::string::npos) << sim.StandardError;
        EXPECT_NE(sim.StandardError.find(unusable.Reason), std::string::npos) << sim.StandardError;
        EXPECT_TRUE(sim.StandardOutput.empty()) << sim.StandardOutput;
        if (!before.empty()) {
            EXPECT_EQ(ReadText(unusable.File), before) << unusable.File;
        }
    }
}

// A folder of the ordinary user that the tests act as, inside the test's own.
std::string OrdinaryUsersFolder(const std::string& parent)
{
    const std::string folder = parent + "/home";
    chmod(parent.c_str(), 0755);
    if (mkdir(folder.c_str(), 0755) != 0 || (RunningAsRoot() && chown(folder.c_str(), NobodyUid, NobodyGid) != 0))
        return {};
    return folder;
}

// Another user in a child process who watches a folder and opens every file that appears in it for reading
// at once, until Finish.
class TFolderSpy {
public:
    explicit TFolderSpy(const std::string& folder)
    {
        int ready[2];
        int stop[2];
        int result[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
            return;
        Spy = fork();
        if (Spy == 0) {
            for (int parents : {ready[0], stop[1], result[0]})
                close(parents);
            const int watch = inotify_init1(IN_CLOEXEC);
            if (!BecomeOrdinaryUser() || watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0)
                _exit(1);
            [[maybe_unused]] const ssize_t told = write(ready[1], "y", 1);
            int created = 0;
            int opened = 0;
            for (;;) {
                pollfd waits[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (poll(waits, 2, -1) < 0 && errno != EINTR)
                    break;
                if (waits[0].revents & POLLIN) {
                    alignas(inotify_event) char events[4096];
                    const ssize_t n = read(watch, events, sizeof events);
                    for (ssize_t at = 0; at < n;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                        if (event->len > 0) {
                            ++created;
                            const int fd = open((folder + "/" + event->name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                            if (fd >= 0) {
                                ++opened;
                                close(fd);
                            }
                        }
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                } else if (waits[1].revents) {
                    break;
                }
            }
            const std::string text = std::to_string(created) + " " + std::to_string(opened);
            [[maybe_unused]] const ssize_t written = write(result[1], text.data(), text.size());
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        close(result[1]);
        Stop = stop[1];
        Result = result[0];
        char answer = 0;
        Watching = Spy > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
    }
    ~TFolderSpy() { Finish(); }
    TFolderSpy(const TFolderSpy&) = delete;
    TFolderSpy& operator=(const TFolderSpy&) = delete;

    bool Watching = false;
    int Created = 0;  // files that appeared, after Finish
    int Opened = 0;   // of them, those the spy could open

    void Finish()
    {
        if (Spy <= 0)
            return;
        close(Stop);
        std::string text(64, '\0');
        const ssize_t n = read(Result, text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        close(Result);
        waitpid(Spy, nullptr, 0);
        Spy = -1;
        std::istringstream(text) >> Created >> Opened;
    }

private:
    pid_t Spy = -1;
    int Stop = -1;
    int Result = -1;
};

// Every save of an image that only its owner may read goes through a temporary file that no one else can open
// either, not even for a moment: another user who opens each new file in the folder as it appears never succeeds.
TEST_F(SimulatorProgramTest, SavesOfAPrivateImageAreNeverReadableByOthers)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "only root can watch the saves as another user";
    const std::string shared = Folder + "/shared";
    ASSERT_EQ(chmod(Folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    const std::string image = shared + "/instrument.txt";
    std::ofstream(image) << trelvo::sim::TImage::Demo().ToText();
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);

    // A umask that would leave a new file readable by all, as most users' is.
    const mode_t umaskBefore = umask(022);
    TProgram sim(SimulatorProgram(), {"--image", image});
    umask(umaskBefore);
    const std::string device = sim.FirstLine();
    ASSERT_FALSE(device.empty()) << sim.Finish(SIGTERM) << sim.StandardError;
    TFolderSpy spy(shared);
    ASSERT_TRUE(spy.Watching) << "the other user cannot watch " << shared;
    constexpr int Saves = 40;
    for (int i = 0; i < Saves; ++i) {
        // Writes 0x1100 + i to RAM 0x0040; its checksum byte comes only once the save is done.
        const std::uint8_t low = static_cast<std::uint8_t>(i);
        const std::uint8_t sum = static_cast<std::uint8_t>(0x40 + 0x11 + low);
        EXPECT_EQ(Exchange(device, {{{0xA1}, 1}, {{0x00, 0x40}, 1}, {{0x11, low}, 1}}), (TBytes{0xA1, 0x00, sum})) << "write " << i;
    }
    spy.Finish();
    EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;
    EXPECT_GE(spy.Created, Saves) << "the spy missed saves";
    EXPECT_EQ(spy.Opened, 0) << "another user opened a temporary image file";
    struct stat info {};
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Run by an ordinary user whose folder becomes read-only: the write is not confirmed, standard error says
// why once for each, and after a restart the instrument holds the value saved before.
TEST_F(SimulatorProgramTest, WriteThatCannotBeSavedFailsAndIsGoneAfterARestart)
{
    const std::string home = OrdinaryUsersFolder(Folder);
    ASSERT_FALSE(home.empty());
    const std::string image = home + "/instrument.txt";
    {
        TProgram sim(SimulatorProgram(), {"--image", image}, TRunAs::OrdinaryUser);
        const std::string device = sim.FirstLine();
        ASSERT_FALSE(device.empty()) << sim.Finish(SIGTERM) << sim.StandardError;
        EXPECT_EQ(Exchange(device, {{{0xC1}, 1}, {{0x00, 0x40}, 1}, {{0xBE, 0xEF}, 1}}), (TBytes{0xC1, 0x00, 0xEE}));

        ASSERT_EQ(chmod(home.c_str(), 0555), 0);
        EXPECT_EQ(Exchange(device, {{{0xC1}, 1}, {{0x00, 0x40}, 1}, {{0x12, 0x34}, 1}}), (TBytes{0xC1, 0x00}));
        EXPECT_EQ(Exchange(device, {{{0x81}, 2}, {{0x20, 0x3D}, 1}, {{0x01, 0x2C}, 1}}), (TBytes{0x81, 0x00, 0x00}));
        ASSERT_EQ(chmod(home.c_str(), 0755), 0);
        EXPECT_EQ(sim.Finish(SIGTERM), 0);
        std::size_t reports = 0;
        for (std::size_t at = 0; (at = sim.StandardError.find("is not saved", at)) != std::string::npos; ++at)
            ++reports;
        EXPECT_EQ(reports, 2u) << sim.StandardError;
        EXPECT_NE(sim.StandardError.find("Permission denied"), std::string::npos) << sim.StandardError;
    }
    TProgram sim(SimulatorProgram(), {"--image", image}, TRunAs::OrdinaryUser);
    const std::string device = sim.FirstLine();
    EXPECT_EQ(Exchange(device, {{{0x41}, 1}, {{0x00, 0x40}, 3}}), (TBytes{0x41, 0xBE, 0xEF, 0xEE}));
    EXPECT_EQ(Exchange(device, {{{0x01}, 6}}), (TBytes{0x01, 0x20, 0x3B, 0x01, 0x2C, 0x88}));
    EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;
}

// Run by an ordinary user, who may not clear the exclusivity that a killed program leaves: the simulator
// moves to a fresh pseudo-terminal and its link with it, so the link path opens and answers again.
TEST_F(SimulatorProgramTest, KilledHolderLeavesTheLinkOpenToTheUser)
{
    const std::string home = OrdinaryUsersFolder(Folder);
    ASSERT_FALSE(home.empty());
    const std::string link = home + "/instrument";
    TProgram sim(SimulatorProgram(), {"--link", link}, TRunAs::OrdinaryUser);
    const std::string first = sim.FirstLine();
    ASSERT_FALSE(first.empty()) << sim.Finish(SIGTERM) << sim.StandardError;

    ASSERT_EQ(KillProgramHolding(link), "");
    EXPECT_EQ(OrdinaryUserOpens(link), 0);
    EXPECT_NE(std::filesystem::read_symlink(link).string(), first);
    EXPECT_EQ(Exchange(link, {{{0x42}, 1}, {{0x00, 0x02}, 5}}), (TBytes{0x42, 0x05, 0x0F, 0x03, 0x1E, 0x37}));

    EXPECT_EQ(sim.Finish(SIGTERM), 0);
    EXPECT_NE(sim.StandardError.find(first + " was left exclusive"), std::string::npos) << sim.StandardError;
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlives the program";
}

}  // namespace

namespace {

// The trace and the dumped image, under names that another user planted as links to a file of root's in a
// sticky folder: root's file keeps what it held, and the files are written in the links' place.
TEST_F(SimulatorProgramTest, OutputFilesNeverFollowALinkAnotherUserPlanted)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "planting a link as another user needs root";
    const std::string shared = Folder + "/shared";
    ASSERT_EQ(chmod(Folder.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = Folder + "/root's file";
    std::ofstream(victim) << "root's own";
    for (const char* name : {"trace.txt", "image.txt"})
        ASSERT_EQ(InChildAsOrdinaryUser([&] { return symlink(victim.c_str(), (shared + "/" + name).c_str()) == 0 ? 0 : 1; }), 0);

    TProgram dump(SimulatorProgram(), {"--dump", shared + "/image.txt"});
    EXPECT_EQ(dump.Finish(), 0) << dump.StandardError;
    TProgram sim(SimulatorProgram(), {"--trace", shared + "/trace.txt"});
    ASSERT_FALSE(sim.FirstLine().empty()) << sim.Finish(SIGTERM) << sim.StandardError;
    EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;

    EXPECT_EQ(ReadText(victim), "root's own");
    for (const char* name : {"trace.txt", "image.txt"}) {
        struct stat status {};
        EXPECT_EQ(lstat((shared + "/" + name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name << " is still the link";
    }
    EXPECT_NE(ReadText(shared + "/image.txt").find("rows"), std::string::npos);
}

}  // namespace
