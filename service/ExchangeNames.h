// What an exchange on the line is, named from its command byte and, for the memory commands, the address
// that follows it: "GetID", "GetData" (the EEPROM settings record), "ReadMemory" of SEEPROM at 0x0652.
#pragma once

#include <cstdint>
#include <string>

struct TExchangeName {
    std::string Transaction;  // "GetStatus", "ReadMemory", ...; "Command 0x3C" for a byte no command has
    std::string Detail;       // for a memory exchange: "SEEPROM 0x0652, 1 word"; else empty
};

// Whether two address bytes follow the command's echo.
bool CarriesAddress(std::uint8_t command);

// `address` is -1 where it is not known (an exchange that ended before its address went out, or whose
// address bytes are no longer kept): the detail then leaves it out.
TExchangeName NameExchange(std::uint8_t command, int address);
