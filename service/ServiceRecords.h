// What the service records keep of a session: one typed record per thing done to the instrument, each with
// an id of its own so that a record delivered twice (from the spool, after a crash) is stored once.
// One JSON form serves the database, the spool file and the export.
#pragma once

#include "service/SettingsRecord.h"
#include "service/TableRules.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

// Raised for a record that cannot be read back, a database that cannot be used, a bad location text; what()
// is the message to show. It never carries a password.
class TRecordsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A calibration table as the instrument holds it: its range (0 or 1) and its entries in order.
struct TTableValues {
    int Range = 0;
    std::vector<TTableEntry> Entries;
    bool operator==(const TTableValues&) const = default;
};

// The session's opening record: who serviced what, where, with which front end.
struct TSessionStarted {
    QString FrontEnd;  // "window" or "cli"
    QString Machine;
    QString User;
    QString Port;
    QString Device;
    bool operator==(const TSessionStarted&) const = default;
};
struct TSessionEnded {
    bool operator==(const TSessionEnded&) const = default;
};

struct TIdentityReadEvent {
    TIdentity Value;
    bool operator==(const TIdentityReadEvent&) const = default;
};
// A successful write; `Before` is what the instrument held as last read in the session, if it was read.
struct TIdentityWritten {
    std::optional<TIdentity> Before;
    TIdentity After;
    bool operator==(const TIdentityWritten&) const = default;
};
struct TSettingsReadEvent {
    TSettings Value;
    bool operator==(const TSettingsReadEvent&) const = default;
};
struct TSettingsWritten {
    std::optional<TSettings> Before;
    TSettings After;
    bool operator==(const TSettingsWritten&) const = default;
};
struct TTableReadEvent {
    TTableLocation Place;
    TTableValues Table;
    bool operator==(const TTableReadEvent&) const = default;
};
struct TTableWritten {
    TTableLocation Place;
    std::optional<TTableValues> Before;
    TTableValues After;
    bool operator==(const TTableWritten&) const = default;
};
// The instrument's table read back and compared with the one it should hold.
struct TTableVerified {
    TTableLocation Place;
    TTableValues Expected;
    TTableValues Found;
    bool Passed() const { return Expected == Found; }
    bool operator==(const TTableVerified&) const = default;
};
// A reference point stored to the table being built: the gap, the mean code rounded, how many readings
// made it, their sigma in percent of the mean, and whether "Filter" trimmed them.
struct TReferencePoint {
    std::uint16_t Gap = 0;
    std::uint16_t Code = 0;
    int Readings = 0;
    double SigmaPercent = 0;
    bool Filtered = false;
    bool operator==(const TReferencePoint&) const = default;
};
struct TArchivePageRead {
    int Page = 0;
    std::vector<std::uint16_t> Values;
    bool operator==(const TArchivePageRead&) const = default;
};
// Something that did not work: what was tried ("settings write", "table read", ...) and why not.
struct TFailure {
    QString Operation;
    QString Reason;
    bool operator==(const TFailure&) const = default;
};

using TServiceEvent = std::variant<TSessionStarted, TSessionEnded, TIdentityReadEvent, TIdentityWritten, TSettingsReadEvent,
                                   TSettingsWritten, TTableReadEvent, TTableWritten, TTableVerified, TReferencePoint,
                                   TArchivePageRead, TFailure>;

// The kind names the database, spool and export use, one per alternative of TServiceEvent.
QString EventKind(const TServiceEvent& event);

// One record as it is kept: its own id (a UUID), its session's, its place in the session, when it happened.
struct TServiceRecord {
    QString Id;
    QString SessionId;
    int Sequence = 0;
    QDateTime Time;  // UTC
    TServiceEvent Event;
    bool operator==(const TServiceRecord&) const = default;
};

// The JSON form: {"id", "session", "seq", "time", "kind", and the event's own fields}. Throws TRecordsError
// for an object that is no record.
QJsonObject RecordToJson(const TServiceRecord& record);
TServiceRecord RecordFromJson(const QJsonObject& object);
// One line of JSON Lines, without the newline.
QByteArray RecordLine(const TServiceRecord& record);
TServiceRecord RecordFromLine(const QByteArray& line);

// A time as the records keep it: ISO 8601 in UTC with milliseconds, which sorts as text in time order.
QString RecordTime(const QDateTime& time);
