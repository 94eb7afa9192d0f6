// The line traffic of the window's port since the window opened, an exchange a line: its time, the
// transaction it belongs to, and its bytes in hexadecimal, '>' to the instrument and '<' from it. It follows
// the line while it is open, shows the time since the window opened or the time of day, and can show one
// transaction alone. "Save..." writes the bytes kept in the trace file format. Reached from the event
// log's context menu.
#pragma once

#include "service/TrafficBuffer.h"

#include "window/TextDialog.h"

#include <deque>

class QComboBox;
class QTimer;

class TTrafficView : public TTextDialog {
    Q_OBJECT

public:
    TTrafficView(const TTrafficBuffer& trace, QWidget* parent);

    // Shows what the trace holds now from scratch.
    void Refresh();
    // Brings the view up to date with what came since it last looked.
    void Follow();

    QComboBox* CBTime = nullptr;    // "Time since start" or "Clock time"
    QComboBox* CBFilter = nullptr;  // "All transactions", then each transaction seen
    QTimer* LiveTimer = nullptr;

private:
    std::string SavedText() const override;
    QString Line(const TTrafficExchange& exchange, const QString& transaction, const QString& detail) const;
    void RemoveLastLine();

    const TTrafficBuffer& Trace;
    std::uint64_t SeenRevision = 0;
    // The exchange looked at last, which may still grow, and whether it has the view's last line.
    std::uint64_t LastExchange = 0;
    bool LastShown = false;
    // The first byte of the exchange of each line shown, oldest first.
    std::deque<std::uint64_t> ShownExchanges;
};
