/*
 * Turns a command byte, plus the address for memory commands, into the transaction name and detail
 * shown for an exchange. The fixed commands are tried first, because their bytes could also read
 * as memory commands. Any other byte with a nonzero block field is a memory command: bit 7 marks a
 * write, bits 5 and 6 give the block, and bits 0 and 1 give the word count.
 */
#include "service/ExchangeNames.h"

#include "protocol/InstrumentLink.h"

#include <cstdio>

namespace {

// The commands with a meaning of their own, whose bit pattern a memory command could also have.
const char* FixedCommandName(std::uint8_t command)
{
    // A byte that matches none of these cases returns nullptr, which tells the callers to go on
    // decoding it as a memory or unknown command.
    switch (command) {
    case Command::GetID: return "GetID";
    case Command::GetGap: return "GetGap";
    case Command::GetCode: return "GetCode";
    case Command::GetStatus: return "GetStatus";
    case Command::PutID: return "PutID";
    case Command::OpenSession: return "OpenSession";
    case Command::CloseSession: return "CloseSession";
    default: return nullptr;
    }
}

int BlockOf(std::uint8_t command)
{
    // Shift binds tighter than &, so this keeps bits 5 and 6: 0x42 >> 5 is 2, and & 3 keeps 2.
    return command >> 5 & 0x03;
}

std::string Hex(int value, int digits)
{
    char text[16];
    // The * takes the width from `digits`, so Hex(0x3C, 2) gives "0x3C" and Hex(0x652, 4) gives
    // "0x0652".
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

bool CarriesAddress(std::uint8_t command)
{
    return !FixedCommandName(command) && BlockOf(command) != 0;
}

TExchangeName NameExchange(std::uint8_t command, int address)
{
    if (const char* name = FixedCommandName(command))
        return {name, {}};
    if (!CarriesAddress(command))
        return {"Command " + Hex(command, 2), {}};

    const bool write = (command & 0x80) != 0;
    const int words = command & 0x03;
    // The settings record is read and written as a transaction of its own.
    if (address == MemoryMap::Settings && words == 2 && BlockOf(command) == BlockEeprom)
        return {write ? "PutData" : "GetData", {}};
    // Indexed by BlockOf. The empty entry for block 0 is never used here, because CarriesAddress
    // has already sent block 0 to the "Command" case.
    static constexpr const char* blockNames[] = {"", "RAM", "EEPROM", "SEEPROM"};
    std::string detail = blockNames[BlockOf(command)];
    if (address >= 0)
        detail += " " + Hex(address, 4);
    detail += ", " + std::to_string(words) + (words == 1 ? " word" : " words");
    return {write ? "WriteMemory" : "ReadMemory", detail};
}
