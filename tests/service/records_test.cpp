// The service records on the real databases: an SQLite file, and a PostgreSQL server the tests start
// themselves. Sessions recorded through the recorder and read back, as found and as left, the spool while
// the database cannot be written, several writers at once, the schema's migration and the certificate.
#include "service/Certificate.h"
#include "service/RecordSpool.h"
#include "service/RecordStore.h"
#include "service/ServiceRecorder.h"
#include "service/SessionReport.h"

#include "tests/support/PostgresServer.h"
#include "tests/support/Program.h"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An environment variable set (or removed) for the object's life.
class TEnvironmentVariable {
public:
    // The current value is taken before anything changes, so the destructor can restore the former
    // state exactly, whether it was set or unset.
    TEnvironmentVariable(const char* name, const std::optional<std::string>& value)
        : Name(name)
    {
        // The value is copied into Old before setenv runs, since setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name))
            Old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Restores in reverse order of construction, which lets nested objects for the same variable,
    // as in the location test below, unwind correctly.
    ~TEnvironmentVariable()
    {
        if (Old)
            setenv(Name, Old->c_str(), 1);
        else
            unsetenv(Name);
    }
    // Not copyable, since each copy would restore the variable again.
    TEnvironmentVariable(const TEnvironmentVariable&) = delete;
    TEnvironmentVariable& operator=(const TEnvironmentVariable&) = delete;

private:
    // The caller's pointer is kept as it is, so it must outlive the object; every use here passes
    // a string literal.
    const char* Name;
    std::optional<std::string> Old;
};

// A connection of the test's own, beside the program's, for what the program never does: building an old
// schema, holding the database locked.
class TRawConnection {
public:
    // Qt keys connections by name, and reusing a name would replace an open connection, so the
    // counter makes each name unique. A failed open is added as a test failure without throwing,
    // and later statements then fail visibly.
    explicit TRawConnection(const TRecordsLocation& location)
        : Name("raw-" + QString::number(++Count))
    {
        const bool sqlite = location.Kind == TRecordsLocation::TKind::SQLite;
        QSqlDatabase db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", Name);
        // SQLite takes the file path as its database name; PostgreSQL needs host, port, user and
        // database, and no password is set here.
        db.setDatabaseName(sqlite ? location.Path : location.Database);
        if (!sqlite) {
            db.setHostName(location.Host);
            db.setPort(location.Port);
            db.setUserName(location.User);
        }
        if (!db.open())
            ADD_FAILURE() << db.lastError().text().toStdString();
    }
    // Closes before removeDatabase; the false argument keeps database() from opening the
    // connection just to close it.
    ~TRawConnection()
    {
        QSqlDatabase::database(Name, false).close();
        QSqlDatabase::removeDatabase(Name);
    }
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    // Without values the statement runs as it is; with values it is prepared and the values are
    // bound by position, in the order given.
    void Execute(const QString& statement, const QVariantList& values = {})
    {
        QSqlQuery query(QSqlDatabase::database(Name, false));
        bool done = false;
        if (values.isEmpty()) {
            done = query.exec(statement);
        } else {
            done = query.prepare(statement);
            for (const QVariant& value : values)
                query.addBindValue(value);
            // A failed prepare leaves done false and skips exec.
            done = done && query.exec();
        }
        // A failed statement is a test expectation rather than an exception, so the test goes on.
        EXPECT_TRUE(done) << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }

private:
    // Shared by every connection in the process; each one is made on the test's own thread.
    static inline int Count = 0;
    QString Name;
};

enum class TBackend { SQLite, PostgreSQL };

// The database a test writes to, and how it is made unwritable for a while: SQLite's file held locked by
// another writer (root can write a read-only file), the PostgreSQL server stopped.
class TDatabase {
public:
    // PostgreSQL gets a fresh server and its URL for each test, and SQLite a file path under the
    // object's temporary folder.
    explicit TDatabase(TBackend backend)
    {
        if (backend == TBackend::PostgreSQL) {
            Server = std::make_unique<TPostgresServer>();
            Text = QString::fromStdString(Server->Url());
        } else {
            Text = QString::fromStdString(Folder.File("records/records.sqlite"));
        }
    }

    // The text form, as it is passed to the other program on its command line.
    const QString& LocationText() const { return Text; }
    // Parsed from the text on each call, so each caller gets its own location.
    TRecordsLocation Location() const { return TRecordsLocation::FromText(Text); }

