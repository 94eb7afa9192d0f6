// Integer texts as the window reads them, shared by the front ends and the simulator.
#include "serial/IntegerText.h"

#include <gtest/gtest.h>

namespace {

// Lowest and Highest bound the range inclusively ("255" passes with 0 to 255, "-$10" with -16 to
// 0). Value is checked for every fault but NotInteger, so an out-of-range text still reports what
// it parsed, such as 256 or -1.
TEST(IntegerText, RangedIntegers)
{
    struct TCase {
        const char* Text;
        std::int64_t Lowest;
        std::int64_t Highest;
        TIntegerFault Fault;
        std::int64_t Value;
    };
    for (const TCase& c : {
             // Leading blanks and a plus sign pass, and "$", "0x" and "0X" mark hexadecimal in
             // either letter case. A sign goes before the prefix, so "-$10" is -16. A trailing
             // blank, a decimal point, a bare prefix, an empty text, a doubled sign and a number
             // past the 64-bit range are NotInteger, not OutOfRange.
             TCase{"0", 0, 255, TIntegerFault::None, 0},
             TCase{"255", 0, 255, TIntegerFault::None, 255},
             TCase{"  +17", 0, 255, TIntegerFault::None, 17},
             TCase{"$FF", 0, 255, TIntegerFault::None, 255},
             TCase{"0xff", 0, 255, TIntegerFault::None, 255},
             TCase{"0X1f", 0, 255, TIntegerFault::None, 31},
             TCase{"-$10", -16, 0, TIntegerFault::None, -16},
             TCase{"4294967295", 0, 0xFFFFFFFF, TIntegerFault::None, 0xFFFFFFFF},
             TCase{"256", 0, 255, TIntegerFault::OutOfRange, 256},
             TCase{"-1", 0, 255, TIntegerFault::OutOfRange, -1},
             TCase{"$100", 0, 255, TIntegerFault::OutOfRange, 256},
             TCase{"99999999999999999999", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"$", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"0x", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"12 ", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"1.5", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"$FG", 0, 255, TIntegerFault::NotInteger, 0},
             TCase{"--1", -5, 5, TIntegerFault::NotInteger, 0},
         }) {
        const TRangedInteger integer = RangedInteger(c.Text, c.Lowest, c.Highest);
        EXPECT_EQ(integer.Fault, c.Fault) << c.Text;
        if (c.Fault != TIntegerFault::NotInteger) {
            EXPECT_EQ(integer.Value, c.Value) << c.Text;
        }
    }
}

TEST(IntegerText, MessagesNameWhatAndWhy)
{
    // IntegerInRange returns the value when it fits and throws TIntegerTextError otherwise. The
    // message puts the option name first, quotes the text and, for a range fault, gives both
    // bounds.
    EXPECT_EQ(IntegerInRange("--table", "0x8", 1, 8), 8);
    const auto message = [](const char* text) {
        try {
            IntegerInRange("--table", text, 1, 8);
        } catch (const TIntegerTextError& error) {
            return std::string(error.what());
        }
        // A text that throws nothing yields "accepted", so a missing throw shows as a plain
        // mismatch.
        return std::string("accepted");
    };
    EXPECT_EQ(message("9"), "--table: '9' is out of range (1 to 8)");
    EXPECT_EQ(message("nine"), "--table: 'nine' is not a valid integer value");
}

}  // namespace
