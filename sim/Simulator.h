// The instrument's side of the serial link, played on a pseudo-terminal.
//
// TSimulator opens a pseudo-terminal pair and answers the instrument's command set
// byte for byte from a thread of its own. The application may close and reopen the
// device at any time. It is what trelvo-sim runs, and what the tests drive in-process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelvo::sim {

constexpr int BlockSize = 4096;
// What a USB serial adapter (FTDI) passes on in one packet at most.
constexpr int AdapterPacketBytes = 62;
// An exchange left half-way is dropped after this silence of the application. Ten times the application's
// own read time-out for one byte (100 ms): a loaded machine pauses far longer than that between the bytes
// of one exchange, and an exchange dropped under it fails for no fault of the line.
constexpr int DefaultAbandonAfterMs = 1000;

// Block numbers as the memory-access commands carry them.
enum class TBlock : int { Ram = 1, Eeprom = 2, Seeprom = 3 };

// Everything the instrument remembers: its identity record and its three memory blocks.
struct TImage {
    std::array<std::uint8_t, 4> Identity{};
    std::array<std::array<std::uint8_t, BlockSize>, 3> Blocks{};  // index = block number - 1

    std::uint8_t& At(TBlock block, int address);
    std::uint8_t At(TBlock block, int address) const;
    std::uint16_t Word(TBlock block, int address) const;  // high byte first
    void SetWord(TBlock block, int address, std::uint16_t value);

    // A QZ5520 with settings, calibration tables and a few archive pages, for demonstrations.
    static TImage Demo();
    // Fills all eight archive pages to the full 122 values (first, first + 1, ... on each): the longest
    // archive read there is.
    void FillArchive(std::uint16_t first);

    // Plain text a person can read and edit: the identity, then each block as a hex dump with addresses.
    std::string ToText() const;
    // Parses ToText's format; on failure returns nothing and says why (with the line number) in error.
    // Rows that are not listed are zero; the identity line is required.
    static std::optional<TImage> FromText(const std::string& text, std::string& error);

    bool operator==(const TImage&) const = default;
};

enum class TFault {
    None,
    Silent,         // the command byte gets no answer at all; the instrument stays idle
    NoEcho,         // the command is taken but not echoed; the exchange runs on without a byte sent
    WrongEcho,      // the echo is the command byte with its lowest bit flipped; the exchange ends there
    WrongChecksum,  // the checksum byte is one more than it should be
    NonZeroAck,     // the acknowledgement before the first written word is 0x01; the exchange ends there
    SilentAfter,    // the instrument sends only the first Bytes bytes of its part, echo included
};

// A fault counts only the exchanges it can act on: WrongChecksum those with a checksum byte, NonZeroAck
// the writes, SilentAfter those in which the instrument sends more than Bytes bytes, the others every one.
enum class TFaultWhen {
    Once,      // the next such exchange only
    EveryNth,  // such exchanges N, 2N, 3N, ... counted from when the plan is set
    Always,
};

struct TFaultPlan {
    TFault Kind = TFault::None;
    TFaultWhen When = TFaultWhen::Once;
    int N = 1;      // for EveryNth
    int Bytes = 0;  // for SilentAfter
};

// Live readings: GetStatus answers non-zero while a new reading is ready; GetCode takes it.
// Generated codes follow one sequence fixed by the seed, whenever they are taken.
struct TReadings {
    double RatePerSecond = 4.0;  // new readings per second; 0: only queued codes are ever ready
    std::uint16_t CodeCentre = 1200;
    std::uint16_t CodeScatter = 6;  // codes lie within CodeCentre +- CodeScatter
    std::uint16_t Gap = 500;        // GetGap answers this, +- 1
};

struct TTraceEntry {
    bool FromHost = false;  // true: the application sent it; false: the instrument did
    std::uint8_t Byte = 0;
    std::chrono::microseconds At{};  // since the simulator started; with a baud rate, when the byte's last bit is on the line
};

struct TOptions {
    TImage Image = TImage::Demo();
    // When set, loaded at start (created from Image when missing), and every change is saved to it before it
    // counts: a write's checksum byte goes out only once the file holds the change. A change that cannot be
    // saved is not made (the write gets no checksum byte), and standard error says why.
    std::string ImageFile;
    std::string LinkPath;   // when set, a symbolic link to the device, kept pointing at it, removed on Stop
    std::string TraceFile;  // when set, emptied at start, then every byte is appended to it as a line
    int Baud = 0;           // when set, every byte takes its wire time at this rate, 10 bits a byte
    // When set, a USB adapter's latency timer: what the instrument sends reaches the application only when
    // this many milliseconds have passed since the first byte not yet passed on, or at once when
    // AdapterPacketBytes have collected.
    int LatencyMs = 0;
    // How long the application may pause in the middle of an exchange; a longer silence drops the exchange,
    // and the next byte is taken as a command. Tests of what follows a dropped exchange set a short one.
    int AbandonAfterMs = DefaultAbandonAfterMs;
    TReadings Readings;
    TFaultPlan Fault;
    std::uint32_t Seed = 1;  // for the scatter of the live readings
};

class TSimulator {
public:
    explicit TSimulator(TOptions options = {});
    ~TSimulator();  // stops
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    // Opens the pseudo-terminal and starts answering. False, with Error() saying why, when it cannot.
    // Start and Stop belong to the thread that owns the simulator; everything else is thread-safe.
    bool Start();
    // Whether Start failed on the image file: unreadable, not a regular file, too large, malformed or cut short.
    bool ImageFileRefused() const;
    // Ends the simulator in order: it stops answering, closes the trace file and removes its link. The device
    // disappears the way an unplugged adapter does: whoever holds it sees a hang-up on the next read or write.
    void Stop();
    // Why Start failed, or why the last change could not be saved.
    std::string Error() const;

    // The terminal side's path, for instance /dev/pts/3: what the application opens. When a program that held
    // the device exclusively ends without releasing it and the simulator may not clear that, the simulator
    // moves to a fresh pseudo-terminal, and its link with it: the path changes, the link path does not.
    std::string DevicePath() const;

    // Thread-safe access to what the instrument holds. Changes made here are saved like the instrument's own;
    // false when the image file cannot be saved, and the image is then unchanged.
    TImage Image() const;
    bool SetImage(const TImage& image);
    // Changes the image in one step, with no exchange in between.
    bool ChangeImage(const std::function<void(TImage&)>& change);

    void SetFault(const TFaultPlan& plan);
    void SetReadings(const TReadings& readings);
    // Codes served by GetCode before any generated ones; a reading is ready while one is queued.
    void QueueCodes(const std::vector<std::uint16_t>& codes);

    // The most recent million bytes at most.
    std::vector<TTraceEntry> Trace() const;
    void ClearTrace();
    // The bytes one side sent, in order, from the trace.
    std::vector<std::uint8_t> HostBytes() const;
    std::vector<std::uint8_t> InstrumentBytes() const;

    // Number of command bytes of the command set that arrived while the instrument was idle (exchanges begun,
    // answered or not) since start.
    int Exchanges() const;

private:
    struct TState;
    std::unique_ptr<TState> State;
};

}  // namespace trelvo::sim
