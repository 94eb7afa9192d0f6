// The "Archive" page through the real window and the simulated instrument.
#include "tests/support/ProgressWatch.h"
#include "tests/support/System.h"
#include "tests/support/WindowTest.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <numeric>
#include <vector>

namespace sim = trelvo::sim;

namespace {

// A block read into an empty grid puts its "Page:" header in row 0, and each later read appends
// its block at W->PageRow.
constexpr int HeaderRow = 0;

// Each test starts with every archive page at count 0 and the window connected. Export files go
// into Folder, which QTemporaryDir removes when the fixture is destroyed.
class ArchiveTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // Only the count word of each page is zeroed, so a page reads as empty unless a test calls
        // SetPage for it.
        EmptyAllPages();
        Connect();  // the demonstration part, a QZ5520, offers the archive tools
        ASSERT_TRUE(W->BPageRead->isEnabled());
    }
    void EmptyAllPages()
    {
        Edit([](sim::TImage& image) {
            for (int page = 0; page < MemoryMap::Pages; ++page)
                image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(page), 0);
        });
    }

    // A count of -1 writes values.size() as the header count. An explicit count can claim more
    // values than are stored, as with 123 and 255, where at most PageValuesMax values are written.
    void SetPage(int page, const std::vector<std::uint16_t>& values, int count = -1)
    {
        Edit([&](sim::TImage& image) {
            image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(page),
                          static_cast<std::uint16_t>(count < 0 ? values.size() : count));
            for (std::size_t e = 0; e < values.size(); ++e)
                image.SetWord(sim::TBlock::Seeprom, MemoryMap::PageValue(page, static_cast<int>(e)), values[e]);
        });
    }

    // The page list's item: 0 "All", k page k - 1.
    void ReadPages(int item)
    {
        Pick(W->CBPage, item);
        Click(W->BPageRead);
    }

    // Takes the column first, then the row.
    QString Cell(int column, int row) const { return CellText(W->SGPage, column, row); }

    QStringList Row(int row) const
    {
        QStringList cells;
        // Five columns, the width of every row the tests compare against.
        for (int column = 0; column < 5; ++column)
            cells.append(Cell(column, row));
        return cells;
    }

    // Runs "Export" and answers the save dialog with `path`.
    TModalSeen ExportTo(const QString& path)
    {
        // WithModal runs the click, lets the second callback fill in and accept the dialog, and
        // reports whether and which modal window appeared.
        return WithModal([&] { Click(W->BTblExport); },
                         [&](QWidget* dialog) { AnswerSaveDialog(dialog, Folder.path(), path); });
    }

    static QByteArray FileBytes(const QString& path)
    {
        QFile file(path);
        // An unreadable file yields "<missing>" rather than empty bytes, so a failed comparison
        // shows why it failed.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    static void WriteFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        // Under gtest, a failing ASSERT here ends only this helper; the calling test goes on with
        // a missing or short file.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Absolute, as the save dialog hands it on.
    QString PathInFolder(const QString& name) const { return QDir(Folder.path()).absoluteFilePath(name); }

    QTemporaryDir Folder;
};

// The six records of page 0 holding the one value 100.
const QByteArray OneValueExport = "\r\nPage:\t0\t\tCount:\t1\t"
                                  "\r\n100\t\t\t\t\t"
                                  "\r\nAvg:\t100\t\tMax:\t100\t"
                                  "\r\nSigma:\t0\t\tMin:\t100\t"
                                  "\r\n\t\t\t\t\t"
                                  "\r\n\t\t\t\t\t";

TEST_F(ArchiveTest, PageItemsReadTheirPage)
{
    SetPage(0, {100});
    SetPage(7, {700});

    // Clearing the trace leaves only this read's requests in HostBytes.
    Sim.ClearTrace();
    ReadPages(1);
    std::vector<std::uint8_t> sent = Sim.HostBytes();
    ASSERT_GE(sent.size(), 3u);
    // The two requests differ only in their second byte: 0x04 for page 0 and 0x0B for page 7,
    // seven apart as the pages are.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 3), (std::vector<std::uint8_t>{0x61, 0x04, 0x00}));
    EXPECT_EQ(Row(HeaderRow), (QStringList{"Page:", "0", "", "Count:", "1"}));
    EXPECT_EQ(Cell(0, 1), "100");
    EXPECT_EQ(LastLog(), "+ GetPage successful");

    // Without clearing, the page 7 block would be appended below the page 0 block instead of
    // starting at HeaderRow.
    Click(W->BTblClear);
    Sim.ClearTrace();
    ReadPages(8);
    sent = Sim.HostBytes();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 3), (std::vector<std::uint8_t>{0x61, 0x0B, 0x00}));
    EXPECT_EQ(Row(HeaderRow), (QStringList{"Page:", "7", "", "Count:", "1"}));
    EXPECT_EQ(Cell(0, 1), "700");
}

