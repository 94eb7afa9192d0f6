/*
 * Builds one browser row: the offset 2 × index as three hex digits (index 5 gives 00A), then the
 * high byte, the low byte, and the word in decimal and hexadecimal.
 */
#include "service/MemoryWindow.h"

#include "service/Formats.h"

TMemoryRow MemoryRow(int index, std::optional<std::uint16_t> word)
{
    TMemoryRow row;
    row[0] = IntToHex(static_cast<quint32>(2 * index), 3);
    if (word) {
        row[1] = IntToStr(*word >> 8);
        row[2] = IntToStr(*word & 0xFF);
        row[3] = IntToStr(*word);
        row[4] = IntToHex(*word, 4);
    }
    return row;
}
