// The archive page's rules: its statistics in single precision, its grid rows whole and cut short, and the
// bytes of the export file.
#include "service/ArchiveExport.h"
#include "service/ArchivePage.h"
#include "service/Formats.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class ArchivePage : public testing::Test {
protected:
    void SetUp() override { SetDecimalSeparator(QChar(u'.')); }
    void TearDown() override { SetDecimalSeparator(std::nullopt); }
};

// The running mean rounds to single precision at every step, so equal values need not give their own value
// back, nor a sigma of 0; the grid's texts show what the instrument's tools show.
TEST_F(ArchivePage, StatisticsAreThoseOfSinglePrecisionSteps)
{
    const struct {
        const char* Name;
        std::vector<std::uint16_t> Values;
        float Mean;
        float Sigma;
        float Maximum;
        float Minimum;
        const char* MeanText;
        const char* SigmaText;
    } cases[] = {
        {"two values", {1, 2}, 1.5f, 0.5f, 2, 1, "1.5", "0.5"},
        {"thirds that add up to one", {1, 1, 1}, 1.0f, 0.0f, 1, 1, "1", "0"},
        {"seven of the largest value", std::vector<std::uint16_t>(7, 65535), 65535.00390625f, 0.00390625f, 65535,
         65535, "65535", "0.0039063"},
        {"a full page of the largest value", std::vector<std::uint16_t>(122, 65535), 65534.9765625f, 0.0234375f,
         65535, 65535, "65535", "0.023438"},
        {"a full page of sevens", std::vector<std::uint16_t>(122, 7), 6.999992847442627f, 7.152557373046875e-06f, 7, 7,
         "7", "7.1526E-6"},
        {"both ends", {0, 65535}, 32767.5f, 32767.5f, 65535, 0, "32768", "32768"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPageStatistics statistics = PageStatistics(c.Values);
        EXPECT_EQ(statistics.Mean, c.Mean);
        EXPECT_EQ(statistics.Sigma, c.Sigma);
        EXPECT_EQ(statistics.Maximum, c.Maximum);
        EXPECT_EQ(statistics.Minimum, c.Minimum);
        const TPageFigures figures = PageFigures(c.Values);
        EXPECT_EQ(figures.Mean, c.MeanText);
        EXPECT_EQ(figures.Sigma, c.SigmaText);
    }
}

// A page read whole ends in its figures; a page cut short shows the values that came and, in place of the
// figures, where it failed.
TEST_F(ArchivePage, RowsOfWholeAndCutShortPages)
{
    const TPageRow empty{};
    const struct {
        const char* Name;
        int Page;
        int Count;
        std::vector<std::uint16_t> Values;
        std::vector<TPageRow> Rows;
    } cases[] = {
        {"five values fill one row",
         2,
         5,
         {1, 2, 3, 4, 5},
         {{"Page:", "2", "", "Count:", "5"},
          {"1", "2", "3", "4", "5"},
          {"Avg:", "3", "", "Max:", "5"},
          {"Sigma:", "1.4142", "", "Min:", "1"},
          empty}},
        {"the sixth value of six failed",
         0,
         6,
         {1, 2, 3, 4, 5},
         {{"Page:", "0", "", "Count:", "6"}, {"1", "2", "3", "4", "5"}, {"Failed:", "5", "", "", ""}, empty}},
        {"the fifth value of twelve failed",
         7,
         12,
         {9, 8, 7, 6},
         {{"Page:", "7", "", "Count:", "12"}, {"9", "8", "7", "6", ""}, {"Failed:", "4", "", "", ""}, empty}},
        {"the first value failed",
         3,
         40,
         {},
         {{"Page:", "3", "", "Count:", "40"}, {"Failed:", "0", "", "", ""}, empty}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(PageRows(c.Page, c.Count, c.Values), c.Rows);
    }
}

TEST_F(ArchivePage, ExportIsOneRecordPerRowOneBytePerCharacter)
{
    const struct {
        const char* Name;
        std::vector<TPageRow> Rows;
        QByteArray Bytes;
        QByteArray PagesBytes;  // the same rows exported after a read into a cleared grid
    } cases[] = {
        {"nothing", {}, "", "\r\n\t\t\t\t\t"},
        {"one row", {{"Page:", "0", "", "Count:", "1"}}, "\r\nPage:\t0\t\tCount:\t1\t",
         "\r\nPage:\t0\t\tCount:\t1\t\r\n\t\t\t\t\t"},
        {"two rows", {{"1", "2", "", "", ""}, {}}, "\r\n1\t2\t\t\t\t\r\n\t\t\t\t\t",
         "\r\n1\t2\t\t\t\t\r\n\t\t\t\t\t\r\n\t\t\t\t\t"},
        {"Latin-1 as its byte, anything else as a question mark", {{QString::fromUtf8("\xC2\xB5"), "\u03A9", "", "", ""}},
         QByteArray("\r\n\xB5\t?\t\t\t\t"), QByteArray("\r\n\xB5\t?\t\t\t\t\r\n\t\t\t\t\t")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ExportBytes(c.Rows), c.Bytes);
        EXPECT_EQ(PagesExportBytes(c.Rows), c.PagesBytes);
    }
}

}  // namespace
