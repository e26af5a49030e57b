// link: ostrel_ckks_core
// Keys, encryption and decryption under the compact (Flex) layouts: the secret key lifted through the
// full key basis, the public key stored in the rows of its NTT form, and the products with a key formed
// in the NTT form of a text's key basis and brought back by a mod down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using Case = test::CompactCase;

// One "cpu" core with its keys per configuration for the whole binary.
struct Keyed {
    std::unique_ptr<CKKSEngineCore> core;
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<PublicKey> pub;
};

Keyed& keyed_for(const Case& c) {
    static std::map<std::tuple<int, int, int>, Keyed> all;
    Keyed& k = all[{static_cast<int>(c.preset), c.log_n, c.special}];
    if (!k.core) {
        k.core = test::new_core(c);
        const int32_t top = k.core->parameters().computed_max_level();
        k.secret = k.core->create_secret_key(top);
        k.pub = k.core->create_public_key(*k.secret, top);
    }
    return k;
}

// Preset 9 at log N 13 has no power-of-two modulus at all; at log N 14 every level is walked. The
// bootstrap presets (log N 16) take the top level, the first level below it led by a power of two of
// another exponent, the first level whose key basis widens its power of two, and level 0.
const Case kCases[] = {{SchemePreset::P9, 13, 1},
                       {SchemePreset::P9, 14, 1},
                       {SchemePreset::P23, 16, 4},
                       {SchemePreset::P24, 16, 4},
                       {SchemePreset::P27, 16, 4}};

std::vector<int32_t> levels_of(const CKKSEngineCore& core) {
    const CKKSParameters& p = core.parameters();
    const int32_t top = p.computed_max_level();
    std::vector<int32_t> levels;
    if (core.context().log_coeff_count() <= 14) {
        for (int32_t l = top; l >= 0; --l) levels.push_back(l);
        return levels;
    }
    levels.push_back(top);
    const int32_t top_exponent = p.flex_bit_length(p.level_moduli_id(top));
    bool other_exponent = false;
    bool widened = false;
    for (int32_t l = top - 1; l > 0; --l) {
        const int32_t id = p.level_moduli_id(l);
        const int32_t s = p.flex_bit_length(id);
        const bool first_other = !other_exponent && s > 0 && s != top_exponent;
        const bool first_widened = !widened && p.key_moduli_id(id) != id;
        if (first_other || first_widened) levels.push_back(l);
        other_exponent = other_exponent || first_other;
        widened = widened || first_widened;
    }
    levels.push_back(0);
    return levels;
}

class CompactEncryption : public testing::TestWithParam<Case> {
protected:
    Keyed& keyed() { return keyed_for(GetParam()); }
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return "P" + std::to_string(static_cast<int>(info.param.preset)) + "_N" + std::to_string(info.param.log_n);
}

// The coefficients of a secret key read back from its coefficient basis: one signed row, the same on
// every row of the basis (power-of-two rows holding the non-negative residues).
std::vector<int64_t> secret_coefficients(CKKSEngineCore& c, const SecretKey& secret) {
    const CKKSParameters& p = c.parameters();
    const int32_t top = p.computed_max_level();
    const int32_t f = c.level_full_key_moduli_id(top);
    const int32_t n = c.level_full_key_ntt_moduli_id(top);
    EXPECT_EQ(secret.moduli_id(), n);
    auto copy = c.new_secret_key(secret.flags(), n, 1);
    c.copy_rows(c.view(secret, 0), c.view(*copy, 0), c.chain_count_of(*copy), 0, 0);
    ResiduePolynomial* coefficients = c.view_at(*copy, 0, f);
    c.intt_polynomial(c.view(*copy, 0), coefficients, f);
    const int32_t rows = p.chain_count(f, true);
    const std::vector<int64_t> reference = test::centred_row(c, coefficients, f, rows - 1);
    for (int32_t r = 0; r < rows; ++r) {
        SCOPED_TRACE(r);
        const auto q = static_cast<int64_t>(c.context().moduli(f, false)[r]);
        int64_t mismatches = 0;
        for (size_t j = 0; j < reference.size(); ++j) {
            const int64_t want = reference[j] < 0 ? q + reference[j] : reference[j];
            mismatches += static_cast<int64_t>(coefficients->row(r)[j]) % q != want;
        }
        EXPECT_EQ(mismatches, 0);
    }
    return reference;
}

