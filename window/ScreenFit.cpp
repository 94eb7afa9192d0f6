// The window on small and scaled screens: it opens at its usual place where it fits, else moved in so that
// frame and status bar lie within the screen's available area; on a screen less tall than the window its
// pages scroll within a window as tall as the screen allows, so that nothing is cut off.
#include "window/Core.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QWindow>

#include <algorithm>

void TFCore::FitIntoScreen()
{
    const QScreen* screen = QGuiApplication::screenAt(pos() + QPoint(width() / 2, 0));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // The frame's corner, which creating the window may shift.
    const QPoint wanted = pos();
    // The frame, where the platform knows it before the window shows; else (a window manager frames the
    // window only once it shows) borders as the style draws them and a title bar as tall as the common
    // desktops draw theirs, so that none of them pushes the status bar off the screen.
    create();
    QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull()) {
        constexpr int tallestTitleBar = 40;
        const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
        const int titleBar = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this), tallestTitleBar);
        frame = QMargins(border, titleBar + border, border, border);
    }

    const int tallest = available.height() - frame.top() - frame.bottom();
    if (height() > tallest) {
        // Banner and page control, down to the page control's bottom edge.
        QWidget* pages = takeCentralWidget();
        pages->setFixedSize(width(), PCCore->geometry().bottom() + 1);
        auto* scroller = new QScrollArea(this);
        scroller->setObjectName(QStringLiteral("PageScroller"));
        scroller->setFrameShape(QFrame::NoFrame);
        scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroller->setWidget(pages);
        setCentralWidget(scroller);
        setFixedSize(width() + scroller->verticalScrollBar()->sizeHint().width(), tallest);
    }

    // Where it fits, the window stays where it is; else it moves in just far enough.
    // A window's position is that of its frame.
    const QSize outer = size().grownBy(frame);
    move(std::clamp(wanted.x(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())),
         std::clamp(wanted.y(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
}
