// link: ostrel_gl
#include "ostrel/gl/morvo_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

// Builds the parameter object from default, named-tier and hand-set configurations and checks the
// prime chain and the lookups derived from it. The accepted cases read the chain directly and test
// its length, its primality and its residues, while the level and digit cases translate between
// moduli ids, levels and chain counts. Refused configurations go through one helper that turns the
// constructor's invalid_argument into its message and gives an empty string when construction
// succeeds. Any other exception type passes through the helper and fails the test.
std::string parameter_error(const MorvoConfig& config) {
    try {
        MorvoParameters p(config);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

TEST(MorvoParameters, DefaultChain) {
    const MorvoParameters p{MorvoConfig{}};
    EXPECT_EQ(p.scale_prime_count(), 7);
    EXPECT_EQ(p.computed_max_level(), 6);
    EXPECT_EQ(p.max_level(), 6);
    ASSERT_EQ(p.prime_chain().size(), 9u);
    EXPECT_EQ(p.chain_count(0), 8);
    EXPECT_EQ(p.chain_count(0, true), 9);
    // The last id keeps two moduli, the base prime at index 7 and the final prime at index 8,
    // although its plain chain count is 1.
    EXPECT_EQ(p.moduli_values(7), (std::vector<uint64_t>{p.prime_chain()[7], p.prime_chain()[8]}));
    // Levels run against ids as level = 6 - id, so id 7 gives -1: no scale prime is left.
    EXPECT_EQ(p.level_of_moduli_id(7), -1);
    EXPECT_EQ(p.chain_count(7), 1);  // the base prime alone
    EXPECT_EQ(p.level_moduli_id(-1), 7);
    EXPECT_EQ(p.level_moduli_id(6), 0);
    // The flag raises the level by one: id 3 is level 3 without it and 4 with it. Id 0 would
    // become 7, above the maximum of 6, which is why that call throws below.
    EXPECT_EQ(p.level_of_moduli_id(3, true), 4);
    EXPECT_EQ(p.rescale_moduli_id(6), 7);
    EXPECT_EQ(p.chain_offset(0, 7), 7);
    EXPECT_EQ(p.default_scale(), 0x1p40);
    EXPECT_EQ(p.cuda_grid_size_multiplier(), 32);
    EXPECT_EQ(p.limb_size(), 526336);
    // Id 7 is the end of the chain, so there is no next id to rescale to.
    EXPECT_THROW(p.rescale_moduli_id(7), std::out_of_range);
    EXPECT_THROW(p.level_of_moduli_id(0, true), std::out_of_range);
    EXPECT_THROW(p.level_moduli_id(7), std::out_of_range);
    EXPECT_THROW(p.chain_count(8), std::out_of_range);
    EXPECT_THROW(p.moduli_values(-1), std::out_of_range);

    // The top factor is exactly 1; with primes near 2^40 every factor stays near 1.
    const std::vector<double> f = p.level_scale_factors();
    // One factor for each level from 0 to 6; the size must hold before f[6] is read.
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[6], 1.0);
    for (double v : f) EXPECT_NEAR(v, 1.0, 1e-3);
}

TEST(MorvoParameters, TierChainsArePrimesOfTheGLForm) {
    struct Tier {
        const char* name;
        int32_t scale_primes, total;
    };
    for (const Tier& t :
         {Tier{"iron5", 2, 4}, Tier{"iron9", 2, 4}, Tier{"iron11", 2, 4}, Tier{"bronze6", 7, 9}, Tier{"bronze10", 7, 9},
          Tier{"bronze12", 7, 9}, Tier{"silver7", 17, 20}, Tier{"gold8", 36, 41}}) {
        const MorvoParameters p{MorvoConfig::from_tier_name(t.name)};
        EXPECT_EQ(p.scale_prime_count(), t.scale_primes) << t.name;
        ASSERT_EQ(static_cast<int32_t>(p.prime_chain().size()), t.total) << t.name;
        // When 2 * width and depth_length - 1 are both powers of two, the larger is a multiple of
        // the smaller, so one modulus covers both conditions. Width 8 with depth length 5 gives 5
        // * max(16, 4) = 80.
        const uint64_t m = uint64_t(p.depth_length()) * std::max<uint64_t>(2 * p.width(), p.depth_length() - 1);
        for (int32_t i = 0; i < t.total; ++i) {
            const uint64_t q = p.prime_chain()[i];
            EXPECT_EQ(q % m, 1u) << t.name << " " << i;
            EXPECT_TRUE(is_prime(q)) << t.name << " " << i;
            // Bit length of q. A prime just above 2^40 has 41 bits and one just below has 40,
            // hence the tolerance of 1.
            const int bits = 64 - __builtin_clzll(q);
            // Order matters here: the scale primes fill the front of the chain and the 60-bit
            // primes follow them.
            EXPECT_NEAR(bits, i < t.scale_primes ? 40 : 60, 1) << t.name << " " << i;
        }
    }
}

TEST(MorvoParameters, SmallShapes) {
    struct Shape {
        SchemePreset preset;
        int32_t log_width, log_depth_count, scale_primes;
    };
    // (4, 4, 4), (4, 8, 8) under preset 14; (16, 16, 16), (256, 2, 2) under preset 26.
    for (const Shape& s : {Shape{SchemePreset::P14, 3, 2, 7}, Shape{SchemePreset::P14, 4, 2, 7},
                           Shape{SchemePreset::P26, 5, 4, (620 - 120) / 40}, Shape{SchemePreset::P26, 2, 8, 12}}) {
        MorvoConfig c;
        c.scheme_preset = s.preset;
        c.log_width = s.log_width;
        c.log_depth_count = s.log_depth_count;
        c.validate();
        const MorvoParameters p(c);
        EXPECT_EQ(p.scale_prime_count(), s.scale_primes) << s.log_width;
        const uint64_t m = uint64_t(p.depth_length()) * std::max<uint64_t>(2 * p.width(), p.depth_length() - 1);
        for (const uint64_t q : p.prime_chain()) {
            EXPECT_EQ(q % m, 1u) << s.log_width;
            EXPECT_TRUE(is_prime(q));
        }
    }
}

TEST(MorvoParameters, UnsupportedConfigurations) {
    const std::string unsupported = "Morvo Parameters: unsupported config.";
    MorvoConfig c;
    c.log_width = 5;  // log coeff count 13: 214 bits
    c.special_prime_count = 4;
    EXPECT_EQ(parameter_error(c), unsupported);  // (214 - 300) / 40 = -2
    // The width of 5 is still set from the case above. A quotient of zero is refused just like a
    // negative one.
    c.special_prime_count = 2;
    EXPECT_EQ(parameter_error(c), unsupported);  // (214 - 180) / 40 = 0
    // Starting again from the defaults keeps earlier settings from causing the refusal.
    c = MorvoConfig{};
    c.depth_cyclotomic_index = 6;
    c.log_width = 10;  // no (10, 6) budget
    EXPECT_EQ(parameter_error(c), unsupported);
    c = MorvoConfig{};
    c.scheme_preset = static_cast<SchemePreset>(2);  // not in the preset table: no small primes
    EXPECT_EQ(parameter_error(c), unsupported);
    c = MorvoConfig{};
    c.scheme_preset = SchemePreset::P9;  // 60-bit small primes
    EXPECT_EQ(parameter_error(c), unsupported);
    c = MorvoConfig{};
    c.special_prime_count = 0;  // never validated: refused, not divided by
    EXPECT_EQ(parameter_error(c), unsupported);
}

TEST(MorvoParameters, DigitsCountFromTheEndOfTheBasis) {
    MorvoConfig c;
    c.log_width = 7;
    c.special_prime_count = 3;  // budget 868: a = 15, 16 chain primes
    const MorvoParameters p(c);
    // 868 bits less four 60-bit primes leaves 628, and 628 / 40 truncates to 15. The ids below are
    // computed from the resulting 16 primes, so a wrong count must stop the test here.
    ASSERT_EQ(p.scale_prime_count(), 15);
    const int32_t id = 16 - 8;       // chain count 8
    const int32_t key_id = 16 - 11;  // chain count 11
    ASSERT_EQ(p.chain_count(id), 8);
    ASSERT_EQ(p.chain_count(key_id), 11);
    // Eight primes in digits of three round up to 3 digits.
    EXPECT_EQ(p.digit_count(id), 3);
    const std::vector<ModuliPartition> digits = p.moduli_partitions(id, key_id);
    // Since 8 = 2 + 3 + 3, the short digit comes first. Digits are numbered from 1, and their
    // start and indices count within the basis of the given id, not from the head of the whole
    // chain.
    const std::vector<ModuliPartition> expected = {
        {id, 1, 0, 2, {0, 1}},
        {id, 2, 2, 3, {2, 3, 4}},
        {id, 3, 5, 3, {5, 6, 7}},
    };
    EXPECT_EQ(digits, expected);
    // A basis that divides evenly has no short digit.
    EXPECT_EQ(p.moduli_partitions(13, 13).size(), 1u);
    // Id 13 leaves 16 - 13 = 3 primes, exactly one full digit.
    EXPECT_EQ(p.moduli_partitions(13, 13)[0].indices, (std::vector<int32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace ostrel::fhe
