// The device tasks both front ends run, against the simulated instrument and its faults.
#include "service/DeviceWorkflows.h"

#include "service/RecordStore.h"
#include "service/SessionRecording.h"
#include "tests/support/SimLink.h"
#include "tests/support/System.h"

#include <algorithm>
#include <vector>

namespace sim = trelvo::sim;

namespace {

class Workflows : public SimLinkTest {
protected:
    // The command bytes the instrument took since the last ClearTrace, with their count.
    int ExchangesSince(int before) const { return Sim.Exchanges() - before; }

    // Writes count as the header word at base. It then fills the first `entries` entries with code
    // 100+i, and with gap 200+i two bytes after each code, so entry 0 reads {100, 200}. Count and
    // entries are separate so that a header can disagree with the entries behind it.
    void SetTable(int block, int base, int count, int entries)
    {
        Edit([&](sim::TImage& image) {
            const auto simBlock = static_cast<sim::TBlock>(block);
            image.SetWord(simBlock, base, static_cast<std::uint16_t>(count));
            for (int i = 0; i < entries; ++i) {
                image.SetWord(simBlock, MemoryMap::TableEntry(base, i), static_cast<std::uint16_t>(100 + i));
                image.SetWord(simBlock, MemoryMap::TableEntry(base, i) + 2, static_cast<std::uint16_t>(200 + i));
            }
        });
    }

    // Puts count in the page's header word and the values 10, 11, ... into its first `values`
    // slots in SEEPROM.
    void SetPage(int page, int count, int values)
    {
        Edit([&](sim::TImage& image) {
            image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(page), static_cast<std::uint16_t>(count));
            for (int e = 0; e < values; ++e)
                image.SetWord(sim::TBlock::Seeprom, MemoryMap::PageValue(page, e), static_cast<std::uint16_t>(10 + e));
        });
    }

    // A stop request that says stop once it has been asked `after` times.
    static TStopRequest StopAfter(int after, int& asked)
    {
        // The counter is held by reference so the test can see how often the task asked. The first
        // `after` calls return false and every later call returns true, so StopAfter(0, ...) stops
        // at the first question.
        return [after, &asked] { return ++asked > after; };
    }

    // The first SEEPROM table, at base 0x000, used by the table tests below.
    static constexpr TTableLocation Seeprom0{BlockSeeprom, 0x000};
};

TEST_F(Workflows, SessionStartsWithTheIdentityAndAFailedStartEndsItRaw)
{
    const TSessionStart start = StartSession(Link);
    ASSERT_TRUE(start.Ok) << start.Reason();
    EXPECT_EQ(start.Identity, (TIdentity{32, 4, 12, 300}));

    // With the instrument silent, the start fails on the echo of OpenSession. The host then sends
    // only a raw CloseSession: the trace holds exactly those two command bytes.
    Sim.SetFault({sim::TFault::Silent});
    Sim.ClearTrace();
    const TSessionStart failed = StartSession(Link);
    EXPECT_FALSE(failed.Ok);
    EXPECT_FALSE(failed.DeviceGone);
    EXPECT_EQ(failed.Reason(), "echo of 0xAA: no answer within 100 ms");
    EXPECT_EQ(Sim.HostBytes(), (std::vector<std::uint8_t>{Command::OpenSession, Command::CloseSession}));
}

// The raw end's echo is taken off the line, so a session opened at once is not answered by it.
TEST_F(Workflows, RawEndLeavesNothingForTheNextSession)
{
    ASSERT_TRUE(StartSession(Link).Ok);
    EndSession(Link, TCloseForm::Raw);
    Link.Port->Close();
    // The port is opened again with the link's usual baud and queue size before the second start.
    // That start succeeds only if nothing from the first session is left to be read.
    ASSERT_TRUE(Link.Port->Open(Sim.DevicePath(), LinkBaud, LinkQueueSize));
    const TSessionStart again = StartSession(Link);
    EXPECT_TRUE(again.Ok) << again.Reason();
}

