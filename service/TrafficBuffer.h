#pragma once

#include "serial/Commport.h"
#include "serial/TraceFormat.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

// The most recent bytes a port moved, kept for showing and saving. Not thread-safe: it belongs to the
// thread that moves the port's bytes.
class TTrafficBuffer {
public:
    // Keeps at most `limit` bytes, dropping the oldest; the time counts from now.
    explicit TTrafficBuffer(std::size_t limit);

    // An observer for TCommPort::SetObserver that adds each byte here; the trace must outlive its use.
    TByteObserver Observer();
    void Add(TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at);

    // Every byte kept, as trace lines.
    std::string Text() const;

private:
    struct TEntry {
        TByteDirection Direction;
        std::uint8_t Byte;
        std::chrono::microseconds At;
    };
    std::size_t Limit;
    std::chrono::steady_clock::time_point Start;
    std::deque<TEntry> Entries;
};
