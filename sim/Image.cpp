// The instrument's memory: the demonstration contents and the plain-text form of an image.
#include "sim/Simulator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

namespace trelvo::sim {

namespace {

// The width of a row in the text form; ToText writes rows of this size and FromText requires them.
constexpr int RowBytes = 16;
// The most rows a file can list: all three blocks, every row nonzero; the rows line is checked
// against it.
constexpr int MaxRows = 3 * BlockSize / RowBytes;
constexpr const char* BlockNames[] = {"RAM", "EEPROM", "SEEPROM"};

// Blocks is indexed from 0 but TBlock counts from 1 in the order of BlockNames, so RAM maps to 0;
// Blocks.at throws for any value outside the three.
std::size_t BlockIndex(TBlock block)
{
    return static_cast<std::size_t>(static_cast<int>(block) - 1);
}

// Masks the address into the block, which holds only when BlockSize is a power of two: an address
// of BlockSize + 2 lands on 2 and -1 on the last byte, so a word at the last address takes its low
// byte from address 0.
int Wrapped(int address)
{
    return address & (BlockSize - 1);
}

// A small deterministic generator, so that the demonstration image is the same on every run.
class TDemoNumbers {
public:
    explicit TDemoNumbers(std::uint32_t seed) : State(seed) {}
    // Advances a linear congruential state modulo 2^32 (unsigned overflow wraps), drops the low 8
    // bits, and maps the rest into centre - spread to centre + spread; with spread 6 the modulus
    // is 13, giving 0 to 12 and then -6 to +6.
    int Around(int centre, int spread)
    {
        State = State * 1664525u + 1013904223u;
        return centre + static_cast<int>((State >> 8) % static_cast<std::uint32_t>(2 * spread + 1)) - spread;
    }

private:
    std::uint32_t State;
};

// The header word's top bit marks a nonzero range and its low bits hold the count; bytes base+2
// and base+3 are not written. Entries begin 4 bytes after the header, each a code word then a gap
// word: in a table at 0x80, entry 2 has its code at 0x8C and its gap at 0x8E.
void PutTable(TImage& image, TBlock block, int base, int range, const std::vector<std::pair<int, int>>& entries)
{
    image.SetWord(block, base, static_cast<std::uint16_t>((range ? 0x8000 : 0) | entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int entry = base + 4 + 4 * static_cast<int>(i);
        image.SetWord(block, entry, static_cast<std::uint16_t>(entries[i].first));
        image.SetWord(block, entry + 2, static_cast<std::uint16_t>(entries[i].second));
    }
}

// Rising code/gap pairs: codes from firstCode in steps of codeStep, gaps from firstGap in steps of gapStep.
std::vector<std::pair<int, int>> RisingPairs(int count, int firstCode, int codeStep, int firstGap, int gapStep)
{
    // RisingPairs(5, 400, 350, 100, 150) gives (400,100), (750,250), (1100,400), (1450,550),
    // (1800,700).
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < count; ++i)
        pairs.emplace_back(firstCode + i * codeStep, firstGap + i * gapStep);
    return pairs;
}

// The archive: eight pages in SEEPROM from 0x0400, each a count word, and its values from 0x0C on.
constexpr int ArchivePages = 8;
constexpr int PageValuesMax = 122;
// Pages are 0x100 apart, so page 7 starts at 0x0B00; value 121 of a page sits at offset 0x0C + 242
// = 0xFE, so a page of PageValuesMax values ends exactly on its last byte.
constexpr int PageAddress(int page) { return 0x0400 + page * 0x100; }
constexpr int PageValueAddress(int page, int e) { return PageAddress(page) + 0x0C + 2 * e; }

void PutPage(TImage& image, int page, int count, int centre, int spread, TDemoNumbers& numbers)
{
    // The word at offset 2 holds the page's number counted from 1; the values come from the shared
    // generator, so each call shifts every value drawn after it.
    image.SetWord(TBlock::Seeprom, PageAddress(page), static_cast<std::uint16_t>(count));
    image.SetWord(TBlock::Seeprom, PageAddress(page) + 2, static_cast<std::uint16_t>(page + 1));
    for (int e = 0; e < count; ++e)
        image.SetWord(TBlock::Seeprom, PageValueAddress(page, e), static_cast<std::uint16_t>(numbers.Around(centre, spread)));
}

// Carriage returns are stripped along with blanks, so a file with CRLF line ends reads the same as
// one with LF.
std::string_view Trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Splits on spaces and tabs only; a run of blanks yields no empty word, and a text with no other
// characters yields no words at all.
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Equal only when the lengths match as well, because the four-iterator std::equal compares both
// ends; letters are compared without regard to case.
bool SameLetters(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y)); });
}

