// The recorder the workflows and front ends hand their records to. It never holds a session up and never
// throws into it: Record() only queues, and a thread of its own stores each record in its database, or,
// while the database cannot be reached or written, in the spool, from where the records go to the
// database in order once it can be written again.
#pragma once

#include "service/RecordSpool.h"
#include "service/RecordStore.h"
#include "service/ServiceRecords.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TServiceRecorder {
public:
    // Called on the recorder's thread when records first could not go to the database (with where they
    // wait), and when records first could not be kept at all; once each in the recorder's life. The front end logs "> records not saved: REASON".
    using TFailureReport = std::function<void(const QString& reason)>;

    TServiceRecorder(const TRecordsLocation& location, TFailureReport reportFailure);
    // Ends a session still open and waits until every record is stored or spooled; records spooled in this
    // recorder's life get one more try at the database.
    ~TServiceRecorder();
    TServiceRecorder(const TServiceRecorder&) = delete;
    TServiceRecorder& operator=(const TServiceRecorder&) = delete;

    // Opens a session (ending one still open) on `port` with `device` for the front end ("window", "cli"); the
    // machine and the user are this program's. Returns the session's id.
    QString BeginSession(const QString& frontEnd, const QString& port, const QString& device);
    // Records the event in the open session, stamped with the time now. Without an open session nothing is
    // recorded: a front end opens one before it talks to an instrument.
    void Record(TServiceEvent event);
    void EndSession();

    // Waits until every record handed over so far is stored or spooled.
    void Flush();

private:
    void Run();
    void Deliver(std::vector<TServiceRecord>& records, bool lastTry);
    // Reports the reason unless a failure of its kind (records waiting, records lost) was reported before.
    void Failed(bool& reported, const QString& reason);
    // Queues the event in the open session; the caller holds Lock.
    void Enqueue(TServiceEvent event);

    const TRecordsLocation Location;
    const TFailureReport ReportFailure;
    TRecordSpool Spool;

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TServiceRecord> Queue;
    bool Busy = false;
    bool Stopping = false;
    QString SessionId;
    int Sequence = 0;

    // The writer thread's own.
    std::unique_ptr<TRecordStore> Store;
    bool SpoolToDeliver = true;  // records of an earlier run may wait
    bool Spooled = false;
    bool ReportedWaiting = false;
    bool ReportedLoss = false;
    std::chrono::steady_clock::time_point NextTry;

    std::thread Writer;
};
