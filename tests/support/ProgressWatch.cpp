/*
 * Records every status bar message and counts the ticks of a zero-interval timer, which fire when
 * the event loop is free, and separately the ticks while the latest message starts with "Reading
 * ".
 */
#include "tests/support/ProgressWatch.h"

TProgressWatch::TProgressWatch(QStatusBar* statusBar)
{
    // With the timer as context, the connection ends when the watch and its timer go.
    QObject::connect(statusBar, &QStatusBar::messageChanged, &Timer, [this](const QString& text) {
        Messages.append(text);
        Reading = text.startsWith(QStringLiteral("Reading "));
    });
    QObject::connect(&Timer, &QTimer::timeout, [this] {
        ++Ticks;
        if (Reading)
            ++TicksDuringRead;
    });
    Timer.setInterval(0);
    Timer.start();
}