TEST_F(ArchiveTest, CountDecidesTheRowsAPageTakes)
{
    struct TCountCase {
        int Count;
        int Rows;  // 0: an empty page
    };
    // Rows = header + ceil(Count / 5) value rows + Avg + Sigma + one empty row. For 6 values that
    // is 1 + 2 + 3 = 6, and for 122 it is 1 + 25 + 3 = 29. Counts above PageValuesMax read as an
    // empty page.
    const TCountCase cases[] = {{1, 5}, {5, 5}, {6, 6}, {122, 29}, {123, 0}, {255, 0}};
    for (const TCountCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.Count);
        Click(W->BTblClear);
        // At most PageValuesMax values are stored; the header count is passed on its own so it can
        // exceed them.
        std::vector<std::uint16_t> values(std::min(c.Count, MemoryMap::PageValuesMax));
        std::iota(values.begin(), values.end(), 1000);
        SetPage(2, values, c.Count);
        // An empty page costs one exchange, the header read. A filled page costs the header plus
        // one exchange per value.
        const int exchanges = Sim.Exchanges();

        ReadPages(3);

        EXPECT_EQ(W->PageRow, c.Rows);
        EXPECT_EQ(LastLog(), "+ GetPage successful");
        if (c.Rows == 0) {
            EXPECT_EQ(Sim.Exchanges() - exchanges, 1);
            EXPECT_EQ(LogLines().at(LogLines().size() - 2), "- Page 2 Empty");
            EXPECT_EQ(Cell(0, HeaderRow), "");
            continue;
        }
        EXPECT_EQ(Sim.Exchanges() - exchanges, 1 + c.Count);
        EXPECT_EQ(Cell(4, HeaderRow), QString::number(c.Count));
        // The last value sits in its place, then the statistics, then one empty row.
        const int last = c.Count - 1;
        // Value i sits at column i % 5 and row 1 + i / 5. With Count 122, value 121 lands at
        // column 1, row 25, and reads "1121".
        EXPECT_EQ(Cell(last % 5, 1 + last / 5), QString::number(1000 + last));
        EXPECT_EQ(Cell(0, c.Rows - 3), "Avg:");
        EXPECT_EQ(Cell(0, c.Rows - 2), "Sigma:");
        EXPECT_EQ(Row(c.Rows - 1), (QStringList{"", "", "", "", ""}));
    }
}

TEST_F(ArchiveTest, AllOverEmptyPagesLogsEachPageAndLeavesTheGridAlone)
{
    ReadPages(0);
    const QStringList log = LogLines();
    // Eight "Empty" lines, one per page, followed by the closing success line.
    ASSERT_GE(log.size(), 9);
    EXPECT_EQ(log.mid(log.size() - 9), (QStringList{"- Page 0 Empty", "- Page 1 Empty", "- Page 2 Empty",
                                                     "- Page 3 Empty", "- Page 4 Empty", "- Page 5 Empty",
                                                     "- Page 6 Empty", "- Page 7 Empty", "+ GetPage successful"}));
    EXPECT_EQ(W->PageRow, 0);
    EXPECT_EQ(Cell(0, 0), "");
}

