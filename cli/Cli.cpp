#include "cli/Cli.h"

#include "service/ArchiveExport.h"
#include "service/ArchivePage.h"
#include "service/Formats.h"
#include "protocol/InstrumentLink.h"
#include "service/MemoryWindow.h"
#include "serial/OutputFile.h"
#include "service/PartProfiles.h"
#include "service/PointStatistics.h"
#include "serial/PrintableText.h"
#include "service/SettingsRecord.h"
#include "service/TableRules.h"
#include "serial/TraceFormat.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>

#include <unistd.h>

namespace {

// The exit status that stops every port at its next safe point, 0 while none is asked; set from a signal
// handler, so lock-free.
std::atomic<int> StopStatus{0};
static_assert(std::atomic<int>::is_always_lock_free);

const char* const GeneralHelp = R"(Usage: trelvo-cli --port NAME [--port NAME]... [OPTION]... COMMAND [ARGUMENT]...
Services the measuring instruments on the named ports: opens a session with each, runs COMMAND on all of
them at the same time (one thread, port and link per port), and ends the sessions.

Commands (trelvo-cli COMMAND --help tells more):
  identity     print the identity; --set writes it
  settings     print the four settings; --set writes them
  table        read or write a calibration table
  archive      read the archive pages, with their statistics; --export writes the export file
  memory       read a 256-byte window of RAM, EEPROM or SEEPROM
  readings     take live readings with their running mean and sigma

Options:
  --port NAME        the port: COM1 to COM4 (as in the window: the device in TRELVO_COM1 ... TRELVO_COM4,
                     else /dev/ttyS0 ... /dev/ttyS3) or a device path. Give it once per instrument.
  --json             one JSON object a line instead of tab-separated fields
  --output-dir DIR   write each port's records to DIR/NAME.tsv (DIR/NAME.json with --json) instead of
                     standard output; NAME is the port name with '/' as '_'
  --trace FILE       write every byte on the line to FILE (with several ports FILE.NAME each port),
                     in the format of trelvo-sim --trace
  --help             show this help, or a command's help after the command, and exit

Records go to standard output, one a line, each beginning with the port name and the record's kind;
every port's records begin with its "identity" record and end with a "status" record. Diagnostics go
to standard error. README.md, "Scripts and batch service", lists every record.

Exit status: 0 done; 1 the instrument failed (the reason is printed), or records or a trace could not
be written; 2 a bad command line, value or file (nothing is sent); 3 a port could not be opened; 130
stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP between two readings or archive pages, the sessions ended
as usual; 141 stopped the same way because standard output's reader went away (a closed pipe, as with
"| head"): the status a shell gives a program that SIGPIPE ended, so that scripts treat it alike, yet
the sessions were ended and the locks released. With several ports, the highest of theirs.

Output files (--export, --trace, --output-dir, table read FILE) are named byte for byte as given. A
symbolic link of your own there is followed; another user's link is never followed but replaced by the
file (refused in a sticky folder such as /tmp unless you are root). Text from outside (port and file
names, the instrument's bytes) is shown with control characters and bytes that are not UTF-8 as \xNN.
)";

