/*
 * Converts the identity and settings records to and from their four bytes, and builds them from
 * the texts of their fields. Each text goes through RangedInteger, so it is checked against its
 * field's range before any value is returned. The production year and month share one byte as a
 * month count, which is why only some months are allowed in the latest year.
 */
#include "service/SettingsRecord.h"

#include "service/Formats.h"
#include "service/PartProfiles.h"
#include "serial/IntegerText.h"

#include <stdexcept>

namespace {

constexpr int MonthsPerYear = 12;
// 255 / 12 is 21 with remainder 3, so month count 255 is year 21, month 3 + 1 = 4.
constexpr int LatestYear = 0xFF / MonthsPerYear;                         // 21
constexpr int LatestMonthOfLatestYear = 0xFF % MonthsPerYear + 1;        // 4

int FieldValue(const QString& text, const QString& field, int minimum, int maximum)
{
    // A text that is no integer, or lies outside minimum to maximum, becomes a TConversionError.
    // The out-of-range message also names the field and its bounds.
    const TRangedInteger value = RangedInteger(text.toStdString(), minimum, maximum);
    if (value.Fault == TIntegerFault::NotInteger)
        throw TConversionError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    if (value.Fault == TIntegerFault::OutOfRange)
        throw TConversionError(
            QStringLiteral("'%1' is out of range for the %2 (%3 to %4)").arg(text, field).arg(minimum).arg(maximum));
    return static_cast<int>(value.Value);
}

std::uint8_t ByteValue(const QString& text, const QString& field)
{
    return static_cast<std::uint8_t>(FieldValue(text, field, 0, 0xFF));
}

}  // namespace

TIdentity TIdentity::Decode(const TRecord& record)
{
    // Byte 1 splits into year and month: 100 gives year 8 and month 100 % 12 + 1 = 5. The serial
    // number is high * 256 + low.
    return {record[0], record[1] / MonthsPerYear, record[1] % MonthsPerYear + 1, record[2] * 256 + record[3]};
}

TRecord TIdentity::Encode() const
{
    // The inverse of Decode: year 8, month 5 gives 8 * 12 + 4 = 100. Serial 0x1234 gives bytes
    // 0x12 and 0x34. The casts keep only the low byte of each value.
    return {static_cast<std::uint8_t>(PartCode), static_cast<std::uint8_t>(ProdYear * MonthsPerYear + ProdMonth - 1),
            static_cast<std::uint8_t>(SerialNo >> 8), static_cast<std::uint8_t>(SerialNo & 0xFF)};
}

TSettings TSettings::Decode(const TRecord& record)
{
    return {record[0], record[1], record[2], record[3]};
}

TRecord TSettings::Encode() const
{
    return {TriggerCount, TriggerMask, BeepTime, ShutDownTime};
}

std::uint8_t PartCodeToWrite(int partIndex, int partCode)
{
    // A chosen part (index 0 or more) takes precedence over the code that was read.
    if (partIndex >= 0)
        return static_cast<std::uint8_t>(ProfileAt(partIndex).Code);
    if (partCode < 0 || partCode > 0xFF)
        throw std::runtime_error("No part type is chosen: choose one, or read the identity first");
    return static_cast<std::uint8_t>(partCode);
}

TIdentity IdentityFromTexts(std::uint8_t partCode, const QString& year, const QString& month, const QString& serial)
{
    const int y = FieldValue(year, QStringLiteral("production year"), 0, LatestYear);
    const int m = FieldValue(month, QStringLiteral("production month"), 1, MonthsPerYear);
    // The month count must fit its byte: year 21, month 5 would be 21 * 12 + 4 = 256, so it is
    // refused.
    if (y == LatestYear && m > LatestMonthOfLatestYear)
        throw TConversionError(QStringLiteral("Year '%1' with month '%2' is beyond the latest production date "
                                              "the instrument can hold (year %3, month %4)")
                                   .arg(year, month)
                                   .arg(LatestYear)
                                   .arg(LatestMonthOfLatestYear));
    const int s = FieldValue(serial, QStringLiteral("serial number"), 0, 0xFFFF);
    return {partCode, y, m, s};
}

TSettings SettingsFromTexts(const TSettingsTexts& texts)
{
    TSettings settings;
    settings.TriggerCount = ByteValue(texts.TriggerCount, QStringLiteral("trigger count"));
    settings.TriggerMask = ByteValue(texts.TriggerMask, QStringLiteral("trigger mask"));
    // An absent time keeps the default 0.
    if (texts.BeepTime)
        settings.BeepTime = ByteValue(*texts.BeepTime, QStringLiteral("beep time"));
    if (texts.ShutDownTime)
        settings.ShutDownTime = ByteValue(*texts.ShutDownTime, QStringLiteral("shutdown time"));
    return settings;
}
