/*
 * A fixture that starts the simulator, names its device in TRELVO_COM1, points the XDG folders at
 * a temporary folder while saving their outer values, and shows the real window. TearDown undoes
 * these steps in the reverse order, window first. The helpers act as the user does through Qt's
 * test events and read results from the window's log memo and status bar.
 */
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

void WindowTest::SetUp()
{
    // Figures read the same on every machine, whatever its regional settings.
    SetDecimalSeparator(QChar(u'.'));
    // Only queued codes become readings, so every point list is exactly what a test queues.
    Sim.SetReadings({.RatePerSecond = 0});
    ASSERT_TRUE(Sim.Start()) << Sim.Error();
    // TRELVO_COM1 is set from the running simulator's device before the window is made.
    setenv("TRELVO_COM1", Sim.DevicePath().c_str(), 1);
    UserFolders = std::make_unique<TTempFolder>();
    // Each outer value, or its absence, is saved so that TearDown can put it back.
    for (const auto& [name, folder] :
         {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"}, {"XDG_DATA_HOME", "data"}}) {
        const char* outer = std::getenv(name);
        OuterEnvironment.emplace_back(name, outer ? std::optional<std::string>(outer) : std::nullopt);
        setenv(name, UserFolders->File(folder).c_str(), 1);
    }
    Window = std::make_unique<TFCore>();
    W = Window.get();
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W));
}

void WindowTest::TearDown()
{
    // The window goes first, before the environment and folders it may still use are restored and
    // removed.
    Window.reset();
    unsetenv("TRELVO_COM1");
    // A variable that was unset outside is unset again, not set to an empty value.
    for (const auto& [name, value] : OuterEnvironment) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    OuterEnvironment.clear();
    UserFolders.reset();
    SetDecimalSeparator(std::nullopt);
}

void WindowTest::Connect()
{
    Click(W->BPort);
    // On failure the log's last line tells why the port did not open.
    ASSERT_TRUE(W->Port->IsOpen) << LastLog().toStdString();
    ASSERT_EQ(W->BPort->text(), "Close");
}

void WindowTest::Edit(const std::function<void(trelvo::sim::TImage&)>& change)
{
    Sim.ChangeImage(change);
}

void WindowTest::Click(QAbstractButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

void WindowTest::Pick(QComboBox* list, int index)
{
    // setCurrentIndex does not emit activated, which Qt emits only for the user's choice, so it is
    // emitted here.
    list->setCurrentIndex(index);
    emit list->activated(index);
}

void WindowTest::Type(QWidget* control, const QString& text)
{
    control->setFocus();
    QLineEdit* edit = qobject_cast<QLineEdit*>(control);
    // An editable combo box is typed into through its line edit; a control with no line edit gets
    // the focus only.
    if (auto* combo = qobject_cast<QComboBox*>(control))
        edit = combo->lineEdit();
    if (edit) {
        edit->selectAll();
        // Selecting all and pressing Delete clears the old text before typing.
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
}

void WindowTest::PressEnter(QWidget* focus)
{
    focus->setFocus();
    QTest::keyClick(focus, Qt::Key_Return);
}

void WindowTest::AnswerSaveDialog(QWidget* dialog, const QString& folder, const QString& path)
{
    auto* save = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(save, nullptr);
    // The shown dialog takes a file chosen from code only while its name edit has no focus.
    if (QWidget* focus = save->focusWidget())
        focus->clearFocus();
    // Named from the folder, as a user types it: the dialog does not take an absolute path into a
    // folder that does not exist.
    save->setDirectory(folder);
    save->selectFile(QDir(folder).relativeFilePath(path));
    static_cast<QDialog*>(save)->accept();  // QFileDialog::accept is not public
    if (save->isVisible())  // the path was not taken: fail, do not hang
        save->reject();
}

TModalSeen WindowTest::WithModal(const std::function<void()>& action, const std::function<void(QWidget*)>& handle)
{
    TModalSeen seen;
    QTimer closer;
    closer.setInterval(10);
    // Ticks every 10 ms, also inside the event loop of a modal window that `action` runs; only the
    // first modal window seen is recorded and closed.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || seen.Shown)
            return;
        seen.Shown = true;
        seen.ClassName = modal->metaObject()->className();
        seen.Title = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            seen.Text = box->text();
        // With no handler, a modal dialog is rejected; a modal widget that is no dialog is only
        // recorded.
        if (handle)
            handle(modal);
        else if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
    });
    // The timer must run before `action`, since an opened modal window blocks `action` until it is
    // closed.
    closer.start();
    action();
    return seen;
}

QStringList WindowTest::LogLines() const
{
    QStringList lines = W->Memo->toPlainText().split(QLatin1Char('\n'));
    // A text that ends with a newline leaves an empty last item, which is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString WindowTest::LastLog() const
{
    const QStringList lines = LogLines();
    return lines.isEmpty() ? QString() : lines.last();
}

void WindowTest::ChooseFromTheLogsMenu(const QString& entry)
{
    // Set before the menu is requested; if no popup is active after 50 ms, nothing is chosen.
    // Every action with the text is triggered.
    QTimer::singleShot(50, [entry] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction* action : menu->actions()) {
            if (action->text() == entry)
                action->trigger();
        }
        menu->close();
    });
    emit W->Memo->customContextMenuRequested(QPoint(10, 10));
}

QStringList WindowTest::LastLogs(int count) const
{
    const QStringList lines = LogLines();
    // E.g. five lines and count 3 give the last three; a count beyond the size gives all of them.
    return lines.mid(std::max<qsizetype>(0, lines.size() - count));
}

QString WindowTest::StatusText() const
{
    return W->StatusBar->currentMessage();
}

void WindowTest::Wait(int ms)
{
    QTest::qWait(ms);
}

bool WindowTest::WaitFor(const std::function<bool()>& condition, int ms)
{
    // Events keep being processed while the condition is polled; false when it does not hold in
    // time.
    return QTest::qWaitFor(condition, ms);
}
