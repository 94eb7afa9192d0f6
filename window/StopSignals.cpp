#include "window/StopSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int StopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};
int SignalPipe[2] = {-1, -1};

void WriteSignal(int number)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

TStopSignals::TStopSignals(QObject* parent) : QObject(parent)
{
    if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = WriteSignal;
    sigemptyset(&action.sa_mask);
    // A second signal, while the application is still ending, ends it at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int number : StopSignalNumbers)
        sigaction(number, &action, nullptr);
    Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, &TStopSignals::Received);
}

TStopSignals::~TStopSignals()
{
    for (int number : StopSignalNumbers)
        std::signal(number, SIG_DFL);
    delete Notifier;
    for (int& fd : SignalPipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void TStopSignals::Received()
{
    unsigned char numbers[16];
    while (read(SignalPipe[0], numbers, sizeof numbers) > 0) {
    }
    // Ends every running loop, a modal box's too, so that the main loop returns and the window is destroyed.
    QCoreApplication::quit();
}