const std::map<std::string, const char*> CommandHelp = {
    {"identity", R"(Usage: trelvo-cli --port NAME... identity [--set FIELD=VALUE[,FIELD=VALUE]...]
Prints the identity the instrument gave when the session opened:
  identity  PART  CODE  YEAR  MONTH  SERIAL
With --set, writes the identity with the fields given changed (the others as read), reads it back and
prints what the instrument now holds. Fields:
  part=NAME|CODE   a part type as the window lists it (* generic, QZ4410 mkm, QZ4410 mm, QZ5520,
                   VR83KE) or a part code 0 to 255
  year=Y           production year 0 to 21 (21 only up to month 4)
  month=M          production month 1 to 12
  serial=S         serial number 0 to 65535
Example: identity --set part=QZ5520,year=4,month=12,serial=300
)"},
    {"settings", R"(Usage: trelvo-cli --port NAME... settings [--set FIELD=VALUE[,FIELD=VALUE]...]
Prints the settings record:
  settings  COUNT  MASK  BEEP  SHUTDOWN
With --set, writes it with the fields given changed (the others as read), reads it back and prints what
the instrument now holds. Fields, each 0 to 255: count (trigger count), mask (trigger mask), beep (beep
time, 0 off), shutdown (shutdown time, 0 off).
Example: settings --set count=5,mask=15,beep=3,shutdown=30
)"},
    {"table", R"(Usage: trelvo-cli --port NAME... table read|write [--table N] [--range R] [--verify] [FILE]
Reads or writes the calibration table of the instrument's part type: one of eight SEEPROM tables for
QZ5520 and VR83KE (--table 1 to 8, default 1), the one EEPROM table for every other part.
  read            prints the table and its entries:
                    table  BLOCK  BASE  RANGE  COUNT
                    entry  INDEX  CODE  GAP
                  and with FILE (one port only) also writes the entries to FILE.
  write FILE      writes the entries of FILE, with range R (0 or 1; default the part's own choice),
                  and prints the table record. Refused before anything is sent: a malformed FILE, a
                  value outside 0 to 65535, more entries than the table holds (31 in SEEPROM), a range
                  that the part type fixes otherwise.
  --verify        after writing, reads the table back and fails when it differs.
FILE: one entry a line, the code and the gap separated by one TAB, each as an integer (decimal, or
hexadecimal after $ or 0x); empty lines and lines beginning with # are skipped.
)"},
    {"archive", R"(Usage: trelvo-cli --port NAME... archive [--page all|1..8] [--export FILE]
Reads the archive pages (default all) as the window's "Archive" page does. For each page read:
  page        PAGE  COUNT  STATE        STATE: values, empty or failed
  value       PAGE  INDEX  VALUE        one a value
  statistics  PAGE  AVG  SIGMA  MAX  MIN  as the window shows them (5 significant digits)
PAGE counts from 0, as the window's grid and export do: --page 1 reads page 0.
--export FILE (one port only) writes the window's export file of the pages read, byte for byte; when no
page has values there is nothing to export, and the run fails with "Page Table Empty".
)"},
    {"memory", R"(Usage: trelvo-cli --port NAME... memory --block ram|eeprom|seeprom --window ADDRESS
Reads one 256-byte window, 0x000, 0x100, ... 0xF00, as 128 words, as the memory browser shows them:
  word  ADDRESS  OFFSET  HIGH  LOW  VALUE  HEX
)"},
    {"readings", R"(Usage: trelvo-cli --port NAME... readings --count N
Polls the instrument every 200 ms, as the window's "Enable Input" does, until N new readings came, and
prints each with the running mean and sigma of the "Point" page:
  reading  NUMBER  CODE  AVERAGE  SIGMA
)"},
};

struct TUsageError {
    std::string Message;
};

// A command's failure on one port: its exit status and the reason.
struct TPortError {
    int Status;
    std::string Reason;
};

std::string Text(const QString& text)
{
    return text.toStdString();
}

std::string Text(std::string_view text)
{
    return std::string(text);
}

// An integer as the window reads one (decimal, or hexadecimal after $ or 0x), within [lowest, highest].
int Integer(const std::string& what, const std::string& text, int lowest, int highest)
{
    qint64 value = 0;
    try {
        value = WrittenInteger(QString::fromStdString(text));
    } catch (const TConversionError& error) {
        throw TUsageError{what + ": " + error.what()};
    }
    if (value < lowest || value > highest)
        throw TUsageError{what + ": '" + text + "' is out of range (" + std::to_string(lowest) + " to " +
                          std::to_string(highest) + ")"};
    return static_cast<int>(value);
}

std::string BlockName(int block)
{
    return block == BlockRam ? "RAM" : block == BlockEeprom ? "EEPROM" : "SEEPROM";
}

// The name a port's files carry: "COM1", or "dev_ttyUSB0" for /dev/ttyUSB0.
std::string FileName(const std::string& port)
{
    std::string name = port;
    name.erase(0, name.find_first_not_of('/'));
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

struct TCommandLine {
    std::vector<std::string> Ports;
    bool Json = false;
    std::string OutputDir;
    std::string Trace;
    std::string Command;

    std::map<std::string, std::string> Set;  // identity, settings
    bool Write = false;                      // table
    int TableIndex = 0;
    bool TableGiven = false;
    std::optional<int> Range;
    bool Verify = false;
    std::string File;
    std::vector<TTableEntry> Entries;
    std::optional<int> Page;  // archive; none: all
    std::string Export;
    int Block = 0;  // memory
    int Window = -1;
    int Count = 0;  // readings
};

// Splits "--name=value" so that the value may follow either way.
std::vector<std::pair<std::string, std::optional<std::string>>> Tokens(const std::vector<std::string>& arguments)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> tokens;
    for (const std::string& argument : arguments) {
        const auto equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos)
            tokens.push_back({argument.substr(0, equals), argument.substr(equals + 1)});
        else
            tokens.push_back({argument, std::nullopt});
    }
    return tokens;
}

std::map<std::string, std::string> Fields(const std::string& list, const std::set<std::string>& known)
{
    std::map<std::string, std::string> fields;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        const auto equals = item.find('=');
        if (equals == std::string::npos)
            throw TUsageError{"--set: '" + item + "' is not FIELD=VALUE"};
        const std::string name = item.substr(0, equals);
        if (!known.count(name)) {
            std::string names;
            for (const std::string& k : known)
                names += (names.empty() ? "" : ", ") + k;
            throw TUsageError{"--set: unknown field '" + name + "' (fields: " + names + ")"};
        }
        if (!fields.emplace(name, item.substr(equals + 1)).second)
            throw TUsageError{"--set: field '" + name + "' given twice"};
    }
    if (fields.empty())
        throw TUsageError{"--set: no field given"};
    return fields;
}

