// The serial devices a technician can choose: from a folder laid out like /dev and /sys/class/tty, and
// from this machine.
#include "serial/SerialDevices.h"
#include "tests/support/System.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

void PrintTo(const TSerialDevice& device, std::ostream* out)
{
    *out << "{" << device.Name << ", " << device.Path << ", " << device.ById << "}";
}

namespace {

class DeviceListing : public testing::Test {
protected:
    void SetUp() override
    {
        Dev = fs::path(Folder.Path()) / "dev";
        Sys = fs::path(Folder.Path()) / "sys" / "class" / "tty";
        fs::create_directories(Dev / "serial" / "by-id");
        fs::create_directories(Sys);
        fs::create_directories(Folder.Path() + "/sys/devices/port");
    }

    // A port's folder under sys/class/tty, with a device link and a UART type where given.
    void Port(const std::string& name, bool hardware, const char* type = nullptr, bool node = true)
    {
        fs::create_directories(Sys / name);
        if (hardware)
            fs::create_directory_symlink("../../../devices/port", Sys / name / "device");
        if (type)
            std::ofstream(Sys / name / "type") << type << "\n";
        if (node)
            std::ofstream(Dev / name).put('\0');
    }

    TTempFolder Folder;
    fs::path Dev;
    fs::path Sys;
};

TEST_F(DeviceListing, ListsAdaptersAndPortsWithHardwareInNameOrder)
{
    Port("ttyUSB10", true);
    Port("ttyUSB2", true);
    Port("ttyUSB0", true);
    Port("ttyACM0", true);
    Port("ttyS0", true, "4");       // a 16550A
    Port("ttyS1", true, "0");       // an 8250 slot with no UART behind it
    Port("ttyAMA0", true);          // a built-in port whose driver reports no type
    Port("tty1", false);            // a virtual console
    Port("ttyUSB5", true, nullptr, false);  // gone from /dev already
    fs::create_symlink("../../ttyUSB2", Dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    fs::create_symlink("../../ttyUSB9", Dev / "serial" / "by-id" / "usb-dangling-if00-port0");

    const std::string dev = Dev.string();
    const std::vector<TSerialDevice> expected = {
        {"ttyACM0", dev + "/ttyACM0", ""},
        {"ttyAMA0", dev + "/ttyAMA0", ""},
        {"ttyS0", dev + "/ttyS0", ""},
        {"ttyUSB0", dev + "/ttyUSB0", ""},
        {"ttyUSB2", dev + "/ttyUSB2", dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"},
        {"ttyUSB10", dev + "/ttyUSB10", ""},
    };
    EXPECT_EQ(ListSerialDevices(dev, Sys.string()), expected);
}

TEST_F(DeviceListing, NoFoldersListNothing)
{
    EXPECT_TRUE(ListSerialDevices((Dev / "none").string(), (Sys / "none").string()).empty());
}

// This machine: every device listed is a character device, and every USB adapter or modem is listed.
TEST(DeviceListingHere, ListsWhatThisMachineHas)
{
    const std::vector<TSerialDevice> devices = ListSerialDevices();
    std::set<std::string> names;
    for (const TSerialDevice& device : devices) {
        struct stat info {};
        ASSERT_EQ(stat(device.Path.c_str(), &info), 0) << device.Path;
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << device.Path;
        EXPECT_EQ(device.Path, "/dev/" + device.Name);
        EXPECT_TRUE(names.insert(device.Name).second) << device.Name << " is listed twice";
        if (!device.ById.empty()) {
            EXPECT_EQ(fs::canonical(device.ById), fs::path(device.Path));
        }
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
        const std::string name = entry.path().filename().string();
        if ((name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) && fs::exists("/dev/" + name)) {
            EXPECT_EQ(names.count(name), 1u) << name;
        }
    }
}

}  // namespace
