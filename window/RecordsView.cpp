/*
 * A dialog that lists an instrument's recorded service sessions, with the newest first. Choosing a
 * session fills the record grid and the list of calibration tables it touched; choosing a table
 * shows its rows as found and as left. Control passes from ShowInstrument to ShowSession to
 * ShowTable. All three read the shared Sessions vector by grid row, so the rows of SessionGrid
 * must stay aligned with its entries. SaveCertificate writes the chosen session to a PDF path
 * picked in a save dialog.
 */
#include "window/RecordsView.h"

#include "service/Certificate.h"
#include "service/SessionReport.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Every grid is read-only, selects single whole rows, hides row numbers and stretches its last
// column to the dialog's width.
QTableWidget* Grid(const QStringList& headings, QWidget* parent)
{
    auto* grid = new QTableWidget(0, static_cast<int>(headings.size()), parent);
    grid->setHorizontalHeaderLabels(headings);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

// Each call makes new items that replace any already in that row; when marked, every cell of the
// row is bold.
void SetRow(QTableWidget* grid, int row, const QStringList& texts, bool marked = false)
{
    for (int column = 0; column < texts.size(); ++column) {
        auto* item = new QTableWidgetItem(texts[column]);
        if (marked) {
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
        }
        grid->setItem(row, column, item);
    }
}

QString LocalTime(const QDateTime& time)
{
    // Record times are converted to the machine's local zone and shown to the second.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString Entry(const std::optional<TTableEntry>& entry, bool code)
{
    // A side with no entry shows "-"; `code` picks the entry's Code, otherwise its Gap.
    return entry ? QString::number(code ? entry->Code : entry->Gap) : QStringLiteral("-");
}

}  // namespace

TRecordsView::TRecordsView(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Service records"));
    Heading = new QLabel(this);
    SessionGrid = Grid({"Begun", "Front end", "Technician", "Machine", "Port", "Done", "Failures"}, this);
    RecordGrid = Grid({"#", "Time", "Record", "Values"}, this);
    TableChoice = new QComboBox(this);
    TableGrid = Grid({"Row", "Code as found", "Gap as found", "Code as left", "Gap as left", ""}, this);
    CertificateButton = new QPushButton(QStringLiteral("Certificate..."), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    // The save dialog lives as long as the view, so each opening starts in the folder it last
    // showed.
    SaveDialog = new QFileDialog(this, QStringLiteral("Save the certificate"));
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setNameFilter(QStringLiteral("PDF (*.pdf)"));
    SaveDialog->setDefaultSuffix(QStringLiteral("pdf"));
    SaveDialog->setOption(QFileDialog::DontUseNativeDialog);

    auto* tables = new QHBoxLayout;
    tables->addWidget(new QLabel(QStringLiteral("Calibration table as found and as left:"), this));
    tables->addWidget(TableChoice, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CertificateButton);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Heading);
    layout->addWidget(SessionGrid, 2);
    layout->addWidget(RecordGrid, 2);
    layout->addLayout(tables);
    layout->addWidget(TableGrid, 2);
    layout->addLayout(buttons);
    resize(900, 700);

    // Only the new row of currentCellChanged's arguments is used; ShowSession refills the other
    // grids from it.
    connect(SessionGrid, &QTableWidget::currentCellChanged, this, [this](int row) { ShowSession(row); });
    // Clearing or filling the list also fires this signal; ShowTable takes -1 as "no table" and
    // leaves the grid empty.
    connect(TableChoice, &QComboBox::currentIndexChanged, this, &TRecordsView::ShowTable);
    connect(CertificateButton, &QPushButton::clicked, this, &TRecordsView::SaveCertificate);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
}

void TRecordsView::ShowInstrument(const TRecordsLocation& location, std::optional<int> serialNo)
{
    TRecordStore store(location);
    // An empty serial number filters on nothing, which the heading names "Every instrument".
    // Reversing puts the store's last session in the grid's first row.
    Sessions = store.Sessions({serialNo, std::nullopt});
    std::reverse(Sessions.begin(), Sessions.end());
    Heading->setText((serialNo ? QStringLiteral("Instrument %1").arg(*serialNo) : QStringLiteral("Every instrument")) +
                     QStringLiteral(": %1 sessions in %2").arg(Sessions.size()).arg(location.Display()));
    // The rows must exist before SetRow places items in them.
    SessionGrid->setRowCount(static_cast<int>(Sessions.size()));
    for (std::size_t i = 0; i < Sessions.size(); ++i) {
        const TSessionSummary summary = SummarizeSession(Sessions[i]);
        QStringList done;
        if (!summary.Read.isEmpty())
            done.append(QStringLiteral("read ") + summary.Read.join(QStringLiteral(", ")));
        if (!summary.Written.isEmpty())
            done.append(QStringLiteral("written ") + summary.Written.join(QStringLiteral(", ")));
        if (!summary.Verified.isEmpty())
            done.append(QStringLiteral("verified ") + summary.Verified.join(QStringLiteral(", ")));
        if (!summary.Harvested.empty())
            done.append(QStringLiteral("archive pages %1").arg(summary.Harvested.size()));
        QStringList failures;
        for (const TFailure& failure : summary.Failures)
            failures.append(failure.Operation + QStringLiteral(": ") + failure.Reason);
        SetRow(SessionGrid, static_cast<int>(i),
               {LocalTime(summary.Started), summary.Session.FrontEnd, summary.Session.User, summary.Session.Machine,
                summary.Session.Port, done.join(QStringLiteral("; ")), failures.join(QStringLiteral("; "))});
    }
    SessionGrid->resizeColumnsToContents();
    // setCurrentCell signals only when the cell actually changes, so ShowSession is also called
    // directly, keeping the other grids in step when row 0 was already current.
    SessionGrid->setCurrentCell(Sessions.empty() ? -1 : 0, 0);
    ShowSession(Sessions.empty() ? -1 : 0);
    show();
    raise();
}

void TRecordsView::ShowSession(int row)
{
    // -1 arrives for an empty session list or a cleared current cell; the certificate button is
    // then disabled.
    const bool chosen = row >= 0 && row < static_cast<int>(Sessions.size());
    CertificateButton->setEnabled(chosen);
    RecordGrid->setRowCount(0);
    TableChoice->clear();
    if (!chosen)
        return ShowTable(-1);
    const TSessionRecords& session = Sessions[static_cast<std::size_t>(row)];
    RecordGrid->setRowCount(static_cast<int>(session.Records.size()));
    for (std::size_t i = 0; i < session.Records.size(); ++i) {
        const TServiceRecord& record = session.Records[i];
        QJsonObject values = RecordToJson(record);
        // These fields already have columns of their own or say nothing per record, so the Values
        // column keeps only the record's own data.
        for (const char* envelope : {"id", "session", "seq", "time", "kind"})
            values.remove(QLatin1String(envelope));
        SetRow(RecordGrid, static_cast<int>(i),
               {QString::number(record.Sequence), LocalTime(record.Time), EventKind(record.Event),
                QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact))});
    }
    RecordGrid->resizeColumnsToContents();
    // Set after the list is whole, so that choosing the first table shows it once.
    const QSignalBlocker quiet(TableChoice);
    for (const auto& [place, values] : SessionValues(session).Tables)
        TableChoice->addItem(TableName(place), QVariant::fromValue(QList<int>{place.Block, place.Base}));
    // Because the signal was blocked while the items were added, this call is the only time the
    // first table is shown.
    ShowTable(TableChoice->count() > 0 ? 0 : -1);
}

