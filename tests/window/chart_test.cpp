// The charts beside the window, through the real window and the simulated instrument: after every action the
// series hold exactly what the window's point list, archive grid and table hold; the charts open from the
// grids' menus and the shortcut, and save pictures that load.
#include "window/ArchiveChart.h"
#include "window/ReadingsChart.h"
#include "window/TableChart.h"
#include "service/TableRules.h"
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QScatterSeries>
#include <QSvgRenderer>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include <algorithm>

namespace sim = trelvo::sim;

namespace {

class ChartTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        if (HasFatalFailure())
            return;
        EmptyArchive();
        Connect();  // the demonstration part, a QZ5520: eight SEEPROM tables and the archive
    }

    // The instrument offers `codes` one per tick; waits until the list holds them all.
    void Arrive(const std::vector<std::uint16_t>& codes)
    {
        const int expected = W->PointCount + static_cast<int>(codes.size());
        Sim.QueueCodes(codes);
        ASSERT_TRUE(WaitFor([&] { return W->PointCount == expected; }, 5000 + 400 * static_cast<int>(codes.size())))
            << "the list holds " << W->PointCount << " of " << expected << " readings";
    }

    std::vector<double> List() const
    {
        std::vector<double> readings;
        for (int row = 0; row < W->PointCount; ++row)
            readings.push_back(CellText(W->SGPoint, 0, row).toDouble());
        return readings;
    }

    // The readings chart holds the point list, in order, with the mean and sigma the "Point" page shows.
    void ExpectReadingsOfTheList()
    {
        const TReadingsChart* chart = W->ReadingsChart;
        ASSERT_NE(chart, nullptr);
        const QList<QPointF> readings = chart->Readings.Points();
        std::vector<double> values;
        for (const QPointF& point : readings)
            values.push_back(point.y());
        EXPECT_EQ(values, List());
        for (qsizetype i = 1; i < readings.size(); ++i)
            EXPECT_GT(readings[i].x(), readings[i - 1].x()) << "numbered in the order of arrival";

        const QList<QPointF> mean = chart->Mean.Points();
        const QList<QPointF> upper = chart->Band.UpperPoints();
        const QList<QPointF> lower = chart->Band.LowerPoints();
        ASSERT_EQ(mean.size(), readings.size());
        ASSERT_EQ(upper.size(), readings.size());
        ASSERT_EQ(lower.size(), readings.size());
        if (readings.isEmpty())
            return;
        EXPECT_EQ(mean.last().x(), readings.last().x());
        EXPECT_EQ(FloatToStr(mean.last().y()), W->EAverage->text()) << "the last mean is the one shown";
        const double shownSigma = StrToFloat(W->ESigma->text().chopped(2));
        const double sigma = (upper.last().y() - lower.last().y()) / 2;
        if (mean.last().y() != 0) {
            EXPECT_NEAR(sigma * 100 / mean.last().y(), shownSigma, shownSigma * 1e-3 + 1e-9);
        }
        for (const QPointF& point : readings)
            EXPECT_TRUE(point.x() >= chart->AxisX->min() && point.x() <= chart->AxisX->max() &&
                        point.y() >= chart->AxisY->min() && point.y() <= chart->AxisY->max())
                << "every reading within the axes";
    }

    static QList<QPointF> Points(const std::vector<std::pair<int, int>>& points)
    {
        QList<QPointF> result;
        for (const auto& [x, y] : points)
            result.append(QPointF(x, y));
        return result;
    }

    void EmptyArchive()
    {
        Edit([](sim::TImage& image) {
            for (int page = 0; page < MemoryMap::Pages; ++page)
                image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(page), 0);
        });
    }

    void SetPage(int page, const std::vector<std::uint16_t>& values)
    {
        Edit([&](sim::TImage& image) {
            image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(page), static_cast<std::uint16_t>(values.size()));
            for (std::size_t e = 0; e < values.size(); ++e)
                image.SetWord(sim::TBlock::Seeprom, MemoryMap::PageValue(page, static_cast<int>(e)), values[e]);
        });
    }

    void AddEntry(const QString& code, const QString& gap)
    {
        Type(W->ECode, code);
        Type(W->CBGap, gap);
        Click(W->BAdd);
    }

    // The table's rows as points (code, gap), in row order.
    QList<QPointF> TableRows() const
    {
        QList<QPointF> rows;
        for (int row = 0; row < W->TableCount; ++row)
            rows.append(QPointF(TableValue(CellText(W->SGTable, 0, row)), TableValue(CellText(W->SGTable, 1, row))));
        return rows;
    }
};

