// The window's line traffic view: reached from the event log's context menu, showing the session's bytes
// in the simulator's trace format, and saved to a file.
#include "tests/support/Program.h"
#include "window/TrafficView.h"
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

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
};

TEST_F(TrafficTest, ShowsAndSavesTheSessionsBytes)
{
    Connect();
    TTrafficView* view = OpenFromTheLogsMenu();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    const std::vector<std::string> opening = {">AA", "<AA", "<20", "<3B", "<01", "<2C"};
    EXPECT_EQ(TraceItems(view->Lines->toPlainText()), opening);

    // New exchanges show once the view is refreshed: GetData, byte for byte.
    Click(W->BSettRead);
    Click(view->BRefresh);
    const std::vector<std::string> items = TraceItems(view->Lines->toPlainText());
    const std::vector<std::string> getData = {">42", "<42", ">00", ">02", "<05", "<0F", "<03", "<1E", "<37"};
    ASSERT_GE(items.size(), getData.size());
    EXPECT_EQ(std::vector<std::string>(items.end() - static_cast<long>(getData.size()), items.end()), getData);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("traffic.txt"));
    WithModal([&] { Click(view->BSave); }, [&](QWidget* dialog) { AnswerSaveDialog(dialog, folder.path(), path); });
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLatin1(saved.readAll()), view->Lines->toPlainText());
    EXPECT_EQ(std::count(items.begin(), items.end(), std::string()), 0) << "every line has the trace format";
}

}  // namespace