// The entries of a table file, each checked as the window checks a table before "Write".
std::vector<TTableEntry> ReadTableFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw TUsageError{path + ": cannot be read"};
    std::vector<TTableEntry> entries;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
            throw TUsageError{path + ":" + std::to_string(number) + ": expected a code and a gap separated by one TAB"};
        try {
            entries.push_back({TableValue(QString::fromStdString(line.substr(0, tab))),
                               TableValue(QString::fromStdString(line.substr(tab + 1)))});
        } catch (const TConversionError& error) {
            throw TUsageError{path + ":" + std::to_string(number) + ": " + error.what()};
        }
    }
    if (file.bad())
        throw TUsageError{path + ": cannot be read"};
    return entries;
}

TCommandLine Parse(const std::vector<std::string>& arguments)
{
    TCommandLine c;
    const auto tokens = Tokens(arguments);
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& [name, inlineValue] = tokens[i];
        const auto value = [&, &name = name, &inlineValue = inlineValue]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            // The next option is no value: "--trace --json" forgot the file's name.
            if (i + 1 >= tokens.size() || tokens[i + 1].second || tokens[i + 1].first.rfind("--", 0) == 0)
                throw TUsageError{name + " needs a value"};
            return tokens[++i].first;
        };
        const auto flag = [&, &name = name, &inlineValue = inlineValue] {
            if (inlineValue)
                throw TUsageError{name + " takes no value"};
        };
        const auto forCommand = [&, &name = name](std::initializer_list<const char*> commands) {
            for (const char* command : commands) {
                if (c.Command == command)
                    return;
            }
            throw TUsageError{name + " is not an option of " + (c.Command.empty() ? "trelvo-cli" : c.Command)};
        };

        if (name == "--port") {
            const std::string port = value();
            if (port.empty())
                throw TUsageError{"--port needs a name"};
            if (std::find(c.Ports.begin(), c.Ports.end(), port) != c.Ports.end())
                throw TUsageError{"--port " + port + " given twice"};
            c.Ports.push_back(port);
        } else if (name == "--json") {
            flag();
            c.Json = true;
        } else if (name == "--output-dir") {
            c.OutputDir = value();
        } else if (name == "--trace") {
            c.Trace = value();
        } else if (name == "--set") {
            forCommand({"identity", "settings"});
            c.Set = Fields(value(), c.Command == "identity" ? std::set<std::string>{"part", "year", "month", "serial"}
                                                            : std::set<std::string>{"count", "mask", "beep", "shutdown"});
        } else if (name == "--table") {
            forCommand({"table"});
            c.TableIndex = Integer("--table", value(), 1, 8) - 1;
            c.TableGiven = true;
        } else if (name == "--range") {
            forCommand({"table"});
            c.Range = Integer("--range", value(), 0, 1);
        } else if (name == "--verify") {
            forCommand({"table"});
            flag();
            c.Verify = true;
        } else if (name == "--page") {
            forCommand({"archive"});
            const std::string page = value();
            if (page != "all")
                c.Page = Integer("--page", page, 1, MemoryMap::Pages) - 1;
        } else if (name == "--export") {
            forCommand({"archive"});
            c.Export = value();
        } else if (name == "--block") {
            forCommand({"memory"});
            const std::string block = value();
            const std::map<std::string, int> blocks{{"ram", BlockRam}, {"eeprom", BlockEeprom}, {"seeprom", BlockSeeprom}};
            const auto found = blocks.find(block);
            if (found == blocks.end())
                throw TUsageError{"--block: '" + block + "' is not ram, eeprom or seeprom"};
            c.Block = found->second;
        } else if (name == "--window") {
            forCommand({"memory"});
            const std::string window = value();
            const int address = Integer("--window", window, 0, MemoryMap::Window(15));
            if (address % MemoryMap::Window(1) != 0)
                throw TUsageError{"--window: '" + window + "' is not one of 0x000, 0x100, ... 0xF00"};
            c.Window = address / MemoryMap::Window(1);
        } else if (name == "--count") {
            forCommand({"readings"});
            c.Count = Integer("--count", value(), 1, 1'000'000);
        } else if (name.rfind("-", 0) == 0 && name != "-") {
            throw TUsageError{"unknown option " + name};
        } else if (c.Command.empty()) {
            if (!CommandHelp.count(name))
                throw TUsageError{"unknown command '" + name + "'"};
            c.Command = name;
        } else {
            positional.push_back(name);
        }
    }

    if (c.Command.empty())
        throw TUsageError{"no command given"};
    if (c.Ports.empty())
        throw TUsageError{"no --port given"};
    if (c.Command == "table") {
        if (positional.empty() || (positional[0] != "read" && positional[0] != "write"))
            throw TUsageError{"table needs read or write"};
        c.Write = positional[0] == "write";
        if (positional.size() > 2)
            throw TUsageError{"table takes one FILE"};
        const bool fileGiven = positional.size() == 2;
        if (fileGiven)
            c.File = positional[1];
        if (c.Write && !fileGiven)
            throw TUsageError{"table write needs a FILE"};
        if (!c.Write && (c.Verify || c.Range))
            throw TUsageError{"--verify and --range belong to table write"};
        if (!c.Write && fileGiven && c.Ports.size() > 1)
            throw TUsageError{"table read FILE takes one --port"};
    } else if (!positional.empty()) {
        throw TUsageError{c.Command + " takes no argument '" + positional[0] + "'"};
    }
    if (c.Command == "memory" && (c.Block == 0 || c.Window < 0))
        throw TUsageError{"memory needs --block and --window"};
    if (c.Command == "readings" && c.Count == 0)
        throw TUsageError{"readings needs --count"};
    if (!c.Export.empty() && c.Ports.size() > 1)
        throw TUsageError{"--export takes one --port"};

    // Every value is checked before any port opens; the fields that depend on what the instrument holds
    // are checked again once it is read.
    if (c.Command == "identity" && c.Set.count("part")) {
        const std::string& part = c.Set["part"];
        const TPartProfile& profile = ProfileNamed(part);
        c.Set["part"] = std::to_string(profile.Code >= 0 ? profile.Code : Integer("part", part, 0, 0xFF));
    }
    const auto field = [&](const char* name, const char* placeholder) {
        return QString::fromStdString(c.Set.count(name) ? c.Set[name] : placeholder);
    };
    try {
        if (c.Command == "identity" && !c.Set.empty())
            IdentityFromTexts(0, field("year", "0"), field("month", "1"), field("serial", "0"));
        if (c.Command == "settings" && !c.Set.empty())
            SettingsFromTexts({field("count", "0"), field("mask", "0"), field("beep", "0"), field("shutdown", "0")});
    } catch (const TConversionError& error) {
        throw TUsageError{error.what()};
    }
    if (!c.OutputDir.empty() || (!c.Trace.empty() && c.Ports.size() > 1)) {
        std::set<std::string> names;
        for (const std::string& port : c.Ports) {
            if (!names.insert(FileName(port)).second)
                throw TUsageError{"two ports would write the same file " + FileName(port) + "; name each port once"};
        }
    }
    if (c.Write)
        c.Entries = ReadTableFile(c.File);
    return c;
}

