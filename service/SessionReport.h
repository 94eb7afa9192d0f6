// What a session's records say: the one-line account of the session for the history, and the values as
// found (the session's first read of them) and as left (its last successful write).
#pragma once

#include "service/RecordStore.h"
#include "service/ServiceRecords.h"

#include <QDateTime>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

// "table in block 1 at 0x0100": how a table is named in the history and on the certificate.
QString TableName(const TTableLocation& place);

struct TSessionSummary {
    QString Id;
    QDateTime Started;
    std::optional<QDateTime> Ended;  // none for a session that was cut off
    TSessionStarted Session;
    std::optional<TIdentity> Identity;  // the last one read or written
    // What was done, each thing once in the order first done: "identity", "settings", a table's name; the
    // verifications with their outcome ("table in block 1 at 0x0100: passed"), the archive pages harvested.
    QStringList Read;
    QStringList Written;
    QStringList Verified;
    std::vector<int> Harvested;
    std::vector<TFailure> Failures;
};
// Throws TRecordsError for records that do not begin with their session's opening record.
TSessionSummary SummarizeSession(const TSessionRecords& session);

template <class TValue>
struct TFoundAndLeft {
    std::optional<TValue> Found;  // the first read in the session
    std::optional<TValue> Left;   // the last successful write in the session
};

struct TSessionValues {
    TFoundAndLeft<TIdentity> Identity;
    TFoundAndLeft<TSettings> Settings;
    std::map<TTableLocation, TFoundAndLeft<TTableValues>> Tables;
    std::vector<TReferencePoint> Points;
    std::vector<TTableVerified> Verifications;
};
TSessionValues SessionValues(const TSessionRecords& session);

// A table as found beside the table as left, row by row; a row that only one of them has is changed too.
struct TTableRowPair {
    std::optional<TTableEntry> Found;
    std::optional<TTableEntry> Left;
    bool Changed() const { return Found != Left; }
};
std::vector<TTableRowPair> CompareTables(const std::optional<TTableValues>& found,
                                         const std::optional<TTableValues>& left);
