// The link and the command set against the simulated instrument: every byte on the line, the chain
// flag, the retries and the failures.
#include "tests/support/Pty.h"
#include "tests/support/SimLink.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using trelvo::sim::TBlock;
using trelvo::sim::TFault;
using trelvo::sim::TFaultPlan;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TImage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Bytes the host sent without waiting for an answer may still be on their way to the simulator.
Bytes HostBytesSettled(const trelvo::sim::TSimulator& sim, std::size_t expected)
{
    // The loop polls every 5 ms for at most 200 rounds, about one second, and returns whatever has
    // arrived by then, even if it is short.
    for (int i = 0; i < 200 && sim.HostBytes().size() < expected; ++i)
        std::this_thread::sleep_for(5ms);
    return sim.HostBytes();
}

// Prepare edits the simulated image before the run. Host and Instrument are the exact bytes each
// side must put on the line.
struct TWorkedExchange {
    const char* Name;
    std::function<void(TImage&)> Prepare;
    std::function<void(TInstrumentLink&)> Run;
    Bytes Host;
    Bytes Instrument;
};

class WorkedExchanges : public SimLinkTest, public testing::WithParamInterface<TWorkedExchange> {};

// The trace is cleared after Prepare, so only the traffic of Run is compared.
TEST_P(WorkedExchanges, AreByteExact)
{
    Edit(GetParam().Prepare);
    Sim.ClearTrace();
    GetParam().Run(Link);
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(Sim.HostBytes(), GetParam().Host);
    EXPECT_EQ(Sim.InstrumentBytes(), GetParam().Instrument);
}

INSTANTIATE_TEST_SUITE_P(
    CommandSet, WorkedExchanges,
    testing::Values(
        TWorkedExchange{"GetData",
                        [](TImage& m) {
                            // The host sends 0x42 and the address high byte first. The instrument
                            // echoes it, sends both words high byte first, then the checksum 0x00
                            // + 0x02 + 0x05 + 0x0F + 0x03 + 0x1E = 0x37, which covers the address
                            // too.
                            m.SetWord(TBlock::Eeprom, 2, 0x050F);
                            m.SetWord(TBlock::Eeprom, 4, 0x031E);
                        },
                        [](TInstrumentLink& l) {
                            // LinkOk is set first, as a chain already under way would leave it.
                            l.LinkOk = true;
                            l.GetData();
                        },
                        {0x42, 0x00, 0x02},
                        {0x42, 0x05, 0x0F, 0x03, 0x1E, 0x37}},
        TWorkedExchange{"PutID", [](TImage&) {},
                        [](TInstrumentLink& l) {
                            // No address goes out for PutID. The instrument answers with the echo,
                            // two zero acknowledgements, and the checksum 0x20 + 0x3D + 0x01 +
                            // 0x2C = 0x8A.
                            l.SetWord(0, 0x203D);
                            l.SetWord(1, 0x012C);
                            l.PutID();
                        },
                        {0x81, 0x20, 0x3D, 0x01, 0x2C},
                        {0x81, 0x00, 0x00, 0x8A}},
        TWorkedExchange{"ReadOneWord", [](TImage& m) { m.SetWord(TBlock::Eeprom, 2, 0x1234); },
                        [](TInstrumentLink& l) {
                            l.LinkOk = true;
                            // The checksum 0x48 is 0x00 + 0x02 + 0x12 + 0x34, the address and the
                            // word.
                            l.ReadMemory(BlockEeprom, 0x0002, 1);
                            EXPECT_EQ(l.Word(0), 0x1234);
                        },
                        {0x41, 0x00, 0x02},
                        {0x41, 0x12, 0x34, 0x48}},
        TWorkedExchange{"OpenSessionHasNoChecksum", [](TImage& m) { m.Identity = {0x20, 0x3B, 0x01, 0x2C}; },
                        [](TInstrumentLink& l) { l.OpenSession(); },
                        {0xAA},
                        {0xAA, 0x20, 0x3B, 0x01, 0x2C}},
        TWorkedExchange{"GetID", [](TImage& m) { m.Identity = {0x20, 0x3B, 0x01, 0x2C}; },
                        [](TInstrumentLink& l) { l.GetID(); },
                        {0x01},
                        {0x01, 0x20, 0x3B, 0x01, 0x2C, 0x88}},
        TWorkedExchange{"WriteTwoWordsToSeeprom", [](TImage&) {},
                        [](TInstrumentLink& l) {
                            // The checksum 0x0F is 0x01 + 0x04 + 0x01 + 0x02 + 0x03 + 0x04, the
                            // address and both words. The two 0x00 bytes are the acknowledgements.
                            l.LinkOk = true;
                            l.SetWord(0, 0x0102);
                            l.SetWord(1, 0x0304);
                            l.WriteMemory(BlockSeeprom, 0x0104, 2);
                        },
                        {0xE2, 0x01, 0x04, 0x01, 0x02, 0x03, 0x04},
                        {0xE2, 0x00, 0x00, 0x0F}}),
    [](const auto& info) { return std::string(info.param.Name); });

