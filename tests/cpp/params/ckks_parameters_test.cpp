// link: ostrel_params
#include "ostrel/params/ckks_parameters.h"

#include <gtest/gtest.h>

#include "params/params_test_support.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_primes.h"
#include "ostrel/params/prime_chain.h"

namespace ostrel::fhe {
namespace {

using test_support::config_of;

// Checks what a CKKSParameters object derives from a preset, a ring size and a special prime
// count: the order of its primes, the numbering of its moduli bases, its levels and its
// key-switching digits. Tests build their own object from config_of and then read it through const
// queries. Expected primes come from ntt_primes, so the chain tests fix which position of a prime
// supply lands where in the chain. Later groups first turn a level into a moduli id and then use
// that id to ask for counts, values and digits.
template <typename F>
void expect_map_at(F&& f) {
    try {
        f();
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        // This is the text libstdc++ gives for std::map::at, so an out_of_range thrown with a
        // message of its own fails here, and so does another standard library's wording.
        EXPECT_STREQ(e.what(), "map::at");
    }
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Prime chain -----------------------------------------------------------------------

TEST(PrimeChain, LevelPrimesThenBaseThenSpecials) {
    const CKKSParameters p(config_of(1, 14, 1));
    EXPECT_EQ(p.primes(), concat(ntt_primes(14, 40, 7), ntt_primes(14, 60, 2)));
    EXPECT_EQ(p.base_prime(), ntt_primes(14, 60, 1)[0]);
}

TEST(PrimeChain, FlatExtraTopPrimeIsTheFirstSpecialPrime) {
    const CKKSParameters p(config_of(6, 14, 2));
    const auto& q = p.primes();
    const auto large = ntt_primes(14, 60, 3);
    const size_t levels = p.top_prime_count();
    ASSERT_EQ(levels, 6u);  // budget 430 - 3 x 60 = 250
    // Ten primes: index 0 is the extra one, 1 to 6 the level primes, 7 the base, 8 and 9 the
    // specials.
    ASSERT_EQ(q.size(), 1 + levels + 1 + 2);
    EXPECT_EQ(q[0], large[1]);
    // The same value stands at index 0 and index 8, so a search by value in this chain cannot tell
    // the two positions apart.
    EXPECT_EQ(q[q.size() - 2], large[1]);
    EXPECT_EQ(q[q.size() - 3], large[0]);  // base
    EXPECT_EQ(std::vector<uint64_t>(q.begin() + 1, q.begin() + 7), ntt_primes(14, 40, 6));
    // The base prime skips the extra prime.
    EXPECT_EQ(p.base_prime(), q[p.top_prime_count() + 1]);
}

TEST(PrimeChain, CompactExtraTopPrimeIsFresh) {
    const CKKSParameters p(config_of(9, 15, 2));
    const auto& q = p.primes();
    // Top list [40, 60 x10]: the one 40-bit level prime comes first in its supply, the extra
    // prime of the scale bit length (40) after it.
    const auto forty = ntt_primes(15, 40, 2);
    EXPECT_EQ(q[0], forty[1]);
    EXPECT_EQ(q[1], forty[0]);
    // Unlike in the flat preset, the extra prime must not repeat another chain prime.
    EXPECT_EQ(std::count(q.begin(), q.end(), q[0]), 1);
    // The 60-bit carriers follow the base and special primes in supply order.
    const auto sixty = ntt_primes(15, 60, 13);
    EXPECT_EQ(std::vector<uint64_t>(q.begin() + 2, q.begin() + 12),
              std::vector<uint64_t>(sixty.begin() + 3, sixty.end()));
    EXPECT_EQ(std::vector<uint64_t>(q.end() - 3, q.end()), std::vector<uint64_t>(sixty.begin(), sixty.begin() + 3));
}

TEST(PrimeChain, SeveralBitLengthsAreFetchedOnceEach) {
    const CKKSParameters p(config_of(22, 16, 4));
    const auto layout = p.build_chain_layout();
    const auto& bits = layout.top().prime_bit_lengths;
    const auto& q = p.primes();
    ASSERT_EQ(q.size(), bits.size() + 5);
    std::map<int, size_t> taken;
    for (size_t i = 0; i < bits.size(); ++i) {
        // A new bit length starts at 0 in the map, so its first use asks for one prime and its
        // second for two; back() is then the newest one.
        const auto supply = ntt_primes(16, bits[i], static_cast<int>(++taken[bits[i]]));
        EXPECT_EQ(q[i], supply.back()) << "position " << i;
    }
    EXPECT_EQ(std::vector<uint64_t>(q.end() - 5, q.end()), ntt_primes(16, 60, 5));
}

TEST(PrimeChain, EmptyTopListGivesBaseAndSpecials) {
    const CKKSParameters p(config_of(1, 13, 2));
    EXPECT_EQ(p.primes(), ntt_primes(13, 60, 3));
    EXPECT_EQ(p.computed_max_level(), -1);
}

TEST(PrimeChain, MissingTopEntryIsMapAt) {
    ChainLayout layout({LevelLayout(-1, {}, 0, false), LevelLayout(0, {40}, 0, false)});
    // The entry is erased after construction, so the top level has no map entry when
    // build_prime_chain looks it up.
    layout.levels.erase(0);
    expect_map_at([&] { build_prime_chain(config_of(1, 14, 1), layout); });
}

TEST(PrimeChain, FlatOneMoreLevelNeedsASpecialPrime) {
    try {
        // Preset 6 reuses the first special prime as its extra top prime. With none to reuse, the
        // constructor itself throws.
        CKKSParameters p(config_of(6, 14, 0));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CKKS Parameters: one more level needs at least one special prime.");
    }
    // The compact table has no key with 0 special primes.
    EXPECT_THROW(CKKSParameters(config_of(9, 14, 0)), std::invalid_argument);
}

// Every chain prime is an odd NTT prime below 2^61 with its Montgomery constant.
TEST(PrimeChain, EveryPrimeHasAMontgomeryConstant) {
    const CKKSConfig configs[] = {config_of(1, 13, 1),  config_of(6, 14, 1),  config_of(8, 15, 2),
                                  config_of(21, 16, 4), config_of(22, 16, 4), config_of(9, 16, 4),
                                  config_of(27, 16, 4), config_of(28, 16, 6)};
    const int64_t r = int64_t{1} << 62;
    for (const auto& c : configs) {
        const CKKSParameters p(c);
        auto all = concat(p.primes(), p.extension_primes());
        const uint64_t two_n = uint64_t{2} << c.log_coeff_count;
        for (uint64_t q : all) {
            ASSERT_LT(q, uint64_t{1} << 61);
            // A negacyclic NTT of length N needs a 2N-th root of unity, which exists only if q - 1
            // is a multiple of 2N; for log N 13 that is 16384.
            EXPECT_EQ((q - 1) % two_n, 0u) << q;
            const auto q_prime = static_cast<uint64_t>(montgomery_constant(r, static_cast<int64_t>(q)));
            // The constant satisfies q * q' = -1 modulo 2^62. The 64-bit product may wrap without
            // harm, because 2^62 divides 2^64 and the mask keeps the low 62 bits.
            EXPECT_EQ((q * q_prime + 1) & (uint64_t(r) - 1), 0u) << q;
        }
    }
}

// --- Flat moduli ids -------------------------------------------------------------------

TEST(FlatModuliIds, OneMoreLevelPreset) {
    const CKKSParameters p(config_of(6, 14, 1));
    const int top = p.computed_max_level();
    ASSERT_EQ(top, 7);
    EXPECT_EQ(p.top_prime_count(), 7);
    // Ids run against the levels: level 7 is id 0, level 0 is id 7 and level -1 is id 8.
    EXPECT_EQ(p.level_moduli_id(top), 0);
    EXPECT_EQ(p.chain_count(0, false), p.chain_count(1, false) + 1);
    EXPECT_EQ(p.chain_count(0, false), 9);  // extra + 7 level primes + base
    EXPECT_EQ(p.top_chain_count(), 9);
    EXPECT_EQ(p.top_key_chain_count(), 10);
    const int last = p.level_moduli_id(-1);
    EXPECT_EQ(last, top + 1);
    EXPECT_EQ(p.chain_count(last, false), 1);
    // The lowest basis keeps just the base prime, index 8. The special prime at index 9 follows
    // because moduli_values lists the specials too.
    EXPECT_EQ(p.moduli_values(last), (std::vector<uint64_t>{p.primes()[8], p.primes()[9]}));
    for (int id = 0; id <= last; ++id) {
        EXPECT_EQ(p.moduli_type(id), ModuliType::Level);
        EXPECT_EQ(p.level_of_moduli_id(id, false), top - id);
        // No basis here has a power-of-two modulus, so none needs a separate NTT or key form and
        // these queries return the id they were given.
        for (int q : {p.ntt_moduli_id(id), p.intt_moduli_id(id), p.key_moduli_id(id), p.full_key_moduli_id(id),
                      p.full_key_slim_moduli_id(id), p.mod_down_moduli_id(id)}) {
            EXPECT_EQ(q, id);
        }
        EXPECT_FALSE(p.is_flex(id));
        EXPECT_EQ(p.flex_bit_length(id), 0);
        EXPECT_TRUE(p.rescale_steps(id).empty());
        EXPECT_EQ(p.row_count(id, true), p.chain_count(id, true));
        if (id < last) {
            EXPECT_TRUE(p.is_rescale_source(id));
            EXPECT_EQ(p.rescale_moduli_id(id), id + 1);
            // With true, the query names the level a rescale started from: id 1 belongs to level 6
            // but is reached from level 7.
            EXPECT_EQ(p.level_of_moduli_id(id + 1, true), top - id);
            // A lower basis is the tail of a higher one.
            EXPECT_EQ(p.chain_offset(0, id), id);
            EXPECT_EQ(p.inner_basis_rows(0, id, true).front(), id);
        }
        EXPECT_TRUE(p.level_down_steps(0, id).empty());
        EXPECT_EQ(p.level_down_kind(top, top - id), 1);
    }
    EXPECT_FALSE(p.is_rescale_source(last));
    expect_map_at([&] { p.rescale_moduli_id(last); });
    EXPECT_EQ(p.moduli_values(0).size(), 10u);
    // Basis 2 has chain rows 0 to 6 and basis 5 keeps the last four of them, hence the start at
    // row 3. The false leaves out the special prime.
    EXPECT_EQ(p.inner_basis_rows(2, 5, false), (std::vector<int32_t>{3, 4, 5, 6}));
}

TEST(FlatModuliIds, MultipartyAlternatesLevelAndRescale) {
    const CKKSParameters p(config_of(8, 15, 2));
    const int top = p.computed_max_level();
    ASSERT_EQ(top, 4);
    const int last = p.level_moduli_id(-1);
    // A level drop removes two primes and so uses two ids: levels 4 to 0 take ids 0, 2, 4, 6 and
    // 8, and level -1 takes id 10.
    EXPECT_EQ(last, 2 * (top + 1));
    for (int id = 0; id < last; ++id) {
        EXPECT_EQ(p.moduli_type(id), id % 2 == 0 ? ModuliType::Level : ModuliType::Rescale);
        EXPECT_EQ(p.chain_count(id + 1, false), p.chain_count(id, false) - 1);
        EXPECT_EQ(p.rescale_moduli_id(id), id + 1);
        // Both steps of a drop name the level they left. Ids 1 and 2 each answer level 4, which
        // the integer division expresses.
        EXPECT_EQ(p.level_of_moduli_id(id + 1, true), top - id / 2);
    }
    EXPECT_EQ(p.level_moduli_id(top - 1), 2);
    EXPECT_EQ(p.chain_count(last, false), 3);       // level -1 keeps two 50-bit primes and the base
    expect_map_at([&] { p.level_moduli_id(-2); });  // the lowest layout entry gets no id
}

TEST(FlatModuliIds, MissingEntriesAreMapAt) {
    const CKKSParameters p(config_of(6, 14, 1));
    expect_map_at([&] { p.level_moduli_id(8); });
    expect_map_at([&] { p.level_moduli_id(-2); });
    expect_map_at([&] { p.chain_count(9, false); });
    expect_map_at([&] { p.moduli_type(9); });
    // Nothing rescales into the top basis, so it has no source level to report.
    expect_map_at([&] { p.level_of_moduli_id(0, true); });
    // A flat preset keeps no entry for this query, so it throws and does not answer 0.
    expect_map_at([&] { p.extension_prime_count(0); });
    expect_map_at([&] { p.level_down_moduli_id(0, 1); });
    // Id-to-id queries answer the id itself, even for an id of no basis.
    EXPECT_EQ(p.ntt_moduli_id(99), 99);
}

// --- Scalar queries --------------------------------------------------------------------

TEST(ParameterQueries, ConfigurationAndPreset) {
    CKKSConfig c = config_of(7, 16, 4);
    c.log_slot_count = 12;
    c.mode = ckks_mode::parallel;
    c.device_ids = {3, 5};
    const CKKSParameters p(c);
    EXPECT_EQ(p.config(), c);
    EXPECT_EQ(p.coeff_count(), 65536);
    EXPECT_EQ(p.log_slot_count(), 12);
    EXPECT_EQ(p.slot_count(), 4096);
    EXPECT_EQ(p.log_double_slot_count(), 13);
    EXPECT_EQ(p.double_slot_count(), 8192);
    EXPECT_EQ(p.mode(), ckks_mode::parallel);
    EXPECT_EQ(p.device_id(1), 5);
    EXPECT_EQ(p.scale_bit_length(), 54);
    EXPECT_EQ(p.small_prime_bit_length(), 54);
    EXPECT_TRUE(p.bootstrap());
    EXPECT_TRUE(p.one_more_level());
    EXPECT_FALSE(p.compact());
    EXPECT_FALSE(p.deferred_rescale());
    EXPECT_EQ(p.default_scale(), std::ldexp(1.0, 54));

    const CKKSParameters q(config_of(6, 14, 1));
    // With no slot count configured, the object falls back to half the ring, log N - 1.
    EXPECT_EQ(q.log_slot_count(), 13);
    EXPECT_EQ(q.default_scale(), std::ldexp(1.0, 40));
    // Preset 8 spends two 50-bit primes on a level, so its scale is 2^100.
    EXPECT_EQ(CKKSParameters(config_of(8, 14, 1)).default_scale(), std::ldexp(1.0, 100));
    EXPECT_TRUE(CKKSParameters(config_of(28, 16, 5)).deferred_rescale());
}

TEST(ParameterQueries, Levels) {
    CKKSConfig c = config_of(6, 14, 1);
    EXPECT_EQ(CKKSParameters(c).max_level(), 7);
    // The key level stops one below the extra top level. A configured maximum of 5 lowers it
    // further, while asking for 7 still gives 6.
    EXPECT_EQ(CKKSParameters(c).key_level(), 6);
    EXPECT_EQ(CKKSParameters(c).user_max_level(), 7);
    c.max_level = 5;
    EXPECT_EQ(CKKSParameters(c).key_level(), 5);
    c.max_level = 7;
    EXPECT_EQ(CKKSParameters(c).key_level(), 6);

    const CKKSParameters p22(config_of(22, 16, 4));
    // The user's limit lies well below the top of the chain: 17 of 31 here, and 14 of 29 for
    // preset 21.
    EXPECT_EQ(p22.user_max_level(), 31 - 14);
    const CKKSParameters p21(config_of(21, 16, 4));
    EXPECT_EQ(p21.user_max_level(), 29 - 15);
    EXPECT_EQ(p21.key_level(), 29);
    // Extended bootstrap presets read the base prime at the top chain count - 1.
    EXPECT_EQ(p21.base_prime(), p21.primes()[p21.chain_count(0, false) - 1]);
}

TEST(ParameterQueries, ConfigLine) {
    std::ostringstream os;
    os << config_of(6, 14, 1);
    EXPECT_EQ(os.str(),
              "CKKSConfig(log_coeff_count: 14 special_prime_count: 1 small_prime_bit_length: 40 "
              "bootstrap: 0 multiparty: 0 one_more_level: 1)");
    std::ostringstream multiparty;
    multiparty << config_of(8, 15, 2);
    EXPECT_EQ(multiparty.str(),
              "CKKSConfig(log_coeff_count: 15 special_prime_count: 2 small_prime_bit_length: 50 "
              "bootstrap: 0 multiparty: 1 one_more_level: 0)");
}

TEST(ParameterQueries, LayoutDumpIsEmptyForFlatPresets) {
    const CKKSParameters p(config_of(6, 14, 1));
    // Capture must start before the print and be closed by GetCapturedStdout, since gtest allows
    // one active stdout capture at a time.
    testing::internal::CaptureStdout();
    p.print_moduli_layout();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- Key-switching digits --------------------------------------------------------------

std::vector<std::vector<int32_t>> digit_rows(const std::vector<ModuliPartition>& parts) {
    // Besides collecting the rows, this checks that first_index and count agree with indices. A
    // digit must not be empty, because front() needs an element.
    std::vector<std::vector<int32_t>> rows;
    for (const auto& part : parts) {
        EXPECT_EQ(part.first_index, part.indices.front());
        EXPECT_EQ(part.count, static_cast<int32_t>(part.indices.size()));
        rows.push_back(part.indices);
    }
    return rows;
}

TEST(KeySwitchDigits, MultipartyShortLowestDigit) {
    const CKKSParameters p(config_of(8, 15, 2));
    const int input = p.level_moduli_id(1);
    ASSERT_EQ(p.chain_count(input, false), 7);
    const int key = p.level_moduli_id(p.computed_max_level());
    const auto parts = p.key_switch_partitions(input, key);
    // Seven rows are cut into pairs from the last row down: {5, 6}, {3, 4}, {1, 2}. Row 0 is left
    // alone as the short digit.
    EXPECT_EQ(digit_rows(parts), (std::vector<std::vector<int32_t>>{{0}, {1, 2}, {3, 4}, {5, 6}}));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(p.digit_count(input), 4);
    EXPECT_EQ(p.digit_count(key), 7);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parts[i].moduli_id, input);
        // The key's 13 moduli make 7 digits, and the input's 4 digits line up with the last of
        // them, so numbering starts at 7 - 4 = 3.
        EXPECT_EQ(parts[i].partition_index, 3 + i);
    }
}

TEST(KeySwitchDigits, SingleSpecialPrimeGivesOneRowPerDigit) {
    const CKKSParameters p(config_of(6, 14, 1));
    const int key = p.level_moduli_id(p.key_level());
    const int key_digits = p.digit_count(key);
    for (int l = p.key_level(); l >= 0; --l) {
        const int input = p.level_moduli_id(l);
        const auto parts = p.key_switch_partitions(input, key);
        ASSERT_EQ(static_cast<int>(parts.size()), p.chain_count(input, false));
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].indices, std::vector<int32_t>{static_cast<int32_t>(i)});
        }
        // At level 0 the input has two rows, and they line up with digits 6 and 7 of the key's 8.
        EXPECT_EQ(parts.back().partition_index, key_digits - 1);
    }
}