    // For SQLite an exclusive transaction on a second connection keeps every other writer out
    // until Restore rolls it back.
    void MakeUnwritable()
    {
        if (Server) {
            Server->Stop();
            return;
        }
        // The file must be there to be locked.
        TRecordStore{Location()};
        Holder = std::make_unique<TRawConnection>(Location());
        Holder->Execute("BEGIN EXCLUSIVE");
    }
    // Called only after MakeUnwritable, since for SQLite it uses Holder.
    void Restore()
    {
        if (Server) {
            Server->Start();
            return;
        }
        // The rollback releases the lock before the connection is closed and removed.
        Holder->Execute("ROLLBACK");
        Holder.reset();
    }

private:
    // Declared first, so the folder exists when the constructor names a file in it and is removed
    // only after Holder's connection is closed.
    TTempFolder Folder;
    std::unique_ptr<TPostgresServer> Server;
    std::unique_ptr<TRawConnection> Holder;
    QString Text;
};

// The reasons a recorder reported, collected from its thread.
class TFailures {
public:
    // The callback runs on the recorder's thread, so it appends under the lock and wakes any
    // waiter. It holds this, so the TFailures must outlive every recorder it is given to.
    TServiceRecorder::TFailureReport Report()
    {
        return [this](const QString& reason) {
            const std::lock_guard guard(Lock);
            Reasons.push_back(reason);
            Reported.notify_all();
        };
    }
    // Waits for the first report; false when none comes in a time no healthy run comes near.
    bool WaitForOne()
    {
        std::unique_lock guard(Lock);
        // The predicate form rechecks Reasons after each wake, so a report made before the wait is
        // found at once and spurious wakes are ignored.
        return Reported.wait_for(guard, std::chrono::seconds(60), [this] { return !Reasons.empty(); });
    }
    // A copy taken under the lock, so the caller can look at it while reports keep coming.
    std::vector<QString> All()
    {
        const std::lock_guard guard(Lock);
        return Reasons;
    }

private:
    std::mutex Lock;
    std::condition_variable Reported;
    std::vector<QString> Reasons;
};

// Serial 4711 is the number the filter and certificate tests look for, against 815.
const TIdentity Identity{48, 12, 3, 4711};
const TSettings SettingsFound{3, 0x0F, 2, 30};
// Found and left differ in their first and last fields, so confusing as-found with as-left shows.
const TSettings SettingsLeft{5, 0x0F, 2, 60};
// Table 2 of part 48; TableName(Place) names it in the summaries.
const TTableLocation Place = TableLocation(48, 2);
// Values that occur nowhere else on a certificate, so that finding one there means finding its entry.
const TTableValues TableFound{0, {{10011, 20011}, {10012, 20012}, {10013, 20013}}};
// One entry of TableFound is kept unchanged and a fourth is added, so CompareTables gives changed,
// changed, unchanged, changed.
const TTableValues TableLeft{1, {{30011, 40011}, {30012, 40012}, {10013, 20013}, {30014, 40014}}};

// A whole service session: read everything, build the table from reference points, write, verify, harvest.
std::vector<TServiceEvent> ServiceSession()
{
    std::vector<TServiceEvent> events{TIdentityReadEvent{Identity}, TSettingsReadEvent{SettingsFound},
                                      TTableReadEvent{Place, TableFound}};
    for (const TTableEntry& entry : TableLeft.Entries)
        events.push_back(TReferencePoint{entry.Gap, entry.Code, 20, 0.125, entry.Code % 2 == 0});
    // A failed settings write comes before the successful one, and the session ends with archive
    // pages 0 and 1, which the summary lists as harvested.
    events.insert(events.end(), {TFailure{"settings write", "the instrument did not answer"},
                                 TSettingsWritten{SettingsFound, SettingsLeft}, TTableWritten{Place, TableFound, TableLeft},
                                 TTableVerified{Place, TableLeft, TableLeft}, TArchivePageRead{0, {1, 2, 3}},
                                 TArchivePageRead{1, {65535, 0}}});
    return events;
}

// The recorder is destroyed on return. ExpectComplete later finds a closing record last although
// EndSession is not called here, so destruction must end the session.
QString RecordSession(const TRecordsLocation& location, const std::vector<TServiceEvent>& events,
                      TFailures& failures)
{
    TServiceRecorder recorder(location, failures.Report());
    // Front end, port and device land in the session's opening record.
    const QString id = recorder.BeginSession("cli", "/dev/ttyUSB0", "FT232R USB UART");
    for (const TServiceEvent& event : events)
        recorder.Record(event);
    return id;
}

std::vector<TServiceEvent> EventsOf(const TSessionRecords& session)
{
    std::vector<TServiceEvent> events;
    for (const TServiceRecord& record : session.Records)
        events.push_back(record.Event);
    return events;
}

// Every record of the session once, numbered without a gap from 0, the opening record first.
void ExpectComplete(const TSessionRecords& session, std::size_t count)
{
    // ASSERT returns from this helper only, before the loop could index past the end; the calling
    // test goes on.
    ASSERT_EQ(session.Records.size(), count);
    std::set<QString> ids;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(session.Records[i].Sequence, static_cast<int>(i));
        EXPECT_EQ(session.Records[i].SessionId, session.Id);
        ids.insert(session.Records[i].Id);
    }
    // A duplicated id would leave the set smaller than the count.
    EXPECT_EQ(ids.size(), count);
    EXPECT_TRUE(std::holds_alternative<TSessionStarted>(session.Records.front().Event));
    EXPECT_TRUE(std::holds_alternative<TSessionEnded>(session.Records.back().Event));
}

// Name of the effective user, or an empty string when the password database has no entry for it;
// the opening record must hold the same name.
std::string UserName()
{
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "";
}

// Runs once per backend; the members below are built in their declared order before SetUp.
class RecordsTest : public testing::TestWithParam<TBackend> {
protected:
    // The database is made in SetUp, after the environment members have already been set.
    void SetUp() override { Database = std::make_unique<TDatabase>(GetParam()); }

    // The spool and the default database go to the test's own folders.
    TTempFolder Home;
    // XDG_STATE_HOME and XDG_DATA_HOME point into Home, so the spool and the default database stay
    // inside this test, and the records variable is removed so no outside choice of database
    // applies.
    TEnvironmentVariable State{"XDG_STATE_HOME", Home.File("state")};
    TEnvironmentVariable Data{"XDG_DATA_HOME", Home.File("data")};
    TEnvironmentVariable Chosen{"TRELVO_RECORDS", std::nullopt};
    // Declared after the environment members, so it is destroyed before they are restored.
    std::unique_ptr<TDatabase> Database;
    TFailures Failures;
};

// Readable names for the two parameter instances in the test output.
std::string BackendName(const testing::TestParamInfo<TBackend>& info)
{
    return info.param == TBackend::SQLite ? "SQLite" : "PostgreSQL";
}

