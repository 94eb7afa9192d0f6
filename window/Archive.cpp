#include "service/ArchiveExport.h"
#include "service/ArchivePage.h"
#include "window/Core.h"
#include "serial/OutputFile.h"
#include "serial/PrintableText.h"

#include <QFile>
#include <QTableWidget>

#include <vector>

namespace {

QString PageProgress(int page, int valuesRead)
{
    QString text = QStringLiteral("Reading page %1").arg(page);
    if (valuesRead > 0)
        text += QStringLiteral(", value %1").arg(valuesRead);
    return text;
}

}  // namespace

void TFCore::BPageReadClick()
{
    const int firstNewRow = PageRow;
    const int item = CBPage->currentIndex();
    if (item >= 1) {
        ReadPage(static_cast<std::uint8_t>(item - 1));
    } else {
        // A device that is gone answers no page: one failed page says so.
        for (int page = 0; page < MemoryMap::Pages && Port->Fault() != TPortFault::DeviceGone; ++page)
            ReadPage(static_cast<std::uint8_t>(page));
    }
    // The view goes to what was just read, not to the blocks of earlier reads above it.
    if (PageRow > firstNewRow)
        SGPage->scrollTo(SGPage->model()->index(firstNewRow, 0), QAbstractItemView::PositionAtTop);
    emit ArchiveChanged();
    // Each page is a chain of its own, so this reports the last page read.
    LogMessage(LinkOk ? QStringLiteral("+ GetPage successful") : QStringLiteral("- GetPage failed"));
}

void TFCore::ReadPage(std::uint8_t page)
{
    ShowProgress(PageProgress(page, 0));
    std::vector<std::uint16_t> values;
    const int count = GetPage(page, [&](int, std::span<const std::uint16_t> words) {
        values.push_back(words[0]);
        if (values.size() % ValuesPerProgressStep == 0)
            ShowProgress(PageProgress(page, static_cast<int>(values.size())));
    });
    if (!LinkOk && count == 0) {
        LogMessage(QStringLiteral("- Page %1 failed").arg(page));
        return;
    }
    if (MemoryMap::PageEmpty(count)) {
        LogMessage(QStringLiteral("- Page %1 Empty").arg(page));
        return;
    }
    for (const TPageRow& row : PageRows(page, count, values)) {
        for (int column = 0; column < PageColumns; ++column) {
            if (!row[column].isEmpty())
                SetCellText(SGPage, column, PageRow, row[column]);
        }
        ++PageRow;
    }
    if (!LinkOk)
        LogMessage(QStringLiteral("- Page %1 failed at value %2").arg(page).arg(values.size()));
}

void TFCore::BTblClearClick()
{
    for (int row = 0; row <= PageRow; ++row) {
        for (int column = 0; column < PageColumns; ++column)
            SetCellText(SGPage, column, row, QString());
    }
    PageRow = 0;
    emit ArchiveChanged();
}

void TFCore::BTblExportClick()
{
    if (PageRow == 0) {
        LogMessage(QStringLiteral("- Page Table Empty"));
        return;
    }
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty())
        return;
    const QString path = SaveDialog->selectedFiles().first();

    std::vector<TPageRow> rows;
    for (int row = 0; row <= PageRow; ++row) {
        TPageRow& cells = rows.emplace_back();
        for (int column = 0; column < PageColumns; ++column)
            cells[column] = CellText(SGPage, column, row);
    }
    const std::string name = QFile::encodeName(path).toStdString();
    const QByteArray bytes = ExportBytes(rows);
    if (const auto failure = ReplaceFile(name, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        LogMessage(QStringLiteral("- Export failed: %1: %2")
                       .arg(QString::fromStdString(PrintableText(name)), QString::fromStdString(*failure)));
}
