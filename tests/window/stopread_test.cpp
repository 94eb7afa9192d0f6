// Long reads through the real window against a simulated instrument paced at the line's 19200 baud, as a
// real one answers: Esc, the read's own button (which reads "Stop" meanwhile) and the window's close stop a
// read at its next exchange; a click or key made during a read does not act once it is over; a write runs
// to its end whatever is pressed meanwhile.
//
// The user's input is posted while the read runs, as the window system queues it: nothing delivers it but
// the window itself.
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>

#include <functional>
#include <numeric>
#include <vector>

namespace sim = trelvo::sim;

namespace {

constexpr int RowsOfAFullPage = 29;
constexpr int ExchangesOfAFullPage = 1 + MemoryMap::PageValuesMax;

class StopRead : public WindowTest {
protected:
    StopRead() : WindowTest(PacedLine()) {}

    static sim::TOptions PacedLine()
    {
        sim::TOptions options;
        options.Baud = 19200;
        return options;
    }

    void SetUp() override
    {
        WindowTest::SetUp();
        Edit([](sim::TImage& image) { image.FillArchive(1000); });
        Connect();  // the demonstration part, a QZ5520, keeps its eight tables in SEEPROM
    }

    void TearDown() override
    {
        QObject::disconnect(Moment);
        WindowTest::TearDown();
    }

    // Runs `act` once, the first time the status bar shows `progress`: the moment of the read the user acts in.
    void At(const QString& progress, std::function<void()> act)
    {
        Moment = QObject::connect(W->StatusBar, &QStatusBar::messageChanged, W,
                                  [this, progress, act = std::move(act)](const QString& text) {
                                      if (text != progress || Acted)
                                          return;
                                      Acted = true;
                                      act();
                                  });
    }

    // Input as the window system queues it.
    static void PostClick(QWidget* widget, QPoint at)
    {
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
            QCoreApplication::postEvent(widget, new QMouseEvent(type, QPointF(at), QPointF(widget->mapToGlobal(at)),
                                                                Qt::LeftButton, held, Qt::NoModifier));
        }
    }
    static void PostClick(QWidget* widget) { PostClick(widget, widget->rect().center()); }
    static void PostKey(QWidget* receiver, int key)
    {
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QCoreApplication::postEvent(receiver, new QKeyEvent(type, key, Qt::NoModifier));
    }
    void PostClickOnTab(QWidget* page) const
    {
        QTabBar* tabs = W->PCCore->tabBar();
        PostClick(tabs, tabs->tabRect(W->PCCore->indexOf(page)).center());
    }

    // Lets whatever was queued during the read reach the window, as the main loop does once the read is over.
    static void DeliverQueuedInput() { QCoreApplication::processEvents(); }

    void ReadAllPages()
    {
        W->PCCore->setCurrentWidget(W->Archive);
        Pick(W->CBPage, 0);
        Click(W->BPageRead);
    }

    QStringList PageRow(int row) const
    {
        QStringList cells;
        for (int column = 0; column < 5; ++column)
            cells.append(CellText(W->SGPage, column, row));
        return cells;
    }

    QMetaObject::Connection Moment;
    bool Acted = false;
};

enum class TStopBy { Esc, StopButton, WindowClose };

class StopWays : public StopRead, public testing::WithParamInterface<TStopBy> {};