// The stored events must equal those given, with the opening and closing records added around
// them. The summary, the single-session lookup and the export must agree with them.
TEST_P(RecordsTest, ServiceSessionIsReadBackAsRecorded)
{
    const std::vector<TServiceEvent> events = ServiceSession();
    const QString id = RecordSession(Database->Location(), events, Failures);
    EXPECT_TRUE(Failures.All().empty());

    TRecordStore store(Database->Location());
    EXPECT_EQ(store.SchemaVersion(), RecordsSchemaVersion);
    const std::vector<TSessionRecords> sessions = store.Sessions({Identity.SerialNo, std::nullopt});
    ASSERT_EQ(sessions.size(), 1u);
    const TSessionRecords& session = sessions.front();
    EXPECT_EQ(session.Id, id);
    // Two more than the events: the opening record and the closing one.
    ExpectComplete(session, events.size() + 2);
    std::vector<TServiceEvent> recorded = EventsOf(session);
    const auto started = std::get<TSessionStarted>(recorded.front());
    EXPECT_EQ(started.FrontEnd, "cli");
    EXPECT_EQ(started.Port, "/dev/ttyUSB0");
    EXPECT_EQ(started.Device, "FT232R USB UART");
    EXPECT_EQ(started.User.toStdString(), UserName());
    EXPECT_FALSE(started.Machine.isEmpty());
    // Compared without the first and last records, which the recorder added.
    EXPECT_EQ(std::vector<TServiceEvent>(recorded.begin() + 1, recorded.end() - 1), events);

    const TSessionSummary summary = SummarizeSession(session);
    EXPECT_EQ(summary.Identity, Identity);
    EXPECT_EQ(summary.Read, QStringList({"identity", "settings", TableName(Place)}));
    EXPECT_EQ(summary.Written, QStringList({"settings", TableName(Place)}));
    EXPECT_EQ(summary.Verified, QStringList({TableName(Place) + ": passed"}));
    // Harvested lists the archive page numbers that were read.
    EXPECT_EQ(summary.Harvested, std::vector<int>({0, 1}));
    ASSERT_EQ(summary.Failures.size(), 1u);
    EXPECT_EQ(summary.Failures.front().Reason, "the instrument did not answer");
    ASSERT_TRUE(summary.Ended);
    // Ended is set because the recorder closed the session, and the start cannot come after it.
    EXPECT_LE(summary.Started, *summary.Ended);

    EXPECT_EQ(store.Session(id).Records, session.Records);
    // An unknown id throws rather than giving an empty session.
    EXPECT_THROW(store.Session("no-such-session"), TRecordsError);

    QByteArray exported;
    QBuffer output(&exported);
    output.open(QIODevice::WriteOnly);
    // One line per record, each of which must read back through RecordFromLine to the stored
    // record, in the same order.
    store.Export(output);
    const QList<QByteArray> lines = exported.trimmed().split('\n');
    ASSERT_EQ(static_cast<std::size_t>(lines.size()), session.Records.size());
    for (std::size_t i = 0; i < session.Records.size(); ++i)
        EXPECT_EQ(RecordFromLine(lines[static_cast<qsizetype>(i)]), session.Records[i]);
}

// Three sessions are recorded. One is on serial 4711. One has its identity rewritten to 815 and
// counts as 815 only. One has no identity and is found only by the unfiltered and time filters.
TEST_P(RecordsTest, SessionsAreFilteredBySerialNumberAndTime)
{
    // A second back, so all three sessions start after it.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    RecordSession(Database->Location(), {TIdentityReadEvent{Identity}}, Failures);
    TIdentity other = Identity;
    other.SerialNo = 815;
    // A serial number written over the one read: the session is the written number's.
    RecordSession(Database->Location(), {TIdentityReadEvent{Identity}, TIdentityWritten{Identity, other}}, Failures);
    RecordSession(Database->Location(), {}, Failures);

    TRecordStore store(Database->Location());
    struct TCase {
        TSessionFilter Filter;
        std::size_t Sessions;
    };
    const TCase cases[] = {
        {{}, 3},
        {{4711, std::nullopt}, 1},
        {{815, std::nullopt}, 1},
        {{1, std::nullopt}, 0},
        {{std::nullopt, before}, 3},
        {{std::nullopt, QDateTime::currentDateTimeUtc().addSecs(3600)}, 0},
        {{4711, before}, 1},
    };
    // The message shows each filter, with '-' for no start time.
    for (const TCase& c : cases)
        EXPECT_EQ(store.Sessions(c.Filter).size(), c.Sessions)
            << "serial " << c.Filter.SerialNo.value_or(-1) << ", since "
            << (c.Filter.Since ? RecordTime(*c.Filter.Since).toStdString() : "-");
}