// The random secret key is ternary; a sparse one of weight 64 has exactly 64 coefficients +-1.
TEST_P(CompactEncryption, SecretKeysAreTernaryOnEveryRow) {
    Keyed& k = keyed();
    CKKSEngineCore& c = *k.core;
    for (int64_t v : secret_coefficients(c, *k.secret)) ASSERT_LE(std::abs(v), 1);
    auto sparse = c.create_sparse_secret_key(64, c.parameters().computed_max_level());
    int nonzero = 0;
    for (int64_t v : secret_coefficients(c, *sparse)) {
        ASSERT_LE(std::abs(v), 1);
        nonzero += v != 0;
    }
    EXPECT_EQ(nonzero, 64);
}

// Encode, encrypt with the public and with the secret key, decrypt and decode: within 2^-20 absolute of
// values in [-1, 1], at rescaled and unrescaled scales. The public-key mask u has coefficients in
// {0, 1}: its mean multiplies the key's error by about 2N / pi at the slots closest to 1, so at the
// 40-bit scales of the bootstrap presets' lower levels (N = 2^16) a public-key encryption is held to
// 2^(log N + 10) / scale (2^-14) instead.
TEST_P(CompactEncryption, RoundTripWithPublicAndSecretKey) {
    Keyed& k = keyed();
    CKKSEngineCore& c = *k.core;
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    const auto values = test::random_reals(slots, 1.0, 31);
    const double bound = std::ldexp(1.0, -20);
    const int32_t top = c.parameters().computed_max_level();
    for (int32_t l : levels_of(c)) {
        for (bool rescaled : {true, false}) {
            if (rescaled && l == 0) continue;
            // At log N 16 one form per level: unrescaled at the top and at level 0, rescaled between.
            if (c.context().log_coeff_count() > 14 && rescaled != (l != top && l != 0)) continue;
            SCOPED_TRACE(testing::Message() << "level " << l << (rescaled ? " rescaled" : " unrescaled"));
            auto pt = c.encode(values, l, false, rescaled);
            const long double scale = rescaled ? c.context().rescaled_level_scale(l) : c.context().level_scale(l);
            const double public_bound =
                std::max(bound, static_cast<double>(std::ldexp(1.0L, c.context().log_coeff_count() + 10) / scale));
            auto public_ct = c.encrypt(*pt, *k.pub);
            EXPECT_EQ(public_ct->moduli_id(), pt->moduli_id());
            EXPECT_LT(test::max_abs_error(values, c.decode(*c.decrypt(*public_ct, *k.secret))), public_bound);
            auto secret_ct = c.encrypt_with_secret_key(*pt, *k.secret);
            EXPECT_LT(test::max_abs_error(values, c.decode(*c.decrypt(*secret_ct, *k.secret))), bound);
        }
    }
}

// The decryption of a secret-key encryption differs from the plaintext by the Gaussian error alone on
// every odd row of a level whose key basis is its own basis (no mod down in between).
TEST_P(CompactEncryption, SecretKeyEncryptionNoiseIsTheError) {
    Keyed& k = keyed();
    CKKSEngineCore& c = *k.core;
    const CKKSParameters& p = c.parameters();
    const int32_t l = p.computed_max_level();
    const int32_t m = p.level_moduli_id(l);
    ASSERT_EQ(p.key_moduli_id(m), m);
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    auto pt = c.encode(test::random_reals(slots, 1.0, 7), l, false, false);
    auto decrypted = c.decrypt(*c.encrypt_with_secret_key(*pt, *k.secret), *k.secret);
    auto difference = c.new_unit_plaintext(0, m, 1);
    const int32_t rows = p.chain_count(m, false);
    c.mont_sub_reduce(c.view(*decrypted, 0), c.view(*pt, 0), c.view(*difference, 0), m, rows);
    const std::vector<int64_t> error = test::centred_row(c, c.view(*difference, 0), m, rows - 1);
    for (int64_t v : error) ASSERT_LE(std::abs(v), 31);
    for (int32_t r = p.is_flex(m) ? 1 : 0; r < rows; ++r)
        EXPECT_EQ(test::centred_row(c, c.view(*difference, 0), m, r), error) << "row " << r;
}

