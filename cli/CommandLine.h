// trelvo-cli's command line: one table of options with the commands they belong to, from which both the
// parsing and the help are made, and the typed request a run carries out.
#pragma once

#include "protocol/InstrumentLink.h"

#include <QDateTime>

#include <optional>
#include <string>
#include <vector>

// A bad command line, value or file: nothing is sent.
struct TUsageError {
    std::string Message;
};

// identity --set: the fields given, each checked against its range; the others stay as the instrument holds them.
struct TIdentityPatch {
    std::optional<int> PartCode;
    std::optional<int> Year;
    std::optional<int> Month;
    std::optional<int> Serial;

    bool Empty() const { return !PartCode && !Year && !Month && !Serial; }
};

// settings --set, likewise.
struct TSettingsPatch {
    std::optional<int> Count;
    std::optional<int> Mask;
    std::optional<int> Beep;
    std::optional<int> Shutdown;

    bool Empty() const { return !Count && !Mask && !Beep && !Shutdown; }
};

struct TCommandLine {
    std::vector<std::string> Ports;
    bool Json = false;
    std::string OutputDir;
    std::string Trace;
    std::string Command;

    TIdentityPatch Identity;  // identity --set
    TSettingsPatch Settings;  // settings --set
    bool Write = false;       // table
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

    std::string Records;              // --records: the records' database; empty: TRELVO_RECORDS or the default
    std::string RecordsAction;        // records: "list", "show" or "export"
    std::string SessionId;            // records show ID, certificate --session
    std::optional<int> Serial;        // records, certificate
    std::optional<std::string> Since; // records: the text given, checked
    std::string Output;               // certificate
};

// Whether the command works on the service records alone, without a port.
bool RecordsCommand(const std::string& command);
// Whether the command line asks for a certificate (which needs a GUI application); false for one that is
// no command line.
bool MakesCertificate(const std::vector<std::string>& arguments);
// records --since: a date (the start of that day in local time) or a time, ISO 8601 (local time unless it
// carries its offset), in UTC; none for a text that is neither.
std::optional<QDateTime> SinceTime(const std::string& text);

// The text that --help (the program's or a command's) or --version asks for, when the command line asks
// for one; such a command line runs nothing else.
std::optional<std::string> RequestedText(const std::vector<std::string>& arguments);

// The whole command line checked, every value and the table file included, before any port opens.
// Throws TUsageError.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The name a port's files carry: "COM1", "dev_ttyUSB0" for /dev/ttyUSB0, "inst1" for ./inst1. Never hidden
// (no leading dot), never a path.
std::string PortFileName(const std::string& port);
