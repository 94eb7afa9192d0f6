/*
 * Carries out one port's command: RunCommand first writes the instrument's identity record, then
 * hands the run to one handler chosen by the command name. Each handler talks to the instrument
 * over run.Link and writes typed records through run.Out. Link results are passed to run.Check.
 * Bad user values become TUsageError, and instrument or file problems become TPortError with an
 * exit status. The archive, memory and readings handlers honour the shared stop request, and the
 * archive and readings handlers report progress. ListPorts stands apart and needs no port run.
 */
#include "cli/Commands.h"

#include "serial/OutputFile.h"
#include "serial/SerialDevices.h"
#include "service/ArchiveExport.h"
#include "service/DeviceWorkflows.h"
#include "service/Formats.h"
#include "service/PointStatistics.h"
#include "service/TableRules.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <thread>

namespace {

std::string Text(const QString& text)
{
    return text.toStdString();
}

std::string BlockName(int block)
{
    // Any block value other than BlockRam or BlockEeprom is named SEEPROM.
    return block == BlockRam ? "RAM" : block == BlockEeprom ? "EEPROM" : "SEEPROM";
}

// With an empty patch, only the identity already held in run.Identity is written out. Otherwise
// the patched identity is sent, read back, and the read-back copy replaces run.Identity, so the
// record shows what the instrument now holds rather than what was sent.
void IdentityCommand(TPortRun& run)
{
    const TIdentityPatch& patch = run.Line.Identity;
    if (!patch.Empty()) {
        const TIdentity& now = run.Identity;
        // The production date is checked whole, with the instrument's own year or month where none was given.
        const TIdentity next = IdentityFromTexts(static_cast<std::uint8_t>(patch.PartCode.value_or(now.PartCode)),
                                                 QString::number(patch.Year.value_or(now.ProdYear)),
                                                 QString::number(patch.Month.value_or(now.ProdMonth)),
                                                 QString::number(patch.Serial.value_or(now.SerialNo)));
        run.Check("PutID failed", WriteIdentity(run.Link, next));
        const TIdentityRead read = ReadIdentity(run.Link);
        run.Check("GetID failed", read);
        run.Identity = read.Identity;
    }
    run.WriteIdentity();
}

TSettings SettingsOf(TPortRun& run)
{
    const TSettingsRead read = ReadSettings(run.Link);
    run.Check("GetData failed", read);
    return read.Settings;
}

// Settings are read before any write so that fields left out of the patch keep their current
// values. For example, a patch with only Beep 5 sends the count, mask and shutdown just read, plus
// beep 5. After a write they are read again, so the record reflects the instrument.
void SettingsCommand(TPortRun& run)
{
    TSettings settings = SettingsOf(run);
    const TSettingsPatch& patch = run.Line.Settings;
    if (!patch.Empty()) {
        // Takes the given value, or the current byte when none was given, cast to one byte.
        const auto byte = [](std::optional<int> given, std::uint8_t current) {
            return static_cast<std::uint8_t>(given.value_or(current));
        };
        const TSettings next{byte(patch.Count, settings.TriggerCount), byte(patch.Mask, settings.TriggerMask),
                             byte(patch.Beep, settings.BeepTime), byte(patch.Shutdown, settings.ShutDownTime)};
        run.Check("PutData failed", WriteSettings(run.Link, next));
        settings = SettingsOf(run);
    }
    run.Out.Write("settings", {{"count", settings.TriggerCount},
                               {"mask", settings.TriggerMask},
                               {"beep", settings.BeepTime},
                               {"shutdown", settings.ShutDownTime}});
}

void WriteTableRecord(TPortRun& run, const TTableLocation& location, const TTableHeader& header)
{
    run.Out.Write("table", {{"block", BlockName(location.Block)},
                            {"base", location.Base},
                            {"range", header.Range},
                            {"count", header.Count}});
}

// An overflow is only reported to the user; it does not fail the command.
void SayOverflow(TPortRun& run, const TTableRead& read)
{
    if (read.Overflow)
        run.Say(read.Overflow->Text());
}

// Without Write, the table is read, each entry is emitted and optionally saved to File. With
// Write, it is written and optionally verified.
void TableCommand(TPortRun& run)
{
    const TCommandLine& line = run.Line;
    const TTableLocation location = TableLocation(run.Profile->Code, line.TableIndex);
    if (line.TableGiven && !run.Profile->SeepromTables)
        run.Say("--table is ignored: this part type keeps its one table in EEPROM");
    if (!line.Write) {
        const TTableRead read = ReadTable(run.Link, location);
        run.Check("GetTable failed", read);
        SayOverflow(run, read);
        WriteTableRecord(run, location, *read.Header);
        std::string file;
        for (std::size_t i = 0; i < read.Entries.size(); ++i) {
            const TTableEntry& entry = read.Entries[i];
            run.Out.Write("entry", {{"index", static_cast<long long>(i)}, {"code", entry.Code}, {"gap", entry.Gap}});
            // File text has one line per entry, in the order read: the code and the gap, separated
            // by a tab.
            file += std::to_string(entry.Code) + "\t" + std::to_string(entry.Gap) + "\n";
        }
        // The file is replaced only after every entry record has gone out. A failure to write it
        // fails the port with InstrumentFailed.
        if (!line.File.empty()) {
            if (const auto failure = ReplaceFile(line.File, file))
                throw TPortError{ExitStatus::InstrumentFailed, line.File + ": " + *failure};
        }
        return;
    }

    // Without --range, the range comes from TableRange of the profile's RangeChoice. For a
    // fixed-range profile, a range other than RangeChoice is refused before anything is sent.
    const int range = line.Range.value_or(TableRange(run.Profile->RangeChoice));
    if (run.Profile->FixedRange() && range != run.Profile->RangeChoice)
        throw TUsageError{"a " + std::string(run.Profile->Item) + " table carries range " + std::to_string(run.Profile->RangeChoice)};
    const TTableHeader written{range, static_cast<int>(line.Entries.size())};
    // The table is read first, so that the records keep it as found; a read that fails is recorded as such
    // and does not hold the write up.
    if (line.Entries.size() <= static_cast<std::size_t>(TableCapacity(location.Block)))
        ReadTable(run.Link, location);
    try {
        run.Check("PutTable failed", WriteTable(run.Link, location, written, line.Entries));
    } catch (const TTableFull& error) {
        throw TUsageError{error.what()};
    }
    WriteTableRecord(run, location, written);
    if (!line.Verify)
        return;

    // The mismatch is checked before run.Check, so a read-back that differs from what was written
    // fails as "Verify failed" with its own text.
    const TTableVerify verify = VerifyTable(run.Link, location, written, line.Entries);
    SayOverflow(run, verify.ReadBack);
    if (verify.Mismatch)
        throw TPortError{ExitStatus::InstrumentFailed, "Verify failed: " + verify.Mismatch->Text()};
    run.Check("GetTable failed", verify);
    run.Out.Write("verified", {{"count", static_cast<long long>(verify.ReadBack.Entries.size())}});
}

// An empty page yields only its page record. A failed page still emits whatever values it holds,
// marked "failed". Statistics appear only when Figures exist, each given both as text and as a
// number through FigureNumber.
void WritePage(TPortRun& run, const TPageRead& read)
{
    const int page = read.Page;
    if (read.State == TPageState::Empty) {
        run.Out.Write("page", {{"page", page}, {"count", read.Count}, {"state", "empty"}});
        return;
    }
    const bool failed = read.State == TPageState::Failed;
    run.Out.Write("page", {{"page", page}, {"count", read.Count}, {"state", failed ? "failed" : "values"}});
    for (std::size_t i = 0; i < read.Values.size(); ++i)
        run.Out.Write("value", {{"page", page}, {"index", static_cast<long long>(i)}, {"value", read.Values[i]}});
    if (read.Figures) {
        const TPageFigures& figures = *read.Figures;
        run.Out.Write("statistics", {{"page", page},
                                     {"avg", Text(figures.Mean)},
                                     {"sigma", Text(figures.Sigma)},
                                     {"max", Text(figures.Maximum)},
                                     {"min", Text(figures.Minimum)},
                                     {"avg_value", FigureNumber(Text(figures.Mean))},
                                     {"sigma_value", FigureNumber(Text(figures.Sigma))},
                                     {"max_value", FigureNumber(Text(figures.Maximum))},
                                     {"min_value", FigureNumber(Text(figures.Minimum))}});
    }
}

void ArchiveCommand(TPortRun& run)
{
    // A given --page reads just that page; otherwise every page from AllPages.
    const std::vector<int> pages = run.Line.Page ? std::vector<int>{*run.Line.Page} : AllPages();
    const int total = static_cast<int>(pages.size());
    int started = 0;
    std::string failures;
    // Each page's records go out as soon as it is read.
    const TArchiveRead archive = ReadArchivePages(
        run.Link, pages,
        [&](int, int valuesRead) {
            // The callback runs as values are read, but only a call with zero values read advances
            // started. Progress therefore counts pages begun: 0 of 3, then 1 of 3, and so on.
            if (valuesRead == 0)
                run.Progress(started++, total, "pages");
        },
        TPortRun::StopRequest(),
        [&](const TPageRead& read) {
            if (read.State == TPageState::Stopped)
                return;  // nothing of a stopped page is shown
            WritePage(run, read);
            if (read.State == TPageState::Failed)
                failures += (failures.empty() ? "" : "; ") + read.FailedText() + ": " + read.Reason();
        });
    // A stop is acted on only after every finished page has already been written out.
    if (archive.Stopped)
        TPortRun::StopIfAsked();
    if (!run.Line.Export.empty()) {
        // A script that asked for the file must not take an older one for this run's.
        const std::vector<TPageRow> rows = archive.Rows();
        // With no rows and no failures, the port ends with NothingToExport. With failures, the
        // missing file is appended to their text, so the port ends with InstrumentFailed instead.
        if (rows.empty() && failures.empty())
            throw TPortError{ExitStatus::NothingToExport, "Page Table Empty: no export file written"};
        if (rows.empty())
            failures += "; Page Table Empty: no export file written";
        else if (const auto failure = ReplaceFile(run.Line.Export, PagesExportBytes(rows).toStdString()))
            throw TPortError{ExitStatus::InstrumentFailed, "Export failed: " + run.Line.Export + ": " + *failure};
    }
    if (!failures.empty())
        throw TPortError{ExitStatus::InstrumentFailed, failures};
}

void MemoryCommand(TPortRun& run)
{
    // No progress callback is given for memory reads.
    const TMemoryRead read = ReadMemoryWindow(run.Link, run.Line.Block, run.Line.Window, nullptr, TPortRun::StopRequest());
    for (std::size_t index = 0; index < read.Words.size(); ++index) {
        const std::uint16_t word = read.Words[index];
        const TMemoryRow& row = read.Rows[index];
        // The offset and hex texts come from columns 0 and 4 of the row, while high and low are
        // split from the word itself.
        run.Out.Write("word", {{"address", read.Address(static_cast<int>(index))},
                               {"offset", Text(row[0])},
                               {"high", word >> 8},
                               {"low", word & 0xFF},
                               {"value", word},
                               {"hex", Text(row[4])}});
    }
    // Words read before a stop are still written; the stop is acted on before run.Check sees the
    // result.
    if (read.Stopped)
        TPortRun::StopIfAsked();
    run.Check("Read failed", read);
}

void ReadingsCommand(TPortRun& run)
{
    QStringList readings;
    const int wanted = run.Line.Count;
    // Polls are scheduled at fixed PollIntervalMs steps from the start, so a slow poll does not
    // push later ones back. The first poll is not delayed.
    auto tick = std::chrono::steady_clock::now();
    // A Count of zero reads nothing.
    while (readings.size() < wanted) {
        TPortRun::StopIfAsked();
        run.Progress(static_cast<int>(readings.size()), wanted, "readings");
        std::this_thread::sleep_until(tick);
        tick += std::chrono::milliseconds(PollIntervalMs);
        const TPoll poll = PollReading(run.Link, false);
        // A poll with nothing new does not count toward the wanted number.
        if (poll.State == TPollState::NothingNew)
            continue;
        run.Check(poll.StatusFailed() ? "GetStatus Failed" : "GetData Failed", poll);
        const std::uint16_t code = *poll.Code;
        readings.append(IntToStr(code));
        // Average and sigma are recomputed over every reading so far, so each record carries the
        // running figures.
        const TPointFigures figures = PointFigures(readings);
        run.Out.Write("reading", {{"number", readings.size()},
                                  {"code", code},
                                  {"average", Text(figures.Average)},
                                  {"sigma", Text(figures.Sigma)},
                                  {"average_value", FigureNumber(Text(figures.Average))},
                                  {"sigma_percent", FigureNumber(Text(figures.Sigma))}});
    }
}

}  // namespace

// Every command but identity writes the identity and then runs its handler. A command name
// matching none of the branches writes only the identity.
void RunCommand(TPortRun& run)
{
    const std::string& command = run.Line.Command;
    // Every port's records begin with the identity, so that they say which instrument they came from.
    if (command == "identity") {
        IdentityCommand(run);
        return;
    }
    run.WriteIdentity();
    if (command == "settings")
        SettingsCommand(run);
    else if (command == "table")
        TableCommand(run);
    else if (command == "archive")
        ArchiveCommand(run);
    else if (command == "memory")
        MemoryCommand(run);
    else if (command == "readings")
        ReadingsCommand(run);
}

void ListPorts(std::ostream& out, bool json)
{
    // One lock per call is shared by each record writer, so the device records do not interleave
    // on out.
    std::mutex lock;
    for (const TSerialDevice& device : ListSerialDevices())
        TRecordWriter(out, lock, json, device.Name).Write("device", {{"path", device.Path}, {"by_id", device.ById}});
}
