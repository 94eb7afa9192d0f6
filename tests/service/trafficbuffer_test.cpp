// The traffic buffer's exchanges: where each begins, what it is named, and what the byte limit leaves of
// the oldest one; the trace text stays byte for byte.
#include "service/ExchangeNames.h"
#include "service/TrafficBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Shorthand for the two directions a recorded byte can take.
constexpr TByteDirection Out = TByteDirection::Sent;
constexpr TByteDirection In = TByteDirection::Received;

TEST(ExchangeNames, FromTheCommandByteAndTheAddress)
{
    const struct {
        std::uint8_t Command;
        int Address;
        const char* Transaction;
        const char* Detail;
    } cases[] = {
        {0x01, -1, "GetID", ""},
        {0x04, -1, "GetGap", ""},
        {0x06, -1, "GetCode", ""},
        {0x07, -1, "GetStatus", ""},
        {0x81, -1, "PutID", ""},
        {0xAA, -1, "OpenSession", ""},  // 0xAA and 0x55 have the bits of memory commands too
        {0x55, -1, "CloseSession", ""},
        {0x42, 0x0002, "GetData", ""},
        {0xC2, 0x0002, "PutData", ""},
        {0x41, 0x0002, "ReadMemory", "EEPROM 0x0002, 1 word"},  // one word of the record is no GetData
        {0x62, 0x0002, "ReadMemory", "SEEPROM 0x0002, 2 words"},
        {0x42, 0x0020, "ReadMemory", "EEPROM 0x0020, 2 words"},
        {0x61, 0x0652, "ReadMemory", "SEEPROM 0x0652, 1 word"},
        {0x21, 0x00FE, "ReadMemory", "RAM 0x00FE, 1 word"},
        {0xE2, 0x0424, "WriteMemory", "SEEPROM 0x0424, 2 words"},
        {0x61, -1, "ReadMemory", "SEEPROM, 1 word"},
        {0x02, -1, "Command 0x02", ""},
        {0x80, -1, "Command 0x80", ""},
    };
    for (const auto& c : cases) {
        const TExchangeName name = NameExchange(c.Command, c.Address);
        EXPECT_EQ(name.Transaction, c.Transaction) << int(c.Command);
        EXPECT_EQ(name.Detail, c.Detail) << int(c.Command);
    }
}

class TrafficBufferTest : public testing::Test {
protected:
    void Send(TTrafficBuffer& buffer, std::uint8_t command, const std::vector<std::uint8_t>& sent,
              const std::vector<std::uint8_t>& received)
    {
        // Mirrors one exchange on the line. BeginExchange opens it, the command goes out and comes
        // back as its echo, then come the bytes sent after it and the answer. So every exchange
        // built here starts with two copies of its command byte.
        buffer.BeginExchange(command);
        buffer.Add(Out, command, Clock::now());
        buffer.Add(In, command, Clock::now());
        for (std::uint8_t byte : sent)
            buffer.Add(Out, byte, Clock::now());
        for (std::uint8_t byte : received)
            buffer.Add(In, byte, Clock::now());
    }

    // Keeps only the byte values, so an exchange can be compared with a plain byte list.
    static std::vector<std::uint8_t> Bytes(const TTrafficExchange& exchange)
    {
        std::vector<std::uint8_t> bytes;
        for (const TTrafficByte& byte : exchange.Bytes)
            bytes.push_back(byte.Byte);
        return bytes;
    }
};

