// The window on small and scaled screens: it opens at its usual place where it fits, else moved in so that
// frame and status bar lie within the screen's available area; on a screen less tall than the window its
// pages scroll within a window as tall as the screen allows, so that nothing is cut off.
#include "window/Core.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

void TFCore::FitIntoScreen()
{
    const QScreen* screen = QGuiApplication::screenAt(pos() + QPoint(width() / 2, 0));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // The frame is not known before the window manager has framed the window: the title bar and borders
    // are taken as the style draws them.
    const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    const QMargins frame(border, titleBar + border, border, border);

    const int tallest = available.height() - frame.top() - frame.bottom();
    if (height() > tallest) {
        QWidget* pages = takeCentralWidget();
        pages->setFixedSize(pages->size());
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
    move(std::clamp(x(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())),
         std::clamp(y(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
}