// As found is the first read of an item and as left its last successful write. Later reads and
// failed writes change neither. An item only read has no as-left value, and one never touched has
// neither.
TEST_P(RecordsTest, AsFoundIsTheFirstReadAndAsLeftTheLastSuccessfulWrite)
{
    const TTableLocation untouched = TableLocation(48, 5);
    RecordSession(Database->Location(),
                  {TSettingsReadEvent{SettingsFound}, TFailure{"settings write", "no answer"},
                   TSettingsWritten{SettingsFound, SettingsLeft}, TSettingsReadEvent{SettingsLeft},
                   TTableReadEvent{Place, TableFound}, TFailure{"table write", "checksum"},
                   TTableWritten{Place, TableFound, TableLeft}, TTableReadEvent{Place, TableLeft},
                   TTableReadEvent{untouched, TableFound}, TFailure{"table write", "no answer"}},
                  Failures);

    TRecordStore store(Database->Location());
    const std::vector<TSessionRecords> sessions = store.Sessions({});
    ASSERT_EQ(sessions.size(), 1u);
    const TSessionValues values = SessionValues(sessions.front());
    EXPECT_EQ(values.Settings.Found, SettingsFound);
    EXPECT_EQ(values.Settings.Left, SettingsLeft);
    EXPECT_FALSE(values.Identity.Found);
    EXPECT_FALSE(values.Identity.Left);
    // Keyed by location: Place and untouched.
    ASSERT_EQ(values.Tables.size(), 2u);
    EXPECT_EQ(values.Tables.at(Place).Found, TableFound);
    EXPECT_EQ(values.Tables.at(Place).Left, TableLeft);
    EXPECT_EQ(values.Tables.at(untouched).Found, TableFound);
    EXPECT_FALSE(values.Tables.at(untouched).Left);

    // Found and left entries are paired by position, and TableLeft's extra fourth entry counts as
    // changed.
    const std::vector<TTableRowPair> rows = CompareTables(values.Tables.at(Place).Found, values.Tables.at(Place).Left);
    std::vector<bool> changed;
    for (const TTableRowPair& row : rows)
        changed.push_back(row.Changed());
    EXPECT_EQ(changed, std::vector<bool>({true, true, false, true}));
}

// Twelve pages go in three phases: straight to the database, into the spool while it is
// unwritable, then delivered once it is back. All twelve must arrive once and in order, with a
// single failure report.
TEST_P(RecordsTest, RecordsWaitInTheSpoolWhileTheDatabaseCannotBeWrittenAndArriveOnce)
{
    const TRecordsLocation location = Database->Location();
    const QString spool = RecordsSpoolPath(location);
    QString id;
    // Starts at 1 for the opening record; each page adds one, and EndSession one more.
    std::size_t count = 1;
    {
        TServiceRecorder recorder(location, Failures.Report());
        id = recorder.BeginSession("window", "/dev/ttyS0", "");
        const auto record = [&](int page) {
            recorder.Record(TArchivePageRead{page, {static_cast<std::uint16_t>(page)}});
            ++count;
        };
        for (int page = 0; page < 3; ++page)
            record(page);
        // Pushes the first three pages to the database before it is blocked, so they are never in
        // the spool.
        recorder.Flush();
        EXPECT_TRUE(Failures.All().empty());

        Database->MakeUnwritable();
        for (int page = 3; page < 6; ++page)
            record(page);
        // Waits until the failure is reported, so pages 6 to 8 are recorded while the recorder
        // already knows the database is out.
        ASSERT_TRUE(Failures.WaitForOne());
        for (int page = 6; page < 9; ++page)
            record(page);
        recorder.Flush();
        // After this flush, the pages since the failure must be waiting in the spool file.
        EXPECT_FALSE(TRecordSpool(spool).Empty());

        Database->Restore();
        for (int page = 9; page < 12; ++page)
            record(page);
        // Ends after Restore, so the spool can be delivered; the recorder is destroyed at the end
        // of the block, before the spool is checked.
        recorder.EndSession();
        ++count;
    }
    const std::vector<QString> reasons = Failures.All();
    // One reason, although several pages failed: the rest of the same outage is not reported
    // again.
    ASSERT_EQ(reasons.size(), 1u);
    // Which database failed, and where its records are.
    EXPECT_TRUE(reasons.front().startsWith(location.Display() + ": ")) << reasons.front().toStdString();
    EXPECT_TRUE(reasons.front().contains(spool)) << reasons.front().toStdString();

    EXPECT_TRUE(TRecordSpool(spool).Empty());
    TRecordStore store(location);
    const TSessionRecords session = store.Session(id);
    ExpectComplete(session, count);
    // Pages were recorded as 0 to 11, so after the opening record, record i holds page i-1.
    for (std::size_t i = 1; i + 1 < session.Records.size(); ++i)
        EXPECT_EQ(std::get<TArchivePageRead>(session.Records[i].Event).Page, static_cast<int>(i) - 1);
}

// Records left in the spool by one run are delivered by the next recorder before its own, so the
// earlier session is listed first and both are complete.
TEST_P(RecordsTest, RecordsAnEarlierRunLeftInTheSpoolArriveBeforeTheNextRunsOwn)
{
    Database->MakeUnwritable();
    // This recorder is destroyed inside RecordSession while the database is still unwritable.
    const QString earlier = RecordSession(Database->Location(), {TIdentityReadEvent{Identity}}, Failures);
    ASSERT_EQ(Failures.All().size(), 1u);
    // The same spool is checked again after the later run, to show that it was emptied.
    const TRecordSpool spool(RecordsSpoolPath(Database->Location()));
    EXPECT_FALSE(spool.Empty());

    Database->Restore();
    TFailures laterFailures;
    const QString later = RecordSession(Database->Location(), {TSettingsReadEvent{SettingsFound}}, laterFailures);
    EXPECT_TRUE(laterFailures.All().empty());
    EXPECT_TRUE(spool.Empty());
    TRecordStore store(Database->Location());
    const std::vector<TSessionRecords> sessions = store.Sessions({});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].Id, earlier);
    EXPECT_EQ(sessions[1].Id, later);
    for (const TSessionRecords& session : sessions)
        ExpectComplete(session, 3);
}

