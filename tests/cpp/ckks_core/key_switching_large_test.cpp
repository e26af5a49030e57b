// link: ostrel_ckks_core
// Relinearization with several special primes on the larger rings: preset 6 at log N 15 with two special
// primes, and the bootstrapping parameters (preset 7, log N 16, four special primes, digits of four rows).
// relinearize(multiply(a, b)) then rescale decodes to a b within 2^-18 for |a|, |b| <= 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ckks_core/key_switching_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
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

}  // namespace
}  // namespace ostrel::fhe
