#pragma once

#include "serial/Commport.h"
#include "serial/TraceFormat.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TTrafficByte {
    TByteDirection Direction;
    std::uint8_t Byte;
    std::chrono::microseconds At;  // since the buffer began
};

// The bytes of one exchange, from its command byte to the byte before the next command.
struct TTrafficExchange {
    std::uint64_t First = 0;  // the number of its first byte, counted from the buffer's start
    // None for bytes that went before any command the buffer was told of.
    std::optional<std::uint8_t> Command;
    // Whether its command byte is still kept: the oldest exchange may have lost its start to the limit.
    bool Whole = true;
    int Address = -1;  // for a memory command whose address bytes are kept
    std::vector<TTrafficByte> Bytes;
};

// The most recent bytes a port moved, kept for showing and saving, with where each exchange began. Not
// thread-safe: it belongs to the thread that moves the port's bytes.
class TTrafficBuffer {
public:
    // Keeps at most `limit` bytes, dropping the oldest; the time counts from now.
    explicit TTrafficBuffer(std::size_t limit);

    // An observer for TCommPort::SetObserver that adds each byte here; the trace must outlive its use.
    TByteObserver Observer();
    void Add(TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at);
    // For TInstrumentLink::CommandSending: the next byte, the command, begins an exchange.
    std::function<void(std::uint8_t)> CommandObserver();
    void BeginExchange(std::uint8_t command);

    // Every byte kept, as trace lines.
    std::string Text() const;
    // The exchanges of the bytes kept that begin at byte `from` or later, oldest first; the one under way
    // at `from` too.
    std::vector<TTrafficExchange> Exchanges(std::uint64_t from = 0) const;

    // Changes whenever a byte or an exchange's start is added: a view compares it to know when to look again.
    std::uint64_t Revision() const { return Total + Starts.size() + DroppedStarts; }
    // The clock time at which the buffer began, for showing a byte's time of day.
    std::chrono::system_clock::time_point ClockAtStart() const { return ClockStart; }

    // The number of the oldest byte kept.
    std::uint64_t FirstKept() const { return Total - Entries.size(); }

private:
    struct TStart {
        std::uint64_t At;  // the number of the exchange's first byte
        std::uint8_t Command;
    };

    std::size_t Limit;
    std::chrono::steady_clock::time_point Start;
    std::chrono::system_clock::time_point ClockStart;
    std::deque<TTrafficByte> Entries;
    std::deque<TStart> Starts;
    std::uint64_t Total = 0;  // bytes ever added
    std::uint64_t DroppedStarts = 0;
};
