// link: ostrel_ckks_core
// What every level of every parameter set can hold: a text of level l holds values below
// Q_(l-1) / (2 scale_l), Q_(l-1) the product of the basis it keeps after its rescale and scale_l its
// rescaled scale. The nominal bound uses the primes' nominal bit lengths and the default scale
// (2^(19 + 40 l) for the 40-bit presets, 2^(59 + 100 l) for multiparty); the bootstrap presets'
// scales follow their designs, so theirs is the nearest power of two. The chains that keep their
// table primes are compared with digests of their primes and scales as they were before the deep
// chains changed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ostrel/ckks/core/level_scales.h"
#include "ostrel/params/chain_layout.h"
#include "ostrel/params/prime_chain.h"

namespace ostrel::fhe {
namespace {

struct Set {
    int preset, log_n, special;
};

CKKSConfig config_of(const Set& s) {
    CKKSConfig c;
    c.scheme_preset = static_cast<SchemePreset>(s.preset);
    c.log_coeff_count = s.log_n;
    c.special_prime_count = s.special;
    return c;
}

// Every configuration that validates and has at least one level: the flat presets at every ring
// and special prime count, the compact preset 9 at its table's keys, the bootstrap presets with the
// special primes their factories give.
std::vector<Set> enumerate_sets() {
    std::vector<Set> sets;
    auto add = [&](Set s) {
        const CKKSConfig c = config_of(s);
        try {
            c.validate();
            if (CKKSParameters(c).computed_max_level() < 0) return;
        } catch (const std::exception&) {
            return;
        }
        sets.push_back(s);
    };
    for (int preset : {1, 6, 8, 9, 13, 26})
        for (int log_n = 13; log_n <= 17; ++log_n)
            for (int special = 0; special <= max_special_prime_count; ++special) add({preset, log_n, special});
    for (int preset : {3, 7, 21, 22, 23, 24, 27}) add({preset, 16, 4});
    for (int special : {4, 5, 6}) add({28, 16, special});
    return sets;
}

const std::vector<Set>& admitted_sets() {
    static const std::vector<Set> sets = enumerate_sets();
    return sets;
}

// log2 of the bound of every level and of its nominal value, and log2 of the scale and its nominal
// value, level 0 first.
struct LevelBound {
    double bound, nominal_bound, scale, nominal_scale;
};

std::vector<LevelBound> level_bounds(const CKKSParameters& p) {
    const LevelScaleTables t = level_scale_tables(p);
    const int top = p.computed_max_level();
    std::vector<LevelBound> bounds;
    for (int l = 0; l <= top; ++l) {
        const int32_t id = p.level_moduli_id(l - 1);
        const std::vector<uint64_t> moduli = p.moduli_values(id);
        double log_q = 0, nominal_q = 0;
        for (int32_t i = 0; i < p.chain_count(id, false); ++i) {
            const double bits = std::log2(static_cast<double>(moduli[i]));
            log_q += bits;
            nominal_q += std::round(bits);
        }
        const auto scale = static_cast<double>(std::log2(t.rescaled[top - l]));
        const double nominal_scale = p.bootstrap() ? std::round(scale) : p.scale_bit_length();
        bounds.push_back({log_q - 1 - scale, nominal_q - 1 - nominal_scale, scale, nominal_scale});
    }
    return bounds;
}

TEST(ChainBounds, EveryLevelHoldsItsNominalBound) {
    const std::vector<Set>& sets = admitted_sets();
    ASSERT_EQ(sets.size(), 280u);
    for (const Set& s : sets) {
        const CKKSParameters p(config_of(s));
        const std::vector<LevelBound> bounds = level_bounds(p);
        for (size_t l = 0; l < bounds.size(); ++l) {
            const LevelBound& b = bounds[l];
            ASSERT_TRUE(std::isfinite(b.scale) && std::isfinite(b.bound))
                << "preset " << s.preset << " log N " << s.log_n << " special " << s.special << " level " << l;
            // Within one bit of the nominal bound, and the scale (the precision) within one bit of
            // its nominal value.
            EXPECT_GE(b.bound, b.nominal_bound - 1.0)
                << "preset " << s.preset << " log N " << s.log_n << " special " << s.special << " level " << l;
            EXPECT_LE(std::fabs(b.scale - b.nominal_scale), 1.0)
                << "preset " << s.preset << " log N " << s.log_n << " special " << s.special << " level " << l;
        }
    }
}

// The deep chains keep their scales within a hundredth of a bit of the default scale (the
// closest-product rule on 2N = 2^18 candidates), the lowest level included.
TEST(ChainBounds, DeepChainsStayWithinAHundredthOfABit) {
    int deep = 0;
    for (const Set& s : admitted_sets()) {
        const CKKSConfig c = config_of(s);
        if (!deep_chain_primes(c, build_chain_layout(c))) continue;
        ++deep;
        const CKKSParameters p(c);
        for (const LevelBound& b : level_bounds(p)) {
            EXPECT_LE(std::fabs(b.scale - b.nominal_scale), 0.01)
                << "preset " << s.preset << " special " << s.special;
        }
    }
    // Presets 1, 6, 13 and 26 with up to 14 special primes, multiparty with up to 11.
    EXPECT_EQ(deep, 15 + 14 + 15 + 15 + 12);
}

uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

// The primes of the chain, then the ten bytes of every rescaled and every unrescaled scale.
uint64_t digest_of(const CKKSParameters& p) {
    const LevelScaleTables t = level_scale_tables(p);
    uint64_t h = 14695981039346656037ull;
    for (uint64_t q : p.primes()) h = fnv1a(h, &q, sizeof q);
    for (const auto* table : {&t.rescaled, &t.unrescaled})
        for (long double v : *table) h = fnv1a(h, &v, 10);
    return h;
}

// Every set that held its nominal bounds before the deep chains changed, grouped by preset and ring:
// the digest of the digests of its special prime counts, in the order listed.
struct Recorded {
    int preset, log_n;
    std::vector<int> specials;
    uint64_t digest;
};

const Recorded kRecorded[] = {
    {1, 13, {0, 1}, 0x09742c5982d36296ull},
    {1, 14, {0, 1, 2, 3, 4, 5}, 0x4691eb6ced061d41ull},
    {1, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x08b9046ddce5ab09ull},
    {1, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x8e082d42fd4e8346ull},
    {1, 17, {15, 16}, 0x87a4fc81efbe798dull},
    {3, 16, {4}, 0x0f18098c365d9f4full},
    {6, 13, {1, 2}, 0xae50f0ad055d88e8ull},
    {6, 14, {1, 2, 3, 4, 5, 6}, 0xa21adbbe64abc2bdull},
    {6, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0xf91d3b782dd3c6e0ull},
    {6, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x5c7e0a4d957e6b1bull},
    {6, 17, {15, 16}, 0x63567b57592555d6ull},
    {7, 16, {4}, 0xff36a6fa35b82770ull},
    {8, 14, {0, 1, 2}, 0xa042280b8e55a5ebull},
    {8, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0xc7e5ef98fad0f2c7ull},
    {8, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0xc203fb5b0800ca3dull},
    {8, 17, {12, 13, 14, 15, 16}, 0x9d5cc2390824e337ull},
    {9, 13, {1}, 0xcbfadbc3e6b33dc5ull},
    {9, 14, {1}, 0x670911d8787463f0ull},
    {9, 15, {2}, 0x6a88d61d2989d737ull},
    {9, 16, {4}, 0xd89816d6f0482997ull},
    {13, 13, {0, 1}, 0x09742c5982d36296ull},
    {13, 14, {0, 1, 2, 3, 4, 5}, 0x4691eb6ced061d41ull},
    {13, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x08b9046ddce5ab09ull},
    {13, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x8e082d42fd4e8346ull},
    {13, 17, {15, 16}, 0x87a4fc81efbe798dull},
    {21, 16, {4}, 0x964f83590f0510e3ull},
    {22, 16, {4}, 0xc032e0a4dc07f024ull},
    {23, 16, {4}, 0x479a075352be1b9bull},
    {24, 16, {4}, 0xfce7b2e87e1d27b5ull},
    {26, 13, {0, 1}, 0x09742c5982d36296ull},
    {26, 14, {0, 1, 2, 3, 4, 5}, 0x4691eb6ced061d41ull},
    {26, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x08b9046ddce5ab09ull},
    {26, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x8e082d42fd4e8346ull},
    {26, 17, {15, 16}, 0x87a4fc81efbe798dull},
    {27, 16, {4}, 0xa8ac45c9e11f87daull},
    {28, 16, {4, 5, 6}, 0xc9e53a3bccb9cb7bull},
};

TEST(ChainBounds, SetsThatHeldTheirBoundsKeepTheirPrimesAndScales) {
    size_t kept = 0;
    for (const Recorded& r : kRecorded) {
        uint64_t h = 14695981039346656037ull;
        for (int special : r.specials) {
            const Set s{r.preset, r.log_n, special};
            const CKKSConfig c = config_of(s);
            EXPECT_FALSE(deep_chain_primes(c, build_chain_layout(c))) << r.preset << " " << r.log_n << " " << special;
            const uint64_t d = digest_of(CKKSParameters(c));
            h = fnv1a(h, &d, sizeof d);
            ++kept;
        }
        EXPECT_EQ(h, r.digest) << "preset " << r.preset << " log N " << r.log_n;
    }
    // The others are exactly the deep chains.
    EXPECT_EQ(kept + 15 + 14 + 15 + 15 + 12, admitted_sets().size());
}

// A stored header names preset, ring and special primes; the deep chains are told apart by them alone.
TEST(ChainBounds, HeaderFieldsNameTheDeepChains) {
    for (const Set& s : admitted_sets()) {
        const CKKSConfig c = config_of(s);
        EXPECT_EQ(deep_chain_primes(c.scheme_preset, s.log_n, s.special), deep_chain_primes(c, build_chain_layout(c)))
            << s.preset << " " << s.log_n << " " << s.special;
    }
    EXPECT_TRUE(deep_chain_primes(SchemePreset::P6, 17, 6));
    EXPECT_FALSE(deep_chain_primes(SchemePreset::P6, 17, 15));
    EXPECT_FALSE(deep_chain_primes(SchemePreset::P8, 17, 12));
    // Bytes no engine writes.
    EXPECT_FALSE(deep_chain_primes(SchemePreset::P6, 17, 200));
    EXPECT_FALSE(deep_chain_primes(SchemePreset::P6, 255, 6));
    EXPECT_FALSE(deep_chain_primes(static_cast<SchemePreset>(200), 17, 6));
}

}  // namespace
}  // namespace ostrel::fhe