// Multiply two encryptions and rescale the three-polynomial product at every level down the chain
// (each level's operands freshly encrypted): the product decrypts with s and s^2 to within 2^-20 of the
// exact product, and after the rescale (which walks the power-of-two steps of the level) within
// 2^-20 or, at the scales below 2^44, 2^(log N + 11) / S(l - 1): the rounding of the rescale reaches
// the s^2 term, whose coefficients grow like sqrt(N). The typical maximum over 2^15 slots is near
// 2^(log N + 10) / S; the extra bit covers the tail of fresh random keys (about one run in twenty
// went past 2^(log N + 10) / S).
TEST_P(CompactEncryption, MultiplyAndRescaleAtEveryLevel) {
    Keyed& k = keyed();
    CKKSEngineCore& c = *k.core;
    const CKKSParameters& p = c.parameters();
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    std::vector<int32_t> levels = levels_of(c);
    // At log N 16 the first level below the top led by a power of two of another exponent.
    if (c.context().log_coeff_count() > 14) levels = {levels.at(1)};
    for (int32_t l : levels) {
        if (l == 0) continue;
        SCOPED_TRACE(l);
        const auto x = test::random_reals(slots, 1.0, 50 + l);
        const auto y = test::random_reals(slots, 1.0, 90 + l);
        std::vector<double> want(slots);
        for (size_t j = 0; j < slots; ++j) want[j] = x[j] * y[j];
        auto a = c.ntt_ciphertext(*c.encrypt_with_secret_key(*c.encode(x, l, false, true), *k.secret));
        auto b = c.ntt_ciphertext(*c.encrypt_with_secret_key(*c.encode(y, l, false, true), *k.secret));
        // Two rescaled texts of level l give an unrescaled one of level l - 1, which the rescale takes
        // into the basis of level l - 2.
        auto product = c.multiply(*a, *b);
        auto exact = c.decrypt_unrelinearized(*product, *k.secret);
        EXPECT_EQ(exact->moduli_id(), p.intt_moduli_id(product->moduli_id()));
        EXPECT_EQ(exact->level(), l - 1);
        EXPECT_LT(test::max_abs_error(want, c.decode(*exact)), std::ldexp(1.0, -20));
        auto rescaled = c.rescale(*product);
        EXPECT_EQ(rescaled->polynomial_count(), 3);
        EXPECT_EQ(rescaled->compact_growth(), 1);
        EXPECT_EQ(rescaled->level(), l - 1);
        EXPECT_EQ(rescaled->moduli_id(), p.ntt_moduli_id(p.level_moduli_id(l - 2)));
        auto decrypted = c.decrypt_unrelinearized(*rescaled, *k.secret);
        const double bound =
            std::max(std::ldexp(1.0, -20), static_cast<double>(std::ldexp(1.0L, c.context().log_coeff_count() + 11) /
                                                               c.context().rescaled_level_scale(l - 1)));
        EXPECT_LT(test::max_abs_error(want, c.decode(*decrypted)), bound);
    }
}

// Preset 9 at log N 13 has no power-of-two modulus, so the flat key switching serves it: multiply,
// relinearize and rescale down the whole chain keep the running product within 2^-20 (the measured
// error is near 2^-27).
TEST(CompactChain, MultiplyRelinearizeRescaleWithoutPowerOfTwo) {
    Keyed& k = keyed_for({SchemePreset::P9, 13, 1});
    CKKSEngineCore& c = *k.core;
    const int32_t top = c.parameters().computed_max_level();
    auto relinearization = c.create_relinearization_key(*k.secret, top);
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    auto want = test::random_reals(slots, 1.0, 60);
    // Secret-key encryptions: the public key's fresh noise alone is near 2^-20 at these scales.
    auto ct = c.ntt_ciphertext(*c.encrypt_with_secret_key(*c.encode(want, top, false, true), *k.secret));
    for (int32_t l = top; l >= 1; --l) {
        SCOPED_TRACE(l);
        const auto y = test::random_reals(slots, 1.0, 61 + l);
        for (size_t j = 0; j < slots; ++j) want[j] *= y[j];
        auto b = c.ntt_ciphertext(*c.encrypt_with_secret_key(*c.encode(y, l, false, true), *k.secret));
        auto relinearized = c.relinearize(*c.multiply(*ct, *b), *relinearization);
        auto rescaled = c.rescale(*relinearized);
        EXPECT_EQ(rescaled->level(), l - 1);
        EXPECT_LT(test::max_abs_error(want, c.decode(*c.decrypt(*rescaled, *k.secret))), std::ldexp(1.0, -20));
        ct = c.ntt_ciphertext(*rescaled);
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, CompactEncryption, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace ostrel::fhe
