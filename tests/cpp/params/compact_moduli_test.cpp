// link: ostrel_params
#include <gtest/gtest.h>

#include "params/params_test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ostrel/params/ckks_parameters.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

using test_support::config_of;

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct Key {
    int preset, log_n, special;
};

std::string key_name(const testing::TestParamInfo<Key>& info) {
    return "P" + std::to_string(info.param.preset) + "_N" + std::to_string(info.param.log_n) + "_S" +
           std::to_string(info.param.special);
}

class CompactModuli : public testing::TestWithParam<Key> {
protected:
    CompactModuli() : p(config_of(GetParam().preset, GetParam().log_n, GetParam().special)) {}
    const CKKSParameters p;
};

// Ids are dense from 0 to the id of level -1, every one of them has a role and a count, and
// its moduli list has one entry per modulus.
TEST_P(CompactModuli, IdsAreDenseAndTyped) {
    const int last = p.level_moduli_id(-1);
    for (int id = 0; id <= last; ++id) {
        SCOPED_TRACE(id);
        const ModuliType t = p.moduli_type(id);
        const auto values = p.moduli_values(id);
        ASSERT_EQ(static_cast<int>(values.size()), p.chain_count(id, true));
        if (is_ntt_moduli_type(t)) {
            for (uint64_t v : values) EXPECT_FALSE(is_power_of_two(v));
            EXPECT_EQ(static_cast<int>(p.extension_prime_indices(id).size()), p.extension_prime_count(id));
            if (t != ModuliType::FullKeyNTTSlim) {  // stored key rows: no coefficient form
                EXPECT_NE(p.intt_moduli_id(id), id);
                EXPECT_EQ(p.ntt_moduli_id(p.intt_moduli_id(id)), id);
            }
        } else if (p.flex_bit_length(id) > 0 && t != ModuliType::FullKey) {
            EXPECT_EQ(values.front(), uint64_t{1} << p.flex_bit_length(id));
            EXPECT_TRUE(p.is_flex(id));
        }
    }
    try {
        p.moduli_type(last + 1);
        FAIL() << "an id beyond level -1";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

// A rescale from every level walks its steps to the next level's basis: an optional
// power-of-two step first, then one step per dropped prime, each dropping the chain prime
// its index names.
TEST_P(CompactModuli, RescaleStepsLeadToTheNextLevel) {
    const auto top_values = p.moduli_values(0);
    // Prime indices are rows of the top basis: the first dropped prime follows its power-of-two
    // row, or is row 0 when it has none.
    int expected_prime_index = p.is_flex(0) ? 0 : -1;
    for (int l = p.computed_max_level(); l >= 0; --l) {
        SCOPED_TRACE(l);
        const int b = p.level_moduli_id(l);
        const int next_level_id = p.level_moduli_id(l - 1);
        EXPECT_GT(next_level_id, b);
        EXPECT_EQ(p.moduli_type(b), ModuliType::Level);
        EXPECT_EQ(p.level_of_moduli_id(b, false), l);
        const auto steps = p.rescale_steps(b);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), b);
        for (size_t i = 0; i < steps.size(); ++i) {
            const int cur = steps[i];
            const int next = p.rescale_moduli_id(cur);
            EXPECT_TRUE(p.is_rescale_source(cur));
            EXPECT_EQ(next, i + 1 < steps.size() ? steps[i + 1] : next_level_id);
            EXPECT_EQ(p.level_of_moduli_id(next, true), l);
            const int power = p.step_power_of_two(cur);
            if (power != 0) {
                EXPECT_EQ(i, 0u) << "a power-of-two step comes first";
                EXPECT_FALSE(p.is_prime_step(cur));
                EXPECT_EQ(p.flex_bit_length(next) - p.flex_bit_length(cur), power);
            } else {
                ASSERT_TRUE(p.is_prime_step(cur));
                EXPECT_EQ(p.step_prime_index(cur), ++expected_prime_index);
                EXPECT_EQ(p.flex_bit_length(next), p.flex_bit_length(p.intt_moduli_id(next_level_id)));
                EXPECT_EQ(p.chain_count(next, false), p.chain_count(cur, false) - 1);
                // The named prime is the one the step removes: the first odd row of the source.
                const auto before = p.moduli_values(cur);
                EXPECT_EQ(top_values.at(p.step_prime_index(cur)), before.at(p.is_flex(cur) ? 1 : 0));
                const auto after = p.moduli_values(next);
                EXPECT_EQ(std::find(after.begin(), after.end(), before.at(p.is_flex(cur) ? 1 : 0)), after.end());
            }
        }
    }
    // The intermediate bases of level downs that divide by a prime name it the same way.
    for (int h = p.computed_max_level(); h >= 1; --h) {
        for (int l = h - 1; l >= 0; --l) {
            for (int id : p.level_down_steps(p.level_moduli_id(h), p.level_moduli_id(l))) {
                if (!p.is_prime_step(id)) continue;
                SCOPED_TRACE(testing::Message() << "level down " << h << " -> " << l << " step " << id);
                EXPECT_EQ(top_values.at(p.step_prime_index(id)), p.moduli_values(id).at(p.is_flex(id) ? 1 : 0));
            }
        }
    }
    const int last = p.level_moduli_id(-1);
    EXPECT_FALSE(p.is_rescale_source(last));
    EXPECT_EQ(p.full_key_moduli_id(last), last);
    EXPECT_EQ(p.key_moduli_id(last), last);
}