TEST_F(Workflows, EchoedEndGoesOutOnlyAfterASuccessfulTransaction)
{
    ASSERT_TRUE(StartSession(Link).Ok);
    Sim.SetFault({sim::TFault::Silent});
    ASSERT_FALSE(ReadIdentity(Link).Ok);
    // ClearTrace makes HostBytes cover only what EndSession sends. After a failed transaction, an
    // echoed end sends not even the CloseSession byte.
    Sim.ClearTrace();
    EndSession(Link, TCloseForm::Echoed);
    EXPECT_TRUE(Sim.HostBytes().empty());
}

TEST_F(Workflows, IdentityAndSettingsWrittenReadBack)
{
    ASSERT_TRUE(StartSession(Link).Ok);
    const TIdentity identity{16, 7, 3, 4321};
    const TSettings settings{9, 0x33, 5, 0};
    // Identity and settings are written and read back in one session, and must come back
    // unchanged.
    ASSERT_TRUE(WriteIdentity(Link, identity).Ok);
    ASSERT_TRUE(WriteSettings(Link, settings).Ok);
    const TIdentityRead identityRead = ReadIdentity(Link);
    const TSettingsRead settingsRead = ReadSettings(Link);
    ASSERT_TRUE(identityRead.Ok && settingsRead.Ok);
    EXPECT_EQ(identityRead.Identity, identity);
    EXPECT_EQ(settingsRead.Settings, settings);
}

// Every fault of the instrument ends a task with the failure record of its first failed step.
struct TFaultCase {
    const char* Name;
    sim::TFaultPlan Plan;
    bool Write;
    const char* Reason;
};

class TaskFaults : public Workflows, public testing::WithParamInterface<TFaultCase> {};

TEST_P(TaskFaults, NameTheFirstFailedStep)
{
    // Each case starts a session, sets one fault plan and runs a settings read, or a settings
    // write when Write is set. It then compares the whole reason text.
    const TFaultCase& c = GetParam();
    ASSERT_TRUE(StartSession(Link).Ok);
    Sim.SetFault(c.Plan);
    // The read result is converted to TTaskResult so that both branches give one type.
    const TTaskResult result = c.Write ? WriteSettings(Link, TSettings{1, 2, 3, 4}) : TTaskResult(ReadSettings(Link));
    EXPECT_FALSE(result.Ok);
    EXPECT_FALSE(result.DeviceGone);
    EXPECT_EQ(result.Reason(), c.Reason);
}

