// The event log and the session log behind it: the memo cannot be typed into, every message is kept with
// its time and shown by "Session log...", and each session goes to a file of its own in the user's state
// folder, kept up to a number of files; a file that cannot be written is said once and stops nothing.
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;

namespace {

// Fixture for the session log tests: it finds the session files in the state folder in the order
// they began, and strips each line's time so the messages can be compared exactly.
class SessionLogTest : public WindowTest {
protected:
    // The state folder is "trelvo" under the fixture's own "state" folder. The blocking test puts
    // a plain file at this same path.
    QString StateFolder() const { return QString::fromStdString(UserFolders->File("state")) + "/trelvo"; }

    QStringList SessionFiles() const
    {
        // In the order the sessions began: "...-0300" before "...-0300-2".
        QStringList files = QDir(StateFolder()).entryList({"session-*.log"}, QDir::Files);
        // chopped(4) drops ".log" before comparing, so "...-0300" is a prefix of "...-0300-2" and
        // sorts first. Whole names would compare '.' (0x2E) with '-' (0x2D) and put "-0300-2.log"
        // first.
        std::sort(files.begin(), files.end(), [](const QString& one, const QString& other) {
            return one.chopped(4) < other.chopped(4);
        });
        return files;
    }

    // A file's lines without the time each begins with.
    static QStringList Messages(const QString& path)
    {
        QFile file(path);
        // A file that cannot be opened gives the single line "<missing>", so the expectation fails
        // with a readable difference.
        if (!file.open(QIODevice::ReadOnly))
            return {"<missing>"};
        QStringList messages;
        // Date, time to the second, two spaces, then the captured message. A line without this
        // shape is kept with a "<no time> " prefix, so it shows in the failure.
        static const QRegularExpression line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  (.*)$"));
        // SkipEmptyParts drops the empty piece after the final newline.
        for (const QString& text : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch match = line.match(text);
            messages.append(match.hasMatch() ? match.captured(1) : "<no time> " + text);
        }
        return messages;
    }
};

TEST_F(SessionLogTest, TheEventLogCannotBeEditedOrUndone)
{
    Connect();
    const QStringList before = LogLines();
    W->Memo->setFocus();
    QTest::keyClicks(W->Memo, "typed");
    QTest::keyClick(W->Memo, Qt::Key_Backspace);
    // Ctrl+A then Delete would clear the whole memo if it took input. The Ctrl+Z presses check
    // that no earlier text can be restored or removed either.
    QTest::keyClick(W->Memo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(W->Memo, Qt::Key_Delete);
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(W->Memo, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(LogLines(), before);
    EXPECT_TRUE(W->Memo->isReadOnly());
}

TEST_F(SessionLogTest, KeepsEveryMessageWithItsTimeAndShowsAndSavesThem)
{
    // The two start-up lines open the session log, so the view's lines and this list match one to
    // one.
    QStringList logged = {"> Trelvo 2.00", "> (c) Trelvo 2025-2026"};
    for (int i = 0; i < 25; ++i) {
        logged.append(QStringLiteral("> message %1").arg(i));
        W->LogMessage(logged.last());
    }
    // 27 lines are in the log and the memo shows the last ten: logged.mid(17).
    EXPECT_EQ(LogLines(), logged.mid(logged.size() - 10)) << "the event log keeps its ten rows";

    ChooseFromTheLogsMenu("Session log...");
    auto* view = W->findChild<TSessionLogView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    const QStringList shown = view->Lines->toPlainText().split('\n');
    ASSERT_EQ(shown.size(), logged.size());
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    for (int i = 0; i < logged.size(); ++i) {
        EXPECT_TRUE(shown[i].startsWith(today)) << shown[i].toStdString();
        // Two spaces separate the time from the message, the same shape Messages expects in the
        // files.
        EXPECT_TRUE(shown[i].endsWith("  " + logged[i])) << shown[i].toStdString();
    }

    // It grows while open.
    W->LogMessage("> one more");
    EXPECT_TRUE(view->Lines->toPlainText().endsWith("  > one more"));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("session.txt");
    WithModal([&] { Click(view->BSave); }, [&](QWidget* dialog) { AnswerSaveDialog(dialog, folder.path(), path); });
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The saved file is the view's text with one newline added at the end.
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), view->Lines->toPlainText() + "\n");
}

TEST_F(SessionLogTest, EachSessionGoesToAFileNamedByDateAndSerialNumber)
{
    // The messages before and after each session are logged into the window but must not reach
    // either session file.
    W->LogMessage("> before the session");
    Connect();
    W->LogMessage("> during the session");
    Click(W->BPort);
    W->LogMessage("> after the session");
    // The next one, at once: a file of its own.
    Connect();
    Click(W->BPort);

    const QStringList files = SessionFiles();
    ASSERT_EQ(files.size(), 2) << files.join(' ').toStdString();
    const QRegularExpression name(QStringLiteral("^session-(\\d{4}-\\d\\d-\\d\\dT\\d{6})-0300(-2)?\\.log$"));
    for (const QString& file : files)
        EXPECT_TRUE(name.match(file).hasMatch()) << file.toStdString();
    EXPECT_TRUE(files[0].startsWith("session-" + QDate::currentDate().toString("yyyy-MM-dd")));

    const QString device = QString::fromStdString(Sim.DevicePath());
    const QStringList first = Messages(QDir(StateFolder()).filePath(files[0]));
    // Only the lines from "Port open" to "Port closed" belong to a session. The identity line
    // gives the serial that names the file.
    EXPECT_EQ(first, (QStringList{"+ Port open: COM1", "> COM1 is " + device, "> QZ5520 04120300",
                                  "> during the session", "+ Port closed: COM1"}));
    EXPECT_EQ(Messages(QDir(StateFolder()).filePath(files[1])),
              (QStringList{"+ Port open: COM1", "> COM1 is " + device, "> QZ5520 04120300", "+ Port closed: COM1"}));
}

TEST_F(SessionLogTest, ASessionThatDoesNotOpenIsKeptToo)
{
    // The instrument never answers, so no identity is read and the file name carries no serial
    // number.
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
    Click(W->BPort);
    const QStringList failure = LastLogs(2);
    ASSERT_EQ(failure.first(), "- OpenSession error");
    ASSERT_TRUE(failure.last().startsWith("> ")) << failure.last().toStdString();
    W->LogMessage("> after the session");

    const QStringList files = SessionFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression("^session-\\d{4}-\\d\\d-\\d\\dT\\d{6}\\.log$").match(files[0]).hasMatch())
        << "no serial number: " << files[0].toStdString();
    const QStringList messages = Messages(QDir(StateFolder()).filePath(files[0]));
    ASSERT_GE(messages.size(), 3);
    EXPECT_EQ(messages.first(), "+ Port open: COM1");
    // The failure and its reason belong to the session; what comes after it does not.
    EXPECT_EQ(messages.mid(messages.size() - 2), failure);
}

