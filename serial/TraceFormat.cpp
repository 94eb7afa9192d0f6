/*
 * Builds a trace line with snprintf, splitting the microseconds into whole seconds and a six-digit
 * remainder: 1234 µs sent as 0x42 gives "     0.001234 > 42".
 */
#include "serial/TraceFormat.h"

#include <cstdio>

std::string FormatTraceLine(TByteDirection direction, std::uint8_t byte, std::chrono::microseconds sinceStart)
{
    const long long micros = sinceStart.count();
    char line[48];
    const int length = std::snprintf(line, sizeof line, "%6lld.%06lld %c %02X\n", micros / 1'000'000, micros % 1'000'000,
                                     direction == TByteDirection::Sent ? '>' : '<', byte);
    return std::string(line, static_cast<std::size_t>(length));
}