// Silent and NoEcho both fail at the echo. A wrong checksum or a non-zero acknowledgement names
// the command and the address with the received and expected bytes. A cut-off after 3 bytes (the
// echo and two data bytes) fails in the data step.
INSTANTIATE_TEST_SUITE_P(
    Faults, TaskFaults,
    testing::Values(
        TFaultCase{"Silent", {sim::TFault::Silent}, false, "echo of 0x42: no answer within 100 ms"},
        TFaultCase{"NoEcho", {sim::TFault::NoEcho}, false, "echo of 0x42: no answer within 100 ms"},
        TFaultCase{"WrongEcho", {sim::TFault::WrongEcho}, false, "echo of 0x42: received 0x43, expected 0x42"},
        TFaultCase{"BadSum", {sim::TFault::WrongChecksum}, false,
                   "checksum of 0x42 at 0x0002: received 0x38, expected 0x37"},
        TFaultCase{"Nak", {sim::TFault::NonZeroAck}, true,
                   "acknowledgement of 0xC2 at 0x0002: received 0x01, expected 0x00"},
        TFaultCase{"CutOff", {.Kind = sim::TFault::SilentAfter, .Bytes = 3}, false,
                   "data of 0x42 at 0x0002: no answer within 100 ms"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Workflows, TableWrittenIsVerifiedAndADifferenceNamed)
{
    const std::vector<TTableEntry> entries{{100, 10}, {200, 20}, {300, 30}};
    const TTableHeader header{1, 3};
    // Header {1, 3}, a range of 1 and a count of 3, is written with three entries, then read back
    // in full.
    ASSERT_TRUE(WriteTable(Link, Seeprom0, header, entries).Ok);
    const TTableVerify verified = VerifyTable(Link, Seeprom0, header, entries);
    EXPECT_TRUE(verified.Ok);
    EXPECT_EQ(verified.ReadBack.Entries, entries);

    // Changes the gap of entry 1 (the word two bytes after its code) directly in the simulator, so
    // the verify reads 21 against the 20 written.
    Edit([](sim::TImage& image) { image.SetWord(sim::TBlock::Seeprom, MemoryMap::TableEntry(0, 1) + 2, 21); });
    const TTableVerify entryDiffers = VerifyTable(Link, Seeprom0, header, entries);
    EXPECT_FALSE(entryDiffers.Ok);
    ASSERT_TRUE(entryDiffers.Mismatch);
    EXPECT_EQ(entryDiffers.Mismatch->Text(), "entry 1 reads code 200, gap 21; written code 200, gap 20");

    // Verifying against range 0 while range 1 was written reports the header difference, with the
    // values read given first.
    const TTableVerify headerDiffers = VerifyTable(Link, Seeprom0, TTableHeader{0, 3}, entries);
    ASSERT_TRUE(headerDiffers.Mismatch);
    EXPECT_EQ(headerDiffers.Mismatch->Text(), "the header reads range 1, count 3; written range 0, count 3");
}

TEST_F(Workflows, TableTooLongIsRefusedBeforeAnythingIsSent)
{
    // 32 default entries are one more than a SEEPROM table holds. WriteTable must throw before any
    // exchange, so the exchange count stays where it was.
    const std::vector<TTableEntry> entries(MemoryMap::SeepromTableEntries + 1);
    const int before = Sim.Exchanges();
    EXPECT_THROW(WriteTable(Link, Seeprom0, TTableHeader{0, 32}, entries), TTableFull);
    EXPECT_EQ(ExchangesSince(before), 0);
}

TEST_F(Workflows, HeaderAnnouncingMoreThanTheTableHoldsIsANote)
{
    // The header announces 40 entries while the 31 entries that fit are all filled.
    SetTable(BlockSeeprom, 0, 40, MemoryMap::SeepromTableEntries);
    const TTableRead read = ReadTable(Link, Seeprom0);
    ASSERT_TRUE(read.Ok);
    ASSERT_TRUE(read.Header);
    EXPECT_EQ(read.Header->Count, 40);
    EXPECT_EQ(read.Entries.size(), 31u);
    // The overflow is a note rather than a failure: Ok stays true and only the 31 entries that fit
    // are returned.
    ASSERT_TRUE(read.Overflow);
    EXPECT_EQ(read.Overflow->Text(), "the header announces 40 entries; the table holds 31, and only those were read");

    // A count equal to the capacity gives no note.
    SetTable(BlockSeeprom, 0, 31, 31);
    EXPECT_FALSE(ReadTable(Link, Seeprom0).Overflow);
}

TEST_F(Workflows, TableReadKeepsTheEntriesBeforeAFailure)
{
    SetTable(BlockSeeprom, 0, 5, 5);
    // The header, entry 0, then entry 1 unanswered.
    Sim.SetFault({sim::TFault::Silent, sim::TFaultWhen::EveryNth, 3});
    // Every third exchange fails, so the first fault hits exchange 3. The header (1) and entry 0
    // (2) are read, and entry 1 is not.
    const TTableRead read = ReadTable(Link, Seeprom0);
    EXPECT_FALSE(read.Ok);
    ASSERT_TRUE(read.Header);
    // Entry 0 is as SetTable wrote it. The reason names 0x62, the command that reads each entry.
    EXPECT_EQ(read.Entries, (std::vector<TTableEntry>{{100, 200}}));
    EXPECT_EQ(read.Reason(), "echo of 0x62: no answer within 100 ms");

    // With every exchange silent, even the header is lost and no entries are returned.
    Sim.SetFault({sim::TFault::Silent});
    const TTableRead noHeader = ReadTable(Link, Seeprom0);
    EXPECT_FALSE(noHeader.Ok);
    EXPECT_FALSE(noHeader.Header);
    EXPECT_TRUE(noHeader.Entries.empty());
}

TEST_F(Workflows, StoppedTableReadSendsNothingMore)
{
    SetTable(BlockSeeprom, 0, 5, 5);
    int asked = 0;
    std::vector<int> progress;
    const int before = Sim.Exchanges();
    // Progress gets the count of entries read after each entry.
    const TTableRead read = ReadTable(Link, Seeprom0, [&](int entries) { progress.push_back(entries); }, StopAfter(2, asked));
    EXPECT_TRUE(read.Ok);
    EXPECT_TRUE(read.Stopped);
    EXPECT_EQ(read.Entries.size(), 2u);
    EXPECT_EQ(progress, (std::vector<int>{1, 2}));
    // The stop request is asked before each entry and not before the header. Asks 1 and 2 let
    // entries 0 and 1 through and ask 3 stops, so three exchanges in all. A stopped read still
    // counts as Ok.
    EXPECT_EQ(ExchangesSince(before), 3);  // the header and two entries
}

TEST_F(Workflows, PageStatesAndTheirRows)
{
    SetPage(0, 7, 7);
    SetPage(1, 0, 0);
    // A count above PageValuesMax is read as an empty page, the same as a count of zero.
    SetPage(2, MemoryMap::PageValuesMax + 1, 0);
    const TArchiveRead archive = ReadArchivePages(Link, {0, 1, 2});
    ASSERT_EQ(archive.Pages.size(), 3u);
    const TPageRead& page = archive.Pages[0];
    EXPECT_EQ(page.State, TPageState::Values);
    EXPECT_EQ(page.Count, 7);
    EXPECT_EQ(page.Values, (std::vector<std::uint16_t>{10, 11, 12, 13, 14, 15, 16}));
    ASSERT_TRUE(page.Figures);
    // The mean of 10 to 16 is 13, given as text.
    EXPECT_EQ(page.Figures->Mean, "13");
    EXPECT_EQ(page.Rows, PageRows(0, 7, page.Values));
    for (const int empty : {1, 2}) {
        EXPECT_EQ(archive.Pages[empty].State, TPageState::Empty);
        EXPECT_TRUE(archive.Pages[empty].Ok);
        EXPECT_TRUE(archive.Pages[empty].Rows.empty());
    }
    EXPECT_TRUE(archive.LastPageOk());
    // The archive's rows join the rows of every page, and the two empty pages add none.
    EXPECT_EQ(archive.Rows(), page.Rows);
}

TEST_F(Workflows, PageCutShortShowsItsValuesAndWhereItFailed)
{
    SetPage(0, 12, 12);
    // The header and four values, then the fifth value unanswered.
    Sim.SetFault({sim::TFault::Silent, sim::TFaultWhen::EveryNth, 6});
    const TPageRead page = ReadArchivePage(Link, 0);
    EXPECT_EQ(page.State, TPageState::Failed);
    EXPECT_EQ(page.Values.size(), 4u);
    EXPECT_FALSE(page.Figures);
    EXPECT_EQ(page.FailedText(), "Page 0 failed at value 4");
    // A failed page still builds its rows from the header's count and the values read.
    EXPECT_EQ(page.Rows, PageRows(0, 12, page.Values));
    EXPECT_EQ(page.Reason(), "echo of 0x61: no answer within 100 ms");

    Sim.SetFault({sim::TFault::Silent});
    // With no header read, the page has count 0 and no rows, and its failed text has no value
    // index.
    const TPageRead noHeader = ReadArchivePage(Link, 3);
    EXPECT_EQ(noHeader.State, TPageState::Failed);
    EXPECT_EQ(noHeader.Count, 0);
    EXPECT_TRUE(noHeader.Rows.empty());
    EXPECT_EQ(noHeader.FailedText(), "Page 3 failed");
}

TEST_F(Workflows, ArchiveReadTriesNoPageAfterTheDeviceIsGone)
{
    // With the simulator stopped, the first page's failure marks the device gone, and no further
    // page of AllPages is tried.
    Sim.Stop();
    const TArchiveRead archive = ReadArchivePages(Link, AllPages());
    EXPECT_TRUE(archive.DeviceGone);
    ASSERT_EQ(archive.Pages.size(), 1u);
    EXPECT_TRUE(archive.Pages[0].DeviceGone);
    EXPECT_FALSE(archive.LastPageOk());
}

TEST_F(Workflows, ArchiveReadStopsBetweenTwoExchanges)
{
    SetPage(0, 3, 3);
    SetPage(1, 30, 30);
    int asked = 0;
    std::vector<std::pair<int, int>> progress;
    // StopAfter(17): page 0 uses 4 asks (before the page and before each of its 3 values). Page 1
    // uses 13 asks (before the page and before values 0 to 11). So the 18th ask, before value 12,
    // stops with 12 values read.
    const TArchiveRead archive = ReadArchivePages(
        Link, AllPages(), [&](int page, int values) { progress.emplace_back(page, values); }, StopAfter(17, asked));
    EXPECT_TRUE(archive.Stopped);
    // Page 0: asked before it and before each of its 3 values; page 1: before it and 12 values.
    ASSERT_EQ(archive.Pages.size(), 2u);
    EXPECT_EQ(archive.Pages[0].State, TPageState::Values);
    EXPECT_EQ(archive.Pages[1].State, TPageState::Stopped);
    // A stopped page keeps its values but builds no rows.
    EXPECT_TRUE(archive.Pages[1].Rows.empty());
    EXPECT_EQ(archive.Pages[1].Values.size(), 12u);
    // Progress comes at the start of each page and after every 10 values. Page 0, with 3 values,
    // gives only (0, 0), and page 1 gives (1, 0) and (1, 10).
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 10}}));
}

