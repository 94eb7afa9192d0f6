/*
 * Parses trelvo-cli's command line into a TCommandLine and builds its help text. Both come from
 * the same two tables, so a command or option listed once is also parsed and described.
 * ParseCommandLine first splits "--name=value" tokens and takes the first word as the command.
 * Each option's Apply lambda then checks its value and stores it. Checks across options, such as
 * required ones, one port for single-port outputs, and colliding file names, run after all options
 * are applied. The table file is read last. RequestedText must be consulted before parsing,
 * because --help and --version have no Apply and would otherwise be refused as unknown options.
 */
#include "cli/CommandLine.h"

#include "serial/IntegerText.h"
#include "service/Formats.h"
#include "service/PartProfiles.h"
#include "service/SettingsRecord.h"
#include "service/TableRules.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#ifndef TRELVO_VERSION
#error "the build names the version"
#endif

namespace {

// One command as it appears in the general list, in its own help and as a word ParseCommandLine
// accepts.
struct TCommand {
    const char* Name;
    const char* Synopsis;  // after "trelvo-cli --port NAME... "
    const char* Summary;   // the line in the program's list of commands
    const char* Help;      // what the command prints and does
};

// The order here is the order of the general help's command list.
const std::vector<TCommand> Commands = {
    {"identity", "identity [--set FIELD=VALUE[,FIELD=VALUE]...]", "print the identity; --set writes it",
     R"(Prints the identity the instrument gave when the session opened:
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
    {"settings", "settings [--set FIELD=VALUE[,FIELD=VALUE]...]", "print the four settings; --set writes them",
     R"(Prints the settings record:
  settings  COUNT  MASK  BEEP  SHUTDOWN
With --set, writes it with the fields given changed (the others as read), reads it back and prints what
the instrument now holds. Fields, each 0 to 255: count (trigger count), mask (trigger mask), beep (beep
time, 0 off), shutdown (shutdown time, 0 off).
Example: settings --set count=5,mask=15,beep=3,shutdown=30
)"},
    {"table", "table read|write [--table N] [--range R] [--verify] [FILE]", "read or write a calibration table",
     R"(Reads or writes the calibration table of the instrument's part type: one of eight SEEPROM tables for
QZ5520 and VR83KE (--table 1 to 8, default 1), the one EEPROM table for every other part.
  read            prints the table and its entries:
                    table  BLOCK  BASE  RANGE  COUNT
                    entry  INDEX  CODE  GAP
                  and with FILE (one port only) also writes the entries to FILE.
  write FILE      reads the table as found (for the service records), writes the entries of
                  FILE and prints the table record; with --verify also
                    verified  COUNT
                  Refused before anything is sent: a malformed FILE, a value outside 0 to 65535,
                  codes out of ascending order or a code or gap given twice (a table the window's
                  "Add" could not have made), more entries than the table holds (31 in SEEPROM), a
                  range that the part type fixes otherwise.
FILE: one entry a line, the code and the gap separated by one TAB, each as an integer (decimal, or
hexadecimal after $ or 0x); empty lines and lines beginning with # are skipped.
)"},
    {"archive", "archive [--page all|0..7] [--export FILE]", "read the archive pages, with their statistics; --export writes the export file",
     R"(Reads the archive pages (default all) as the window's "Archive" page does. For each page read:
  page        PAGE  COUNT  STATE        STATE: values, empty or failed
  value       PAGE  INDEX  VALUE        one a value
  statistics  PAGE  AVG  SIGMA  MAX  MIN  AVG_VALUE  SIGMA_VALUE  MAX_VALUE  MIN_VALUE
              the texts the window shows (5 significant digits), then the same as numbers
Pages count from 0 to 7 everywhere: in --page, in the records, in the window's grid and export.
When the device is gone (an adapter unplugged), no further page is tried.
)"},
    {"memory", "memory --block ram|eeprom|seeprom --window ADDRESS", "read a 256-byte window of RAM, EEPROM or SEEPROM",
     R"(Reads one 256-byte window, 0x000, 0x100, ... 0xF00, as 128 words, as the memory browser shows them:
  word  ADDRESS  OFFSET  HIGH  LOW  VALUE  HEX
)"},
    {"readings", "readings --count N", "take live readings with their running mean and sigma",
     R"(Polls the instrument every 200 ms, as the window's "Enable Input" does, until N new readings came, and
prints each with the running mean and sigma of the "Point" page:
  reading  NUMBER  CODE  AVERAGE  SIGMA  AVERAGE_VALUE  SIGMA_PERCENT
AVERAGE and SIGMA are the window's texts (SIGMA in percent of the mean, with " %"); AVERAGE_VALUE and
SIGMA_PERCENT the same as numbers of at most 7 significant digits.
)"},
    {"records", "records [show ID | export] [--serial S] [--since DATE]",
     "list the service sessions kept in the records, one's records, or all of them (needs no --port)",
     R"(Every session run with an instrument, by this program or the window, is kept in the service records
(see --records). Lists the sessions, oldest first, one record each:
  session  ID  STARTED  ENDED  FRONTEND  MACHINE  USER  PORT  SERIAL  PART  READ  WRITTEN  VERIFIED
           HARVESTED  FAILURES
STARTED and ENDED are UTC times (ENDED empty for a session cut off); READ, WRITTEN and VERIFIED list what
the session did ("identity; settings; table in block 1 at 0x0100", a verification with ": passed" or
": failed"), HARVESTED the archive pages read, FAILURES each failure as "WHAT: REASON", all separated by
"; ". With --serial only the sessions of that instrument, with --since only those begun at or after
DATE (2026-12-13, or 2026-12-13T14:30 in local time, or a time with its offset or Z).
  show ID         every record of the session, in the order made:
                    record  SEQUENCE  TIME  KIND  DETAILS
                  DETAILS the record's values as one JSON object; with --json each record whole.
  export          every record of every session as JSON Lines (the same with or without --json).
)"},
    {"certificate", "certificate --serial S [--session ID] --output FILE.pdf",
     "write the calibration certificate of an instrument's session as PDF (needs no --port)",
     R"(Writes the calibration certificate of the instrument with serial number S from the service records:
its latest session, or the session ID (which must have serviced that instrument). The certificate shows
the identity, the dates, the technician and the machine, the settings and the calibration tables as
found (the session's first read) and as left (its last successful write), the reference points the
table was built from, the verification results, and room for signatures. Prints
  certificate  SESSION  FILE
)"},
    {"ports", "ports", "list the serial devices of this machine (needs no --port)",
     R"(Lists the serial devices the window's port list offers, one record each, without opening them:
  NAME  device  PATH  BY_ID
NAME is what --port takes, PATH the device, BY_ID its stable name under /dev/serial/by-id (empty where
there is none). Takes no --port, --output-dir or --trace.
)"},
};

// Exact, case-sensitive match on the name. Unknown names give nullptr, which the parser reports
// and RequestedText skips.
const TCommand* FindCommand(std::string_view name)
{
    const auto found = std::find_if(Commands.begin(), Commands.end(), [&](const TCommand& c) { return name == c.Name; });
    return found == Commands.end() ? nullptr : &*found;
}

// An integer as the window reads one, within [lowest, highest].
int Integer(const std::string& what, const std::string& text, int lowest, int highest)
{
    // Turns the integer parser's error into a usage error, so a bad number ends the run with
    // status 2 before anything is sent.
    try {
        return static_cast<int>(IntegerInRange(what, text, lowest, highest));
    } catch (const TIntegerTextError& error) {
        throw TUsageError{error.what()};
    }
}

// FIELD=VALUE,... with each field once and known.
std::map<std::string, std::string> Fields(const std::string& list, const std::set<std::string>& known)
{
    // Items are split at each comma. Each name runs up to the first '=', and the rest, which may
    // itself contain '=', is the value. For example "year=4,month=12" gives {month: "12", year:
    // "4"}.
    std::map<std::string, std::string> fields;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        const auto equals = item.find('=');
        // An empty item, as in "year=4,,month=1", has no '=' and is refused here too.
        if (equals == std::string::npos)
            throw TUsageError{"--set: '" + item + "' is not FIELD=VALUE"};
        const std::string name = item.substr(0, equals);
        if (!known.count(name)) {
            // The known names come from a std::set, so the message lists them sorted.
            std::string names;
            for (const std::string& k : known)
                names += (names.empty() ? "" : ", ") + k;
            throw TUsageError{"--set: unknown field '" + name + "' (fields: " + names + ")"};
        }
        // emplace fails on a name already present, which catches "year=4,year=5".
        if (!fields.emplace(name, item.substr(equals + 1)).second)
            throw TUsageError{"--set: field '" + name + "' given twice"};
    }
    // An empty list yields no items at all, so it is refused here rather than passing as a patch
    // that changes nothing.
    if (fields.empty())
        throw TUsageError{"--set: no field given"};
    return fields;
}

// Only fields actually given get a value; nullopt marks a field the --set list left out.
std::optional<int> Given(const std::map<std::string, std::string>& fields, const char* name, int value)
{
    return fields.count(name) ? std::optional<int>(value) : std::nullopt;
}

// Each field checked by the rules the window's edits follow. The year 21 with a month past 4 is checked
// again once the instrument's own fields are known.
TIdentityPatch IdentityPatch(const std::string& list)
{
    const auto fields = Fields(list, {"part", "year", "month", "serial"});
    // Absent fields get a placeholder, so that IdentityFromTexts can check the given ones
    // together. Given then drops the placeholders, so for "serial=300" the texts "0" and "1" are
    // checked but Year and Month stay nullopt.
    const auto text = [&](const char* name, const char* placeholder) {
        const auto found = fields.find(name);
        return QString::fromStdString(found != fields.end() ? found->second : placeholder);
    };
    TIdentityPatch patch;
    if (const auto part = fields.find("part"); part != fields.end()) {
        // A negative Code from ProfileNamed makes the text be read as a plain part code from 0 to
        // 255.
        const TPartProfile& profile = ProfileNamed(part->second);
        patch.PartCode = profile.Code >= 0 ? profile.Code : Integer("part", part->second, 0, 0xFF);
    }
    try {
        // The part code passed here is 0 because the part was settled above; only year, month and
        // serial are taken from the result.
        const TIdentity identity = IdentityFromTexts(0, text("year", "0"), text("month", "1"), text("serial", "0"));
        patch.Year = Given(fields, "year", identity.ProdYear);
        patch.Month = Given(fields, "month", identity.ProdMonth);
        patch.Serial = Given(fields, "serial", identity.SerialNo);
    } catch (const TConversionError& error) {
        throw TUsageError{error.what()};
    }
    return patch;
}

TSettingsPatch SettingsPatch(const std::string& list)
{
    const auto fields = Fields(list, {"count", "mask", "beep", "shutdown"});
    // Every absent setting is checked as "0" and then dropped by Given.
    const auto text = [&](const char* name) {
        const auto found = fields.find(name);
        return QString::fromStdString(found != fields.end() ? found->second : "0");
    };
    try {
        // The four texts are passed in the order count, mask, beep, shutdown, and the patch is
        // built in the same order.
        const TSettings settings = SettingsFromTexts({text("count"), text("mask"), text("beep"), text("shutdown")});
        return {Given(fields, "count", settings.TriggerCount), Given(fields, "mask", settings.TriggerMask),
                Given(fields, "beep", settings.BeepTime), Given(fields, "shutdown", settings.ShutDownTime)};
    } catch (const TConversionError& error) {
        throw TUsageError{error.what()};
    }
}

// The entries of a table file, each value checked as the window checks a table before "Write", and the
// order checked as the window's "Add" keeps it.
std::vector<TTableEntry> ReadTableFile(const std::string& path)
{
    // The file is opened in binary mode, so a CR ending a line stays in it and is stripped below.
    // Files with CRLF endings therefore read like LF ones.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw TUsageError{path + ": cannot be read"};
    std::vector<TTableEntry> entries;
    std::vector<int> lines;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto tab = line.find('\t');
        // Exactly one TAB is required; a second TAB anywhere on the line is refused as well.
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
            throw TUsageError{path + ":" + std::to_string(number) + ": expected a code and a gap separated by one TAB"};
        try {
            entries.push_back({TableValue(QString::fromStdString(line.substr(0, tab))),
                               TableValue(QString::fromStdString(line.substr(tab + 1)))});
        } catch (const TConversionError& error) {
            throw TUsageError{path + ":" + std::to_string(number) + ": " + error.what()};
        }
        lines.push_back(number);
    }
    // bad() marks a read error, as distinct from the normal end of the file that stops getline.
    if (file.bad())
        throw TUsageError{path + ": cannot be read"};
    if (const auto fault = TableOrderFault(entries))
        throw TUsageError{path + ":" + std::to_string(lines[static_cast<std::size_t>(fault->Entry)]) + ": " +
                          fault->Reason.toStdString()};
    return entries;
}

// One option: its value's placeholder (none for a flag), the commands it belongs to (none: the program's
// own, for every command), its help, and what it sets.
struct TOption {
    // The long option name, matched exactly by FindOption.
    const char* Name;
    // nullptr for a flag; otherwise the placeholder shown in help, whose presence also makes the
    // parser demand a value.
    const char* Value;
    // Empty means the option is the program's own and allowed with every command.
    std::vector<std::string_view> Commands;
    const char* Help;
    // nullptr for --help and --version, which the parser then refuses; RequestedText handles them
    // before parsing.
    void (*Apply)(TCommandLine& line, const std::string& value);
};

// The order here is the order of the help's option lines.
const std::vector<TOption> Options = {
    {"--port", "NAME", {},
     "the port: COM1 to COM4 (as in the window: the device in TRELVO_COM1 ... TRELVO_COM4,\n"
     "else /dev/ttyS0 ... /dev/ttyS3) or a device path. Give it once per instrument.",
     [](TCommandLine& c, const std::string& port) {
         if (port.empty())
             throw TUsageError{"--port needs a name"};
         // A port named twice is refused, so each port gets exactly one thread.
         if (std::find(c.Ports.begin(), c.Ports.end(), port) != c.Ports.end())
             throw TUsageError{"--port " + port + " given twice"};
         c.Ports.push_back(port);
     }},
    {"--json", nullptr, {}, "one JSON object a line instead of tab-separated fields",
     [](TCommandLine& c, const std::string&) { c.Json = true; }},
    {"--output-dir", "DIR", {},
     "write each port's records to DIR/NAME.tsv (DIR/NAME.json with --json) instead of\n"
     "standard output; NAME is the port's path with its folders joined by _, without the\n"
     "root, . and .. and leading dots (COM1, dev_ttyUSB0 for /dev/ttyUSB0, inst1 for ./inst1)",
     [](TCommandLine& c, const std::string& folder) { c.OutputDir = folder; }},
    {"--trace", "FILE", {},
     "write every byte on the line to FILE (with several ports FILE.NAME each port),\n"
     "in the format of trelvo-sim --trace",
     [](TCommandLine& c, const std::string& file) { c.Trace = file; }},
    {"--records", "LOCATION", {},
     "the service records' database: postgresql://[user@]host[:port]/dbname for a\n"
     "workshop's server, or an SQLite file; else TRELVO_RECORDS when set, else\n"
     "$XDG_DATA_HOME/trelvo/records.sqlite (~/.local/share/trelvo/records.sqlite).\n"
     "Every port's session is recorded there; a database that cannot be reached\n"
     "stops nothing: the records wait in a spool file and go later",
     [](TCommandLine& c, const std::string& location) {
         if (location.empty())
             throw TUsageError{"--records needs a location"};
         c.Records = location;
     }},
    {"--help", nullptr, {}, "show this help, or a command's help after the command, and exit", nullptr},
    {"--version", nullptr, {}, "print the program's version and exit", nullptr},
    {"--set", "FIELD=VALUE[,...]", {"identity", "settings"}, "write the fields given (see above)",
     [](TCommandLine& c, const std::string& list) {
         // BelongsTo has already limited --set to identity and settings, so anything other than
         // identity here is settings.
         if (c.Command == "identity")
             c.Identity = IdentityPatch(list);
         else
             c.Settings = SettingsPatch(list);
     }},
    {"--table", "N", {"table"}, "the SEEPROM table, 1 to 8 (default 1)",
     [](TCommandLine& c, const std::string& value) {
         // Stored zero-based: --table 3 gives TableIndex 2.
         c.TableIndex = Integer("--table", value, 1, 8) - 1;
         c.TableGiven = true;
     }},
    {"--range", "R", {"table"}, "write: the range, 0 or 1 (default the part's own choice)",
     [](TCommandLine& c, const std::string& value) { c.Range = Integer("--range", value, 0, 1); }},
    {"--verify", nullptr, {"table"}, "write: read the table back and fail when it differs",
     [](TCommandLine& c, const std::string&) { c.Verify = true; }},
    {"--page", "all|0..7", {"archive"}, "the page to read (default all)",
     [](TCommandLine& c, const std::string& page) {
         // "all" leaves Page as it was, which stands for every page.
         if (page != "all")
             c.Page = Integer("--page", page, 0, MemoryMap::Pages - 1);
     }},
    {"--export", "FILE", {"archive"},
     "write the window's export file of the pages read, byte for byte (one port only).\n"
     "When no page has values there is nothing to export: no file is written and the\n"
     "run ends with status 4",
     [](TCommandLine& c, const std::string& file) { c.Export = file; }},
    {"--block", "ram|eeprom|seeprom", {"memory"}, "the memory block, in any case (RAM, EEPROM, SEEPROM)",
     [](TCommandLine& c, const std::string& block) {
         std::string name = block;
         // Lowercased byte by byte, so RAM, Eeprom and seeprom all match.
         std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
         const std::map<std::string, int> blocks{{"ram", BlockRam}, {"eeprom", BlockEeprom}, {"seeprom", BlockSeeprom}};
         const auto found = blocks.find(name);
         if (found == blocks.end())
             throw TUsageError{"--block: '" + block + "' is not ram, eeprom or seeprom"};
         c.Block = found->second;
     }},
    {"--window", "ADDRESS", {"memory"}, "the window's address: 0x000, 0x100, ... 0xF00",
     [](TCommandLine& c, const std::string& window) {
         // The address must lie within the last window and be a multiple of one window's size. It
         // is stored as a window number, so with windows 0x100 apart, as the help lists them,
         // "0x300" gives 3 and "0x180" is refused.
         const int address = Integer("--window", window, 0, MemoryMap::Window(15));
         if (address % MemoryMap::Window(1) != 0)
             throw TUsageError{"--window: '" + window + "' is not one of 0x000, 0x100, ... 0xF00"};
         c.Window = address / MemoryMap::Window(1);
     }},
    {"--serial", "S", {"records", "certificate"}, "the instrument's serial number, 0 to 65535",
     [](TCommandLine& c, const std::string& value) { c.Serial = Integer("--serial", value, 0, 0xFFFF); }},
    {"--since", "DATE", {"records"}, "only the sessions begun at or after DATE",
     [](TCommandLine& c, const std::string& date) {
         // The date is only checked here and is kept as the text given.
         if (!SinceTime(date))
             throw TUsageError{"--since: '" + date + "' is no date (2026-12-13 or 2026-12-13T14:30)"};
         c.Since = date;
     }},
    {"--session", "ID", {"certificate"}, "the session (as records lists it; default the latest)",
     [](TCommandLine& c, const std::string& id) { c.SessionId = id; }},
    {"--output", "FILE", {"certificate"}, "the PDF file to write",
     [](TCommandLine& c, const std::string& file) { c.Output = file; }},
    {"--count", "N", {"readings"}, "the number of new readings to take, 1 to 1000000",
     [](TCommandLine& c, const std::string& value) { c.Count = Integer("--count", value, 1, 1'000'000); }},
};

const TOption* FindOption(std::string_view name)
{
    const auto found = std::find_if(Options.begin(), Options.end(), [&](const TOption& o) { return name == o.Name; });
    return found == Options.end() ? nullptr : &*found;
}

// An option with an empty Commands list belongs to no command by name; the caller treats that case
// separately.
bool BelongsTo(const TOption& option, std::string_view command)
{
    return std::find(option.Commands.begin(), option.Commands.end(), command) != option.Commands.end();
}

// The help lines of the options that belong to `command` (empty: the program's own options).
std::string OptionHelp(std::string_view command)
{
    // Option heads are padded to a 21-character column. "  --port NAME" (13 characters) gets 8
    // spaces, while a head that would leave fewer than 2 spaces, such as "  --block
    // ram|eeprom|seeprom", is followed by a new line and 21 spaces.
    constexpr std::size_t column = 21;
    std::string text;
    for (const TOption& option : Options) {
        // An empty command selects only the program-wide options; a named command selects only the
        // options listed for it.
        if (command.empty() ? !option.Commands.empty() : !BelongsTo(option, command))
            continue;
        std::string head = std::string("  ") + option.Name + (option.Value ? std::string(" ") + option.Value : "");
        head += head.size() + 2 <= column ? std::string(column - head.size(), ' ') : "\n" + std::string(column, ' ');
        std::string help = option.Help;
        // Each line break inside an option's help gets 21 spaces inserted after it, so
        // continuation lines align under the first.
        for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(column, ' '));
        text += head + help + "\n";
    }
    return text;
}

