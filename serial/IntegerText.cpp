/*
 * Turns integer texts into values in three layers: ReadIntegerText splits a text into sign, base
 * and magnitude, RangedInteger adds a range check and gives the fault as a value, and
 * IntegerInRange turns that fault into a thrown TIntegerTextError. Each layer calls only the one
 * before it.
 */
#include "serial/IntegerText.h"

#include <limits>

std::int64_t TIntegerText::Value() const
{
    const auto magnitude = static_cast<std::int64_t>(Magnitude);
    // Magnitude never passes INT64_MAX, so negating cannot overflow; INT64_MIN itself cannot be
    // read.
    return Negative ? -magnitude : magnitude;
}

std::optional<TIntegerText> ReadIntegerText(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    TIntegerText integer;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        integer.Negative = text[pos] == '-';
        ++pos;
    }
    if (pos < text.size() && text[pos] == '$') {
        integer.Hexadecimal = true;
        pos += 1;
    } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        integer.Hexadecimal = true;
        pos += 2;
    }
    // A text with nothing after the spaces, sign or prefix, such as "" or "-$", is no integer.
    if (pos == text.size())
        return std::nullopt;

    const unsigned base = integer.Hexadecimal ? 16 : 10;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        // Starting at base makes every other character fail the test below, trailing spaces
        // included; in decimal "1a" the 'a' gives 10, not below 10, and is refused.
        unsigned digit = base;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        // Keeps Magnitude * base + digit within INT64_MAX: after 922337203685477580, digit 7 gives
        // 9223372036854775807, but 8 is refused since (limit - 8) / 10 = 922337203685477579.
        if (digit >= base || integer.Magnitude > (limit - digit) / base)
            return std::nullopt;
        integer.Magnitude = integer.Magnitude * base + digit;
    }
    return integer;
}

TRangedInteger RangedInteger(std::string_view text, std::int64_t lowest, std::int64_t highest)
{
    const std::optional<TIntegerText> integer = ReadIntegerText(text);
    if (!integer)
        return {0, TIntegerFault::NotInteger};
    const std::int64_t value = integer->Value();
    // An out-of-range result still carries the value that was read.
    if (value < lowest || value > highest)
        return {value, TIntegerFault::OutOfRange};
    return {value, TIntegerFault::None};
}

std::int64_t IntegerInRange(std::string_view what, std::string_view text, std::int64_t lowest, std::int64_t highest)
{
    const TRangedInteger integer = RangedInteger(text, lowest, highest);
    const std::string quoted = std::string(what) + ": '" + std::string(text) + "'";
    if (integer.Fault == TIntegerFault::NotInteger)
        throw TIntegerTextError(quoted + " is not a valid integer value");
    if (integer.Fault == TIntegerFault::OutOfRange)
        throw TIntegerTextError(quoted + " is out of range (" + std::to_string(lowest) + " to " + std::to_string(highest) + ")");
    return integer.Value;
}