TEST_F(Workflows, MemoryWindowShowsNoValueFromTheFailureOn)
{
    // The 21st exchange fails. Each word is its own 0x21 exchange, so words 0 to 19 arrive and
    // word 20 fails.
    Sim.SetFault({sim::TFault::Silent, sim::TFaultWhen::EveryNth, 21});
    std::vector<int> progress;
    const TMemoryRead read = ReadMemoryWindow(Link, BlockRam, 0, [&](int words) { progress.push_back(words); });
    EXPECT_FALSE(read.Ok);
    EXPECT_EQ(read.Words.size(), 20u);
    ASSERT_EQ(read.Rows.size(), static_cast<std::size_t>(MemoryMap::WindowWords));
    EXPECT_EQ(read.Rows[0], MemoryRow(0, Sim.Image().Word(sim::TBlock::Ram, 0)));
    EXPECT_EQ(read.Rows[19], MemoryRow(19, read.Words[19]));
    for (int index = 20; index < MemoryMap::WindowWords; ++index)
        EXPECT_EQ(read.Rows[index], MemoryRow(index, std::nullopt)) << index;
    // Progress comes before the first word and after every 16 words, so 0 and 16 are reported
    // before word 20 fails.
    EXPECT_EQ(progress, (std::vector<int>{0, 16}));
    EXPECT_EQ(read.Reason(), "echo of 0x21: no answer within 100 ms");
}