void TRecordsView::ShowTable(int index)
{
    TableGrid->setRowCount(0);
    // The session is taken from the grid's current row, so it must be the same session whose
    // tables fill TableChoice.
    const int session = SessionGrid->currentRow();
    if (index < 0 || session < 0 || session >= static_cast<int>(Sessions.size()))
        return;
    const QList<int> place = TableChoice->itemData(index).value<QList<int>>();
    const TSessionValues values = SessionValues(Sessions[static_cast<std::size_t>(session)]);
    // The place comes from this same session's values in ShowSession, so at() finds it.
    const auto& table = values.Tables.at(TTableLocation{place[0], place[1]});
    const std::vector<TTableRowPair> rows = CompareTables(table.Found, table.Left);
    TableGrid->setRowCount(static_cast<int>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TTableRowPair& pair = rows[i];
        // A table the session did not write was left as it was found.
        const bool changed = table.Left && pair.Changed();
        SetRow(TableGrid, static_cast<int>(i),
               {QString::number(i + 1), Entry(pair.Found, true), Entry(pair.Found, false),
                Entry(table.Left ? pair.Left : pair.Found, true), Entry(table.Left ? pair.Left : pair.Found, false),
                changed ? QStringLiteral("changed") : QString()},
               changed);
    }
    TableGrid->resizeColumnsToContents();
}

void TRecordsView::SaveCertificate()
{
    const int session = SessionGrid->currentRow();
    if (session < 0 || session >= static_cast<int>(Sessions.size()))
        return;
    // If the dialog is cancelled or no file is chosen, nothing is written.
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty())
        return;
    try {
        WriteCertificate(Sessions[static_cast<std::size_t>(session)], SaveDialog->selectedFiles().first());
    } catch (const TRecordsError& error) {
        // A failure to write is shown as a warning, and the records view stays open.
        QMessageBox::warning(this, windowTitle(), QString::fromUtf8(error.what()));
    }
}
