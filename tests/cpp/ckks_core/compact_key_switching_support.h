// Shared by the compact key-switching suites (one binary per preset, to keep each run short): switching
// keys formed in the full key NTT basis and stored in its slim rows, relinearization, rotation and
// conjugation, and multiply-relinearize-rescale walks down the chain, on compact layouts whose bases
// carry a power-of-two modulus.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe::test {

using Case = CompactCase;

struct Keyed {
    std::unique_ptr<CKKSEngineCore> core;
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<RelinearizationKey> relinearization;
    std::unique_ptr<SecretKey> from;             // a second secret, made on first use
    std::unique_ptr<KeySwitchingKey> switching;  // from it to `secret` at the top level
};

// One "cpu" core with its secret and relinearization key per configuration for the whole binary.
inline Keyed& keyed_for(const Case& c) {
    static std::map<std::tuple<int, int, int>, Keyed> all;
    Keyed& k = all[{static_cast<int>(c.preset), c.log_n, c.special}];
    if (!k.core) {
        k.core = new_core(c);
        const int32_t top = k.core->parameters().computed_max_level();
        k.secret = k.core->create_secret_key(top);
        k.relinearization = k.core->create_relinearization_key(*k.secret, top);
    }
    return k;
}

inline std::string case_name(const testing::TestParamInfo<Case>& info) {
    return "P" + std::to_string(static_cast<int>(info.param.preset)) + "_N" + std::to_string(info.param.log_n);
}

class CompactKeySwitching : public testing::TestWithParam<Case> {
protected:
    Keyed& keyed() { return keyed_for(GetParam()); }
    // The switching key from a second secret to the keyed secret, shared by the tests of the binary.
    Keyed& keyed_with_switching() {
        Keyed& k = keyed();
        if (!k.switching) {
            const int32_t top = k.core->parameters().computed_max_level();
            k.from = k.core->create_secret_key(top);
            k.switching = k.core->create_key_switching_key(*k.from, *k.secret, top);
        }
        return k;
    }
};

// For every digit j of a switching key from s_from to s_to (at N = 2^16 the first digit and those holding
// extension rows): B_j + A_j s_to, with P s_from taken off the digit's rows, brought back to the full key
// basis is one small signed row e_j (|e_j| <= 64), the same on every row, power-of-two rows included:
// exactly e_j outside the digit and e_j + P s_from on it.
TEST_P(CompactKeySwitching, KeyPairsHoldTheErrorAndPTimesTheSecretOnTheirDigit) {
    Keyed& k = keyed_with_switching();
    CKKSEngineCore& c = *k.core;
    const CKKSParameters& p = c.parameters();
    const int32_t top = p.computed_max_level();
    const SecretKey& from = *k.from;
    const KeySwitchingKey& key = *k.switching;
    const int32_t f = c.level_full_key_moduli_id(top);
    const int32_t n = c.level_full_key_ntt_moduli_id(top);
    const int32_t rows = p.chain_count(n, true);
    const int32_t levels = p.chain_count(n, false);
    EXPECT_EQ(key.moduli_id(), c.level_full_key_ntt_slim_moduli_id(top));
    const std::vector<ModuliPartition>& digits = c.partition_cache().partition_indices(n, n);
    ASSERT_EQ(key.polynomial_count(), 2 * static_cast<int32_t>(digits.size()));
    auto scaled_owner = c.new_basis_polynomial(n);
    ResiduePolynomial* scaled = c.view_at(scaled_owner.get(), n);
    c.mont_enter(c.view_at(from, 0, n), scaled, c.context().extension_products(n, false), n, 0, levels, 0, 0);
    c.reduce_polynomial(scaled, n);
    // Large rings: the first digit and the digits holding extension rows (the power-of-two moduli).
    const std::vector<int32_t> extension = p.extension_prime_indices(n);
    for (const ModuliPartition& digit : digits) {
        bool checked = c.context().log_coeff_count() <= 14 || &digit == &digits.front();
        for (int32_t row : digit.indices)
            checked = checked || (!extension.empty() && row >= extension.front() && row <= extension.back());
        if (!checked) continue;
        SCOPED_TRACE(digit.partition_index);
        auto y = c.new_extended_polynomial(n);
        ResiduePolynomial* y_n = c.view_at(y.get(), n);
        c.mont_mult(c.view_at(key, key_part_index(digit, 1), n), c.view_at(*k.secret, 0, n), y_n, n, rows, 0, 0);
        c.reduce_polynomial(y_n, n);
        c.mont_add_reduce(y_n, c.view_at(key, key_part_index(digit, 0), n), y_n, n, rows, 0, 0, 0);
        auto own_owner = c.new_extended_polynomial(n);
        ResiduePolynomial* own = c.view_at(own_owner.get(), n);
        c.zero_fill(own, rows, 0);
        c.copy_rows(scaled, own, digit.count, digit.first_index, digit.first_index);
        c.mont_sub_reduce(y_n, own, y_n, n, rows);
        c.release(std::move(own_owner));
        c.reduce_polynomial(y_n, n);
        ResiduePolynomial* e = c.view_at(y.get(), f);
        c.intt_polynomial(y_n, e, f);
        const int32_t f_rows = p.chain_count(f, true);
        const std::vector<int64_t> reference = centred_row(c, e, f, f_rows - 1);
        int64_t largest = 0;
        for (int64_t v : reference) largest = std::max(largest, std::abs(v));
        EXPECT_LE(largest, 64);
        for (int32_t r = 0; r < f_rows; ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(centred_row(c, e, f, r), reference);
        }
        c.release(std::move(y));
    }
    c.release(std::move(scaled_owner));
}