TEST(KeySwitchDigits, ExtendedBootstrapDigitSizes) {
    const CKKSParameters p21(config_of(21, 16, 4));
    const int twelve = p21.level_moduli_id(10);
    ASSERT_EQ(p21.chain_count(twelve, false), 12);
    // Ten moduli over four special primes round up to three digits.
    EXPECT_EQ(p21.digit_count(twelve), 3);  // counts as 10 moduli
    // Three digits of 5 rows laid from the top row down; the lowest is cut at row 0.
    const auto parts = p21.key_switch_partitions(twelve, p21.level_moduli_id(29));
    EXPECT_EQ(digit_rows(parts), (std::vector<std::vector<int32_t>>{{0, 1}, {2, 3, 4, 5, 6}, {7, 8, 9, 10, 11}}));
    const int top_digits = p21.digit_count(p21.level_moduli_id(29));  // 31 moduli count as 28
    EXPECT_EQ(top_digits, 7);
    EXPECT_EQ(parts.front().partition_index, top_digits - 3);

    const CKKSParameters p22(config_of(22, 16, 4));
    const int top = p22.level_moduli_id(31);
    ASSERT_EQ(p22.chain_count(top, false), 33);
    EXPECT_EQ(p22.digit_count(top), 7);  // 33 moduli count as 28
    std::vector<int32_t> sizes;
    // Holds the first row not yet covered, so a gap or overlap fails at the digit where it begins,
    // and the final 33 proves that no row is left over.
    int32_t next = 0;
    for (const auto& part : p22.key_switch_partitions(top, top)) {
        EXPECT_EQ(part.first_index, next);
        next = part.indices.back() + 1;
        sizes.push_back(part.count);
    }
    EXPECT_EQ(next, 33);
    // Lowest digit (the 7th counted from the top) 5 rows, the 6th and 5th 4, the rest 5.
    EXPECT_EQ(sizes, (std::vector<int32_t>{5, 4, 4, 5, 5, 5, 5}));
}

TEST(KeySwitchDigits, ZeroSpecialPrimesAreRefused) {
    const CKKSParameters p(config_of(1, 13, 0));
    // Construction works without special primes; compared with two of them, the highest level
    // rises from -1 to 2. The digit queries refuse, since the special prime count sets the digit
    // size.
    EXPECT_EQ(p.computed_max_level(), 2);
    EXPECT_THROW(p.digit_count(0), std::invalid_argument);
    EXPECT_THROW(p.key_switch_partitions(0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::fhe
