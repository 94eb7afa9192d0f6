// Where the service records live and how they are stored: an SQLite file of the user's own by default, or a
// workshop's PostgreSQL server, both through Qt SQL with one schema that carries its version and is migrated
// forward when a newer program opens it. Every record is stored in a transaction of its own, and a record
// whose id is already there is left as it is, so that delivering it again changes nothing.
#pragma once

#include "service/ServiceRecords.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

class QIODevice;

struct TRecordsLocation {
    enum class TKind { SQLite, PostgreSQL };
    TKind Kind = TKind::SQLite;
    QString Path;  // SQLite: the database file
    // PostgreSQL: empty values leave the choice to libpq (its socket folder, port 5432, the login name). A host
    // that begins with "/" is the folder of the server's Unix socket. With no password libpq looks in
    // PGPASSWORD and ~/.pgpass itself.
    QString Host;
    int Port = 0;
    QString User;
    QString Password;
    QString Database;

    // "postgresql://[user[:password]@][host][:port]/dbname[?host=/socket/folder&port=N]" (also "postgres://"),
    // percent-encoding allowed in every part, or the path of an SQLite file. Throws TRecordsError with the
    // reason for anything else; the message never repeats a password.
    static TRecordsLocation FromText(const QString& text);
    // The location as it may be shown and logged: the file, or the URL without its password.
    QString Display() const;
};

// The default database: $XDG_DATA_HOME/trelvo/records.sqlite, ~/.local/share/trelvo/records.sqlite without it.
QString DefaultRecordsPath();
// The location a front end uses: `option` (--records, the window's setting) when given, else TRELVO_RECORDS
// when set, else the default file. Throws TRecordsError for a text that names no location.
TRecordsLocation ChooseRecordsLocation(const QString& option);
// The spool file where records wait while the location cannot be written: one per location, under
// $XDG_STATE_HOME/trelvo (~/.local/state/trelvo without it).
QString RecordsSpoolPath(const TRecordsLocation& location);

// The schema this program writes. Version 1: sessions and records; version 2: the instrument's serial number
// on each session, indexed, for finding an instrument's sessions without reading every record.
constexpr int RecordsSchemaVersion = 2;

// Which sessions to list: all of them, or those of one serial number, or those begun at or after a time.
struct TSessionFilter {
    std::optional<int> SerialNo;
    std::optional<QDateTime> Since;
};

// A session and its records in the order they were made.
struct TSessionRecords {
    QString Id;
    std::vector<TServiceRecord> Records;
};

class TRecordStore {
public:
    // Connects (an SQLite file and its folders are made, private to the user, when missing) and brings the
    // schema up to this program's version. Throws TRecordsError when the database cannot be reached or
    // written, or when its schema is newer than this program knows.
    explicit TRecordStore(const TRecordsLocation& location);
    ~TRecordStore();
    TRecordStore(const TRecordStore&) = delete;
    TRecordStore& operator=(const TRecordStore&) = delete;

    const TRecordsLocation& Location() const { return Where; }
    int SchemaVersion();

    // Stores the record in one transaction, with the session's summary row; a record whose id is already
    // stored is left alone. Throws TRecordsError when it cannot be stored.
    void Insert(const TServiceRecord& record);

    // The sessions that pass the filter, oldest first, with their records.
    std::vector<TSessionRecords> Sessions(const TSessionFilter& filter);
    // One session's records; throws TRecordsError when there is no such session.
    TSessionRecords Session(const QString& sessionId);
    // Every record, session by session, oldest first, as JSON Lines.
    void Export(QIODevice& output);

private:
    void Connect();
    void Migrate();
    std::vector<TServiceRecord> RecordsOf(const QString& sessionId);

    TRecordsLocation Where;
    QString ConnectionName;
};
