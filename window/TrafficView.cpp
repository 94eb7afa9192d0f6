/*
 * Shows the trace's exchanges as lines and keeps them current without rebuilding them. A timer
 * looks at the trace's revision and, while the window is visible and the revision has moved, calls
 * Follow. Follow drops the lines of exchanges the trace has let go, remakes the last line if its
 * exchange may have grown, and appends the new lines. Refresh empties the view and its bookkeeping
 * and lets Follow fill it again; a change in either box calls it. ShownExchanges holds an entry
 * for each line, in the same order, so the two must change together.
 */
#include "window/TrafficView.h"

#include "service/ExchangeNames.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

namespace {

const QString AllTransactions = QStringLiteral("All transactions");
// How often an open view looks for new traffic: as often as the live readings come.
constexpr int FollowIntervalMs = 200;

}  // namespace

TTrafficView::TTrafficView(const TTrafficBuffer& trace, QWidget* parent)
    : TTextDialog(QStringLiteral("Line traffic"), QSize(600, 480),
                  QStringLiteral("An exchange a line; > to the instrument, < from it"), QStringLiteral("Text (*.txt)"),
                  parent),
      Trace(trace)
{
    CBTime = new QComboBox(this);
    CBTime->addItems({QStringLiteral("Time since start"), QStringLiteral("Clock time")});
    CBFilter = new QComboBox(this);
    CBFilter->addItem(AllTransactions);
    CBFilter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* choices = new QHBoxLayout;
    choices->addWidget(CBTime);
    choices->addWidget(CBFilter);
    choices->addStretch();
    AddChoices(choices);

    LiveTimer = new QTimer(this);
    LiveTimer->setInterval(FollowIntervalMs);
    connect(LiveTimer, &QTimer::timeout, this, [this] {
        // A hidden view does no work; SeenRevision stays behind, so the first tick after the view
        // is shown again catches up.
        if (isVisible() && Trace.Revision() != SeenRevision)
            Follow();
    });
    LiveTimer->start();
    connect(CBTime, &QComboBox::currentIndexChanged, this, &TTrafficView::Refresh);
    connect(CBFilter, &QComboBox::currentIndexChanged, this, &TTrafficView::Refresh);
    Refresh();
}

void TTrafficView::Refresh()
{
    Lines->clear();
    ShownExchanges.clear();
    // With LastExchange at zero and no lines shown, Follow rebuilds the whole view.
    LastExchange = 0;
    LastShown = false;
    Follow();
}

void TTrafficView::RemoveLastLine()
{
    // The line with the line break before it.
    QTextCursor cursor(Lines->document());
    cursor.movePosition(QTextCursor::End);
    const int start = Lines->document()->lastBlock().position();
    // For "a\nbc", the last block starts at 2, so 1 to the end goes and "a" is left; a view of one
    // line is cleared from 0.
    cursor.setPosition(start > 0 ? start - 1 : 0, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Keeps ShownExchanges in step with the lines.
    ShownExchanges.pop_back();
}

void TTrafficView::Follow()
{
    SeenRevision = Trace.Revision();
    QScrollBar* scroll = Lines->verticalScrollBar();
    // Taken before any change: a view at the bottom is brought back to the new bottom, and one
    // scrolled up stays where it was.
    const bool atEnd = scroll->value() == scroll->maximum();

    // Lines of exchanges the trace no longer holds go.
    const std::uint64_t firstKept = Trace.FirstKept();
    // The front line goes only when its exchange starts before firstKept and no later line starts
    // past firstKept. Shown {10, 50, 90} with firstKept 60: 10 goes, since 50 <= 60; then 50
    // stays, since 90 > 60 and the trace may still hold part of the exchange at 50.
    while (!ShownExchanges.empty() && (ShownExchanges.size() < 2 || ShownExchanges[1] <= firstKept) &&
           ShownExchanges.front() < firstKept) {
        QTextCursor cursor(Lines->document()->firstBlock());
        // The last block has no next block, so its selection runs to the end instead.
        if (!cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor))
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        ShownExchanges.pop_front();
        // With no line left, there is no last line to remake.
        if (ShownExchanges.empty())
            LastShown = false;
    }

    const std::vector<TTrafficExchange> exchanges = Trace.Exchanges(LastExchange);
    if (exchanges.empty())
        return;
    // The exchange looked at last may have grown since: its line is made again.
    if (LastShown && !ShownExchanges.empty() && ShownExchanges.back() == LastExchange)
        RemoveLastLine();
    const QString filter = CBFilter->currentText();
    // Added in one go: a line at a time, the many thousands of a long session would take seconds.
    QStringList lines;
    for (const TTrafficExchange& exchange : exchanges) {
        QString transaction = QStringLiteral("(no command)");
        QString detail;
        if (exchange.Command) {
            const TExchangeName name = NameExchange(*exchange.Command, exchange.Whole ? exchange.Address : -1);
            transaction = QString::fromStdString(name.Transaction);
            detail = QString::fromStdString(name.Detail);
        }
        if (CBFilter->findText(transaction) < 0) {
            // Offered in the order first seen, after "All transactions".
            const QSignalBlocker keepView(CBFilter);
            CBFilter->addItem(transaction);
        }
        LastExchange = exchange.First;
        // LastExchange moves on even for an exchange the filter hides, and LastShown says whether
        // that exchange has a line to remake next time.
        LastShown = filter == AllTransactions || filter == transaction;
        if (LastShown) {
            lines.append(Line(exchange, transaction, detail));
            ShownExchanges.push_back(exchange.First);
        }
    }
    if (!lines.isEmpty())
        Lines->appendPlainText(lines.join(QLatin1Char('\n')));
    if (atEnd)
        scroll->setValue(scroll->maximum());
}

QString TTrafficView::Line(const TTrafficExchange& exchange, const QString& transaction, const QString& detail) const
{
    // A line's time is that of its exchange's first byte.
    const std::chrono::microseconds at = exchange.Bytes.front().At;
    QString time;
    if (CBTime->currentIndex() == 1) {
        const auto clock = Trace.ClockAtStart() + at;
        time = QDateTime::fromMSecsSinceEpoch(
                   std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count())
                   .toString(QStringLiteral("hh:mm:ss.zzz"));
    } else {
        // Seconds with six decimals in 13 columns: 1234567 µs gives "     1.234567".
        time = QString::asprintf("%13.6f", static_cast<double>(at.count()) / 1e6);
    }
    QString name = transaction;
    if (!detail.isEmpty())
        name += QLatin1Char(' ') + detail;
    if (!exchange.Whole && exchange.Command)
        name += QStringLiteral(" (start no longer kept)");
    QString bytes;
    std::optional<TByteDirection> direction;
    for (const TTrafficByte& byte : exchange.Bytes) {
        // The direction starts empty, so the first byte always gets a marker, and each change of
        // direction gets another: sent 02 10 then received 06 gives "  > 02 10  < 06".
        if (byte.Direction != direction) {
            direction = byte.Direction;
            bytes += byte.Direction == TByteDirection::Sent ? QStringLiteral("  >") : QStringLiteral("  <");
        }
        bytes += QString::asprintf(" %02X", byte.Byte);
    }
    // Names shorter than 34 are padded, so the bytes start in one column; a longer name is not cut
    // and pushes its bytes right.
    return QStringLiteral("%1  %2%3").arg(time, name.leftJustified(34), bytes);
}

std::string TTrafficView::SavedText() const
{
    // The whole trace is saved, whatever the filter or the time choice shows.
    return Trace.Text();
}