// Eight recorders in this process and three sessions from another process write at the same time,
// and every session must come out complete, with nothing lost or duplicated.
TEST_P(RecordsTest, EightWritersAndAnotherProgramLoseAndDuplicateNothing)
{
    constexpr int Writers = 8;
    constexpr int PagesPerSession = 25;
    constexpr int OtherSessions = 3;
    // The other program's database is the same, but not reached through this process's connections.
    TProgram other(BuiltProgram("tests", "records_writer"),
                   {Database->LocationText().toStdString(), std::to_string(OtherSessions), std::to_string(PagesPerSession)});
    // The other program is started first, so its writes overlap the threads'.
    ASSERT_TRUE(other.Started());
    std::vector<std::thread> writers;
    for (int writer = 0; writer < Writers; ++writer)
        writers.emplace_back([&, writer] {
            // All threads report into the same Failures, whose callback takes its lock.
            TServiceRecorder recorder(Database->Location(), Failures.Report());
            recorder.BeginSession("window", "/dev/ttyUSB" + QString::number(writer), "");
            for (int page = 0; page < PagesPerSession; ++page)
                recorder.Record(TArchivePageRead{page, {static_cast<std::uint16_t>(writer)}});
        });
    for (std::thread& writer : writers)
        writer.join();
    // Awaited only after the threads have joined; a nonzero exit shows the other program's error
    // output.
    EXPECT_EQ(other.Finish(), 0) << other.StandardError;
    EXPECT_TRUE(Failures.All().empty());

    TRecordStore store(Database->Location());
    const std::vector<TSessionRecords> sessions = store.Sessions({});
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(Writers + OtherSessions));
    // 25 pages plus the opening and closing records: 27 each.
    for (const TSessionRecords& session : sessions)
        ExpectComplete(session, PagesPerSession + 2);
}

// The first schema as the first program that kept records made it, and a session recorded in it.
void MakeFirstSchema(TRawConnection& raw, const TServiceRecord& started, const TServiceRecord& identity)
{
    // Builds version 1 by hand. Its sessions table has no serial-number column, and each record
    // keeps its event's line as payload.
    for (const char* statement :
         {"CREATE TABLE schema_info (version INTEGER NOT NULL)", "INSERT INTO schema_info (version) VALUES (1)",
          "CREATE TABLE sessions (id TEXT PRIMARY KEY, started TEXT NOT NULL, ended TEXT, front_end TEXT NOT NULL, "
          "machine TEXT NOT NULL, user_name TEXT NOT NULL, port TEXT NOT NULL, device TEXT NOT NULL)",
          "CREATE INDEX sessions_started ON sessions (started)",
          "CREATE TABLE records (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, "
          "at TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL)",
          "CREATE INDEX records_session ON records (session_id, seq)"})
        raw.Execute(statement);
    // The session row leaves ended NULL and takes the opening record's time as its start.
    raw.Execute("INSERT INTO sessions VALUES (?, ?, NULL, 'window', 'bench-1', 'tech', '/dev/ttyS0', '')",
                {started.SessionId, RecordTime(started.Time)});
    // The payload is the same line RecordLine writes, so the events can be read back after
    // migration.
    for (const TServiceRecord& record : {started, identity})
        raw.Execute("INSERT INTO records VALUES (?, ?, ?, ?, ?, ?)",
                    {record.Id, record.SessionId, record.Sequence, RecordTime(record.Time), EventKind(record.Event),
                     QString::fromUtf8(RecordLine(record))});
}

// A version-1 database is migrated to version 2 with its records kept, and opening it again leaves
// it at 2. A version above 2 is refused by the store, and a recorder then keeps its records in the
// spool.
TEST_P(RecordsTest, FirstSchemaIsMigratedAndANewerOneRefused)
{
    // A fixed time with milliseconds, so stored times must keep milliseconds for the records to
    // compare equal.
    const QDateTime then = QDateTime::fromString("2025-03-04T05:06:07.089Z", Qt::ISODateWithMs);
    const TServiceRecord started{"r-1", "s-1", 0, then, TSessionStarted{"window", "bench-1", "tech", "/dev/ttyS0", ""}};
    const TServiceRecord identity{"r-2", "s-1", 1, then.addSecs(1), TIdentityReadEvent{Identity}};
    // The raw connection opens the file directly, so its folder has to exist first.
    if (GetParam() == TBackend::SQLite)
        std::filesystem::create_directories(std::filesystem::path(Database->Location().Path.toStdString()).parent_path());
    {
        // Closed at the end of the block, before the store opens the same database.
        TRawConnection raw(Database->Location());
        MakeFirstSchema(raw, started, identity);
    }
    {
        TRecordStore store(Database->Location());
        EXPECT_EQ(store.SchemaVersion(), 2);
        // Version 2's serial number, filled in from the records the first version kept.
        const std::vector<TSessionRecords> sessions = store.Sessions({Identity.SerialNo, std::nullopt});
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions.front().Records, std::vector<TServiceRecord>({started, identity}));
    }
    // Opened again, it is left as it is.
    EXPECT_EQ(TRecordStore(Database->Location()).SchemaVersion(), 2);

    // A temporary connection, closed as soon as the update has run.
    TRawConnection(Database->Location()).Execute("UPDATE schema_info SET version = 3");
    try {
        TRecordStore store(Database->Location());
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const TRecordsError& error) {
        // Only the part of the message that names both versions is matched.
        EXPECT_NE(std::string(error.what()).find("schema version 3, newer than this program knows (2)"),
                  std::string::npos)
            << error.what();
    }
    // A recorder keeps its records in the spool, and says why once.
    RecordSession(Database->Location(), {TIdentityReadEvent{Identity}}, Failures);
    ASSERT_EQ(Failures.All().size(), 1u);
    EXPECT_TRUE(Failures.All().front().contains("newer than this program knows"));
    EXPECT_FALSE(TRecordSpool(RecordsSpoolPath(Database->Location())).Empty());
}

