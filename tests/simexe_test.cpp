// The trelvo-sim program as a user runs it: command line, device path on standard output, signals.
#include "Program.h"
#include "Simulator.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

using TBytes = std::vector<std::uint8_t>;

namespace {

// The application's side of one exchange: each step's bytes, then the answer.
TBytes Exchange(const std::string& device, const std::vector<std::pair<TBytes, std::size_t>>& steps)
{
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal,
    // and O_CLOEXEC keeps the descriptor out of any child started later.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Raw mode passes every byte through unchanged. Without it, a read would wait for a newline
    // and a byte such as 0x03 could act as an interrupt instead of arriving as data. The results
    // of tcgetattr and tcsetattr are not checked.
    termios mode{};
    tcgetattr(fd, &mode);
    cfmakeraw(&mode);
    tcsetattr(fd, TCSANOW, &mode);
    TBytes answer;
    // The answers of all steps are joined in order. For example, {{0x42},1} then {{0x00,0x02},5}
    // yields one echo byte followed by five answer bytes, six in all.
    for (const auto& [send, expected] : steps) {
        if (write(fd, send.data(), send.size()) != static_cast<ssize_t>(send.size()))
            break;
        // Each byte gets its own one-second wait. On a time-out or a failed read, only this inner
        // loop stops and the next step is still sent, so missing bytes show up as a shorter result
        // for the caller's comparison.
        for (std::size_t got = 0; got < expected; ++got) {
            pollfd ready{fd, POLLIN, 0};
            std::uint8_t byte = 0;
            if (poll(&ready, 1, 1000) <= 0 || read(fd, &byte, 1) != 1)
                break;
            answer.push_back(byte);
        }
    }
    // The device is opened and closed anew for each call, so every exchange starts with a fresh
    // descriptor.
    close(fd);
    return answer;
}

class SimulatorProgramTest : public testing::Test {
protected:
    // A temporary folder that could not be made stops the test before any path built from Folder
    // is used.
    void SetUp() override { ASSERT_TRUE(Temporary.isValid()); }

    std::string ReadText(const std::string& path) const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // This must stay declared before Folder: members are built in declaration order, and Folder
    // copies this object's path.
    QTemporaryDir Temporary;
    const std::string Folder = Temporary.path().toStdString();
};

TEST_F(SimulatorProgramTest, AnswersOnItsDeviceUntilTerminated)
{
    const std::string link = Folder + "/device";
    const std::string trace = Folder + "/trace.txt";
    const std::string image = Folder + "/image.txt";
    // The image is given in the "=" form, while the other options take a separate value, so both
    // spellings are exercised.
    TProgram sim(SimulatorProgram(), {"--link", link, "--trace", trace, "--image=" + image});
    ASSERT_TRUE(sim.Started()) << SimulatorProgram();
    const std::string device = sim.FirstLine();
    // rfind from position 0 is a prefix check: it returns 0 only when the device path starts with
    // "/dev/pts/".
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);

    // The exchange goes through the link rather than the device path, which shows that the link
    // resolves to a working terminal.
    EXPECT_EQ(Exchange(link, {{{0x42}, 1}, {{0x00, 0x02}, 5}}), (TBytes{0x42, 0x05, 0x0F, 0x03, 0x1E, 0x37}));

    EXPECT_EQ(sim.Finish(SIGTERM), 0) << sim.StandardError;
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlives the program";
    // The image file did not exist beforehand, so the program reports creating it, and what it
    // saved must equal the demonstration image.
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
    // In the trace, ">" marks a byte the simulator received and "<" a byte it sent. Each received
    // byte is echoed before the answer follows.
    EXPECT_EQ(seen, ">42 <42 >00 >02 <05 <0F <03 <1E <37 ");
}

TEST_F(SimulatorProgramTest, OptionsReachTheInstrument)
{
    TProgram sim(SimulatorProgram(), {"--rate", "1000", "--centre", "3000", "--scatter", "0", "--gap", "77", "--fault", "badsum", "--fault-when",
                           "every:2", "--baud", "115200", "--seed=9"});
    const std::string device = sim.FirstLine();
    if (device.empty()) {
        sim.Finish(SIGTERM);
        FAIL() << "no device path; " << sim.StandardError;
    }
    // A reading is ready within a millisecond; the second GetStatus gets the bad checksum.
    usleep(20'000);
    // With every:2, only the second GetStatus is faulted, and its last byte reads 0x02 instead of
    // 0x01.
    EXPECT_EQ(Exchange(device, {{{0x07}, 3}}), (TBytes{0x07, 0x01, 0x01}));
    EXPECT_EQ(Exchange(device, {{{0x07}, 3}}), (TBytes{0x07, 0x01, 0x02}));
    // With scatter 0, the reading is exactly the centre: 3000 is 0x0BB8, sent high byte first.
    EXPECT_EQ(Exchange(device, {{{0x06}, 3}}), (TBytes{0x06, 0x0B, 0xB8}));
    const TBytes gap = Exchange(device, {{{0x04}, 3}});
    ASSERT_EQ(gap.size(), 3u);
    EXPECT_EQ(gap[1], 0);
    // The gap of 77 is accepted within one either way.
    EXPECT_GE(gap[2], 76);
    EXPECT_LE(gap[2], 78);
    // SIGINT must end the program as cleanly as SIGTERM, with status 0.
    EXPECT_EQ(sim.Finish(SIGINT), 0) << sim.StandardError;
}

TEST_F(SimulatorProgramTest, HelpNamesEveryOption)
{
    TProgram sim(SimulatorProgram(), {"--help"});
    EXPECT_EQ(sim.Finish(), 0);
    for (const char* option : {"--link", "--image", "--dump", "--trace", "--baud", "--rate", "--centre", "--scatter", "--gap", "--seed",
                               "--fault", "--fault-when", "--help", "cutoff:N", "every:N"})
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
        {{"--rate", "-1"}, "--rate needs a number"},
        {{"--centre", "70000"}, "--centre needs a whole number from 0 to 65535"},
        {{"--fault", "loud"}, "unknown fault 'loud'"},
        {{"--fault", "cutoff:x"}, "cutoff:N needs a whole number"},
        {{"--fault-when", "every:0"}, "every:N needs a whole number from 1"},
        {{"--fault-when", "sometimes"}, "unknown --fault-when 'sometimes'"},
        {{"--image="}, "--image needs a value"},
    };
    // Every refused command line exits with status 2, names its reason on standard error and
    // writes nothing to standard output.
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
    // A well-read file with bad content ends with status 1, not the 2 used for command-line
    // errors.
    EXPECT_EQ(sim.Finish(), 1);
    EXPECT_NE(sim.StandardError.find(file + " is not valid: line 1:"), std::string::npos) << sim.StandardError;
    EXPECT_TRUE(sim.StandardOutput.empty()) << sim.StandardOutput;
}

}  // namespace