// Hexadecimal digits, an optional 0x in front; at most maxDigits digits.
bool ParseHex(std::string_view text, int maxDigits, int& value)
{
    // The prefix is dropped only when something follows it, so a bare "0x" stays whole and fails
    // on the 'x'; maxDigits counts digits after the prefix, so "0x1FF" is refused as a byte.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || static_cast<int>(text.size()) > maxDigits)
        return false;
    value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    }
    return true;
}

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

}  // namespace

// Both forms of At wrap the address into the block, so callers may step past its end, as Word and
// SetWord do at the last byte.
std::uint8_t& TImage::At(TBlock block, int address)
{
    return Blocks.at(BlockIndex(block))[static_cast<std::size_t>(Wrapped(address))];
}

std::uint8_t TImage::At(TBlock block, int address) const
{
    return Blocks.at(BlockIndex(block))[static_cast<std::size_t>(Wrapped(address))];
}

std::uint16_t TImage::Word(TBlock block, int address) const
{
    // Words are big-endian: the bytes 0x12 and 0x34 read as 0x1234, and SetWord stores them in
    // that order.
    return static_cast<std::uint16_t>(At(block, address) << 8 | At(block, address + 1));
}

void TImage::SetWord(TBlock block, int address, std::uint16_t value)
{
    At(block, address) = static_cast<std::uint8_t>(value >> 8);
    At(block, address + 1) = static_cast<std::uint8_t>(value & 0xFF);
}

// Fills every page with PageValuesMax consecutive values from first, wrapping past 0xFFFF through
// the cast; the page-number word at offset 2 is left as it was.
void TImage::FillArchive(std::uint16_t first)
{
    for (int page = 0; page < ArchivePages; ++page) {
        SetWord(TBlock::Seeprom, PageAddress(page), PageValuesMax);
        for (int e = 0; e < PageValuesMax; ++e)
            SetWord(TBlock::Seeprom, PageValueAddress(page, e), static_cast<std::uint16_t>(first + e));
    }
}

TImage TImage::Demo()
{
    TImage image;
    // QZ5520 (part code 32), made in December of year 4 (4 x 12 + 11 = 59), serial number 300.
    image.Identity = {32, 59, 0x01, 0x2C};

    // RAM: a few working variables, the firmware's name, and the ring of the latest raw codes.
    TDemoNumbers numbers(20240);
    image.SetWord(TBlock::Ram, 0x0000, 0x0001);
    image.SetWord(TBlock::Ram, 0x0002, 1200);
    image.SetWord(TBlock::Ram, 0x0004, 500);
    image.SetWord(TBlock::Ram, 0x0006, 0x0010);
    const std::string_view firmware = "QZ5520 FW 2.07";
    for (std::size_t i = 0; i < firmware.size(); ++i)
        image.At(TBlock::Ram, 0x0010 + static_cast<int>(i)) = static_cast<std::uint8_t>(firmware[i]);
    // A ring of 64 words from 0x0100, each 1200 plus or minus 6. It draws from the same generator
    // as the archive pages that follow, so changing this count changes every archive value.
    for (int i = 0; i < 64; ++i)
        image.SetWord(TBlock::Ram, 0x0100 + 2 * i, static_cast<std::uint16_t>(numbers.Around(1200, 6)));

    // EEPROM: a format word, the settings record (trigger count 5, mask 0x0F, beep 3, shutdown 30), one table.
    image.SetWord(TBlock::Eeprom, 0x0000, 0x0207);
    image.SetWord(TBlock::Eeprom, 0x0002, 0x050F);
    image.SetWord(TBlock::Eeprom, 0x0004, 0x031E);
    // Five entries with codes 400 to 1800, 350 apart, and gaps 100 to 700.
    PutTable(image, TBlock::Eeprom, 0x0020, 0, RisingPairs(5, 400, 350, 100, 150));

    // SEEPROM: calibration tables 0, 1, 2 and a full table 7; the others are empty.
    PutTable(image, TBlock::Seeprom, 0 * 0x80, 0, RisingPairs(6, 600, 240, 50, 110));
    PutTable(image, TBlock::Seeprom, 1 * 0x80, 1, RisingPairs(4, 900, 300, 1000, 1500));
    PutTable(image, TBlock::Seeprom, 2 * 0x80, 0, RisingPairs(8, 520, 180, 20, 75));
    // 31 entries fill slot 7 to the byte: a 4-byte header plus 31 × 4 bytes is 0x80, so the table
    // ends at 0x3FF, just before the archive at 0x400.
    PutTable(image, TBlock::Seeprom, 7 * 0x80, 1, RisingPairs(31, 300, 100, 200, 250));

    // Archive pages 0 to 5 hold measurements, page 2 is full; pages 6 and 7 are empty.
    const int counts[] = {18, 45, 122, 9, 73, 30};
    const int centres[] = {248, 512, 1000, 75, 330, 1500};
    // The spread grows with the centre: a centre of 1000 gives a spread of 24, so page 2 holds
    // values from 976 to 1024.
    for (int page = 0; page < 6; ++page)
        PutPage(image, page, counts[page], centres[page], 4 + centres[page] / 50, numbers);
    return image;
}

