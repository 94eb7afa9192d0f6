// The simulated instrument, driven byte by byte over its pseudo-terminal with plain POSIX calls.
#include "sim/PseudoTerminal.h"
#include "sim/Simulator.h"
#include "tests/support/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace trelvo::sim;
using TBytes = std::vector<std::uint8_t>;

namespace {

// The application's end of the line: raw mode, one write per call, reads with a time limit.
class TTerminal {
public:
    // A failed open leaves Fd negative. Tests check this through Handle, and the destructor skips
    // the close.
    explicit TTerminal(const std::string& path) : Fd(OpenRawTerminal(path)) {}
    ~TTerminal()
    {
        if (Fd >= 0)
            close(Fd);
    }
    // Copying is deleted so that the descriptor is closed once, by the one owner.
    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;

    int Handle() const { return Fd; }
    // Discards unread input and unsent output, so bytes left over from earlier do not count
    // against the next step.
    void Purge() const { tcflush(Fd, TCIOFLUSH); }
    bool Send(const TBytes& bytes) const
    {
        // An empty send succeeds without a write. Otherwise the whole buffer must go out in one
        // write call.
        return bytes.empty() || write(Fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Up to count bytes; stops early when nothing arrives within waitMs.
    TBytes Receive(std::size_t count, int waitMs = 1000) const
    {
        TBytes bytes;
        // Each pass waits up to waitMs for data and reads at most what is still wanted, so no more
        // than count bytes are taken. A timeout, an error or end of input ends the loop with what
        // has arrived so far.
        while (bytes.size() < count) {
            pollfd ready{Fd, POLLIN, 0};
            if (poll(&ready, 1, waitMs) <= 0)
                break;
            std::uint8_t buffer[64];
            const ssize_t n = read(Fd, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    // Whatever arrives until the line has been quiet for quietMs.
    TBytes Drain(int quietMs = 120) const { return Receive(SIZE_MAX, quietMs); }

private:
    int Fd;
};

// One step of an exchange: what the application sends, then what the instrument must answer.
struct TStep {
    TBytes Host;
    // An empty Instrument list makes Receive return at once, so a step can expect silence. The
    // final Drain in Converse then checks that silence.
    TBytes Instrument;
};

// Runs the steps like the application does (each step waits for the answer before the next is sent, at most
// answerWaitMs for each byte), then checks that the instrument sends nothing more.
void Converse(const TTerminal& terminal, const std::vector<TStep>& steps, int answerWaitMs = 1000)
{
    // Purging first keeps bytes from an earlier conversation out of this one's answers.
    terminal.Purge();
    for (const auto& step : steps) {
        ASSERT_TRUE(terminal.Send(step.Host));
        EXPECT_EQ(terminal.Receive(step.Instrument.size(), answerWaitMs), step.Instrument)
            << "after sending " << ::testing::PrintToString(step.Host);
    }
    // After the last step the line must stay quiet for 120 ms.
    EXPECT_EQ(terminal.Drain(), TBytes{}) << "bytes after the exchange";
}

TImage KnownImage()
{
    // Starts from the demo image and fixes the identity and the two settings words that GetData
    // returns, so that the expected byte lists below hold.
    TImage image = TImage::Demo();
    image.Identity = {0x20, 0x3B, 0x01, 0x2C};
    image.SetWord(TBlock::Eeprom, 0x0002, 0x050F);
    image.SetWord(TBlock::Eeprom, 0x0004, 0x031E);
    return image;
}

TOptions QuietOptions()
{
    TOptions options;
    options.Image = KnownImage();
    // At rate 0 no readings are generated, so status stays idle unless codes are queued.
    options.Readings.RatePerSecond = 0;
    return options;
}

// A short abandon time, so that the tests of a dropped exchange need not wait long.
TOptions QuicklyAbandoned()
{
    TOptions options = QuietOptions();
    // The tests that drop an exchange sleep 80 ms to get past this 50 ms.
    options.AbandonAfterMs = 50;
    return options;
}

// GetData: the echo, then address 0x0002, then the two settings words and the checksum. The
// checksum 0x37 is the sum of 0x00, 0x02, 0x05, 0x0F, 0x03 and 0x1E, so the address bytes count
// too.
const std::vector<TStep> GetData = {{{0x42}, {0x42}}, {{0x00, 0x02}, {0x05, 0x0F, 0x03, 0x1E, 0x37}}};
// Status with no reading waiting: status byte 0 and checksum 0.
const std::vector<TStep> GetStatusIdle = {{{0x07}, {0x07, 0x00, 0x00}}};

class SimulatorTest : public testing::Test {
protected:
    void SetUp() override { StartWith(QuietOptions()); }

    void StartWith(TOptions options)
    {
        // The terminal is dropped first, so it is closed before the simulator it belongs to is
        // replaced.
        Terminal.reset();
        Sim = std::make_unique<TSimulator>(std::move(options));
        ASSERT_TRUE(Sim->Start()) << Sim->Error();
        Terminal = std::make_unique<TTerminal>(Sim->DevicePath());
        ASSERT_GE(Terminal->Handle(), 0) << Sim->DevicePath();
    }

    std::unique_ptr<TSimulator> Sim;
    std::unique_ptr<TTerminal> Terminal;
};

// A named case: Prepare edits the image beforehand, Queued supplies codes to answer with, Steps is
// the conversation and Check inspects the image afterwards.
struct TExchangeCase {
    const char* Name;
    std::function<void(TImage&)> Prepare;
    std::vector<std::uint16_t> Queued;
    std::vector<TStep> Steps;
    std::function<void(const TImage&)> Check;
};

// Checksums here add the bytes sent after the command and the data returned, subtracting 255
// whenever the sum passes 255, as WriteRamWord does. GetID gives 0x20+0x3B+0x01+0x2C = 0x88. PutID
// acknowledges with 0x00 after the echo and after the first word, and answers its last word with
// the checksum 0x8A instead. AddressIsTakenWithinTheBlock reads word 0x0002 for address 0x1002,
// yet its checksum 0x58 counts the 0x10 that was sent.
const TExchangeCase ExchangeCases[] = {
    {"GetDataSettings", nullptr, {}, GetData, nullptr},
    {"OpenSessionHasNoChecksum", nullptr, {}, {{{0xAA}, {0xAA, 0x20, 0x3B, 0x01, 0x2C}}}, nullptr},
    {"GetIdWithChecksum", nullptr, {}, {{{0x01}, {0x01, 0x20, 0x3B, 0x01, 0x2C, 0x88}}}, nullptr},
    {"PutIdAcknowledgesEachWord",
     nullptr,
     {},
     {{{0x81}, {0x81, 0x00}}, {{0x20, 0x3D}, {0x00}}, {{0x01, 0x2C}, {0x8A}}},
     [](const TImage& image) { EXPECT_EQ(image.Identity, (std::array<std::uint8_t, 4>{0x20, 0x3D, 0x01, 0x2C})); }},
    {"GetStatusWithReading", nullptr, {1234}, {{{0x07}, {0x07, 0x01, 0x01}}}, nullptr},
    {"GetStatusWithoutReading", nullptr, {}, GetStatusIdle, nullptr},
    {"GetCodeHasNoChecksum", nullptr, {1234}, {{{0x06}, {0x06, 0x04, 0xD2}}}, nullptr},
    {"ReadOneWord",
     [](TImage& image) { image.SetWord(TBlock::Eeprom, 0x0002, 0x1234); },
     {},
     {{{0x41}, {0x41}}, {{0x00, 0x02}, {0x12, 0x34, 0x48}}},
     nullptr},
    {"AddressIsTakenWithinTheBlock",
     [](TImage& image) { image.SetWord(TBlock::Eeprom, 0x0002, 0x1234); },
     {},
     {{{0x41}, {0x41}}, {{0x10, 0x02}, {0x12, 0x34, 0x58}}},
     nullptr},
    {"TwoWordReadWrapsAtTheBlockEnd",
     [](TImage& image) {
         // The read wraps at the block's end: 0x0FFE and then 0x0000. The checksum 0x0F, 0xFE,
         // 0xAA, 0xBB, 0xCC, 0xDD folds to 0x1F.
         image.SetWord(TBlock::Seeprom, 0x0FFE, 0xAABB);
         image.SetWord(TBlock::Seeprom, 0x0000, 0xCCDD);
     },
     {},
     {{{0x62}, {0x62}}, {{0x0F, 0xFE}, {0xAA, 0xBB, 0xCC, 0xDD, 0x1F}}},
     nullptr},
    {"TwoWordWriteToSeeprom",
     nullptr,
     {},
     {{{0xE2}, {0xE2}}, {{0x04, 0x00}, {0x00}}, {{0x00, 0x7A}, {0x00}}, {{0x01, 0xF4}, {0x74}}},
     [](const TImage& image) {
         // Each word of the write lands two bytes further on. Earlier word steps are answered
         // 0x00, and the checksum 0x74 of the address and both words comes only after the last
         // word.
         EXPECT_EQ(image.Word(TBlock::Seeprom, 0x0400), 0x007A);
         EXPECT_EQ(image.Word(TBlock::Seeprom, 0x0402), 0x01F4);
     }},
    {"OneWordWriteToRam",
     nullptr,
     {},
     {{{0xA1}, {0xA1}}, {{0x00, 0x10}, {0x00}}, {{0xBE, 0xEF}, {0xBE}}},
     [](const TImage& image) { EXPECT_EQ(image.Word(TBlock::Ram, 0x0010), 0xBEEF); }},
    {"CloseSessionIsEchoedOnly", nullptr, {}, {{{0x55}, {0x55}}}, nullptr},
};

class SimulatorExchangeTest : public SimulatorTest, public testing::WithParamInterface<TExchangeCase> {};

TEST_P(SimulatorExchangeTest, AnswersByteForByte)
{
    const auto& exchange = GetParam();
    // Prepare edits a local copy of the image, and SetImage installs it before the conversation.
    if (exchange.Prepare) {
        TImage image = Sim->Image();
        exchange.Prepare(image);
        Sim->SetImage(image);
    }
    Sim->QueueCodes(exchange.Queued);
    Converse(*Terminal, exchange.Steps);
    if (exchange.Check)
        exchange.Check(Sim->Image());
    // Each case is exactly one exchange on the simulator's counter.
    EXPECT_EQ(Sim->Exchanges(), 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, SimulatorExchangeTest, testing::ValuesIn(ExchangeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SimulatorTest, UnknownCommandBytesGetNoAnswer)
{
    // The 19 command bytes the simulator knows.
    const TBytes commands = {0x01, 0x04, 0x06, 0x07, 0x21, 0x22, 0x41, 0x42, 0x61, 0x62,
                             0x81, 0xA1, 0xA2, 0xC1, 0xC2, 0xE1, 0xE2, 0xAA, 0x55};
    TBytes unknown;
    for (int byte = 0; byte < 256; ++byte)
        if (std::find(commands.begin(), commands.end(), byte) == commands.end())
            unknown.push_back(static_cast<std::uint8_t>(byte));
    // Every other byte value, sent in one burst, gets no answer and counts no exchange. The idle
    // status afterwards shows that they left no exchange half open.
    ASSERT_TRUE(Terminal->Send(unknown));
    EXPECT_EQ(Terminal->Drain(200), TBytes{});
    EXPECT_EQ(Sim->Exchanges(), 0);
    Converse(*Terminal, GetStatusIdle);
}

TEST_F(SimulatorTest, AbandonedReadLeavesTheInstrumentIdle)
{
    StartWith(QuicklyAbandoned());
    ASSERT_TRUE(Terminal->Send({0x42}));
    ASSERT_EQ(Terminal->Receive(1), TBytes{0x42});
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    // Taken as a new command, not as the high byte of the address.
    Converse(*Terminal, GetStatusIdle);
}

TEST_F(SimulatorTest, AbandonedWriteChangesNothing)
{
    StartWith(QuicklyAbandoned());
    // PutID: the first word is acknowledged and the second is never sent.
    ASSERT_TRUE(Terminal->Send({0x81}));
    ASSERT_EQ(Terminal->Receive(2), (TBytes{0x81, 0x00}));
    ASSERT_TRUE(Terminal->Send({0x00, 0x00}));
    ASSERT_EQ(Terminal->Receive(1), TBytes{0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    Converse(*Terminal, GetStatusIdle);
    // After the abandon the identity is unchanged, so a partial write applies nothing.
    EXPECT_EQ(Sim->Image().Identity, KnownImage().Identity);
}

// Settings that cannot work stop the start with the reason, and no device is made.
TEST(SimulatorOptions, ImpossibleSettingsAreRefused)
{
    // Each bad option is set alone on quiet options. Start must fail with exactly that text and
    // make no device path.
    const struct {
        std::function<void(TOptions&)> Set;
        std::string Reason;
    } cases[] = {
        {[](TOptions& o) { o.Baud = -1; }, "the baud rate must be positive"},
        {[](TOptions& o) { o.LatencyMs = -1; }, "the latency must not be negative"},
        {[](TOptions& o) { o.AbandonAfterMs = 0; }, "the time after which an exchange is abandoned must be positive"},
    };
    for (const auto& bad : cases) {
        TOptions options = QuietOptions();
        bad.Set(options);
        TSimulator sim(options);
        EXPECT_FALSE(sim.Start()) << bad.Reason;
        EXPECT_EQ(sim.Error(), bad.Reason);
        EXPECT_EQ(sim.DevicePath(), "");
    }
}

// A pause of a loaded machine between the echo and the address, longer than the application's own read
// time-out for one byte (100 ms), does not break the exchange.
TEST_F(SimulatorTest, PauseWithinAnExchangeKeepsIt)
{
    ASSERT_TRUE(Terminal->Send({0x42}));
    ASSERT_EQ(Terminal->Receive(1), TBytes{0x42});
    // A pause of 250 ms, and the exchange still goes on, so the default abandon time must be
    // longer than this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(Terminal->Send({0x00, 0x02}));
    EXPECT_EQ(Terminal->Receive(5), (TBytes{0x05, 0x0F, 0x03, 0x1E, 0x37}));
    EXPECT_EQ(Terminal->Drain(), TBytes{});
}

TEST_F(SimulatorTest, DeviceCanBeClosedAndOpenedAgain)
{
    Converse(*Terminal, GetData);
    Terminal.reset();
    // The same path opened again gives a working line.
    Terminal = std::make_unique<TTerminal>(Sim->DevicePath());
    ASSERT_GE(Terminal->Handle(), 0);
    Converse(*Terminal, GetData);
}

TEST_F(SimulatorTest, StoppedDeviceFailsReadsAndWrites)
{
    Converse(*Terminal, GetStatusIdle);
    const std::string path = Sim->DevicePath();
    // After Stop, the descriptor that is still open fails both ways, and the path no longer opens.
    Sim->Stop();
    std::uint8_t byte = 0x07;
    EXPECT_EQ(write(Terminal->Handle(), &byte, 1), -1);
    EXPECT_LE(read(Terminal->Handle(), &byte, 1), 0);
    Terminal.reset();
    const int again = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_LT(again, 0);
    if (again >= 0)
        close(again);
}

TEST_F(SimulatorTest, TraceShowsBothDirectionsInOrder)
{
    Converse(*Terminal, GetData);
    const auto trace = Sim->Trace();
    // true marks a host byte. The echo comes between the command and the address.
    const std::vector<std::pair<bool, std::uint8_t>> expected = {{true, 0x42},  {false, 0x42}, {true, 0x00},  {true, 0x02},  {false, 0x05},
                                                                 {false, 0x0F}, {false, 0x03}, {false, 0x1E}, {false, 0x37}};
    ASSERT_EQ(trace.size(), expected.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].FromHost, expected[i].first) << i;
        EXPECT_EQ(trace[i].Byte, expected[i].second) << i;
        if (i > 0) {
            // Time stamps never fall from one traced byte to the next.
            EXPECT_GE(trace[i].At, trace[i - 1].At) << i;
        }
    }
    // HostBytes and InstrumentBytes split the trace by direction.
    EXPECT_EQ(Sim->HostBytes(), (TBytes{0x42, 0x00, 0x02}));
    EXPECT_EQ(Sim->InstrumentBytes(), (TBytes{0x42, 0x05, 0x0F, 0x03, 0x1E, 0x37}));
    Sim->ClearTrace();
    EXPECT_TRUE(Sim->Trace().empty());
}

// Fault injection: the faulty exchange, then a normal one at once, as the application sends it once it has
// given up the faulty one.
struct TFaultCase {
    const char* Name;
    TFaultPlan Plan;
    std::vector<TStep> Faulty;
};

// Plans are given in the order kind, when, count, bytes. SilentAfter sends that many bytes of the
// answer and then stops. Three bytes give the echo and two data bytes, and two give the echo and
// the first acknowledgement. WrongChecksum sends 0x38 for the 0x37 GetData should give.
const TFaultCase FaultCases[] = {
    {"Silent", {TFault::Silent}, {{{0x07}, {}}}},
    {"NoEcho", {TFault::NoEcho}, {{{0x42}, {}}}},
    {"WrongEcho", {TFault::WrongEcho}, {{{0x42}, {0x43}}}},
    {"WrongChecksum", {TFault::WrongChecksum}, {{{0x42}, {0x42}}, {{0x00, 0x02}, {0x05, 0x0F, 0x03, 0x1E, 0x38}}}},
    {"NonZeroAck", {TFault::NonZeroAck}, {{{0x81}, {0x81, 0x01}}}},
    {"SilentAfterThreeBytes", {TFault::SilentAfter, TFaultWhen::Once, 1, 3}, {{{0x42}, {0x42}}, {{0x00, 0x02}, {0x05, 0x0F}}}},
    {"SilentAfterTheFirstAck", {TFault::SilentAfter, TFaultWhen::Once, 1, 2}, {{{0x81}, {0x81, 0x00}}, {{0x20, 0x3D}, {}}}},
    // A fault waits for the first exchange it can act on.
    {"WrongChecksumSkipsOpenSession",
     {TFault::WrongChecksum},
     {{{0xAA}, {0xAA, 0x20, 0x3B, 0x01, 0x2C}}, {{0x07}, {0x07, 0x00, 0x01}}}},
    {"NonZeroAckSkipsReads", {TFault::NonZeroAck}, {{{0x42}, {0x42}}, {{0x00, 0x02}, {0x05, 0x0F, 0x03, 0x1E, 0x37}}, {{0x81}, {0x81, 0x01}}}},
};

class SimulatorFaultTest : public SimulatorTest, public testing::WithParamInterface<TFaultCase> {};

TEST_P(SimulatorFaultTest, FailsOnceThenAnswersAgain)
{
    Sim->SetFault(GetParam().Plan);
    // Right after the faulty exchange, a normal GetData must be answered. The identity check
    // covers the faulty PutID cases.
    Converse(*Terminal, GetParam().Faulty);
    Converse(*Terminal, GetData);
    EXPECT_EQ(Sim->Image().Identity, KnownImage().Identity) << "a failed write changed the identity";
}

INSTANTIATE_TEST_SUITE_P(Faults, SimulatorFaultTest, testing::ValuesIn(FaultCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SimulatorTest, FaultScheduleCountsExchanges)
{
    struct TScheduleCase {
        TFaultPlan Plan;
        std::vector<std::uint8_t> Checksums;  // of four GetStatus exchanges in a row
    };
    const TScheduleCase cases[] = {
        {{TFault::WrongChecksum, TFaultWhen::Once}, {0x01, 0x00, 0x00, 0x00}},
        {{TFault::WrongChecksum, TFaultWhen::EveryNth, 2}, {0x00, 0x01, 0x00, 0x01}},
        {{TFault::WrongChecksum, TFaultWhen::Always}, {0x01, 0x01, 0x01, 0x01}},
    };
    // The wrong checksum shows as a status checksum of 0x01 for status 0x00. Once spoils only the
    // first exchange, EveryNth 2 the second and fourth, and Always all four.
    for (const auto& schedule : cases) {
        Sim->SetFault(schedule.Plan);
        for (std::uint8_t checksum : schedule.Checksums)
            Converse(*Terminal, {{{0x07}, {0x07, 0x00, checksum}}});
    }
}

TEST_F(SimulatorTest, StatusRetryAfterWrongEchoIsAnsweredAtOnce)
{
    Sim->SetFault({TFault::WrongEcho});
    Terminal->Purge();
    ASSERT_TRUE(Terminal->Send({0x07}));
    // A wrong echo answers 0x06 to 0x07 and sends nothing more.
    ASSERT_EQ(Terminal->Receive(1), TBytes{0x06});
    ASSERT_TRUE(Terminal->Send({0x07}));
    // The repeated status is answered in full at once, without waiting out the abandon time.
    EXPECT_EQ(Terminal->Receive(3), (TBytes{0x07, 0x00, 0x00}));
}

TEST_F(SimulatorTest, QueuedCodesComeFirstAndMakeAReadingReady)
{
    Sim->QueueCodes({100, 200});
    // Each queued code makes status 0x01 (checksum 0x01), and GetCode returns it high byte first:
    // 100 and then 200.
    Converse(*Terminal, {{{0x07}, {0x07, 0x01, 0x01}}, {{0x06}, {0x06, 0x00, 100}}});
    Converse(*Terminal, {{{0x07}, {0x07, 0x01, 0x01}}, {{0x06}, {0x06, 0x00, 200}}});
    // Once both queued codes are taken, the status is idle again.
    Converse(*Terminal, GetStatusIdle);
}

// Takes readings as the application does: status until a reading is ready, then code and gap.
std::vector<std::pair<int, int>> TakeReadings(const TTerminal& terminal, int count)
{
    std::vector<std::pair<int, int>> readings;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Keeps going until count readings are taken or 10 s pass.
    while (static_cast<int>(readings.size()) < count && std::chrono::steady_clock::now() < deadline) {
        terminal.Purge();
        terminal.Send({0x07});
        const TBytes status = terminal.Receive(3);
        // A short answer or a zero status means that no reading is ready, so it waits 2 ms and
        // asks again.
        if (status.size() != 3 || status[1] == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        terminal.Send({0x06});
        const TBytes code = terminal.Receive(3);
        terminal.Send({0x04});
        const TBytes gap = terminal.Receive(3);
        // A short code or gap answer ends the loop, so fewer readings come back and the caller's
        // size check fails.
        if (code.size() != 3 || gap.size() != 3)
            break;
        // Code and gap are each read high byte first from answer bytes 1 and 2.
        readings.emplace_back(code[1] << 8 | code[2], gap[1] << 8 | gap[2]);
    }
    return readings;
}

TEST_F(SimulatorTest, GeneratedReadingsScatterAroundTheCentre)
{
    TOptions options = QuietOptions();
    // The checks below expect codes within 4 of 3000 and gaps within 1 of 77, at 500 readings a
    // second, with seed 7.
    options.Readings = {500.0, 3000, 4, 77};
    options.Seed = 7;
    StartWith(options);
    const auto readings = TakeReadings(*Terminal, 30);
    ASSERT_EQ(readings.size(), 30u);
    std::set<int> codes;
    for (const auto& [code, gap] : readings) {
        EXPECT_GE(code, 2996);
        EXPECT_LE(code, 3004);
        EXPECT_GE(gap, 76);
        EXPECT_LE(gap, 78);
        codes.insert(code);
    }
    // At least two different codes among the 30.
    EXPECT_GT(codes.size(), 1u) << "the codes do not scatter";

    // The same seed gives the same codes, whenever they are taken.
    StartWith(options);
    EXPECT_EQ(TakeReadings(*Terminal, 30), readings);
}

TEST_F(SimulatorTest, GetCodeTakesTheReading)
{
    TOptions options = QuietOptions();
    // At 2 readings a second, the next reading is not due during the status that follows, so after
    // GetCode takes the reading the status is idle.
    options.Readings.RatePerSecond = 2;
    StartWith(options);
    ASSERT_EQ(TakeReadings(*Terminal, 1).size(), 1u);
    Converse(*Terminal, GetStatusIdle);
}

TEST_F(SimulatorTest, PacedExchangeTakesItsWireTime)
{
    TOptions options = QuietOptions();
    options.Baud = 2400;
    StartWith(options);
    // 10 bits per byte at 2400 baud: 10,000,000 µs / 2400 gives 4166 µs per byte.
    const auto byteTime = std::chrono::microseconds(10'000'000 / 2400);
    const auto start = std::chrono::steady_clock::now();
    Converse(*Terminal, GetData);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Nine bytes, one after the other on the line.
    EXPECT_GE(elapsed, 9 * byteTime);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    const auto trace = Sim->Trace();
    ASSERT_EQ(trace.size(), 9u);
    for (std::size_t i = 1; i < trace.size(); ++i) {
        // Consecutive bytes in the trace are at least one byte time apart.
        EXPECT_GE(trace[i].At - trace[i - 1].At, byteTime) << i;
    }
}

// The device as programs come and go.

TEST(SimulatorDeviceTest, KilledHolderLeavesNothingThatKeepsAnOrdinaryUserOut)
{
    TTempFolder folder;
    // The folder is made readable by others so that an ordinary user can reach the device link
    // inside it.
    chmod(folder.Path().c_str(), 0755);
    TOptions options = QuietOptions();
    options.LinkPath = folder.File("instrument");
    TSimulator sim(options);
    ASSERT_TRUE(sim.Start()) << sim.Error();
    // The device belongs to the user who runs the simulator, as it would for a technician.
    if (RunningAsRoot()) {
        // As root, the device is handed to nobody, so the ordinary user's open is a real test.
        ASSERT_EQ(chown(sim.DevicePath().c_str(), NobodyUid, NobodyGid), 0);
    }

    // In two rounds, a killed holder must leave the device openable by an ordinary user and
    // answering. KillProgramHolding returns empty text on success.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(KillProgramHolding(options.LinkPath), "");
        EXPECT_EQ(OrdinaryUserOpens(options.LinkPath), 0) << "round " << round;
        TTerminal terminal(options.LinkPath);
        Converse(terminal, GetData);
    }
}

TEST(SimulatorDeviceTest, WaitsWithoutSpinningWhileNobodyHoldsTheDevice)
{
    TSimulator sim(QuietOptions());
    ASSERT_TRUE(sim.Start()) << sim.Error();
    for (int round = 0; round < 2; ++round) {
        {
            TTerminal terminal(sim.DevicePath());
            Converse(terminal, GetStatusIdle);
        }
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // CPU time over 700 ms with nobody holding the device must stay under 0.35 s, half the
        // wall time.
        EXPECT_LT(ProcessCpuSeconds() - before, 0.35) << "the simulator spins while the device is closed";
    }
    // The next program is answered as before.
    TTerminal terminal(sim.DevicePath());
    Converse(terminal, GetData);
}

// The image text format.

TEST(SimulatorImageTest, DemoRoundTripsThroughText)
{
    std::string error;
    const auto demo = TImage::Demo();
    const auto parsed = TImage::FromText(demo.ToText(), error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, demo);
}

TEST(SimulatorImageTest, ZeroRowsAreLeftOutAndReadAsZero)
{
    TImage image;
    image.Identity = {1, 2, 3, 4};
    // The last byte of the SEEPROM row at 0x0FF0. The text lists only that row and leaves out
    // all-zero rows such as 0x0000, and reading it back restores the zeros.
    image.At(TBlock::Seeprom, 0x0FFF) = 0x5A;
    const std::string text = image.ToText();
    EXPECT_NE(text.find("0x0FF0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5A"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x0000:"), std::string::npos) << text;
    std::string error;
    const auto parsed = TImage::FromText(text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, image);
}

TEST(SimulatorImageTest, HandWrittenTextIsAccepted)
{
    std::string error;
    // CRLF line ends, leading spaces, trailing comments, lower case keywords and sections,
    // one-digit bytes and addresses without "0x" are all taken. Words are high byte first, so 04
    // B0 is 1200 and 01 F4 is 500.
    const auto image = TImage::FromText("# an edited image\r\n"
                                        "  IDENTITY 20 3b 1 2c   # part, month, serial\n"
                                        "\n"
                                        "[eeprom]\n"
                                        "0020: 0 1 0 0 0x04 0xB0 01 F4 00 00 00 00 00 00 00 00\n",
                                        error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->Identity, (std::array<std::uint8_t, 4>{0x20, 0x3B, 0x01, 0x2C}));
    EXPECT_EQ(image->Word(TBlock::Eeprom, 0x0020), 0x0001);
    EXPECT_EQ(image->Word(TBlock::Eeprom, 0x0024), 1200);
    EXPECT_EQ(image->Word(TBlock::Eeprom, 0x0026), 500);
}

TEST(SimulatorImageTest, MalformedTextNamesTheLine)
{
    const std::string row = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n";
    const struct {
        std::string Text;
        std::string Message;
    } cases[] = {
        {"identity 20 3B 01 2C\n\n# blank and comment lines count too\n[RAM]\n0x0000: 00" + row, "line 5: a row needs 16 bytes, found 17"},
        {"identity 20 3B 01\n", "line 1: the identity line needs 4 bytes, found 3"},
        {"identity 20 3B 01 2G\n", "line 1: '2G' is not a hexadecimal byte"},
        {"identity 20 3B 01 2C\nidentity 20 3B 01 2C\n", "line 2: a second identity line"},
        {"identity 20 3B 01 2C\n0x0000:" + row, "line 2: a memory row before the first section header"},
        {"identity 20 3B 01 2C\n[FLASH]\n", "line 2: unknown section '[FLASH]'"},
        {"identity 20 3B 01 2C\n[RAM\n", "line 2: a section header must end with ']'"},
        {"identity 20 3B 01 2C\n[RAM]\n[ram]\n", "line 3: section [RAM] appears twice"},
        {"identity 20 3B 01 2C\n[RAM]\n0x0008:" + row, "line 3: row address '0x0008' must be a multiple of 0x10 below 0x1000"},
        {"identity 20 3B 01 2C\n[RAM]\n0x1000:" + row, "line 3: row address '0x1000' must be a multiple"},
        {"identity 20 3B 01 2C\n[RAM]\nzz:" + row, "line 3: 'zz' is not a hexadecimal address"},
        {"identity 20 3B 01 2C\n[RAM]\n0x0010: 00 01\n", "line 3: a row needs 16 bytes, found 2"},
        {"identity 20 3B 01 2C\n[RAM]\n0x0010: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 100\n", "line 3: '100' is not a hexadecimal byte"},
        {"identity 20 3B 01 2C\n[SEEPROM]\n0x0010:" + row + "\n0x0010:" + row, "line 5: row '0x0010' appears twice in [SEEPROM]"},
        {"identity 20 3B 01 2C\n[RAM]\nhello world\n", "line 3: expected 'identity', a section header or a row"},
        {"[RAM]\n", "no identity line"},
    };
    // Line numbers count blank and comment lines too. Only the start of the 0x1000 message is
    // matched, since find looks for a part of the error.
    for (const auto& bad : cases) {
        std::string error;
        EXPECT_FALSE(TImage::FromText(bad.Text, error)) << bad.Text;
        EXPECT_NE(error.find(bad.Message), std::string::npos) << "got: " << error << "\nwanted: " << bad.Message;
    }
}

TEST(SimulatorImageTest, DemoHoldsAPlausibleInstrument)
{
    const TImage demo = TImage::Demo();
    EXPECT_EQ(demo.Identity[0], 32);
    // The identity's first byte is the part code and its second the production month count (year x
    // 12 + month - 1, as the older image's header says), kept below 22 years' worth.
    EXPECT_LT(demo.Identity[1], 22 * 12);
    for (int byte = 0; byte < 4; ++byte)
        EXPECT_NE(demo.At(TBlock::Eeprom, 0x0002 + byte), 0) << "settings byte " << byte;

    // Calibration tables: rising pairs that fit their room.
    const auto checkTable = [&](TBlock block, int base, int room) {
        // The header word is at base. Its low byte, at base+1, is the count. Only bit 7 may be set
        // in its high byte, which holds the range.
        const int count = demo.At(block, base + 1);
        EXPECT_LE(count, room) << base;
        EXPECT_EQ(demo.At(block, base) & 0x7F, 0) << base;
        for (int i = 1; i < count; ++i) {
            // Entry i's code at base+4+4i is compared with entry i-1's at base+4i, and the gaps
            // two bytes later the same way. Both must rise.
            EXPECT_GT(demo.Word(block, base + 4 + 4 * i), demo.Word(block, base + 4 * i)) << base << " entry " << i;
            EXPECT_GT(demo.Word(block, base + 6 + 4 * i), demo.Word(block, base + 2 + 4 * i)) << base << " entry " << i;
        }
        return count;
    };
    // The EEPROM table at 0x20 is held to 100 entries, tighter than the 255 it may take.
    EXPECT_GT(checkTable(TBlock::Eeprom, 0x0020, 100), 1);
    int seepromTables = 0;
    // Eight SEEPROM tables at k*0x80, of which at least two are non-empty.
    for (int k = 0; k < 8; ++k)
        seepromTables += checkTable(TBlock::Seeprom, k * 0x80, 31) > 0;
    EXPECT_GE(seepromTables, 2);

    // Archive pages: five or six with measurements, one of them full, the rest empty.
    int filled = 0;
    int full = 0;
    for (int page = 0; page < 8; ++page) {
        // Page n sits at 0x0400 + n*0x100, with its count at base+1 and its values from base+0x0C,
        // two bytes each, at most 122 of them.
        const int base = 0x0400 + page * 0x100;
        const int count = demo.At(TBlock::Seeprom, base + 1);
        EXPECT_LE(count, 122) << page;
        filled += count > 0;
        full += count == 122;
        for (int e = 0; e < count; ++e)
            EXPECT_NE(demo.Word(TBlock::Seeprom, base + 0x0C + 2 * e), 0) << page << " value " << e;
    }
    EXPECT_GE(filled, 5);
    EXPECT_LE(filled, 6);
    EXPECT_EQ(full, 1);
}

// The image file.

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on the order of the directory.
    std::sort(names.begin(), names.end());
    return names;
}

class SimulatorImageFileTest : public testing::Test {
protected:
    // Folder exists before SetUp runs. File names a file that is not there yet, so the simulator
    // creates it.
    void SetUp() override { File = Folder.File("instrument.txt"); }

    std::string FileText() const
    {
        std::ifstream in(File);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TOptions WithFile() const
    {
        TOptions options = QuietOptions();
        options.ImageFile = File;
        return options;
    }

    TTempFolder Folder;
    std::string File;
};

TEST_F(SimulatorImageFileTest, WritesSurviveARestart)
{
    {
        TSimulator sim(WithFile());
        ASSERT_TRUE(sim.Start()) << sim.Error();
        std::string error;
        // The file is created at start from the options' image.
        const auto created = TImage::FromText(FileText(), error);
        ASSERT_TRUE(created) << error;
        EXPECT_EQ(*created, KnownImage());

        TTerminal terminal(sim.DevicePath());
        Converse(terminal, {{{0x81}, {0x81, 0x00}}, {{0x20, 0x3D}, {0x00}}, {{0x01, 0x2C}, {0x8A}}});
        // 0xC1 writes the EEPROM word 0xBEEF at 0x0040. Its checksum 0xEE is 0x40+0xBE+0xEF with
        // the fold.
        Converse(terminal, {{{0xC1}, {0xC1}}, {{0x00, 0x40}, {0x00}}, {{0xBE, 0xEF}, {0xEE}}});
    }
    // Only the image file remains after the simulator is gone.
    EXPECT_EQ(Names(Folder.Path()), std::vector<std::string>{"instrument.txt"}) << "a temporary file is left behind";

    TSimulator sim(WithFile());
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TTerminal terminal(sim.DevicePath());
    // After the restart, GetID shows the new identity with checksum 0x8A, and 0x41 reads the
    // written EEPROM word back.
    Converse(terminal, {{{0x01}, {0x01, 0x20, 0x3D, 0x01, 0x2C, 0x8A}}});
    Converse(terminal, {{{0x41}, {0x41}}, {{0x00, 0x40}, {0xBE, 0xEF, 0xEE}}});
}

TEST_F(SimulatorImageFileTest, SetImageIsSavedAtOnce)
{
    TSimulator sim(WithFile());
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TImage image = sim.Image();
    image.SetWord(TBlock::Ram, 0x0F00, 0x1234);
    // SetImage saves at once: the file matches with no exchange run.
    sim.SetImage(image);
    std::string error;
    const auto saved = TImage::FromText(FileText(), error);
    ASSERT_TRUE(saved) << error;
    EXPECT_EQ(*saved, image);
}

TEST_F(SimulatorImageFileTest, MalformedFileStopsTheStart)
{
    std::ofstream(File) << "identity 20 3B 01 2C\n[RAM]\n0x0000: 00\n";
    TSimulator sim(WithFile());
    EXPECT_FALSE(sim.Start());
    EXPECT_NE(sim.Error().find(File), std::string::npos) << sim.Error();
    EXPECT_NE(sim.Error().find("line 3"), std::string::npos) << sim.Error();
}

// WriteMemory of one RAM word: the exchange, with the checksum byte when the write is confirmed.
std::vector<TStep> WriteRamWord(int address, std::uint16_t value, bool confirmed = true)
{
    const TBytes address2 = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF)};
    const TBytes word = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
    int sum = 0;
    // Adds the address and word bytes, subtracting 255 whenever the sum passes 255. For address
    // 0x0040 and value 0xBEEF: 0x40+0xBE = 0xFE, plus 0xEF gives 493, and 493 - 255 = 238 = 0xEE.
    for (std::uint8_t byte : {address2[0], address2[1], word[0], word[1]}) {
        sum += byte;
        if (sum > 255)
            sum -= 255;
    }
    // The address is acknowledged with 0x00. A confirmed write ends with the checksum, and an
    // unconfirmed one expects no byte after the word.
    return {{{0xA1}, {0xA1}}, {address2, {0x00}}, {word, confirmed ? TBytes{static_cast<std::uint8_t>(sum)} : TBytes{}}};
}

TEST_F(SimulatorImageFileTest, ImageIsSafeToUseWhileExchangesRun)
{
    TSimulator sim(WithFile());
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TTerminal terminal(sim.DevicePath());
    // The line writes words in one part of RAM while another thread keeps writing the words of another part,
    // round after round, each change with a value of its own; both are saved as they go.
    constexpr int OtherWords = 512;
    // The other thread cycles through 512 words from 0x0800. Its values have bit 15 set, so they
    // differ from the line's 0x5000+i and from zero.
    const auto otherAddress = [](int change) { return 0x0800 + 2 * (change % OtherWords); };
    const auto otherValue = [](int change) { return static_cast<std::uint16_t>(0x8000 | (change & 0x7FFF)); };
    std::atomic<bool> done = false;
    int changes = 0;
    std::thread other([&] {
        std::size_t bytesSeen = 0;
        // Goes on until the line is done and at least 20 changes are made.
        for (; !done || changes < 20; ++changes) {
            const int i = changes;
            EXPECT_TRUE(sim.ChangeImage([&, i](TImage& image) { image.SetWord(TBlock::Ram, otherAddress(i), otherValue(i)); }));
            // The change is visible at once.
            EXPECT_EQ(sim.Image().Word(TBlock::Ram, otherAddress(i)), otherValue(i));
            // One change for each byte on the line, in the middle of its exchanges. A thread that takes the
            // simulator's lock again at once, save after save, keeps the line waiting for its turn for as long
            // as it goes on: on a loaded machine longer than the line waits for an answer.
            while (!done && sim.Trace().size() == bytesSeen)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The position reached in the trace, so that the next change waits for a new byte on
            // the line.
            bytesSeen = sim.Trace().size();
        }
    });
    // Here an answer waits for the other thread's save, and a write's checksum for its own too: two flushes to
    // disk, which on a loaded machine take hundreds of milliseconds now and then.
    constexpr int AnswerWaitMs = 10'000;
    constexpr int LineWrites = 30;
    // 30 line writes to 0x0400 onward, with values 0x5000+i.
    for (int i = 0; i < LineWrites; ++i)
        Converse(terminal, WriteRamWord(0x0400 + 2 * i, static_cast<std::uint16_t>(0x5000 + i)), AnswerWaitMs);
    done = true;
    other.join();

    const TImage image = sim.Image();
    for (int i = 0; i < LineWrites; ++i)
        EXPECT_EQ(image.Word(TBlock::Ram, 0x0400 + 2 * i), 0x5000 + i) << "write " << i << " from the line is lost";
    // Addresses repeat every 512 changes, so only the last 512 changes are still expected in
    // place.
    for (int i = std::max(0, changes - OtherWords); i < changes; ++i)
        EXPECT_EQ(image.Word(TBlock::Ram, otherAddress(i)), otherValue(i)) << "change " << i << " from the other thread is lost";
    std::string error;
    const auto saved = TImage::FromText(FileText(), error);
    ASSERT_TRUE(saved) << error;
    // The file matches memory after both writers are done.
    EXPECT_EQ(*saved, image) << "the file does not hold what the instrument holds";
}

// A save that fails, as on a full disk: the write gets no checksum byte and changes nothing, in memory or
// in the file; once the disk has room again, writes are saved again.
TEST_F(SimulatorImageFileTest, WriteThatCannotBeSavedIsNotConfirmed)
{
    {
        TSimulator sim(WithFile());
        ASSERT_TRUE(sim.Start()) << sim.Error();
        TTerminal terminal(sim.DevicePath());
        const std::string before = FileText();
        {
            // While the limit lasts, the line write gets no checksum, PutID's last word gets none
            // either, and ChangeImage reports false.
            const TFileSizeLimit full(512);
            Converse(terminal, WriteRamWord(0x0040, 0xBEEF, false));
            Converse(terminal, {{{0x81}, {0x81, 0x00}}, {{0x20, 0x3D}, {0x00}}, {{0x01, 0x2C}, {}}});
            EXPECT_FALSE(sim.ChangeImage([](TImage& image) { image.Identity[3] = 0x77; }));
        }
        EXPECT_NE(sim.Error().find("is not saved"), std::string::npos) << sim.Error();
        EXPECT_EQ(sim.Image(), KnownImage());
        // Neither memory nor file took any of the refused changes.
        EXPECT_EQ(FileText(), before);
        EXPECT_EQ(Names(Folder.Path()), std::vector<std::string>{"instrument.txt"}) << "a temporary file is left behind";

        // With the limit gone, a write is confirmed again.
        Converse(terminal, WriteRamWord(0x0042, 0x1234));
    }
    TSimulator sim(WithFile());
    ASSERT_TRUE(sim.Start()) << sim.Error();
    // After the restart, 0x0040 is still as the known image holds it, while 0x0042 was saved.
    EXPECT_EQ(sim.Image().Word(TBlock::Ram, 0x0040), KnownImage().Word(TBlock::Ram, 0x0040));
    EXPECT_EQ(sim.Image().Word(TBlock::Ram, 0x0042), 0x1234);
    EXPECT_EQ(sim.Image().Identity, KnownImage().Identity);
}

// A link planted at the fixed temporary name that a careless save would use is neither followed nor
// replaced. (The save's own temporary names cannot be foreseen, which is the point of them; that it creates
// them without following a link is left to its O_EXCL | O_NOFOLLOW.)
TEST_F(SimulatorImageFileTest, SavingFollowsNoLinkAtAFixedTemporaryName)
{
    const std::string victim = Folder.File("victim.txt");
    std::ofstream(victim) << "not the simulator's\n";
    // A link at the image's name plus ".tmp" points at the other file.
    ASSERT_EQ(symlink(victim.c_str(), (File + ".tmp").c_str()), 0);
    {
        TSimulator sim(WithFile());
        ASSERT_TRUE(sim.Start()) << sim.Error();
        TTerminal terminal(sim.DevicePath());
        Converse(terminal, WriteRamWord(0x0040, 0xBEEF));
    }
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not the simulator's");
    EXPECT_EQ(std::filesystem::read_symlink(File + ".tmp"), victim);
    // The image path itself is a regular file and not a link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(File)));
    // Exactly these three names are there: the save left no temporary file of its own.
    EXPECT_EQ(Names(Folder.Path()), (std::vector<std::string>{"instrument.txt", "instrument.txt.tmp", "victim.txt"}));
}

// An image reached through a symbolic link is saved at its target, which keeps its mode and owner.
TEST_F(SimulatorImageFileTest, LinkedImageIsSavedAtItsTargetWithItsModeAndOwner)
{
    TTempFolder elsewhere;
    const std::string target = elsewhere.File("kept.txt");
    std::ofstream(target) << KnownImage().ToText();
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // As root, the target goes to nobody, so keeping the owner differs from taking the process's
    // own ids. Otherwise the process's own ids are used.
    const uid_t owner = RunningAsRoot() ? NobodyUid : geteuid();
    const gid_t group = RunningAsRoot() ? NobodyGid : getegid();
    ASSERT_EQ(chown(target.c_str(), owner, group), 0);
    ASSERT_EQ(symlink(target.c_str(), File.c_str()), 0);
    {
        TSimulator sim(WithFile());
        ASSERT_TRUE(sim.Start()) << sim.Error();
        TTerminal terminal(sim.DevicePath());
        Converse(terminal, WriteRamWord(0x0040, 0xBEEF));
    }
    // The image path is still a link to the same target.
    EXPECT_EQ(std::filesystem::read_symlink(File), target);
    std::string error;
    const auto saved = TImage::FromText(FileText(), error);
    ASSERT_TRUE(saved) << error;
    EXPECT_EQ(saved->Word(TBlock::Ram, 0x0040), 0xBEEF);
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // Mode 0640 is kept after the save.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    // The save left no temporary file beside the target.
    EXPECT_EQ(Names(elsewhere.Path()), std::vector<std::string>{"kept.txt"});
}

// An image file as the earlier version wrote it, without a rows line, still loads, and is saved in the
// current form at the first change.
TEST_F(SimulatorImageFileTest, ImageOfTheEarlierFormLoads)
{
    std::ofstream(File) << "# Trelvo instrument image.\n"
                           "# identity: part code, production month count (year x 12 + month - 1), serial number high and low byte.\n"
                           "# Then each memory block as rows of 16 bytes, \"ADDRESS: bytes\", all in hexadecimal.\n"
                           "# Rows that are not listed are zero. '#' starts a comment.\n"
                           "identity 20 3B 01 2C\n"
                           "\n"
                           "[RAM]\n"
                           "\n"
                           "[EEPROM]\n"
                           "0x0000: 02 07 05 0F 03 1E 00 00 00 00 00 00 00 00 00 00\n"
                           "\n"
                           "[SEEPROM]\n"
                           "0x0400: 00 02 00 00 00 00 00 00 00 00 00 00 01 F4 01 F5\n";
    TSimulator sim(WithFile());
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TTerminal terminal(sim.DevicePath());
    Converse(terminal, GetData);
    // Page 0's value 1 at 0x040E reads 01 F5, with checksum 0x09: 0x04+0x0E+0x01+0xF5 = 264, minus
    // 255.
    Converse(terminal, {{{0x61}, {0x61}}, {{0x04, 0x0E}, {0x01, 0xF5, 0x09}}});
    Converse(terminal, WriteRamWord(0x0040, 0xBEEF));
    // After the first write, the saved text holds a rows line.
    EXPECT_NE(FileText().find("\nrows 3\n"), std::string::npos) << FileText();
}

TEST(SimulatorImageTest, TextCutAnywhereIsRefused)
{
    const std::string text = TImage::Demo().ToText();
    std::string error;
    ASSERT_TRUE(TImage::FromText(text, error)) << error;
    // Every shorter prefix is refused, starting with the empty text.
    for (std::size_t length = 0; length < text.size(); ++length)
        ASSERT_FALSE(TImage::FromText(text.substr(0, length), error)) << "cut after " << length << " bytes";

    // Cut after its first row: refused with the line where it ends.
    const std::size_t firstRow = text.find("\n0x");
    // Finds the newline before the first row, then cuts just after that row's own newline.
    const std::size_t cut = text.find('\n', firstRow + 1) + 1;
    // The newlines up to the cut give the number of the last line that is whole.
    const auto lines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut), '\n');
    EXPECT_FALSE(TImage::FromText(text.substr(0, cut), error));
    // rfind(..., 0) == 0 tests whether the error starts with this text.
    EXPECT_EQ(error.rfind("line " + std::to_string(lines) + ": the file ends here", 0), 0u) << error;
}

}  // namespace
