// SIGTERM, SIGINT and SIGHUP end the application as closing its window does: the message loop ends,
// and the window's destruction ends the session and closes the port (removing its lock file).
// The handler only writes the signal's number to a pipe; the event loop does the rest.
#pragma once

#include <QObject>

class QSocketNotifier;

class TStopSignals : public QObject {
    Q_OBJECT

public:
    // One at a time. Without a pipe the signals keep their default action.
    explicit TStopSignals(QObject* parent = nullptr);
    ~TStopSignals() override;
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    void Received();

    QSocketNotifier* Notifier = nullptr;
};
