// link: ostrel_ckks_core
// Bootstrap support of the engine core: the modulus raise writes every centred base-prime coefficient as a
// residue in [0, p) of every key-level prime, also where p is much smaller than the base prime; the
// bootstrap key switch keeps its input and decrypts under the target secret; and the scale constants on
// plain, extended and deferred presets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ckks_core/key_switching_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using test::switching_core;

// Preset 6 at log N 13: the key level's primes have 40 and 41 bits, the base prime 60, so a centred
// coefficient can be 2^19 times a key-level prime.
TEST(RaiseModulus, EveryKeyLevelPrimeGetsTheCentredCoefficientInRange) {
    CKKSEngineCore& c = switching_core(SchemePreset::P6, 13, 1);
    const CKKSParameters& p = c.parameters();
    const int base_id = p.level_moduli_id(-1);
    ASSERT_EQ(p.chain_count(base_id, false), 1);
    const auto q = static_cast<int64_t>(c.context().moduli(base_id, false)[0]);
    ASSERT_EQ(static_cast<uint64_t>(q), p.base_prime());
    const int N = c.context().coeff_count();

    auto x = c.new_unit_ciphertext(data_flag::rescaled | data_flag::complex, base_id, 2);
    std::mt19937_64 rng(9);
    const int64_t edges[] = {0, 1, q - 1, (q - 1) / 2, (q + 1) / 2, q / 2, q / 2 + 1};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < N; ++j)
            x->polynomial(i)->row(0)[j] = j < 7 ? edges[j] : static_cast<int64_t>(rng() % static_cast<uint64_t>(q));
    const auto raised = c.raise_modulus(*x);

    const int t = p.level_moduli_id(p.key_level());
    EXPECT_EQ(raised->moduli_id(), t);
    EXPECT_EQ(raised->flags(), data_flag::complex);
    EXPECT_EQ(raised->polynomial_count(), 2);
    const int rows = p.chain_count(t, false);
    for (int i = 0; i < 2; ++i)
        for (int r = 0; r < rows; ++r) {
            const auto m = static_cast<__int128>(c.context().moduli(t, false)[r]);
            for (int j = 0; j < N; ++j) {
                const int64_t v = x->polynomial(i)->row(0)[j];
                const __int128 centred = v > q / 2 ? static_cast<__int128>(v) - q : v;
                const __int128 want = ((centred % m) + m) % m;
                ASSERT_EQ(raised->polynomial(i)->row(r)[j], static_cast<int64_t>(want))
                    << "polynomial " << i << " row " << r << " word " << j;
            }
        }
    // (q + 1) / 2 is centred to -(q - 1) / 2; (q - 1) / 2 stays.
    const auto m0 = static_cast<__int128>(c.context().moduli(t, false)[0]);
    EXPECT_EQ(raised->polynomial(0)->row(0)[4], static_cast<int64_t>(((-(q - 1) / 2) % m0 + m0) % m0));
    EXPECT_EQ(raised->polynomial(0)->row(0)[3], static_cast<int64_t>(((q - 1) / 2) % m0));
}

// Preset 6, and preset 9 whose compact layout keeps the switch's result in rows of its own basis.
class SwitchKey : public ::testing::TestWithParam<SchemePreset> {};

TEST_P(SwitchKey, KeepsItsInputAndDecryptsUnderTheTargetSecret) {
    CKKSEngineCore& c = switching_core(GetParam(), GetParam() == SchemePreset::P9 ? 14 : 13, 1);
    const int level = c.parameters().key_level();
    const auto from = c.create_secret_key(level);
    const auto to = c.create_secret_key(level);
    const auto public_key = c.create_public_key(*from, level);
    const auto key = c.create_key_switching_key(*from, *to, level);
    const auto values = test::random_reals(c.context().slot_count(), 1.0, 4);
    const auto x = test::fresh_ciphertext(c, *public_key, values, level);
    const auto before = c.clone_ciphertext(*x);

    const auto switched = c.switch_key(*x, *key);
    test::expect_same_words(c, *before, *x, "input");
    EXPECT_EQ(switched->flags(), x->flags());
    EXPECT_EQ(switched->moduli_id(), x->moduli_id());
    // A fresh public-key text plus one switch reach about 2^-18 in the worst slot here; rows read outside
    // the switch's basis give errors near 1.
    EXPECT_LT(test::max_error(values, c.decode(*c.decrypt(*switched, *to))), 0x1p-16);
}

INSTANTIATE_TEST_SUITE_P(Presets, SwitchKey, ::testing::Values(SchemePreset::P6, SchemePreset::P9));

// With the full slot count g = 0; with a quarter of it the slot vector repeats four times and the slot
// scale multiplier shrinks by four.
TEST(BootstrapConstants, PlainPreset) {
    CKKSEngineCore& c = switching_core(SchemePreset::P6, 13, 1);
    const CKKSParameters& p = c.parameters();
    const long double u = c.context().level_scale(p.key_level());
    const auto base = static_cast<long double>(p.base_prime());
    EXPECT_EQ(CKKSEngineCore::mod_raise_factor(), 16384);
    EXPECT_EQ(c.slot_scale_multiplier(), std::llround(static_cast<double>(u) / static_cast<double>(p.base_prime())));
    EXPECT_EQ(c.deferred_rescale_correction(), 1.0);
    EXPECT_EQ(c.base_prime_scale_ratio(), static_cast<double>(base / c.context().rescaled_level_scale(0)));
    EXPECT_EQ(c.mod_raise_scale_ratio(), c.base_prime_scale_ratio());
    EXPECT_EQ(c.lossy_bootstrap_multiplier(),
              std::llround(static_cast<double>(p.base_prime()) / (p.default_scale() * 4.0)));

    CKKSEngineCore& quarter = switching_core(SchemePreset::P6, 13, 1, 10);
    EXPECT_LE(std::llabs(4 * quarter.slot_scale_multiplier() - c.slot_scale_multiplier()), 2);
}

// Extended presets divide the base-prime scale ratio by 2^42 (21) or 2^28 (22, deferred); the deferred
// preset folds the slot scale multiplier into the modulus raise ratio and corrects by U(L_key - 1).
TEST(BootstrapConstants, ExtendedAndDeferredPresets) {
    CKKSEngineCore& extended = switching_core(SchemePreset::P21, 16, 4);
    const auto ratio = [](CKKSEngineCore& c, int bits) {
        return static_cast<double>(static_cast<long double>(c.parameters().base_prime()) /
                                   (c.context().rescaled_level_scale(0) * std::ldexp(1.0L, bits)));
    };
    EXPECT_EQ(extended.base_prime_scale_ratio(), ratio(extended, 42));
    EXPECT_EQ(extended.deferred_rescale_correction(), 1.0);
    EXPECT_EQ(extended.mod_raise_scale_ratio(), extended.base_prime_scale_ratio());

    CKKSEngineCore& deferred = switching_core(SchemePreset::P22, 16, 4);
    const CKKSParameters& p = deferred.parameters();
    EXPECT_EQ(deferred.base_prime_scale_ratio(), ratio(deferred, 28));
    EXPECT_EQ(deferred.mod_raise_scale_ratio(),
              deferred.base_prime_scale_ratio() * static_cast<double>(deferred.slot_scale_multiplier()));
    const long double a = static_cast<long double>(p.base_prime()) * std::ldexp(1.0L, 90) / 4398052147201.0L;
    EXPECT_EQ(deferred.deferred_rescale_correction(),
              static_cast<double>(deferred.context().level_scale(p.key_level() - 1) / a));
}

}  // namespace
}  // namespace ostrel::fhe
