// Choosing the device and opening it from the window: the port list, a typed device path, why an open
// fails, a device held by another trelvo, a trelvo ended by a signal, and a device that goes away
// during a session. Against the real window, the simulator and the real trelvo program.
#include "tests/support/WindowTest.h"
#include "tests/support/Program.h"

#include "serial/Commport.h"
#include "serial/SerialDevices.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QStatusBar>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using trelvo::sim::TImage;
using trelvo::sim::TSimulator;

namespace {

class Connection : public WindowTest {
protected:
    QStringList PortItems() const
    {
        QStringList items;
        for (int i = 0; i < W->CBPort->count(); ++i)
            items << W->CBPort->itemText(i);
        return items;
    }

    int Count(const QString& line) const { return static_cast<int>(LogLines().count(line)); }

    QString Device() const { return QString::fromStdString(Sim.DevicePath()); }
};

TEST_F(Connection, PortListHoldsTheAliasesThenTheDevicesPresent)
{
    QStringList expected{"COM1", "COM2", "COM3", "COM4"};
    for (const TSerialDevice& device : ListSerialDevices())
        expected << QString::fromStdString(device.Name);
    EXPECT_EQ(PortItems(), expected);
    EXPECT_EQ(W->CBPort->currentText(), "COM1");
    EXPECT_TRUE(W->CBPort->isEditable());

    // Dropping down lists afresh and keeps the choice, a typed path too.
    Pick(W->CBPort, 2);
    W->CBPort->showPopup();
    W->CBPort->hidePopup();
    EXPECT_EQ(PortItems(), expected);
    EXPECT_EQ(W->CBPort->currentText(), "COM3");
    Type(W->CBPort, "/dev/serial/by-id/some-adapter");
    W->CBPort->showPopup();
    W->CBPort->hidePopup();
    EXPECT_EQ(W->CBPort->currentText(), "/dev/serial/by-id/some-adapter");
}

// The list keeps its items short; the drop-down is wider and shows an adapter's stable name. A device
// chosen stays chosen while it is present; when it is gone, COM1 is.
TEST_F(Connection, PortListShowsShortNamesAndKeepsAChoiceWhilePresent)
{
    const TSerialDevice adapter{"ttyUSB0", "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"};
    const TSerialDevice builtIn{"ttyS0", "/dev/ttyS0", ""};
    W->CBPort->ShowDevices({builtIn, adapter});
    EXPECT_EQ(PortItems(), (QStringList{"COM1", "COM2", "COM3", "COM4", "ttyS0", "ttyUSB0"}));
    QAbstractItemView* dropDown = W->CBPort->view();
    const QStyleOptionViewItem option;
    const auto shownWidth = [&](int item) {
        return dropDown->itemDelegate()->sizeHint(option, W->CBPort->model()->index(item, 0)).width();
    };
    EXPECT_GT(shownWidth(5), W->CBPort->width()) << "the by-id name is shown beside ttyUSB0";
    EXPECT_LT(shownWidth(4), W->CBPort->width());
    EXPECT_GE(dropDown->minimumWidth(), shownWidth(5));

    Pick(W->CBPort, 5);
    W->CBPort->ShowDevices({adapter});
    EXPECT_EQ(W->CBPort->currentText(), "ttyUSB0");
    W->CBPort->ShowDevices({builtIn});
    EXPECT_EQ(W->CBPort->currentText(), "COM1");
}

TEST_F(Connection, TypedDevicePathOpensASession)
{
    Type(W->CBPort, Device());
    PressEnter(W->CBPort);
    ASSERT_TRUE(W->Port->IsOpen) << LastLog().toStdString();
    EXPECT_EQ(LogLines().mid(2), (QStringList{"+ Port open: " + Device(), "> QZ5520 04120300"}));
    EXPECT_EQ(W->BPort->text(), "Close");
    Click(W->BPort);
    EXPECT_EQ(LastLog(), "+ Port closed: " + Device());
}

TEST_F(Connection, AliasOpenNamesTheDeviceBehindIt)
{
    Connect();
    EXPECT_EQ(LogLines().mid(2, 2), (QStringList{"+ Port open: COM1", "> COM1 is " + Device()}));
}

struct TReasonCase {
    const char* Typed;  // typed into the port list; nullptr: COM2 standing for /dev/no-such-port
    const char* Reason;
};

class OpenFailure : public Connection, public testing::WithParamInterface<TReasonCase> {};

// The reason follows the failure line; the status bar shows it whole, however the memo wraps it.
TEST_P(OpenFailure, LogsTheReasonAfterTheFailureLine)
{
    const auto& c = GetParam();
    QString name = "COM2";
    if (c.Typed) {
        name = c.Typed;
        Type(W->CBPort, name);
    } else {
        setenv("TRELVO_COM2", "/dev/no-such-port", 1);
        Pick(W->CBPort, 1);
    }
    Click(W->BPort);
    unsetenv("TRELVO_COM2");
    EXPECT_EQ(LogLines().mid(2), (QStringList{"- Failed to open port: " + name, QString("> ") + c.Reason}));
    EXPECT_EQ(StatusText(), QString("> ") + c.Reason);
    EXPECT_FALSE(W->Port->IsOpen);
    EXPECT_TRUE(W->CBPort->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Reasons, OpenFailure,
                         testing::Values(TReasonCase{nullptr, "COM2 is /dev/no-such-port, which does not exist"},
                                         TReasonCase{"/dev/no-such-port", "/dev/no-such-port does not exist"},
                                         TReasonCase{"/dev/null", "/dev/null is not a serial device"}));

// Unplugging: one line, both polling modes off, the port closed, the window disconnected; nothing
// happens on its own afterwards, and a device that comes back opens again.
TEST_F(Connection, DeviceGoneWhilePollingEndsTheSessionOnce)
{
    Connect();
    Sim.SetReadings({.RatePerSecond = 20});
    W->PCCore->setCurrentWidget(W->TabSheet1);
    Click(W->CBInput);
    ASSERT_TRUE(WaitFor([&] { return W->PointCount >= 2; }));
    Sim.Stop();
    ASSERT_TRUE(WaitFor([&] { return !W->Port->IsOpen; }));
    const QStringList log = LogLines();
    EXPECT_EQ(LastLog(), "- Port gone: COM1");
    EXPECT_EQ(Count("- Port gone: COM1"), 1);
    EXPECT_FALSE(W->CBInput->isChecked());
    EXPECT_FALSE(W->CBTrack->isChecked());
    EXPECT_FALSE(W->Timer->isActive());
    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_TRUE(W->CBPort->isEnabled());
    EXPECT_FALSE(W->CBInput->isEnabled());
    Wait(600);
    EXPECT_EQ(LogLines(), log) << "nothing runs while the device is gone";

    TSimulator back;
    ASSERT_TRUE(back.Start()) << back.Error();
    setenv("TRELVO_COM1", back.DevicePath().c_str(), 1);
    Connect();
    EXPECT_EQ(LastLog(), "> QZ5520 04120300");
}

// An adapter unplugged while nothing runs: the session ends at once, without polling meanwhile.
TEST_F(Connection, DeviceGoneWhileIdleEndsTheSession)
{
    Connect();
    const double cpuBefore = ProcessCpuSeconds();
    Wait(500);
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.25) << "an idle session keeps the processor busy";
    EXPECT_TRUE(W->Port->IsOpen);
    Sim.Stop();
    ASSERT_TRUE(WaitFor([&] { return !W->Port->IsOpen; }));
    EXPECT_EQ(LastLog(), "- Port gone: COM1");
    EXPECT_EQ(Count("- Port gone: COM1"), 1);
    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_TRUE(W->CBPort->isEnabled());
}

TEST_F(Connection, DeviceGoneDuringAnArchiveReadStopsAtThatPage)
{
    Edit([](TImage& image) { image.FillArchive(100); });
    Connect();
    bool vanished = false;
    QObject::connect(W->StatusBar, &QStatusBar::messageChanged, W, [&](const QString& text) {
        if (!vanished && text == "Reading page 1, value 20") {
            vanished = true;
            Sim.Stop();
        }
    });
    W->PCCore->setCurrentWidget(W->Archive);
    Pick(W->CBPage, 0);
    Click(W->BPageRead);
    ASSERT_TRUE(vanished);
    EXPECT_FALSE(W->Port->IsOpen);
    // The page's failure is the device's going: that line alone says so.
    EXPECT_EQ(LastLogs(2), (QStringList{"> QZ5520 04120300", "- Port gone: COM1"}));
    EXPECT_EQ(Count("- Port gone: COM1"), 1);
    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_FALSE(W->BPageRead->isEnabled());
}

// A silent instrument is not a gone device: the session stays open.
// Another tool meets the gone device while a polling mode is still on: turning the mode off runs its own
// handler, and the line still comes once.
TEST_F(Connection, DeviceGoneWhileAPollingModeIsOnIsSaidOnce)
{
    Connect();
    Click(W->CBTrack);
    ASSERT_TRUE(W->CBTrack->isChecked());
    Sim.Stop();
    Click(W->BSettRead);
    EXPECT_FALSE(W->Port->IsOpen);
    EXPECT_FALSE(W->CBTrack->isChecked());
    EXPECT_EQ(Count("- Port gone: COM1"), 1) << LogLines().join(" | ").toStdString();
    EXPECT_EQ(W->BPort->text(), "Open");
}

TEST_F(Connection, SilentInstrumentKeepsTheSession)
{
    Connect();
    Sim.SetFault({.Kind = trelvo::sim::TFault::Silent, .When = trelvo::sim::TFaultWhen::Always});
    Click(W->BSettRead);
    EXPECT_EQ(LastLogs(2), (QStringList{"- GetID failed", "> echo of 0x01: no answer within 100 ms"}));
    EXPECT_TRUE(W->Port->IsOpen);
    EXPECT_EQ(W->BPort->text(), "Close");
}

class EndedBySignal : public Connection, public testing::WithParamInterface<int> {};

// A second trelvo on the same device is told who holds it; a signal ends the holder as closing its
// window does: the session end on the line, the port closed, no lock file left behind.
TEST_P(EndedBySignal, EndsTheSessionAndLeavesNoLock)
{
    // The real program, on Qt's offscreen display (no server, no network), told to open COM1 as it starts.
    TProgram first(BuiltProgram("window", "trelvo"), {"--port", "COM1"}, TRunAs::Us, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitFor([&] { return Sim.InstrumentBytes().size() >= 5; })) << "the program did not open the session";

    Click(W->BPort);
    EXPECT_EQ(LogLines().mid(2), (QStringList{"- Failed to open port: COM1",
                                              QString("> %1 is held by process %2 (trelvo)").arg(Device()).arg(first.Id())}));

    EXPECT_EQ(first.Finish(GetParam()), 0) << first.StandardError;
    const std::vector<std::uint8_t> sent = Sim.HostBytes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 0x55) << "the session end goes out";
    EXPECT_EQ(Sim.InstrumentBytes().back(), 0x55) << "in its echoed form, as at window close";
    EXPECT_NE(access(TCommPort::LockFilePath(Sim.DevicePath()).c_str(), F_OK), 0) << "the lock file is gone";

    Connect();
}

TEST(TrelvoProgram, PortNeedsAName)
{
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--port"}, {"--port="}}) {
        TProgram trelvo(BuiltProgram("window", "trelvo"), arguments, TRunAs::Us, {"QT_QPA_PLATFORM=offscreen"});
        EXPECT_EQ(trelvo.Finish(), 2) << arguments.back();
        EXPECT_NE(trelvo.StandardError.find("trelvo: --port needs a port name"), std::string::npos) << trelvo.StandardError;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
