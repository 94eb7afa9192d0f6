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

// A stop comes within a page, which then shows nothing, or before the next page asked for.
int StoppedPage(const TArchiveRead& archive, const std::vector<int>& pages)
{
    if (!archive.Pages.empty() && archive.Pages.back().State == TPageState::Stopped)
        return archive.Pages.back().Page;
    return pages.at(archive.Pages.size());
}

}  // namespace

void TFCore::BPageReadClick()
{
    const int firstNewRow = PageRow;
    const int item = CBPage->currentIndex();
    const std::vector<int> pages = item >= 1 ? std::vector<int>{item - 1} : AllPages();
    TArchiveRead archive;
    RunStoppableRead(BPageRead, [&](const TStopRequest& stop) {
        archive = ReadArchivePages(
            *this, pages, [this](int page, int valuesRead) { ShowProgress(PageProgress(page, valuesRead)); }, stop,
            [this](const TPageRead& page) { ShowPage(page); });
    });
    // The view goes to what was just read, not to the blocks of earlier reads above it.
    if (PageRow > firstNewRow)
        SGPage->scrollTo(SGPage->model()->index(firstNewRow, 0), QAbstractItemView::PositionAtTop);
    emit ArchiveChanged();
    // The handler's end closes the session of a device that is gone, with its own log line alone.
    if (archive.DeviceGone)
        return;
    // The pages before the stop stay shown; the page named is the first one not read whole.
    if (archive.Stopped)
        LogMessage(QStringLiteral("- Page %1 stopped").arg(StoppedPage(archive, pages)));
    // Each page is a chain of its own, so this reports the last page read.
    else if (archive.LastPageOk())
        LogMessage(QStringLiteral("+ GetPage successful"));
    else
        LogFailure(QStringLiteral("- GetPage failed"), archive.Pages.back());
}

void TFCore::ShowPage(const TPageRead& page)
{
    for (const TPageRow& row : page.Rows) {
        for (int column = 0; column < PageColumns; ++column) {
            if (!row[column].isEmpty())
                SetCellText(SGPage, column, PageRow, row[column]);
        }
        ++PageRow;
    }
    if (page.State == TPageState::Empty)
        LogMessage(QStringLiteral("- Page %1 Empty").arg(page.Page));
    else if (page.State == TPageState::Failed)
        LogFailure(QStringLiteral("- ") + QString::fromStdString(page.FailedText()), page);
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
