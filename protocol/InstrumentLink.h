// The instrument link: the framing of every exchange and the instrument's command set.
//
// Two exchange shapes, the checksum being the end-around-carry sum of the bytes marked "sum":
//
//   read                                  write
//   host  command                         host  command
//   inst  command (echo)                  inst  command (echo)
//   host  [address hi, lo]       sum      host  [address hi, lo]            sum
//   inst  n words, hi byte first sum      inst  0x00 ack   } per word      sum
//   inst  [checksum]                      host  word hi,lo }               sum
//                                         inst  checksum
//
// A transaction sets LinkOk true, stores every step's result in it and is judged by it at the end;
// every step returns false at once while LinkOk is false, so after the first failure a chain sends
// nothing more (only SendCommand still empties the queues). Nothing here logs.
#pragma once

#include "serial/Commport.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// The line's fixed settings: 19200 baud (8 data bits, no parity, one stop bit), 256-byte queues.
constexpr int LinkBaud = 19200;
constexpr int LinkQueueSize = 256;

// The instrument's memory blocks, numbered as the memory-access commands carry them.
enum TMemoryBlock : int { BlockRam = 1, BlockEeprom = 2, BlockSeeprom = 3 };

namespace Command {
constexpr std::uint8_t GetID = 0x01;
constexpr std::uint8_t GetGap = 0x04;
constexpr std::uint8_t GetCode = 0x06;
constexpr std::uint8_t GetStatus = 0x07;
constexpr std::uint8_t PutID = 0x81;
constexpr std::uint8_t OpenSession = 0xAA;
constexpr std::uint8_t CloseSession = 0x55;
// Memory access: bit 7 write, bits 5-6 the block, bits 0-1 the number of words.
constexpr std::uint8_t ReadMemory(int block, int words) { return static_cast<std::uint8_t>(block * 0x20 + words); }
constexpr std::uint8_t WriteMemory(int block, int words) { return static_cast<std::uint8_t>(0x80 + block * 0x20 + words); }
}  // namespace Command

// Where things lie in the instrument's memory.
namespace MemoryMap {
constexpr int Settings = 0x0002;                 // EEPROM, two words
constexpr int EepromTable = 0x0020;              // the one EEPROM calibration table
constexpr int SeepromTableSize = 0x80;           // eight tables at k * 0x80
constexpr int SeepromTableEntries = 31;          // (0x80 - 4) / 4
constexpr int EepromTableEntries = 255;          // as many as the header's count byte holds
constexpr int TableEntry(int base, int i) { return base + 4 + 4 * i; }
constexpr int Pages = 8;
constexpr int PageValuesMax = 122;               // 0x0C + 2 * 122 = 0x100
// A page header's count of 0, or of more than a page holds, marks the page empty.
constexpr bool PageEmpty(int count) { return count == 0 || count > PageValuesMax; }
constexpr int Page(int p) { return 0x0400 + p * 0x100; }
constexpr int PageValue(int p, int e) { return Page(p) + 0x0C + 2 * e; }
constexpr int WindowWords = 128;                 // a memory browser window: 256 bytes
constexpr int Window(int w) { return w * 0x100; }
}  // namespace MemoryMap

enum class TCloseForm {
    Raw,     // the byte alone, no echo awaited: works whatever state the instrument is in
    Echoed,  // through SendCommand, so only while the last transaction succeeded
};

// What a checksum byte that does not come within the read time-out means.
enum class TMissingChecksum {
    Fails,          // nothing confirms the exchange: it failed
    ComparesReply,  // the byte still in Reply is compared in its place (the status poll relies on this)
};

// A four-byte record as it crosses the line (the identity record, the settings record).
using TRecord = std::array<std::uint8_t, 4>;

// A calibration table's header word: bit 7 of the high byte the range, the low byte the entry count.
struct TTableHeader {
    int Range = 0;  // 0 or 1
    int Count = 0;  // 0 to 255

    // Bits 0 to 6 of the high byte are written as 0 and not read.
    static TTableHeader Decode(std::uint16_t word) { return {word >> 15, word & 0xFF}; }
    std::uint16_t Encode() const { return static_cast<std::uint16_t>((Range & 1) << 15 | (Count & 0xFF)); }
};

// A calibration table entry: two words at base + 4 + 4i, the code first.
struct TTableEntry {
    std::uint16_t Code = 0;
    std::uint16_t Gap = 0;

