// link: ostrel_ckks_core
// Relinearization with several special primes on the larger rings: preset 6 at log N 15 with two special
// primes, and the bootstrapping parameters (preset 7, log N 16, four special primes, digits of four rows).
// relinearize(multiply(a, b)) then rescale decodes to a b within 2^-18 for |a|, |b| <= 1. With
// OSTREL_HEAVY_TESTS=1, preset 21 switches keys on its bootstrapping levels above the user's 14.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ckks_core/key_switching_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

struct Ring {
    SchemePreset preset;
    int log_n;
    int specials;
};

class LargeRingRelinearization : public ::testing::TestWithParam<Ring> {};

TEST_P(LargeRingRelinearization, ProductDecodes) {
    CKKSEngineCore& c = test::switching_core(GetParam().preset, GetParam().log_n, GetParam().specials);
    const int level = c.parameters().key_level();
    const auto secret = c.create_secret_key(level);
    const auto public_key = c.create_public_key(*secret, level);
    const auto key = c.create_relinearization_key(*secret, level);
    const int n = c.context().slot_count();
    const auto a = test::random_reals(n, 1.0, 11), b = test::random_reals(n, 1.0, 12);
    std::vector<double> ab(n);
    for (int i = 0; i < n; ++i) ab[i] = a[i] * b[i];
    const auto product = c.multiply(*c.ntt_ciphertext(*test::fresh_ciphertext(c, *public_key, a, level)),
                                    *c.ntt_ciphertext(*test::fresh_ciphertext(c, *public_key, b, level)));
    const auto decoded = c.decode(*c.decrypt(*c.rescale(*c.relinearize(*product, *key)), *secret));
    EXPECT_LT(test::max_error(ab, decoded), 0x1p-18);
}

INSTANTIATE_TEST_SUITE_P(SeveralSpecialPrimes, LargeRingRelinearization,
                         ::testing::Values(Ring{SchemePreset::P6, 15, 2}, Ring{SchemePreset::P7, 16, 4}),
                         [](const auto& info) {
                             return "logN" + std::to_string(info.param.log_n) + "_K" +
                                    std::to_string(info.param.specials);
                         });

// Preset 21 keys at level 29 switch texts of every level: from level 15 up the key basis holds a digit of
// three 54-bit primes over a 40-bit one, which once sent every such switch to garbage (NaN, or errors of
// 2^180 and more). A product of |a|, |b| <= 1 relinearized and rescaled there decodes within 2^-30, and a
// conjugation within 2^-28 (about 2^-37 and 2^-31.5 come out at the scale 2^54 of these levels). Level 14,
// at the scale 2^40 of the user's levels, is the reference: the product within 2^-18 and the conjugation
// within 2^-16 (its switch adds about 2^22.5 on the slots at every level, 2^-17.5 at that scale). Heavy:
// the log N 16 keys take about 1 GB.
TEST(ExtendedLevelsKeySwitching, AboveTheUserMaxLevel) {
    const char* flag = std::getenv("OSTREL_HEAVY_TESTS");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    CKKSEngineCore& c = test::switching_core(SchemePreset::P21, 16, 4);
    const int key_level = c.parameters().key_level();
    ASSERT_EQ(key_level, 29);
    const auto secret = c.create_secret_key(key_level);
    const auto public_key = c.create_public_key(*secret, key_level);
    const auto relinearization = c.create_relinearization_key(*secret, key_level);
    const auto conjugation = c.create_conjugation_key(*secret, key_level);
    const int n = c.context().slot_count();
    const auto a = test::random_reals(n, 1.0, 21), b = test::random_reals(n, 1.0, 22);
    std::vector<double> ab(n);
    for (int i = 0; i < n; ++i) ab[i] = a[i] * b[i];
    struct Case {
        int level;
        double product_bound;
        double conjugation_bound;
    };
    for (const Case& k : {Case{14, 0x1p-18, 0x1p-16}, Case{16, 0x1p-30, 0x1p-28}, Case{20, 0x1p-30, 0x1p-28},
                          Case{29, 0x1p-30, 0x1p-28}}) {
        SCOPED_TRACE("level " + std::to_string(k.level));
        const auto x = test::fresh_ciphertext(c, *public_key, a, k.level);
        const auto y = test::fresh_ciphertext(c, *public_key, b, k.level);
        const auto product = c.multiply(*c.ntt_ciphertext(*x), *c.ntt_ciphertext(*y));
        const auto decoded = c.decode(*c.decrypt(*c.rescale(*c.relinearize(*product, *relinearization)), *secret));
        EXPECT_LT(test::max_error(ab, decoded), k.product_bound);
        // Real values: their conjugates are themselves.
        const auto conjugated = c.decode(*c.decrypt(*c.conjugate(*x, *conjugation), *secret));
        EXPECT_LT(test::max_error(a, conjugated), k.conjugation_bound);
    }
}

}  // namespace
}  // namespace ostrel::fhe