TEST_F(ArchiveTest, StatisticsOfExamplePages)
{
    struct TStatisticsCase {
        std::vector<std::uint16_t> Values;
        const char* Avg;
        const char* Sigma;
        const char* Max;
        const char* Min;
    };
    std::vector<std::uint16_t> oneToSeven(7);
    std::iota(oneToSeven.begin(), oneToSeven.end(), 1);
    // Sigma is the population deviation. For 1 to 7 the squares sum to 28, 28 / 7 = 4 and the root
    // is 2. For {10 to 50}, 1000 / 5 = 200 gives 14.142. For {65535, 0}, 32767.5 is shown as 32768
    // for both Avg and Sigma.
    const TStatisticsCase cases[] = {
        {{100}, "100", "0", "100", "100"},
        {oneToSeven, "4", "2", "7", "1"},
        {{1000, 1001, 1002}, "1001", "0.8165", "1002", "1000"},
        {{10, 20, 30, 40, 50}, "30", "14.142", "50", "10"},
        {{0, 0, 0}, "0", "0", "0", "0"},
        // The single-precision running mean ends just below 7.
        {std::vector<std::uint16_t>(122, 7), "7", "7.1526E-6", "7", "7"},
        {{65535, 0}, "32768", "32768", "65535", "0"},
    };
    for (const TStatisticsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Values.size() << " values, avg " << c.Avg);
        Click(W->BTblClear);
        SetPage(0, c.Values);
        ReadPages(1);
        // A block ends with Avg, Sigma and one empty row, so its statistics start three rows above
        // PageRow.
        const int statistics = W->PageRow - 3;
        EXPECT_EQ(Row(statistics), (QStringList{"Avg:", c.Avg, "", "Max:", c.Max}));
        EXPECT_EQ(Row(statistics + 1), (QStringList{"Sigma:", c.Sigma, "", "Min:", c.Min}));
    }
}

// No cell shows a value, and no statistic is computed, that did not come from the instrument.
TEST_F(ArchiveTest, FailedValueReadCutsThePageShort)
{
    // The page holds values 500 to 539.
    std::vector<std::uint16_t> values(40);
    std::iota(values.begin(), values.end(), 500);
    SetPage(0, values);
    const int exchanges = Sim.Exchanges();
    // Exchange 1 reads the header, exchange 18 value 16.
    Sim.SetFault({sim::TFault::Silent, sim::TFaultWhen::EveryNth, 18});

    ReadPages(1);

    // The read stops at the first unanswered exchange: one header read plus 17 value reads.
    EXPECT_EQ(Sim.Exchanges() - exchanges, 18);
    EXPECT_EQ(Row(0), (QStringList{"Page:", "0", "", "Count:", "40"}));
    EXPECT_EQ(Row(3), (QStringList{"510", "511", "512", "513", "514"}));
    EXPECT_EQ(Row(4), (QStringList{"515", "", "", "", ""}));
    // Values 0 to 15 (500 to 515) fill rows 1 to 4. The failure row names value 16, and no Avg or
    // Sigma rows follow.
    EXPECT_EQ(Row(5), (QStringList{"Failed:", "16", "", "", ""}));
    EXPECT_EQ(Row(6), (QStringList{"", "", "", "", ""}));
    EXPECT_EQ(W->PageRow, 7);
    const QStringList log = LogLines();
    const QString reason = "> echo of 0x61: no answer within 100 ms";
    EXPECT_EQ(log.mid(log.size() - 4), (QStringList{"- Page 0 failed at value 16", reason, "- GetPage failed", reason}));
}

// The closing line speaks for the last page only; every page that failed says so itself.
TEST_F(ArchiveTest, AllReportsEachFailedPage)
{
    // Every third header goes unanswered: pages 2 and 5.
    Sim.SetFault({sim::TFault::Silent, sim::TFaultWhen::EveryNth, 3});
    // More lines than the log shows at once: each of them was the status bar's text in turn.
    TProgressWatch watch(W->StatusBar);
    // Every page is empty, so each page costs one exchange; exchanges 3 and 6 are the headers of
    // pages 2 and 5.
    ReadPages(0);
    QStringList logged;
    // Progress messages start with "Reading"; everything else the status bar showed is a log line.
    for (const QString& message : watch.Messages) {
        if (!message.startsWith("Reading"))
            logged.append(message);
    }
    const QString reason = "> echo of 0x61: no answer within 100 ms";
    EXPECT_EQ(logged, (QStringList{"- Page 0 Empty", "- Page 1 Empty", "- Page 2 failed", reason, "- Page 3 Empty",
                                   "- Page 4 Empty", "- Page 5 failed", reason, "- Page 6 Empty", "- Page 7 Empty",
                                   "+ GetPage successful"}));
    // A failed header adds no rows, so the grid stays empty.
    EXPECT_EQ(W->PageRow, 0);
}

