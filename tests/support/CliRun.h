// A run of trelvo-cli's command line in the test's own process, with what it wrote.
#pragma once

#include "cli/Cli.h"

#include <sstream>
#include <string>
#include <vector>

struct TRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

inline TRun Cli(const std::vector<std::string>& arguments)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunCommandLine(arguments, out, err, false);
    return {status, out.str(), err.str()};
}
