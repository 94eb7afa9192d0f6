/*
 * Keeps service records in an SQLite file or a PostgreSQL database, with one named connection for
 * each store object. A location is parsed from text, either a postgresql URL or a file path. Its
 * Display text names the database in every error and keys the spool that holds records while the
 * database cannot be written. The constructor connects and then migrates the schema under a write
 * lock. After that, Insert stores one record and updates its session's row in one transaction, and
 * Sessions, Session and Export read records back in session and sequence order.
 */
#include "service/RecordStore.h"

#include "service/RecordSpool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Both schemes are matched case-insensitively in FromText; Display always writes this long form.
const QString PostgresScheme = QStringLiteral("postgresql://");
const QString PostgresShortScheme = QStringLiteral("postgres://");

// How long an SQLite writer waits for another process's transaction, which lasts milliseconds, and how long a
// PostgreSQL connection may take before the server counts as unreachable.
constexpr int SqliteBusyTimeoutMs = 5000;
// This is passed to the driver as connect_timeout, in seconds.
constexpr int PostgresConnectTimeoutS = 5;
// Taken by every PostgreSQL migration, so that two programs opening a fresh database do not both build it.
constexpr qint64 MigrationLockKey = 0x7472656c766f;

// Undoes percent-encoding in URL parts, so "p%40ss" becomes "p@ss". It is called after the text is
// split, so encoded separators never split anything.
QString Decoded(const QString& text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

int PortFromText(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    // toInt fails on empty text too, so "host:" with nothing after the colon is refused.
    if (!ok || port < 1 || port > 65535)
        throw TRecordsError("the records database's port \"" + text.toStdString() + "\" is no port number (1 to 65535)");
    return port;
}

// Parses what follows the scheme as [user[:password]@]host[:port][/dbname][?name=value&...]. For
// example, "u:p%40@[::1]:5433/db?port=6000" gives user u, password "p@", host ::1 and port 6000,
// because query settings are applied last and override the authority.
TRecordsLocation PostgresLocation(const QString& rest)
{
    TRecordsLocation location;
    location.Kind = TRecordsLocation::TKind::PostgreSQL;
    // indexOf gives -1 when there is no '?', and left(-1) keeps the whole text, so main is then
    // all of rest. The same holds for a missing '/' below.
    const qsizetype queryStart = rest.indexOf('?');
    const QString main = rest.left(queryStart);
    const qsizetype pathStart = main.indexOf('/');
    QString authority = main.left(pathStart);
    location.Database = pathStart < 0 ? QString() : Decoded(main.mid(pathStart + 1));

    // The last '@' does the split, so an earlier unencoded '@' stays in the user info.
    const qsizetype at = authority.lastIndexOf('@');
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        // Without a ':' the whole user info is the user, and the password stays empty.
        const qsizetype colon = userInfo.indexOf(':');
        location.User = Decoded(userInfo.left(colon));
        if (colon >= 0)
            location.Password = Decoded(userInfo.mid(colon + 1));
    }
    QString host = authority;
    // Brackets hold an IPv6 address, whose own colons must not be read as the port separator.
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0)
            throw TRecordsError("the records database's address has an unclosed \"[\"");
        host = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(':'))
                throw TRecordsError("the records database's address has text after \"]\"");
            location.Port = PortFromText(after.mid(1));
        }
    } else if (const qsizetype colon = authority.lastIndexOf(':'); colon >= 0) {
        host = authority.left(colon);
        location.Port = PortFromText(authority.mid(colon + 1));
    }
    location.Host = Decoded(host);

    if (queryStart >= 0) {
        // Values are decoded but names are not. A name without '=' gets an empty value, which
        // PortFromText refuses for port. There is no password setting here; an unknown name
        // throws.
        for (const QString& item : rest.mid(queryStart + 1).split('&', Qt::SkipEmptyParts)) {
            const qsizetype equals = item.indexOf('=');
            const QString name = item.left(equals);
            const QString value = equals < 0 ? QString() : Decoded(item.mid(equals + 1));
            if (name == "host")
                location.Host = value;
            else if (name == "port")
                location.Port = PortFromText(value);
            else if (name == "user")
                location.User = value;
            else if (name == "dbname")
                location.Database = value;
            else
                throw TRecordsError("the records database's address has the unknown setting \"" + name.toStdString() +
                                    "\" (known: host, port, user, dbname)");
        }
    }
    // Checked only after the query, since dbname may come from there.
    if (location.Database.isEmpty())
        throw TRecordsError("the records database's address " + location.Display().toStdString() +
                            " names no database: postgresql://[user@]host[:port]/dbname");
    return location;
}

