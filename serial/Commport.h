// TCommPort: the only access to the serial line.
//
// Opens a port by name, configures it for the instrument link (raw 8N1, no flow control, every byte
// value passed unchanged), moves single bytes with fixed time limits, and keeps the running checksum
// of one exchange. It knows nothing of what the bytes mean beyond the checksum rule.
//
// Every operation that can fail says so in its result; none throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <linux/serial.h>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <utility>

// Why the last byte operation failed.
enum class TPortFault {
    None,
    TimedOut,     // the read time-out passed with no byte: the far end is silent
    DeviceGone,   // the device is no longer there (unplugged adapter, hung-up line); stays until Close
    DeviceError,  // the system refused the operation for another reason (see FaultErrno)
    NotOpen,      // a byte operation on a closed port
};

// The fault for a person: "no answer within 100 ms", "the device is gone (Input/output error)". The
// system's reason is named only when there is one (`error` not 0).
std::string PortFaultText(TPortFault fault, int error);

// Which way a byte crossed the line.
enum class TByteDirection { Sent, Received };

// Sees every byte the port moved, with the time it moved; bytes that did not move are not reported.
using TByteObserver =
    std::function<void(TByteDirection direction, std::uint8_t byte, std::chrono::steady_clock::time_point at)>;

class TCommPort {
public:
    // A read gives up when no byte has come for this long.
    static constexpr int ReadTimeoutMs = 100;

    TCommPort() = default;
    ~TCommPort();
    TCommPort(const TCommPort&) = delete;
    TCommPort& operator=(const TCommPort&) = delete;

    // "COM1" to "COM4" name the device in TRELVO_COM1 ... TRELVO_COM4, or /dev/ttyS0 ... /dev/ttyS3 when
    // that is not set; a bare device name ("ttyUSB0") names the device of that name in /dev; any other
    // name is a device path and is used as it stands.
    static std::string DevicePath(const std::string& name);
    // The UUCP lock file that serial programs agree on: /var/lock/LCK..ttyS0 for /dev/ttyS0,
    // LCK..pts_3 for /dev/pts/3. Taken only where the lock folder may be written.
    static std::string LockFilePath(const std::string& devicePath);
    // Whether the name is one of the aliases "COM1" to "COM4".
    static bool IsComAlias(const std::string& name);

    // Opens the port for this process alone; an open port is closed first. Asks the driver for low
    // latency where it offers it. Only a terminal's character device is opened, never the master side of
    // a pseudo-terminal, and nothing at the name or in the lock folder makes it wait. On failure the port
    // is closed and ErrorText() is the reason in one line, its names made printable.
    bool Open(const std::string& name, std::int32_t baud, std::int32_t queueSize);
    // Puts back the terminal and serial settings the device had before Open, and closes it.
    void Close();

    bool ReadByte(std::uint8_t& destination);
    bool ReadChecksumByte(std::uint8_t& destination);
    bool WriteByte(const std::uint8_t& source);

    // Starts an exchange: the checksum from zero, and every byte still queued in either direction discarded.
    void BeginExchange();

    // The 8-bit sum with end-around carry (ones'-complement addition); SkipChecksum skips one byte.
    void AddToChecksum(std::uint8_t b);

    // Reports every byte moved from now on to `observer`, on the thread that moves it; an empty observer
    // stops the reports. Without one nothing is recorded and no clock is read.
    void SetObserver(TByteObserver observer) { Observer = std::move(observer); }

    // The open device's descriptor, for an event loop to watch while the port is idle; -1 when closed.
    int Descriptor() const { return Handle; }
    // Looks at the idle line without waiting: whether the device hung up (an unplugged adapter), which
    // then stays the port's fault. Bytes that came unasked are discarded, as the next exchange would.
    bool IdleLineGone();
    // Runs when Open has found a stale lock file (its process gone) and before it takes it over: lets a
    // test be the other program that writes its own lock in that moment.
    std::function<void(const std::string& lockFile)> OnStaleLock;

    const std::string& ErrorText() const { return Error; }
    // The fault of the last byte operation that failed since BeginExchange, and its errno (0 when none).
    // DeviceGone outlives BeginExchange: the handle never works again, only a new Open helps.
    TPortFault Fault() const { return LastFault; }
    int FaultErrno() const { return LastErrno; }

    std::int32_t Baud = 0;
    std::int32_t QueueSize = 0;
    bool IsOpen = false;
    bool TransferOk = false;
    bool SkipChecksum = false;
    std::uint8_t Checksum = 0;

private:
    bool Fail(const std::string& what);
    bool Refuse();  // a byte operation on a closed port
    bool Moved(ssize_t count, int error, std::uint8_t byte);
    bool TakeLockFile(const std::string& devicePath);
    void ReleaseLockFile();
    void SetFault(TPortFault fault, int error);
    bool HungUp() const;

    int Handle = -1;
    termios SavedTerminal{};          // the terminal settings before Open
    serial_struct SavedSerial{};      // the driver's serial settings before Open
    bool LowLatencySet = false;       // Open changed the driver's serial settings: Close puts them back
    std::string LockFile;  // the UUCP lock this port holds, if any
    std::string Error;
    TByteObserver Observer;
    TPortFault LastFault = TPortFault::None;
    int LastErrno = 0;
};