// The words of a PDF as pdftotext finds them.
std::string PdfText(const std::string& path)
{
    // -layout keeps the page's arrangement, and "-" sends the text to standard output.
    TProgram extract("/usr/bin/pdftotext", {"-layout", path, "-"});
    EXPECT_EQ(extract.Finish(), 0) << extract.StandardError;
    return extract.StandardOutput;
}

// Two sessions share the serial. Without an id the latest is taken, and with an id that session. A
// serial that does not match throws even when the id is right.
TEST_P(RecordsTest, CertificateShowsTheInstrumentAndEveryEntryAsFoundAndAsLeft)
{
    RecordSession(Database->Location(), {TIdentityReadEvent{Identity}}, Failures);
    const QString id = RecordSession(Database->Location(), ServiceSession(), Failures);
    TRecordStore store(Database->Location());
    const TSessionRecords session = CertificateSession(store, Identity.SerialNo, "");
    EXPECT_EQ(session.Id, id);  // the latest
    EXPECT_EQ(CertificateSession(store, Identity.SerialNo, id).Id, id);
    EXPECT_THROW(CertificateSession(store, 815, ""), TRecordsError);
    EXPECT_THROW(CertificateSession(store, 815, id), TRecordsError);

    TTempFolder folder;
    const std::string path = folder.File("certificate.pdf");
    WriteCertificate(session, QString::fromStdString(path));
    const QString text = QString::fromStdString(PdfText(path));
    // Whole-word match with the word escaped, so a number is not found inside a longer one.
    const auto shows = [&](const QString& word) {
        return text.contains(QRegularExpression("\\b" + QRegularExpression::escape(word) + "\\b"));
    };
    EXPECT_TRUE(text.contains("Calibration certificate")) << text.toStdString();
    EXPECT_TRUE(shows("4711")) << text.toStdString();
    EXPECT_TRUE(shows(QString::fromStdString(UserName())));
    // Entries of both tables must appear, including the one they share.
    for (const TTableValues* table : {&TableFound, &TableLeft})
        for (const TTableEntry& entry : table->Entries) {
            EXPECT_TRUE(shows(QString::number(entry.Code))) << entry.Code;
            EXPECT_TRUE(shows(QString::number(entry.Gap))) << entry.Gap;
        }
    EXPECT_TRUE(text.contains("passed"));
    EXPECT_TRUE(text.contains("Signature"));

    TProgram info("/usr/bin/pdfinfo", {path});
    EXPECT_EQ(info.Finish(), 0);
    // pdfinfo's page size line must name A4.
    EXPECT_NE(info.StandardOutput.find("(A4)"), std::string::npos) << info.StandardOutput;
}

// Every test of RecordsTest runs once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Databases, RecordsTest, testing::Values(TBackend::SQLite, TBackend::PostgreSQL),
                         BackendName);

// Adds the kinds a service session lacks, with empty optional sides and an empty page, so every
// alternative of TServiceEvent goes through RecordLine and back; the kinds seen must number as
// many as the variant has.
TEST(RecordsCodec, EveryKindComesBackFromItsLineAsItWas)
{
    std::vector<TServiceEvent> events = ServiceSession();
    events.insert(events.end(), {TSessionStarted{"window", "bench-2", "tech", "COM1", "FT232R"}, TSessionEnded{},
                                 TIdentityWritten{std::nullopt, Identity}, TIdentityWritten{Identity, Identity},
                                 TSettingsWritten{std::nullopt, SettingsLeft}, TTableWritten{Place, std::nullopt, TableLeft},
                                 TTableVerified{Place, TableLeft, TableFound}, TArchivePageRead{7, {}}});
    std::set<QString> kinds;
    int sequence = 0;
    for (const TServiceEvent& event : events) {
        // The current time with milliseconds, which the line must keep for the records to compare
        // equal.
        const TServiceRecord record{"id", "session", sequence++, QDateTime::currentDateTimeUtc(), event};
        EXPECT_EQ(RecordFromLine(RecordLine(record)), record) << RecordLine(record).toStdString();
        kinds.insert(EventKind(event));
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<TServiceEvent>);
}

// Each damage changes one part of a valid line and must make the whole line throw: a serial past
// 16 bits, a fraction or a string, month 0, a missing field, an unknown kind, an unreadable time,
// a negative sequence, or cut-off JSON.
TEST(RecordsCodec, ADamagedLineIsRefusedAsAWhole)
{
    const QByteArray good = R"({"id":"r","session":"s","seq":1,"time":"2026-01-02T03:04:05.006Z","kind":"identity_read",)"
                            R"("value":{"part_code":48,"year":12,"month":3,"serial":4711}})";
    ASSERT_EQ(std::get<TIdentityReadEvent>(RecordFromLine(good).Event).Value, Identity);
    const std::pair<QByteArray, QByteArray> damages[] = {
        {"\"serial\":4711", "\"serial\":65536"},
        {"\"serial\":4711", "\"serial\":4711.5"},
        {"\"serial\":4711", "\"serial\":\"4711\""},
        {"\"month\":3", "\"month\":0"},
        {",\"year\":12", ""},
        {"identity_read", "identity_guessed"},
        {"2026-01-02T03:04:05.006Z", "yesterday"},
        {"\"seq\":1", "\"seq\":-1"},
        {"}}", "}"},
    };
    for (const auto& [from, to] : damages) {
        QByteArray line = good;
        // replace changes every occurrence; each text replaced here occurs once in the good line.
        line.replace(from, to);
        EXPECT_THROW(RecordFromLine(line), TRecordsError) << line.toStdString();
    }
}