// Level bases, their NTT, key and full-key forms agree on level and rows.
TEST_P(CompactModuli, BasesOfALevel) {
    const bool any_group = p.max_extension_group() > 0;
    for (int l = p.computed_max_level(); l >= -1; --l) {
        SCOPED_TRACE(l);
        const int b = p.level_moduli_id(l);
        const int s = p.flex_bit_length(b);
        if (s == 0) {
            EXPECT_EQ(p.ntt_moduli_id(b), b);
            EXPECT_EQ(p.key_moduli_id(b), b);
            EXPECT_EQ(p.intt_moduli_id(b), b);
            EXPECT_EQ(p.extension_prime_count(b), 0);
            if (l >= 0) {
                EXPECT_EQ(p.row_count(b, false), p.chain_count(b, false) + (any_group ? 1 : 0));
            }
        } else {
            const int n = p.ntt_moduli_id(b);
            EXPECT_EQ(p.moduli_type(n), ModuliType::LevelNTT);
            EXPECT_EQ(p.level_of_moduli_id(n, false), l);
            EXPECT_EQ(p.mod_down_moduli_id(n), b);
        }
        const int f = p.full_key_moduli_id(b);
        if (f != b) {
            const int f1 = p.ntt_moduli_id(f);
            const int f2 = p.full_key_slim_moduli_id(b);
            EXPECT_EQ(p.moduli_type(f), ModuliType::FullKey);
            EXPECT_EQ(p.moduli_type(f1), ModuliType::FullKeyNTT);
            EXPECT_EQ(p.moduli_type(f2), ModuliType::FullKeyNTTSlim);
            EXPECT_EQ(p.level_of_moduli_id(f1, false), l);
            EXPECT_EQ(p.chain_count(f2, false), p.chain_count(f1, false));
            // Each power-of-two modulus of the full key has its own extension group.
            const auto segments = p.flex_segments(f);
            ASSERT_EQ(segments.size(), p.extension_groups(f1).size());
            int32_t row = segments.front().rows.front();
            for (const auto& segment : segments) {
                for (int32_t r : segment.rows) EXPECT_EQ(r, row++);
            }
            EXPECT_EQ(row - segments.front().rows.front(), p.extension_prime_count(f1));
        }
    }
}

