// What the charts show, worked out from the window's lists: the readings with their running mean and band,
// the axes that grow in steps, the archive grid's page blocks and the calibration curve's order.
#include "service/ChartData.h"
#include "tests/support/PointCases.h"
#include "service/PointStatistics.h"

#include "service/Formats.h"

#include <gtest/gtest.h>

#include <random>

namespace {

class ChartData : public testing::Test {
protected:
    // Fixes the decimal separator to a point so expected texts such as "1.5" hold on any locale;
    // TearDown clears it again for the tests that follow.
    void SetUp() override { SetDecimalSeparator(QChar(u'.')); }
    void TearDown() override { SetDecimalSeparator(std::nullopt); }
};

// Turns (number, value) pairs into points to compare with the plot's lists, where x is a reading's
// number counted from 1 and y is its value.
std::vector<QPointF> Numbered(const std::vector<std::pair<int, int>>& points)
{
    std::vector<QPointF> result;
    for (const auto& [x, y] : points)
        result.emplace_back(x, y);
    return result;
}

TEST_F(ChartData, NiceStepsAreOneTwoOrFiveTimesAPowerOfTen)
{
    // NiceStep rounds up to the next 1, 2 or 5 times a power of ten: 1.2 gives 2, 7 gives 10 and
    // 120 gives 200. Zero or a negative value gives 1.
    const std::pair<double, double> cases[] = {{0.3, 0.5}, {1, 1}, {1.2, 2}, {3, 5}, {7, 10},
                                               {120, 200}, {1200, 2000}, {0, 1}, {-4, 1}};
    for (const auto& [value, step] : cases)
        EXPECT_DOUBLE_EQ(NiceStep(value), step) << value;
}

TEST_F(ChartData, AFittedRangeHasRoundEndsAndRoomAroundTheData)
{
    const std::pair<double, double> cases[] = {{1000, 1000}, {992, 1006}, {0, 65535}, {-3.5, 2.25}};
    for (const auto& [low, high] : cases) {
        const TAxisRange range = FittedRange(low, high);
        EXPECT_LT(range.Min, low) << low << " to " << high;
        EXPECT_GT(range.Max, high) << low << " to " << high;
        // The span is at most 2.5 times the data's span, with a floor of 1, so 992 to 1006 widens
        // to no more than 35 while both ends still lie strictly outside the data.
        EXPECT_LE(range.Max - range.Min, 2.5 * std::max(high - low, 1.0)) << "room, not emptiness";
    }
}

// The last running mean is the mean that EAverage shows, digit for digit; the band's half width is the sigma
// that ESigma shows in percent.
TEST_F(ChartData, TheRunningFiguresEndAtThePointPagesFigures)
{
    for (const TPointCase& c : PointCases) {
        SCOPED_TRACE(testing::PrintToString(c));
        TReadingsPlot plot;
        plot.Start({});
        // Each Append adds one point to Mean, so the last point holds the figures over all
        // readings.
        for (const std::uint16_t reading : c.Readings)
            plot.Append(reading);
        ASSERT_EQ(plot.Mean().size(), c.Readings.size());
        const double mean = plot.Mean().back().y();
        EXPECT_EQ(FloatToStr(mean).toStdString(), c.Average);
        const double sigma = (plot.Upper().back().y() - plot.Lower().back().y()) / 2;
        // The sigma text loses its last two characters before parsing. The band's half width, as a
        // percentage of the mean, must match it within a thousandth, and a zero mean compares as
        // zero.
        const double shown = StrToFloat(QString::fromLatin1(c.Sigma).chopped(2));
        EXPECT_NEAR(mean == 0 ? 0 : sigma * 100 / mean, shown, shown * 1e-3 + 1e-9);
        EXPECT_EQ(plot.Upper().back().y() - mean, mean - plot.Lower().back().y());

        // Starting with the whole list must draw the same mean and band as appending the readings
        // one by one.
        TReadingsPlot started;
        started.Start(c.Readings);
        EXPECT_EQ(started.Mean(), plot.Mean()) << "a point started with its readings draws as one that collected them";
        EXPECT_EQ(started.Upper(), plot.Upper());
    }
}

TEST_F(ChartData, FilteredReadingsKeepTheirNumbersAndShowAsRemoved)
{
    TReadingsPlot plot;
    plot.Start({5, 9, 9, 1, 1, 5});
    // The round of "Filter" that empties the first 9 (row 1) and the first 1 (row 3).
    const TExtremeRows rows = FindExtremes(ReadingTexts({5, 9, 9, 1, 1, 5}));
    // Remove takes row indexes into the list as it stands. Rows 1 and 3 hold the readings numbered
    // 2 and 4, which move to Removed while the rest keep their numbers.
    plot.Remove({rows.Largest, rows.Smallest});
    EXPECT_EQ(plot.Readings(), Numbered({{1, 5}, {3, 9}, {5, 1}, {6, 5}}));
    EXPECT_EQ(plot.Removed(), Numbered({{2, 9}, {4, 1}}));
    EXPECT_EQ(FloatToStr(plot.Mean().back().y()), PointFigures({"5", "9", "1", "5"}).Average);

    // Rows count in the list as it is now: row 1 is the 9 that arrived third.
    plot.Remove({1, 1});
    // Both entries name row 1, the 9 numbered 3, and only that one reading goes.
    EXPECT_EQ(plot.Readings(), Numbered({{1, 5}, {5, 1}, {6, 5}}));
    EXPECT_EQ(plot.Removed(), Numbered({{2, 9}, {3, 9}, {4, 1}}));

    plot.Append(7);
    EXPECT_EQ(plot.Readings().back(), QPointF(7, 7)) << "the next reading takes the next number";

    plot.Start({});
    EXPECT_TRUE(plot.Readings().empty());
    EXPECT_TRUE(plot.Removed().empty());
    EXPECT_EQ(plot.NumberRange(), (TAxisRange{0, 10}));
}

// A thousand readings from a probe that settles, steps once and has one wild reading: the axes always hold
// everything drawn, and move only a few times.
TEST_F(ChartData, TheAxesGrowInStepsAndAlwaysHoldTheData)
{
    std::mt19937 random(20);
    std::normal_distribution<double> scatter(0, 4);
    TReadingsPlot plot;
    plot.Start({});
    int numberChanges = 0;
    int valueChanges = 0;
    for (int i = 1; i <= 1000; ++i) {
        // Noise with a sigma of 4 around 1000 is added to three things: an offset falling from 98
        // to 2 over the first 49 readings, a step of 30 after reading 600, and one reading of 1400
        // at 800.
        double value = 1000 + scatter(random) + (i < 50 ? (50 - i) * 2 : 0) + (i > 600 ? 30 : 0);
        if (i == 800)
            value = 1400;
        const TAxisRange numbers = plot.NumberRange();
        const TAxisRange values = plot.ValueRange();
        plot.Append(static_cast<std::uint16_t>(value));
        numberChanges += plot.NumberRange() == numbers ? 0 : 1;
        valueChanges += plot.ValueRange() == values ? 0 : 1;
        const QPointF last = plot.Readings().back();
        // After every append, the axes must hold the newest reading's number and value and both
        // ends of the band.
        ASSERT_TRUE(plot.NumberRange().Contains(last.x(), last.x())) << i;
        ASSERT_TRUE(plot.ValueRange().Contains(plot.Lower().back().y(), plot.Upper().back().y())) << i;
        ASSERT_TRUE(plot.ValueRange().Contains(last.y(), last.y())) << i;
    }
    EXPECT_LE(numberChanges, 10);  // 10, 20, 50, ... 2000
    EXPECT_LE(valueChanges, 12);
}

// Stacks one PageRows block per page, each read whole because its count equals its number of
// values. This is the grid layout that ArchivePlotPages parses.
std::vector<TPageRow> Grid(const std::vector<std::pair<int, std::vector<std::uint16_t>>>& pages)
{
    std::vector<TPageRow> rows;
    for (const auto& [page, values] : pages) {
        const std::vector<TPageRow> block = PageRows(page, static_cast<int>(values.size()), values);
        rows.insert(rows.end(), block.begin(), block.end());
    }
    return rows;
}

TEST_F(ChartData, ArchivePagesAreReadFromTheGridsBlocks)
{
    const std::vector<std::uint16_t> seven(122, 7);
    // Page 3 is read twice, so its second block must be named apart from the first.
    const std::vector<TPageRow> rows =
        Grid({{0, {100}}, {3, {1000, 1001, 1002}}, {7, {10, 20, 30, 40, 50, 60}}, {3, seven}});
    const std::vector<TArchivePlotPage> pages = ArchivePlotPages(rows);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].Page, 7);
    EXPECT_EQ(pages[2].Values, (std::vector<std::uint16_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(pages[3].Values, seven);
    for (const TArchivePlotPage& page : pages) {
        SCOPED_TRACE(page.Page);
        const TPageFigures figures = PageFigures(page.Values);
        EXPECT_EQ(page.Count, static_cast<int>(page.Values.size()));
        ASSERT_TRUE(page.Mean && page.Maximum && page.Minimum);
        // The plotted figures are the grid's rounded texts parsed back, not the exact
        // single-precision statistics.
        EXPECT_EQ(*page.Mean, StrToFloat(figures.Mean)) << "the mean as the grid shows it";
        EXPECT_EQ(*page.Maximum, StrToFloat(figures.Maximum));
        EXPECT_EQ(*page.Minimum, StrToFloat(figures.Minimum));
    }
    EXPECT_EQ(ArchivePageNames(pages), (QStringList{"Page 0", "Page 3", "Page 7", "Page 3, read 2"}));
}

TEST_F(ChartData, APageReadInPartHasItsValuesAndNoFigures)
{
    // A count of 9 with three values is a page cut short, so its block ends in a Failed row
    // instead of figures. The block after it must still be found.
    std::vector<TPageRow> rows = PageRows(2, 9, {11, 12, 13});
    const std::vector<TPageRow> after = Grid({{5, {50}}});
    rows.insert(rows.end(), after.begin(), after.end());
    const std::vector<TArchivePlotPage> pages = ArchivePlotPages(rows);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].Count, 9);
    EXPECT_EQ(pages[0].Values, (std::vector<std::uint16_t>{11, 12, 13}));
    EXPECT_FALSE(pages[0].Mean);
    EXPECT_FALSE(pages[0].Minimum);
    EXPECT_EQ(pages[1].Values, (std::vector<std::uint16_t>{50}));
    EXPECT_TRUE(pages[1].Mean);
    EXPECT_TRUE(ArchivePlotPages({}).empty());
}