// One reference point after another: readings arriving, "Filter", "Store", "Add" starting the next point
// with what is left over, "Clear", and input mode turned on again.
TEST_F(ChartTest, TheReadingsChartFollowsThePointList)
{
    W->PCCore->setCurrentWidget(W->TabSheet1);
    Click(W->CBInput);
    W->ShowReadingsChart();
    const TReadingsChart* chart = W->ReadingsChart;
    ExpectReadingsOfTheList();

    Arrive({1000, 1010, 990, 1005, 995, 1003, 998, 1001, 999, 1000, 1200, 800});
    ExpectReadingsOfTheList();
    EXPECT_TRUE(chart->Removed->points().isEmpty());

    // Two rounds: the 1200 and the 800, then the 1010 and the 990; each keeps the number it arrived with.
    Click(W->BFilter);
    ASSERT_EQ(W->PointCount, 8);
    ExpectReadingsOfTheList();
    EXPECT_EQ(chart->Removed->points(), Points({{2, 1010}, {3, 990}, {11, 1200}, {12, 800}}));
    EXPECT_EQ(chart->Readings.Points().first(), QPointF(1, 1000));
    EXPECT_EQ(chart->Readings.Points().last(), QPointF(10, 1000));

    Arrive({1002});
    ExpectReadingsOfTheList();
    EXPECT_EQ(chart->Readings.Points().last(), QPointF(13, 1002)) << "the next number after the removed ones";

    PressEnter(W->SGPoint);  // "Store" hands the mean on and leaves the list
    ASSERT_EQ(W->PCCore->currentWidget(), W->TabSheet2);
    ExpectReadingsOfTheList();
    EXPECT_EQ(chart->Removed->points().size(), 4);

    Type(W->CBGap, "250");
    PressEnter(W->CBGap);  // "Add": the next point starts
    ASSERT_EQ(W->PCCore->currentWidget(), W->TabSheet1);
    ASSERT_EQ(W->PointCount, 0);
    ExpectReadingsOfTheList();
    EXPECT_TRUE(chart->Removed->points().isEmpty());

    // Readings past the 20th are left over for the next point, and are its first readings.
    std::vector<std::uint16_t> many;
    for (int i = 0; i < 23; ++i)
        many.push_back(static_cast<std::uint16_t>(2000 + i));
    Arrive(many);
    ExpectReadingsOfTheList();
    PressEnter(W->SGPoint);
    Type(W->CBGap, "260");
    PressEnter(W->CBGap);
    ASSERT_EQ(W->PointCount, 3);
    ExpectReadingsOfTheList();
    EXPECT_EQ(chart->Readings.Points(), Points({{1, 2020}, {2, 2021}, {3, 2022}}));

    Click(W->BClear);
    ExpectReadingsOfTheList();
    EXPECT_TRUE(chart->Readings.Points().isEmpty());

    Arrive({3000, 3001});
    Click(W->CBInput);
    Click(W->CBInput);  // on again: a new point
    ASSERT_EQ(W->PointCount, 0);
    ExpectReadingsOfTheList();
    Arrive({4000});
    EXPECT_EQ(chart->Readings.Points(), Points({{1, 4000}}));
    Click(W->CBInput);
}

