// link: ostrel_ckks_core
#include "ostrel/ckks/core/level_scales.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ostrel::fhe {
namespace {

// The x87 words of an extended value: sign-and-exponent word and 64-bit significand.
struct Extended {
    uint16_t exponent;
    uint64_t significand;
    bool operator==(const Extended&) const = default;
};

Extended words_of(long double v) {
    Extended e{};
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &v, sizeof v);
    std::memcpy(&e.significand, bytes, 8);
    std::memcpy(&e.exponent, bytes + 8, 2);
    return e;
}

std::ostream& operator<<(std::ostream& os, const Extended& e) {
    return os << std::hex << "0x" << e.exponent << " / 0x" << e.significand << std::dec;
}

CKKSParameters parameters_of(int preset, int log_n, int special) {
    CKKSConfig c;
    c.scheme_preset = static_cast<SchemePreset>(preset);
    c.log_coeff_count = log_n;
    c.special_prime_count = special;
    return CKKSParameters(c);
}

// The configurations the engine factories build for each key with stored tables.
struct DefaultKey {
    int preset, log_n, special;
};
constexpr DefaultKey kDefaultKeys[] = {
    {6, 13, 1},  {6, 14, 1},  {6, 15, 2},  {6, 16, 4},  {6, 17, 6},  {8, 14, 1}, {8, 15, 2},
    {8, 16, 4},  {8, 17, 6},  {9, 13, 1},  {9, 14, 1},  {9, 15, 2},  {9, 16, 4}, {7, 16, 4},
    {21, 16, 4}, {22, 16, 4}, {23, 16, 4}, {27, 16, 4}, {28, 16, 5},
};

// Index 0 is the highest level.
struct Row {
    int preset, log_n, special;
    bool rescaled;
    int index;
    Extended expected;
};

TEST(LevelScales, PublishedRowsBitForBit) {
    const Row rows[] = {
        {6, 13, 1, true, 0, {0x4027, 0x8000000000000000}},    {6, 13, 1, true, 1, {0x4026, 0xfffffb7fff144009}},
        {6, 13, 1, true, 2, {0x4027, 0x8000011ffeab07fd}},    {6, 13, 1, false, 0, {0x4062, 0xffffffffffe80010}},
        {6, 13, 1, false, 1, {0x404f, 0x8000000000000000}},   {6, 13, 1, false, 2, {0x404e, 0xfffff6fffe3cc01a}},
        {22, 16, 4, true, 0, {0x4035, 0x8000000000000000}},   {22, 16, 4, true, 13, {0x401c, 0x8010000400000000}},
        {22, 16, 4, true, 14, {0x4027, 0x80000bf8505f6022}},  {22, 16, 4, false, 0, {0x405f, 0x80000ac000200000}},
        {22, 16, 4, false, 1, {0x406b, 0x8000000000000000}},  {22, 16, 4, false, 13, {0x404e, 0xfffffff09f80314a}},
        {22, 16, 4, false, 14, {0x404e, 0xfffffff09f80314a}}, {21, 16, 4, true, 14, {0x4035, 0x800000007f00550d}},
        {21, 16, 4, true, 15, {0x4027, 0x80000c00fea0c1ed}},  {27, 16, 4, false, 0, {0x405f, 0x8000000000000000}},
    };
    for (const Row& r : rows) {
        const LevelScaleTables t = level_scale_tables(parameters_of(r.preset, r.log_n, r.special));
        const auto& table = r.rescaled ? t.rescaled : t.unrescaled;
        ASSERT_LT(r.index, static_cast<int>(table.size()));
        EXPECT_EQ(words_of(table[r.index]), r.expected)
            << "preset " << r.preset << " log N " << r.log_n << (r.rescaled ? " rescaled " : " unrescaled ") << r.index;
    }
}

// Deep entries, where a recurrence rounded at every step has drifted from the exact one; the
// expected words come from an independent evaluation in exact integer arithmetic.
TEST(LevelScales, DeepRowsAreRoundedOnce) {
    struct Deep {
        int preset, log_n, special, index;
        Extended rescaled, unrescaled;
    };
    const Deep rows[] = {
        {6, 14, 1, 7, {0x4027, 0x80002600cc572cdc}, {0x404e, 0xfffffe018285dd80}},
        {9, 14, 1, 5, {0x4027, 0x800000000393ff98}, {0x404f, 0x8000000002afffa0}},
        {9, 16, 4, 36, {0x4027, 0xb2f3f10760d078b8}, {0x404f, 0xb2f3f10760d078b8}},
        {7, 16, 4, 26, {0x4034, 0xffffffc99d342395}, {0x406a, 0xfffffff0e5341f3d}},
        {23, 16, 4, 25, {0x4035, 0x8001724ee3edfdbf}, {0x406b, 0x8001724ee3edfdbf}},
        {28, 16, 5, 28, {0x4026, 0xfffc2f995b081bda}, {0x404e, 0xfffc2f995b081bda}},
    };
    for (const Deep& r : rows) {
        const LevelScaleTables t = level_scale_tables(parameters_of(r.preset, r.log_n, r.special));
        ASSERT_LT(r.index, static_cast<int>(t.rescaled.size()));
        EXPECT_EQ(words_of(t.rescaled[r.index]), r.rescaled) << "preset " << r.preset << " log N " << r.log_n;
        EXPECT_EQ(words_of(t.unrescaled[r.index]), r.unrescaled) << "preset " << r.preset << " log N " << r.log_n;
    }
}

