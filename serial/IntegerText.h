// Integer texts as the window reads them, for every front end and the simulator alike.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// What an integer text writes: optional leading spaces, an optional sign, then decimal digits, or
// hexadecimal digits after "$", "0x" or "0X".
struct TIntegerText {
    bool Negative = false;
    bool Hexadecimal = false;
    std::uint64_t Magnitude = 0;  // at most INT64_MAX

    std::int64_t Value() const;
};

// The parts of an integer text, or nothing for a text that is none (or whose magnitude passes INT64_MAX).
std::optional<TIntegerText> ReadIntegerText(std::string_view text);

// Why a text is not an integer of the range asked for.
enum class TIntegerFault { None, NotInteger, OutOfRange };

struct TRangedInteger {
    std::int64_t Value = 0;
    TIntegerFault Fault = TIntegerFault::None;
};

// The integer a text writes, checked to lie within [lowest, highest].
TRangedInteger RangedInteger(std::string_view text, std::int64_t lowest, std::int64_t highest);

// Raised by IntegerInRange; what() names the value's purpose, the text and the reason.
class TIntegerTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The integer a text writes within [lowest, highest]; otherwise throws TIntegerTextError with
// "WHAT: 'TEXT' is not a valid integer value" or "WHAT: 'TEXT' is out of range (LOWEST to HIGHEST)".
std::int64_t IntegerInRange(std::string_view what, std::string_view text, std::int64_t lowest, std::int64_t highest);
