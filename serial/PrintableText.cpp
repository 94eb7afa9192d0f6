/*
 * Makes text safe to show by walking it one UTF-8 sequence at a time: Utf8Sequence decodes and
 * checks a sequence, IsControl picks the code points to hide, and AppendEscaped writes each byte
 * of a hidden or invalid sequence as \xNN. An invalid byte is escaped on its own and decoding
 * restarts at the next byte, so one bad byte never hides the valid characters after it.
 */
#include "serial/PrintableText.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence that starts at text[at], and its code point; 0 when none starts there.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, std::uint32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    std::uint32_t smallest;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads C0 and C1 are left out because they can only start overlong forms. For C3 A9: 0xC3
        // & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9, at least 0x80, so length 2.
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so byte(i) never reads past the end; a
    // sequence cut off by the end counts as invalid.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if (codePoint < smallest || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
        return 0;
    return length;
}

bool IsControl(std::uint32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void AppendEscaped(std::string& out, unsigned char byte)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += Digits[byte >> 4];
    out += Digits[byte & 0x0F];
}

}  // namespace

std::string PrintableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(text, at, codePoint);
        if (length == 0 || IsControl(codePoint)) {
            // A control character has all its bytes escaped, so U+0085 (C2 85) becomes \xC2\x85;
            // an invalid byte is escaped alone.
            const std::size_t bytes = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < bytes; ++i)
                AppendEscaped(out, static_cast<unsigned char>(text[at + i]));
            at += bytes;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}
