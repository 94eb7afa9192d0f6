// The serial port over a real pseudo-terminal: configuration, single-byte moves with their time limit,
// the running checksum, exclusivity and its lock files, why an open fails, the settings put back on
// Close, and a device that goes away.
#include "Commport.h"
#include "Pty.h"
#include "System.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Each case starts from a new port, whose sum begins at zero (SkipIsOneShot shows this). The
// vectors fix the rule: add each byte, and fold any carry out of eight bits back in. For example,
// 0xF0 + 0x20 = 0x110 gives 0x11, and 0x80 + 0x80 = 0x100 gives 0x01.
TEST_P(ChecksumRule, AddsWithEndAroundCarry)
{
    TCommPort port;
    for (std::uint8_t b : GetParam().Bytes)
        port.AddToChecksum(b);
    EXPECT_EQ(port.Checksum, GetParam().Sum);
}

// 0xFF + 0xFF = 0x1FE folds to 0xFF, and adding a third 0xFF gives 0xFF again. The last vector,
// 0x00 + 0x02 + 0x05 + 0x0F + 0x03 + 0x1E = 0x37, never carries.
INSTANTIATE_TEST_SUITE_P(Vectors, ChecksumRule,
                         testing::Values(TSumCase{{0x12, 0x34}, 0x46}, TSumCase{{0xF0, 0x20}, 0x11},
                                         TSumCase{{0x80, 0x80}, 0x01}, TSumCase{{0xFF, 0x01}, 0x01},
                                         TSumCase{{0x5A}, 0x5A}, TSumCase{{0xFF, 0xFF, 0xFF}, 0xFF},
                                         TSumCase{{0x00, 0x02, 0x05, 0x0F, 0x03, 0x1E}, 0x37}));

// The test tries all 256 × 255 pairs whose second byte is non-zero. A raw sum between 1 and 0x1FE
// folds to a value from 0x01 to 0xFF, so a zero sum can only come from bytes that are all zero.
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

// SkipChecksum drops only the next byte added and then clears itself, so 0x10 is left out and 0x20
// counts.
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
    // An empty string is a separate case from unset, and the table below expects it to fall back
    // to the default mapping too.
    const char* Environment;  // TRELVO_COM1, or nullptr for unset
    const char* Path;
};

class PortNames : public testing::TestWithParam<TNameCase> {};

// The variable is set or removed before DevicePath runs, and removed afterwards, so no case sees
// the value of an earlier one. EXPECT does not abort, so the unset always runs.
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

// COM1, COM2 and COM4 map to ttyS0, ttyS1 and ttyS3. TRELVO_COM1 replaces only COM1, and only when
// non-empty. COM5 is treated like any bare name and gets /dev/ in front. Names holding a slash
// pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, PortNames,
    testing::Values(TNameCase{"COM1", nullptr, "/dev/ttyS0"}, TNameCase{"COM4", nullptr, "/dev/ttyS3"},
                    TNameCase{"COM1", "/dev/ttyUSB0", "/dev/ttyUSB0"}, TNameCase{"COM2", "/dev/ttyUSB0", "/dev/ttyS1"},
                    TNameCase{"COM1", "", "/dev/ttyS0"}, TNameCase{"COM5", nullptr, "/dev/COM5"},
                    TNameCase{"ttyUSB0", nullptr, "/dev/ttyUSB0"}, TNameCase{"./ttyUSB0", nullptr, "./ttyUSB0"},
                    TNameCase{"/dev/pts/7", nullptr, "/dev/pts/7"}));

// Every test gets a fresh pseudo-terminal and a port already opened on it at 19200 baud with queue
// size 256. A failed open stops the test and prints the port's reason.
class PortOverPty : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Port.Open(Line.Path(), 19200, 256)) << Port.ErrorText(); }

    // Members are destroyed in reverse order, so Port goes before Line and the terminal still
    // exists while the port is torn down.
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