// Switching x (uniform residues) from s_from to s_to at a level basis: k0 + k1 s_to - x s_from is one
// small polynomial e, the same modulo every row (power-of-two rows included), with |e| < 2^14 (about
// 2^11 is seen). Every level at log N 14; at log N 16 the top level, the level below it and the first
// level whose key basis widens its power of two (switched through a mod up and a mod down).
TEST_P(CompactKeySwitching, SwitchedPolynomialDecryptsUnderTheNewSecret) {
    Keyed& k = keyed_with_switching();
    CKKSEngineCore& c = *k.core;
    const CKKSParameters& p = c.parameters();
    const int32_t top = p.computed_max_level();
    const SecretKey& from = *k.from;
    const KeySwitchingKey& key = *k.switching;
    std::vector<int32_t> levels;
    for (int32_t l = top; l >= 0; --l) {
        const int32_t id = p.level_moduli_id(l);
        const bool widened = p.key_moduli_id(id) != id;
        if (c.context().log_coeff_count() <= 14 || l >= top - 1 || (widened && levels.size() < 3)) levels.push_back(l);
    }
    for (int32_t l : levels) {
        SCOPED_TRACE(l);
        const int32_t m = p.level_moduli_id(l);
        const int32_t rows = p.chain_count(m, false);
        auto x = c.new_unit_ciphertext(0, m, 2);
        c.zero_fill(c.view(*x, 0), rows, 0);
        c.sample_uniform_residues(c.view(*x, 1), m, false);
        auto s = c.key_switch(c.view(*x, 1), key, m);
        EXPECT_EQ(s->moduli_id(), m);
        auto y = c.new_unit_ciphertext(0, m, 2);
        c.copy_rows(c.view(*s, 0), c.view(*y, 0), rows, 0, 0);
        c.copy_rows(c.view(*s, 1), c.view(*y, 1), rows, 0, 0);
        auto want = c.decrypt(*x, from);
        auto have = c.decrypt(*y, *k.secret);
        // e modulo row r, centred; a power-of-two row smaller than e holds it only modulo 2^k.
        const uint64_t* moduli = c.context().moduli(m, false);
        auto residues = [&](int32_t r) {
            const uint64_t q = moduli[r];
            std::vector<int64_t> e(static_cast<size_t>(c.context().coeff_count()));
            for (size_t j = 0; j < e.size(); ++j) {
                const uint64_t h = static_cast<uint64_t>(c.view(*have, 0)->row(r)[j]) % q;
                const uint64_t w = static_cast<uint64_t>(c.view(*want, 0)->row(r)[j]) % q;
                const uint64_t d = (h + q - w) % q;
                e[j] = d > q / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(q) : static_cast<int64_t>(d);
            }
            return e;
        };
        const std::vector<int64_t> reference = residues(rows - 1);
        int64_t largest = 0;
        for (int64_t v : reference) largest = std::max(largest, std::abs(v));
        EXPECT_LT(largest, int64_t{1} << 14);
        for (int32_t r = 0; r < rows - 1; ++r) {
            SCOPED_TRACE(r);
            const auto q = static_cast<int64_t>(moduli[r]);
            const std::vector<int64_t> e = residues(r);
            int64_t mismatches = 0;
            for (size_t j = 0; j < e.size(); ++j) mismatches += ((e[j] - reference[j]) % q) != 0;
            EXPECT_EQ(mismatches, 0);
        }
    }
}

