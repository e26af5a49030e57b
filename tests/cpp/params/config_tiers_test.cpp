// link: ostrel_params
#include "ostrel/params/config_tiers.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>

#include "expect_error.h"

namespace ostrel::fhe {
namespace {

// Pins down which ring size, special prime count and preset the config builders choose for a tier
// name, a capability or a maximum level, and the exact text of their errors. Successful builds are
// mostly compared through expect_ring and refused ones through expect_invalid. The slot-count
// overloads are checked against the plain builders, because they must give the same record plus a
// rounded log_slot_count. The last test covers two small text helpers.
void expect_invalid(const std::function<void()>& build, const std::string& message) {
    test::expect_error<std::invalid_argument>(build, message);
}

// Compares just these three fields; a test that cares about max_level or log_slot_count has to
// check it separately.
void expect_ring(const CKKSConfig& c, int32_t log_n, int32_t special, SchemePreset preset) {
    EXPECT_EQ(c.log_coeff_count, log_n);
    EXPECT_EQ(c.special_prime_count, special);
    EXPECT_EQ(c.scheme_preset, preset);
}

TEST(TierConfig, NamesMatchInAnyCaseOnly) {
    const CKKSConfig gold = tier_config("GoLd", false);
    expect_ring(gold, 16, 4, SchemePreset::P6);
    // Everything but the tier's fields keeps its default.
    CKKSConfig expected;
    // The preset is not set here, so the comparison relies on a default CKKSConfig already
    // agreeing with gold on it.
    expected.log_coeff_count = 16;
    expected.special_prime_count = 4;
    EXPECT_EQ(gold, expected);
    expect_ring(tier_config("GOLD", true), 16, 4, SchemePreset::P9);
    expect_ring(tier_config("iron", false), 13, 1, SchemePreset::P6);
    expect_ring(tier_config("Bronze", false), 14, 1, SchemePreset::P6);
    expect_ring(tier_config("silver", true), 15, 2, SchemePreset::P9);
    expect_ring(tier_config("PLATINUM", false), 17, 6, SchemePreset::P6);
    // Near misses show that a name must match in full: no prefixes, no longer words and no
    // trimming of spaces.
    for (const char* bad : {"golds", "gol", " gold", "", "diamond"}) {
        expect_invalid([&] { tier_config(bad, false); }, "Not supported tier name.");
    }
}

TEST(CapabilityConfigs, PresetsAndRings) {
    expect_ring(bootstrap_config(false), 16, 4, SchemePreset::P7);
    expect_ring(bootstrap_config(true), 16, 4, SchemePreset::P23);
    expect_ring(bootstrap_to_14_config(false), 16, 4, SchemePreset::P21);
    expect_ring(bootstrap_to_14_config(true), 16, 5, SchemePreset::P28);
    expect_ring(bootstrap_to_17_config(false), 16, 4, SchemePreset::P22);
    expect_ring(bootstrap_to_17_config(true), 16, 4, SchemePreset::P27);
    for (bool compact : {false, true}) {
        // max_level is optional, so this tests that it is unset, which differs from a maximum of
        // 0.
        EXPECT_FALSE(bootstrap_config(compact).max_level);
        EXPECT_FALSE(bootstrap_to_14_config(compact).log_slot_count);
        // There is no EXPECT around it because a throw from validate already fails the test.
        bootstrap_to_17_config(compact).validate();
    }
}

TEST(LevelConfigs, TierByMaxLevel) {
    struct Row {
        int32_t max_level;
        int32_t log_n;  // 0: "Not supported max level."
        int32_t special;
    };
    // Rows sit on both ends of each range: 0 to 2 gives log N 13, 3 to 7 gives 14, 8 to 17 gives
    // 15, 18 to 36 gives 16 and 37 to 77 gives 17.
    const Row general[] = {{-1, 0, 0},  {0, 13, 1},  {2, 13, 1},      {3, 14, 1},     {7, 14, 1},
                           {8, 15, 2},  {17, 15, 2}, {18, 16, 4},     {36, 16, 4},    {37, 17, 6},
                           {77, 17, 6}, {78, 0, 0},  {INT_MIN, 0, 0}, {INT_MAX, 0, 0}};
    for (const Row& r : general) {
        for (bool compact : {false, true}) {
            if (r.log_n == 0) {
                expect_invalid([&] { max_level_config(r.max_level, compact); }, "Not supported max level.");
                continue;
            }
            const CKKSConfig c = max_level_config(r.max_level, compact);
            expect_ring(c, r.log_n, r.special, compact ? SchemePreset::P9 : SchemePreset::P6);
            // The record keeps the requested level, not the highest one of its range: asking for 3
            // stores 3, not 7.
            EXPECT_EQ(c.max_level, r.max_level);
        }
    }
    // The multiparty ranges are much shorter: log N 15 ends at level 4 here, but at 17 in the
    // general table.
    const Row multiparty[] = {{-1, 0, 0},  {1, 14, 1},  {2, 15, 2},  {4, 15, 2}, {5, 16, 4},
                              {12, 16, 4}, {13, 17, 6}, {29, 17, 6}, {30, 0, 0}};
    for (const Row& r : multiparty) {
        if (r.log_n == 0) {
            expect_invalid([&] { multiparty_config(r.max_level); }, "Not supported max level.");
            continue;
        }
        const CKKSConfig c = multiparty_config(r.max_level);
        expect_ring(c, r.log_n, r.special, SchemePreset::P8);
        EXPECT_EQ(c.max_level, r.max_level);
        c.validate();
    }
}

TEST(LogSlotCountFor, RoundsUpAndBounds) {
    EXPECT_EQ(log_slot_count_for(1 << 15, 16), 15);
    // 5 slots round up to 8, hence 3.
    EXPECT_EQ(log_slot_count_for(5, 16), 3);
    EXPECT_EQ(log_slot_count_for(2, 16), 1);
    EXPECT_EQ(log_slot_count_for((1 << 15) + 1, 17), 16);
    expect_invalid([] { log_slot_count_for(1 << 16, 16); }, "The given slot count is too large.");
    // The bound applies after rounding: 32769 becomes 65536, above the 32768 slots of log N 16.
    expect_invalid([] { log_slot_count_for((1 << 15) + 1, 16); }, "The given slot count is too large.");
    // Rounding this up would need 2^63, which int64_t cannot hold, so it must be refused without
    // computing that value.
    expect_invalid([] { log_slot_count_for(INT64_MAX, 16); }, "The given slot count is too large.");
    for (int64_t small : {int64_t{1}, int64_t{0}, int64_t{-1}, int64_t{-8}, INT64_MIN}) {
        expect_invalid([&] { log_slot_count_for(small, 16); }, "The given slot count is too small.");
    }
}

TEST(SlotCountTwins, SetLogSlotCountOnTheBuiltRecord) {
    CKKSConfig twin = bootstrap_config(int64_t{1} << 15, false);
    CKKSConfig plain = bootstrap_config(false);
    EXPECT_EQ(twin.log_slot_count, 15);
    // Setting this one field by hand must make the records equal, so the overload may change
    // nothing else.
    plain.log_slot_count = 15;
    EXPECT_EQ(twin, plain);

    EXPECT_EQ(max_level_config(int64_t{4}, 7, true).log_slot_count, 2);
    EXPECT_EQ(max_level_config(int64_t{4}, 7, true).scheme_preset, SchemePreset::P9);
    EXPECT_EQ(multiparty_config(int64_t{4}, 4).log_slot_count, 2);
    EXPECT_EQ(bootstrap_config(int64_t{4}, true).log_slot_count, 2);
    // The slot bound follows the builder's ring: max level 2 is log N 13.
    expect_invalid([] { max_level_config(int64_t{1} << 13, 2, false); }, "The given slot count is too large.");
    expect_invalid([] { bootstrap_config(int64_t{1} << 16, false); }, "The given slot count is too large.");

    // The bootstrap-to-14/17 stages need at least 8 slots.
    for (bool compact : {false, true}) {
        expect_invalid([&] { bootstrap_to_14_config(int64_t{4}, compact); }, "The given slot count is too small.");
        expect_invalid([&] { bootstrap_to_17_config(int64_t{4}, compact); }, "The given slot count is too small.");
        expect_invalid([&] { bootstrap_to_17_config(int64_t{0}, compact); }, "The given slot count is too small.");
        EXPECT_EQ(bootstrap_to_14_config(int64_t{8}, compact).log_slot_count, 3);
        // 5 is accepted although it is below 8, because the minimum is checked against the rounded
        // count. A count of 4 stays 4 and is refused.
        EXPECT_EQ(bootstrap_to_17_config(int64_t{5}, compact).log_slot_count, 3);
    }
    EXPECT_EQ(bootstrap_to_14_config(int64_t{8}, true).special_prime_count, 5);
    // The slot count is fine here, so the error must come from the level check.
    expect_invalid([] { multiparty_config(int64_t{4}, 30); }, "Not supported max level.");
}

TEST(TextHelpers, ToLowerAndOrdinals) {
    // Only ASCII letters change; the bytes above that range pass through, which keeps multi-byte
    // characters intact.
    EXPECT_EQ(to_lower("GoLd 42-X\xC3\x89"), "gold 42-x\xC3\x89");
    // A count of 1 needs no ordinal, so the index is ignored.
    EXPECT_EQ(with_ordinal("Add: the", 1, 5), "Add: the");
    EXPECT_EQ(with_ordinal("Add: the", 2, 0), "Add: the first");
    EXPECT_EQ(with_ordinal("Add: the", 3, 1), "Add: the second");
    EXPECT_EQ(with_ordinal("Add: the", 3, 2), "Add: the third");
    // The index is zero-based and the printed number is one higher.
    EXPECT_EQ(with_ordinal("Add: the", 5, 3), "Add: the 4th");
    EXPECT_EQ(with_ordinal("Add: the", 30, 10), "Add: the 11th");
    EXPECT_EQ(with_ordinal("Add: the", 30, 20), "Add: the 21th");
    // Adding one to INT_MAX must happen in a wider type. The index is also not checked against the
    // count of 2.
    EXPECT_EQ(with_ordinal("x", 2, INT_MAX), "x 2147483648th");
    expect_invalid([] { with_ordinal("x", 0, 0); }, "Count must be greater than or equal to 1.");
    expect_invalid([] { with_ordinal("x", -3, 0); }, "Count must be greater than or equal to 1.");
}

}  // namespace
}  // namespace ostrel::fhe