TEST_P(StopWays, StopTheArchiveReadAtTheNextValueAndKeepWhatCame)
{
    const int exchanges = Sim.Exchanges();
    QString caption;
    At("Reading page 2, value 40", [&] {
        caption = W->BPageRead->text();
        switch (GetParam()) {
        case TStopBy::Esc:
            PostKey(W->BPageRead, Qt::Key_Escape);
            break;
        case TStopBy::StopButton:
            PostClick(W->BPageRead);
            break;
        case TStopBy::WindowClose:
            // The window stays till the read has stopped; a second close ends it.
            W->close();
            break;
        }
    });

    ReadAllPages();
    DeliverQueuedInput();

    ASSERT_TRUE(Acted);
    EXPECT_EQ(caption, "Stop");
    EXPECT_EQ(W->BPageRead->text(), "Read");
    // Pages 0 and 1 whole; page 2 asked nothing after its fortieth value, and shows nothing.
    EXPECT_EQ(Sim.Exchanges() - exchanges, 2 * ExchangesOfAFullPage + 1 + 40);
    EXPECT_EQ(W->PageRow, 2 * RowsOfAFullPage);
    EXPECT_EQ(PageRow(RowsOfAFullPage), (QStringList{"Page:", "1", "", "Count:", "122"}));
    EXPECT_EQ(PageRow(2 * RowsOfAFullPage), (QStringList{"", "", "", "", ""}));
    EXPECT_EQ(LastLog(), "- Page 2 stopped");
    EXPECT_EQ(StatusText(), "- Page 2 stopped");
    EXPECT_TRUE(W->isVisible());
    EXPECT_EQ(W->PCCore->currentWidget(), W->Archive);

    // The session goes on: the next read runs whole.
    Pick(W->CBPage, 3);
    Click(W->BPageRead);
    EXPECT_EQ(LastLog(), "+ GetPage successful");
    EXPECT_EQ(PageRow(2 * RowsOfAFullPage), (QStringList{"Page:", "2", "", "Count:", "122"}));
}

INSTANTIATE_TEST_SUITE_P(ByUser, StopWays, testing::Values(TStopBy::Esc, TStopBy::StopButton, TStopBy::WindowClose),
                         [](const testing::TestParamInfo<TStopBy>& info) {
                             switch (info.param) {
                             case TStopBy::Esc:
                                 return "Esc";
                             case TStopBy::StopButton:
                                 return "StopButton";
                             case TStopBy::WindowClose:
                                 return "WindowClose";
                             }
                             return "";
                         });

TEST_F(StopRead, StopBetweenTwoPagesNamesTheNextPage)
{
    // An empty page says so as soon as its header came; the stop is asked before page 6 begins.
    Edit([](sim::TImage& image) { image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(5), 0); });
    At("- Page 5 Empty", [&] { PostKey(W, Qt::Key_Escape); });
    ReadAllPages();
    ASSERT_TRUE(Acted);
    EXPECT_EQ(W->PageRow, 5 * RowsOfAFullPage);
    EXPECT_EQ(LastLogs(2), (QStringList{"- Page 5 Empty", "- Page 6 stopped"}));
}

// What the user clicks or types while a read runs is dropped, not replayed once the read is over.
TEST_F(StopRead, InputDuringAReadDoesNotActAfterIt)
{
    struct TInputCase {
        const char* Name;
        std::function<void()> Act;
    };
    const TInputCase cases[] = {
        {"a click on the Point tab", [&] { PostClickOnTab(W->TabSheet1); }},
        {"a click on Clear", [&] { PostClick(W->BTblClear); }},
        // Enter presses the focused button: here "Read" again.
        {"Enter on Read", [&] {
             W->BPageRead->setFocus();
             EXPECT_EQ(QApplication::focusWidget(), W->BPageRead);
             PostKey(W->BPageRead, Qt::Key_Return);
         }},
    };
    // Two full pages: the read takes about three quarters of a second on the paced line.
    Edit([](sim::TImage& image) {
        for (int page = 2; page < MemoryMap::Pages; ++page)
            image.SetWord(sim::TBlock::Seeprom, MemoryMap::Page(page), 0);
    });
    for (const TInputCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Click(W->BTblClear);
        Acted = false;
        QObject::disconnect(Moment);
        At("Reading page 1, value 20", c.Act);

        ReadAllPages();
        DeliverQueuedInput();

        ASSERT_TRUE(Acted);
        EXPECT_EQ(W->PCCore->currentWidget(), W->Archive);
        EXPECT_EQ(W->PageRow, 2 * RowsOfAFullPage);
        EXPECT_EQ(LastLog(), "+ GetPage successful");
    }
}

