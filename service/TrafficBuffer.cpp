/*
 * Keeps the bytes a port moved, each stamped with its time since construction, in a deque of at
 * most Limit entries. Observer wraps Add in a callback that holds this, and Text turns the kept
 * bytes into trace lines, oldest first.
 */
#include "service/TrafficBuffer.h"

TTrafficBuffer::TTrafficBuffer(std::size_t limit) : Limit(limit), Start(std::chrono::steady_clock::now()) {}

TByteObserver TTrafficBuffer::Observer()
{
    return [this](TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at) {
        Add(direction, byte, at);
    };
}

void TTrafficBuffer::Add(TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at)
{
    // A limit of 0 keeps nothing.
    if (Limit == 0)
        return;
    // When the buffer is full the oldest byte goes first, so the newest byte always finds room.
    if (Entries.size() >= Limit)
        Entries.pop_front();
    Entries.push_back({direction, byte, std::chrono::duration_cast<std::chrono::microseconds>(at - Start)});
}

std::string TTrafficBuffer::Text() const
{
    std::string text;
    text.reserve(Entries.size() * 18);
    for (const TEntry& entry : Entries)
        text += FormatTraceLine(entry.Direction, entry.Byte, entry.At);
    return text;
}