std::string GeneralHelp()
{
    std::string text = R"(Usage: trelvo-cli --port NAME [--port NAME]... [OPTION]... COMMAND [ARGUMENT]...
  or:  trelvo-cli [--json] ports
  or:  trelvo-cli [--records LOCATION] [--json] records|certificate [ARGUMENT]...
Services the measuring instruments on the named ports: opens a session with each, runs COMMAND on all of
them at the same time (one thread, port and link per port), and ends the sessions.

Commands (trelvo-cli COMMAND --help tells more):
)";
    // Names are padded to 13 characters, which requires every command name to be at most 13
    // characters long.
    for (const TCommand& command : Commands)
        text += "  " + std::string(command.Name) + std::string(13 - std::string_view(command.Name).size(), ' ') +
                command.Summary + "\n";
    text += "\nOptions:\n" + OptionHelp({});
    text += R"(
Records go to standard output, one a line, each beginning with the port name and the record's kind, then
its fields (tab-separated, or named in a JSON object with --json: numbers as JSON numbers, a field
without a value as null). Every port's records begin with its "identity" record and end with its
"status" record:
  identity  PART  CODE  YEAR  MONTH  SERIAL   every field empty (null) when no session opened:
                                              the port did not open or the instrument did not answer
  status    STATUS  REASON                    the port's exit status, "done" or why it failed
