#include "window/Core.h"
#include "service/SettingsRecord.h"

#include <algorithm>
#include <iterator>

namespace {

// Where each setting lies in TFCore::SettingsCopy.
namespace SettingsCopyIndex {
constexpr int TriggerMask = 0;
constexpr int TriggerCount = 1;
constexpr int BeepTime = 2;
constexpr int ShutDownTime = 3;
}  // namespace SettingsCopyIndex

// A time of 0 means the function is off: the box unchecked and the edit empty.
void ShowTime(std::uint8_t time, QLineEdit* edit, QCheckBox* box)
{
    ShowText(edit, time != 0 ? IntToStr(time) : QString());
    box->setChecked(time != 0);
}

// An unchecked box writes 0, whatever its edit holds.
std::optional<QString> TimeText(const QCheckBox* box, const QLineEdit* edit)
{
    if (!box->isChecked())
        return std::nullopt;
    return edit->text();
}

}  // namespace

void TFCore::BSettReadClick()
{
    // A read that fails leaves no field showing what an earlier read, perhaps of another instrument, found.
    const TIdentityRead identity = ReadIdentity(*this);
    if (!identity.Ok) {
        ClearIdentityFields();
        ClearSettingsFields();
        LogFailure(QStringLiteral("- GetID failed"), identity);
        return;
    }
    ShowIdentity(identity.Identity);
    const TSettingsRead read = ReadSettings(*this);
    if (!read.Ok) {
        ClearSettingsFields();
        LogFailure(QStringLiteral("- GetData failed"), read);
        return;
    }
    const TSettings& settings = read.Settings;
    SettingsCopy[SettingsCopyIndex::TriggerCount] = settings.TriggerCount;
    SettingsCopy[SettingsCopyIndex::TriggerMask] = settings.TriggerMask;
    SettingsCopy[SettingsCopyIndex::BeepTime] = settings.BeepTime;
    SettingsCopy[SettingsCopyIndex::ShutDownTime] = settings.ShutDownTime;
    BSettWrite->setEnabled(true);
    ShowSettings();
}

void TFCore::BSettWriteClick()
{
    // Both records are complete before the first byte goes out: a bad field sends nothing at all.
    const TIdentity identity = IdentityFromTexts(PartCodeToWrite(CBPart->currentIndex(), PartCode), EYear->text(),
                                                 EMonth->text(), ESerial->text());
    const TSettings settings = SettingsFromTexts({ETrgCount->text(), ETrgMask->text(), TimeText(CBBeep, ETmBeep),
                                                  TimeText(CBShutDown, ETmShutDown)});

    if (const TTaskResult written = WriteIdentity(*this, identity); !written.Ok) {
        LogFailure(QStringLiteral("- PutID failed"), written);
        return;
    }
    ShowIdentity(identity);
    if (const TTaskResult written = WriteSettings(*this, settings); !written.Ok)
        LogFailure(QStringLiteral("- PutData failed"), written);
}

void TFCore::CBBeepClick()
{
    ETmBeep->setEnabled(CBBeep->isChecked());
}

void TFCore::CBShutDownClick()
{
    ETmShutDown->setEnabled(CBShutDown->isChecked());
}

void TFCore::ClearIdentityFields()
{
    // The part profile applied when the session opened stays: the table and archive tools keep following it.
    CBPart->setCurrentIndex(-1);
    for (QLineEdit* edit : {EYear, EMonth, ESerial})
        edit->clear();
}

void TFCore::ClearSettingsFields()
{
    std::fill(std::begin(SettingsCopy), std::end(SettingsCopy), std::uint8_t{0});
    // Unchecking a box disables its time edit, as a click does.
    CBBeep->setChecked(false);
    CBShutDown->setChecked(false);
    for (QLineEdit* edit : {ETrgCount, ETrgMask, ETmBeep, ETmShutDown})
        edit->clear();
    BSettWrite->setEnabled(false);
}

void TFCore::ShowSettings()
{
    ShowTime(SettingsCopy[SettingsCopyIndex::BeepTime], ETmBeep, CBBeep);
    ShowTime(SettingsCopy[SettingsCopyIndex::ShutDownTime], ETmShutDown, CBShutDown);
    ShowText(ETrgCount, IntToStr(SettingsCopy[SettingsCopyIndex::TriggerCount]));
    ShowText(ETrgMask, IntToStr(SettingsCopy[SettingsCopyIndex::TriggerMask]));
}