TEST_F(ChartTest, AChartOpenedAfterFilterShowsWhatItRemoved)
{
    W->PCCore->setCurrentWidget(W->TabSheet1);
    Click(W->CBInput);
    Arrive({5, 9, 9, 1, 1, 5});
    Click(W->BFilter);
    Click(W->CBInput);
    W->ShowReadingsChart();
    ExpectReadingsOfTheList();
    EXPECT_EQ(W->ReadingsChart->Removed->points(), Points({{2, 9}, {4, 1}}));
    EXPECT_EQ(W->ReadingsChart->Note->text(), "4 readings in the list, 2 removed by Filter");
}

// Hundreds of readings as fast as the instrument gives them: the line is drawn in pieces that join, each of
// bounded length, and together they are the list.
TEST_F(ChartTest, ALongLiveListIsDrawnInPiecesThatJoin)
{
    W->PCCore->setCurrentWidget(W->TabSheet1);
    W->ShowReadingsChart();
    W->Timer->setInterval(0);
    Click(W->CBInput);
    std::vector<std::uint16_t> codes;
    for (int i = 0; i < 2 * TChunkedLine::ChunkPoints + 50; ++i)
        codes.push_back(static_cast<std::uint16_t>(1000 + (i * 37) % 101));
    Arrive(codes);
    Click(W->CBInput);
    ExpectReadingsOfTheList();
    const std::vector<QLineSeries*>& pieces = W->ReadingsChart->Readings.Chunks();
    EXPECT_EQ(pieces.size(), 3u);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i]->count(), TChunkedLine::ChunkPoints);
        if (i > 0) {
            EXPECT_EQ(pieces[i]->at(0), pieces[i - 1]->at(pieces[i - 1]->count() - 1)) << "piece " << i;
        }
    }
    EXPECT_EQ(W->ReadingsChart->AxisX->max(), 1000) << "the reading axis grew in steps to 1000";
}

// Read and Clear: one line per page block of the grid, with the mean, maximum and minimum the grid shows.
TEST_F(ChartTest, TheArchiveChartFollowsTheArchiveGrid)
{
    SetPage(0, {100, 104, 98});
    SetPage(2, {1000, 1001, 1002, 1003, 1004, 1005, 1006});
    SetPage(5, std::vector<std::uint16_t>(122, 7));
    W->PCCore->setCurrentWidget(W->Archive);
    W->ShowArchiveChart();
    const TArchiveChart* chart = W->ArchiveChart;
    EXPECT_TRUE(chart->Values.empty());

    const auto expectGrid = [&](const std::vector<std::vector<std::uint16_t>>& blocks) {
        ASSERT_EQ(chart->Values.size(), blocks.size());
        QStringList means;
        QStringList maxima;
        QStringList minima;
        for (int row = 0; row < W->PageRow; ++row) {
            if (CellText(W->SGPage, 0, row) == "Avg:") {
                means.append(CellText(W->SGPage, 1, row));
                maxima.append(CellText(W->SGPage, 4, row));
            } else if (CellText(W->SGPage, 0, row) == "Sigma:") {
                minima.append(CellText(W->SGPage, 4, row));
            }
        }
        ASSERT_EQ(means.size(), static_cast<qsizetype>(blocks.size()));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(i);
            QList<QPointF> values;
            for (std::size_t v = 0; v < blocks[i].size(); ++v)
                values.append(QPointF(static_cast<double>(v + 1), blocks[i][v]));
            EXPECT_EQ(chart->Values[i]->points(), values);
            const qsizetype q = static_cast<qsizetype>(i);
            for (const auto& [line, text] : {std::pair{chart->Means[i], means[q]}, std::pair{chart->Maxima[i], maxima[q]},
                                             std::pair{chart->Minima[i], minima[q]}}) {
                ASSERT_NE(line, nullptr);
                for (const QPointF& point : line->points())
                    EXPECT_EQ(point.y(), StrToFloat(text));
            }
        }
    };

    Pick(W->CBPage, 3);  // page index 2
    Click(W->BPageRead);
    expectGrid({{1000, 1001, 1002, 1003, 1004, 1005, 1006}});
    EXPECT_EQ(chart->Values[0]->name(), "Page 2");

    Pick(W->CBPage, 0);  // "All": the pages with values, below the first block
    Click(W->BPageRead);
    expectGrid({{1000, 1001, 1002, 1003, 1004, 1005, 1006},
                {100, 104, 98},
                {1000, 1001, 1002, 1003, 1004, 1005, 1006},
                std::vector<std::uint16_t>(122, 7)});
    EXPECT_EQ(chart->Values[2]->name(), "Page 2, read 2");
    EXPECT_EQ(chart->CBShown->count(), 5);

    // One block chosen: only its lines show, and the axes fit it.
    chart->CBShown->setCurrentIndex(2);
    emit chart->CBShown->activated(2);
    for (std::size_t i = 0; i < chart->Values.size(); ++i) {
        EXPECT_EQ(chart->Values[i]->isVisible(), i == 1) << i;
        EXPECT_EQ(chart->Means[i]->isVisible(), i == 1) << i;
    }
    EXPECT_LT(chart->AxisY->max(), 1000);
    EXPECT_GT(chart->AxisY->max(), 104);

    Click(W->BTblClear);
    expectGrid({});
    EXPECT_EQ(chart->CBShown->count(), 1);
}