// A port's records file in the --output-dir folder.
struct TRecordFile {
    TRecordFile(std::string path, int descriptor) : Path(std::move(path)), Descriptor(descriptor), Buffer(descriptor) {}
    ~TRecordFile()
    {
        if (Descriptor >= 0)
            close(Descriptor);
    }
    TRecordFile(const TRecordFile&) = delete;
    TRecordFile& operator=(const TRecordFile&) = delete;

    // Whether every record reached the file.
    bool Close()
    {
        const bool written = Stream.good();
        const int descriptor = std::exchange(Descriptor, -1);
        return close(descriptor) == 0 && written;
    }

    const std::string Path;
    int Descriptor;
    TDescriptorOutput Buffer;
    std::ostream Stream{&Buffer};
};

// Records, as tab-separated fields or as JSON objects, one a line.
using TValue = std::variant<long long, std::string>;
struct TField {
    const char* Name;
    TValue Value;
};

class TRecordWriter {
public:
    TRecordWriter(std::ostream& out, std::mutex& lock, bool json, std::string port)
        : Out(out), Lock(lock), Json(json), Port(std::move(port))
    {
    }

    void Write(const char* kind, std::initializer_list<TField> fields)
    {
        std::string line;
        if (Json) {
            line = "{\"port\":" + Quoted(Port) + ",\"kind\":" + Quoted(kind);
            for (const TField& field : fields) {
                line += ",";
                line += Quoted(field.Name);
                line += ":";
                line += std::holds_alternative<long long>(field.Value) ? std::to_string(std::get<long long>(field.Value))
                                                                       : Quoted(std::get<std::string>(field.Value));
            }
            line += "}\n";
        } else {
            line = Plain(Port) + "\t" + kind;
            for (const TField& field : fields) {
                line += "\t";
                line += std::holds_alternative<long long>(field.Value) ? std::to_string(std::get<long long>(field.Value))
                                                                       : Plain(std::get<std::string>(field.Value));
            }
            line += "\n";
        }
        const std::lock_guard<std::mutex> guard(Lock);
        Out << line << std::flush;
    }

private:
    // A JSON string of the text made printable, so that the line is valid UTF-8 whatever the text held.
    static std::string Quoted(const std::string& text)
    {
        std::string quoted = "\"";
        for (const char c : PrintableText(text)) {
            if (c == '"' || c == '\\') {
                quoted += '\\';
                quoted += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                quoted += escape;
            } else {
                quoted += c;
            }
        }
        return quoted + "\"";
    }

