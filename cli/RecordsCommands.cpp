/*
 * Runs the commands that read the service records and need no port. RunRecordsCommand opens the
 * store at the given location and dispatches: `certificate` writes the certificate for a serial's
 * session and reports its file, `show` prints one session's records, `export` copies the store's
 * export to standard output, and any other action lists the sessions. Records go through one
 * TRecordWriter with no port name, so each line begins with its kind. A TRecordsError or a failed
 * flush of standard output yields InstrumentFailed.
 */
#include "cli/RecordsCommands.h"

#include "cli/Cli.h"
#include "cli/RecordWriter.h"
#include "serial/PrintableText.h"
#include "service/Certificate.h"
#include "service/PartProfiles.h"
#include "service/RecordStore.h"
#include "service/SessionReport.h"

#include <QBuffer>
#include <QJsonDocument>

#include <mutex>

namespace {

std::string Text(const QString& text)
{
    return text.toStdString();
}

std::string Joined(const QStringList& items)
{
    // Items are joined by "; ", so pages 3 and 5 give "3; 5" and an empty list gives an empty
    // text.
    return Text(items.join(QStringLiteral("; ")));
}

void ListSessions(TRecordStore& store, const TCommandLine& line, TRecordWriter& out)
{
    TSessionFilter filter;
    filter.SerialNo = line.Serial;
    // The since bound is set only when given; without it the filter holds just the serial.
    if (line.Since)
        filter.Since = SinceTime(*line.Since);
    for (const TSessionRecords& session : store.Sessions(filter)) {
        const TSessionSummary summary = SummarizeSession(session);
        QStringList harvested;
        for (const int page : summary.Harvested)
            harvested.append(QString::number(page));
        QStringList failures;
        for (const TFailure& failure : summary.Failures)
            failures.append(failure.Operation + QStringLiteral(": ") + failure.Reason);
        TFieldValue serial;
        TFieldValue part;
        // Without an identity record, serial and part stay none: an empty TSV field or JSON null.
        if (summary.Identity) {
            serial = static_cast<long long>(summary.Identity->SerialNo);
            part = std::string(ProfileAt(PartIndex(summary.Identity->PartCode)).Item);
        }
        out.Write("session", {{"id", Text(summary.Id)},
                              {"started", Text(RecordTime(summary.Started))},
                              {"ended", summary.Ended ? TFieldValue(Text(RecordTime(*summary.Ended))) : TFieldValue()},
                              {"frontend", Text(summary.Session.FrontEnd)},
                              {"machine", Text(summary.Session.Machine)},
                              {"user", Text(summary.Session.User)},
                              {"port", Text(summary.Session.Port)},
                              {"serial", serial},
                              {"part", part},
                              {"read", Joined(summary.Read)},
                              {"written", Joined(summary.Written)},
                              {"verified", Joined(summary.Verified)},
                              {"harvested", Joined(harvested)},
                              {"failures", Joined(failures)}});
    }
}

void ShowSession(TRecordStore& store, const TCommandLine& line, std::ostream& stream, TRecordWriter& out)
{
    for (const TServiceRecord& record : store.Session(QString::fromStdString(line.SessionId)).Records) {
        if (line.Json) {
            // In JSON mode each record goes out as the store's own line, written straight to the
            // stream without the writer's kind and fields.
            stream << RecordLine(record).toStdString() << "\n";
            continue;
        }
        // The record's own values, without what the line says in fields of their own.
        QJsonObject details = RecordToJson(record);
        // The id and session are dropped as well, though the line carries neither.
        for (const char* envelope : {"id", "session", "seq", "time", "kind"})
            details.remove(QLatin1String(envelope));
        out.Write("record", {{"sequence", static_cast<long long>(record.Sequence)},
                             {"time", Text(RecordTime(record.Time))},
                             {"kind", Text(EventKind(record.Event))},
                             {"details", QJsonDocument(details).toJson(QJsonDocument::Compact).toStdString()}});
    }
}

void ExportRecords(TRecordStore& store, std::ostream& stream)
{
    // The whole export is built in memory and then written to the stream in a single write.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    store.Export(buffer);
    stream.write(buffer.data().constData(), buffer.data().size());
}

}  // namespace

int RunRecordsCommand(const TCommandLine& line, const TRecordsLocation& location, std::ostream& out, std::ostream& err)
{
    // A local lock is enough: only this thread writes to `out` here.
    std::mutex outLock;
    TRecordWriter writer(out, outLock, line.Json, {});
    try {
        TRecordStore store(location);
        if (line.Command == "certificate") {
            const TSessionRecords session =
                CertificateSession(store, *line.Serial, QString::fromStdString(line.SessionId));
            WriteCertificate(session, QString::fromStdString(line.Output));
            writer.Write("certificate", {{"session", Text(session.Id)}, {"file", line.Output}});
        } else if (line.RecordsAction == "show") {
            ShowSession(store, line, out, writer);
        } else if (line.RecordsAction == "export") {
            ExportRecords(store, out);
        } else {
            ListSessions(store, line, writer);
        }
    } catch (const TRecordsError& error) {
        err << "trelvo-cli: " << PrintableText(error.what()) << "\n";
        return ExitStatus::InstrumentFailed;
    }
    // The flush shows a write failure on standard output, such as a closed pipe once SIGPIPE is
    // ignored, even after a command that otherwise succeeded.
    if (!out.flush()) {
        err << "trelvo-cli: cannot write the records to standard output\n";
        return ExitStatus::InstrumentFailed;
    }
    return ExitStatus::Done;
}
