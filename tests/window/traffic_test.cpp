// The window's line traffic view: reached from the event log's context menu, it shows the session's
// exchanges as they happen, each named with its transaction, with the time since start or the time of day,
// one transaction alone if asked; "Save..." writes the bytes in the simulator's trace format.
#include "tests/support/Program.h"
#include "window/TrafficView.h"
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>

#include <chrono>
#include <sstream>

namespace {

std::vector<std::string> TraceItems(const QString& text)
{
    std::vector<std::string> items;
    std::istringstream lines(text.toStdString());
    for (std::string line; std::getline(lines, line);)
        items.push_back(TraceItem(line));
    return items;
}

// A line of the view without its time: the transaction and the exchange's bytes.
QString WithoutTime(const QString& line)
{
    static const QRegularExpression time(QStringLiteral("^\\s*[0-9:.]+\\s+"));
    return QString(line).remove(time).simplified();
}

class TrafficTest : public WindowTest {
protected:
    // Opens the event log's context menu and chooses "Line traffic...".
    TTrafficView* OpenFromTheLogsMenu()
    {
        QTimer::singleShot(50, [] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions()) {
                if (action->text() == "Line traffic...")
                    action->trigger();
            }
            menu->close();
        });
        emit W->Memo->customContextMenuRequested(QPoint(10, 10));
        return W->findChild<TTrafficView*>();
    }

    static QStringList ViewLines(const TTrafficView* view)
    {
        QStringList lines = view->Lines->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString& line : lines)
            line = WithoutTime(line);
        return lines;
    }
};

const QString OpeningLine = "OpenSession > AA < AA 20 3B 01 2C";
const QString GetIdLine = "GetID > 01 < 01 20 3B 01 2C 88";
const QString GetDataLine = "GetData > 42 < 42 > 00 02 < 05 0F 03 1E 37";

TEST_F(TrafficTest, FollowsTheSessionAnExchangeALineAndSavesTheTrace)
{
    Connect();
    TTrafficView* view = OpenFromTheLogsMenu();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(ViewLines(view), QStringList{OpeningLine});

    // New exchanges show while the view is open, without asking.
    Click(W->BSettRead);
    ASSERT_TRUE(WaitFor([&] { return ViewLines(view).size() == 3; })) << view->Lines->toPlainText().toStdString();
    EXPECT_EQ(ViewLines(view), (QStringList{OpeningLine, GetIdLine, GetDataLine}));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("traffic.txt"));
    WithModal([&] { Click(view->BSave); }, [&](QWidget* dialog) { AnswerSaveDialog(dialog, folder.path(), path); });
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const std::vector<std::string> items = TraceItems(QString::fromLatin1(saved.readAll()));
    const std::vector<std::string> expected = {">AA", "<AA", "<20", "<3B", "<01", "<2C",                    // OpenSession
                                               ">01", "<01", "<20", "<3B", "<01", "<2C", "<88",             // GetID
                                               ">42", "<42", ">00", ">02", "<05", "<0F", "<03", "<1E", "<37"};  // GetData
    EXPECT_EQ(items, expected) << "the saved file holds the bytes, a line each, in the trace format";
}

TEST_F(TrafficTest, ShowsTheTimeSinceStartOrTheTimeOfDay)
{
    Connect();
    TTrafficView* view = OpenFromTheLogsMenu();
    ASSERT_NE(view, nullptr);
    const QString sinceStart = view->Lines->toPlainText();
    EXPECT_TRUE(QRegularExpression("^\\s+\\d+\\.\\d{6}  OpenSession").match(sinceStart).hasMatch()) << sinceStart.toStdString();

    const QTime before = QTime::currentTime().addSecs(-60);
    Pick(view->CBTime, 1);
    const QString clock = view->Lines->toPlainText();
    const QRegularExpressionMatch match = QRegularExpression("^(\\d\\d:\\d\\d:\\d\\d\\.\\d{3})  OpenSession").match(clock);
    ASSERT_TRUE(match.hasMatch()) << clock.toStdString();
    const QTime shown = QTime::fromString(match.captured(1), "hh:mm:ss.zzz");
    EXPECT_TRUE(shown >= before && shown <= QTime::currentTime()) << match.captured(1).toStdString();
    EXPECT_EQ(WithoutTime(clock.trimmed()), WithoutTime(sinceStart.trimmed())) << "only the time changes";
}

