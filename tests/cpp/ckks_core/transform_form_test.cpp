// link: ostrel_ckks_core
// Transform forms, negation and automorphisms of the engine core: NTT round trips of texts and of
// extended polynomials, NTT-form products against the negacyclic product of the coefficients, negation,
// the automorphism against the coefficient map X -> X^g, the NTT-form rotation against the coefficient
// form, and the effect of plaintext rotations and conjugation on the decoded slots.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using u128 = unsigned __int128;
using test::core_for;
using test::max_abs_error;

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(static_cast<u128>(a) * b % q); }

class TransformForm : public ::testing::Test {
protected:
    CKKSEngineCore& c = core_for(SchemePreset::P6, 13);
    const CKKSParameters& p = c.parameters();
    const int N = c.context().coeff_count();
    const int id = p.level_moduli_id(1);
    std::mt19937_64 rng{3};

    uint64_t q(int row) const { return c.context().moduli(id, false)[row]; }
    int rows() const { return p.chain_count(id, false); }
    uint64_t word(const Data& d, int i, int row, int j) const {
        return static_cast<uint64_t>(d.polynomial(i)->row(row)[j]);
    }
    std::unique_ptr<UnitCiphertext> ciphertext(DataFlags flags, uint64_t bound = 1) {
        auto t = c.new_unit_ciphertext(flags, id, 2);
        for (int i = 0; i < 2; ++i)
            for (int r = 0; r < rows(); ++r)
                for (int j = 0; j < N; ++j) t->polynomial(i)->row(r)[j] = static_cast<int64_t>(rng() % (bound * q(r)));
        return t;
    }
};

// NTT and inverse NTT are inverse to each other on every row, up to the lazily reduced zero (q) that the
// inverse may leave; the forms move the NTT bit and keep the rest.
TEST_F(TransformForm, RoundTrips) {
    auto x = ciphertext(data_flag::rescaled | data_flag::complex);
    auto in_ntt = c.ntt_ciphertext(*x);
    EXPECT_EQ(in_ntt->flags(), data_flag::ntt | data_flag::rescaled | data_flag::complex);
    EXPECT_EQ(in_ntt->moduli_id(), id);
    auto back = c.intt_ciphertext(*in_ntt);
    EXPECT_EQ(back->flags(), data_flag::rescaled | data_flag::complex);
    for (int i = 0; i < 2; ++i)
        for (int r = 0; r < rows(); ++r)
            for (int j = 0; j < N; ++j) {
                ASSERT_LE(word(*back, i, r, j), q(r));
                ASSERT_EQ(word(*back, i, r, j) % q(r), word(*x, i, r, j)) << "row " << r << " word " << j;
            }

    auto pt = c.new_unit_plaintext(0, id, 1);
    c.copy_rows(x->polynomial(0), pt->polynomial(0), rows(), 0, 0);
    auto pt_ntt = c.ntt_plaintext(*pt);
    EXPECT_EQ(pt_ntt->flags(), data_flag::ntt);
    for (int r = 0; r < rows(); ++r)
        for (int j = 0; j < N; ++j) ASSERT_EQ(word(*pt_ntt, 0, r, j), word(*in_ntt, 0, r, j));
    EXPECT_EQ(c.intt_plaintext(*pt_ntt)->flags(), 0);

    // An extended polynomial (a key's rows) through the in-place forms, special-prime rows included.
    const int key_rows = p.chain_count(id, true);
    Polynomial key(static_cast<uint8_t>(key_rows), N, data_flag::extended, static_cast<uint16_t>(id));
    std::vector<int64_t> original(static_cast<size_t>(key_rows) * N);
    for (int r = 0; r < key_rows; ++r)
        for (int j = 0; j < N; ++j)
            key.row(r)[j] = original[r * N + j] = static_cast<int64_t>(rng() % c.context().moduli(id, false)[r]);
    EXPECT_EQ(c.ntt_polynomial(&key), &key);
    EXPECT_NE(key.row(key_rows - 1)[5], original[(key_rows - 1) * N + 5]);
    EXPECT_EQ(c.intt_polynomial(&key), &key);
    for (int r = 0; r < key_rows; ++r)
        for (int j = 0; j < N; ++j)
            ASSERT_EQ(key.row(r)[j] % static_cast<int64_t>(c.context().moduli(id, false)[r]), original[r * N + j]);
}

// multiply on NTT forms, brought back, is the negacyclic product of the coefficients (b sparse, so the
// schoolbook product stays cheap).
TEST_F(TransformForm, NttProductsAreNegacyclicProducts) {
    auto a = ciphertext(data_flag::rescaled);
    auto b = c.new_unit_ciphertext(data_flag::rescaled, id, 2);
    std::vector<std::vector<int>> support(2);
    for (int i = 0; i < 2; ++i) {
        for (int r = 0; r < rows(); ++r) std::fill_n(b->polynomial(i)->row(r), N, 0);
        for (int t = 0; t < 4; ++t) {
            const int position = static_cast<int>(rng() % N);
            support[i].push_back(position);
            for (int r = 0; r < rows(); ++r) b->polynomial(i)->row(r)[position] = static_cast<int64_t>(rng() % q(r));
        }
    }
    auto product = c.intt_ciphertext(*c.multiply(*c.ntt_ciphertext(*a), *c.ntt_ciphertext(*b)));
    // (x y)_k for polynomial pair (i, j), negacyclic: X^N = -1.
    const auto negacyclic = [&](int i, int jb, int r, int k) {
        uint64_t sum = 0;
        for (int s : support[jb]) {
            const uint64_t bv = word(*b, jb, r, s);
            const int from = k - s;
            const uint64_t term = mulmod(word(*a, i, r, (from + N) % N), bv, q(r));
            sum = (sum + (from >= 0 ? term : q(r) - term)) % q(r);
        }
        return sum;
    };
    for (int r = 0; r < rows(); ++r)
        for (int k = 0; k < N; ++k) {
            ASSERT_EQ(word(*product, 0, r, k) % q(r), negacyclic(0, 0, r, k)) << "row " << r << " k " << k;
            ASSERT_EQ(word(*product, 1, r, k) % q(r), (negacyclic(0, 1, r, k) + negacyclic(1, 0, r, k)) % q(r));
            ASSERT_EQ(word(*product, 2, r, k) % q(r), negacyclic(1, 1, r, k));
        }
}

