// The calibration table's rules: where a table lies, how much it holds and which values it takes.
#include "service/TableRules.h"

#include "service/Formats.h"
#include "protocol/InstrumentLink.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The message of the error that `action` raises, or the empty text when it raises none.
template <typename Error>
QString RaisedMessage(const std::function<void()>& action)
{
    // Runs the action inside the try so that only an exception of type Error becomes its message;
    // an exception of any other type passes on to the test, and a normal return falls through to
    // the empty text below.
    try {
        action();
    } catch (const Error& error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

TEST(TableRules, PartCodeAndTableIndexChooseTheTable)
{
    const struct {
        int PartCode;
        int TableIndex;
        int Block;
        int Base;
    } cases[] = {
        {32, 0, BlockSeeprom, 0x000}, {32, 2, BlockSeeprom, 0x100}, {48, 7, BlockSeeprom, 0x380},
        {8, 4, BlockEeprom, 0x20},    {0, 0, BlockEeprom, 0x20},    {16, 3, BlockEeprom, 0x20},
        {24, 0, BlockEeprom, 0x20},   {40, 1, BlockEeprom, 0x20},   {-8, 0, BlockEeprom, 0x20},
    };
    // Part codes 32 and 48 pick a SEEPROM table whose base steps by 0x80 per index (index 2 gives
    // 0x100, index 7 gives 0x380). Every other part code gets the one EEPROM table at 0x20
    // whatever the index, and that includes 0 and negative codes.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "part code " << c.PartCode << ", table " << c.TableIndex);
        const TTableLocation location = TableLocation(c.PartCode, c.TableIndex);
        EXPECT_EQ(location.Block, c.Block);
        EXPECT_EQ(location.Base, c.Base);
    }
}

TEST(TableRules, ATableHoldsWhatItsPlaceHasRoomFor)
{
    EXPECT_EQ(TableCapacity(BlockSeeprom), 31);
    EXPECT_EQ(TableCapacity(BlockEeprom), 255);
    // Each block takes exactly its capacity and refuses one entry more. The refusal is a
    // TTableFull whose message names the block and its limit.
    EXPECT_NO_THROW(CheckTableRoom(BlockSeeprom, 31));
    EXPECT_NO_THROW(CheckTableRoom(BlockEeprom, 255));
    EXPECT_EQ(RaisedMessage<TTableFull>([] { CheckTableRoom(BlockSeeprom, 32); }),
              "A SEEPROM table holds at most 31 entries");
    EXPECT_EQ(RaisedMessage<TTableFull>([] { CheckTableRoom(BlockEeprom, 256); }),
              "The EEPROM table holds at most 255 entries");
}

TEST(TableRules, ValuesAreIntegerTextsFrom0To65535)
{
    const struct {
        const char* Text;
        int Value;
    } accepted[] = {{"0", 0}, {"65535", 65535}, {"007", 7}, {" 12", 12}, {"$FFFF", 65535}, {"0x10", 16}, {"+5", 5}};
    // Hex may be written with "$" or "0x". A leading space, a plus sign or leading zeros are all
    // taken.
    for (const auto& c : accepted)
        EXPECT_EQ(TableValue(QString::fromLatin1(c.Text)), c.Value) << c.Text;

    const struct {
        const char* Text;
        const char* Message;
    } refused[] = {
        {"65536", "'65536' is outside the range 0 to 65535"},
        {"-1", "'-1' is outside the range 0 to 65535"},
        {"$10000", "'$10000' is outside the range 0 to 65535"},
        {"-$FFFF0001", "'-$FFFF0001' is outside the range 0 to 65535"},
        {"$FFFFFFFF", "'$FFFFFFFF' is outside the range 0 to 65535"},
        {"12.5", "'12.5' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
        {"abc", "'abc' is not a valid integer value"},
    };
    // Values beyond 16 bits are refused as out of range, with the text quoted as given; this holds
    // for negative and hex ones too. Text that is no integer at all, the empty text included, gets
    // the other message.
    for (const auto& c : refused)
        EXPECT_EQ(RaisedMessage<TConversionError>([&] { TableValue(QString::fromLatin1(c.Text)); }), c.Message)
            << c.Text;
}

// The order "Add" keeps, checked over a whole list: the first entry at fault is named.
TEST(TableRules, OrderOfAListAsAddKeepsIt)
{
    const struct {
        std::vector<TTableEntry> Entries;
        int Entry;  // -1: in order
        const char* Reason;
    } cases[] = {
        {{}, -1, ""},
        {{{400, 30}}, -1, ""},
        {{{100, 50}, {200, 40}, {300, 60}}, -1, ""},
        {{{500, 40}, {400, 30}}, 1, "code 400 comes after the greater code 500: the codes must ascend, as \"Add\" keeps them"},
        {{{100, 1}, {200, 2}, {200, 3}}, 2, "code 200 is given twice (entries 1 and 2)"},
        {{{100, 7}, {200, 8}, {300, 7}}, 2, "gap 7 is given twice (entries 0 and 2)"},
    };
    // Empty and single-entry lists are in order. A falling code names the later entry. A repeated
    // code or gap names the later entry and gives both indices in its reason.
    for (const auto& c : cases) {
        const auto fault = TableOrderFault(c.Entries);
        if (c.Entry < 0) {
            // gtest builds the streamed message only when the check fails, that is when fault
            // holds a value, so the dereference there only runs on a present fault.
            EXPECT_FALSE(fault) << fault->Reason.toStdString();
            continue;
        }
        ASSERT_TRUE(fault) << c.Reason;
        EXPECT_EQ(fault->Entry, c.Entry) << c.Reason;
        EXPECT_EQ(fault->Reason.toStdString(), c.Reason);
    }
}

TEST(TableRules, NoRangeChosenWritesRange0)
{
    // The header's first byte: the range in bit 7.
    const auto rangeByte = [](int rangeIndex) { return TTableHeader{TableRange(rangeIndex), 0}.Encode() >> 8; };
    // The range sits in bit 7 of the header's high byte, so range 1 gives 0x80. Index -1, where no
    // range is chosen, encodes like range 0.
    EXPECT_EQ(rangeByte(0), 0x00);
    EXPECT_EQ(rangeByte(1), 0x80);
    EXPECT_EQ(rangeByte(-1), 0x00);
}

}  // namespace