TEST(LevelScales, DefaultConfigurationsFillTheirStoredLength) {
    for (const DefaultKey& k : kDefaultKeys) {
        const CKKSParameters p = parameters_of(k.preset, k.log_n, k.special);
        const LevelScaleTables t = level_scale_tables(p);
        const int32_t stored = stored_level_scale_count(p.scheme_preset(), k.log_n);
        EXPECT_EQ(stored, p.computed_max_level() + 1) << "preset " << k.preset << " log N " << k.log_n;
        EXPECT_EQ(t.rescaled.size(), static_cast<size_t>(stored));
        EXPECT_EQ(t.unrescaled.size(), static_cast<size_t>(stored));
    }
}

// Magnitudes of the bootstrap tables: 54-bit levels first, then 40-bit levels.
TEST(LevelScales, BootstrapDesigns) {
    auto log2_of = [](long double v) { return static_cast<int>(std::lround(std::log2(v))); };
    const long double prime29 = 537133057.0L;  // 2^29 + 2^18 + 1, the 29-bit level prime

    const LevelScaleTables t21 = level_scale_tables(parameters_of(21, 16, 4));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(log2_of(t21.rescaled[i]), i < 15 ? 54 : 40) << i;
        EXPECT_EQ(log2_of(t21.unrescaled[i]), i < 15 ? 108 : 80) << i;
    }

    for (const DefaultKey& k : {DefaultKey{22, 16, 4}, DefaultKey{27, 16, 4}, DefaultKey{28, 16, 5}}) {
        const CKKSParameters p = parameters_of(k.preset, k.log_n, k.special);
        const LevelScaleTables t = level_scale_tables(p);
        const int n = static_cast<int>(t.rescaled.size());
        EXPECT_EQ(t.rescaled[0], 0x1p54L);
        EXPECT_EQ(t.rescaled[13], prime29);
        EXPECT_EQ(t.unrescaled[13], t.unrescaled[14]);
        for (int i = 1; i < n; ++i) {
            if (i != 13) {
                EXPECT_EQ(log2_of(t.rescaled[i]), i < 13 ? 54 : 40) << k.preset << " " << i;
            }
            EXPECT_EQ(log2_of(t.unrescaled[i]), i < 13 ? 108 : 80) << k.preset << " " << i;
        }
        if (k.preset != 22) {
            EXPECT_EQ(t.unrescaled[0], 0x1p96L);  // the 2^42 top modulus times 2^54
        }
    }

    // Preset 24 shares the stored pair of preset 28, which is one level short for its chain; its
    // own chain changes from 54-bit to 40-bit levels at index 15 like preset 21.
    const LevelScaleTables t24 = level_scale_tables(parameters_of(24, 16, 4));
    ASSERT_EQ(t24.rescaled.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(log2_of(t24.rescaled[i]), i < 15 ? 54 : 40) << i;
        EXPECT_EQ(log2_of(t24.unrescaled[i]), i < 15 ? 108 : 80) << i;
    }

    // Preset 7 begins with its 60-bit top modulus times 2^54.
    const CKKSParameters p7 = parameters_of(7, 16, 4);
    const LevelScaleTables t7 = level_scale_tables(p7);
    EXPECT_EQ(t7.unrescaled[0], static_cast<long double>(p7.moduli_values(0)[0]) * 0x1p54L);
    for (size_t i = 1; i < t7.rescaled.size(); ++i) EXPECT_EQ(log2_of(t7.unrescaled[i]), 108) << i;
}

// Extra special primes shorten the chain from the top; the top primes stay the same, so the
// tables are the first entries of the default ones.
TEST(LevelScales, ShorterChainTakesAPrefix) {
    const LevelScaleTables full = level_scale_tables(parameters_of(6, 14, 1));
    const CKKSParameters p = parameters_of(6, 14, 2);
    const LevelScaleTables part = level_scale_tables(p);
    ASSERT_EQ(part.rescaled.size(), static_cast<size_t>(p.computed_max_level() + 1));
    ASSERT_LT(part.rescaled.size(), full.rescaled.size());
    for (size_t i = 0; i < part.rescaled.size(); ++i) {
        EXPECT_EQ(words_of(part.rescaled[i]), words_of(full.rescaled[i])) << i;
        EXPECT_EQ(words_of(part.unrescaled[i]), words_of(full.unrescaled[i])) << i;
    }
}