    // A field never holds the separators of the format: a TAB or a line end is written as \x09, \x0A, \x0D
    // like every other control character.
    static std::string Plain(const std::string& text)
    {
        return PrintableText(text);
    }

    std::ostream& Out;
    std::mutex& Lock;
    bool Json;
    std::string Port;
};

// Everything one port does, on a thread of its own: its own port, link, output and trace.
class TPortRun {
public:
    TPortRun(const TCommandLine& command, std::string port, TRecordWriter& out, std::ostream& err, std::mutex& errLock,
             bool progress)
        : C(command), PortName(std::move(port)), Out(out), Err(err), ErrLock(errLock), ShowsProgress(progress)
    {
    }

    int Run()
    {
        int status = ExitStatus::Done;
        std::string reason = "done";
        try {
            Session();
        } catch (const TPortError& error) {
            status = error.Status;
            reason = error.Reason;
        } catch (const TUsageError& error) {
            status = ExitStatus::Usage;
            reason = error.Message;
        } catch (const TConversionError& error) {  // a value that does not fit with what the instrument holds
            status = ExitStatus::Usage;
            reason = error.what();
        } catch (const TTableFull& error) {
            status = ExitStatus::Usage;
            reason = error.what();
        } catch (const std::exception& error) {
            status = ExitStatus::InstrumentFailed;
            reason = error.what();
        }
        if (Link.Port && Link.Port->IsOpen) {
            EndSession();
            Link.Port->Close();
        }
        Progress({});
        // A trace with bytes missing is no record of the session: the run failed, whatever the instrument did.
        if (TraceFile) {
            const bool written = !std::ferror(TraceFile);
            if (std::fclose(TraceFile) != 0 || !written) {
                const std::string lost = "cannot write the trace file " + TracePath;
                reason = status == ExitStatus::Done ? lost : reason + "; " + lost;
                status = std::max(status, static_cast<int>(ExitStatus::InstrumentFailed));
            }
        }
        if (status != ExitStatus::Done)
            Say(reason);
        Out.Write("status", {{"status", status}, {"reason", reason}});
        return status;
    }

private:
    void Say(const std::string& text)
    {
        const std::lock_guard<std::mutex> guard(ErrLock);
        Err << PrintableText(PortName + ": " + text) << "\n" << std::flush;
    }

    // One line that rewrites itself; the empty text clears it.
    void Progress(const std::string& text)
    {
        if (!ShowsProgress || (text.empty() && ProgressWidth == 0))
            return;
        const std::string line = text.empty() ? std::string() : PrintableText(PortName + ": " + text);
        const std::lock_guard<std::mutex> guard(ErrLock);
        Err << "\r" << line << std::string(ProgressWidth > line.size() ? ProgressWidth - line.size() : 0, ' ')
            << (text.empty() ? "\r" : "") << std::flush;
        ProgressWidth = line.size();
    }

    // The raw session end, which works whatever state the instrument is in. The instrument echoes it like
    // every command byte; taking the echo off the line keeps it from passing for the echo of the next
    // session's first command when a script opens the port again at once.
    void EndSession()
    {
        Link.CloseSession(TCloseForm::Raw);
        std::uint8_t echo = 0;
        Link.Port->ReadByte(echo);
    }

    static void StopIfAsked()
    {
        const int status = StopStatus;
        if (status == ExitStatus::OutputClosed)
            throw TPortError{status, "stopped: standard output was closed"};
        if (status != 0)
            throw TPortError{status, "stopped"};
    }

    [[noreturn]] void Failed(const std::string& what)
    {
        throw TPortError{ExitStatus::InstrumentFailed, what + ": " + Link.Failure.Text()};
    }

    void Session()
    {
        Link.Port = std::make_unique<TCommPort>();
        if (!C.Trace.empty()) {
            TracePath = C.Ports.size() > 1 ? C.Trace + "." + FileName(PortName) : C.Trace;
            std::string failure;
            const int descriptor = OpenOutputFile(TracePath, failure);
            if (descriptor < 0)
                throw TUsageError{"cannot create the trace file " + TracePath + ": " + failure};
            TraceFile = fdopen(descriptor, "w");
            if (!TraceFile) {
                close(descriptor);
                throw TUsageError{"cannot create the trace file " + TracePath};
            }
            const auto start = std::chrono::steady_clock::now();
            Link.Port->SetObserver([this, start](TByteDirection direction, std::uint8_t byte, auto at) {
                const std::string line =
                    FormatTraceLine(direction, byte, std::chrono::duration_cast<std::chrono::microseconds>(at - start));
                std::fwrite(line.data(), 1, line.size(), TraceFile);
            });
        }
        if (!Link.Port->Open(PortName, LinkBaud, LinkQueueSize))
            throw TPortError{ExitStatus::PortFailed, "Failed to open port: " + PortName + " (" + Link.Port->ErrorText() + ")"};
        Link.OpenSession();
        if (!Link.LinkOk)
            Failed("OpenSession error");
        Identity = TIdentity::Decode(Link.Record());
        // The window applies the profile of the part it shows when the session opens.
        Profile = &ProfileAt(PartIndex(Identity.PartCode));

        // Every port's records begin with the identity, so that they say which instrument they came from.
        if (C.Command == "identity")
            IdentityCommand();
        else
            WriteIdentity();
        if (C.Command == "settings")
            SettingsCommand();
        else if (C.Command == "table")
            TableCommand();
        else if (C.Command == "archive")
            ArchiveCommand();
        else if (C.Command == "memory")
            MemoryCommand();
        else if (C.Command == "readings")
            ReadingsCommand();
    }

