/*
 * Holds the fixed table of part profiles and looks one up by list place, by exact code or by item
 * text. Any lookup that finds nothing returns the shared no-part profile, so callers always get a
 * valid reference.
 */
#include "service/PartProfiles.h"

namespace {

// Its code, -PartCodeStep, matches no entry's code, and it offers no tools and no range choice.
constexpr TPartProfile NoPart{{}, -PartCodeStep, false, {}, -1, false};

// clang-format off
constexpr std::array<TPartProfile, PartCount> Profiles{{
    // item          code  tools  range labels        choice  SEEPROM tables
    {"",              0,  false, {"", ""},            -1,    false},
    {"* generic",     8,  true,  {"RNG0", "RNG1"},     0,    false},
    {"QZ4410 mkm",   16,  false, {"MKM", ""},          0,    false},
    {"QZ4410 mm",    24,  false, {"", "MM"},           1,    false},
    {"QZ5520",       32,  true,  {"MKM", "MM"},        0,    true},
    {"",             40,  false, {"", ""},            -1,    false},
    {"VR83KE",       48,  true,  {"20%", "60%"},       0,    true},
}};
// clang-format on

}  // namespace

const TPartProfile& ProfileAt(int index)
{
    return index >= 0 && index < PartCount ? Profiles[static_cast<std::size_t>(index)] : NoPart;
}

int PartIndex(int partCode)
{
    // The sign check is needed because C++ division truncates: -3 / 8 is 0. Code 50 gives place 6,
    // though ProfileForCode has no profile for 50. Code 56 gives 7, which is outside the list, so
    // it gives -1.
    const int index = partCode / PartCodeStep;
    return partCode >= 0 && index < PartCount ? index : -1;
}

const TPartProfile& ProfileForCode(int partCode)
{
    // Code 0 finds the first, unused place, not the no-part profile.
    for (const TPartProfile& profile : Profiles) {
        if (profile.Code == partCode)
            return profile;
    }
    return NoPart;
}

const TPartProfile& ProfileNamed(std::string_view item)
{
    for (const TPartProfile& profile : Profiles) {
        // The empty check keeps an empty query from matching the two unused places.
        if (!item.empty() && profile.Item == item)
            return profile;
    }
    return NoPart;
}
