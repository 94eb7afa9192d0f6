// One byte of line traffic as a line of text, the form of every trace file (trelvo-sim --trace,
// trelvo-cli --trace) and of the window's traffic view:
//
//   seconds since the trace began, six decimals, right-aligned in at least 13 characters
//   '>' a byte the application sent, '<' a byte from the instrument
//   the byte, two upper-case hexadecimal digits
//
//   "     0.001234 > 42"
#pragma once

#include "serial/Commport.h"

#include <chrono>
#include <cstdint>
#include <string>

// The line, with its line feed.
std::string FormatTraceLine(TByteDirection direction, std::uint8_t byte, std::chrono::microseconds sinceStart);
