// The commands on the service records: the sessions kept, one session's records, the export of all, and
// the calibration certificate. They need no port.
#pragma once

#include "cli/CommandLine.h"
#include "service/RecordStore.h"

#include <ostream>

// Runs `records` or `certificate` on the records at `location`; returns the exit status. Records go to
// `out`, the reason of a failure to `err`.
int RunRecordsCommand(const TCommandLine& line, const TRecordsLocation& location, std::ostream& out, std::ostream& err);
