// link: ostrel_params
#include "ostrel/params/bit_budget.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

namespace ostrel::fhe {
namespace {

// Checks the arithmetic that bounds a modulus chain: the bits left for level primes on a given
// ring, and the maximum levels derived from a computed top level. ring() sets only the two fields
// the budget cases vary and leaves the rest at their defaults. The level cases need no ring, since
// they pass the preset, the requested level and the computed level directly.
CKKSConfig ring(int32_t log_n, int32_t special_primes) {
    CKKSConfig c;
    c.log_coeff_count = log_n;
    c.special_prime_count = special_primes;
    return c;
}

TEST(ModulusBitBudget, SecurityLimitMinusLargePrimes) {
    // The amount taken off is 60 bits for each special prime plus 60 for the base prime: (4 + 1) x
    // 60 = 300.
    EXPECT_EQ(modulus_bit_budget(ring(16, 4)), 1747 - 300);
    EXPECT_EQ(modulus_bit_budget(ring(13, 1)), 94);
    EXPECT_EQ(modulus_bit_budget(ring(14, 1)), 430 - 120);
    EXPECT_EQ(modulus_bit_budget(ring(15, 2)), 868 - 180);
    EXPECT_EQ(modulus_bit_budget(ring(17, 6)), 3523 - 420);
    EXPECT_EQ(modulus_bit_budget(ring(17, 0)), 3523 - 60);
}

TEST(ModulusBitBudget, RingOutsideTableIsUnsupported) {
    // 12 and 18 lie just outside the accepted rings 13 to 17; the extremes must be refused too,
    // not overflow.
    for (int32_t log_n : {12, 18, 3, 4, 0, -1, INT_MIN, INT_MAX}) {
        try {
            modulus_bit_budget(ring(log_n, 1));
            ADD_FAILURE() << "log N " << log_n << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "CKKS Parameters: unsupported config.");
        }
    }
}

TEST(LevelLimits, KeyLevelAndUserMaxLevel) {
    struct Row {
        SchemePreset preset;
        std::optional<int32_t> max_level;
        int32_t computed, want_max, want_key, want_user;
    };
    // The user level is counted down from the resolved level, not the computed one: P28 asked for
    // 20 of 30 gives 20 - 14 = 6.
    const Row rows[] = {
        // one_more_level: the top level is held back unless a lower max level was asked for.
        {SchemePreset::P6, std::nullopt, 7, 7, 6, 7},
        {SchemePreset::P6, 5, 7, 5, 5, 5},
        {SchemePreset::P6, 7, 7, 7, 6, 7},
        {SchemePreset::P13, std::nullopt, 7, 7, 7, 7},
        // Extended-bootstrap presets keep their bootstrapping levels from the user.
        {SchemePreset::P22, std::nullopt, 24, 24, 24, 10},
        {SchemePreset::P21, std::nullopt, 24, 24, 24, 9},
        {SchemePreset::P24, std::nullopt, 30, 30, 30, 15},
        {SchemePreset::P27, std::nullopt, 30, 30, 30, 16},
        {SchemePreset::P28, 20, 30, 20, 20, 6},
        {SchemePreset::P23, std::nullopt, 30, 30, 30, 30},
    };
    for (const Row& r : rows) {
        const int p = static_cast<int>(r.preset);
        EXPECT_EQ(resolved_max_level(r.max_level, r.computed), r.want_max) << p;
        EXPECT_EQ(key_level_for(r.preset, r.max_level, r.computed), r.want_key) << p;
        EXPECT_EQ(user_max_level_for(r.preset, r.max_level, r.computed), r.want_user) << p;
    }
}

}  // namespace
}  // namespace ostrel::fhe
