// link: ostrel_params
#include "ostrel/params/scheme_preset.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::fhe {
namespace {

// Accepts numbers that have no table entry too, which the tests of absent presets rely on.
SchemePreset preset(int value) { return static_cast<SchemePreset>(value); }

TEST(SchemePreset, TableHoldsExactlyTheListedPresets) {
    std::vector<int> keys;
    for (const auto& [p, props] : scheme_preset_properties()) keys.push_back(static_cast<int>(p));
    // The comparison includes iteration order, so the table must iterate by ascending number. A
    // new preset needs a change here and in the size checks of 19 below.
    EXPECT_EQ(keys, (std::vector<int>{1, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 21, 22, 23, 24, 25, 26, 27, 28}));
    for (const auto& [p, props] : scheme_preset_properties()) {
        EXPECT_EQ(props.large_prime_bit_length, 60) << static_cast<int>(p);
    }
}

TEST(SchemePreset, AccessorsReadTheEntry) {
    // P8 and P9 have different scale and small prime lengths (100 and 50, 40 and 60), so accessors
    // that swapped the two fields would fail.
    EXPECT_EQ(preset_scale_bit_length(SchemePreset::P8), 100);
    EXPECT_EQ(preset_small_prime_bit_length(SchemePreset::P8), 50);
    EXPECT_TRUE(preset_multiparty(SchemePreset::P8));
    EXPECT_EQ(preset_scale_bit_length(SchemePreset::P9), 40);
    EXPECT_EQ(preset_small_prime_bit_length(SchemePreset::P9), 60);
    EXPECT_EQ(preset_large_prime_bit_length(SchemePreset::P9), 60);
    EXPECT_TRUE(preset_one_more_level(SchemePreset::P9));
    EXPECT_TRUE(preset_compact(SchemePreset::P9));

    EXPECT_TRUE(preset_bootstrap(SchemePreset::P24));
    EXPECT_TRUE(preset_compact(SchemePreset::P24));
    EXPECT_TRUE(preset_extended_bootstrap(SchemePreset::P24));
    EXPECT_FALSE(preset_one_more_level(SchemePreset::P24));
    // The expected flags are given by position, so reordering the bool members of the struct would
    // change what these lines mean without a compile error.
    EXPECT_EQ(preset_properties(SchemePreset::P23),
              (SchemePresetProperties{54, 60, 60, true, false, true, false, false, false}));
    EXPECT_EQ(preset_properties(SchemePreset::P7),
              (SchemePresetProperties{54, 54, 60, true, true, false, false, false, false}));
    EXPECT_EQ(preset_properties(SchemePreset::P21),
              (SchemePresetProperties{54, 40, 60, true, false, false, false, false, true}));
    EXPECT_TRUE(preset_small_ring(SchemePreset::P14));
    EXPECT_FALSE(preset_small_ring(SchemePreset::P13));
}

TEST(SchemePreset, RelationsBetweenEntries) {
    // Small-ring presets are their full-size counterparts with small_ring added.
    const std::pair<int, int> small_of[] = {{10, 6}, {11, 7}, {12, 8}, {14, 13}, {25, 9}};
    for (auto [small, full] : small_of) {
        SchemePresetProperties expected = preset_properties(preset(full));
        // If the full-size entry already had the flag, setting it below would change nothing and
        // the comparison would lose its point.
        EXPECT_FALSE(expected.small_ring);
        expected.small_ring = true;
        EXPECT_EQ(preset_properties(preset(small)), expected) << small;
    }
    EXPECT_EQ(preset_properties(SchemePreset::P21), preset_properties(SchemePreset::P22));
    EXPECT_EQ(preset_properties(SchemePreset::P27), preset_properties(SchemePreset::P28));
    EXPECT_TRUE(preset_compact(SchemePreset::P27));
    EXPECT_TRUE(preset_extended_bootstrap(SchemePreset::P27));
    // 13 and 26 carry no flag and the bit lengths of preset 1.
    const SchemePresetProperties plain{40, 40, 60};
    EXPECT_EQ(preset_properties(SchemePreset::P1), plain);
    EXPECT_EQ(preset_properties(SchemePreset::P13), plain);
    EXPECT_EQ(preset_properties(SchemePreset::P26), plain);
}

TEST(SchemePreset, AbsentPresetReadsZeroAndLeavesTableUnchanged) {
    EXPECT_FALSE(preset_compact(preset(2)));
    EXPECT_EQ(preset_scale_bit_length(preset(2)), 0);
    EXPECT_EQ(preset_properties(preset(255)), SchemePresetProperties{});
    EXPECT_EQ(preset_properties(preset(0)), SchemePresetProperties{});
    // The size and count are read after the lookups on purpose: a lookup that inserts a default
    // entry, as operator[] of a map does, would show up here.
    EXPECT_EQ(scheme_preset_properties().size(), 19u);
    EXPECT_EQ(scheme_preset_properties().count(preset(2)), 0u);
}

TEST(SchemePreset, ConcurrentQueriesOfAbsentAndPresentPresets) {
    // Several threads query every byte value at once; nothing may be inserted meanwhile.
    std::vector<std::thread> threads;
    // The vector has its final size before any thread starts, and each thread writes only its own
    // slot, so no lock is needed.
    std::vector<int> scale_sums(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable goes on changing while the thread runs.
        threads.emplace_back([t, &scale_sums] {
            for (int round = 0; round < 200; ++round) {
                int sum = 0;
                // Absent presets add 0, so the sum over all 256 values must equal the sum over the
                // table entries computed below.
                for (int v = 0; v < 256; ++v) sum += preset_scale_bit_length(preset(v));
                scale_sums[t] = sum;
            }
        });
    }
    // Joining comes before the sums are read; otherwise the reads would race with the writes, and
    // destroying a joinable thread ends the program.
    for (auto& th : threads) th.join();
    int expected = 0;
    for (const auto& [p, props] : scheme_preset_properties()) expected += props.scale_bit_length;
    for (int sum : scale_sums) EXPECT_EQ(sum, expected);
    EXPECT_EQ(scheme_preset_properties().size(), 19u);
}

}  // namespace
}  // namespace ostrel::fhe