// Add, Remove, Write, Clear and Read: the curve is the table's entries in order of code, and an entry whose
// code breaks the table's order stands out.
TEST_F(ChartTest, TheCalibrationCurveFollowsTheTable)
{
    W->PCCore->setCurrentWidget(W->TabSheet2);
    Click(W->BTabClear);
    W->ShowTableChart();
    const TTableChart* chart = W->TableChart;
    QList<QPointF> written;
    struct TStep {
        const char* Name;
        std::function<void()> Action;
        std::vector<std::pair<int, int>> OutOfOrder;
    };
    const TStep steps[] = {
        {"add one", [&] { AddEntry("2000", "300"); }, {}},
        {"add before it", [&] { AddEntry("1000", "100"); }, {}},
        {"add between", [&] { AddEntry("1500", "150"); }, {}},
        {"add as typed in hexadecimal", [&] { AddEntry("$A00", "400"); }, {}},
        {"a gap's match puts a code out of order", [&] { AddEntry("1800", "100"); }, {{1800, 100}}},
        {"remove the entry out of order",
         [&] {
             W->SGTable->setCurrentCell(0, 0);
             Click(W->BRemove);
         },
         {}},
        {"write, then clear the window's table",
         [&] {
             written = TableRows();
             Click(W->BTabWrite);
             Click(W->BTabClear);
         },
         {}},
        {"read it back", [&] { Click(W->BTabRead); }, {}},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Name);
        step.Action();
        QList<QPointF> rows = TableRows();
        std::stable_sort(rows.begin(), rows.end(), [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); });
        EXPECT_EQ(chart->Curve->points(), rows);
        EXPECT_EQ(chart->OutOfOrder->points(), Points(step.OutOfOrder));
    }
    EXPECT_EQ(LastLog(), "+ GetTable successful");
    EXPECT_EQ(TableRows(), written);
    EXPECT_EQ(chart->Curve->points(), Points({{1500, 150}, {2000, 300}, {2560, 400}}));
}

struct TOpening {
    const char* Name;
    QWidget* (*Page)(TFCore*);
    QTableWidget* (*Grid)(TFCore*);
    TChartWindow* (*Chart)(TFCore*);
};

const TOpening Openings[] = {
    {"readings", [](TFCore* w) -> QWidget* { return w->TabSheet1; }, [](TFCore* w) { return w->SGPoint; },
     [](TFCore* w) -> TChartWindow* { return w->ReadingsChart; }},
    {"archive", [](TFCore* w) -> QWidget* { return w->Archive; }, [](TFCore* w) { return w->SGPage; },
     [](TFCore* w) -> TChartWindow* { return w->ArchiveChart; }},
    {"table", [](TFCore* w) -> QWidget* { return w->TabSheet2; }, [](TFCore* w) { return w->SGTable; },
     [](TFCore* w) -> TChartWindow* { return w->TableChart; }},
};

