// The "Table" page: the calibration table in SGTable, its entries added from ECode and CBGap, read from and
// written to the instrument.
#include "window/Core.h"
#include "window/GridTexts.h"
#include "service/PointStatistics.h"
#include "service/TableRules.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTableWidget>

#include <vector>

namespace {

constexpr int CodeColumn = 0;
constexpr int GapColumn = 1;

// Parses the code and gap of the first count rows, in grid order.
std::vector<TTableEntry> TableEntries(const QTableWidget* grid, int count)
{
    std::vector<TTableEntry> entries;
    for (int row = 0; row < count; ++row)
        entries.push_back({TableValue(CellText(grid, CodeColumn, row)), TableValue(CellText(grid, GapColumn, row))});
    return entries;
}

int SelectedRow(const QTableWidget* grid)
{
    // With no current row, Remove acts on the first row.
    return grid->currentRow() < 0 ? 0 : grid->currentRow();
}

}  // namespace

void TFCore::SelectTableRow(int row)
{
    // Raised only while setCurrentCell runs, so anything that call triggers sees the selection as
    // made by code.
    SelectingFromCode = true;
    SGTable->setCurrentCell(row, CodeColumn);
    SelectingFromCode = false;
}

void TFCore::BAddClick()
{
    // Both texts are checked before anything moves, so the table never holds a text that "Write" would refuse.
    const QString codeText = ECode->text();
    const QString gapText = CBGap->currentText();
    const std::uint16_t code = TableValue(codeText);
    const std::uint16_t gap = TableValue(gapText);
    const TTablePlace place =
        PlaceEntry(ColumnTexts(SGTable, CodeColumn, TableCount), ColumnTexts(SGTable, GapColumn, TableCount), code, gap);
    // A new code moves the rows from place.Row down by one, starting at the bottom so that no row
    // is overwritten before it is copied. With 3 entries and place.Row 1, row 2 goes to 3, row 1
    // goes to 2, and the new entry fills row 1.
    if (!place.Replaces) {
        // Checked against the count the table would have after the insert, before any row moves.
        CheckTableRoom(TableLocation(PartCode, CBTable->currentIndex()).Block, TableCount + 1);
        for (int row = TableCount - 1; row >= place.Row; --row) {
            SetCellText(SGTable, CodeColumn, row + 1, CellText(SGTable, CodeColumn, row));
            SetCellText(SGTable, GapColumn, row + 1, CellText(SGTable, GapColumn, row));
        }
        ++TableCount;
    }
    // The cells take the texts as typed. An entry that replaces another keeps its row, and the
    // count stays the same.
    SetCellText(SGTable, CodeColumn, place.Row, codeText);
    SetCellText(SGTable, GapColumn, place.Row, gapText);
    SelectTableRow(place.Row);
    // An edit makes the shown table one that Write may send without asking.
    TableKnown = true;
    RecordStoredPoint({code, gap});
    emit TableChanged();

    // In input mode the point list is emptied and the readings plot restarts from it.
    if (CBInput->isChecked()) {
        // Back to a fresh point list for the next reference point.
        SelectNextPage(false);
        for (int row = 0; row < FreshListRows; ++row)
            SetCellText(SGPoint, 0, row, QString());
        CompactPoints();
        ReadingsPlot.Start(PointReadings());
        emit ReadingsChanged();
    }
}

void TFCore::BRemoveClick()
{
    const int removed = SelectedRow(SGTable);
    // An empty table, or a current row among the empty rows below it, removes nothing.
    if (removed >= TableCount)
        return;
    // The last entry's row receives the empty row that follows the table.
    for (int row = removed; row < TableCount; ++row) {
        SetCellText(SGTable, CodeColumn, row, CellText(SGTable, CodeColumn, row + 1));
        SetCellText(SGTable, GapColumn, row, CellText(SGTable, GapColumn, row + 1));
    }
    --TableCount;
    SelectTableRow(RowAfterRemoval(removed, TableCount));
    TableKnown = true;
    emit TableChanged();
}