TEST_F(StopRead, EscStopsATableReadAndTheEntriesThatCameStay)
{
    std::vector<std::uint16_t> codes(31);
    std::iota(codes.begin(), codes.end(), 100);
    Edit([&](sim::TImage& image) {
        image.At(sim::TBlock::Seeprom, 0) = 0x80;  // range 1
        image.At(sim::TBlock::Seeprom, 1) = static_cast<std::uint8_t>(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            image.SetWord(sim::TBlock::Seeprom, 4 + 4 * static_cast<int>(i), codes[i]);
            image.SetWord(sim::TBlock::Seeprom, 6 + 4 * static_cast<int>(i), static_cast<std::uint16_t>(2 * codes[i]));
        }
    });
    W->PCCore->setCurrentWidget(W->TabSheet2);
    Pick(W->CBTable, 0);
    QString caption;
    At("Reading table entry 12", [&] {
        caption = W->BTabRead->text();
        PostKey(W, Qt::Key_Escape);
    });

    Click(W->BTabRead);

    ASSERT_TRUE(Acted);
    EXPECT_EQ(caption, "Stop");
    EXPECT_EQ(W->BTabRead->text(), "Read");
    EXPECT_EQ(LastLog(), "- GetTable stopped");
    ASSERT_EQ(W->TableCount, 12);
    EXPECT_EQ(CellText(W->SGTable, 0, 11), "111");
    EXPECT_EQ(CellText(W->SGTable, 1, 11), "222");
    EXPECT_EQ(CellText(W->SGTable, 0, 12), "");
    EXPECT_EQ(W->CBRange->currentIndex(), 1);

    // Twelve of thirty-one entries are not the table: "Write" asks before it replaces the instrument's.
    const TModalSeen seen = WithModal([&] { Click(W->BTabWrite); });
    EXPECT_TRUE(seen.Shown);
    EXPECT_TRUE(seen.Text.contains("did not come from a successful read")) << seen.Text.toStdString();
    EXPECT_EQ(Sim.Image().At(sim::TBlock::Seeprom, 1), 31);
}

TEST_F(StopRead, EscStopsAMemoryWindowRead)
{
    W->PCCore->setCurrentWidget(W->TabSheet3);
    At("Reading SEEPROM 0x400, word 64 of 128", [&] { PostKey(W, Qt::Key_Escape); });

    Pick(W->CBAddr, 4);  // page 0 of the archive: its count, then 1000, 1001, ...

    ASSERT_TRUE(Acted);
    EXPECT_EQ(LastLog(), "- Read stopped");
    EXPECT_EQ(CellText(W->SGMem, 3, 63), QString::number(1000 + 63 - 6));
    EXPECT_EQ(CellText(W->SGMem, 0, 64), "080");
    EXPECT_EQ(CellText(W->SGMem, 3, 64), "");
}

// Nothing offers to stop a write, and Esc pressed while it runs leaves it whole.
TEST_F(StopRead, WriteRunsToItsEndWhateverIsPressed)
{
    W->PCCore->setCurrentWidget(W->TabSheet2);
    Click(W->BTabClear);
    for (int entry = 0; entry < 20; ++entry) {
        W->ECode->setText(QString::number(500 + entry));
        W->CBGap->setEditText(QString::number(entry));
        Click(W->BAdd);
    }
    ASSERT_EQ(W->TableCount, 20);
    // The line is told of every command byte before it goes out: the fifth is the write's fourth entry.
    int commands = 0;
    QString caption;
    const auto traffic = W->CommandSending;
    W->CommandSending = [&](std::uint8_t command) {
        traffic(command);
        if (++commands == 5) {
            caption = W->BTabWrite->text();
            PostKey(W, Qt::Key_Escape);
        }
    };

    const TModalSeen seen = WithModal([&] { Click(W->BTabWrite); });
    DeliverQueuedInput();
    W->CommandSending = traffic;

    EXPECT_FALSE(seen.Shown);
    ASSERT_GE(commands, 5);
    EXPECT_EQ(caption, "Write");
    EXPECT_EQ(LastLog(), "+ PutTable successful");
    const sim::TImage image = Sim.Image();
    EXPECT_EQ(image.At(sim::TBlock::Seeprom, 1), 20);
    EXPECT_EQ(image.Word(sim::TBlock::Seeprom, 4 + 4 * 19), 519);
}

}  // namespace