// Without a long enough stored pair the recurrence is rounded at every operation.
TEST(LevelScales, ComputedTablesRoundEveryStep) {
    // Preset 6 at log N 15 with one special prime has more levels than its stored pair.
    const CKKSParameters longer = parameters_of(6, 15, 1);
    ASSERT_GT(longer.computed_max_level() + 1, stored_level_scale_count(SchemePreset::P6, 15));
    const LevelScaleTables t = level_scale_tables(longer);
    const LevelScaleTables rounded = rounded_level_scales(level_scale_plan(longer));
    ASSERT_EQ(t.rescaled.size(), static_cast<size_t>(longer.computed_max_level() + 1));
    EXPECT_EQ(t.rescaled, rounded.rescaled);
    EXPECT_EQ(t.unrescaled, rounded.unrescaled);

    // Preset 1 has no stored pair and no extra level: s0^2, then s0^2 / Q[0], then its square.
    const CKKSParameters p1 = parameters_of(1, 14, 1);
    const LevelScaleTables t1 = level_scale_tables(p1);
    const long double q0 = static_cast<long double>(p1.moduli_values(0)[0]);
    ASSERT_EQ(t1.rescaled.size(), static_cast<size_t>(p1.computed_max_level() + 1));
    EXPECT_EQ(t1.unrescaled[0], 0x1p80L);
    EXPECT_EQ(t1.rescaled[0], 0x1p80L / q0);
    EXPECT_EQ(t1.unrescaled[1], t1.rescaled[0] * t1.rescaled[0]);
}

// The recurrence on a hand-made chain whose values are exact in both arithmetics.
TEST(LevelScales, PlanSteps) {
    LevelScalePlan plan;
    plan.default_scale = 1024;  // 2^10
    plan.levels = {
        {{7, 0}},          // exact top: unrescaled 7 x 2^10, rescaled 2^10
        {{0, -10}},        // 2^20 / 2^10
        {{5, 0}},          // scale change 2^-4 first; the level's rescaled scale is its prime
        {{0, 3}, {3, 0}},  // 2^16 x 2^3 / 3
    };
    plan.exact_top = true;
    plan.scale_change_index = 2;
    plan.scale_change_power = -4;
    plan.prime_scale_index = 2;
    const std::vector<long double> rescaled{1024, 1024, 5, 0x1p19L / 3};
    const std::vector<long double> unrescaled{7 * 1024, 0x1p20L, 0x1p16L, 0x1p16L};
    for (const LevelScaleTables& t : {exact_level_scales(plan), rounded_level_scales(plan)}) {
        EXPECT_EQ(t.rescaled, rescaled);
        EXPECT_EQ(t.unrescaled, unrescaled);
    }

    // A chain that ends at the top level gives one entry; an empty plan gives none.
    plan.levels.resize(1);
    EXPECT_EQ(exact_level_scales(plan).rescaled.size(), 1u);
    plan.levels.clear();
    EXPECT_TRUE(exact_level_scales(plan).unrescaled.empty());
}

// The deep log N 17 chains keep the recurrence rounded at every operation, which their primes
// were chosen on, even where a stored pair is long enough.
TEST(LevelScales, DeepChainsRoundEveryStep) {
    for (const DefaultKey& k : {DefaultKey{6, 17, 6}, DefaultKey{8, 17, 6}}) {
        const CKKSParameters p = parameters_of(k.preset, k.log_n, k.special);
        ASSERT_EQ(stored_level_scale_count(p.scheme_preset(), k.log_n), p.computed_max_level() + 1);
        const LevelScaleTables t = level_scale_tables(p);
        const LevelScaleTables rounded = rounded_level_scales(level_scale_plan(p));
        EXPECT_EQ(t.rescaled, rounded.rescaled) << k.preset;
        EXPECT_EQ(t.unrescaled, rounded.unrescaled) << k.preset;
    }
}

TEST(LevelScales, StoredLengths) {
    EXPECT_EQ(stored_level_scale_count(SchemePreset::P8, 13), 0);
    EXPECT_EQ(stored_level_scale_count(SchemePreset::P9, 17), 0);
    EXPECT_EQ(stored_level_scale_count(SchemePreset::P6, 12), 0);
    EXPECT_EQ(stored_level_scale_count(SchemePreset::P1, 14), 0);
    EXPECT_EQ(stored_level_scale_count(SchemePreset::P24, 16), stored_level_scale_count(SchemePreset::P28, 16));
    EXPECT_EQ(stored_level_scale_count(SchemePreset::P7, 13), 27);  // any log N
}

TEST(LevelScales, ConfiguredMaxLevelDoesNotShortenTheTables) {
    CKKSConfig c;
    c.log_coeff_count = 14;
    c.max_level = 3;
    const LevelScaleTables t = level_scale_tables(CKKSParameters(c));
    EXPECT_EQ(t.rescaled.size(), 8u);
}

}  // namespace
}  // namespace ostrel::fhe