    QString SetOr(const char* field, long long current) const
    {
        const auto found = C.Set.find(field);
        return QString::fromStdString(found != C.Set.end() ? found->second : std::to_string(current));
    }

    void IdentityCommand()
    {
        if (!C.Set.empty()) {
            const auto code = static_cast<std::uint8_t>(SetOr("part", Identity.PartCode).toInt());
            const TIdentity next = IdentityFromTexts(code, SetOr("year", Identity.ProdYear),
                                                     SetOr("month", Identity.ProdMonth), SetOr("serial", Identity.SerialNo));
            Link.SetRecord(next.Encode());
            Link.PutID();
            if (!Link.LinkOk)
                Failed("PutID failed");
            Link.GetID();
            if (!Link.LinkOk)
                Failed("GetID failed");
            Identity = TIdentity::Decode(Link.Record());
        }
        WriteIdentity();
    }

    void WriteIdentity()
    {
        Out.Write("identity", {{"part", Text(ProfileAt(PartIndex(Identity.PartCode)).Item)},
                               {"code", Identity.PartCode},
                               {"year", Identity.ProdYear},
                               {"month", Identity.ProdMonth},
                               {"serial", Identity.SerialNo}});
    }

    TSettings ReadSettings()
    {
        Link.LinkOk = true;
        Link.GetData();
        if (!Link.LinkOk)
            Failed("GetData failed");
        return TSettings::Decode(Link.Record());
    }

    void SettingsCommand()
    {
        TSettings settings = ReadSettings();
        if (!C.Set.empty()) {
            const TSettings next = SettingsFromTexts({SetOr("count", settings.TriggerCount), SetOr("mask", settings.TriggerMask),
                                                      SetOr("beep", settings.BeepTime), SetOr("shutdown", settings.ShutDownTime)});
            Link.SetRecord(next.Encode());
            Link.LinkOk = true;
            Link.PutData();
            if (!Link.LinkOk)
                Failed("PutData failed");
            settings = ReadSettings();
        }
        Out.Write("settings", {{"count", settings.TriggerCount},
                               {"mask", settings.TriggerMask},
                               {"beep", settings.BeepTime},
                               {"shutdown", settings.ShutDownTime}});
    }

    std::vector<TTableEntry> ReadTable(const TTableLocation& location, TTableHeader& header)
    {
        std::vector<TTableEntry> entries;
        header = {};
        const int capacity = TableCapacity(location.Block);
        Link.GetTable(location.Block, location.Base, capacity, header, [&](int, std::span<const std::uint16_t> words) {
            entries.push_back({words[0], words[1]});
        });
        if (!Link.LinkOk)
            Failed("GetTable failed");
        if (header.Count > capacity)
            Say("the header announces " + std::to_string(header.Count) + " entries; the table holds " +
                std::to_string(capacity) + ", and only those were read");
        return entries;
    }

    void WriteTableRecord(const TTableLocation& location, const TTableHeader& header)
    {
        Out.Write("table", {{"block", BlockName(location.Block)},
                            {"base", location.Base},
                            {"range", header.Range},
                            {"count", header.Count}});
    }

    void TableCommand()
    {
        const TTableLocation location = TableLocation(Profile->Code, C.TableIndex);
        if (C.TableGiven && !Profile->SeepromTables)
            Say("--table is ignored: this part type keeps its one table in EEPROM");
        if (!C.Write) {
            TTableHeader header;
            const std::vector<TTableEntry> entries = ReadTable(location, header);
            WriteTableRecord(location, header);
            std::string file;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                Out.Write("entry", {{"index", static_cast<long long>(i)}, {"code", entries[i].Code}, {"gap", entries[i].Gap}});
                file += std::to_string(entries[i].Code) + "\t" + std::to_string(entries[i].Gap) + "\n";
            }
            if (!C.File.empty()) {
                if (const auto failure = ReplaceFile(C.File, file))
                    throw TPortError{ExitStatus::InstrumentFailed, C.File + ": " + *failure};
            }
            return;
        }

