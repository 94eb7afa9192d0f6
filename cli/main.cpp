// trelvo-cli: scripted and batch service of the instruments on one or many ports.
#include "Cli.h"

#include <csignal>
#include <iostream>
#include <unistd.h>

namespace {

// The first signal stops every port at its next safe point, so that each session still ends on the line
// and each lock is released; a second one ends the program at once.
void StopOnSignal(int)
{
    StopAllPorts();
}

}  // namespace

int main(int argc, char** argv)
{
    struct sigaction action {};
    action.sa_handler = StopOnSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunCommandLine(arguments, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