// With a code queued, the status byte is 0x01, and the checksum over that single byte is 0x01 too.
// Reply keeps the status, and GetCode then reads the queued 1000.
TEST_F(SimLinkTest, GetStatusWithAReadingReady)
{
    Sim.SetReadings({.RatePerSecond = 0});
    Sim.QueueCodes({1000});
    Sim.ClearTrace();
    EXPECT_TRUE(Link.GetStatus());
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x07}));
    EXPECT_EQ(Sim.InstrumentBytes(), (Bytes{0x07, 0x01, 0x01}));
    EXPECT_EQ(Link.Reply, 0x01);

    Link.GetCode();
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(Link.Word(0), 1000);
}

TEST_F(SimLinkTest, AddressesGoOutHighByteFirst)
{
    // An address is split into its high and low bytes, for example 0x040C into 0x04 then 0x0C.
    for (const auto& [address, high, low] : {std::tuple{0x0002, 0x00, 0x02}, {0x040C, 0x04, 0x0C}, {0x0FFE, 0x0F, 0xFE}}) {
        Sim.ClearTrace();
        Link.LinkOk = true;
        Link.ReadMemory(BlockSeeprom, address, 1);
        EXPECT_TRUE(Link.LinkOk);
        EXPECT_EQ(Sim.HostBytes(), (Bytes{0x61, static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low)}));
    }
}

// The chain's first failure silences the rest of it, whatever the fault.
class ChainFailure : public SimLinkTest, public testing::WithParamInterface<TFaultPlan> {};

TEST_P(ChainFailure, StopsAllLaterTraffic)
{
    // The table header at 0x20 gives five entries, at 0x24 + 4i. The first exchange reads the
    // header, the second the first entry, and every third exchange fails, which is the second
    // entry.
    Edit([](TImage& m) {
        m.SetWord(TBlock::Eeprom, 0x20, 0x0005);
        for (int i = 0; i < 5; ++i)
            m.SetWord(TBlock::Eeprom, 0x24 + 4 * i, static_cast<std::uint16_t>(100 * i));
    });
    TFaultPlan plan = GetParam();
    plan.When = TFaultWhen::EveryNth;
    plan.N = 3;  // the second entry
    Sim.SetFault(plan);
    Sim.ClearTrace();

    TTableHeader header;
    int entries = 0;
    Link.GetTable(BlockEeprom, 0x20, 255, header, [&](int, auto) { ++entries; });
    EXPECT_FALSE(Link.LinkOk);
    EXPECT_EQ(header.Count, 5);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(Sim.Exchanges(), 3);
    // Each read sends three host bytes, a command and two address bytes. Byte 6 is the third
    // command, and at most that exchange's own three bytes may be on the line.
    const Bytes host = Sim.HostBytes();
    ASSERT_GE(host.size(), 7u);
    EXPECT_EQ(host[6], 0x42) << "the failed exchange's command is the last command sent";
    EXPECT_LE(host.size(), 9u) << "nothing goes out after the failed exchange";
}

// SilentAfter with 2 lets the echo and one more byte through, then goes quiet.
INSTANTIATE_TEST_SUITE_P(Faults, ChainFailure,
                         testing::Values(TFaultPlan{TFault::Silent}, TFaultPlan{TFault::NoEcho},
                                         TFaultPlan{TFault::WrongEcho}, TFaultPlan{TFault::WrongChecksum},
                                         TFaultPlan{.Kind = TFault::SilentAfter, .Bytes = 2}));

// After the refused command no byte of the identity goes out, and the image keeps its demo
// identity.
TEST_F(SimLinkTest, NonZeroAcknowledgementSendsNothingOfTheWord)
{
    Sim.SetFault({TFault::NonZeroAck});
    Sim.ClearTrace();
    Link.SetWord(0, 0x203D);
    Link.SetWord(1, 0x012C);
    Link.PutID();
    EXPECT_FALSE(Link.LinkOk);
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x81}));
    EXPECT_EQ(Sim.Image().Identity, (TImage::Demo().Identity));
}

