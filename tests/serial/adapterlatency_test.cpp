// The simulator's model of a USB serial adapter's latency timer, through the real port: what the
// instrument sends is held until the timer runs out, or until a packet's worth has collected.
#include "serial/Commport.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t GetStatus = 0x07;  // answered with its echo, the status byte and a checksum

class AdapterLatency : public testing::Test {
protected:
    void Start(int latencyMs)
    {
        trelvo::sim::TOptions options;
        options.LatencyMs = latencyMs;
        options.Readings.RatePerSecond = 0;
        Sim = std::make_unique<trelvo::sim::TSimulator>(options);
        ASSERT_TRUE(Sim->Start()) << Sim->Error();
        ASSERT_TRUE(Port.Open(Sim->DevicePath(), 19200, 256)) << Port.ErrorText();
    }

    // The bytes that arrive until `count` have come or `limit` has passed.
    std::vector<std::uint8_t> Receive(std::size_t count, Clock::duration limit)
    {
        std::vector<std::uint8_t> bytes;
        const auto deadline = Clock::now() + limit;
        while (bytes.size() < count && Clock::now() < deadline) {
            std::uint8_t b = 0;
            if (Port.ReadByte(b))
                bytes.push_back(b);
        }
        return bytes;
    }

    std::unique_ptr<trelvo::sim::TSimulator> Sim;
    TCommPort Port;
};

TEST_F(AdapterLatency, AnswerWaitsForTheTimer)
{
    Start(300);
    const auto sent = Clock::now();
    ASSERT_TRUE(Port.WriteByte(GetStatus));
    const std::vector<std::uint8_t> answer = Receive(3, 5s);
    EXPECT_GE(Clock::now() - sent, 290ms) << "nothing comes before the timer runs out";
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{GetStatus, 0x00, 0x00}));
}

TEST_F(AdapterLatency, FullPacketGoesAtOnce)
{
    Start(2000);
    const auto sent = Clock::now();
    // 21 status exchanges: 63 bytes, one more than a packet.
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(Port.WriteByte(GetStatus));
    EXPECT_EQ(Receive(trelvo::sim::AdapterPacketBytes, 1500ms).size(), 62u);
    EXPECT_LT(Clock::now() - sent, 1500ms) << "a full packet does not wait for the timer";
    EXPECT_EQ(Receive(1, 5s).size(), 1u);
    EXPECT_GE(Clock::now() - sent, 1900ms) << "the byte left over waits for the timer";
}

}  // namespace