TEST_F(TrafficTest, ShowsOneTransactionAlone)
{
    Connect();
    Click(W->BSettRead);
    W->CBBlock->setCurrentIndex(2);  // SEEPROM, set from code: a block picked reads a window of its own
    Pick(W->CBAddr, 6);              // the window at 0x0600
    TTrafficView* view = OpenFromTheLogsMenu();
    ASSERT_NE(view, nullptr);

    QStringList offered;
    for (int item = 0; item < view->CBFilter->count(); ++item)
        offered.append(view->CBFilter->itemText(item));
    EXPECT_EQ(offered, (QStringList{"All transactions", "OpenSession", "GetID", "GetData", "ReadMemory"}));

    Pick(view->CBFilter, static_cast<int>(offered.indexOf("ReadMemory")));
    const QStringList reads = ViewLines(view);
    ASSERT_EQ(reads.size(), MemoryMap::WindowWords);
    EXPECT_TRUE(reads[0].startsWith("ReadMemory SEEPROM 0x0600, 1 word > 61 < 61 > 06 00 <")) << reads[0].toStdString();
    EXPECT_TRUE(reads[0x29].startsWith("ReadMemory SEEPROM 0x0652, 1 word > 61 < 61 > 06 52 <")) << reads[0x29].toStdString();

    Pick(view->CBFilter, static_cast<int>(offered.indexOf("GetData")));
    EXPECT_EQ(ViewLines(view), QStringList{GetDataLine});
    // A transaction chosen stays chosen as the line goes on.
    Click(W->BSettRead);
    ASSERT_TRUE(WaitFor([&] { return ViewLines(view).size() == 2; }));
    EXPECT_EQ(ViewLines(view), (QStringList{GetDataLine, GetDataLine}));

    Pick(view->CBFilter, 0);
    EXPECT_EQ(ViewLines(view).size(), 1 + 2 * 2 + MemoryMap::WindowWords);
}

// The view keeps to what the trace holds: the lines of exchanges the byte limit has dropped go, and the
// oldest exchange, which lost its start, says so.
TEST(TrafficViewAlone, KeepsToWhatTheTraceHolds)
{
    TTrafficBuffer trace(12);
    const auto exchange = [&](std::uint8_t command, std::uint8_t value) {
        const auto now = std::chrono::steady_clock::now();
        trace.BeginExchange(command);
        trace.Add(TByteDirection::Sent, command, now);
        for (std::uint8_t byte : {command, std::uint8_t(0x00), value})
            trace.Add(TByteDirection::Received, byte, now);
    };
    TTrafficView view(trace, nullptr);
    exchange(0x06, 0x01);
    exchange(0x04, 0x02);
    view.Follow();
    EXPECT_EQ(view.Lines->toPlainText().count("\n"), 1);

    exchange(0x06, 0x03);
    exchange(0x04, 0x04);  // 16 bytes went: the first exchange is gone
    exchange(0x06, 0x05);  // 20: the second too, and the third has lost half its bytes
    trace.Add(TByteDirection::Sent, 0x00, std::chrono::steady_clock::now());
    trace.Add(TByteDirection::Sent, 0x00, std::chrono::steady_clock::now());
    view.Follow();
    QStringList lines = view.Lines->toPlainText().split('\n');
    for (QString& line : lines)
        line = WithoutTime(line);
    EXPECT_EQ(lines, (QStringList{"GetCode (start no longer kept) < 00 03", "GetGap > 04 < 04 00 04",
                                  "GetCode > 06 < 06 00 05 > 00 00"}));

    // Drawn afresh, it shows the same.
    view.Refresh();
    QStringList again = view.Lines->toPlainText().split('\n');
    for (QString& line : again)
        line = WithoutTime(line);
    EXPECT_EQ(again, lines);
}

}  // namespace
