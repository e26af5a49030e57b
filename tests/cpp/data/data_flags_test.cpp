// link: ostrel_data
#include "ostrel/data/data_flags.h"

#include <gtest/gtest.h>

#include "ostrel/data/data_type.h"

namespace ostrel::fhe {
namespace {

// Pins the numeric layout of the low 16 bits of the flags word and the codes of DataType. The
// first test drives the single-bit readers through a table, the second checks the word operators
// on literal values, and the last fixes enum numbers, so renumbering a bit or a code fails here
// even if the library stays consistent with itself.
TEST(DataFlags, EachTestReadsOnlyItsOwnBit) {
    struct Case {
        int (*test)(uint32_t);
        int bit;
    };
    const Case cases[] = {{is_complex, 0},    {is_ntt, 1},      {is_rescaled, 2},     {is_sparse, 3},
                          {is_multiparty, 4}, {is_extended, 5}, {is_light, 6},        {is_ntt_2d, 8},
                          {is_ntt_3d, 9},     {is_ntt_4d, 10},  {is_gl_key_form, 11}, {is_multiplied, 12}};
    for (const Case& c : cases) {
        const uint32_t bit = 1u << c.bit;
        EXPECT_EQ(c.test(bit), 1) << c.bit;
        // Every low bit but the tested one is set, so a reader whose mask is too wide returns 1
        // and fails.
        EXPECT_EQ(c.test(0xFFFFu & ~bit), 0) << c.bit;
        // Bits above bit 15 never matter.
        EXPECT_EQ(c.test(bit | 0xFFFF0000u), 1) << c.bit;
        EXPECT_EQ(c.test(0xFFFF0000u), 0) << c.bit;
    }
    EXPECT_EQ(is_gl_key_form(0x0800), 1);
    EXPECT_EQ(is_gl_key_form(0x07FF), 0);
}

TEST(DataFlags, ClearingRescaledKeepsEveryOtherBit) {
    DataFlags word = 0xFFFF;
    // The address check shows that the assign form returns the word itself, not a copy; 0xFFFF
    // without bit 2 leaves 0xFFFB.
    EXPECT_EQ(&flags_and_assign(word, flags_not(data_flag::rescaled)), &word);
    EXPECT_EQ(word, 0xFFFB);

    DataFlags w = 0x0080;  // an unassigned bit survives or-ing
    // 0x80 | 0x02 | 0x20 gives 0xA2.
    flags_or_assign(w, data_flag::ntt | data_flag::extended);
    EXPECT_EQ(w, 0x00A2);
    EXPECT_EQ(flags_or(0x0102, 0x2000), 0x2102);
    EXPECT_EQ(flags_and(0x0F0F, 0x00FF), 0x000F);
}

TEST(DataType, CodesAreFixed) {
    EXPECT_EQ(static_cast<int>(DataType::SecretKey), 1);
    EXPECT_EQ(static_cast<int>(DataType::KeySwitchingKey), 5);
    EXPECT_EQ(static_cast<int>(DataType::UnitPlaintext), 12);
    EXPECT_EQ(static_cast<int>(DataType::Ciphertext), 16);
    EXPECT_EQ(static_cast<int>(DataType::EncodedMatrix), 22);
    EXPECT_EQ(static_cast<int>(DataType::UnitLightPlaintext), 23);
    EXPECT_EQ(static_cast<int>(DataType::LightPlaintext), 24);
    EXPECT_EQ(static_cast<int>(DataType::MergeBootstrapKey), 26);
}

}  // namespace
}  // namespace ostrel::fhe