Diagnostics go to standard error; when it is a terminal, also one progress line with every port's
share ("COM1 3/8 pages  COM2 5/8 pages"), redrawn in place and cleared at the end.

Exit status: 0 done; 1 the instrument failed (the reason is printed), or records or a trace could not
be written; 2 a bad command line, value or file (nothing is sent); 3 a port could not be opened; 4
nothing to export (archive --export found no page with values; no file was written); 130 stopped by
SIGINT (Ctrl-C), SIGTERM or SIGHUP between two readings or archive pages, the sessions ended as usual;
141 stopped the same way because standard output's reader went away (a closed pipe, as with "| head"):
the status a shell gives a program that SIGPIPE ended, so that scripts treat it alike, yet the sessions
were ended and the locks released. With several ports, the highest of theirs.

Output files (--export, --trace, --output-dir, table read FILE) are named byte for byte as given. A
symbolic link of your own there is followed; another user's link is never followed but replaced by the
file (refused in a sticky folder such as /tmp unless you are root). Text from outside (port and file
names, the instrument's bytes) is shown with control characters and bytes that are not UTF-8 as \xNN.
)";
    return text;
}

std::string CommandHelp(const TCommand& command)
{
    // Commands that need no port get a usage line without "--port NAME...".
    const bool portless = std::string_view(command.Name) == "ports" || RecordsCommand(command.Name);
    std::string text = std::string("Usage: trelvo-cli ") + (portless ? "" : "--port NAME... ") +
                       command.Synopsis + "\n" + command.Help;
    const std::string options = OptionHelp(command.Name);
    if (!options.empty())
        text += "\nOptions:\n" + options;
    return text;
}