// The digits of an input cover each of its rows once, in ascending digit order.
TEST_P(CompactModuli, KeySwitchDigitsCoverTheInput) {
    for (int l = p.key_level(); l >= 0; --l) {
        SCOPED_TRACE(l);
        const int b = p.level_moduli_id(l);
        const int f = p.full_key_moduli_id(b);
        if (f == b) continue;
        const int f1 = p.ntt_moduli_id(f);
        for (int key : {f1, p.full_key_slim_moduli_id(b)}) {
            for (int input : {b, p.ntt_moduli_id(b), f1}) {
                std::multiset<int32_t> rows;
                int previous = -1;
                for (const auto& part : p.key_switch_partitions(input, key)) {
                    EXPECT_EQ(part.moduli_id, input);
                    EXPECT_GT(part.partition_index, previous);
                    previous = part.partition_index;
                    EXPECT_EQ(part.first_index, part.indices.front());
                    EXPECT_EQ(part.count, static_cast<int32_t>(part.indices.size()));
                    // special_prime_count positions, an extension block counting as one.
                    EXPECT_LE(part.count,
                              p.special_prime_count() - 1 + static_cast<int>(p.extension_prime_indices(key).size()));
                    rows.insert(part.indices.begin(), part.indices.end());
                }
                std::multiset<int32_t> expected;
                for (int r = 0; r < p.chain_count(input, false); ++r) expected.insert(r);
                EXPECT_EQ(rows, expected) << "input " << input << " key " << key;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StoredKeys, CompactModuli,
                         testing::Values(Key{9, 13, 1}, Key{9, 14, 1}, Key{9, 15, 2}, Key{9, 16, 4}, Key{23, 16, 4},
                                         Key{24, 16, 4}, Key{27, 16, 4}, Key{28, 16, 5}),
                         key_name);

TEST(CompactModuliIds, Ring14Layout) {
    const CKKSParameters p(config_of(9, 14, 1));
    EXPECT_EQ(p.computed_max_level(), 7);
    EXPECT_EQ(p.top_prime_count(), 4);
    EXPECT_EQ(p.top_chain_count(), 7);  // extra prime, 4 carriers, base, 2^40
    EXPECT_EQ(p.key_level(), 6);
    EXPECT_EQ(p.max_extension_group(), 2);
    // The 20-bit exponent needs one extension prime, the 40-bit one two.
    const int l4 = p.level_moduli_id(4);
    EXPECT_EQ(p.flex_bit_length(l4), 20);
    EXPECT_EQ(p.extension_prime_count(p.ntt_moduli_id(l4)), 1);
    EXPECT_EQ(p.flex_moduli(p.full_key_moduli_id(l4)), (std::vector<int32_t>{20, 40}));
    const auto top_values = p.moduli_values(0);
    EXPECT_EQ(top_values.front(), uint64_t{1} << 40);
    EXPECT_EQ(std::vector<uint64_t>(top_values.begin() + 1, top_values.end()), p.primes());
    // Level 5 (no power of two) rescales to level 4 by multiplying by 2^20, then dropping a prime.
    const auto steps = p.rescale_steps(p.level_moduli_id(5));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(p.step_power_of_two(steps[0]), 20);
    EXPECT_TRUE(p.is_prime_step(steps[1]));
    // Level 7 to 6 keeps the exponent: one prime drop.
    const auto top_steps = p.rescale_steps(0);
    ASSERT_EQ(top_steps.size(), 1u);
    EXPECT_TRUE(p.is_prime_step(top_steps[0]));
    // Level-down: from level 5 (exponent 0) into level 4 (20) goes through a LevelDown
    // target; from level 6 (40) there is a step list but no target.
    const int l5 = p.level_moduli_id(5), l6 = p.level_moduli_id(6);
    EXPECT_FALSE(p.level_down_steps(l6, l4).empty());
    EXPECT_THROW(p.level_down_moduli_id(l6, l4), std::out_of_range);
    EXPECT_EQ(p.flex_bit_length(p.level_down_moduli_id(l5, l4)), 20);
    EXPECT_EQ(p.level_down_kind(6, 4), 3);                      // level 5 has exponent 0 < 20
    EXPECT_EQ(p.level_down_kind(5, 4), 1);                      // level 4 itself: 20 < 20 fails
    EXPECT_THROW(p.level_down_kind(-1, 3), std::out_of_range);  // level -2 has no basis
}

TEST(CompactModuliIds, ExtensionPrimesAreTheFirstCarriers) {
    const CKKSParameters p(config_of(28, 16, 4));
    const auto& ext = p.extension_primes();
    ASSERT_EQ(static_cast<int>(ext.size()), p.max_extension_group());
    const auto supply = ntt_primes(16, 60, p.max_extension_group() + 5);
    EXPECT_EQ(ext, std::vector<uint64_t>(supply.begin() + 5, supply.end()));
    // The top list [54 x12, 29, 60 x10]: the 60-bit carriers start at chain position 13.
    for (size_t i = 0; i < ext.size(); ++i) EXPECT_EQ(ext[i], p.primes()[13 + i]);
    // Deferred-rescale presets hold the 42-bit power of two in three extension primes.
    EXPECT_EQ(p.flex_bit_length(0), 42);
    EXPECT_EQ(p.extension_prime_count(p.ntt_moduli_id(0)), 3);
}

TEST(CompactModuliIds, NoPowerOfTwoMeansNoExtensionGroups) {
    const CKKSParameters p(config_of(9, 13, 1));
    EXPECT_EQ(p.max_extension_group(), 0);
    EXPECT_TRUE(p.extension_primes().empty());
    for (int id = 0; id <= p.level_moduli_id(-1); ++id) {
        EXPECT_EQ(p.moduli_type(id), ModuliType::Level);
        EXPECT_EQ(p.row_count(id, true), p.chain_count(id, true));
    }
}

std::string layout_dump(const Key& key) {
    const CKKSParameters p(config_of(key.preset, key.log_n, key.special));
    testing::internal::CaptureStdout();
    p.print_moduli_layout();
    return testing::internal::GetCapturedStdout();
}

std::string golden_dump(const Key& key) {
    const std::string name = "moduli_layout_" + std::to_string(key.preset) + "_" + std::to_string(key.log_n) + "_" +
                             std::to_string(key.special) + ".txt";
    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / name;
    std::ifstream in(path);
    if (!in) ADD_FAILURE() << "missing golden file " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    return golden.str();
}

// The whole id assignment of a preset, as the layout dump shows it, stays word for word.
class CompactLayoutDump : public testing::TestWithParam<Key> {};

TEST_P(CompactLayoutDump, MatchesGolden) { EXPECT_EQ(layout_dump(GetParam()), golden_dump(GetParam())); }

INSTANTIATE_TEST_SUITE_P(StoredKeys, CompactLayoutDump,
                         testing::Values(Key{9, 16, 4}, Key{23, 16, 4}, Key{24, 16, 4}, Key{27, 16, 4}), key_name);

TEST(CompactModuliIds, GoldenLayoutDump) {
    const std::string dump = layout_dump(Key{9, 16, 4});
    EXPECT_NE(dump.find("\nLevel 17\n    Moduil id "), std::string::npos);
    EXPECT_NE(dump.find("[ Full Key          ] Q from  1 Flex 20, 40 \n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::fhe