    bool operator==(const TTableEntry&) const = default;
};

// The step of an exchange at which a chain first failed.
enum class TLinkStep {
    None,
    Command,      // the command byte could not be sent
    Echo,         // no echo, or a different byte
    Address,      // an address byte could not be sent
    Acknowledge,  // no acknowledgement before a written word, or not 0
    Data,         // a data byte did not come, or could not be sent
    Checksum,     // no checksum byte, or one that does not match
};

// What went wrong in the first failed step of a chain.
struct TLinkFailure {
    TLinkStep Step = TLinkStep::None;
    std::uint8_t Command = 0;   // the exchange's command byte
    int Address = -1;           // the exchange's address, -1 for a command without one
    TPortFault Fault = TPortFault::None;  // None: the byte came, but was not the one expected
    int Errno = 0;              // with Fault DeviceGone or DeviceError
    int Expected = -1;          // for a wrong byte: the byte expected and the byte received
    int Received = -1;

    // One line for a person: "checksum of 0x61 at 0x0402: received 0x38, expected 0x37".
    std::string Text() const;
};

class TInstrumentLink {
public:
    // Called with an exchange's index and the words it read, after each exchange of a chain that succeeded.
    using TReceived = std::function<void(int index, std::span<const std::uint16_t> words)>;
    // Asked before each exchange of a read chain's entries, values or words: true ends the chain there, with
    // LinkOk as it stands (a stopped chain has not failed). Never asked inside a write.
    using TStopRequest = std::function<bool()>;

    // Word i of ExchangeBuffer: bytes 2i (high) and 2i + 1 (low).
    std::uint16_t Word(int i) const;
    void SetWord(int i, std::uint16_t value);
    // Bytes 0 to 3 of ExchangeBuffer: the record that GetID and GetData read and PutID and PutData send.
    TRecord Record() const;
    void SetRecord(const TRecord& record);

    // Link primitives.
    bool SendCommand(std::uint8_t command);
    bool SendAddress(int address);
    bool ReadWords(int count);
    bool WriteWords(int count);
    bool VerifyChecksum(TMissingChecksum missing = TMissingChecksum::Fails);

    // Transactions.
    void OpenSession();
    void CloseSession(TCloseForm form);
    void GetID();
    void PutID();
    void GetData();  // continues the running chain
    void PutData();  // continues the running chain
    // Whether one of the two command attempts was echoed; the status byte is left in Reply.
    bool GetStatus();
    void GetCode();  // continues the running chain
    void GetGap();   // continues the running chain
    void ReadMemory(int block, int address, int words);
    void WriteMemory(int block, int address, int words);

    // Chains. Each starts LinkOk afresh and hands the words of every good exchange to its caller.
    // GetTable reads the header into `header` and at most maxEntries of the entries it announces.
    void GetTable(int block, int base, int maxEntries, TTableHeader& header, const TReceived& entryRead,
                  const TStopRequest& stop = nullptr);
    // The header first, then every entry; after a failed step the rest send nothing.
    void PutTable(int block, int base, const TTableHeader& header, std::span<const TTableEntry> entries);
    // The page's count byte (0 when the header read failed); the values follow only when it is 1 to 122.
    int GetPage(int page, const TReceived& valueRead, const TStopRequest& stop = nullptr);
    void ReadWindow(int block, int window, const TReceived& wordRead, const TStopRequest& stop = nullptr);

    std::unique_ptr<TCommPort> Port;
    bool LinkOk = false;
    std::uint8_t ExchangeBuffer[256] = {};
    std::uint8_t Reply = 0;
    // The last step that ran and failed. Since a failed step stops the chain, while LinkOk is false this
    // is the chain's first failure.
    TLinkFailure Failure;

private:
    // Records the failure of a step, with the port's reason when a byte did not move; returns false.
    bool Failed(TLinkStep step, int expected = -1, int received = -1);
    std::uint8_t ExchangeCommand = 0;  // of the exchange running, for the failure record
    int ExchangeAddress = -1;

    // The one place a chain of exchanges is driven: every exchange runs, LinkOk decides what it sends;
    // each good exchange hands its first Words words to `received`; `stop` may end it between two exchanges.
    template <int Words>
    void RunChain(int count, const std::function<void(int)>& exchange, const TReceived& received,
                  const TStopRequest& stop = nullptr);
};