// Splits "--name=value" so that the value may follow either way.
std::vector<std::pair<std::string, std::optional<std::string>>> Tokens(const std::vector<std::string>& arguments)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> tokens;
    for (const std::string& argument : arguments) {
        const auto equals = argument.find('=');
        // Only arguments that start with "--" are split, at the first '='. "--set=year=4,month=1"
        // becomes ("--set", "year=4,month=1"), while "part=QZ5520" or "-x=1" stay whole.
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos)
            tokens.push_back({argument.substr(0, equals), argument.substr(equals + 1)});
        else
            tokens.push_back({argument, std::nullopt});
    }
    return tokens;
}

}  // namespace

std::optional<std::string> RequestedText(const std::vector<std::string>& arguments)
{
    // Any --help wins over the rest of the line. The first argument that names a command chooses
    // that command's help; otherwise the general help is returned.
    if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
        for (const std::string& argument : arguments) {
            if (const TCommand* command = FindCommand(argument))
                return CommandHelp(*command);
        }
        return GeneralHelp();
    }
    // Checked after --help, so a line with both prints the help.
    if (std::find(arguments.begin(), arguments.end(), "--version") != arguments.end())
        return std::string("trelvo-cli ") + TRELVO_VERSION + "\n";
    return std::nullopt;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    TCommandLine c;
    const auto tokens = Tokens(arguments);
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& [name, inlineValue] = tokens[i];
        // Anything not starting with '-', and the lone "-", is a word. The first word must be a
        // known command and every later word is positional.
        if (name.rfind("-", 0) != 0 || name == "-") {
            if (!c.Command.empty())
                positional.push_back(name);
            else if (!FindCommand(name))
                throw TUsageError{"unknown command '" + name + "'"};
            else
                c.Command = name;
            continue;
        }
        const TOption* option = FindOption(name);
        if (!option || !option->Apply)
            throw TUsageError{"unknown option " + name};
        // A command's option is accepted only after its command word: "--page 3 archive" is
        // refused because no command is known yet when --page is read.
        if (!option->Commands.empty() && !BelongsTo(*option, c.Command))
            throw TUsageError{name + " is not an option of " + (c.Command.empty() ? "trelvo-cli" : c.Command)};
        std::string value;
        if (!option->Value) {
            if (inlineValue)
                throw TUsageError{name + " takes no value"};
        } else if (inlineValue) {
            value = *inlineValue;
        } else {
            // The next option is no value: "--trace --json" forgot the file's name.
            if (i + 1 >= tokens.size() || tokens[i + 1].second || tokens[i + 1].first.rfind("--", 0) == 0)
                throw TUsageError{name + " needs a value"};
            // The value's token is consumed here, so the loop does not treat it as a word.
            value = tokens[++i].first;
        }
        option->Apply(c, value);
    }

    if (c.Command.empty())
        throw TUsageError{"no command given"};
    // Commands without ports refuse every option that only makes sense with one.
    if (c.Command == "ports" || RecordsCommand(c.Command)) {
        if (!c.Ports.empty() || !c.OutputDir.empty() || !c.Trace.empty())
            throw TUsageError{c.Command + " takes no --port, --output-dir or --trace"};
    } else if (c.Ports.empty()) {
        throw TUsageError{"no --port given"};
    }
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
        // --verify and --range only mean something to table write and are refused for table read.
        if (!c.Write && (c.Verify || c.Range))
            throw TUsageError{"--verify and --range belong to table write"};
        if (!c.Write && fileGiven && c.Ports.size() > 1)
            throw TUsageError{"table read FILE takes one --port"};
    } else if (c.Command == "records") {
        c.RecordsAction = positional.empty() ? "list" : positional[0];
        if (c.RecordsAction == "show") {
            if (positional.size() != 2)
                throw TUsageError{"records show needs one session ID"};
            c.SessionId = positional[1];
        } else if (c.RecordsAction == "export") {
            if (positional.size() > 1)
                throw TUsageError{"records export takes no argument '" + positional[1] + "'"};
        } else if (c.RecordsAction != "list" || !positional.empty()) {
            throw TUsageError{"records takes show ID or export, not '" + positional[0] + "'"};
        }
        // Serial and Since filter the list of sessions only, so show and export refuse them.
        if (c.RecordsAction != "list" && (c.Serial || c.Since))
            throw TUsageError{"--serial and --since belong to the list of sessions"};
    } else if (!positional.empty()) {
        throw TUsageError{c.Command + " takes no argument '" + positional[0] + "'"};
    }
    if (c.Command == "certificate" && (!c.Serial || c.Output.empty()))
        throw TUsageError{"certificate needs --serial and --output"};
    // A Block of 0 and a negative Window are both taken as not given.
    if (c.Command == "memory" && (c.Block == 0 || c.Window < 0))
        throw TUsageError{"memory needs --block and --window"};
    if (c.Command == "readings" && c.Count == 0)
        throw TUsageError{"readings needs --count"};
    if (!c.Export.empty() && c.Ports.size() > 1)
        throw TUsageError{"--export takes one --port"};
    // Checked whenever each port writes its own file. Two spellings of one device, such as
    // "/dev/ttyUSB0" and "dev/ttyUSB0", both map to dev_ttyUSB0 and are refused.
    if (!c.OutputDir.empty() || (!c.Trace.empty() && c.Ports.size() > 1)) {
        std::set<std::string> names;
        for (const std::string& port : c.Ports) {
            if (!names.insert(PortFileName(port)).second)
                throw TUsageError{"two ports would write the same file " + PortFileName(port) + "; name each port once"};
        }
    }
    // The table file is read only after every other check, so a bad command line is reported
    // before the file is touched.
    if (c.Write)
        c.Entries = ReadTableFile(c.File);
    return c;
}

