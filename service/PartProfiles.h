// The part types the system knows, and what each decides: which tools are offered, what the two ranges of
// a calibration table are called and which is chosen, and where the calibration table lies.
#pragma once

#include <array>
#include <string_view>

// A part's code is its index in the part list times this.
constexpr int PartCodeStep = 8;

struct TPartProfile {
    std::string_view Item;   // the text in the part list; empty for the two unused places
    int Code = 0;            // index x 8; -8 for "no part"
    bool TableTools = false; // the table selector, the range selector and the archive tools are offered
    // The range labels this part gives its two ranges; an empty label leaves that range's label as it was.
    std::array<std::string_view, 2> RangeLabels;
    int RangeChoice = -1;    // the range chosen with the profile; -1 for none
    bool SeepromTables = false;  // eight tables in SEEPROM instead of the one EEPROM table

    // A part whose tables always carry one range: the choice is made for the user and cannot change.
    bool FixedRange() const { return !TableTools && RangeChoice >= 0; }
};

// The seven places of the part list, in order.
constexpr int PartCount = 7;

// The profile of the part list's place `index`; any index outside the list (-1: nothing chosen) gives the
// profile of no part, which offers nothing.
const TPartProfile& ProfileAt(int index);

// The place in the part list that shows the part code of an identity: code / 8, or -1 when the list has
// no such place (codes of 56 and more, or negative ones).
int PartIndex(int partCode);

// The profile whose code is exactly `partCode`, or the no-part profile. A code that is no multiple of 8
// (as read from an instrument) has no profile of its own: its tables lie in EEPROM.
const TPartProfile& ProfileForCode(int partCode);

// The part whose item text is `item`, or the no-part profile when none is.
const TPartProfile& ProfileNamed(std::string_view item);
