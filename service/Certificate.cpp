/*
 * Builds the calibration certificate as HTML from one session's records and prints it to an A4 PDF
 * through QTextDocument and QPdfWriter. CertificateHtml uses two views of the session:
 * SummarizeSession for the header facts and the failures, SessionValues for identity, settings and
 * tables as found and as left, the reference points and the verifications, each turned into a
 * heading and a table by its own section helper. CertificateSession picks which session a
 * certificate covers, and WriteCertificate passes the PDF bytes to ReplaceFile, so a failed write
 * leaves an earlier file as it was.
 */
#include "service/Certificate.h"

#include "serial/OutputFile.h"
#include "service/SessionReport.h"

#include <QBuffer>
#include <QFont>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <functional>

namespace {

QString Escaped(const QString& text)
{
    // Every cell and heading text passes through here, so a '<' or '&' in a technician's or
    // workstation's name is shown as typed instead of being read as markup.
    return text.toHtmlEscaped();
}

QString TimeText(const QDateTime& time)
{
    // Converted to UTC and labelled as such, so the printed time does not depend on the time zone
    // of the machine that prints it.
    return time.toUTC().toString("yyyy-MM-dd HH:mm:ss") + " UTC";
}

QString Cell(const QString& text, const char* tag = "td")
{
    // Both placeholders are replaced in one pass, so a "%1" inside the cell's text is not
    // substituted again.
    return QString("<%1>%2</%1>").arg(tag, Escaped(text));
}

QString Row(const QStringList& cells, const char* tag = "td")
{
    QString row = "<tr>";
    for (const QString& cell : cells)
        row += Cell(cell, tag);
    return row + "</tr>";
}

QString Table(const QStringList& header, const QStringList& rows)
{
    // The rows are already HTML made by Row and are joined as they are; only the header is built
    // here, as th cells.
    return "<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\">" + Row(header, "th") + rows.join("") + "</table>";
}

QString Heading(const QString& text)
{
    return "<h3>" + Escaped(text) + "</h3>";
}

template <class TValue>
QString Shown(const std::optional<TValue>& value, const std::function<QString(const TValue&)>& text,
              const QString& missing)
{
    // Callers name TValue explicitly, since a lambda does not convert to std::function while the
    // template argument is being deduced.
    return value ? text(*value) : missing;
}

QString IdentitySection(const TFoundAndLeft<TIdentity>& identity)
{
    // field picks one number out of the record; "-" fills the column of a record that was not read
    // or was not written.
    const auto fields = [](const std::optional<TIdentity>& value, auto field) {
        return value ? QString::number(field(*value)) : QString("-");
    };
    QStringList rows;
    const std::pair<QString, std::function<int(const TIdentity&)>> items[] = {
        {"Part code", [](const TIdentity& i) { return i.PartCode; }},
        {"Production year", [](const TIdentity& i) { return i.ProdYear; }},
        {"Production month", [](const TIdentity& i) { return i.ProdMonth; }},
        {"Serial number", [](const TIdentity& i) { return i.SerialNo; }},
    };
    for (const auto& [name, field] : items)
        rows.append(Row({name, fields(identity.Found, field), fields(identity.Left, field)}));
    QString note;
    if (!identity.Found)
        note += "<p>The identity was not read in this session.</p>";
    if (!identity.Left)
        note += "<p>The identity was not written in this session.</p>";
    return Heading("Identity") + Table({"", "As found", "As left"}, rows) + note;
}

QString SettingsSection(const TFoundAndLeft<TSettings>& settings)
{
    const auto fields = [](const std::optional<TSettings>& value, auto field) {
        return value ? QString::number(field(*value)) : QString("-");
    };
    const std::pair<QString, std::function<int(const TSettings&)>> items[] = {
        {"Trigger count", [](const TSettings& s) { return s.TriggerCount; }},
        {"Trigger mask", [](const TSettings& s) { return s.TriggerMask; }},
        {"Beep time", [](const TSettings& s) { return s.BeepTime; }},
        {"Shutdown time", [](const TSettings& s) { return s.ShutDownTime; }},
    };
    QStringList rows;
    for (const auto& [name, field] : items)
        rows.append(Row({name, fields(settings.Found, field), fields(settings.Left, field)}));
    QString note;
    if (!settings.Found)
        note += "<p>The settings were not read in this session.</p>";
    if (!settings.Left)
        note += "<p>The settings were not written in this session: as left is as found.</p>";
    return Heading("Settings") + Table({"", "As found", "As left"}, rows) + note;
}

QString TableSection(const TTableLocation& place, const TFoundAndLeft<TTableValues>& table)
{
    // code selects Code, otherwise Gap; "-" when that side's table has no entry at this row.
    const auto number = [](const std::optional<TTableEntry>& entry, bool code) {
        return entry ? QString::number(code ? entry->Code : entry->Gap) : QString("-");
    };
    QStringList rows;
    int rowNumber = 1;
    // Rows are numbered from 1; "changed" is shown only when a table was written, so a table that
    // was only read is never marked.
    for (const TTableRowPair& pair : CompareTables(table.Found, table.Left))
        rows.append(Row({QString::number(rowNumber++), number(pair.Found, true), number(pair.Found, false),
                         number(pair.Left, true), number(pair.Left, false),
                         table.Left && pair.Changed() ? "changed" : ""}));
    const auto range = [](const TTableValues& values) { return QString::number(values.Range); };
    // The range texts are escaped here, since they go straight into the paragraph instead of
    // through Cell.
    QString text = Heading("Calibration table, " + TableName(place)) +
                   "<p>Range as found: " + Escaped(Shown<TTableValues>(table.Found, range, "not read")) +
                   "; as left: " + Escaped(Shown<TTableValues>(table.Left, range, "not written")) + "</p>";
    // With no entries on either side only the heading and the ranges are shown, without an empty
    // table.
    if (rows.isEmpty())
        return text + "<p>No entries.</p>";
    return text + Table({"Row", "Code as found", "Gap as found", "Code as left", "Gap as left", ""}, rows);
}

QString PointsSection(const std::vector<TReferencePoint>& points)
{
    // Without reference points the section is left out altogether, whereas the verification
    // section always appears.
    if (points.empty())
        return {};
    QStringList rows;
    for (const TReferencePoint& point : points)
        rows.append(Row({QString::number(point.Gap), QString::number(point.Code), QString::number(point.Readings),
                         QString::number(point.SigmaPercent, 'f', 4) + " %", point.Filtered ? "yes" : "no"}));
    return Heading("Reference points") + Table({"Gap", "Code (rounded mean)", "Readings", "Sigma", "Filtered"}, rows);
}

QString VerificationSection(const std::vector<TTableVerified>& verifications)
{
    if (verifications.empty())
        return Heading("Verification") + "<p>The table was not verified in this session.</p>";
    QStringList rows;
    for (const TTableVerified& verified : verifications) {
        // Differences count the changed rows plus one for a differing range: two changed rows and
        // another range give "3 differences", shown only when the verification failed.
        int differing = 0;
        for (const TTableRowPair& pair : CompareTables(verified.Expected, verified.Found))
            differing += pair.Changed() ? 1 : 0;
        if (verified.Expected.Range != verified.Found.Range)
            ++differing;
        rows.append(Row({TableName(verified.Place), verified.Passed() ? "passed" : "failed",
                         verified.Passed() ? "" : QString::number(differing) + " differences"}));
    }
    return Heading("Verification") + Table({"Table", "Result", ""}, rows);
}

QString FailureSection(const std::vector<TFailure>& failures)
{
    // The failure section is left out when the session had no failures.
    if (failures.empty())
        return {};
    QStringList rows;
    for (const TFailure& failure : failures)
        rows.append(Row({failure.Operation, failure.Reason}));
    return Heading("Failures during the session") + Table({"Operation", "Reason"}, rows);
}

QString CertificateHtml(const TSessionRecords& session)
{
    const TSessionSummary summary = SummarizeSession(session);
    const TSessionValues values = SessionValues(session);
    // "unknown" when no identity was read in the session; the part code below follows the same
    // rule.
    const QString serial = summary.Identity ? QString::number(summary.Identity->SerialNo) : QString("unknown");
    QString html = "<html><body><h1>Calibration certificate</h1>";
    // The serial number row is the table's header, so it is drawn in th cells above the other
    // facts.
    html += Table({"Serial number", serial},
                  {Row({"Part code", summary.Identity ? QString::number(summary.Identity->PartCode) : "unknown"}),
                   Row({"Service begun", TimeText(summary.Started)}),
                   Row({"Service ended", summary.Ended ? TimeText(*summary.Ended) : "not recorded"}),
                   Row({"Technician", summary.Session.User}),
                   Row({"Workstation", summary.Session.Machine}),
                   Row({"Port", summary.Session.Port + (summary.Session.Device.isEmpty() ? "" : " (" + summary.Session.Device + ")")}),
                   Row({"Session", summary.Id})});
    html += IdentitySection(values.Identity);
    html += SettingsSection(values.Settings);
    // With no tables this note stands alone, as the loop below then adds nothing.
    if (values.Tables.empty())
        html += Heading("Calibration table") + "<p>No calibration table was read or written in this session.</p>";
    for (const auto& [place, table] : values.Tables)
        html += TableSection(place, table);
    html += PointsSection(values.Points);
    html += VerificationSection(values.Verifications);
    html += FailureSection(summary.Failures);
    // Fixed markup with no record text in it, so nothing here needs escaping.
    html += Heading("Signatures") +
            "<table cellspacing=\"0\" cellpadding=\"12\" width=\"100%\">"
            "<tr><td width=\"34%\">Technician</td><td width=\"33%\">Date</td><td width=\"33%\">Signature</td></tr>"
            "<tr><td>______________________</td><td>______________________</td><td>______________________</td></tr>"
            "<tr><td>Checked by</td><td>Date</td><td>Signature</td></tr>"
            "<tr><td>______________________</td><td>______________________</td><td>______________________</td></tr>"
            "</table>";
    return html + "</body></html>";
}

}  // namespace