TEST_F(ArchiveTest, ClearThenExportFindsNothingToExport)
{
    SetPage(0, {1, 2, 3});
    ReadPages(1);
    ASSERT_EQ(W->PageRow, 5);
    Click(W->BTblClear);
    EXPECT_EQ(W->PageRow, 0);
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(Row(row), (QStringList{"", "", "", "", ""})) << "row " << row;

    // With nothing in the grid, Export opens no dialog and only logs.
    const TModalSeen seen = WithModal([&] { Click(W->BTblExport); });
    EXPECT_FALSE(seen.Shown);
    EXPECT_EQ(LastLog(), "- Page Table Empty");
}

TEST_F(ArchiveTest, ExportWritesEveryRowByteForByte)
{
    SetPage(0, {100});
    ReadPages(1);
    const QString path = PathInFolder(QStringLiteral("archive.txt"));
    // The old file is longer than the export, so matching OneValueExport exactly shows the old
    // bytes were all replaced, not partly overwritten.
    WriteFile(path, QByteArray(500, 'x'));
    const QStringList log = LogLines();

    // A cancelled dialog writes nothing.
    EXPECT_TRUE(WithModal([&] { Click(W->BTblExport); }).Shown);
    EXPECT_EQ(FileBytes(path), QByteArray(500, 'x'));

    const TModalSeen seen = ExportTo(path);
    EXPECT_EQ(seen.ClassName, "QFileDialog");
    EXPECT_EQ(FileBytes(path), OneValueExport);
    // A successful export adds no log line.
    EXPECT_EQ(LogLines(), log);
    // No other file is left beside the export.
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files), QStringList{"archive.txt"});
}

TEST_F(ArchiveTest, ExportIntoAMissingFolderSaysWhy)
{
    SetPage(0, {100});
    ReadPages(1);
    const QString path = PathInFolder(QStringLiteral("missing/archive.txt"));

    ExportTo(path);

    const QString failure = QStringLiteral("- Export failed: ") + path + QStringLiteral(": ");
    EXPECT_TRUE(LastLog().startsWith(failure)) << LastLog().toStdString();
    // Something must follow the ": ", the reason the write failed.
    EXPECT_GT(LastLog().size(), failure.size());
    EXPECT_EQ(StatusText(), LastLog());
    EXPECT_FALSE(QFile::exists(path));
}

// nobody's link in a sticky, world-writable folder to a file of root's: root's export replaces the link
// itself, and root's file keeps its bytes.
TEST_F(ArchiveTest, ExportNeverFollowsALinkAnotherUserPlanted)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "planting a link as another user needs root";
    SetPage(0, {100});
    ReadPages(1);
    // 0711 lets the ordinary user pass through the test folder without listing or writing it.
    ASSERT_EQ(chmod(QFile::encodeName(Folder.path()).constData(), 0711), 0);
    const QString shared = PathInFolder(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    // 01777 makes "shared" writable by all and sticky.
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString victim = PathInFolder(QStringLiteral("root's file"));
    WriteFile(victim, "root's own");
    const QString planted = shared + QStringLiteral("/x.txt");
    // The child runs as an ordinary user and plants a link to root's file. The child's result is
    // symlink's, 0 on success.
    ASSERT_EQ(InChildAsOrdinaryUser([&] {
                  return symlink(QFile::encodeName(victim).constData(), QFile::encodeName(planted).constData());
              }),
              0);
    const QStringList log = LogLines();

    ExportTo(planted);

    EXPECT_EQ(LogLines(), log);
    EXPECT_EQ(FileBytes(victim), "root's own");
    // The export replaced the link with a regular file of its own.
    EXPECT_FALSE(QFileInfo(planted).isSymLink());
    EXPECT_EQ(FileBytes(planted), OneValueExport);
}

// A write that fails half-way (here the file size limit) leaves the old file whole and no stray file beside it.
TEST_F(ArchiveTest, ExportThatCannotBeWrittenKeepsTheOldFile)
{
    SetPage(0, {100});
    ReadPages(1);
    const QString path = PathInFolder(QStringLiteral("archive.txt"));
    const QByteArray old = "the export of yesterday";
    WriteFile(path, old);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // test process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 16 bytes is shorter than the export's first record, so the write fails part-way.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ExportTo(path);
    // The limit and the handler are restored before any expectation is checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(LastLog().startsWith(QStringLiteral("- Export failed: ") + path + QStringLiteral(": ")))
        << LastLog().toStdString();
    EXPECT_EQ(FileBytes(path), old);
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files), QStringList{"archive.txt"});
}