// Multiply, relinearize and rescale down the chain (the whole chain at log N 14; at log N 16 three steps
// from the top, or with OSTREL_HEAVY_TESTS set every level offered to the user: the extended-bootstrap
// presets change the scale on the levels kept for bootstrapping, which their own constants realign),
// each level's second operand freshly encrypted with the secret key: the running product decodes
// within 2^-20 of the exact one.
TEST_P(CompactKeySwitching, MultiplyRelinearizeRescaleDownTheChain) {
    Keyed& k = keyed();
    CKKSEngineCore& c = *k.core;
    int32_t top = c.parameters().computed_max_level();
    int32_t bottom = top - 2;
    if (c.context().log_coeff_count() <= 14) {
        bottom = 1;
    } else if (std::getenv("OSTREL_HEAVY_TESTS") != nullptr) {
        top = c.parameters().user_max_level();
        bottom = 1;
    }
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    auto want = random_reals(slots, 1.0, 70);
    auto ct = c.ntt_ciphertext(*c.encrypt_with_secret_key(*c.encode(want, top, false, true), *k.secret));
    for (int32_t l = top; l >= bottom; --l) {
        SCOPED_TRACE(l);
        const auto y = random_reals(slots, 1.0, 71 + l);
        for (size_t j = 0; j < slots; ++j) want[j] *= y[j];
        auto b = c.ntt_ciphertext(*c.encrypt_with_secret_key(*c.encode(y, l, false, true), *k.secret));
        auto relinearized = c.relinearize(*c.multiply(*ct, *b), *k.relinearization);
        EXPECT_EQ(relinearized->polynomial_count(), 2);
        auto rescaled = c.rescale(*relinearized);
        EXPECT_EQ(rescaled->level(), l - 1);
        EXPECT_LT(max_abs_error(want, c.decode(*c.decrypt(*rescaled, *k.secret))), std::ldexp(1.0, -20));
        ct = c.ntt_ciphertext(*rescaled);
    }
}

// On the slots, at the top level (and one level down at log N 14): a rotation by 3 moves slot j to slot
// j + 3 (by its fixed key, and at log N 14 by the keys for 1 and 2 in turn, twice the noise), conjugation
// conjugates. With one special prime every digit is a single row as large as P, so a switch adds about
// sqrt(N) sigma per digit to the coefficients, near 2^22 at scale 2^40: 2^-16 there, 2^-20 with four
// special primes.
TEST_P(CompactKeySwitching, RotationAndConjugationOnTheSlots) {
    Keyed& k = keyed();
    CKKSEngineCore& c = *k.core;
    const int32_t top = c.parameters().computed_max_level();
    const int delta = 3;
    const auto rotation = c.create_fixed_rotation_key(*k.secret, top, delta);
    const auto conjugation = c.create_conjugation_key(*k.secret, top);
    const int n = c.context().slot_count();
    const auto values = random_complexes(static_cast<size_t>(n), 1.0, 80);
    std::vector<std::complex<double>> rotated(n), conjugated(n);
    for (int j = 0; j < n; ++j) {
        rotated[(j + delta) % n] = values[j];
        conjugated[j] = std::conj(values[j]);
    }
    const auto decode = [&](const UnitCiphertext& ct) { return c.decode_complex(*c.decrypt(ct, *k.secret)); };
    const bool small = c.context().log_coeff_count() <= 14;
    const double bound = std::ldexp(1.0, small ? -16 : -20);
    const std::vector<int32_t> levels = small ? std::vector<int32_t>{top, top - 1} : std::vector<int32_t>{top};
    for (int32_t l : levels) {
        SCOPED_TRACE(l);
        const auto x = c.encrypt_with_secret_key(*c.encode_complex(values, l, false, true), *k.secret);
        EXPECT_LT(max_abs_error(rotated, decode(*c.rotate(*x, *rotation))), bound);
        EXPECT_LT(max_abs_error(conjugated, decode(*c.conjugate(*x, *conjugation))), bound);
    }
    if (!small) return;
    const auto one = c.create_fixed_rotation_key(*k.secret, top, 1);
    const auto two = c.create_fixed_rotation_key(*k.secret, top, 2);
    const auto x = c.encrypt_with_secret_key(*c.encode_complex(values, top, false, true), *k.secret);
    EXPECT_LT(max_abs_error(rotated, decode(*c.rotate(*c.rotate(*x, *one), *two))), 2 * bound);
}

}  // namespace ostrel::fhe::test