bool RecordsCommand(const std::string& command)
{
    return command == "records" || command == "certificate";
}

bool MakesCertificate(const std::vector<std::string>& arguments)
{
    try {
        // Any usage error means no certificate, so this never throws.
        return !RequestedText(arguments) && ParseCommandLine(arguments).Command == "certificate";
    } catch (const TUsageError&) {
        return false;
    }
}

std::optional<QDateTime> SinceTime(const std::string& text)
{
    const QString given = QString::fromStdString(text);
    // A date alone is the start of that day where the technician is.
    if (const QDate date = QDate::fromString(given, Qt::ISODate); date.isValid())
        return date.startOfDay().toUTC();
    // A time with an offset or Z keeps it; without one, Qt reads it as local time before the
    // conversion to UTC.
    const QDateTime time = QDateTime::fromString(given, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}

std::string PortFileName(const std::string& port)
{
    // The path's own names, without the root and the "." and ".." that only lead to them.
    std::string name;
    // For "/dev/ttyUSB0" the components are "/", "dev" and "ttyUSB0", which give "dev_ttyUSB0".
    // For "./inst1", normalising leaves "inst1". A trailing slash's empty component is skipped.
    for (const auto& part : std::filesystem::path(port).lexically_normal()) {
        const std::string text = part.string();
        if (text.empty() || text == "/" || text == "." || text == "..")
            continue;
        name += (name.empty() ? "" : "_") + text;
    }
    // Leading dots are removed so the file is not hidden: ".inst" gives "inst". Paths that leave
    // nothing, such as "/" or "..", fall back to "port".
    name.erase(0, name.find_first_not_of('.'));
    return name.empty() ? "port" : name;
}
