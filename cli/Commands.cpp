#include "cli/Commands.h"

#include "serial/OutputFile.h"
#include "serial/SerialDevices.h"
#include "service/ArchiveExport.h"
#include "service/ArchivePage.h"
#include "service/Formats.h"
#include "service/MemoryWindow.h"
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
    return block == BlockRam ? "RAM" : block == BlockEeprom ? "EEPROM" : "SEEPROM";
}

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
        run.Link.SetRecord(next.Encode());
        run.Link.PutID();
        if (!run.Link.LinkOk)
            run.Failed("PutID failed");
        run.Link.GetID();
        if (!run.Link.LinkOk)
            run.Failed("GetID failed");
        run.Identity = TIdentity::Decode(run.Link.Record());
    }
    run.WriteIdentity();
}

TSettings ReadSettings(TPortRun& run)
{
    run.Link.LinkOk = true;
    run.Link.GetData();
    if (!run.Link.LinkOk)
        run.Failed("GetData failed");
    return TSettings::Decode(run.Link.Record());
}

void SettingsCommand(TPortRun& run)
{
    TSettings settings = ReadSettings(run);
    const TSettingsPatch& patch = run.Line.Settings;
    if (!patch.Empty()) {
        const auto byte = [](std::optional<int> given, std::uint8_t current) {
            return static_cast<std::uint8_t>(given.value_or(current));
        };
        const TSettings next{byte(patch.Count, settings.TriggerCount), byte(patch.Mask, settings.TriggerMask),
                             byte(patch.Beep, settings.BeepTime), byte(patch.Shutdown, settings.ShutDownTime)};
        run.Link.SetRecord(next.Encode());
        run.Link.LinkOk = true;
        run.Link.PutData();
        if (!run.Link.LinkOk)
            run.Failed("PutData failed");
        settings = ReadSettings(run);
    }
    run.Out.Write("settings", {{"count", settings.TriggerCount},
                               {"mask", settings.TriggerMask},
                               {"beep", settings.BeepTime},
                               {"shutdown", settings.ShutDownTime}});
}

std::vector<TTableEntry> ReadTable(TPortRun& run, const TTableLocation& location, TTableHeader& header)
{
    std::vector<TTableEntry> entries;
    header = {};
    const int capacity = TableCapacity(location.Block);
    run.Link.GetTable(location.Block, location.Base, capacity, header, [&](int, std::span<const std::uint16_t> words) {
        entries.push_back({words[0], words[1]});
    });
    if (!run.Link.LinkOk)
        run.Failed("GetTable failed");
    if (header.Count > capacity)
        run.Say("the header announces " + std::to_string(header.Count) + " entries; the table holds " +
                std::to_string(capacity) + ", and only those were read");
    return entries;
}

void WriteTableRecord(TPortRun& run, const TTableLocation& location, const TTableHeader& header)
{
    run.Out.Write("table", {{"block", BlockName(location.Block)},
                            {"base", location.Base},
                            {"range", header.Range},
                            {"count", header.Count}});
}

void TableCommand(TPortRun& run)
{
    const TCommandLine& line = run.Line;
    const TTableLocation location = TableLocation(run.Profile->Code, line.TableIndex);
    if (line.TableGiven && !run.Profile->SeepromTables)
        run.Say("--table is ignored: this part type keeps its one table in EEPROM");
    if (!line.Write) {
        TTableHeader header;
        const std::vector<TTableEntry> entries = ReadTable(run, location, header);
        WriteTableRecord(run, location, header);
        std::string file;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            run.Out.Write("entry", {{"index", static_cast<long long>(i)}, {"code", entries[i].Code}, {"gap", entries[i].Gap}});
            file += std::to_string(entries[i].Code) + "\t" + std::to_string(entries[i].Gap) + "\n";
        }
        if (!line.File.empty()) {
            if (const auto failure = ReplaceFile(line.File, file))
                throw TPortError{ExitStatus::InstrumentFailed, line.File + ": " + *failure};
        }
        return;
    }

    const int range = line.Range.value_or(TableRange(run.Profile->RangeChoice));
    if (run.Profile->FixedRange() && range != run.Profile->RangeChoice)
        throw TUsageError{"a " + std::string(run.Profile->Item) + " table carries range " + std::to_string(run.Profile->RangeChoice)};
    try {
        CheckTableRoom(location.Block, static_cast<int>(line.Entries.size()));
    } catch (const TTableFull& error) {
        throw TUsageError{error.what()};
    }
    const TTableHeader written{range, static_cast<int>(line.Entries.size())};
    run.Link.PutTable(location.Block, location.Base, written, line.Entries);
    if (!run.Link.LinkOk)
        run.Failed("PutTable failed");
    WriteTableRecord(run, location, written);
    if (!line.Verify)
        return;

    TTableHeader header;
    const std::vector<TTableEntry> entries = ReadTable(run, location, header);
    if (header.Range != written.Range || header.Count != written.Count)
        throw TPortError{ExitStatus::InstrumentFailed,
                         "Verify failed: the header reads range " + std::to_string(header.Range) + ", count " +
                             std::to_string(header.Count) + "; written range " + std::to_string(written.Range) +
                             ", count " + std::to_string(written.Count)};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] != line.Entries[i])
            throw TPortError{ExitStatus::InstrumentFailed,
                             "Verify failed: entry " + std::to_string(i) + " reads code " + std::to_string(entries[i].Code) +
                                 ", gap " + std::to_string(entries[i].Gap) + "; written code " +
                                 std::to_string(line.Entries[i].Code) + ", gap " + std::to_string(line.Entries[i].Gap)};
    }
    run.Out.Write("verified", {{"count", static_cast<long long>(entries.size())}});
}

