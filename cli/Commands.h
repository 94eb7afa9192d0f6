// The commands trelvo-cli runs: on one port each, once its session opened, and `ports`, which opens none.
#pragma once

#include "cli/PortRun.h"
#include "cli/RecordWriter.h"

#include <ostream>

// Runs the command line's command on the port whose session just opened; the identity record comes first.
// Throws TPortError, TUsageError or TConversionError when it cannot finish.
void RunCommand(TPortRun& run);

// The serial devices of this machine, one record each, as the window's port list offers them.
void ListPorts(std::ostream& out, bool json);