// The longest read: 984 exchanges, 232 rows, past the grid's first 100.
TEST_F(ArchiveTest, AllOverFullPagesShowsProgressAndExportsEveryRow)
{
    for (int page = 0; page < MemoryMap::Pages; ++page) {
        std::vector<std::uint16_t> values(MemoryMap::PageValuesMax);
        // Page p holds 1000p to 1000p + 121, so each value shows its page in its thousands.
        std::iota(values.begin(), values.end(), static_cast<std::uint16_t>(1000 * page));
        SetPage(page, values);
    }

    TProgressWatch watch(W->StatusBar);
    ReadPages(0);
    ASSERT_TRUE(WaitFor([&] { return watch.Ticks > 0; }));

    // Eight full pages at 29 rows each: 8 * 29 = 232.
    EXPECT_EQ(W->PageRow, 232);
    // Page 7's block spans rows 203 to 231. Its Sigma row is 230, so at least 231 rows must exist.
    EXPECT_GE(W->SGPage->rowCount(), 231);  // every row written, the last statistics row 230 included
    EXPECT_EQ(Row(7 * 29), (QStringList{"Page:", "7", "", "Count:", "122"}));
    // Row 228 is the block's 25th value row, holding values 120 and up. Column 1 is value 121, and
    // 7000 + 121 = 7121.
    EXPECT_EQ(Cell(1, 7 * 29 + 25), "7121");
    EXPECT_EQ(Cell(0, 7 * 29 + 26), "Avg:");
    EXPECT_EQ(LastLog(), "+ GetPage successful");

    EXPECT_TRUE(watch.Messages.contains("Reading page 0"));
    EXPECT_TRUE(watch.Messages.contains("Reading page 3, value 40"));
    EXPECT_TRUE(watch.Messages.contains("Reading page 7, value 120"));
    EXPECT_EQ(watch.TicksDuringRead, 0);
    EXPECT_EQ(StatusText(), "+ GetPage successful");

    const QString path = PathInFolder(QStringLiteral("all.txt"));
    ExportTo(path);
    const QByteArray bytes = FileBytes(path);
    const QList<QByteArray> records = bytes.split('\n');
    // Each record is preceded by CR LF, so splitting at LF gives one leading "\r" piece and 233
    // records, PageRow + 1, as with the six records for a five-row page.
    EXPECT_EQ(records.size(), 233 + 1);  // what comes before the first CR LF is empty
    EXPECT_EQ(records.at(0), "\r");
    EXPECT_EQ(records.at(1 + 7 * 29), "Page:\t7\t\tCount:\t122\t\r");
    // The last record is not followed by CR LF, so it keeps no trailing "\r".
    EXPECT_EQ(records.last(), "\t\t\t\t\t");
}

// Each read shows its own block: the view does not stay on the blocks of earlier reads.
TEST_F(ArchiveTest, ReadShowsTheFirstRowOfWhatItRead)
{
    std::vector<std::uint16_t> values(MemoryMap::PageValuesMax);
    for (std::size_t e = 0; e < values.size(); ++e)
        values[e] = static_cast<std::uint16_t>(1000 + e);
    SetPage(0, values);
    SetPage(3, {7, 8, 9});

    ReadPages(1);
    EXPECT_EQ(W->SGPage->rowAt(0), HeaderRow);
    // The 122-value page takes 29 rows, so the next block starts at row 29.
    const int secondBlock = W->PageRow;

    ReadPages(4);
    ASSERT_EQ(Cell(0, secondBlock), "Page:");
    EXPECT_EQ(Cell(1, secondBlock), "3");
    EXPECT_EQ(W->SGPage->rowAt(0), secondBlock) << "the grid's first visible row is the new block's header";

    // "All" shows the first block it read, the first non-empty page.
    const int allBlock = W->PageRow;
    ReadPages(0);
    EXPECT_EQ(Cell(1, allBlock), "0");
    EXPECT_EQ(W->SGPage->rowAt(0), allBlock);

    // A read that adds nothing leaves the view where it was.
    EmptyAllPages();
    // Scrolling to the top first shows that a read adding no rows does not move the view.
    W->SGPage->scrollToTop();
    ReadPages(1);
    EXPECT_EQ(W->SGPage->rowAt(0), HeaderRow);
}

}  // namespace
