// Long reads (archive pages, a calibration table, a memory window) can be stopped. Between two exchanges the
// read hands the window what came meanwhile: the Stop button and the status bar are painted, Esc or a click on
// "Stop" asks the read to stop, and every other click and key is dropped there, so that none of them acts
// once the read is over (a tab clicked during the read would otherwise change afterwards). Timer ticks and
// the port's notifiers wait: nothing else talks to the instrument in the middle of a read.
#include "window/Core.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>

namespace {

bool IsInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

}  // namespace

void TFCore::RunStoppableRead(QPushButton* button, const std::function<void(const TStopRequest&)>& read)
{
    // The button gets its caption back however the read ends, an error box included.
    struct TReadScope {
        TFCore& Window;
        QString Caption;
        TReadScope(TFCore& window, QPushButton* button) : Window(window)
        {
            Window.ReadRunning = true;
            Window.StopAsked = false;
            Window.StopButton = button;
            if (button) {
                Caption = button->text();
                button->setText(QStringLiteral("Stop"));
            }
        }
        ~TReadScope()
        {
            if (Window.StopButton)
                Window.StopButton->setText(Caption);
            Window.StopButton = nullptr;
            Window.ReadRunning = false;
        }
        TReadScope(const TReadScope&) = delete;
        TReadScope& operator=(const TReadScope&) = delete;
    } scope(*this, button);

    read([this] {
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers);
        return StopAsked;
    });
}

bool TFCore::DropInputDuringRead(QObject* watched, QEvent* event)
{
    if (!ReadRunning)
        return false;
    if (event->type() == QEvent::Close && watched == this) {
        // The window stays while the read is under way: closing it stops the read, and a second close ends it.
        event->ignore();
        StopAsked = true;
        return true;
    }
    if (!IsInput(event->type()))
        return false;
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        StopAsked = true;
    // A click on "Stop" counts when the button is let go over it, as any click does.
    if (event->type() == QEvent::MouseButtonRelease && StopButton && watched == StopButton) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && StopButton->rect().contains(mouse->position().toPoint()))
            StopAsked = true;
    }
    return true;
}