std::string TImage::ToText() const
{
    // The row argument is a byte offset into the block, not a row number.
    const auto zeroRow = [](const std::array<std::uint8_t, BlockSize>& block, int row) {
        const auto first = block.begin() + row;
        return std::all_of(first, first + RowBytes, [](std::uint8_t v) { return v == 0; });
    };
    // The rows are counted before any are written, so the rows line equals the number of rows
    // listed and FromText accepts the file.
    int rows = 0;
    for (const auto& block : Blocks)
        for (int row = 0; row < BlockSize; row += RowBytes)
            rows += zeroRow(block, row) ? 0 : 1;

    std::string text =
        "# Trelvo instrument image.\n"
        "# rows: how many rows the file lists, so that a file cut short is refused.\n"
        "# identity: part code, production month count (year x 12 + month - 1), serial number high and low byte.\n"
        "# Then each memory block as rows of 16 bytes, \"ADDRESS: bytes\", all in hexadecimal.\n"
        "# Rows that are not listed are zero. '#' starts a comment.\n";
    char line[128];
    std::snprintf(line, sizeof line, "rows %d\nidentity %02X %02X %02X %02X\n", rows, Identity[0], Identity[1], Identity[2], Identity[3]);
    text += line;
    for (std::size_t b = 0; b < Blocks.size(); ++b) {
        text += "\n[";
        text += BlockNames[b];
        text += "]\n";
        const auto& block = Blocks[b];
        for (int row = 0; row < BlockSize; row += RowBytes) {
            if (zeroRow(block, row))
                continue;
            // A row takes 7 characters for the address and 3 for each of its 16 bytes, 55 in all,
            // well inside line.
            int used = std::snprintf(line, sizeof line, "0x%04X:", row);
            for (int i = 0; i < RowBytes; ++i)
                used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02X", block[static_cast<std::size_t>(row + i)]);
            text += line;
            text += '\n';
        }
    }
    return text;
}