// When the variable is unset, empty or relative, the result is the home folder followed by the
// fallback.
QString EnvironmentFolder(const char* variable, const QString& fallbackUnderHome)
{
    const QString set = qEnvironmentVariable(variable);
    // A relative XDG folder is to be ignored, as the base directory rules say.
    if (!set.isEmpty() && QDir::isAbsolutePath(set))
        return set;
    return QDir::homePath() + "/" + fallbackUnderHome;
}

// The database's own words on one line (libpq adds a hint on a line of its own); the driver's when it has none.
[[noreturn]] void Fail(const QString& what, const QSqlError& error)
{
    const QString detail = (error.databaseText().isEmpty() ? error.driverText() : error.databaseText()).simplified();
    throw TRecordsError((what.isEmpty() ? detail : what + ": " + detail).toStdString());
}

// Runs `work`, naming the database in the message of a failure: every message of the store says which database
// it is about.
template <class TWork>
auto NamingDatabase(const TRecordsLocation& location, TWork&& work) -> decltype(work())
{
    try {
        // Only TRecordsError is rewrapped with the database's name; other exceptions pass through
        // unchanged.
        return work();
    } catch (const TRecordsError& error) {
        throw TRecordsError(location.Display().toStdString() + ": " + error.what());
    }
}

// Values bind to the '?' placeholders in order. Any failure throws TRecordsError through Fail, and
// a successful query comes back positioned before its first row.
QSqlQuery Run(QSqlDatabase& db, const QString& statement, const QVariantList& values = {})
{
    QSqlQuery query(db);
    // PostgreSQL prepares only queries and changes of rows: the rest (BEGIN, CREATE, SET) runs as it is.
    if (values.isEmpty()) {
        if (!query.exec(statement))
            Fail("", query.lastError());
        return query;
    }
    if (!query.prepare(statement))
        Fail("a statement was refused", query.lastError());
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        Fail("", query.lastError());
    return query;
}

// The schema's steps, each taking it from the version before to its own; a step never changes once shipped.
struct TSchemaStep {
    // Statements run in order and Fill runs after them, all inside the one migration transaction.
    QStringList Statements;
    std::function<void(QSqlDatabase&)> Fill;
};

// Replays every identity record into the new serial column. Ordering by session and sequence
// leaves the serial of a session's last identity record. An unreadable payload throws, which rolls
// back the whole migration.
void FillSerialNumbers(QSqlDatabase& db)
{
    QSqlQuery identities = Run(db,
                               "SELECT payload FROM records WHERE kind IN ('identity_read', 'identity_written') "
                               "ORDER BY session_id, seq");
    while (identities.next()) {
        const TServiceRecord record = RecordFromLine(identities.value(0).toByteArray());
        const TIdentity identity = std::holds_alternative<TIdentityReadEvent>(record.Event)
                                       ? std::get<TIdentityReadEvent>(record.Event).Value
                                       : std::get<TIdentityWritten>(record.Event).After;
        Run(db, "UPDATE sessions SET serial = ? WHERE id = ?", {identity.SerialNo, record.SessionId});
    }
}

const std::vector<TSchemaStep>& SchemaSteps()
{
    // steps[v] takes the schema from version v to v + 1, so a new change goes in as a new entry at
    // the end.
    static const std::vector<TSchemaStep> steps{
        {{"CREATE TABLE sessions (id TEXT PRIMARY KEY, started TEXT NOT NULL, ended TEXT, front_end TEXT NOT NULL, "
          "machine TEXT NOT NULL, user_name TEXT NOT NULL, port TEXT NOT NULL, device TEXT NOT NULL)",
          "CREATE INDEX sessions_started ON sessions (started)",
          "CREATE TABLE records (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, "
          "at TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL)",
          "CREATE INDEX records_session ON records (session_id, seq)"},
         {}},
        {{"ALTER TABLE sessions ADD COLUMN serial INTEGER", "CREATE INDEX sessions_serial ON sessions (serial)"},
         FillSerialNumbers},
    };
    return steps;
}