TEST_F(SessionLogTest, KeepsTheNewestFilesAndNothingElseIsTouched)
{
    ASSERT_TRUE(QDir().mkpath(StateFolder()));
    const auto touch = [&](const QString& name) {
        QFile file(QDir(StateFolder()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    // FilesKept + 5 old files, T000001 onwards. The new session makes FilesKept + 6, so the six
    // oldest go and T000007 is the first left.
    for (int day = 1; day <= TSessionLog::FilesKept + 5; ++day)
        touch(QStringLiteral("session-2020-01-01T%1-0001.log").arg(day, 6, 10, QLatin1Char('0')));
    // "notes.log" ends in .log but does not match "session-*.log", so it must survive the pruning,
    // as must "instrument.txt".
    touch("instrument.txt");
    touch("notes.log");

    Connect();
    const QStringList files = SessionFiles();
    ASSERT_EQ(files.size(), TSessionLog::FilesKept);
    EXPECT_EQ(files.first(), "session-2020-01-01T000007-0001.log") << "the six oldest are gone";
    EXPECT_TRUE(files.last().startsWith("session-" + QDate::currentDate().toString("yyyy-MM-dd")));
    EXPECT_TRUE(QFile::exists(QDir(StateFolder()).filePath("instrument.txt")));
    EXPECT_TRUE(QFile::exists(QDir(StateFolder()).filePath("notes.log")));
}

TEST_F(SessionLogTest, AFileThatCannotBeWrittenIsSaidOnceAndTheSessionGoesOn)
{
    // The state folder's place is taken by a file: no folder can be made there, for root neither.
    QFile blocker(StateFolder());
    // Only the parent is made; the file then takes the state folder's own name.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(StateFolder()).path()));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Connect();
    W->LogMessage("> during the session");
    const QStringList lines = LogLines();
    const QStringList failures = lines.filter("- Session log not written: ");
    // Exactly one report, although more messages are logged after the failure.
    ASSERT_EQ(failures.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(failures[0].startsWith("- Session log not written: " + StateFolder())) << failures[0].toStdString();
    EXPECT_EQ(LastLog(), "> during the session");
    Click(W->BPort);
    EXPECT_EQ(LastLog(), "+ Port closed: COM1");
    // The in-memory log keeps every entry even though no file could be written.
    EXPECT_EQ(W->SessionLog.Entries().last().Text, "+ Port closed: COM1") << "the whole log still has everything";
}

}  // namespace
