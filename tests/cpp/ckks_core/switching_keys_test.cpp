// link: ostrel_ckks_core
// Switching-key generation of the engine core on preset 6: the key equation of every digit checked
// exactly, the contents of rotation keys, and the multiparty keys: individual keys of two parties combined
// into keys that relinearize, rotate and conjugate under the joint secret, and the combination of a single
// party's keys equal to its own.
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ckks_core/key_switching_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/residue_forms.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/kernels/limb_kernels.h"

namespace ostrel::fhe {
namespace {

using test::expect_same_words;
using test::max_error;
using test::switching_core;

// One ring size and one count of special primes; each pair makes a separate KeyEquation run on its
// own engine core.
struct Shape {
    int log_n;
    int specials;
};

class KeyEquation : public ::testing::TestWithParam<Shape> {};

// For every digit j of a key from s_from to s_to: B_j + A_j s_to is e_j on every row outside the digit and
// e_j + P s_from on its rows, e_j one small integer polynomial (the same on every row).
TEST_P(KeyEquation, EveryDigitHoldsItsErrorAndPSFromOnItsRows) {
    // The parameters decide how the moduli rows are split into digits, so the same equation is
    // checked for different splits by changing only the Shape.
    CKKSEngineCore& c = switching_core(SchemePreset::P6, GetParam().log_n, GetParam().specials);
    const CKKSParameters& p = c.parameters();
    const int level = p.key_level();
    const int m = p.level_moduli_id(level);
    // levels counts the rows without the special primes and rows counts them as well. The key
    // equation must hold on all of the latter, while the P s_from term is needed only on the
    // former.
    const int levels = p.chain_count(m, false);
    const int rows = p.chain_count(m, true);
    const int N = c.context().coeff_count();
    const auto from = c.create_secret_key(level);
    const auto to = c.create_secret_key(level);
    const auto key = c.create_key_switching_key(*from, *to, level);
    const auto& digits = c.partition_cache().partition_indices(m, m);
    // Each digit owns two polynomials, B_j at part 0 and A_j at part 1. The count is asserted
    // because the loop below indexes the key through key_part_index for every digit.
    ASSERT_EQ(key->polynomial_count(), 2 * static_cast<int>(digits.size()));
    EXPECT_EQ(key->flags(), data_flag::ntt | data_flag::extended);
    EXPECT_EQ(key->moduli_id(), m);

    // p_from holds P s_from, made by scaling each row of s_from with that row's extension product.
    // It is filled for the first levels rows only, which suffices because the digit loop reads it
    // just at rows of the modulus list without special primes.
    auto p_from = c.new_basis_polynomial(m);
    c.mont_enter(c.view_at(*from, 0, m), p_from.get(), c.context().extension_products(m, false), m, 0, levels, 0, 0);
    for (const ModuliPartition& digit : digits) {
        auto sum = c.new_extended_polynomial(m);
        // The sum is built on every row, first A_j s_to and then B_j added to it. At this point it
        // should equal e_j outside the digit and e_j + P s_from inside it.
        c.mont_mult(c.view_at(*key, key_part_index(digit, 1), m), c.view_at(*to, 0, m), sum.get(), m, rows, 0, 0);
        c.mont_add_reduce(sum.get(), c.view_at(*key, key_part_index(digit, 0), m), sum.get(), m, rows, 0, 0, 0);
        // Taking P s_from off the digit's own rows leaves e_j everywhere, so all rows can then be
        // held to one rule. The modulus differs from row to row and is therefore fetched inside
        // the loop.
        for (int r = digit.first_index; r < digit.first_index + digit.count; ++r) {
            const auto q = static_cast<int64_t>(c.context().moduli(m, false)[r]);
            mont_sub_reduce_2q_to_q(sum->row(r), p_from->row(r), sum->row(r), 2 * q, q, N);
        }
        // The error is small only as coefficients, since the NTT spreads it over the whole range
        // of each modulus. Centring then maps a residue such as q - 3 to -3, which makes rows with
        // different moduli comparable.
        auto error = c.new_extended_polynomial(m);
        leave_ntt_form(c, sum.get(), error.get(), m, rows);
        const std::vector<int64_t> first = test::centred_row(c, error.get(), m, 0);
        int64_t largest = 0;
        for (int64_t v : first) largest = std::max(largest, std::abs(v));
        EXPECT_LE(largest, 31) << "digit " << digit.partition_index;
        // A small row 0 is not enough: every other modulus must give the same signed integers,
        // which shows that the residues belong to one integer polynomial.
        for (int r = 1; r < rows; ++r)
            ASSERT_EQ(test::centred_row(c, error.get(), m, r), first)
                << "digit " << digit.partition_index << " row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Preset6, KeyEquation, ::testing::Values(Shape{13, 1}, Shape{14, 2}, Shape{14, 3}),
                         [](const auto& info) {
                             // The name is built from the Shape, for example logN14_K2. GoogleTest
                             // needs these names to be unique and made of letters, digits and
                             // underscores.
                             return "logN" + std::to_string(info.param.log_n) + "_K" +
                                    std::to_string(info.param.specials);
                         });

TEST(RotationKeys, OneFixedKeyPerPowerOfTwoBelowHalfTheRing) {
    CKKSEngineCore& c = switching_core(SchemePreset::P6, 14, 1);
    const int level = c.parameters().key_level();
    const auto s = c.create_secret_key(level);
    const auto key = c.create_rotation_key(*s, level);
    // For a ring of 2^14 coefficients the amounts run from 2^0 to 2^12, thus 13 keys. Sums of
    // distinct amounts reach every rotation from 1 to 8191.
    ASSERT_EQ(key->fixed_keys().size(), 13u);
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(key->fixed_keys()[i]->delta(), 1 << i);
    EXPECT_EQ(key->level(), level);
}

// Two parties with secrets s1, s2 share the joint public key of s = s1 + s2 (with the special-prime rows).
struct Parties {
    CKKSEngineCore& c;
    int level;
    std::unique_ptr<SecretKey> s1, s2, joint;
    std::unique_ptr<PublicKey> public_key;

    // Both b shares are made from the same a. With b_i = -a s_i + e_i their sum is -a (s1 + s2) +
    // e1 + e2, a public key for the joint secret; with different a values the shares could not be
    // added this way.
    Parties(CKKSEngineCore& core) : c(core), level(core.parameters().key_level()) {
        s1 = c.create_secret_key(level);
        s2 = c.create_secret_key(level);
        auto a = c.create_public_key_a(level);
        auto b1 = c.create_public_key_b(*s1, *a, level);
        auto b2 = c.create_public_key_b(*s2, *a, level);
        public_key = c.create_multiparty_public_key({b1.get(), b2.get()}, *a, level);
        // The joint secret is the row-by-row modular sum of the two secrets, kept so that the
        // tests can decrypt. It takes its flags and moduli from s1, so the rows of all three line
        // up.
        joint = c.new_secret_key(s1->flags(), s1->moduli_id(), 1);
        c.mont_add_reduce(c.view(*s1, 0), c.view(*s2, 0), c.view(*joint, 0), s1->moduli_id(), c.chain_count_of(*s1), 0,
                          0, 0);
    }
};

TEST(MultipartyKeys, CombinedIndividualKeysRelinearizeRotateAndConjugate) {
    CKKSEngineCore& c = switching_core(SchemePreset::P6, 13, 1, 3);
    Parties parties(c);
    const int level = parties.level;
    const int n = c.context().slot_count();

    // The individual keys are temporaries. They live until the end of this full statement, so the
    // raw pointers stay valid for the whole call.
    auto relinearization = c.create_multiparty_relinearization_key(
        {c.create_individual_relinearization_key(*parties.s1, *parties.public_key, level).get(),
         c.create_individual_relinearization_key(*parties.s2, *parties.public_key, level).get()},
        level);
    EXPECT_EQ(relinearization->key()->flags(), data_flag::ntt | data_flag::extended | data_flag::multiparty);

    const auto r1 = c.create_individual_rotation_key(*parties.s1, *parties.public_key, level);
    const auto r2 = c.create_individual_rotation_key(*parties.s2, *parties.public_key, level);
    ASSERT_EQ(r1->fixed_keys().size(), 3u);  // 1, 2, 4 below 8 slots
    const auto rotation = c.create_multiparty_rotation_key({r1.get(), r2.get()}, level);
    ASSERT_EQ(rotation->fixed_keys().size(), 3u);
    const auto conjugation = c.create_multiparty_conjugation_key(
        {c.create_individual_conjugation_key(*parties.s1, *parties.public_key, level).get(),
         c.create_individual_conjugation_key(*parties.s2, *parties.public_key, level).get()},
        level);

    const auto a = test::random_complexes(n, 1.0, 1), b = test::random_complexes(n, 1.0, 2);
    const auto x = test::fresh_ciphertext(c, *parties.public_key, a, level);
    const auto y = test::fresh_ciphertext(c, *parties.public_key, b, level);
    EXPECT_TRUE(is_multiparty(x->flags()));
    const auto decode = [&](const UnitCiphertext& ct) { return c.decode_complex(*c.decrypt(ct, *parties.joint)); };
    constexpr double kBound = 0x1p-18;

    std::vector<std::complex<double>> ab(n), rotated(n), conjugated(n);
    // The expected slots are worked out in the clear. With 8 slots, rotation by 2 sends a[0] to
    // slot 2 and wraps a[6] to slot 0.
    for (int i = 0; i < n; ++i) {
        ab[i] = a[i] * b[i];
        rotated[(i + 2) % n] = a[i];
        conjugated[i] = std::conj(a[i]);
    }
    // Both factors enter NTT form before the product. Relinearization then removes the extra
    // component, and rescaling brings the scale back down before decoding.
    const auto product = c.multiply(*c.ntt_ciphertext(*x), *c.ntt_ciphertext(*y));
    EXPECT_LT(max_error(ab, decode(*c.rescale(*c.relinearize(*product, *relinearization)))), kBound);
    // Entry 1 must be the key for amount 2, because the expected vector above was shifted by
    // exactly two slots.
    EXPECT_EQ(rotation->fixed_keys()[1]->delta(), 2);
    EXPECT_LT(max_error(rotated, decode(*c.rotate(*x, *rotation->fixed_keys()[1]))), kBound);
    EXPECT_LT(max_error(conjugated, decode(*c.conjugate(*x, *conjugation))), kBound);
}

// The combination of one party's keys is that party's keys, flagged multiparty, with copies of its tables.
TEST(MultipartyKeys, CombiningOnePartysKeysCopiesThem) {
    CKKSEngineCore& c = switching_core(SchemePreset::P6, 13, 1);
    Parties parties(c);
    const int level = parties.level;
    const auto relinearization = c.create_individual_relinearization_key(*parties.s1, *parties.public_key, level);
    const auto fixed = c.create_individual_fixed_rotation_key(*parties.s1, *parties.public_key, level, 4);
    const auto combined_relinearization = c.create_multiparty_relinearization_key({relinearization.get()}, level);
    const auto combined_fixed = c.create_multiparty_fixed_rotation_key({fixed.get()}, level);

    // The two keys differ in the multiparty flag, so the combined rows are first copied into a key
    // carrying the original flags. The comparison is then about the words alone.
    const auto expect_copy = [&](const KeySwitchingKey& want, const KeySwitchingKey& have, const char* what) {
        EXPECT_EQ(have.flags(), flags_or(want.flags(), data_flag::multiparty)) << what;
        auto unflagged = c.new_key_switching_key(want.flags(), have.moduli_id(), have.polynomial_count());
        for (int i = 0; i < have.polynomial_count(); ++i)
            c.copy_rows(c.view(have, i), c.view(*unflagged, i), c.chain_count_of(have), 0, 0);
        expect_same_words(c, want, *unflagged, what);
    };
    expect_copy(*relinearization->key(), *combined_relinearization->key(), "relinearization key");
    expect_copy(*fixed->key(), *combined_fixed->key(), "fixed rotation key");
    EXPECT_EQ(combined_fixed->delta(), 4);
    // The pointers must differ while the contents agree, so the combined key holds its own tables
    // instead of sharing those of the individual key.
    EXPECT_NE(combined_fixed->index_map(), fixed->index_map());
    EXPECT_EQ(combined_fixed->index_map()->host_indices(), fixed->index_map()->host_indices());
    EXPECT_EQ(combined_fixed->sign_map()->host_indices(), fixed->sign_map()->host_indices());
}

}  // namespace
}  // namespace ostrel::fhe
