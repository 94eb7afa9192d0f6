// The file where records wait while their database cannot be written: JSON Lines, appended in the order
// the records were made and delivered in that order. Several programs may share one spool: a lock file
// beside it lets one of them at a time append or deliver, and what a delivery leaves undelivered replaces
// the spool in one rename, so that a crash part-way neither loses a record nor delivers one twice.
#pragma once

#include "service/ServiceRecords.h"

#include <QString>

#include <functional>
#include <vector>

// Makes `folder` and its missing parents for the records' files; the folders made here are the user's alone.
// Throws TRecordsError with the reason when it cannot.
void MakeRecordsFolder(const QString& folder);

class TRecordSpool {
public:
    explicit TRecordSpool(QString path);

    const QString& Path() const { return File; }

    // Adds the records at the end. Throws TRecordsError when they cannot be written.
    void Append(const std::vector<TServiceRecord>& records);

    // Hands each waiting record to `deliver` in order, until it throws TRecordsError; the rest stay, in order.
    // A line that is no record (a write cut short) is moved aside to PATH.rejected, where it can be looked at.
    // Returns how many records were delivered. Throws TRecordsError when the spool cannot be read or rewritten,
    // and the exception `deliver` threw once the rest is kept.
    int Deliver(const std::function<void(const TServiceRecord&)>& deliver);

    // Whether any record waits (by any program).
    bool Empty() const;

private:
    QString File;
};
