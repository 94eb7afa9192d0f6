// The records and part profiles that both front ends share, without a window.
#include "service/PartProfiles.h"
#include "service/SettingsRecord.h"
#include "service/TableRules.h"

#include <gtest/gtest.h>

namespace {

// Decode and Encode must be inverses on these records, and IdentityFromTexts must build the same
// record that Decode takes apart, here for part 48.
TEST(Records, IdentityDecodesAndEncodesTheSameBytes)
{
    const TIdentity identity = TIdentity::Decode({0x20, 0x3B, 0x01, 0x2C});
    EXPECT_EQ(identity, (TIdentity{32, 4, 12, 300}));
    EXPECT_EQ(identity.Encode(), (TRecord{0x20, 0x3B, 0x01, 0x2C}));
    EXPECT_EQ(TIdentity::Decode({0x00, 0xFF, 0xFF, 0xFF}), (TIdentity{0, 21, 4, 65535}));
    EXPECT_EQ(IdentityFromTexts(48, "4", "12", "300").Encode(), (TRecord{0x30, 0x3B, 0x01, 0x2C}));
}

// Fields keep the order of the bytes; in SettingsFromTexts a '$' hexadecimal text is accepted and
// a missing line becomes 0.
TEST(Records, SettingsKeepLineOrder)
{
    const TSettings settings = TSettings::Decode({5, 15, 3, 30});
    EXPECT_EQ(settings, (TSettings{5, 15, 3, 30}));
    EXPECT_EQ(settings.Encode(), (TRecord{5, 15, 3, 30}));
    EXPECT_EQ(SettingsFromTexts({"5", "$0F", std::nullopt, "30"}), (TSettings{5, 15, 0, 30}));
}

// The range is the top bit and the count is the low byte: 0x8007 gives range 1 and count 7, and a
// count of 256 encodes as 0.
TEST(Records, TableHeaderBothWays)
{
    EXPECT_EQ(TTableHeader::Decode(0x8007).Range, 1);
    EXPECT_EQ(TTableHeader::Decode(0x8007).Count, 7);
    EXPECT_EQ(TTableHeader::Decode(0x7F05).Range, 0) << "bits 0 to 6 of the high byte are not read";
    EXPECT_EQ((TTableHeader{1, 7}.Encode()), 0x8007);
    EXPECT_EQ((TTableHeader{0, 256}.Encode()), 0x0000) << "the count byte keeps the low 8 bits";
}

// Codes step by PartCodeStep per index, and any code within a step maps back to its index.
// ProfileAt(-1) and an empty name both give the profile with code -8, and a code past the table
// gives index -1.
TEST(PartProfileTable, CodesIndicesAndTables)
{
    for (int index = 0; index < PartCount; ++index) {
        EXPECT_EQ(ProfileAt(index).Code, index * PartCodeStep);
        EXPECT_EQ(PartIndex(index * PartCodeStep + 7), index);
    }
    EXPECT_EQ(ProfileAt(-1).Code, -8);
    EXPECT_EQ(PartIndex(56), -1);
    EXPECT_EQ(ProfileNamed("QZ5520").Code, 32);
    EXPECT_EQ(ProfileNamed("").Code, -8) << "the unused places are not a part one can name";
    EXPECT_TRUE(ProfileForCode(16).FixedRange());
    EXPECT_EQ(ProfileForCode(24).RangeChoice, 1);
    EXPECT_FALSE(ProfileForCode(33).SeepromTables) << "a code read as 33 has its table in EEPROM";
    EXPECT_EQ(TableLocation(48, 2).Base, 0x100);
}

}  // namespace
