// The window says why a task failed: every failure line is followed by its reason, which the status bar
// shows; a device that is gone says only that.
#include "tests/support/ProgressWatch.h"
#include "tests/support/WindowTest.h"

#include <QSocketNotifier>
#include <QStatusBar>

namespace sim = trelvo::sim;

namespace {

class FailureReasons : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        Sim.SetReadings({.RatePerSecond = 0});
        Connect();
    }
};

// One case per fault the instrument can make: what it breaks, and what the technician reads.
struct TReasonCase {
    const char* Name;
    sim::TFaultPlan Fault;
    bool Write;  // the settings' "Write" rather than "Read"
    const char* Line;
    const char* Reason;
};

class EachFault : public FailureReasons, public testing::WithParamInterface<TReasonCase> {};

TEST_P(EachFault, FailureLineIsFollowedByItsReason)
{
    const TReasonCase& c = GetParam();
    if (c.Write) {
        Click(W->BSettRead);
        ASSERT_TRUE(W->BSettWrite->isEnabled());
    }
    Sim.SetFault(c.Fault);
    Click(c.Write ? W->BSettWrite : W->BSettRead);
    const QString reason = QStringLiteral("> ") + c.Reason;
    EXPECT_EQ(LastLogs(2), (QStringList{c.Line, reason}));
    // The bar shows the reason, cut to fit when it must; its tooltip holds it whole.
    EXPECT_EQ(StatusText(), reason);
    EXPECT_EQ(W->StatusBar->toolTip(), reason);
    EXPECT_TRUE(W->Port->IsOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EachFault,
    testing::Values(
        TReasonCase{"Silent", {sim::TFault::Silent}, false, "- GetID failed", "echo of 0x01: no answer within 100 ms"},
        TReasonCase{"NoEcho", {sim::TFault::NoEcho}, false, "- GetID failed", "echo of 0x01: no answer within 100 ms"},
        TReasonCase{"WrongEcho", {sim::TFault::WrongEcho}, false, "- GetID failed",
                    "echo of 0x01: received 0x00, expected 0x01"},
        TReasonCase{"BadSum", {sim::TFault::WrongChecksum}, false, "- GetID failed",
                    "checksum of 0x01: received 0x89, expected 0x88"},
        TReasonCase{"Nak", {sim::TFault::NonZeroAck}, true, "- PutID failed",
                    "acknowledgement of 0x81: received 0x01, expected 0x00"},
        TReasonCase{"CutOff", {.Kind = sim::TFault::SilentAfter, .Bytes = 3}, false, "- GetID failed",
                    "data of 0x01: no answer within 100 ms"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The poll finds the device gone: the session ends with that line alone, no "- GetStatus Failed" before it.
TEST_F(FailureReasons, DeviceGoneDuringAPollIsSaidAlone)
{
    // Only the poll may notice: the watch of the idle line is off.
    for (QSocketNotifier* watch : W->findChildren<QSocketNotifier*>())
        watch->setEnabled(false);
    Click(W->CBInput);
    ASSERT_TRUE(W->Timer->isActive());
    const QStringList before = LogLines();
    Sim.Stop();
    ASSERT_TRUE(WaitFor([&] { return !W->Port->IsOpen; }));
    EXPECT_EQ(LogLines(), before + QStringList{"- Port gone: COM1"});
    EXPECT_FALSE(W->CBInput->isChecked());
    EXPECT_FALSE(W->Timer->isActive());
    EXPECT_EQ(W->BPort->text(), "Open");
}

}  // namespace
