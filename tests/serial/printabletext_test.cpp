// Text from outside reaches a terminal, a log or a record only as printable, valid UTF-8.
#include "serial/PrintableText.h"

#include <gtest/gtest.h>

namespace {

struct TPrintableCase {
    const char* What;
    // Text is a std::string, so the "a\0b"s case keeps its NUL byte. Shown is what PrintableText
    // must return.
    std::string Text;
    std::string Shown;
};

class PrintableTextTest : public testing::TestWithParam<TPrintableCase> {};

TEST_P(PrintableTextTest, ShowsWhatIsPrintableAndEscapesTheRest)
{
    EXPECT_EQ(PrintableText(GetParam().Text), GetParam().Shown);
}

using namespace std::string_literals;

// Well-formed UTF-8 of two to four bytes passes unchanged. Every other byte becomes \xHH with
// upper-case hex, one escape per byte: control characters, DEL, C1 controls, and stray, cut,
// overlong, surrogate or too-large sequences. A plain byte that cuts a sequence short is kept as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTextTest,
    testing::Values(
        TPrintableCase{"plain", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        TPrintableCase{"empty", "", ""},
        TPrintableCase{"accented letters stay", "/tmp/\xC3\x81" "0123", "/tmp/\xC3\x81" "0123"},
        TPrintableCase{"three and four byte characters stay", "\xE2\x82\xAC \xF0\x9F\x94\x8C", "\xE2\x82\xAC \xF0\x9F\x94\x8C"},
        TPrintableCase{"an escape sequence cannot reach the terminal", "mini\x1B[2Jcom", "mini\\x1B[2Jcom"},
        TPrintableCase{"line breaks and tabs cannot split a record", "a\tb\nc\r", "a\\x09b\\x0Ac\\x0D"},
        TPrintableCase{"a NUL byte", "a\0b"s, "a\\x00b"},
        TPrintableCase{"DEL", "a\x7F", "a\\x7F"},
        TPrintableCase{"a C1 control, written as its two bytes", "a\xC2\x9B" "b", "a\\xC2\\x9Bb"},
        TPrintableCase{"a byte that is not UTF-8", "old\xFF.txt", "old\\xFF.txt"},
        TPrintableCase{"a lone continuation byte", "\x80", "\\x80"},
        TPrintableCase{"a sequence cut at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
        TPrintableCase{"a sequence cut by a plain byte", "\xE2" "a", "\\xE2a"},
        TPrintableCase{"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        TPrintableCase{"an overlong three-byte form", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        TPrintableCase{"a UTF-16 surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        TPrintableCase{"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}),
    [](const testing::TestParamInfo<TPrintableCase>& info) {
        // Test names may hold only letters, digits and underscores, so each other character of
        // What becomes an underscore ("a NUL byte" gives "a_NUL_byte"). The cast to unsigned char
        // keeps isalnum's argument in its defined range.
        std::string name;
        for (const char c : std::string(info.param.What))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