TSessionRecords CertificateSession(TRecordStore& store, int serialNo, const QString& sessionId)
{
    // A session named by id must have read the identity of this very instrument; a session with no
    // identity read is refused just as one of another instrument is.
    if (!sessionId.isEmpty()) {
        TSessionRecords session = store.Session(sessionId);
        const TSessionSummary summary = SummarizeSession(session);
        if (!summary.Identity || summary.Identity->SerialNo != serialNo)
            throw TRecordsError("session " + sessionId.toStdString() + " serviced " +
                                (summary.Identity ? "the instrument with serial number " +
                                                        std::to_string(summary.Identity->SerialNo)
                                                  : std::string("an instrument whose identity was not read")) +
                                ", not serial number " + std::to_string(serialNo));
        return session;
    }
    // Without an id, the last session the store returns for this serial number is used.
    std::vector<TSessionRecords> sessions = store.Sessions({serialNo, std::nullopt});
    if (sessions.empty())
        throw TRecordsError("there is no session of the instrument with serial number " + std::to_string(serialNo) +
                            " in " + store.Location().Display().toStdString());
    return std::move(sessions.back());
}

QByteArray CertificatePdf(const TSessionRecords& session)
{
    QTextDocument document;
    // Without ligatures, so that "fi" is extracted as the two letters a search looks for.
    QFont font = document.defaultFont();
    font.setStyleStrategy(QFont::PreferNoShaping);
    document.setDefaultFont(font);
    document.setHtml(CertificateHtml(session));
    QByteArray bytes;
    // The buffer writes into bytes, so the PDF ends up there without touching any file.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        // A4 portrait with 15 mm margins on every side.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(15, 15, 15, 15),
                                         QPageLayout::Millimeter));
        writer.setTitle("Calibration certificate");
        writer.setCreator("Trelvo");
        document.print(&writer);
    }
    return bytes;
}

void WriteCertificate(const TSessionRecords& session, const QString& path)
{
    const QByteArray pdf = CertificatePdf(session);
    // ReplaceFile returns a reason only on failure; the reason is thrown together with the path.
    if (const auto failure = ReplaceFile(path.toStdString(), std::string_view(pdf.constData(), pdf.size())))
        throw TRecordsError("cannot write the certificate " + path.toStdString() + ": " + *failure);
}