TEST(RecordsLocation, TextsNameTheirDatabase)
{
    struct TCase {
        QString Text;
        QString Host;
        int Port;
        QString User;
        QString Database;
        QString Display;
    };
    const TCase cases[] = {
        {"postgresql://bench@db.workshop:5433/records", "db.workshop", 5433, "bench", "records",
         "postgresql://bench@db.workshop:5433/records"},
        {"postgres://db.workshop/records", "db.workshop", 0, "", "records", "postgresql://db.workshop/records"},
        {"postgresql://bench:s%40cret@db/records", "db", 0, "bench", "records", "postgresql://bench@db/records"},
        {"postgresql://%2Frun%2Fpg:5432/records", "/run/pg", 5432, "", "records",
         "postgresql://%2Frun%2Fpg:5432/records"},
        {"postgresql://[::1]:5433/records", "::1", 5433, "", "records", "postgresql://[::1]:5433/records"},
        {"postgresql:///records?host=/run/pg&user=bench", "/run/pg", 0, "bench", "records",
         "postgresql://bench@%2Frun%2Fpg/records"},
    };
    for (const TCase& c : cases) {
        const TRecordsLocation location = TRecordsLocation::FromText(c.Text);
        EXPECT_EQ(location.Kind, TRecordsLocation::TKind::PostgreSQL) << c.Text.toStdString();
        EXPECT_EQ(location.Host, c.Host) << c.Text.toStdString();
        EXPECT_EQ(location.Port, c.Port) << c.Text.toStdString();
        EXPECT_EQ(location.User, c.User) << c.Text.toStdString();
        EXPECT_EQ(location.Database, c.Database) << c.Text.toStdString();
        EXPECT_EQ(location.Display(), c.Display) << c.Text.toStdString();
        // The display names the same database again.
        EXPECT_EQ(TRecordsLocation::FromText(location.Display()).Display(), c.Display);
    }
    // The password is percent-decoded, though Display leaves it out.
    EXPECT_EQ(TRecordsLocation::FromText("postgresql://bench:s%40cret@db/records").Password, "s@cret");
}

// Each error must name its reason and must not contain the password.
TEST(RecordsLocation, BadTextsAreRefusedWithTheReasonAndNoPassword)
{
    const std::pair<QString, std::string> cases[] = {
        {"postgresql://bench:secret@db", "names no database"},
        {"postgresql://bench:secret@db:port/records", "no port number"},
        {"postgresql://db:70000/records", "no port number"},
        {"postgresql://db/records?sslmode=require", "unknown setting \"sslmode\""},
        {"postgresql://[::1/records", "unclosed"},
        {"mysql://db/records", "\"mysql\" is no kind of records database"},
        {"", "empty"},
    };
    for (const auto& [text, reason] : cases) {
        try {
            TRecordsLocation::FromText(text);
            ADD_FAILURE() << text.toStdString() << " was taken";
        } catch (const TRecordsError& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
        }
    }
}

// An explicit text wins over the environment variable, which wins over the default file under
// XDG_DATA_HOME; a relative XDG_DATA_HOME is ignored for HOME's .local/share, as the XDG base
// directory rules require.
TEST(RecordsLocation, OptionThenEnvironmentThenTheUsersDataFolder)
{
    TTempFolder home;
    TEnvironmentVariable data("XDG_DATA_HOME", home.File("data"));
    {
        TEnvironmentVariable chosen("TRELVO_RECORDS", std::nullopt);
        EXPECT_EQ(ChooseRecordsLocation("").Path.toStdString(), home.File("data/trelvo/records.sqlite"));
        EXPECT_EQ(ChooseRecordsLocation("postgresql://db/r").Display(), "postgresql://db/r");
    }
    {
        TEnvironmentVariable chosen("TRELVO_RECORDS", "postgresql://db/workshop");
        EXPECT_EQ(ChooseRecordsLocation("").Display(), "postgresql://db/workshop");
        EXPECT_EQ(ChooseRecordsLocation(QString::fromStdString(home.File("own.sqlite"))).Path.toStdString(),
                  home.File("own.sqlite"));
    }
    {
        TEnvironmentVariable relative("XDG_DATA_HOME", "relative/data");
        TEnvironmentVariable userHome("HOME", home.Path());
        EXPECT_EQ(DefaultRecordsPath().toStdString(), home.File(".local/share/trelvo/records.sqlite"));
    }
}

// The default database and the two folders above it must be private to the user: 0600 for the
// file, 0700 for each folder.
TEST(RecordsStorage, TheDefaultDatabaseIsTheUsersAlone)
{
    TTempFolder home;
    TEnvironmentVariable data("XDG_DATA_HOME", home.File("data"));
    TEnvironmentVariable chosen("TRELVO_RECORDS", std::nullopt);
    TRecordStore store(ChooseRecordsLocation(""));
    for (const auto& [path, mode] : {std::pair{home.File("data/trelvo/records.sqlite"), 0600},
                                     std::pair{home.File("data/trelvo"), 0700}, std::pair{home.File("data"), 0700}}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        // Masked with 07777 so that only the permission and special bits are compared, not the
        // file type.
        EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode)) << path;
    }
}