TEST_F(TrafficBufferTest, GroupsTheBytesByExchangeWithTheAddressSent)
{
    TTrafficBuffer buffer(1000);
    // The OpenSession exchange is six bytes: the command, its echo and a four-byte answer.
    Send(buffer, 0xAA, {}, {0x20, 0x3B, 0x01, 0x2C});
    Send(buffer, 0x61, {0x06, 0x52}, {0x01, 0x2C, 0x2D});
    Send(buffer, 0x07, {}, {0x00, 0x00});
    const std::vector<TTrafficExchange> exchanges = buffer.Exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[0].Command, 0xAA);
    EXPECT_EQ(exchanges[0].Address, -1);
    EXPECT_EQ(Bytes(exchanges[0]), (std::vector<std::uint8_t>{0xAA, 0xAA, 0x20, 0x3B, 0x01, 0x2C}));
    EXPECT_EQ(exchanges[1].Command, 0x61);
    // The address 0x0652 comes from the two bytes sent after the echo of 0x61.
    EXPECT_EQ(exchanges[1].Address, 0x0652);
    // Positions count bytes from the buffer's start. The first exchange holds bytes 0 to 5, so the
    // second begins at 6.
    EXPECT_EQ(exchanges[1].First, 6u);
    // The GetStatus exchange has no bytes sent after its echo, so it carries no address.
    EXPECT_EQ(exchanges[2].Address, -1) << "GetStatus carries no address";
    for (const TTrafficExchange& exchange : exchanges)
        EXPECT_TRUE(exchange.Whole);

    // From a byte inside the second exchange: that exchange and what follows.
    const std::vector<TTrafficExchange> later = buffer.Exchanges(8);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].First, 6u);

    // The trace text is every byte a line, as before.
    const std::string text = buffer.Text();
    // One line per byte: 6 for the first exchange, 2+2+3 = 7 for the second and 2+2 = 4 for the
    // third, so 17 newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 7 + 4);
}

TEST_F(TrafficBufferTest, TheLimitLeavesTheOldestExchangeWithoutItsStart)
{
    TTrafficBuffer buffer(8);
    Send(buffer, 0x61, {0x06, 0x52}, {0x01, 0x2C, 0x2D});  // 7 bytes
    // 7 + 4 = 11 bytes against a limit of 8 drops bytes 0 to 2. Those are the command, its echo
    // and the address's high byte 0x06, which leaves 0x52 onward.
    Send(buffer, 0x06, {}, {0x04, 0xD2});                    // 4 bytes: 3 of the first are dropped
    std::vector<TTrafficExchange> exchanges = buffer.Exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_FALSE(exchanges[0].Whole);
    EXPECT_EQ(exchanges[0].Command, 0x61) << "still named by the command it began with";
    EXPECT_EQ(exchanges[0].Address, -1) << "its address bytes are gone";
    EXPECT_EQ(Bytes(exchanges[0]), (std::vector<std::uint8_t>{0x52, 0x01, 0x2C, 0x2D}));
    // First keeps the absolute position 3 rather than restarting at 0 after the drop, and
    // FirstKept reports the same position.
    EXPECT_EQ(exchanges[0].First, 3u);
    EXPECT_TRUE(exchanges[1].Whole);
    EXPECT_EQ(buffer.FirstKept(), 3u);

    // Once none of its bytes is left, the exchange is gone.
    const std::uint64_t revision = buffer.Revision();
    // Four more bytes make 15, so the kept bytes start at 7. That is past the first exchange's
    // last byte (6), so that exchange disappears. The revision changes so that a reader can tell
    // the contents moved.
    Send(buffer, 0x04, {}, {0x00, 0x10});
    EXPECT_NE(buffer.Revision(), revision);
    exchanges = buffer.Exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].Command, 0x06);
    EXPECT_EQ(exchanges[1].Command, 0x04);
}

TEST_F(TrafficBufferTest, BytesBeforeAnyCommandAndACommandThatNeverWentOut)
{
    TTrafficBuffer buffer(100);
    // A byte received before any BeginExchange forms an exchange of its own. It has no command and
    // is never whole.
    buffer.Add(In, 0x33, Clock::now());  // a stray byte
    // An exchange begun with no bytes added does not appear in the list, which is why only two
    // exchanges follow.
    buffer.BeginExchange(0x01);           // the port was closed: nothing moved
    Send(buffer, 0x07, {}, {0x00, 0x00});
    const std::vector<TTrafficExchange> exchanges = buffer.Exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_FALSE(exchanges[0].Command.has_value());
    EXPECT_FALSE(exchanges[0].Whole);
    EXPECT_EQ(Bytes(exchanges[0]), std::vector<std::uint8_t>{0x33});
    EXPECT_EQ(exchanges[1].Command, 0x07);
    EXPECT_EQ(Bytes(exchanges[1]), (std::vector<std::uint8_t>{0x07, 0x07, 0x00, 0x00}));
}

}  // namespace