        const int range = C.Range.value_or(TableRange(Profile->RangeChoice));
        if (Profile->FixedRange() && range != Profile->RangeChoice)
            throw TUsageError{"a " + Text(Profile->Item) + " table carries range " + std::to_string(Profile->RangeChoice)};
        CheckTableRoom(location.Block, static_cast<int>(C.Entries.size()));
        const TTableHeader written{range, static_cast<int>(C.Entries.size())};
        Link.PutTable(location.Block, location.Base, written, C.Entries);
        if (!Link.LinkOk)
            Failed("PutTable failed");
        WriteTableRecord(location, written);
        if (!C.Verify)
            return;

        TTableHeader header;
        const std::vector<TTableEntry> entries = ReadTable(location, header);
        if (header.Range != written.Range || header.Count != written.Count)
            throw TPortError{ExitStatus::InstrumentFailed,
                             "Verify failed: the header reads range " + std::to_string(header.Range) + ", count " +
                                 std::to_string(header.Count) + "; written range " + std::to_string(written.Range) +
                                 ", count " + std::to_string(written.Count)};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i] != C.Entries[i])
                throw TPortError{ExitStatus::InstrumentFailed,
                                 "Verify failed: entry " + std::to_string(i) + " reads code " +
                                     std::to_string(entries[i].Code) + ", gap " + std::to_string(entries[i].Gap) +
                                     "; written code " + std::to_string(C.Entries[i].Code) + ", gap " +
                                     std::to_string(C.Entries[i].Gap)};
        }
        Out.Write("verified", {{"count", static_cast<long long>(entries.size())}});
    }

    void ArchiveCommand()
    {
        std::vector<int> pages;
        if (C.Page)
            pages.push_back(*C.Page);
        else
            for (int page = 0; page < MemoryMap::Pages; ++page)
                pages.push_back(page);

        std::vector<TPageRow> rows;
        std::string failures;
        for (const int page : pages) {
            StopIfAsked();
            Progress("reading page " + std::to_string(page));
            std::vector<std::uint16_t> values;
            const int count = Link.GetPage(page, [&](int, std::span<const std::uint16_t> words) {
                values.push_back(words[0]);
                if (values.size() % ValuesPerProgressStep == 0)
                    Progress("reading page " + std::to_string(page) + ", value " + std::to_string(values.size()));
            });
            const bool failed = !Link.LinkOk;
            if (failed)
                failures += (failures.empty() ? "" : "; ") + std::string("Page ") + std::to_string(page) + " failed" +
                            (count > 0 ? " at value " + std::to_string(values.size()) : std::string()) + ": " +
                            Link.Failure.Text();
            if (failed && count == 0) {
                Out.Write("page", {{"page", page}, {"count", 0}, {"state", "failed"}});
                // A device that is gone answers no later page either.
                if (Link.Port->Fault() == TPortFault::DeviceGone)
                    break;
                continue;
            }
            if (MemoryMap::PageEmpty(count)) {
                Out.Write("page", {{"page", page}, {"count", count}, {"state", "empty"}});
                continue;
            }
            Out.Write("page", {{"page", page}, {"count", count}, {"state", failed ? "failed" : "values"}});
            for (std::size_t i = 0; i < values.size(); ++i)
                Out.Write("value", {{"page", page}, {"index", static_cast<long long>(i)}, {"value", values[i]}});
            if (!failed) {
                const TPageFigures figures = PageFigures(values);
                Out.Write("statistics", {{"page", page},
                                         {"avg", Text(figures.Mean)},
                                         {"sigma", Text(figures.Sigma)},
                                         {"max", Text(figures.Maximum)},
                                         {"min", Text(figures.Minimum)}});
            }
            const std::vector<TPageRow> pageRows = PageRows(page, count, values);
            rows.insert(rows.end(), pageRows.begin(), pageRows.end());
        }
        Progress({});
        if (!C.Export.empty()) {
            // A script that asked for the file must not take an older one for this run's.
            if (rows.empty())
                failures += (failures.empty() ? "" : "; ") + std::string("Page Table Empty: no export file written");
            else if (const auto failure = ReplaceFile(C.Export, PagesExportBytes(rows).toStdString()))
                throw TPortError{ExitStatus::InstrumentFailed, "Export failed: " + C.Export + ": " + *failure};
        }
        if (!failures.empty())
            throw TPortError{ExitStatus::InstrumentFailed, failures};
    }

    void MemoryCommand()
    {
        Link.ReadWindow(C.Block, C.Window, [&](int index, std::span<const std::uint16_t> words) {
            const TMemoryRow row = MemoryRow(index, words[0]);
            Out.Write("word", {{"address", MemoryMap::Window(C.Window) + 2 * index},
                               {"offset", Text(row[0])},
                               {"high", words[0] >> 8},
                               {"low", words[0] & 0xFF},
                               {"value", words[0]},
                               {"hex", Text(row[4])}});
        });
        if (!Link.LinkOk)
            Failed("Read failed");
    }

    void ReadingsCommand()
    {
        QStringList readings;
        auto tick = std::chrono::steady_clock::now();
        while (readings.size() < C.Count) {
            StopIfAsked();
            std::this_thread::sleep_until(tick);
            tick += std::chrono::milliseconds(PollIntervalMs);
            // Echoed is not enough: the status byte itself must have come.
            if (!Link.GetStatus() || !Link.LinkOk)
                Failed("GetStatus Failed");
            // The last byte of the status exchange; 0: nothing new.
            if (Link.Reply == 0)
                continue;
            Link.GetCode();
            if (!Link.LinkOk)
                Failed("GetData Failed");
            const std::uint16_t code = Link.Word(0);
            readings.append(IntToStr(code));
            const TPointFigures figures = PointFigures(readings);
            Out.Write("reading", {{"number", readings.size()},
                                  {"code", code},
                                  {"average", Text(figures.Average)},
                                  {"sigma", Text(figures.Sigma)}});
            Progress(std::to_string(readings.size()) + " of " + std::to_string(C.Count) + " readings");
        }
    }

    const TCommandLine& C;
    std::string PortName;
    TRecordWriter& Out;
    std::ostream& Err;
    std::mutex& ErrLock;
    bool ShowsProgress;
    std::size_t ProgressWidth = 0;
    std::string TracePath;
    std::FILE* TraceFile = nullptr;
    TInstrumentLink Link;
    TIdentity Identity;
    const TPartProfile* Profile = nullptr;
};

}  // namespace