bool IsSqlite(const TRecordsLocation& location)
{
    return location.Kind == TRecordsLocation::TKind::SQLite;
}

}  // namespace

TRecordsLocation TRecordsLocation::FromText(const QString& text)
{
    if (text.startsWith(PostgresScheme, Qt::CaseInsensitive))
        return PostgresLocation(text.mid(PostgresScheme.size()));
    if (text.startsWith(PostgresShortScheme, Qt::CaseInsensitive))
        return PostgresLocation(text.mid(PostgresShortScheme.size()));
    // Any other scheme is refused before the path case, so a URL is never taken as a file name.
    if (text.contains("://"))
        throw TRecordsError("\"" + text.left(text.indexOf("://")).toStdString() +
                            "\" is no kind of records database: give postgresql://[user@]host[:port]/dbname "
                            "or the path of an SQLite file");
    if (text.trimmed().isEmpty())
        throw TRecordsError("the records database's location is empty");
    TRecordsLocation location;
    // A relative path is made absolute against the current directory, so Display and the spool key
    // always name one file.
    location.Path = QFileInfo(text).absoluteFilePath();
    return location;
}

QString TRecordsLocation::Display() const
{
    if (IsSqlite(*this))
        return Path;
    const QByteArray keep = "-._~";
    QString url = PostgresScheme;
    if (!User.isEmpty())
        url += QUrl::toPercentEncoding(User, keep) + "@";
    url += Host.contains(':') && !Host.startsWith('/') ? "[" + Host + "]" : QString(QUrl::toPercentEncoding(Host, keep));
    // Port 0 means none was given, and it is left out.
    if (Port)
        url += ":" + QString::number(Port);
    return url + "/" + QUrl::toPercentEncoding(Database, keep);
}

QString DefaultRecordsPath()
{
    return EnvironmentFolder("XDG_DATA_HOME", ".local/share") + "/trelvo/records.sqlite";
}

// The option comes first, then the environment variable, then the default file. A given source
// that fails to parse throws; it does not fall back to the next one.
TRecordsLocation ChooseRecordsLocation(const QString& option)
{
    if (!option.isEmpty())
        return TRecordsLocation::FromText(option);
    const QString fromEnvironment = qEnvironmentVariable("TRELVO_RECORDS");
    if (!fromEnvironment.isEmpty())
        return TRecordsLocation::FromText(fromEnvironment);
    return TRecordsLocation::FromText(DefaultRecordsPath());
}

