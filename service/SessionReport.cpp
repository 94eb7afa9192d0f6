/*
 * Reads a session's records in the order given, two ways. SummarizeSession builds the history
 * line: what was read, written and verified, which pages were harvested and what failed.
 * SessionValues pairs each value's first read with its last write, keeps the reference points and
 * the verifications, and tracks each table by its location. CompareTables then lines up one
 * table's found and left entries row by row for display.
 */
#include "service/SessionReport.h"

namespace {

// A linear contains check drops repeats while keeping the order in which things were first done.
void AddOnce(QStringList& list, const QString& item)
{
    if (!list.contains(item))
        list.append(item);
}

}  // namespace

QString TableName(const TTableLocation& place)
{
    // The base is written in hex, zero-padded to four digits: block 1, base 256 gives "table in
    // block 1 at 0x0100".
    return QString("table in block %1 at 0x%2").arg(place.Block).arg(place.Base, 4, 16, QChar('0'));
}

TSessionSummary SummarizeSession(const TSessionRecords& session)
{
    // Only the first record is checked: an empty session, or one that begins with anything else,
    // is refused.
    if (session.Records.empty() || !std::holds_alternative<TSessionStarted>(session.Records.front().Event))
        throw TRecordsError("the records of session " + session.Id.toStdString() + " lack its opening record");
    TSessionSummary summary;
    summary.Id = session.Id;
    // Started comes from the opening record's time. Ended stays empty unless a TSessionEnded
    // record appears.
    summary.Started = session.Records.front().Time;
    // Reads and writes are listed once each through AddOnce. Verifications, harvested pages and
    // failures are appended once per record, so a table verified twice appears twice.
    for (const TServiceRecord& record : session.Records) {
        const TServiceEvent& event = record.Event;
        if (const auto* started = std::get_if<TSessionStarted>(&event))
            summary.Session = *started;
        else if (std::holds_alternative<TSessionEnded>(event))
            summary.Ended = record.Time;
        else if (const auto* identity = std::get_if<TIdentityReadEvent>(&event)) {
            summary.Identity = identity->Value;
            AddOnce(summary.Read, "identity");
        } else if (const auto* written = std::get_if<TIdentityWritten>(&event)) {
            // Identity follows whichever came last, whether a read or a write.
            summary.Identity = written->After;
            AddOnce(summary.Written, "identity");
        } else if (std::holds_alternative<TSettingsReadEvent>(event))
            AddOnce(summary.Read, "settings");
        else if (std::holds_alternative<TSettingsWritten>(event))
            AddOnce(summary.Written, "settings");
        else if (const auto* table = std::get_if<TTableReadEvent>(&event))
            AddOnce(summary.Read, TableName(table->Place));
        else if (const auto* tableWritten = std::get_if<TTableWritten>(&event))
            AddOnce(summary.Written, TableName(tableWritten->Place));
        else if (const auto* verified = std::get_if<TTableVerified>(&event))
            summary.Verified.append(TableName(verified->Place) + (verified->Passed() ? ": passed" : ": failed"));
        else if (const auto* page = std::get_if<TArchivePageRead>(&event))
            summary.Harvested.push_back(page->Page);
        else if (const auto* failure = std::get_if<TFailure>(&event))
            summary.Failures.push_back(*failure);
    }
    return summary;
}

TSessionValues SessionValues(const TSessionRecords& session)
{
    TSessionValues values;
    for (const TServiceRecord& record : session.Records) {
        const TServiceEvent& event = record.Event;
        if (const auto* identity = std::get_if<TIdentityReadEvent>(&event)) {
            // Only the first read fills Found, while Left is overwritten by each write, so the
            // last write wins.
            if (!values.Identity.Found)
                values.Identity.Found = identity->Value;
        } else if (const auto* identityWritten = std::get_if<TIdentityWritten>(&event))
            values.Identity.Left = identityWritten->After;
        else if (const auto* settings = std::get_if<TSettingsReadEvent>(&event)) {
            if (!values.Settings.Found)
                values.Settings.Found = settings->Value;
        } else if (const auto* settingsWritten = std::get_if<TSettingsWritten>(&event))
            values.Settings.Left = settingsWritten->After;
        else if (const auto* table = std::get_if<TTableReadEvent>(&event)) {
            // operator[] creates the entry, so a table that was only written still appears, with
            // Found empty.
            auto& found = values.Tables[table->Place].Found;
            if (!found)
                found = table->Table;
        } else if (const auto* tableWritten = std::get_if<TTableWritten>(&event))
            values.Tables[tableWritten->Place].Left = tableWritten->After;
        else if (const auto* point = std::get_if<TReferencePoint>(&event))
            values.Points.push_back(*point);
        else if (const auto* verified = std::get_if<TTableVerified>(&event))
            values.Verifications.push_back(*verified);
    }
    return values;
}

std::vector<TTableRowPair> CompareTables(const std::optional<TTableValues>& found,
                                         const std::optional<TTableValues>& left)
{
    const std::size_t foundRows = found ? found->Entries.size() : 0;
    const std::size_t leftRows = left ? left->Entries.size() : 0;
    // As many rows as the longer table. With 3 entries found and 5 left, rows 3 and 4 have an
    // empty Found and so count as changed. With neither table present there are no rows.
    std::vector<TTableRowPair> rows(std::max(foundRows, leftRows));
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (row < foundRows)
            rows[row].Found = found->Entries[row];
        if (row < leftRows)
            rows[row].Left = left->Entries[row];
    }
    return rows;
}
