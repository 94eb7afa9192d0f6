// trelvo-cli: scripted and batch service of the instruments on one or many ports.
#include "Cli.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunCommandLine(arguments, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
