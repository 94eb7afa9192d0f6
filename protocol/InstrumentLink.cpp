#include "protocol/InstrumentLink.h"

#include <cstdio>

std::uint16_t TInstrumentLink::Word(int i) const
{
    return static_cast<std::uint16_t>(ExchangeBuffer[2 * i] << 8 | ExchangeBuffer[2 * i + 1]);
}

void TInstrumentLink::SetWord(int i, std::uint16_t value)
{
    ExchangeBuffer[2 * i] = static_cast<std::uint8_t>(value >> 8);
    ExchangeBuffer[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

TRecord TInstrumentLink::Record() const
{
    return {ExchangeBuffer[0], ExchangeBuffer[1], ExchangeBuffer[2], ExchangeBuffer[3]};
}

void TInstrumentLink::SetRecord(const TRecord& record)
{
    for (std::size_t i = 0; i < record.size(); ++i)
        ExchangeBuffer[i] = record[i];
}

std::string TLinkFailure::Text() const
{
    // Named as a technician reads the trace: the step, the command byte it belongs to, then its address.
    char at[16] = "";
    if (Address >= 0)
        std::snprintf(at, sizeof at, " at 0x%04X", Address);
    char where[64];
    switch (Step) {
    case TLinkStep::None: return "no failure";
    case TLinkStep::Command: std::snprintf(where, sizeof where, "command 0x%02X", Command); break;
    case TLinkStep::Echo: std::snprintf(where, sizeof where, "echo of 0x%02X", Command); break;
    case TLinkStep::Address: std::snprintf(where, sizeof where, "address of 0x%02X%s", Command, at); break;
    case TLinkStep::Acknowledge: std::snprintf(where, sizeof where, "acknowledgement of 0x%02X%s", Command, at); break;
    case TLinkStep::Data: std::snprintf(where, sizeof where, "data of 0x%02X%s", Command, at); break;
    case TLinkStep::Checksum: std::snprintf(where, sizeof where, "checksum of 0x%02X%s", Command, at); break;
    }
    if (Fault != TPortFault::None)
        return std::string(where) + ": " + PortFaultText(Fault, Errno);
    char bytes[48];
    std::snprintf(bytes, sizeof bytes, ": received 0x%02X, expected 0x%02X", Received, Expected);
    return where + std::string(bytes);
}

bool TInstrumentLink::Failed(TLinkStep step, int expected, int received)
{
    Failure = {step, ExchangeCommand, ExchangeAddress, Port->Fault(), Port->FaultErrno(), expected, received};
    // A byte that came but was not the one expected is no fault of the port's.
    if (received >= 0) {
        Failure.Fault = TPortFault::None;
        Failure.Errno = 0;
    }
    return false;
}

// Link primitives.

bool TInstrumentLink::SendCommand(std::uint8_t command)
{
    // Whatever the chain holds: no stray byte of an earlier exchange may pass for this one's echo.
    Port->BeginExchange();
    if (!LinkOk)
        return false;
    ExchangeCommand = command;
    ExchangeAddress = -1;
    if (!Port->WriteByte(command))
        return Failed(TLinkStep::Command);
    if (!Port->ReadByte(Reply))
        return Failed(TLinkStep::Echo);
    if (Reply != command)
        return Failed(TLinkStep::Echo, command, Reply);
    // The checksum starts with the first byte after the echo.
    Port->Checksum = 0;
    return true;
}

bool TInstrumentLink::SendAddress(int address)
{
    if (!LinkOk)
        return false;
    ExchangeAddress = address;
    const std::uint8_t high = static_cast<std::uint8_t>(address >> 8);
    const std::uint8_t low = static_cast<std::uint8_t>(address & 0xFF);
    if (!Port->WriteByte(high) || !Port->WriteByte(low))
        return Failed(TLinkStep::Address);
    return true;
}

bool TInstrumentLink::ReadWords(int count)
{
    if (!LinkOk)
        return false;
    for (int i = 0; i < 2 * count; ++i) {
        if (!Port->ReadByte(ExchangeBuffer[i]))
            return Failed(TLinkStep::Data);
    }
    return true;
}

bool TInstrumentLink::WriteWords(int count)
{
    if (!LinkOk)
        return false;
    for (int i = 0; i < count; ++i) {
        // The instrument asks for each word with a zero byte; nothing of the word goes before it.
        if (!Port->ReadByte(Reply))
            return Failed(TLinkStep::Acknowledge);
        if (Reply != 0)
            return Failed(TLinkStep::Acknowledge, 0, Reply);
        if (!Port->WriteByte(ExchangeBuffer[2 * i]) || !Port->WriteByte(ExchangeBuffer[2 * i + 1]))
            return Failed(TLinkStep::Data);
    }
    return true;
}

bool TInstrumentLink::VerifyChecksum(TMissingChecksum missing)
{
    if (!LinkOk)
        return false;
    // A checksum byte that does not come leaves Reply as it was.
    const bool arrived = Port->ReadChecksumByte(Reply);
    if (!arrived && missing == TMissingChecksum::Fails)
        return Failed(TLinkStep::Checksum);
    if (Port->Checksum == Reply)
        return true;
    return arrived ? Failed(TLinkStep::Checksum, Port->Checksum, Reply) : Failed(TLinkStep::Checksum);
}

// Transactions.

//   host AA | inst AA, part, month count, serial hi, serial lo     (no checksum)
void TInstrumentLink::OpenSession()
{
    LinkOk = true;
    LinkOk = SendCommand(Command::OpenSession);
    LinkOk = ReadWords(2);
}

//   host 55                                                         (nothing follows)
void TInstrumentLink::CloseSession(TCloseForm form)
{
    if (form == TCloseForm::Raw) {
        const std::uint8_t command = Command::CloseSession;
        Port->WriteByte(command);
    } else {
        SendCommand(Command::CloseSession);
    }
}

//   host 01 | inst 01, identity record (4 bytes), checksum
void TInstrumentLink::GetID()
{
    LinkOk = true;
    LinkOk = SendCommand(Command::GetID);
    LinkOk = ReadWords(2);
    LinkOk = VerifyChecksum();
}

//   host 81 | inst 81, 00 | host word 0 | inst 00 | host word 1 | inst checksum
void TInstrumentLink::PutID()
{
    LinkOk = true;
    LinkOk = SendCommand(Command::PutID);
    LinkOk = WriteWords(2);
    LinkOk = VerifyChecksum();
}

void TInstrumentLink::GetData()
{
    ReadMemory(BlockEeprom, MemoryMap::Settings, 2);
}

void TInstrumentLink::PutData()
{
    WriteMemory(BlockEeprom, MemoryMap::Settings, 2);
}

//   host 07 [host 07 again when the first is not echoed] | inst 07, status, checksum (= status)
bool TInstrumentLink::GetStatus()
{
    LinkOk = true;
    if (!SendCommand(Command::GetStatus) && !SendCommand(Command::GetStatus))
        return false;
    LinkOk = Port->ReadByte(Reply) || Failed(TLinkStep::Data);
    // A status byte whose checksum byte does not come is compared with itself and stands, as the poll expects.
    LinkOk = VerifyChecksum(TMissingChecksum::ComparesReply);
    return true;
}

//   host 06 | inst 06, code word                                    (no checksum)
void TInstrumentLink::GetCode()
{
    LinkOk = SendCommand(Command::GetCode);
    LinkOk = ReadWords(1);
}

//   host 04 | inst 04, gap word                                     (no checksum)
void TInstrumentLink::GetGap()
{
    LinkOk = SendCommand(Command::GetGap);
    LinkOk = ReadWords(1);
}

//   host b*20+n | inst echo | host address hi, lo | inst n words, checksum
void TInstrumentLink::ReadMemory(int block, int address, int words)
{
    LinkOk = SendCommand(Command::ReadMemory(block, words));
    LinkOk = SendAddress(address);
    LinkOk = ReadWords(words);
    LinkOk = VerifyChecksum();
}

//   host 80+b*20+n | inst echo | host address hi, lo | (inst 00 | host word) x n | inst checksum
void TInstrumentLink::WriteMemory(int block, int address, int words)
{
    LinkOk = SendCommand(Command::WriteMemory(block, words));
    LinkOk = SendAddress(address);
    LinkOk = WriteWords(words);
    LinkOk = VerifyChecksum();
}

// Chains.

template <int Words>
void TInstrumentLink::RunChain(int count, const std::function<void(int)>& exchange, const TReceived& received,
                               const TStopRequest& stop)
{
    // A memory exchange moves at most three words (the command's two low bits); the chains hand on one or two.
    static_assert(Words >= 0 && Words <= 2, "a chain hands on the words of one exchange");
    for (int i = 0; i < count; ++i) {
        if (stop && LinkOk && stop())
            return;
        exchange(i);
        if (LinkOk && received) {
            std::array<std::uint16_t, Words> read;
            for (int w = 0; w < Words; ++w)
                read[w] = Word(w);
            received(i, std::span<const std::uint16_t>(read));
        }
    }
}

void TInstrumentLink::GetTable(int block, int base, int maxEntries, TTableHeader& header, const TReceived& entryRead,
                               const TStopRequest& stop)
{
    LinkOk = true;
    ReadMemory(block, base, 1);
    if (!LinkOk)
        return;
    header = TTableHeader::Decode(Word(0));
    const int entries = header.Count < maxEntries ? header.Count : maxEntries;
    RunChain<2>(entries, [&](int i) { ReadMemory(block, MemoryMap::TableEntry(base, i), 2); }, entryRead, stop);
}

void TInstrumentLink::PutTable(int block, int base, const TTableHeader& header, std::span<const TTableEntry> entries)
{
    LinkOk = true;
    SetWord(0, header.Encode());
    WriteMemory(block, base, 1);
    RunChain<0>(
        static_cast<int>(entries.size()),
        [&](int i) {
            SetWord(0, entries[i].Code);
            SetWord(1, entries[i].Gap);
            WriteMemory(block, MemoryMap::TableEntry(base, i), 2);
        },
        nullptr);
}

int TInstrumentLink::GetPage(int page, const TReceived& valueRead, const TStopRequest& stop)
{
    LinkOk = true;
    ReadMemory(BlockSeeprom, MemoryMap::Page(page), 1);
    if (!LinkOk)
        return 0;
    const int count = ExchangeBuffer[1];
    if (MemoryMap::PageEmpty(count))
        return count;
    RunChain<1>(count, [&](int e) { ReadMemory(BlockSeeprom, MemoryMap::PageValue(page, e), 1); }, valueRead, stop);
    return count;
}

void TInstrumentLink::ReadWindow(int block, int window, const TReceived& wordRead, const TStopRequest& stop)
{
    LinkOk = true;
    RunChain<1>(
        MemoryMap::WindowWords, [&](int i) { ReadMemory(block, MemoryMap::Window(window) + 2 * i, 1); }, wordRead, stop);
}
