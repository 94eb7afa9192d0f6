/*
 * Holds the rules for calibration tables. It says where a part's table lives and how many entries
 * fit, converts table texts to 16-bit values, and finds where a new entry goes among ascending
 * codes. It also checks an entry list for repeated gaps and codes, and for codes that do not
 * ascend. TableValue does the text conversion for PlaceEntry too, so a bad text in the list throws
 * there.
 */
#include "service/TableRules.h"

#include "service/Formats.h"
#include "protocol/InstrumentLink.h"
#include "service/PartProfiles.h"
#include "serial/IntegerText.h"

TTableLocation TableLocation(int partCode, int tableIndex)
{
    // SEEPROM parts keep their tables one after another, one table size apart. Other parts have
    // one EEPROM table, and tableIndex is ignored.
    if (ProfileForCode(partCode).SeepromTables)
        return {BlockSeeprom, tableIndex * MemoryMap::SeepromTableSize};
    return {BlockEeprom, MemoryMap::EepromTable};
}

int TableCapacity(int block)
{
    return block == BlockSeeprom ? MemoryMap::SeepromTableEntries : MemoryMap::EepromTableEntries;
}

void CheckTableRoom(int block, int count)
{
    const int capacity = TableCapacity(block);
    // A count equal to the capacity still fits.
    if (count <= capacity)
        return;
    const QString message = block == BlockSeeprom ? QStringLiteral("A SEEPROM table holds at most %1 entries")
                                                  : QStringLiteral("The EEPROM table holds at most %1 entries");
    throw TTableFull(message.arg(capacity).toStdString());
}

std::uint16_t TableValue(const QString& text)
{
    const TRangedInteger value = RangedInteger(text.toStdString(), 0, 0xFFFF);
    if (value.Fault == TIntegerFault::NotInteger)
        throw TConversionError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    if (value.Fault == TIntegerFault::OutOfRange)
        throw TConversionError(QStringLiteral("'%1' is outside the range 0 to 65535").arg(text));
    return static_cast<std::uint16_t>(value.Value);
}

int TableRange(int rangeIndex)
{
    // Any index other than 1, negative ones included, maps to range 0.
    return rangeIndex == 1 ? 1 : 0;
}

TTablePlace PlaceEntry(const QStringList& codes, const QStringList& gaps, int code, int gap)
{
    TTablePlace place;
    // The walk stops at the first row whose code or gap equals the new one (replace), or at the
    // first whose code is greater (insert before it). Otherwise Row ends at the list's size,
    // meaning append. For codes 10, 20, 30 and code 25, it stops at row 2. gaps is indexed
    // alongside codes.
    for (; place.Row < codes.size(); ++place.Row) {
        // The match comes first, so the row that ends the walk is itself checked for one.
        if (TableValue(codes[place.Row]) == code || TableValue(gaps[place.Row]) == gap) {
            place.Replaces = true;
            break;
        }
        if (TableValue(codes[place.Row]) > code)
            break;
    }
    return place;
}

std::optional<TTableOrderFault> TableOrderFault(const std::vector<TTableEntry>& entries)
{
    // Gaps are compared with every earlier entry. Codes are compared only with the previous one,
    // because passing each step already keeps the codes strictly ascending.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const TTableEntry& entry = entries[i];
        for (std::size_t earlier = 0; earlier < i; ++earlier) {
            if (entries[earlier].Gap == entry.Gap)
                return TTableOrderFault{static_cast<int>(i), QStringLiteral("gap %1 is given twice (entries %2 and %3)")
                                                                 .arg(entry.Gap)
                                                                 .arg(earlier)
                                                                 .arg(i)};
        }
        const TTableEntry& previous = entries[i - 1];
        if (entry.Code == previous.Code)
            return TTableOrderFault{static_cast<int>(i),
                                    QStringLiteral("code %1 is given twice (entries %2 and %3)").arg(entry.Code).arg(i - 1).arg(i)};
        if (entry.Code < previous.Code)
            return TTableOrderFault{static_cast<int>(i), QStringLiteral("code %1 comes after the greater code %2: the codes "
                                                                        "must ascend, as \"Add\" keeps them")
                                                             .arg(entry.Code)
                                                             .arg(previous.Code)};
    }
    return std::nullopt;
}

int RowAfterRemoval(int removed, int count)
{
    // A row still inside the table is where the next row slid up to. Removing the last row selects
    // the new last row: removed 4, count 4 gives 3. An empty table gives 0.
    if (removed < count)
        return removed;
    return count > 0 ? count - 1 : 0;
}