QString RecordsSpoolPath(const TRecordsLocation& location)
{
    // The first 16 hex digits of the SHA-256 of Display. Each location thus gets its own spool,
    // and a change of password, which Display leaves out, keeps the same one.
    const QByteArray key =
        QCryptographicHash::hash(location.Display().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return EnvironmentFolder("XDG_STATE_HOME", ".local/state") + "/trelvo/records-spool-" + key + ".jsonl";
}

// The connection name carries a fresh UUID, so several stores in one process keep separate Qt
// connections. Connect must succeed before Migrate runs, because Migrate uses the connection
// Connect registered.
TRecordStore::TRecordStore(const TRecordsLocation& location)
    : Where(location), ConnectionName("trelvo-records-" + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    try {
        NamingDatabase(Where, [this] {
            Connect();
            Migrate();
        });
    } catch (...) {
        // Connect registered the name with addDatabase; removing it here leaves no connection
        // behind after a failed constructor.
        QSqlDatabase::removeDatabase(ConnectionName);
        throw;
    }
}

TRecordStore::~TRecordStore()
{
    // database(name, false) fetches the connection without opening it again; the connection is
    // closed before its name is removed.
    QSqlDatabase::database(ConnectionName, false).close();
    QSqlDatabase::removeDatabase(ConnectionName);
}

void TRecordStore::Connect()
{
    if (IsSqlite(Where)) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", ConnectionName);
        // The folder must exist before the file can be created in it.
        MakeRecordsFolder(QFileInfo(Where.Path).absolutePath());
        // Made here rather than by SQLite so that it is the user's alone from the start; the journal files
        // SQLite adds beside it take its mode.
        const int fd = open(QFile::encodeName(Where.Path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw TRecordsError(std::string("cannot open the file: ") + std::strerror(errno));
        close(fd);
        db.setDatabaseName(Where.Path);
        db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=" + QString::number(SqliteBusyTimeoutMs));
        if (!db.open())
            Fail("cannot open", db.lastError());
        // Write-ahead logging lets readers go on while one program writes.
        Run(db, "PRAGMA journal_mode=WAL");
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", ConnectionName);
    // Fields left empty or 0 are not set on the connection, which leaves them to the driver's
    // defaults.
    if (!Where.Host.isEmpty())
        db.setHostName(Where.Host);
    if (Where.Port)
        db.setPort(Where.Port);
    if (!Where.User.isEmpty())
        db.setUserName(Where.User);
    if (!Where.Password.isEmpty())
        db.setPassword(Where.Password);
    db.setDatabaseName(Where.Database);
    db.setConnectOptions("connect_timeout=" + QString::number(PostgresConnectTimeoutS));
    if (!db.open())
        Fail("cannot connect", db.lastError());
    // The server's notices and warnings (an index that exists already, a shutdown) would reach the log
    // uninvited; its errors come back with the statement that failed.
    Run(db, "SET client_min_messages = ERROR");
}

int TRecordStore::SchemaVersion()
{
    return NamingDatabase(Where, [&] {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        // No row gives 0. Migrate creates the table, so it exists once the constructor has
        // returned.
        QSqlQuery query = Run(db, "SELECT version FROM schema_info");
        return query.next() ? query.value(0).toInt() : 0;
    });
}

void TRecordStore::Migrate()
{
    QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    // The write lock is taken at once, so that two programs that open a fresh database one after the other wait
    // for each other instead of both building it.
    Run(db, IsSqlite(Where) ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        if (!IsSqlite(Where))
            Run(db, "SELECT pg_advisory_xact_lock(?)", {MigrationLockKey});
        // Made inside the transaction, so a rollback undoes it together with the rest.
        Run(db, "CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)");
        QSqlQuery read = Run(db, "SELECT version FROM schema_info");
        const bool stamped = read.next();
        const int version = stamped ? read.value(0).toInt() : 0;
        // Finished before the schema statements run, so the open read holds nothing while they
        // change the schema.
        read.finish();
        // A newer schema is refused, so old code never writes to it.
        if (version > RecordsSchemaVersion)
            throw TRecordsError("the database has schema version " +
                                std::to_string(version) + ", newer than this program knows (" +
                                std::to_string(RecordsSchemaVersion) +
                                "): a newer Trelvo wrote it; use that one, or another database");
        const auto& steps = SchemaSteps();
        // A database stamped 1 runs only steps[1] and later; a fresh one (no row, version 0) runs
        // every step.
        for (int step = version; step < RecordsSchemaVersion; ++step) {
            for (const QString& statement : steps[static_cast<std::size_t>(step)].Statements)
                Run(db, statement);
            if (steps[static_cast<std::size_t>(step)].Fill)
                steps[static_cast<std::size_t>(step)].Fill(db);
        }
        // A fresh database gets its first row. A stamped one is updated only if its version
        // changed, so an up-to-date database has nothing written here.
        if (!stamped)
            Run(db, "INSERT INTO schema_info (version) VALUES (?)", {RecordsSchemaVersion});
        else if (version != RecordsSchemaVersion)
            Run(db, "UPDATE schema_info SET version = ?", {RecordsSchemaVersion});
        Run(db, "COMMIT");
    } catch (...) {
        // Run over a plain query whose result is ignored, so a failing ROLLBACK throws nothing
        // over the first error.
        QSqlQuery(db).exec("ROLLBACK");
        throw;
    }
}

void TRecordStore::Insert(const TServiceRecord& record)
{
    NamingDatabase(Where, [&] {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        // The write lock is taken at the start, so the record and its session update are stored
        // together or not at all.
        Run(db, IsSqlite(Where) ? "BEGIN IMMEDIATE" : "BEGIN");
        try {
            // ON CONFLICT on the record id makes storing the same record twice a no-op, as when a
            // spool is delivered again after a crash.
            const QSqlQuery added = Run(db,
                                        "INSERT INTO records (id, session_id, seq, at, kind, payload) "
                                        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                                        {record.Id, record.SessionId, record.Sequence, RecordTime(record.Time),
                                         EventKind(record.Event), QString::fromUtf8(RecordLine(record))});
            // Only a record that was actually added updates its session, so a repeated record
            // cannot set an older end time or serial.
            if (added.numRowsAffected() > 0) {
                // A session start creates the sessions row. End and identity records update that
                // row, and they change nothing when it does not exist yet.
                if (const auto* started = std::get_if<TSessionStarted>(&record.Event))
                    Run(db,
                        "INSERT INTO sessions (id, started, front_end, machine, user_name, port, device) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                        {record.SessionId, RecordTime(record.Time), started->FrontEnd, started->Machine, started->User,
                         started->Port, started->Device});
                else if (std::holds_alternative<TSessionEnded>(record.Event))
                    Run(db, "UPDATE sessions SET ended = ? WHERE id = ?", {RecordTime(record.Time), record.SessionId});
                else if (const auto* read = std::get_if<TIdentityReadEvent>(&record.Event))
                    Run(db, "UPDATE sessions SET serial = ? WHERE id = ?", {read->Value.SerialNo, record.SessionId});
                else if (const auto* written = std::get_if<TIdentityWritten>(&record.Event))
                    Run(db, "UPDATE sessions SET serial = ? WHERE id = ?", {written->After.SerialNo, record.SessionId});
            }
            Run(db, "COMMIT");
        } catch (...) {
            QSqlQuery(db).exec("ROLLBACK");
            throw;
        }
    });
}

// Returns a session's records in sequence order, decoded from their stored lines; an unreadable
// payload throws from RecordFromLine.
std::vector<TServiceRecord> TRecordStore::RecordsOf(const QString& sessionId)
{
    QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
    QSqlQuery query = Run(db, "SELECT payload FROM records WHERE session_id = ? ORDER BY seq", {sessionId});
    std::vector<TServiceRecord> records;
    while (query.next())
        records.push_back(RecordFromLine(query.value(0).toByteArray()));
    return records;
}

std::vector<TSessionRecords> TRecordStore::Sessions(const TSessionFilter& filter)
{
    return NamingDatabase(Where, [&] {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        // WHERE 1 = 1 lets each filter add an AND clause, and values are appended in the order
        // their placeholders appear.
        QString statement = "SELECT id FROM sessions WHERE 1 = 1";
        QVariantList values;
        if (filter.SerialNo) {
            statement += " AND serial = ?";
            values.append(*filter.SerialNo);
        }
        if (filter.Since) {
            statement += " AND started >= ?";
            values.append(RecordTime(*filter.Since));
        }
        QSqlQuery query = Run(db, statement + " ORDER BY started, id", values);
        QStringList ids;
        // All ids are read before RecordsOf runs its own queries on the same connection.
        while (query.next())
            ids.append(query.value(0).toString());
        std::vector<TSessionRecords> sessions;
        for (const QString& id : ids)
            sessions.push_back({id, RecordsOf(id)});
        return sessions;
    });
}

TSessionRecords TRecordStore::Session(const QString& sessionId)
{
    return NamingDatabase(Where, [&] {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        // A session is known by its sessions row; records alone do not make one.
        QSqlQuery query = Run(db, "SELECT id FROM sessions WHERE id = ?", {sessionId});
        if (!query.next())
            throw TRecordsError("there is no session " + sessionId.toStdString());
        return TSessionRecords{sessionId, RecordsOf(sessionId)};
    });
}

void TRecordStore::Export(QIODevice& output)
{
    NamingDatabase(Where, [&] {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        // The join keeps the records whose session has a row in sessions. They are ordered by the
        // sessions' start, then session id, then sequence within each session.
        QSqlQuery query = Run(db,
                              "SELECT r.payload FROM records r JOIN sessions s ON s.id = r.session_id "
                              "ORDER BY s.started, s.id, r.seq");
        while (query.next()) {
            // Stored as this program wrote it, but read back and written anew so that the export has one form.
            const QByteArray line = RecordLine(RecordFromLine(query.value(0).toByteArray())) + "\n";
            // A short write also counts as a failure.
            if (output.write(line) != line.size())
                throw TRecordsError("the export could not be written to its output: " + output.errorString().toStdString());
        }
    });
}