// The header {0, 3} lands as the word 0x0003 at 0x100, and the first entry at 0x104 and 0x106. The
// third exchange, for the second entry at 0x108, is refused, so 20 is never stored.
TEST_F(SimLinkTest, PutTableStopsAtTheFirstRefusedEntry)
{
    Sim.SetFault({.Kind = TFault::NonZeroAck, .When = TFaultWhen::EveryNth, .N = 3});
    Sim.ClearTrace();
    const std::vector<TTableEntry> entries{{10, 100}, {20, 200}, {30, 300}};
    Link.PutTable(BlockSeeprom, 0x100, {0, 3}, entries);
    EXPECT_FALSE(Link.LinkOk);
    EXPECT_EQ(Sim.Exchanges(), 3);
    const TImage image = Sim.Image();
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x100), 0x0003);
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x104), 10);
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x106), 100);
    EXPECT_NE(image.Word(TBlock::Seeprom, 0x108), 20);
}

// While LinkOk is false, each primitive fails and puts nothing on the line. SendCommand still
// zeroes the sum and discards the two queued bytes, as the final read shows.
TEST(LinkPrimitives, DoNothingWhileTheChainHasFailedButSendCommandStillPurges)
{
    TPty line;
    TInstrumentLink link;
    link.Port = std::make_unique<TCommPort>();
    ASSERT_TRUE(link.Port->Open(line.Path(), 19200, 256));
    line.Write({0x42, 0x42});
    std::this_thread::sleep_for(10ms);

    link.LinkOk = false;
    link.Port->Checksum = 0x33;
    EXPECT_FALSE(link.SendCommand(0x42));
    EXPECT_EQ(link.Port->Checksum, 0);
    EXPECT_FALSE(link.SendAddress(0x0102));
    EXPECT_FALSE(link.ReadWords(2));
    EXPECT_FALSE(link.WriteWords(2));
    EXPECT_FALSE(link.VerifyChecksum());
    EXPECT_TRUE(line.Read().empty());

    link.LinkOk = true;
    std::uint8_t b = 0;
    EXPECT_FALSE(link.Port->ReadByte(b)) << "the stale bytes were discarded";
}

// Reply keeps the byte that came back instead of the expected echo.
TEST_F(SimLinkTest, WrongEchoFailsTheCommand)
{
    Sim.SetFault({TFault::WrongEcho});
    Link.LinkOk = true;
    EXPECT_FALSE(Link.SendCommand(0x41));
    EXPECT_EQ(Link.Reply, 0x40);
}

// With the default plan only the first exchange is silent, so the repeated command gets its
// answer. With Always, GetStatus gives up after exactly two commands.
TEST_F(SimLinkTest, GetStatusRetriesItsCommandOnce)
{
    Sim.SetFault({TFault::Silent});
    Sim.ClearTrace();
    EXPECT_TRUE(Link.GetStatus());
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x07, 0x07}));

    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
    Sim.ClearTrace();
    EXPECT_FALSE(Link.GetStatus());
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x07, 0x07}));
}

struct TStatusOutcome {
    const char* Name;
    TFaultPlan Fault;
    std::uint8_t Reply;
    bool LinkOk;
};

class GetStatusOutcomes : public SimLinkTest, public testing::WithParamInterface<TStatusOutcome> {};

