// The serial devices present on this machine, for a technician to choose from.
#pragma once

#include <string>
#include <vector>

struct TSerialDevice {
    std::string Name;  // "ttyUSB0": what a port list shows, and a port name that TCommPort opens
    std::string Path;  // "/dev/ttyUSB0"
    std::string ById;  // the stable name under /dev/serial/by-id, or empty where there is none

    bool operator==(const TSerialDevice&) const = default;
};

// USB adapters and modems (ttyUSB*, ttyACM*), and the other ports with hardware behind them: a `device`
// link in the port's folder under sysClassTty and, where the driver reports a UART type, a non-zero one.
// Only ports with a device node in devFolder count. Sorted by name, numbers in numeric order.
std::vector<TSerialDevice> ListSerialDevices(const std::string& devFolder = "/dev",
                                             const std::string& sysClassTty = "/sys/class/tty");