TEST_F(Workflows, MemoryWindowReadWhole)
{
    const TMemoryRead read = ReadMemoryWindow(Link, BlockRam, 1);
    ASSERT_TRUE(read.Ok);
    ASSERT_EQ(read.Words.size(), static_cast<std::size_t>(MemoryMap::WindowWords));
    // Window 1 starts at 0x100 and words are two bytes apart, so word 3 lies at 0x106.
    EXPECT_EQ(read.Address(3), 0x106);
    EXPECT_EQ(read.Words[3], Sim.Image().Word(sim::TBlock::Ram, 0x106));
}

// One poll against each answer of the instrument: which state it ends in, and whether a reading counts.
struct TPollCase {
    const char* Name;
    sim::TFaultPlan Plan;
    bool Ready;  // a reading is waiting
    bool WithGap;
    TPollState State;
    bool StatusFailed;
    bool HasCode;
};

class PollCases : public Workflows, public testing::WithParamInterface<TPollCase> {};

TEST_P(PollCases, OneRuleForAReadingThatCounts)
{
    const TPollCase& c = GetParam();
    // At rate 0 the simulator makes no reading of its own, so the queued 1234 is the only reading
    // there can be.
    Sim.SetReadings({.RatePerSecond = 0});
    if (c.Ready)
        Sim.QueueCodes({1234});
    Sim.SetFault(c.Plan);
    const TPoll poll = PollReading(Link, c.WithGap);
    EXPECT_EQ(poll.State, c.State);
    EXPECT_EQ(poll.StatusFailed(), c.StatusFailed);
    EXPECT_EQ(poll.Code.has_value(), c.HasCode);
    // Where a code is present it must be 1234; an absent code passes this line and is checked by
    // has_value above.
    EXPECT_EQ(poll.Code.value_or(1234), 1234);
    // The same rule holds for every case: a poll is Ok only in the Reading or NothingNew state,
    // and a gap comes back only with a reading that asked for one.
    EXPECT_EQ(poll.Ok, c.State == TPollState::Reading || c.State == TPollState::NothingNew);
    EXPECT_EQ(poll.Gap.has_value(), c.State == TPollState::Reading && c.WithGap);
}