// GetStatus returns true in every case. A missing checksum is accepted. A different checksum
// leaves that byte, 0x02, in Reply and clears LinkOk. A missing status leaves the echo 0x07 in
// Reply.
TEST_P(GetStatusOutcomes, LeaveReplyAndLinkOkAsTheInstrumentAnswered)
{
    Sim.SetReadings({.RatePerSecond = 0});
    Sim.QueueCodes({1000});
    Sim.SetFault(GetParam().Fault);
    EXPECT_TRUE(Link.GetStatus());
    EXPECT_EQ(Link.Reply, GetParam().Reply);
    EXPECT_EQ(Link.LinkOk, GetParam().LinkOk);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetStatusOutcomes,
    testing::Values(TStatusOutcome{"StatusAndMatchingChecksum", {}, 0x01, true},
                    TStatusOutcome{"NoChecksumByte", {.Kind = TFault::SilentAfter, .Bytes = 2}, 0x01, true},
                    TStatusOutcome{"DifferentChecksumByte", {TFault::WrongChecksum}, 0x02, false},
                    TStatusOutcome{"NoStatusByte", {.Kind = TFault::SilentAfter, .Bytes = 1}, 0x07, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// A zero status without its checksum is accepted just like a non-zero one.
TEST_F(SimLinkTest, StatusZeroWithoutChecksumSucceeds)
{
    Sim.SetReadings({.RatePerSecond = 0});
    Sim.SetFault({.Kind = TFault::SilentAfter, .Bytes = 2});
    EXPECT_TRUE(Link.GetStatus());
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(Link.Reply, 0);
}

// A checksum byte that never comes fails the exchange, also where the byte still in Reply would have matched
// the sum: the echo 0x41 after the word 0x0041 read from address 0, the acknowledgement 0 after zeros written
// to address 0.
struct TWithheldChecksum {
    const char* Name;
    std::function<void(TImage&)> Prepare;
    std::function<void(TInstrumentLink&)> Run;
    int BytesBeforeChecksum;  // what the instrument sends of its part, echo included
    std::uint8_t Reply;       // the byte the missing checksum leaves in Reply
};

class WithheldChecksum : public SimLinkTest, public testing::WithParamInterface<TWithheldChecksum> {};

// Cutting the answer off before its checksum must clear LinkOk, and the port must report a timeout
// rather than any other fault.
TEST_P(WithheldChecksum, FailsTheExchange)
{
    Edit(GetParam().Prepare);
    Sim.SetFault({.Kind = TFault::SilentAfter, .Bytes = GetParam().BytesBeforeChecksum});
    GetParam().Run(Link);
    EXPECT_FALSE(Link.LinkOk);
    EXPECT_EQ(Link.Reply, GetParam().Reply);
    EXPECT_EQ(Link.Port->Fault(), TPortFault::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Transactions, WithheldChecksum,
    testing::Values(
        TWithheldChecksum{"ReadWhoseSumEqualsTheEcho", [](TImage& m) { m.SetWord(TBlock::Eeprom, 0x0000, 0x0041); },
                          [](TInstrumentLink& l) {
                              l.LinkOk = true;
                              l.ReadMemory(BlockEeprom, 0x0000, 1);
                          },
                          3, 0x41},
        TWithheldChecksum{"ReadWhoseSumDiffersFromTheEcho", [](TImage& m) { m.SetWord(TBlock::Eeprom, 0x0000, 0x0042); },
                          [](TInstrumentLink& l) {
                              l.LinkOk = true;
                              l.ReadMemory(BlockEeprom, 0x0000, 1);
                          },
                          3, 0x41},
        TWithheldChecksum{"AllZeroWrite", [](TImage&) {},
                          [](TInstrumentLink& l) {
                              // An empty header written at 0x0000 is an all-zero word, so the echo
                              // and one zero acknowledgement come before the missing checksum.
                              l.PutTable(BlockSeeprom, 0x0000, TTableHeader{}, {});
                          },
                          2, 0x00},
        TWithheldChecksum{"GetID", [](TImage&) {}, [](TInstrumentLink& l) { l.GetID(); }, 5, 0x01},
        TWithheldChecksum{"PutID", [](TImage&) {},
                          [](TInstrumentLink& l) {
                              l.SetWord(0, 0x203D);
                              l.SetWord(1, 0x012C);
                              l.PutID();
                          },
                          3, 0x00}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SimLinkTest, EmptyTablesAreOneExchange)
{
    // The top bit 0x8000 gives Range 1 and Count 0, so neither the read nor the write goes beyond
    // the header exchange.
    Edit([](TImage& m) { m.SetWord(TBlock::Seeprom, 0x180, 0x8000); });
    TTableHeader header;
    Link.GetTable(BlockSeeprom, 0x180, 31, header, [](int, auto) { ADD_FAILURE() << "no entry to read"; });
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(header.Range, 1);
    EXPECT_EQ(header.Count, 0);
    EXPECT_EQ(Sim.Exchanges(), 1);

    Link.PutTable(BlockSeeprom, 0x180, {0, 0}, {});
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(Sim.Exchanges(), 2);
}

// The header counts 40 entries, but only the 31 that fit are read, so there are 1 + 31 = 32
// exchanges.
TEST_F(SimLinkTest, TableReadIsCappedToTheRoomGiven)
{
    Edit([](TImage& m) { m.SetWord(TBlock::Seeprom, 0x000, 0x0028); });
    TTableHeader header;
    int entries = 0;
    Link.GetTable(BlockSeeprom, 0x000, 31, header, [&](int, auto) { ++entries; });
    EXPECT_EQ(header.Count, 40);
    EXPECT_EQ(entries, 31);
    EXPECT_EQ(Sim.Exchanges(), 32);
}

TEST_F(SimLinkTest, PageCountsDecideHowManyValuesAreRead)
{
    // GetPage returns the header count in every case. Counts up to 122 read that many values after
    // the header; 123 and 255 read none.
    for (const auto& [count, exchanges] : {std::pair{0, 1}, {122, 123}, {123, 1}, {255, 1}, {5, 6}}) {
        Edit([count = count](TImage& m) {
            m.SetWord(TBlock::Seeprom, 0x0700, static_cast<std::uint16_t>(count));
            for (int e = 0; e < 122; ++e)
                m.SetWord(TBlock::Seeprom, 0x070C + 2 * e, static_cast<std::uint16_t>(e + 1));
        });
        const int before = Sim.Exchanges();
        Sim.ClearTrace();
        std::vector<std::uint16_t> values;
        EXPECT_EQ(Link.GetPage(3, [&](int, auto words) { values.push_back(words[0]); }), count);
        EXPECT_TRUE(Link.LinkOk);
        EXPECT_EQ(Sim.Exchanges() - before, exchanges) << count;
        // The 122nd value sits at 0x070C + 2 × 121 = 0x07FE, the last address read.
        if (count == 122) {
            EXPECT_EQ(values.back(), 122);
            const Bytes host = Sim.HostBytes();
            EXPECT_EQ((Bytes{host.end() - 3, host.end()}), (Bytes{0x61, 0x07, 0xFE}));
        }
    }
}

TEST_F(SimLinkTest, LastMemoryWindowReadsUpToTheEndOfTheBlock)
{
    Sim.ClearTrace();
    std::vector<int> words;
    // Window 15 covers 0x0F00 to 0x0FFE, 128 words, each read with its own three-byte command.
    Link.ReadWindow(BlockRam, 15, [&](int i, auto) { words.push_back(i); });
    EXPECT_TRUE(Link.LinkOk);
    EXPECT_EQ(words.size(), 128u);
    const Bytes host = Sim.HostBytes();
    ASSERT_EQ(host.size(), 128u * 3);
    EXPECT_EQ((Bytes{host.begin(), host.begin() + 3}), (Bytes{0x21, 0x0F, 0x00}));
    EXPECT_EQ((Bytes{host.end() - 3, host.end()}), (Bytes{0x21, 0x0F, 0xFE}));
}

TEST_F(SimLinkTest, SessionEndForms)
{
    Sim.ClearTrace();
    // The 20 ms sleep gives any stray byte time to arrive before the check. The echoed form sends
    // nothing after a failure, while the raw form sends 0x55 anyway.
    Link.LinkOk = false;
    Link.CloseSession(TCloseForm::Echoed);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(Sim.HostBytes().empty()) << "after a failed transaction the echoed form sends nothing";

    Link.LinkOk = true;
    Link.CloseSession(TCloseForm::Echoed);
    // Closing waits for no answer, so the host byte may still be on its way when the call returns.
    EXPECT_EQ(HostBytesSettled(Sim, 1), (Bytes{0x55}));

    Sim.ClearTrace();
    Link.LinkOk = false;
    Link.CloseSession(TCloseForm::Raw);
    EXPECT_EQ(HostBytesSettled(Sim, 1), (Bytes{0x55}));
}

TEST_F(SimLinkTest, DeviceVanishingMidChainFailsPromptly)
{
    // With the simulator stopped, both calls must fail without producing a single value, and both
    // together must finish in under 5 s.
    Sim.Stop();
    const auto start = std::chrono::steady_clock::now();
    int values = 0;
    Link.GetPage(0, [&](int, auto) { ++values; });
    Link.ReadWindow(BlockEeprom, 0, [&](int, auto) { ++values; });
    EXPECT_FALSE(Link.LinkOk);
    EXPECT_EQ(values, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace

namespace {

// The failure record names the first step that failed, the exchange, and why.
struct TFailureCase {
    const char* Name;
    TFaultPlan Fault;
    bool Write;  // PutData instead of GetData
    TLinkStep Step;
    int Address;
    TPortFault PortFault;
    int Expected;
    int Received;
    const char* Text;
};

class FailureRecord : public SimLinkTest, public testing::WithParamInterface<TFailureCase> {};

// PutData sends the record with command 0xC2 and GetData uses 0x42. No simulated fault sets an
// errno.
TEST_P(FailureRecord, NamesTheFirstFailedStep)
{
    const TFailureCase& c = GetParam();
    Sim.SetFault(c.Fault);
    Link.LinkOk = true;
    if (c.Write) {
        Link.SetRecord({5, 15, 3, 30});
        Link.PutData();
    } else {
        Link.GetData();
    }
    ASSERT_FALSE(Link.LinkOk);
    const TLinkFailure& failure = Link.Failure;
    EXPECT_EQ(failure.Step, c.Step);
    EXPECT_EQ(failure.Command, c.Write ? 0xC2 : 0x42);
    EXPECT_EQ(failure.Address, c.Address);
    EXPECT_EQ(failure.Fault, c.PortFault);
    EXPECT_EQ(failure.Errno, 0);
    EXPECT_EQ(failure.Expected, c.Expected);
    EXPECT_EQ(failure.Received, c.Received);
    EXPECT_EQ(failure.Text(), c.Text);
}

// Address is -1 at the echo step, which has no address yet. Expected and Received are -1 when the
// fault is a timeout. CutOffInTheData lets the echo and the first word through, then times out in
// the data.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureRecord,
    testing::Values(
        TFailureCase{"Silent", {TFault::Silent}, false, TLinkStep::Echo, -1, TPortFault::TimedOut, -1, -1,
                     "echo of 0x42: no answer within 100 ms"},
        TFailureCase{"WrongEcho", {TFault::WrongEcho}, false, TLinkStep::Echo, -1, TPortFault::None, 0x42, 0x43,
                     "echo of 0x42: received 0x43, expected 0x42"},
        TFailureCase{"CutOffInTheData", {.Kind = TFault::SilentAfter, .Bytes = 3}, false, TLinkStep::Data, 0x0002,
                     TPortFault::TimedOut, -1, -1, "data of 0x42 at 0x0002: no answer within 100 ms"},
        // 0x05 + 0x0F + 0x03 + 0x1E + the address 0x00, 0x02 = 0x37, sent one too high
        TFailureCase{"WrongChecksum", {TFault::WrongChecksum}, false, TLinkStep::Checksum, 0x0002, TPortFault::None,
                     0x37, 0x38, "checksum of 0x42 at 0x0002: received 0x38, expected 0x37"},
        TFailureCase{"RefusedWord", {TFault::NonZeroAck}, true, TLinkStep::Acknowledge, 0x0002, TPortFault::None, 0,
                     1, "acknowledgement of 0xC2 at 0x0002: received 0x01, expected 0x00"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A vanished device records a non-zero errno and says so in the text.
TEST_F(SimLinkTest, FailureRecordSaysTheDeviceIsGone)
{
    Sim.Stop();
    Link.GetID();
    ASSERT_FALSE(Link.LinkOk);
    EXPECT_EQ(Link.Failure.Fault, TPortFault::DeviceGone);
    EXPECT_NE(Link.Failure.Errno, 0);
    EXPECT_NE(Link.Failure.Text().find("the device is gone"), std::string::npos) << Link.Failure.Text();
}

// The record's text for the steps and faults no simulated fault reaches: a step named as it reads in a
// trace, and the system's reason only where there is one.
TEST(FailureText, NamesEveryStepAndNoReasonThatIsNone)
{
    // A record lists its step, command, address, fault and errno. An address of -1 leaves out
    // "at". The errno's message is added in parentheses only when the errno is non-zero. An empty
    // record reads "no failure".
    const struct {
        TLinkFailure Failure;
        const char* Text;
    } cases[] = {
        {{TLinkStep::Command, 0x01, -1, TPortFault::DeviceGone, 0}, "command 0x01: the device is gone"},
        {{TLinkStep::Command, 0x01, -1, TPortFault::DeviceGone, EIO}, "command 0x01: the device is gone (Input/output error)"},
        {{TLinkStep::Address, 0x62, 0x0180, TPortFault::DeviceError, EAGAIN},
         "address of 0x62 at 0x0180: the device failed (Resource temporarily unavailable)"},
        {{TLinkStep::Data, 0xC1, 0x0010, TPortFault::NotOpen, 0}, "data of 0xC1 at 0x0010: the port is not open"},
        {{TLinkStep::Echo, 0x07, -1, TPortFault::DeviceError, 0}, "echo of 0x07: the device failed"},
        {{}, "no failure"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Failure.Text(), c.Text);
}

}  // namespace