void ArchiveCommand(TPortRun& run)
{
    std::vector<int> pages;
    if (run.Line.Page)
        pages.push_back(*run.Line.Page);
    else
        for (int page = 0; page < MemoryMap::Pages; ++page)
            pages.push_back(page);

    std::vector<TPageRow> rows;
    std::string failures;
    const int total = static_cast<int>(pages.size());
    for (int done = 0; done < total; ++done) {
        const int page = pages[static_cast<std::size_t>(done)];
        TPortRun::StopIfAsked();
        run.Progress(done, total, "pages");
        std::vector<std::uint16_t> values;
        const int count = run.Link.GetPage(page, [&](int, std::span<const std::uint16_t> words) {
            values.push_back(words[0]);
        });
        const bool failed = !run.Link.LinkOk;
        if (failed)
            failures += (failures.empty() ? "" : "; ") + std::string("Page ") + std::to_string(page) + " failed" +
                        (count > 0 ? " at value " + std::to_string(values.size()) : std::string()) + ": " +
                        run.Link.Failure.Text();
        if (failed && count == 0) {
            run.Out.Write("page", {{"page", page}, {"count", 0}, {"state", "failed"}});
        } else if (MemoryMap::PageEmpty(count)) {
            run.Out.Write("page", {{"page", page}, {"count", count}, {"state", "empty"}});
        } else {
            run.Out.Write("page", {{"page", page}, {"count", count}, {"state", failed ? "failed" : "values"}});
            for (std::size_t i = 0; i < values.size(); ++i)
                run.Out.Write("value", {{"page", page}, {"index", static_cast<long long>(i)}, {"value", values[i]}});
            if (!failed) {
                const TPageFigures figures = PageFigures(values);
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
            const std::vector<TPageRow> pageRows = PageRows(page, count, values);
            rows.insert(rows.end(), pageRows.begin(), pageRows.end());
        }
        // A device that is gone (an adapter unplugged) answers no later page either.
        if (failed && run.Link.Port->Fault() == TPortFault::DeviceGone)
            break;
    }
    if (!run.Line.Export.empty()) {
        // A script that asked for the file must not take an older one for this run's.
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
    const int window = run.Line.Window;
    run.Link.ReadWindow(run.Line.Block, window, [&](int index, std::span<const std::uint16_t> words) {
        const TMemoryRow row = MemoryRow(index, words[0]);
        run.Out.Write("word", {{"address", MemoryMap::Window(window) + 2 * index},
                               {"offset", Text(row[0])},
                               {"high", words[0] >> 8},
                               {"low", words[0] & 0xFF},
                               {"value", words[0]},
                               {"hex", Text(row[4])}});
    });
    if (!run.Link.LinkOk)
        run.Failed("Read failed");
}

void ReadingsCommand(TPortRun& run)
{
    QStringList readings;
    const int wanted = run.Line.Count;
    auto tick = std::chrono::steady_clock::now();
    while (readings.size() < wanted) {
        TPortRun::StopIfAsked();
        run.Progress(static_cast<int>(readings.size()), wanted, "readings");
        std::this_thread::sleep_until(tick);
        tick += std::chrono::milliseconds(PollIntervalMs);
        // Echoed is not enough: the status byte itself must have come.
        if (!run.Link.GetStatus() || !run.Link.LinkOk)
            run.Failed("GetStatus Failed");
        // The last byte of the status exchange; 0: nothing new.
        if (run.Link.Reply == 0)
            continue;
        run.Link.GetCode();
        if (!run.Link.LinkOk)
            run.Failed("GetData Failed");
        const std::uint16_t code = run.Link.Word(0);
        readings.append(IntToStr(code));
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
    std::mutex lock;
    for (const TSerialDevice& device : ListSerialDevices())
        TRecordWriter(out, lock, json, device.Name).Write("device", {{"path", device.Path}, {"by_id", device.ById}});
}
