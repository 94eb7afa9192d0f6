#include "service/TrafficBuffer.h"

#include "service/ExchangeNames.h"

#include <algorithm>

TTrafficBuffer::TTrafficBuffer(std::size_t limit)
    : Limit(limit), Start(std::chrono::steady_clock::now()), ClockStart(std::chrono::system_clock::now())
{
}

TByteObserver TTrafficBuffer::Observer()
{
    return [this](TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at) {
        Add(direction, byte, at);
    };
}

std::function<void(std::uint8_t)> TTrafficBuffer::CommandObserver()
{
    return [this](std::uint8_t command) { BeginExchange(command); };
}

void TTrafficBuffer::Add(TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at)
{
    // A limit of 0 keeps nothing.
    if (Limit == 0)
        return;
    if (Entries.size() >= Limit)
        Entries.pop_front();
    Entries.push_back({direction, byte, std::chrono::duration_cast<std::chrono::microseconds>(at - Start)});
    ++Total;
    // An exchange's start is kept while any of its bytes is.
    while (Starts.size() >= 2 && Starts[1].At <= FirstKept()) {
        Starts.pop_front();
        ++DroppedStarts;
    }
}

void TTrafficBuffer::BeginExchange(std::uint8_t command)
{
    // A command that never went out (a closed port) leaves a start with no bytes: the next one replaces it.
    if (!Starts.empty() && Starts.back().At == Total) {
        Starts.back().Command = command;
        ++DroppedStarts;
        return;
    }
    Starts.push_back({Total, command});
}

std::string TTrafficBuffer::Text() const
{
    std::string text;
    text.reserve(Entries.size() * 18);
    for (const TTrafficByte& entry : Entries)
        text += FormatTraceLine(entry.Direction, entry.Byte, entry.At);
    return text;
}

std::vector<TTrafficExchange> TTrafficBuffer::Exchanges(std::uint64_t from) const
{
    const std::uint64_t firstKept = FirstKept();
    from = std::max(from, firstKept);
    // The first start after `from`; the one before it, if any, began the exchange under way at `from`.
    auto next = std::upper_bound(Starts.begin(), Starts.end(), from,
                                 [](std::uint64_t at, const TStart& start) { return at < start.At; });
    std::vector<TTrafficExchange> exchanges;
    std::uint64_t at = from;
    if (next != Starts.begin() && std::prev(next)->At >= firstKept) {
        --next;
        at = next->At;
    } else if (at < Total && (next == Starts.end() || next->At > at)) {
        // Bytes whose exchange lost its command byte to the limit, or that no command began.
        TTrafficExchange& rest = exchanges.emplace_back();
        rest.First = at;
        rest.Whole = false;
        if (next != Starts.begin())
            rest.Command = std::prev(next)->Command;
    }
    for (; at < Total; ++at) {
        if (next != Starts.end() && next->At == at) {
            TTrafficExchange& exchange = exchanges.emplace_back();
            exchange.First = at;
            exchange.Command = next->Command;
            ++next;
        }
        exchanges.back().Bytes.push_back(Entries[static_cast<std::size_t>(at - firstKept)]);
    }

    // A memory exchange's address is the two bytes sent after its command byte (the echo comes between).
    for (TTrafficExchange& exchange : exchanges) {
        if (!exchange.Whole || !exchange.Command || !CarriesAddress(*exchange.Command))
            continue;
        std::vector<std::uint8_t> sent;
        for (std::size_t i = 1; i < exchange.Bytes.size() && sent.size() < 2; ++i) {
            if (exchange.Bytes[i].Direction == TByteDirection::Sent)
                sent.push_back(exchange.Bytes[i].Byte);
        }
        if (sent.size() == 2)
            exchange.Address = sent[0] << 8 | sent[1];
    }
    return exchanges;
}