// Sending all 256 values each way shows that the line is raw: no byte is translated, dropped or
// acted on as a control character.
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

// With nothing sent, the read must wait at least 90 ms and far less than 2 s. A failed read leaves
// the destination as it was, clears TransferOk and records TimedOut.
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

// The byte arrives about 30 ms into the wait, and the read must return it then instead of sitting
// out its full limit.
TEST_F(PortOverPty, ReadReturnsAByteThatArrivesDuringTheWait)
{
    std::thread sender([&] {
        std::this_thread::sleep_for(30ms);
        Line.Write({0xC3});
    });
    std::uint8_t destination = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(Port.ReadByte(destination));
    const auto waited = Clock::now() - start;
    sender.join();
    EXPECT_EQ(destination, 0xC3);
    EXPECT_LT(waited, 95ms);
}

// ReadChecksumByte stores the byte without adding it to the sum. A timed-out one must not add
// anything or leave the skip armed. The next byte written, 0x34, therefore counts: 0x12 + 0x34 =
// 0x46, which also shows that WriteByte adds to the sum.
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

// The sleep lets the three bytes reach the port's input first. BeginExchange must then zero the
// sum, set TransferOk and discard them, while a byte sent afterwards still reads normally.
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

// The expected refusal names the holder's PID and its program, which here is this test binary.
std::string HeldText(const std::string& path, pid_t holder)
{
    return path + " is held by process " + std::to_string(holder) + " (commport_test)";
}

// Within one process, a second TCommPort on the same device is refused until the first one closes.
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
    // The child opens the device in its own process and passes the outcome back as text through
    // the pipe. The parent closes its write end, so the read ends when the child's copy closes,
    // and then reaps the child.
    const auto openInChild = [&] {
        int result[2];
        if (pipe(result) != 0)
            return std::string("no pipe");
        const pid_t child = fork();
        if (child == 0) {
            const std::string text = OpenText(Line.Path());
            [[maybe_unused]] const ssize_t written = write(result[1], text.data(), text.size());
            // _exit skips exit handlers and static destructors, so the test framework state copied
            // into the child does not run or report a second time.
            _exit(0);
        }
        close(result[1]);
        char text[512] = {};
        // The buffer is zeroed and the read takes one byte less than its size, so the text is
        // always terminated.
        [[maybe_unused]] const ssize_t length = read(result[0], text, sizeof text - 1);
        close(result[0]);
        waitpid(child, nullptr, 0);
        return std::string(text);
    };
    // The refusal the child receives must name the parent, which holds the port.
    EXPECT_EQ(openInChild(), HeldText(Line.Path(), getpid()));
    Port.Close();
    EXPECT_EQ(openInChild(), "opened");
}

// A holder without a lock file (or a lock folder we may not use) is found in the kernel's lock list.
TEST_F(PortOverPty, HolderWithoutALockFileIsFoundByItsDeviceLock)
{
    // With the lock file removed, the refusal must still name this process. The failed open must
    // not create a lock file of its own either.
    const std::string lockFile = TCommPort::LockFilePath(Line.Path());
    unlink(lockFile.c_str());
    TCommPort second;
    EXPECT_FALSE(second.Open(Line.Path(), 19200, 256));
    EXPECT_EQ(second.ErrorText(), HeldText(Line.Path(), getpid()));
    EXPECT_NE(access(lockFile.c_str(), F_OK), 0) << "the failed open leaves no lock file";
}

// Opening a port that is already open must close it first, or its own lock would refuse it. The
// port must then work on the reopened handle.
TEST_F(PortOverPty, ReopeningAnOpenPortClosesItFirst)
{
    ASSERT_TRUE(Port.Open(Line.Path(), 19200, 256)) << Port.ErrorText();
    EXPECT_TRUE(Port.IsOpen);
    Line.Write({0x42});
    std::uint8_t b = 0;
    EXPECT_TRUE(Port.ReadByte(b));
    EXPECT_EQ(b, 0x42);
}