// A plain file stands where both the SQLite folder and the state folder would go. One reason must
// say which path blocks, that the spool failed as well, and that the records are lost.
TEST(RecordsRecorder, RecordsThatNeitherDatabaseNorSpoolCanKeepAreReportedLost)
{
    TTempFolder folder;
    // A file where the folders of the database and of the spool would have to be.
    std::ofstream(folder.File("file")) << "in the way\n";
    TEnvironmentVariable state("XDG_STATE_HOME", folder.File("file"));
    TFailures failures;
    RecordSession(TRecordsLocation::FromText(QString::fromStdString(folder.File("file/records.sqlite"))),
                  {TIdentityReadEvent{Identity}}, failures);
    const std::vector<QString> reasons = failures.All();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons.front().contains(QString::fromStdString(folder.File("file")) + " is in the way of a folder"))
        << reasons.front().toStdString();
    EXPECT_TRUE(reasons.front().contains("the spool cannot keep them either")) << reasons.front().toStdString();
    EXPECT_TRUE(reasons.front().endsWith(" records are lost")) << reasons.front().toStdString();
}

// Simulates a program that stopped after storing two records but before emptying the spool, with a
// cut line between entries. Delivery must pass every readable record and move the cut line to a
// .rejected file, and the store must keep each record once.
TEST(RecordsSpool, RedeliveryStoresARecordOnceAndDamagedLinesAreSetAside)
{
    TTempFolder folder;
    TRecordsLocation location = TRecordsLocation::FromText(QString::fromStdString(folder.File("records.sqlite")));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const TServiceRecord started{"r-1", "s-1", 0, now, TSessionStarted{"cli", "m", "u", "p", "d"}};
    const TServiceRecord page{"r-2", "s-1", 1, now, TArchivePageRead{4, {1, 2}}};
    const TServiceRecord ended{"r-3", "s-1", 2, now, TSessionEnded{}};
    TRecordStore store(location);
    store.Insert(started);
    store.Insert(page);

    // A program that stopped after storing two records but before it could empty the spool.
    TRecordSpool spool(QString::fromStdString(folder.File("spool.jsonl")));
    spool.Append({started, page});
    {
        QFile file(spool.Path());
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("{\"id\": \"cut sho\n");
    }
    spool.Append({ended});
    std::vector<TServiceRecord> delivered;
    // Returns the count delivered: three, the cut line not counted.
    EXPECT_EQ(spool.Deliver([&](const TServiceRecord& record) {
                  delivered.push_back(record);
                  // started and page are inserted a second time here, which must not duplicate
                  // them in the session checked below.
                  store.Insert(record);
              }),
              3);
    EXPECT_EQ(delivered, std::vector<TServiceRecord>({started, page, ended}));
    EXPECT_TRUE(spool.Empty());
    QFile rejected(spool.Path() + ".rejected");
    ASSERT_TRUE(rejected.open(QIODevice::ReadOnly));
    EXPECT_EQ(rejected.readAll(), "{\"id\": \"cut sho\n");
    EXPECT_EQ(store.Session("s-1").Records, std::vector<TServiceRecord>({started, page, ended}));

    // A delivery that stops keeps the rest in order.
    spool.Append({started, page, ended});
    int calls = 0;
    EXPECT_THROW(spool.Deliver([&](const TServiceRecord&) {
                     if (++calls == 2)
                         throw TRecordsError("gone");
                 }),
                 TRecordsError);
    std::vector<TServiceRecord> rest;
    spool.Deliver([&](const TServiceRecord& record) { rest.push_back(record); });
    EXPECT_EQ(rest, std::vector<TServiceRecord>({page, ended}));
}

// A role with a password is made through the owner's connection. Each way of giving the password
// must connect, and a missing or wrong one must fail with an error that names the user but never
// the password.
TEST(RecordsPostgreSQL, PasswordsComeFromTheAddressOrLibpqsOwnPlacesAndAreNeverShown)
{
    TPostgresServer server;
    TTempFolder folder;
    const TRecordsLocation owner = TRecordsLocation::FromText(QString::fromStdString(server.Url()));
    TRawConnection(owner).Execute("CREATE ROLE bench LOGIN PASSWORD 'bench-secret' SUPERUSER");
    const std::string benchUrl = server.Url("bench");
    const std::string passFile = folder.File("pgpass");
    std::ofstream(passFile) << "*:*:*:bench:bench-secret\n";
    // libpq ignores a password file that others can read, so its mode is set to 0600.
    chmod(passFile.c_str(), 0600);

    struct TCase {
        const char* Name;
        std::string Url;
        std::optional<std::string> Password;
        std::optional<std::string> PassFile;
        bool Connects;
    };
    // Puts the password after the user name, reusing the part of the bench URL after '@'.
    const std::string urlWithPassword = "postgresql://bench:bench-secret@" + benchUrl.substr(benchUrl.find('@') + 1);
    const TCase cases[] = {
        {"in the address", urlWithPassword, std::nullopt, std::nullopt, true},
        {"PGPASSWORD", benchUrl, "bench-secret", std::nullopt, true},
        {"password file", benchUrl, std::nullopt, passFile, true},
        {"none", benchUrl, std::nullopt, folder.File("missing"), false},
        {"wrong", "postgresql://bench:wrong-secret@" + benchUrl.substr(benchUrl.find('@') + 1), std::nullopt,
         folder.File("missing"), false},
    };
    for (const TCase& c : cases) {
        // Both variables are set or removed for each case; a missing PGPASSFILE path keeps libpq
        // away from the user's own password file.
        TEnvironmentVariable password("PGPASSWORD", c.Password);
        TEnvironmentVariable file("PGPASSFILE", c.PassFile);
        const TRecordsLocation location = TRecordsLocation::FromText(QString::fromStdString(c.Url));
        // Display must hide the password even when the URL carries one.
        EXPECT_FALSE(location.Display().contains("secret")) << c.Name;
        try {
            TRecordStore store(location);
            EXPECT_TRUE(c.Connects) << c.Name;
        } catch (const TRecordsError& error) {
            EXPECT_FALSE(c.Connects) << c.Name << ": " << error.what();
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("bench@"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
