// The charts beside the window: "Chart..." in the menu of the point list, the archive grid and the table, and
// Ctrl+G for the chart of the page shown. Each opens a window of its own; the window's fixed layout stays.
#include "window/ArchiveChart.h"
#include "window/Core.h"
#include "window/GridTexts.h"
#include "window/ReadingsChart.h"
#include "window/TableChart.h"

#include <QMenu>
#include <QShortcut>
#include <QTableWidget>

namespace {

// The one key both opens the chart of the page shown and is printed beside "Chart..." in each
// grid's menu, so the menu tells the technician the shortcut.
const QKeySequence ChartKey(Qt::CTRL | Qt::Key_G);

}  // namespace

void TFCore::SetUpCharts()
{
    // Each grid paired with the member that opens its chart; the loop gives all three the same
    // menu.
    const std::pair<QTableWidget*, void (TFCore::*)()> grids[] = {
        {SGPoint, &TFCore::ShowReadingsChart}, {SGPage, &TFCore::ShowArchiveChart}, {SGTable, &TFCore::ShowTableChart}};
    for (const auto& [grid, show] : grids) {
        grid->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(grid, &QWidget::customContextMenuRequested, this, [this, grid, show](const QPoint& at) {
            QMenu menu;
            menu.addAction(QStringLiteral("Chart..."), ChartKey, this, show);
            // The requested position is relative to the grid's viewport, so it is mapped from
            // there, not from the grid.
            menu.exec(grid->viewport()->mapToGlobal(at));
        });
    }
    // The menu entry only displays the key; this shortcut is what answers Ctrl+G.
    auto* shortcut = new QShortcut(ChartKey, this);
    connect(shortcut, &QShortcut::activated, this, &TFCore::ShowChartOfPage);
    connect(this, &TFCore::ArchiveChanged, this, &TFCore::RefreshArchiveChart);
    connect(this, &TFCore::TableChanged, this, &TFCore::RefreshTableChart);
}

void TFCore::ShowChartOfPage()
{
    const QWidget* page = PCCore->currentWidget();
    if (page == TabSheet1)
        ShowReadingsChart();
    else if (page == TabSheet2)
        ShowTableChart();
    else if (page == Archive)
        ShowArchiveChart();
    else
        StatusBar->showMessage(QStringLiteral("> Charts: Ctrl+G on the Archive, Point or Table page"));
}

void TFCore::ShowReadingsChart()
{
    // Created on first use and kept, so the two connections are made once and each reading reaches
    // the chart once.
    if (!ReadingsChart) {
        ReadingsChart = new TReadingsChart(ReadingsPlot, this);
        connect(this, &TFCore::ReadingAppended, ReadingsChart, &TReadingsChart::Appended);
        connect(this, &TFCore::ReadingsChanged, ReadingsChart, &TReadingsChart::Rebuild);
    }
    ReadingsChart->Open();
}

void TFCore::ShowArchiveChart()
{
    if (!ArchiveChart) {
        ArchiveChart = new TArchiveChart(this);
        // Filled at once: changes made before the window existed found no chart to refresh and
        // were dropped.
        RefreshArchiveChart();
    }
    ArchiveChart->Open();
}

void TFCore::ShowTableChart()
{
    if (!TableChart) {
        TableChart = new TTableChart(this);
        RefreshTableChart();
    }
    TableChart->Open();
}

void TFCore::RefreshArchiveChart()
{
    // With no archive window open, a change of the grid costs nothing.
    if (!ArchiveChart)
        return;
    std::vector<TPageRow> rows;
    // Every cell of the first PageRow rows is read; a cell never filled reads as empty text.
    for (int row = 0; row < PageRow; ++row) {
        TPageRow& cells = rows.emplace_back();
        for (int column = 0; column < PageColumns; ++column)
            cells[column] = CellText(SGPage, column, row);
    }
    ArchiveChart->ShowPages(ArchivePlotPages(rows));
}

void TFCore::RefreshTableChart()
{
    if (TableChart)
        TableChart->ShowCurve(TableCurve(ColumnTexts(SGTable, 0, TableCount), ColumnTexts(SGTable, 1, TableCount)));
}

std::vector<std::uint16_t> TFCore::PointReadings() const
{
    std::vector<std::uint16_t> readings;
    // Only the first PointCount cells of column 0 are read, in grid order.
    for (const QString& text : ColumnTexts(SGPoint, 0, PointCount))
        readings.push_back(static_cast<std::uint16_t>(StrToInt(text)));
    return readings;
}