// Codes and Gaps pair row by row. Curve lists the expected (code, gap) points sorted by code, and
// OutOfOrder and Unreadable hold row indexes counted from 0.
struct TCurveCase {
    const char* Name;
    QStringList Codes;
    QStringList Gaps;
    std::vector<std::pair<int, int>> Curve;
    std::vector<int> OutOfOrder;
    std::vector<int> Unreadable;
};

TEST_F(ChartData, TheCurveJoinsEntriesByCodeAndMarksThoseOutOfOrder)
{
    // A row is out of order when its code is not below the next row's. So equal codes mark row 0,
    // and 30, 20, 10 marks rows 0 and 1. Equal codes keep their row order in the curve, and 70000
    // is left out as unreadable just as abc is.
    const TCurveCase cases[] = {
        {"ascending", {"10", "15", "20"}, {"100", "150", "200"}, {{10, 100}, {15, 150}, {20, 200}}, {}, {}},
        {"a gap's match put a code first", {"25", "15", "20"}, {"100", "150", "200"},
         {{15, 150}, {20, 200}, {25, 100}}, {0}, {}},
        {"a code too large in the middle", {"10", "35", "30", "40"}, {"1", "2", "3", "4"},
         {{10, 1}, {30, 3}, {35, 2}, {40, 4}}, {1}, {}},
        {"equal codes", {"10", "10", "20"}, {"100", "150", "200"}, {{10, 100}, {10, 150}, {20, 200}}, {0}, {}},
        {"descending", {"30", "20", "10"}, {"1", "2", "3"}, {{10, 3}, {20, 2}, {30, 1}}, {0, 1}, {}},
        {"hexadecimal as typed", {"$10", "0x20"}, {"1", "2"}, {{16, 1}, {32, 2}}, {}, {}},
        {"a text that is no value", {"10", "abc", "70000"}, {"1", "2", "3"}, {{10, 1}}, {}, {1, 2}},
        {"empty", {}, {}, {}, {}, {}},
    };
    for (const TCurveCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTableCurve curve = TableCurve(c.Codes, c.Gaps);
        EXPECT_EQ(curve.Curve, Numbered(c.Curve));
        EXPECT_EQ(curve.OutOfOrderRows, c.OutOfOrder);
        EXPECT_EQ(curve.OutOfOrder.size(), c.OutOfOrder.size());
        EXPECT_EQ(curve.UnreadableRows, c.Unreadable);
    }
}

}  // namespace
