// trelvo-cli: scripted and batch service of the instruments on one or many ports.
#include "cli/Cli.h"
#include "cli/CommandLine.h"
#include "serial/StandardStreams.h"

#include <QGuiApplication>

#include <csignal>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

// The first signal stops every port at its next safe point, so that each session still ends on the line
// and each lock is released; a second one ends the program at once.
void StopOnSignal(int)
{
    StopAllPorts(ExitStatus::Stopped);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before anything opens a file or a device, so that none of them can become standard output.
    OpenMissingStandardStreams();

    struct sigaction action {};
    action.sa_handler = StopOnSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A closed pipe then shows as EPIPE on the write, which stops the run at its next safe point.
    std::signal(SIGPIPE, SIG_IGN);

    TDescriptorOutput standardOutput(STDOUT_FILENO);
    std::ostream out(&standardOutput);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The certificate's PDF takes its fonts from a GUI application; the offscreen platform needs no display.
    // The other commands run without one.
    std::unique_ptr<QGuiApplication> application;
    if (MakesCertificate(arguments)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    }
    return RunCommandLine(arguments, out, std::cerr, isatty(STDERR_FILENO) == 1);
}