int RunCommandLine(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool progress)
{
    if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
        for (const std::string& argument : arguments) {
            if (const auto help = CommandHelp.find(argument); help != CommandHelp.end()) {
                out << help->second;
                return ExitStatus::Done;
            }
        }
        out << GeneralHelp;
        return ExitStatus::Done;
    }

    TCommandLine command;
    std::vector<std::unique_ptr<TRecordFile>> files;
    try {
        command = Parse(arguments);
        if (!command.OutputDir.empty()) {
            if (const auto failure = MakeOutputFolder(command.OutputDir))
                throw TUsageError{"cannot create the folder " + command.OutputDir + ": " + *failure};
            for (const std::string& port : command.Ports) {
                const std::string path =
                    (std::filesystem::path(command.OutputDir) / (FileName(port) + (command.Json ? ".json" : ".tsv"))).string();
                std::string failure;
                const int descriptor = OpenOutputFile(path, failure);
                if (descriptor < 0)
                    throw TUsageError{"cannot create " + path + ": " + failure};
                files.push_back(std::make_unique<TRecordFile>(path, descriptor));
            }
        }
    } catch (const TUsageError& error) {
        err << "trelvo-cli: " << PrintableText(error.Message) << "\nTry 'trelvo-cli --help'.\n";
        return ExitStatus::Usage;
    }

    // Scripts read the numbers with a full stop, whatever the machine's regional settings.
    SetDecimalSeparator(QChar(u'.'));
    std::mutex outLock;
    std::mutex errLock;
    const std::size_t count = command.Ports.size();
    std::vector<std::unique_ptr<TRecordWriter>> writers;
    for (std::size_t i = 0; i < count; ++i)
        writers.push_back(std::make_unique<TRecordWriter>(files.empty() ? out : files[i]->Stream, outLock, command.Json,
                                                          command.Ports[i]));
    std::vector<int> statuses(count, ExitStatus::Done);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            statuses[i] = TPortRun(command, command.Ports[i], *writers[i], err, errLock, progress && count == 1).Run();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Records that could not be written are lost: the run failed, whatever the instruments did.
    int status = *std::max_element(statuses.begin(), statuses.end());
    const auto lost = [&](const std::string& where) {
        err << "trelvo-cli: cannot write the records to " << PrintableText(where) << "\n";
        status = std::max(status, static_cast<int>(ExitStatus::InstrumentFailed));
    };
    for (const auto& file : files) {
        if (!file->Close())
            lost(file->Path);
    }
    if (files.empty() && !out.flush())
        lost("standard output");
    return status;
}

std::streamsize TDescriptorOutput::xsputn(const char* text, std::streamsize size)
{
    std::streamsize written = 0;
    while (written < size) {
        const ssize_t count = write(Descriptor, text + written, static_cast<std::size_t>(size - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count < 0 && errno == EPIPE)
                StopAllPorts(ExitStatus::OutputClosed);
            break;
        }
        written += count;
    }
    return written;
}

TDescriptorOutput::int_type TDescriptorOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

void StopAllPorts(int status)
{
    int none = 0;
    StopStatus.compare_exchange_strong(none, status);
}