// Reads the text line by line. A '#' starts a comment, blank lines are skipped, and a header
// chooses the block for the rows after it; the rows and identity lines may each appear once. Rows
// that are not listed keep what a new TImage holds. The first fault stops the reading, and error
// then names its line.
std::optional<TImage> TImage::FromText(const std::string& text, std::string& error)
{
    TImage image;
    bool haveIdentity = false;
    int declaredRows = -1;  // from the rows line, when there is one
    int rows = 0;
    int section = -1;
    std::array<bool, 3> sectionSeen{};
    std::array<std::array<bool, BlockSize / RowBytes>, 3> rowSeen{};
    int lineNumber = 0;
    const auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNumber) + ": " + why;
        return std::nullopt;
    };

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        // After the last line start passes the end of the text, so a final line break yields no
        // extra empty line.
        start = end + 1;
        ++lineNumber;
        // The comment is cut before trimming, so a row with a note after its bytes still parses.
        if (const auto comment = line.find('#'); comment != std::string_view::npos)
            line = line.substr(0, comment);
        line = Trimmed(line);
        if (line.empty())
            continue;

        if (line.front() == '[') {
            if (line.back() != ']')
                return fail("a section header must end with ']'");
            // The name is trimmed and compared without regard to case, so "[ eeprom ]" selects
            // EEPROM.
            const std::string_view name = Trimmed(line.substr(1, line.size() - 2));
            const auto known = std::find_if(std::begin(BlockNames), std::end(BlockNames), [&](const char* n) { return SameLetters(name, n); });
            if (known == std::end(BlockNames))
                return fail("unknown section " + Quoted(line) + "; the sections are [RAM], [EEPROM] and [SEEPROM]");
            section = static_cast<int>(known - std::begin(BlockNames));
            if (sectionSeen[static_cast<std::size_t>(section)])
                return fail("section [" + std::string(BlockNames[section]) + "] appears twice");
            sectionSeen[static_cast<std::size_t>(section)] = true;
            continue;
        }

        // The line is trimmed and not empty, so it begins with a character that is not a blank and
        // Words returns at least one word.
        const auto words = Words(line);
        if (SameLetters(words.front(), "rows")) {
            if (declaredRows >= 0)
                return fail("a second rows line");
            // Rows are counted across all sections, so a rows line after any row of any block is
            // refused.
            if (rows > 0)
                return fail("the rows line must come before the first row");
            int count = 0;
            const std::string_view digits = words.size() == 2 ? words[1] : std::string_view();
            const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
            // The trailing-character check refuses "12x", and count < 0 catches the minus sign
            // that from_chars accepts.
            if (words.size() != 2 || problem != std::errc() || end != digits.data() + digits.size() || count < 0 || count > MaxRows)
                return fail("the rows line needs the number of rows, from 0 to " + std::to_string(MaxRows));
            declaredRows = count;
            continue;
        }
        if (SameLetters(words.front(), "identity")) {
            if (haveIdentity)
                return fail("a second identity line");
            if (words.size() != 5)
                return fail("the identity line needs 4 bytes, found " + std::to_string(words.size() - 1));
            for (std::size_t i = 0; i < 4; ++i) {
                int value = 0;
                if (!ParseHex(words[i + 1], 2, value))
                    return fail(Quoted(words[i + 1]) + " is not a hexadecimal byte");
                image.Identity[i] = static_cast<std::uint8_t>(value);
            }
            haveIdentity = true;
            continue;
        }

        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("expected 'identity', a section header or a row \"ADDRESS: 16 bytes\", found " + Quoted(line));
        if (section < 0)
            return fail("a memory row before the first section header ([RAM], [EEPROM] or [SEEPROM])");
        const std::string_view addressText = Trimmed(line.substr(0, colon));
        int address = 0;
        if (!ParseHex(addressText, 4, address))
            return fail(Quoted(addressText) + " is not a hexadecimal address");
        // The address must begin a row: 0x0018 is refused, and so is BlockSize itself.
        if (address >= BlockSize || address % RowBytes != 0)
            return fail("row address " + Quoted(addressText) + " must be a multiple of 0x10 below 0x1000");
        auto& seen = rowSeen[static_cast<std::size_t>(section)][static_cast<std::size_t>(address / RowBytes)];
        if (seen)
            return fail("row " + Quoted(addressText) + " appears twice in [" + BlockNames[section] + "]");
        seen = true;
        // With no rows line declaredRows stays -1 and the count is not limited; with one, the
        // first row past it fails at once.
        if (++rows > declaredRows && declaredRows >= 0)
            return fail("more rows than the " + std::to_string(declaredRows) + " of the rows line");
        const auto bytes = Words(line.substr(colon + 1));
        if (bytes.size() != RowBytes)
            return fail("a row needs 16 bytes, found " + std::to_string(bytes.size()));
        for (int i = 0; i < RowBytes; ++i) {
            int value = 0;
            if (!ParseHex(bytes[static_cast<std::size_t>(i)], 2, value))
                return fail(Quoted(bytes[static_cast<std::size_t>(i)]) + " is not a hexadecimal byte");
            image.Blocks[static_cast<std::size_t>(section)][static_cast<std::size_t>(address + i)] = static_cast<std::uint8_t>(value);
        }
    }
    // A file without an identity line is refused even when it is otherwise empty; this error
    // carries no line number.
    if (!haveIdentity) {
        error = "no identity line (\"identity XX XX XX XX\")";
        return std::nullopt;
    }
    // A file that announces its rows was written whole; one cut anywhere lacks rows or its last line break.
    if (declaredRows >= 0 && (rows < declaredRows || text.back() != '\n'))
        return fail("the file ends here, cut short: it holds " + std::to_string(rows) + " of the " + std::to_string(declaredRows) +
                    " rows of its rows line" + (text.back() != '\n' ? " and its last line is incomplete" : ""));
    return image;
}

}  // namespace trelvo::sim
