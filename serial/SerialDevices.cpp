/*
 * Lists serial ports by scanning the port folders under sysClassTty, keeping ttyUSB and ttyACM
 * ports by name and other ports only when HasHardware finds a UART, and then only those with a
 * node of the same name in devFolder. ByIdNames is read once beforehand to map each device name to
 * its by-id link, and the result is sorted with NaturalLess. Filesystem errors are taken as
 * absence: a folder that cannot be read gives no ports or no by-id names instead of an exception.
 */
#include "serial/SerialDevices.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool HasHardware(const fs::path& port)
{
    std::error_code error;
    if (!fs::exists(port / "device", error))
        return false;
    // Serial-core drivers report the UART type; 0 is a port slot with no UART behind it (8250 ttyS1..31).
    std::ifstream typeFile(port / "type");
    int type = 0;
    // A type file that cannot be opened counts as hardware; one that opens but holds 0 or no
    // number does not.
    return !typeFile.is_open() || ((typeFile >> type) && type != 0);
}

// ttyUSB2 before ttyUSB10: the digits at the end compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b)
{
    const auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
            --digits;
        const std::string number = name.substr(digits);
        // The tuple compares the prefix, then the number of trailing digits, then the digits as
        // text: ("ttyUSB", 1, "2") sorts before ("ttyUSB", 2, "10").
        return std::make_tuple(name.substr(0, digits), number.size(), number);
    };
    return split(a) < split(b);
}

// Device name -> its by-id link.
std::map<std::string, std::string> ByIdNames(const fs::path& devFolder)
{
    std::map<std::string, std::string> names;
    const fs::path byId = devFolder / "serial" / "by-id";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(byId, error)) {
        std::error_code linkError;
        if (!entry.is_symlink(linkError))
            continue;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (linkError)
            continue;
        // A relative target such as ../../ttyUSB0 is taken from the by-id folder and normalizes to
        // the device's path; links to anything that is not directly in devFolder are dropped.
        const fs::path device = (target.is_absolute() ? target : byId / target).lexically_normal();
        // emplace does not overwrite, so when two links name the same device the first one
        // iterated is kept.
        if (device.parent_path() == devFolder.lexically_normal())
            names.emplace(device.filename().string(), entry.path().string());
    }
    return names;
}

}  // namespace

std::vector<TSerialDevice> ListSerialDevices(const std::string& devFolder, const std::string& sysClassTty)
{
    const fs::path dev = fs::path(devFolder).lexically_normal();
    const std::map<std::string, std::string> byId = ByIdNames(dev);
    std::vector<TSerialDevice> devices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysClassTty, error)) {
        const std::string name = entry.path().filename().string();
        // Adapters skip the hardware check, but every port, adapter or not, still needs its node
        // under dev.
        const bool adapter = StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM");
        if (!adapter && !HasHardware(entry.path()))
            continue;
        std::error_code nodeError;
        const fs::path node = dev / name;
        if (!fs::exists(node, nodeError))
            continue;
        const auto link = byId.find(name);
        devices.push_back({name, node.string(), link != byId.end() ? link->second : std::string()});
    }
    std::sort(devices.begin(), devices.end(), [](const TSerialDevice& a, const TSerialDevice& b) { return NaturalLess(a.Name, b.Name); });
    return devices;
}