// Among the fault cases, StatusByteCutOff lets only the echo of the status through. CodeUnanswered
// silences the second exchange, GetCode, after a good status, which is why StatusFailed stays
// false there.
INSTANTIATE_TEST_SUITE_P(
    Answers, PollCases,
    testing::Values(
        TPollCase{"Reading", {}, true, false, TPollState::Reading, false, true},
        TPollCase{"ReadingWithGap", {}, true, true, TPollState::Reading, false, true},
        TPollCase{"NothingNew", {}, false, false, TPollState::NothingNew, false, false},
        // Both status commands go unanswered.
        TPollCase{"Silent", {.Kind = sim::TFault::Silent, .When = sim::TFaultWhen::Always}, true, false,
                  TPollState::NotEchoed, true, false},
        // The first status command is not echoed, the second is: it goes on as if the first had been.
        TPollCase{"SecondAttempt", {sim::TFault::WrongEcho}, true, false, TPollState::Reading, false, true},
        // A status whose checksum does not match is no status: no code is asked for.
        TPollCase{"BadSum", {sim::TFault::WrongChecksum}, true, false, TPollState::Failed, true, false},
        TPollCase{"StatusByteCutOff", {.Kind = sim::TFault::SilentAfter, .Bytes = 1}, true, false, TPollState::Failed,
                  true, false},
        TPollCase{"CodeUnanswered", {sim::TFault::Silent, sim::TFaultWhen::EveryNth, 2}, true, false,
                  TPollState::Failed, false, false},
        // A good code followed by a failed gap: the code is kept, nothing counts.
        TPollCase{"GapUnanswered", {sim::TFault::Silent, sim::TFaultWhen::EveryNth, 3}, true, true,
                  TPollState::Failed, false, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Workflows, PollOfAGoneDeviceSaysSo)
{
    Sim.Stop();
    // A gone device leaves the poll in NotEchoed, with DeviceGone set and the failure's fault kind
    // saying the same.
    const TPoll poll = PollReading(Link, false);
    EXPECT_EQ(poll.State, TPollState::NotEchoed);
    EXPECT_TRUE(poll.DeviceGone);
    EXPECT_EQ(poll.Failure.Fault, TPortFault::DeviceGone);
}

// With a recording attached beside the link, each task records what it did, and only that: a failure with
// its reason, a verification's read-back as a verification (not as the table found), a stopped read not at all.
TEST_F(Workflows, TasksRecordWhatTheyDidInTheLinksSession)
{
    const TTempFolder folder;
    // The records go to a SQLite file inside a temporary folder.
    const TRecordsLocation location = TRecordsLocation::FromText(QString::fromStdString(folder.File("records.sqlite")));
    {
        TServiceRecorder recorder(location, nullptr);
        // The recording watches Link, so tasks run on Link are recorded through the recorder under
        // the front end "cli" and the port "COM1".
        const TSessionRecording recording(Link, recorder, "cli", "COM1");
        ASSERT_TRUE(StartSession(Link).Ok);
        const TSettings found = ReadSettings(Link).Settings;
        ASSERT_TRUE(WriteSettings(Link, TSettings{1, 2, 3, 4}).Ok);
        // SetTable here gives a table of two entries, {100, 200} and {101, 201}, with a header
        // count of 2.
        SetTable(BlockSeeprom, 0x000, 2, 2);
        ASSERT_TRUE(ReadTable(Link, Seeprom0).Ok);
        const std::vector<TTableEntry> other{{100, 200}, {101, 999}};
        // Entry 1 differs (gap 999 against 201), so the verify fails. It is still recorded as
        // table_verified, with the table found.
        EXPECT_FALSE(VerifyTable(Link, Seeprom0, {0, 2}, other).Ok);
        int asked = 0;
        // StopAfter(0) stops at the first question, so no entry is read and the list of kinds
        // below holds no record of that read.
        EXPECT_TRUE(ReadTable(Link, Seeprom0, nullptr, StopAfter(0, asked)).Stopped);
        Sim.SetFault({sim::TFault::Silent});
        EXPECT_FALSE(ReadArchivePage(Link, 3).Ok);
        // An empty plan clears the fault, so the echoed end succeeds and is recorded.
        Sim.SetFault({});
        EndSession(Link, TCloseForm::Echoed);

        // Nothing is recorded once the session ended.
        ReadSettings(Link);
        // Flush writes any pending records before a separate TRecordStore reads them.
        recorder.Flush();
        const std::vector<TSessionRecords> sessions = TRecordStore(location).Sessions({});
        ASSERT_EQ(sessions.size(), 1u);
        std::vector<QString> kinds;
        for (const TServiceRecord& record : sessions[0].Records)
            kinds.push_back(EventKind(record.Event));
        // StartSession records both session_started and identity_read. The stopped read leaves no
        // record.
        EXPECT_EQ(kinds, (std::vector<QString>{"session_started", "identity_read", "settings_read", "settings_written",
                                               "table_read", "table_verified", "failure", "session_ended"}));
        const auto& records = sessions[0].Records;
        EXPECT_EQ(std::get<TSessionStarted>(records[0].Event).Port, "COM1");
        // The settings_written record holds both the settings found before and the settings
        // written.
        EXPECT_EQ(std::get<TSettingsWritten>(records[3].Event), (TSettingsWritten{found, TSettings{1, 2, 3, 4}}));
        // The table as SetTable wrote it, with a header whose high byte is 0.
        const TTableValues table{0, {{100, 200}, {101, 201}}};
        EXPECT_EQ(std::get<TTableReadEvent>(records[4].Event), (TTableReadEvent{Seeprom0, table}));
        const auto& verified = std::get<TTableVerified>(records[5].Event);
        EXPECT_EQ(verified.Found, table);
        EXPECT_FALSE(verified.Passed());
        const auto& failure = std::get<TFailure>(records[6].Event);
        EXPECT_EQ(failure.Operation.toStdString(), "archive page 3 read");
        EXPECT_EQ(failure.Reason.toStdString(), "echo of 0x61: no answer within 100 ms");
    }
}

}  // namespace
