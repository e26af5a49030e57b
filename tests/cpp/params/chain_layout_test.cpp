// link: ostrel_params
#include "ostrel/params/chain_layout.h"

#include <gtest/gtest.h>

#include "params/params_test_support.h"

#include <numeric>
#include <stdexcept>
#include <string>

namespace ostrel::fhe {
namespace {

using test_support::config_of;

// Checks the prime bit lengths that build_chain_layout assigns to each level of a modulus chain.
// Flat presets add whole primes per level, while compact presets pack the bits into 60-bit primes
// and carry the remainder in a Flex prime. Compact rows come from compact_chain_layouts, where row
// t becomes chain level t - 1, so a row index and a level differ by one throughout. Expected lists
// are put together with repeated and joined, and expect_well_formed checks the rules that the
// tested layouts share.
int bit_sum(const LevelLayout& e) { return std::accumulate(e.prime_bit_lengths.begin(), e.prime_bit_lengths.end(), 0); }

// The parentheses matter: braces would make a two-element list of count and bits.
std::vector<int> repeated(int count, int bits) { return std::vector<int>(count, bits); }

// The first argument ends up at the front of the list, which is where higher levels add their
// primes, so calls name the highest levels' primes first.
std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Levels ascend by one from the lowest, and every list is a suffix of the top level's list.
void expect_well_formed(const ChainLayout& layout) {
    // A failed ASSERT returns from this helper only; here it keeps top() and begin() from being
    // used on an empty map.
    ASSERT_FALSE(layout.levels.empty());
    const auto& top = layout.top().prime_bit_lengths;
    int expected_level = layout.levels.begin()->first;
    for (const auto& [level, e] : layout.levels) {
        EXPECT_EQ(level, expected_level++);
        EXPECT_EQ(e.level, level);
        // Must come before the comparison below, since a longer list would move top.end() - size
        // in front of the first element.
        ASSERT_LE(e.prime_bit_lengths.size(), top.size());
        EXPECT_TRUE(
            std::equal(e.prime_bit_lengths.begin(), e.prime_bit_lengths.end(), top.end() - e.prime_bit_lengths.size()))
            << "level " << level;
    }
    EXPECT_EQ(layout.top_level, layout.levels.rbegin()->first);
}

// Comparing the whole text tells this refusal apart from the other invalid_argument errors, such
// as the one for special primes that exceed the budget.
void expect_unsupported(const CKKSConfig& c) {
    try {
        build_chain_layout(c);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CKKS Parameters: unsupported config.");
    }
}

TEST(LevelLayout, CountsIncludeBaseExtraAndFlex) {
    const LevelLayout plain(3, {60, 60}, 0, false);
    EXPECT_EQ(plain.prime_bit_lengths, (std::vector<int>{60, 60}));
    // The base prime is counted but not listed, so two listed primes give 3.
    EXPECT_EQ(plain.modulus_count(), 3);
    EXPECT_EQ(plain.modulus_count_with_flex(), 3);
    const LevelLayout extra(4, {60, 60}, 40, true);
    // Two listed primes, the base prime and the extra level make 4; the nonzero Flex length adds a
    // fifth only in the count with Flex.
    EXPECT_EQ(extra.modulus_count(), 4);
    EXPECT_EQ(extra.modulus_count_with_flex(), 5);
}

TEST(ChainLayout, TopIsTheLastEntryGiven) {
    const ChainLayout layout({LevelLayout(-1, {}, 0, false), LevelLayout(0, {40}, 0, false)});
    EXPECT_EQ(layout.top_level, 0);
    EXPECT_EQ(layout.top().prime_bit_lengths, (std::vector<int>{40}));
    ChainLayout broken = layout;
    // top_level is stored and does not follow the map, so after the erase it still names level 0
    // and top() looks up a missing key.
    broken.levels.erase(0);
    try {
        broken.top();
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    EXPECT_THROW(ChainLayout(std::vector<LevelLayout>{}), std::invalid_argument);
}

// Flat layouts: every level adds a uniform number of primes of one bit length.
struct UniformCase {
    int preset, log_n, special;
    // The lowest level lists no primes, so counts are measured from it and not from level 0.
    int lowest, top;
    int bits, per_level;  // level L lists per_level x (L - lowest) primes of `bits`
    bool extra;           // one_more_level copy on top
};

class UniformLayout : public testing::TestWithParam<UniformCase> {};

TEST_P(UniformLayout, Reproduces) {
    const UniformCase k = GetParam();
    const ChainLayout layout = build_chain_layout(config_of(k.preset, k.log_n, k.special));
    expect_well_formed(layout);
    EXPECT_EQ(layout.levels.begin()->first, k.lowest);
    EXPECT_EQ(layout.top_level, k.top);
    // The extra level repeats the list of the level below. For preset 6 the top is 7, and levels 6
    // and 7 both list 6 - (-1) = 7 primes.
    const int last_counted = k.extra ? k.top - 1 : k.top;
    for (const auto& [level, e] : layout.levels) {
        const int l = std::min(level, last_counted);
        EXPECT_EQ(e.prime_bit_lengths, repeated(k.per_level * (l - k.lowest), k.bits)) << level;
        EXPECT_EQ(e.flex_bit_length, 0);
        EXPECT_EQ(e.extra_level, k.extra && level == k.top);
    }
}

// In the preset 8 row, level 4 lists 2 x (4 + 2) = 12 primes, or 600 bits, of a budget of 868 -
// 180 = 688. Level 5 would need 700, so the chain stops there.
INSTANTIATE_TEST_SUITE_P(
    Flat, UniformLayout,
    testing::Values(UniformCase{1, 14, 1, -1, 6, 40, 1, false},  // budget 310; 7 levels = 320
                    UniformCase{6, 14, 1, -1, 7, 40, 1, true},
                    UniformCase{8, 15, 2, -2, 4, 50, 2, false},  // two 50-bit primes per 100-bit scale
                    UniformCase{1, 13, 0, -1, 2, 40, 1, false},  // budget 154; level 3 would need 160
                    UniformCase{1, 13, 2, -1, -1, 40, 1, false}  // budget 34: only level -1
                    ));

TEST(FlatLayout, ExtendedBootstrapStepsOfSeveralBitLengths) {
    const ChainLayout p21 = build_chain_layout(config_of(21, 16, 4));
    expect_well_formed(p21);
    EXPECT_EQ(p21.levels.begin()->first, -1);
    EXPECT_EQ(p21.top_level, 29);
    EXPECT_EQ(p21.top().prime_bit_lengths, joined(repeated(15, 54), repeated(15, 40)));
    // The budget is 1747 - 300 = 1447. The list takes 15 x 54 + 15 x 40 = 1410, and another 54-bit
    // prime would bring it to 1464.
    EXPECT_EQ(bit_sum(p21.top()), 1410);

    const ChainLayout p22 = build_chain_layout(config_of(22, 16, 4));
    expect_well_formed(p22);
    EXPECT_EQ(p22.top_level, 31);
    EXPECT_EQ(p22.top().prime_bit_lengths, joined(joined({42}, repeated(12, 54)), joined({29}, repeated(18, 40))));
    EXPECT_EQ(bit_sum(p22.top()), 1439);
    // Level L lists L + 1 primes here, so level 17 holds the last of the 40-bit steps and level 18
    // is the first to add the single 29-bit prime.
    EXPECT_EQ(p22.levels.at(17).prime_bit_lengths, repeated(18, 40));
    EXPECT_EQ(p22.levels.at(18).prime_bit_lengths.front(), 29);
}

TEST(CompactLayout, Preset9Ring14) {
    const ChainLayout layout = build_chain_layout(config_of(9, 14, 1));
    expect_well_formed(layout);
    EXPECT_EQ(layout.levels.begin()->first, -1);
    EXPECT_EQ(layout.top_level, 7);
    const LevelLayout& top = layout.top();
    EXPECT_TRUE(top.extra_level);
    EXPECT_EQ(top.prime_bit_lengths, repeated(4, 60));
    EXPECT_EQ(top.flex_bit_length, 40);
    // Four listed primes, the base prime and the extra level give 6. The level below has the same
    // list and Flex length, so only the extra flag sets the two apart.
    EXPECT_EQ(top.modulus_count(), 6);
    EXPECT_EQ(top.modulus_count_with_flex(), 7);
    const LevelLayout& below = layout.levels.at(6);
    EXPECT_FALSE(below.extra_level);
    EXPECT_EQ(below.prime_bit_lengths, top.prime_bit_lengths);
    EXPECT_EQ(below.flex_bit_length, 40);
    // Flex stage 40 from its first rows (row t is level t - 1).
    EXPECT_EQ(layout.levels.at(-1), LevelLayout(-1, {}, 0, false));
    // Each level adds 40 bits in total: level 0 has 40 in Flex, level 1 has 60 + 20 = 80, and
    // level 2 has 60 + 60 = 120, which leaves nothing for Flex.
    EXPECT_EQ(layout.levels.at(0), LevelLayout(0, {}, 40, false));
    EXPECT_EQ(layout.levels.at(1), LevelLayout(1, {60}, 20, false));
    EXPECT_EQ(layout.levels.at(2), LevelLayout(2, {60, 60}, 0, false));
    EXPECT_EQ(layout.levels.at(3), LevelLayout(3, {60, 60}, 40, false));
}

TEST(CompactLayout, Preset9Ring13HasNoFlex) {
    const ChainLayout layout = build_chain_layout(config_of(9, 13, 1));
    EXPECT_EQ(layout.levels.size(), 4u);
    for (int l = -1; l <= 1; ++l) {
        EXPECT_EQ(layout.levels.at(l), LevelLayout(l, std::deque<int>(l + 1, 40), 0, false));
    }
    // The extra level again repeats the list below it: two 40-bit primes take 80 of the 94 bits,
    // and a third would not fit.
    EXPECT_EQ(layout.levels.at(2), LevelLayout(2, {40, 40}, 0, true));
}

TEST(CompactLayout, Stage54Rows) {
    const auto rows = compact_chain_layouts(config_of(23, 16, 4));
    // An ASSERT, because rows[26] below would read past the end of a shorter list.
    ASSERT_EQ(rows.size(), 27u);
    // Row 9 needs 9 x 54 = 486 bits, which is 8 x 60 + 6. Row 10 needs 540, exactly nine primes,
    // so its Flex length is 0.
    EXPECT_EQ(rows[9], LevelLayout(9, std::deque<int>(8, 60), 6, false));
    EXPECT_EQ(rows[10], LevelLayout(10, std::deque<int>(9, 60), 0, false));
    EXPECT_EQ(rows[11], LevelLayout(11, std::deque<int>(9, 60), 54, false));
    // Row 22 reaches 22 x 54 = 1188 = 19 x 60 + 48. The four rows after it keep that Flex length
    // and each put a 54-bit prime in front.
    EXPECT_EQ(rows[26].prime_bit_lengths, joined(repeated(4, 54), repeated(19, 60)));
    EXPECT_EQ(rows[26].flex_bit_length, 48);
}

// Every stored key: the top level, well-formedness, and the nominal bits of every row.
struct CompactCase {
    int preset, log_n, special, top;
    // The count ends where the packing rule does; later rows may list shorter primes or a Flex
    // length of 60, and TailRows covers some of them.
    int stage, stage_rows;  // rows 0 .. stage_rows - 1 follow Flex stage `stage`
};

class CompactTable : public testing::TestWithParam<CompactCase> {};

TEST_P(CompactTable, RowsAndTop) {
    const CompactCase k = GetParam();
    const CKKSConfig c = config_of(k.preset, k.log_n, k.special);
    const ChainLayout layout = build_chain_layout(c);
    expect_well_formed(layout);
    EXPECT_EQ(layout.levels.begin()->first, -1);
    EXPECT_EQ(layout.top_level, k.top);
    const auto rows = compact_chain_layouts(c);
    for (int t = 0; t < k.stage_rows; ++t) {
        EXPECT_EQ(rows[t].level, t);
        // The Flex bits belong to the total: for stage 40, row 4 is 160 = 2 x 60 + 40.
        EXPECT_EQ(bit_sum(rows[t]) + rows[t].flex_bit_length, k.stage * t) << "row " << t;
        for (int b : rows[t].prime_bit_lengths) EXPECT_EQ(b, 60);
        EXPECT_LT(rows[t].flex_bit_length, 60);
    }
}

INSTANTIATE_TEST_SUITE_P(Stored, CompactTable,
                         testing::Values(CompactCase{9, 14, 1, 7, 40, 8}, CompactCase{9, 15, 2, 17, 40, 17},
                                         CompactCase{9, 16, 4, 36, 40, 36}, CompactCase{23, 16, 4, 25, 54, 23},
                                         CompactCase{24, 16, 4, 29, 40, 16}, CompactCase{27, 16, 4, 31, 40, 19},
                                         CompactCase{28, 16, 4, 28, 40, 16}));

TEST(CompactLayout, TailRows) {
    const auto p9 = compact_chain_layouts(config_of(9, 15, 2));
    EXPECT_EQ(p9.back().level, 17);
    // Row 17 still totals 17 x 40 = 680 bits, but as 40 + 10 x 60 + 40, so it falls outside the
    // all-60 rule that CompactTable checks.
    EXPECT_EQ(p9.back().prime_bit_lengths, joined({40}, repeated(10, 60)));
    EXPECT_EQ(p9.back().flex_bit_length, 40);
    const auto p9b = compact_chain_layouts(config_of(9, 16, 4));
    EXPECT_EQ(p9b.back(), LevelLayout(36, std::deque<int>(23, 60), 60, false));
    const auto p24 = compact_chain_layouts(config_of(24, 16, 4));
    EXPECT_EQ(p24[16].prime_bit_lengths, joined({54}, repeated(10, 60)));
    EXPECT_EQ(p24[16].flex_bit_length, 0);
    // Row 15 ends the 40-bit stage at 600 bits. The 15 rows up to row 30 add 54 each, with 14 of
    // those steps in the list and the last one in Flex.
    EXPECT_EQ(p24[30].prime_bit_lengths, joined(repeated(14, 54), repeated(10, 60)));
    EXPECT_EQ(p24[30].flex_bit_length, 54);
    const auto p27 = compact_chain_layouts(config_of(27, 16, 4));
    EXPECT_EQ(p27[19].prime_bit_lengths, joined({29}, repeated(12, 60)));
    EXPECT_EQ(p27[20].prime_bit_lengths, joined({54, 29}, repeated(12, 60)));
    EXPECT_EQ(p27[32].prime_bit_lengths, joined(joined(repeated(12, 54), {29}), repeated(12, 60)));
    EXPECT_EQ(p27[32].flex_bit_length, 42);
}

TEST(CompactLayout, Preset28SharesRowsAcrossSpecialCounts) {
    const ChainLayout four = build_chain_layout(config_of(28, 16, 4));
    EXPECT_EQ(four.top_level, 28);
    const auto& top = four.top();
    // The top totals 12 x 54 + 29 + 10 x 60 + 42 = 1319 bits. Six special primes leave 1747 - 420
    // = 1327, so the same rows fit for 4, 5 and 6; seven would leave 1267.
    EXPECT_EQ(top.prime_bit_lengths, joined(joined(repeated(12, 54), {29}), repeated(10, 60)));
    EXPECT_EQ(top.flex_bit_length, 42);
    for (int special : {5, 6}) {
        const ChainLayout other = build_chain_layout(config_of(28, 16, special));
        EXPECT_EQ(other.levels, four.levels) << special;
        EXPECT_EQ(other.top_level, four.top_level);
    }
    // Three special primes would leave more room than four, yet are refused: a compact chain needs
    // rows for its key, not just enough budget.
    expect_unsupported(config_of(28, 16, 3));
    expect_unsupported(config_of(28, 16, 7));
}

TEST(CompactLayout, KeysWithoutRowsAreUnsupported) {
    expect_unsupported(config_of(23, 15, 4));
    expect_unsupported(config_of(24, 15, 4));
    expect_unsupported(config_of(9, 14, 2));
    for (int log_n : {13, 14, 15, 16}) expect_unsupported(config_of(25, log_n, 1));
    EXPECT_TRUE(compact_chain_layouts(config_of(25, 14, 1)).empty());
    // An empty result is not an error in itself. Preset 6 has no compact rows but builds as a flat
    // chain, whereas preset 25 is refused.
    EXPECT_TRUE(compact_chain_layouts(config_of(6, 14, 1)).empty());
}

TEST(Layout, RingsOutsideTheBudgetTableAreUnsupported) {
    // One flat and one compact preset, so that both kinds of layout are shown to refuse these
    // rings.
    for (int preset : {1, 9}) {
        expect_unsupported(config_of(preset, 12, 1));
        expect_unsupported(config_of(preset, 18, 1));
    }
    expect_unsupported(config_of(10, 4, 1));  // small ring: no budget
}

TEST(Layout, RefusesBudgetsBelowZeroAndPresetsWithoutProperties) {
    // 214 - 4 x 60 < 0: not even the base prime fits.
    try {
        build_chain_layout(config_of(6, 13, 3));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CKKS Parameters: the special primes exceed the modulus bit budget.");
    }
    // Far below zero: 214 - 17 x 60 = -806.
    EXPECT_THROW(build_chain_layout(config_of(1, 13, 16)), std::invalid_argument);
    // An unknown preset reads as all zeros; a zero scale would never end the level loop.
    try {
        build_chain_layout(config_of(2, 14, 1));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CKKS Parameters: unknown scheme preset.");
    }
}

}  // namespace
}  // namespace ostrel::fhe