TEST_F(TransformForm, Negation) {
    for (const DataFlags flags : {DataFlags{data_flag::rescaled}, DataFlags{data_flag::ntt | data_flag::multiparty}}) {
        SCOPED_TRACE(flags);
        const bool ntt = flags & data_flag::ntt;
        auto x = ciphertext(flags, ntt ? 2 : 1);
        auto r = c.negate(*x);
        EXPECT_EQ(r->flags(), flags);
        EXPECT_EQ(r->moduli_id(), id);
        for (int i = 0; i < 2; ++i)
            for (int row = 0; row < rows(); ++row)
                for (int j = 0; j < N; ++j) ASSERT_EQ(word(*r, i, row, j), q(row) - word(*x, i, row, j) % q(row));
    }
}

// The automorphism of rotation amount k is X -> X^g with g = 5^-k mod 2N (g = 2N - 1 for conjugation):
// coefficient i goes to i g mod 2N, negated when that is N or more.
TEST_F(TransformForm, AutomorphismIsTheCoefficientMap) {
    auto x = ciphertext(data_flag::rescaled | data_flag::complex);
    for (int k : {1, 3, -1, N / 2 - 1}) {
        SCOPED_TRACE(k);
        uint64_t g = 2 * static_cast<uint64_t>(N) - 1;
        if (k != -1) {
            // 5^-k = 5^(N/2 - k): 5 has order N / 2 modulo 2N.
            g = 1;
            for (int e = 0; e < (N / 2 - k) % (N / 2); ++e) g = g * 5 % (2 * N);
        }
        AutomorphismTables tables = c.new_rotation_tables(k);
        auto r = c.automorphism(*x, *tables.index, *tables.sign);
        EXPECT_EQ(r->flags(), x->flags());
        EXPECT_EQ(r->moduli_id(), id);
        for (int i = 0; i < 2; ++i)
            for (int row = 0; row < rows(); ++row)
                for (int j = 0; j < N; ++j) {
                    const uint64_t target = j * g % (2 * N);
                    const uint64_t v = word(*x, i, row, j);
                    const uint64_t want = target < static_cast<uint64_t>(N) ? v : (q(row) - v) % q(row);
                    ASSERT_EQ(word(*r, i, row, target % N), want) << "row " << row << " coefficient " << j;
                }
    }
}

// Rotating in NTT form equals rotating in coefficient form and transforming.
TEST_F(TransformForm, NttFormRotationMatchesCoefficientForm) {
    auto pt = c.new_unit_plaintext(data_flag::rescaled, id, 1);
    for (int r = 0; r < rows(); ++r)
        for (int j = 0; j < N; ++j) pt->polynomial(0)->row(r)[j] = static_cast<int64_t>(rng() % q(r));
    auto pt_ntt = c.ntt_plaintext(*pt);
    for (int k : {1, 7, -1, N / 2 - 1}) {
        SCOPED_TRACE(k);
        auto want = c.ntt_plaintext(*c.rotate_plaintext(*pt, k));
        auto have = k == -1 ? c.conjugate_plaintext_ntt(*pt_ntt) : c.rotate_plaintext_ntt(*pt_ntt, k);
        EXPECT_EQ(have->flags(), pt_ntt->flags());
        for (int r = 0; r < rows(); ++r)
            for (int j = 0; j < N; ++j) ASSERT_EQ(word(*have, 0, r, j) % q(r), word(*want, 0, r, j) % q(r));
    }
}

// On the decoded slots: rotation by k (X -> X^(5^-k)) moves slot j to slot j + k; conjugation conjugates
// every slot.
// Both permute the exact coefficients, so the decoding error of a fresh plaintext (2^-30 and far below)
// is all that remains.
TEST_F(TransformForm, PlaintextRotationsMoveTheSlots) {
    const int level = p.max_level();
    const size_t n = static_cast<size_t>(c.context().slot_count());
    const auto values = test::random_complexes(n, 0.7, 9);
    auto pt = c.encode_complex(values, level, false, true);
    for (int k : {1, 5, static_cast<int>(n) - 1}) {
        SCOPED_TRACE(k);
        std::vector<std::complex<double>> rotated(n);
        for (size_t j = 0; j < n; ++j) rotated[(j + k) % n] = values[j];
        EXPECT_LE(max_abs_error(rotated, c.decode_complex(*c.rotate_plaintext(*pt, k))), 0x1p-30);
    }
    std::vector<std::complex<double>> conjugated(n);
    for (size_t j = 0; j < n; ++j) conjugated[j] = std::conj(values[j]);
    EXPECT_LE(max_abs_error(conjugated, c.decode_complex(*c.conjugate_plaintext(*pt))), 0x1p-30);
}

}  // namespace
}  // namespace ostrel::fhe
