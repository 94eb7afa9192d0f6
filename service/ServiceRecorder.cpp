/*
 * Turns events into numbered, timestamped records and passes them to one writer thread. Callers
 * only append to Queue under Lock and signal Changed. Run takes the whole queue as one batch,
 * releases the lock, and Deliver writes the batch to the database. When the database fails, or its
 * retry wait has not yet run out, Deliver appends the batch to the spool instead. Once a
 * connection works, spooled records are sent before any new batch, so records keep their order.
 * Flush treats an empty queue together with a cleared Busy flag as nothing left in hand.
 */
#include "service/ServiceRecorder.h"

#include <QSysInfo>
#include <QUuid>

#include <pwd.h>
#include <unistd.h>

namespace {

// After a failure the database is tried again no sooner than this, so that a server that does not answer costs
// one wait now and then rather than one per record.
constexpr auto RetryInterval = std::chrono::seconds(2);

// Record and session ids are random UUIDs written without braces, not counters.
QString NewId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Gives the effective user's login name from the password database. It falls back to the numeric
// uid as text when the lookup fails or finds no entry.
QString UserName()
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(geteuid());
}

}  // namespace

// Writer is the last member declared, so the thread starts only after the location, spool, lock
// and flags it reads are initialised.
TServiceRecorder::TServiceRecorder(const TRecordsLocation& location, TFailureReport reportFailure)
    : Location(location), ReportFailure(std::move(reportFailure)), Spool(RecordsSpoolPath(location)),
      Writer(&TServiceRecorder::Run, this)
{
}

TServiceRecorder::~TServiceRecorder()
{
    // Closing the session first queues its session_ended record, so the thread stores that record
    // before it sees Stopping.
    EndSession();
    {
        const std::lock_guard guard(Lock);
        Stopping = true;
    }
    Changed.notify_all();
    Writer.join();
}

QString TServiceRecorder::BeginSession(const QString& frontEnd, const QString& port, const QString& device)
{
    // Called before the lock is taken because EndSession takes Lock itself. When no session is
    // open, Enqueue drops its session_ended record.
    EndSession();
    const std::lock_guard guard(Lock);
    SessionId = NewId();
    // Each session numbers its records from 0, and the session_started record takes number 0.
    Sequence = 0;
    Queue.push_back({NewId(), SessionId, Sequence++, QDateTime::currentDateTimeUtc(),
                     TSessionStarted{frontEnd, QSysInfo::machineHostName(), UserName(), port, device}});
    Changed.notify_all();
    return SessionId;
}

void TServiceRecorder::Record(TServiceEvent event)
{
    if (std::holds_alternative<TSessionStarted>(event) || std::holds_alternative<TSessionEnded>(event))
        return;  // BeginSession and EndSession make these
    const std::lock_guard guard(Lock);
    Enqueue(std::move(event));
}

void TServiceRecorder::EndSession()
{
    const std::lock_guard guard(Lock);
    Enqueue(TSessionEnded{});
    SessionId.clear();
}

void TServiceRecorder::Enqueue(TServiceEvent event)
{
    // Events that arrive outside a session are dropped, whether after EndSession or before the
    // first BeginSession.
    if (SessionId.isEmpty())
        return;
    Queue.push_back({NewId(), SessionId, Sequence++, QDateTime::currentDateTimeUtc(), std::move(event)});
    Changed.notify_all();
}

void TServiceRecorder::Flush()
{
    std::unique_lock guard(Lock);
    // Busy covers a batch the thread has taken off the queue but not yet stored. Waiting on an
    // empty queue alone would return too early.
    Changed.wait(guard, [this] { return Queue.empty() && !Busy; });
}

void TServiceRecorder::Run()
{
    std::unique_lock guard(Lock);
    for (;;) {
        Changed.wait(guard, [this] { return !Queue.empty() || Stopping; });
        // Waking with nothing queued can only mean Stopping. Records still queued at shutdown are
        // stored before the loop ends.
        if (Queue.empty())
            break;
        std::vector<TServiceRecord> batch(std::make_move_iterator(Queue.begin()), std::make_move_iterator(Queue.end()));
        Queue.clear();
        Busy = true;
        // The lock is released while storing, so callers can keep queuing while the database is
        // slow or does not answer.
        guard.unlock();
        Deliver(batch, false);
        guard.lock();
        Busy = false;
        Changed.notify_all();
    }
    guard.unlock();
    // Records spooled during this run get one last attempt. lastTry ignores the retry wait, and an
    // empty batch means only the spool is sent.
    if (Spooled) {
        std::vector<TServiceRecord> none;
        Deliver(none, true);
    }
    // The connection belongs to this thread and goes with it.
    Store.reset();
}

void TServiceRecorder::Deliver(std::vector<TServiceRecord>& records, bool lastTry)
{
    std::size_t stored = 0;
    QString databaseFailure;
    // While a failed connection's wait has not run out, the database is skipped. The batch goes
    // straight to the spool and no new failure is reported.
    if (Store || lastTry || std::chrono::steady_clock::now() >= NextTry) {
        try {
            if (!Store)
                Store = std::make_unique<TRecordStore>(Location);
            // Spooled records go first, so newer records never get ahead of them. SpoolToDeliver
            // starts true to pick up records left by an earlier run.
            if (SpoolToDeliver) {
                Spool.Deliver([this](const TServiceRecord& record) { Store->Insert(record); });
                SpoolToDeliver = false;
            }
            for (; stored < records.size(); ++stored)
                Store->Insert(records[stored]);
            return;
        } catch (const std::exception& error) {
            // Connected anew at the next try: a connection that failed once (a server restarted) stays broken.
            Store.reset();
            NextTry = std::chrono::steady_clock::now() + RetryInterval;
            databaseFailure = QString::fromStdString(error.what());
        }
    }
    // After a failure partway through, the records before `stored` are already in the database and
    // only the rest are spooled. For example, a batch of 5 that fails on the third record spools
    // 3.
    if (stored == records.size())
        return;
    try {
        Spool.Append({records.begin() + static_cast<std::ptrdiff_t>(stored), records.end()});
        Spooled = true;
        SpoolToDeliver = true;
        if (!databaseFailure.isEmpty())
            Failed(ReportedWaiting, databaseFailure + "; they wait in " + Spool.Path() +
                                        " and go to the database when it can be written again");
    } catch (const std::exception& error) {
        Failed(ReportedLoss, (databaseFailure.isEmpty() ? QString() : databaseFailure + "; ") +
                                 "the spool cannot keep them either: " + QString::fromStdString(error.what()) + "; " +
                                 QString::number(records.size() - stored) + " records are lost");
    }
}

void TServiceRecorder::Failed(bool& reported, const QString& reason)
{
    if (reported)
        return;
    reported = true;
    if (ReportFailure)
        ReportFailure(reason);
}