void TFCore::SGTableSelectCell(int, int row, bool&)
{
    // The grid lost its current cell: there is no row to show.
    if (row < 0)
        return;
    // Loads the selected entry into the edits that Add takes its texts from.
    ShowText(ECode, CellText(SGTable, CodeColumn, row));
    CBGap->setEditText(CellText(SGTable, GapColumn, row));
}

void TFCore::BTabReadClick()
{
    // Cleared first because ShowTableRead writes only the rows that arrive and leaves the rest as
    // they are.
    ClearTable();
    const TTableLocation location = TableLocation(PartCode, CBTable->currentIndex());
    TTableRead read;
    RunStoppableRead(BTabRead, [&](const TStopRequest& stop) {
        const TTableProgress progress = [this](int entriesRead) {
            ShowProgress(QStringLiteral("Reading table entry %1").arg(entriesRead));
        };
        read = ReadTable(*this, location, progress, stop);
    });
    // A stopped read shows the entries that came; they are not the whole table, so "Write" asks first.
    ShowTableRead(read);
    // Only a complete, successful read counts as known; anything less makes Write ask first.
    TableKnown = read.Ok && !read.Stopped;
    emit TableChanged();
    if (!read.Ok)
        LogFailure(QStringLiteral("- GetTable failed"), read);
    else if (read.Stopped)
        LogMessage(QStringLiteral("- GetTable stopped"));
    else
        LogMessage(QStringLiteral("+ GetTable successful"));
}

void TFCore::BTabWriteClick()
{
    if (!TableWriteConfirmed())
        return;
    // The header takes the range chosen in CBRange and the current entry count.
    const TTableHeader header{TableRange(CBRange->currentIndex()), TableCount};
    const TTaskResult written = WriteTable(*this, TableLocation(PartCode, CBTable->currentIndex()), header,
                                           TableEntries(SGTable, TableCount));
    if (written.Ok)
        LogMessage(QStringLiteral("+ PutTable successful"));
    else
        LogFailure(QStringLiteral("- PutTable failed"), written);
}

void TFCore::BTabClearClick()
{
    ClearTable();
    TableKnown = true;
    emit TableChanged();
}

bool TFCore::TableWriteConfirmed()
{
    const QString table = QStringLiteral("table %1").arg(CBTable->currentText());
    QString question;
    // An empty table is asked about first, even when it is known, because writing it erases every
    // entry in the instrument.
    if (TableCount == 0)
        question = QStringLiteral("The table shown has no entries: writing it erases every entry of %1 in the "
                                  "instrument. Write it?")
                       .arg(table);
    else if (!TableKnown)
        question = QStringLiteral("The table shown did not come from a successful read, nor from your own edits "
                                  "since: writing it replaces every entry of %1 in the instrument with the %2 "
                                  "shown. Write it?")
                       .arg(table)
                       .arg(TableCount);
    else
        return true;
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(), question,
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so pressing Enter writes nothing.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void TFCore::ShowTableRead(const TTableRead& read)
{
    // Only the entries that arrived are the table: a failed read leaves no row that looks like data.
    for (std::size_t entry = 0; entry < read.Entries.size(); ++entry) {
        const int row = static_cast<int>(entry);
        SetCellText(SGTable, CodeColumn, row, IntToStr(read.Entries[entry].Code));
        SetCellText(SGTable, GapColumn, row, IntToStr(read.Entries[entry].Gap));
    }
    TableCount = static_cast<int>(read.Entries.size());
    // The range is set only when the header arrived.
    if (read.Header)
        CBRange->setCurrentIndex(read.Header->Range);
}

void TFCore::ClearTable()
{
    // Only the rows up to TableCount are cleared; the rows below are expected to be empty already.
    for (int row = 0; row < TableCount; ++row) {
        SetCellText(SGTable, CodeColumn, row, QString());
        SetCellText(SGTable, GapColumn, row, QString());
    }
    TableCount = 0;
}