// Each of the ten calls must report DeviceGone every time, and all of them together must finish in
// under 3 s.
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
    // Opening the terminal again while the port holds it exclusively, and hanging it up, both need
    // root. If the hangup itself is refused, the test skips.
    if (geteuid() != 0)
        GTEST_SKIP() << "hanging up a terminal that the port holds exclusively needs root";
    const int terminal = open(Line.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    const int hungUp = ioctl(terminal, TIOCVHANGUP);
    close(terminal);
    if (hungUp != 0)
        GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";

    // b keeps its value on the failed read. BeginExchange does not clear the DeviceGone fault, so
    // the later write fails the same way.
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

// The terminal is given settings unlike the port's own. They are read back after tcsetattr, so the
// comparison uses what the pseudo-terminal actually kept rather than what was asked for.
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
    // Every flag word, the control characters and the output speed must match the state from
    // before Open.
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(cfgetospeed(&after), B9600);
}

// A port that was never opened moves no byte and leaves b as it was. BeginExchange and Close on it
// must be harmless.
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

// TRELVO_COM3 is set even when empty, which counts as unset, and is removed right after Open so
// later tests never see it.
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

// A missing path, or a bare name given /dev/ in front, "does not exist". A COM alias names both
// itself and its target. An existing file that is not a terminal, even a directory, is "not a
// serial device".
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailureReasons,
    testing::Values(TFailureCase{"/dev/no-such-port", "", "/dev/no-such-port does not exist"},
                    TFailureCase{"no-such-port", "", "/dev/no-such-port does not exist"},
                    TFailureCase{"COM3", "/dev/no-such-port", "COM3 is /dev/no-such-port, which does not exist"},
                    TFailureCase{"/dev/null", "", "/dev/null is not a serial device"},
                    TFailureCase{"/dev", "", "/dev is not a serial device"}));

// An ordinary user without access is told which group grants it; a device no group may use, whom to ask.
TEST(OpenFailures, NoPermissionSaysHowToGetIt)
{
    // Root is needed to change the device's owner and mode. The group dialout with mode 0660 means
    // that group grants access, so the message names it. Mode 0600 leaves no group to join, so the
    // message points to the administrator. Mode 0666 opens.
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

// After each failed open, including one at the unsupported rate 12345, the port must stay closed.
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
    // LockFile is filled only after the check, so when the test is skipped TearDown sees it empty
    // and removes nothing.
    void SetUp() override
    {
        if (access("/var/lock", W_OK) != 0)
            GTEST_SKIP() << "no writable /var/lock here";
        LockFile = TCommPort::LockFilePath(Line.Path());
    }
    void TearDown() override
    {
        if (!LockFile.empty())
            unlink(LockFile.c_str());
    }

    // The lock is created fresh with O_EXCL and exactly the given content. A positive age
    // backdates both its access and modification times by that many seconds.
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

    // Binary gives the PID as its four raw bytes in host order, the second lock format beside
    // decimal text.
    static std::string Binary(std::int32_t pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); }

    // The child exits at once and is reaped, so the returned PID belongs to no live process.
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

// A lock left by a process that is gone does not keep the port, whichever way it wrote its PID.
TEST_F(LockFiles, StaleLockIsTakenOverAndCloseRemovesOurs)
{
    const pid_t gone = GonePid();
    // Decimal text with a newline and the raw binary form must both be read as a stale PID.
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
    // PID 1 always exists. The decimal form is padded with leading spaces, which must still parse.
    // rfind(..., 0) == 0 checks only the start of the message.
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
    // None of the three contents names a process. A fresh file must be refused as still being
    // written, and the same file aged 60 seconds must be treated as stale.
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
    // The lock is written by root, with its PID belonging to a process that has already exited, so
    // an ordinary user may not delete it. Mode 0666 lets that user open the device. In the second
    // run, one ordinary process holds the port, and a second open in the same process must still
    // be refused by the device lock.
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

}  // namespace
