// The identity record and the settings record: what they hold, one decoding and one encoding each, and
// the values that "Write" sends built from texts. Every field is converted and checked before the first
// byte goes out, so a bad text never leaves the instrument half-written, and a value that does not fit
// its byte or word is refused rather than wrapped.
#pragma once

#include "protocol/InstrumentLink.h"

#include <QString>

#include <cstdint>
#include <optional>

// The identity record: part code, production month count (year x 12 + month - 1), serial number high and
// low byte.
struct TIdentity {
    int PartCode = 0;   // byte 0 as it came
    int ProdYear = 0;   // 0 to 21
    int ProdMonth = 1;  // 1 to 12
    int SerialNo = 0;   // 0 to 65535

    static TIdentity Decode(const TRecord& record);
    // Each field cut to the bytes it has.
    TRecord Encode() const;
    bool operator==(const TIdentity&) const = default;
};

// The settings record in line order: trigger count, trigger mask, beep time, shutdown time. A time of 0
// means the function is off.
struct TSettings {
    std::uint8_t TriggerCount = 0;
    std::uint8_t TriggerMask = 0;
    std::uint8_t BeepTime = 0;
    std::uint8_t ShutDownTime = 0;

    static TSettings Decode(const TRecord& record);
    TRecord Encode() const;
    bool operator==(const TSettings&) const = default;
};

// The part code byte to write: the chosen part's code. With no part chosen (a code of 56 or more was read,
// which no item stands for) it is `partCode` as last decoded from the instrument's identity, so that
// writing keeps it. Throws when no part is chosen and `partCode` is no byte the instrument sent.
std::uint8_t PartCodeToWrite(int partIndex, int partCode);

// The identity from the texts of the year, month and serial fields. Throws TConversionError, naming the
// text, when one is not an integer or the value does not fit: month 1 to 12, a year and month whose month
// count fits its byte, serial 0 to 65535.
TIdentity IdentityFromTexts(std::uint8_t partCode, const QString& year, const QString& month, const QString& serial);

// The texts of the settings fields; a time whose function is off is absent and is written as 0.
struct TSettingsTexts {
    QString TriggerCount;
    QString TriggerMask;
    std::optional<QString> BeepTime;
    std::optional<QString> ShutDownTime;
};

// The settings from their texts. Throws TConversionError, naming the text, when one is not an integer or
// lies outside 0 to 255.
TSettings SettingsFromTexts(const TSettingsTexts& texts);