// "Chart..." in the grid's menu and Ctrl+G on its page open the chart in a window of its own, beside the
// main window, whose size does not change.
TEST_F(ChartTest, ChartsOpenFromTheGridsMenuAndTheShortcut)
{
    const QSize mainSize = W->size();
    for (const TOpening& opening : Openings) {
        SCOPED_TRACE(opening.Name);
        W->PCCore->setCurrentWidget(opening.Page(W));
        QTableWidget* grid = opening.Grid(W);
        QStringList entries;
        QTimer chooser;
        chooser.setInterval(10);
        QObject::connect(&chooser, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                entries.append(action->text());
            menu->actions().first()->trigger();
            menu->close();
        });
        chooser.start();
        emit grid->customContextMenuRequested(QPoint(10, 10));
        chooser.stop();
        EXPECT_EQ(entries, QStringList{"Chart..."});
        TChartWindow* chart = opening.Chart(W);
        ASSERT_NE(chart, nullptr);
        EXPECT_TRUE(chart->isVisible());
        EXPECT_TRUE(chart->isWindow());
        EXPECT_GE(chart->x(), W->frameGeometry().right()) << "beside the main window";

        Click(chart->BClose);
        EXPECT_FALSE(chart->isVisible());
        // The shortcut belongs to the main window: it works where the main window is the active one.
        QApplication::setActiveWindow(W);
        QTest::keyClick(W->PCCore, Qt::Key_G, Qt::ControlModifier);
        EXPECT_TRUE(chart->isVisible()) << "Ctrl+G";
        chart->resize(900, 600);
        EXPECT_EQ(chart->size(), QSize(900, 600)) << "it can be resized";
    }
    EXPECT_EQ(W->size(), mainSize);
}

// Every chart saves as PNG and as SVG, and both load; a name with another ending is refused.
TEST_F(ChartTest, ChartsSaveAsPngAndSvgThatLoad)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SetPage(1, {10, 20, 30});
    W->PCCore->setCurrentWidget(W->Archive);
    Pick(W->CBPage, 2);
    Click(W->BPageRead);
    W->ShowReadingsChart();
    W->ShowArchiveChart();
    W->ShowTableChart();
    for (const TOpening& opening : Openings) {
        SCOPED_TRACE(opening.Name);
        TChartWindow* chart = opening.Chart(W);
        const QString png = folder.filePath(QStringLiteral("%1.png").arg(opening.Name));
        const QString svg = folder.filePath(QStringLiteral("%1.svg").arg(opening.Name));
        EXPECT_EQ(chart->SaveAs(png), std::nullopt);
        EXPECT_EQ(chart->SaveAs(svg), std::nullopt);
        const QImage picture(png);
        EXPECT_FALSE(picture.isNull());
        EXPECT_EQ(picture.size(), chart->View->grab().size());
        QSvgRenderer drawing(svg);
        EXPECT_TRUE(drawing.isValid());
        EXPECT_EQ(drawing.viewBox(), QRect(QPoint(0, 0), chart->View->size()));
        EXPECT_EQ(chart->SaveAs(folder.filePath(QStringLiteral("picture.txt"))),
                  QStringLiteral("the name must end in .png or .svg"));
        EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("picture.txt"))));
    }

    // Through the dialog: a name without an ending gets the ending of the kind chosen.
    TChartWindow* chart = W->ArchiveChart;
    const TModalSeen seen = WithModal([&] { Click(chart->BSave); },
                                      [&](QWidget* dialog) { AnswerSaveDialog(dialog, folder.path(), folder.filePath("pages")); });
    EXPECT_TRUE(seen.Shown);
    EXPECT_FALSE(QImage(folder.filePath("pages.png")).isNull());
}

}  // namespace
