// The memory browser's rows and the kept line traffic, the two word- and byte-level views of the window.
#include "service/MemoryWindow.h"
#include "service/TrafficBuffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(MemoryRows, OffsetBytesAndWordOrOffsetAlone)
{
    const struct {
        int Index;
        std::optional<std::uint16_t> Word;
        TMemoryRow Row;
    } cases[] = {
        {0, 0x1234, {"000", "18", "52", "4660", "1234"}},
        {1, 0x0000, {"002", "0", "0", "0", "0000"}},
        {8, 0x00FF, {"010", "0", "255", "255", "00FF"}},
        {127, 0xFFFF, {"0FE", "255", "255", "65535", "FFFF"}},
        // A word that did not come shows no value at all, not even a zero.
        {5, std::nullopt, {"00A", "", "", "", ""}},
        {127, std::nullopt, {"0FE", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.Index);
        EXPECT_EQ(MemoryRow(c.Index, c.Word), c.Row);
    }
}

// The direction and byte of each kept trace line, oldest first ("> 00").
std::vector<std::string> KeptBytes(const TTrafficBuffer& traffic)
{
    std::vector<std::string> kept;
    std::istringstream lines(traffic.Text());
    for (std::string line; std::getline(lines, line);)
        kept.push_back(line.substr(line.size() - 4));
    return kept;
}

TEST(TrafficBuffer, KeepsTheMostRecentBytesUpToItsLimit)
{
    const struct {
        std::size_t Limit;
        int Added;
        std::vector<std::string> Kept;
    } cases[] = {
        {3, 0, {}},
        {3, 2, {"> 00", "< 01"}},
        {3, 3, {"> 00", "< 01", "> 02"}},
        {3, 5, {"> 02", "< 03", "> 04"}},
        {1, 4, {"< 03"}},
        {0, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.Limit << ", " << c.Added << " added");
        TTrafficBuffer traffic(c.Limit);
        const TByteObserver observe = traffic.Observer();
        for (int i = 0; i < c.Added; ++i)
            observe(i % 2 ? TByteDirection::Received : TByteDirection::Sent, static_cast<std::uint8_t>(i),
                    std::chrono::steady_clock::now());
        EXPECT_EQ(KeptBytes(traffic), c.Kept);
    }
}

}  // namespace
