// link: ostrel_ckks_core
// Rescale and level changes: rounding division by the removed prime(s) on hand-made residues whose
// quotient is known exactly, the text-level bodies with their flags and forms, level downs against
// exact integer arithmetic, and level downs that keep the decoded values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using i128 = __int128;
using test::core_for;
using test::max_abs_error;

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

uint64_t residue(i128 v, uint64_t q) {
    i128 r = v % static_cast<i128>(q);
    if (r < 0) r += q;
    return static_cast<uint64_t>(r);
}

const uint64_t* moduli(CKKSEngineCore& c, int id) { return c.context().moduli(id, false); }

// Every row of every polynomial of a text: random residues of its basis.
void fill_random(CKKSEngineCore& c, const Data& d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const uint64_t* q = moduli(c, d.moduli_id());
    for (int i = 0; i < d.polynomial_count(); ++i)
        for (int r = 0; r < c.chain_count_of(d); ++r)
            for (int j = 0; j < d.coeff_count(); ++j) d.polynomial(i)->row(r)[j] = static_cast<int64_t>(rng() % q[r]);
}

// Every row of every polynomial of a text: the residues of one small integer per coefficient.
std::vector<int64_t> fill_small(CKKSEngineCore& c, const Data& d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<int64_t> values(static_cast<size_t>(d.coeff_count() * d.polynomial_count()));
    for (int64_t& v : values) v = static_cast<int64_t>(rng() % 2001) - 1000;
    const uint64_t* q = moduli(c, d.moduli_id());
    for (int i = 0; i < d.polynomial_count(); ++i)
        for (int r = 0; r < c.chain_count_of(d); ++r)
            for (int j = 0; j < d.coeff_count(); ++j)
                d.polynomial(i)->row(r)[j] = static_cast<int64_t>(residue(values[i * d.coeff_count() + j], q[r]));
    return values;
}

void expect_same_words(const Data& want, const Data& have, int rows) {
    ASSERT_EQ(want.polynomial_count(), have.polynomial_count());
    for (int i = 0; i < want.polynomial_count(); ++i)
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < want.coeff_count(); ++j)
                ASSERT_EQ(want.polynomial(i)->row(r)[j], have.polynomial(i)->row(r)[j])
                    << "polynomial " << i << " row " << r << " word " << j;
}

// The first words of row 0 exercise the rounding: half the prime rounds down, one more rounds up; q
// itself is the lazily reduced form of 0 that an inverse NTT may leave.
uint64_t removed_residue(int j, uint64_t q, std::mt19937_64& rng) {
    switch (j) {
        case 0:
            return 0;
        case 1:
            return q >> 1;
        case 2:
            return (q >> 1) + 1;
        case 3:
            return q - 1;
        case 4:
            return q;
        case 5:
            return 1;
        default:
            return rng() % q;
    }
}

struct DropCase {
    int log_n;
    int source_id;
    bool extended;
};

class RescaleDropPrime : public ::testing::TestWithParam<DropCase> {};

// X = Y q0 + x0 with Y < the product of the remaining primes: round(X / q0) = Y + (x0 > q0 >> 1).
TEST_P(RescaleDropPrime, RoundsToNearestInTheNextBasis) {
    const DropCase k = GetParam();
    CKKSEngineCore& c = core_for(SchemePreset::P6, k.log_n);
    const int s = k.source_id;
    const int t = c.parameters().rescale_moduli_id(s);
    const int n = c.parameters().chain_count(t, k.extended);
    const int N = c.context().coeff_count();
    const DataFlags flags = k.extended ? data_flag::extended : 0;
    const uint64_t q0 = moduli(c, s)[0];
    const uint64_t* q = moduli(c, t);

    Polynomial x(static_cast<uint8_t>(n + 1), N, flags, static_cast<uint16_t>(s));
    Polynomial y(static_cast<uint8_t>(n), N, flags, static_cast<uint16_t>(t));
    std::vector<std::vector<int64_t>> want(n, std::vector<int64_t>(N));
    std::mt19937_64 rng(11 + s);
    for (int j = 0; j < N; ++j) {
        const uint64_t stored = removed_residue(j, q0, rng);
        const uint64_t actual = stored == q0 ? 0 : stored;
        x.row(0)[j] = static_cast<int64_t>(stored);
        const uint64_t up = actual > (q0 >> 1) ? 1 : 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t quotient = rng() % q[i];
            x.row(i + 1)[j] = static_cast<int64_t>((mulmod(quotient, q0 % q[i], q[i]) + actual % q[i]) % q[i]);
            want[i][j] = static_cast<int64_t>((quotient + up) % q[i]);
        }
    }
    c.rescale_drop_prime(&x, &y, s, k.extended);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < N; ++j) ASSERT_EQ(y.row(i)[j], want[i][j]) << "row " << i << " word " << j;
}

// Source 0 removes the chain's 60-bit extra top prime from 40-bit rows (its special prime is that same
// prime, so the top basis has no extended rescale); the others remove 40-bit primes, the last one into
// the 60-bit base prime alone.
INSTANTIATE_TEST_SUITE_P(Preset6, RescaleDropPrime,
                         ::testing::Values(DropCase{13, 0, false}, DropCase{14, 0, false}, DropCase{13, 1, false},
                                           DropCase{13, 1, true}, DropCase{13, 2, true}, DropCase{14, 3, true}),
                         [](const auto& info) {
                             return "LogN" + std::to_string(info.param.log_n) + "Source" +
                                    std::to_string(info.param.source_id) + (info.param.extended ? "Extended" : "");
                         });

// The multiparty preset drops two primes per rescale, rounding after each: X = Y q0 q1 + b q0 + a.
TEST(Rescale, MultipartyPresetDropsTwoPrimes) {
    CKKSEngineCore& c = core_for(SchemePreset::P8, 14);
    const CKKSParameters& p = c.parameters();
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended);
        const int s = p.level_moduli_id(1);
        const int t = p.level_moduli_id(0);
        ASSERT_EQ(p.chain_count(s, false) - p.chain_count(t, false), 2);
        const int n = p.chain_count(t, extended);
        const int N = c.context().coeff_count();
        const DataFlags flags = extended ? data_flag::extended : 0;
        const uint64_t q0 = moduli(c, s)[0], q1 = moduli(c, s)[1];
        const uint64_t* q = moduli(c, t);
        ASSERT_EQ(q, moduli(c, s) + 2);

        Polynomial x(static_cast<uint8_t>(n + 2), N, flags, static_cast<uint16_t>(s));
        Polynomial y(static_cast<uint8_t>(n), N, flags, static_cast<uint16_t>(t));
        std::vector<std::vector<int64_t>> want(n, std::vector<int64_t>(N));
        std::mt19937_64 rng(5);
        for (int j = 0; j < N; ++j) {
            const uint64_t a = removed_residue(j, q0, rng) % q0;
            // Second-prime digits at and around its half, and its top digit with a carry from a.
            uint64_t b = rng() % q1;
            if (j < 3) b = q1 >> 1;
            if (j == 3) b = q1 - 1;
            const uint64_t b_rounded = b + (a > (q0 >> 1) ? 1 : 0);
            const uint64_t up = b_rounded == q1 ? 1 : (b_rounded > (q1 >> 1) ? 1 : 0);
            x.row(0)[j] = static_cast<int64_t>(a);
            x.row(1)[j] = static_cast<int64_t>((mulmod(b, q0 % q1, q1) + a) % q1);
            for (int i = 0; i < n; ++i) {
                const uint64_t quotient = rng() % q[i];
                const uint64_t q0q1 = mulmod(q0 % q[i], q1 % q[i], q[i]);
                x.row(i + 2)[j] =
                    static_cast<int64_t>((mulmod(quotient, q0q1, q[i]) + mulmod(b, q0 % q[i], q[i]) + a % q[i]) % q[i]);
                want[i][j] = static_cast<int64_t>((quotient + up) % q[i]);
            }
        }
        c.rescale_polynomial(&x, &y, s, extended);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < N; ++j) ASSERT_EQ(y.row(i)[j], want[i][j]) << "row " << i << " word " << j;
    }
}

// The text bodies: the level number stays, the basis moves down, the rescaled bit is set (or, for a
// product waiting for its rescale, the multiplied bit goes), and an NTT-form text comes back in NTT form.
TEST(Rescale, TextsKeepTheirLevelAndForm) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 13);
    const CKKSParameters& p = c.parameters();
    const int level = p.max_level();
    const int id = p.level_moduli_id(level);
    const int below = p.level_moduli_id(level - 1);

    auto x = c.new_unit_ciphertext(data_flag::complex, id, 2);
    fill_random(c, *x, 1);
    auto r = c.rescale(*x);
    EXPECT_EQ(r->flags(), data_flag::complex | data_flag::rescaled);
    EXPECT_EQ(r->moduli_id(), below);
    EXPECT_EQ(r->level(), level);
    EXPECT_EQ(r->polynomial_count(), 2);
    auto want = c.new_unit_ciphertext(0, below, 2);
    for (int i = 0; i < 2; ++i) c.rescale_drop_prime(x->polynomial(i), want->polynomial(i), id, false);
    expect_same_words(*want, *r, p.chain_count(below, false));

    auto in_ntt = c.ntt_ciphertext(*x);
    auto r_ntt = c.rescale(*in_ntt);
    EXPECT_EQ(r_ntt->flags(), data_flag::complex | data_flag::rescaled | data_flag::ntt);
    EXPECT_EQ(r_ntt->moduli_id(), below);
    EXPECT_EQ(r_ntt->level(), level);
    expect_same_words(*c.ntt_ciphertext(*r), *r_ntt, p.chain_count(below, false));

    auto product = c.new_unit_ciphertext(data_flag::multiplied | data_flag::multiparty, id, 3);
    fill_random(c, *product, 2);
    auto settled = c.rescale_multiplied(*product);
    EXPECT_EQ(settled->flags(), data_flag::multiparty);
    EXPECT_EQ(settled->moduli_id(), below);
    EXPECT_EQ(settled->polynomial_count(), 3);

    auto pt = c.new_unit_plaintext(data_flag::complex, id, 1);
    fill_random(c, *pt, 3);
    auto pr = c.rescale_plaintext(*pt);
    EXPECT_EQ(pr->flags(), data_flag::complex | data_flag::rescaled);
    EXPECT_EQ(pr->moduli_id(), below);
    EXPECT_EQ(pr->level(), level);
}

// A rescaled text of level b to level a: the target rows are a tail of the source rows, each multiplied
// by round(U(a) / S(b)); nothing is divided away.
TEST(LevelDown, RescaledTextsMultiplyTheTailRows) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 14);
    const CKKSParameters& p = c.parameters();
    for (int b : {p.max_level(), 3})
        for (int a : {b - 1, 0})
            for (bool extended : {false, true}) {
                SCOPED_TRACE(testing::Message() << "b " << b << " a " << a << " extended " << extended);
                const DataFlags flags = data_flag::rescaled | (extended ? data_flag::extended : 0);
                auto x = c.new_unit_ciphertext(flags, p.level_moduli_id(b - 1), 2);
                ASSERT_EQ(x->level(), b);
                fill_random(c, *x, static_cast<uint64_t>(b * 10 + a));
                auto r = c.level_down(*x, a);
                const int target = p.level_moduli_id(a);
                EXPECT_EQ(r->flags(), extended ? data_flag::extended : 0);
                EXPECT_EQ(r->moduli_id(), target);
                EXPECT_EQ(r->level(), a);
                const auto v =
                    static_cast<uint64_t>(roundl(c.context().level_scale(a) / c.context().rescaled_level_scale(b)));
                const int offset = p.chain_offset(x->moduli_id(), target);
                const uint64_t* q = moduli(c, target);
                for (int i = 0; i < 2; ++i)
                    for (int row = 0; row < p.chain_count(target, extended); ++row)
                        for (int j = 0; j < c.context().coeff_count(); ++j)
                            ASSERT_EQ(static_cast<uint64_t>(r->polynomial(i)->row(row)[j]),
                                      mulmod(static_cast<uint64_t>(x->polynomial(i)->row(offset + row)[j]), v, q[row]))
                                << "polynomial " << i << " row " << row << " word " << j;
            }
}

// One step of an unrescaled level down, in integers: z = X round(multiplier), then the rounded division by
// the prime that the rescale out of the basis of level a + 1 removes.
i128 unrescaled_step(CKKSEngineCore& c, i128 x, int g, int a) {
    const CKKSContext& ctx = c.context();
    const long double m = g == a + 1
                              ? roundl(ctx.rescaled_level_scale(a + 1))
                              : roundl(ctx.level_scale(a + 1) / ctx.level_scale(g) * ctx.rescaled_level_scale(a + 1));
    const i128 z = x * static_cast<i128>(m);
    const auto removed = static_cast<i128>(moduli(c, c.parameters().level_moduli_id(a + 1))[0]);
    i128 rem = z % removed;
    if (rem < 0) rem += removed;
    return (z - rem) / removed + (rem > removed / 2 ? 1 : 0);
}

// An unrescaled text of level b to level a; from the top basis of a one-more-level chain, a level down
// of two or more goes through level b - 1 first.
TEST(LevelDown, UnrescaledTextsMultiplyAndRescale) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 14);
    const CKKSParameters& p = c.parameters();
    const int top = p.computed_max_level();
    ASSERT_TRUE(p.one_more_level());
    ASSERT_EQ(p.level_moduli_id(top), 0);
    for (auto [b, a] : {std::pair{top, top - 1}, {top, top - 2}, {top, 0}, {5, 3}, {2, 1}}) {
        SCOPED_TRACE(testing::Message() << "b " << b << " a " << a);
        auto x = c.new_unit_ciphertext(data_flag::complex, p.level_moduli_id(b), 2);
        const std::vector<int64_t> values = fill_small(c, *x, static_cast<uint64_t>(b + 100 * a));
        auto r = c.level_down_unrescaled(*x, a);
        EXPECT_EQ(r->flags(), data_flag::complex);
        EXPECT_EQ(r->moduli_id(), p.level_moduli_id(a));
        EXPECT_EQ(r->level(), a);
        const uint64_t* q = moduli(c, r->moduli_id());
        const int N = c.context().coeff_count();
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < N; ++j) {
                i128 want = values[i * N + j];
                int g = b;
                if (b == top && a + 1 < b) want = unrescaled_step(c, want, b, b - 1), g = b - 1;
                want = unrescaled_step(c, want, g, a);
                for (int row = 0; row < p.chain_count(r->moduli_id(), false); ++row)
                    ASSERT_EQ(static_cast<uint64_t>(r->polynomial(i)->row(row)[j]), residue(want, q[row]))
                        << "polynomial " << i << " row " << row << " word " << j;
            }
    }
}

// Level downs keep what a text decodes to: plaintexts directly, ciphertexts through encryption with a
// secret key and decryption. Fresh texts carry about 2^-40 of rounding (2^-30 of noise for the
// ciphertexts); a level down adds the rounding of one rescale or of one constant, far below 2^-20.
TEST(LevelDown, KeepsTheDecodedValues) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 14);
    const CKKSParameters& p = c.parameters();
    const int top = p.max_level();
    auto secret = c.create_secret_key(top);
    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 21);
    for (auto [b, a] : {std::pair{top, top - 1}, {top, 0}, {4, 2}}) {
        SCOPED_TRACE(testing::Message() << "b " << b << " a " << a);
        auto rescaled = c.encode(values, b, false, true);
        auto unrescaled = c.encode(values, b, false, false);
        EXPECT_LE(max_abs_error(values, c.decode(*c.level_down_plaintext(*rescaled, a))), 0x1p-20);
        EXPECT_LE(max_abs_error(values, c.decode(*c.level_down_unrescaled_plaintext(*unrescaled, a))), 0x1p-20);

        auto ct = c.encrypt_with_secret_key(*rescaled, *secret);
        auto down = c.level_down(*ct, a);
        EXPECT_EQ(down->level(), a);
        EXPECT_LE(max_abs_error(values, c.decode(*c.decrypt(*down, *secret))), 0x1p-20);
        auto ct_unrescaled = c.encrypt_with_secret_key(*unrescaled, *secret);
        auto down_unrescaled = c.level_down_unrescaled(*ct_unrescaled, a);
        EXPECT_LE(max_abs_error(values, c.decode(*c.decrypt(*down_unrescaled, *secret))), 0x1p-20);
    }
}

TEST(LevelDown, LightPlaintextsScaleByTheRescaledScales) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 14);
    const CKKSParameters& p = c.parameters();
    const int level = 4;
    auto l = c.new_unit_light_plaintext(data_flag::light, p.level_moduli_id(level - 1), level);
    std::mt19937_64 rng(8);
    for (int j = 0; j < c.context().coeff_count(); ++j)
        l->polynomial(0)->row(0)[j] = static_cast<int64_t>(rng() % (uint64_t{1} << 50)) - (int64_t{1} << 49);

    auto same = c.change_level_light_plaintext(*l, level);
    EXPECT_EQ(same->level(), level);
    EXPECT_EQ(same->moduli_id(), l->moduli_id());
    for (int j = 0; j < c.context().coeff_count(); ++j)
        ASSERT_EQ(same->polynomial(0)->row(0)[j], l->polynomial(0)->row(0)[j]);

    auto lower = c.change_level_light_plaintext(*l, 1);
    EXPECT_EQ(lower->level(), 1);
    EXPECT_EQ(lower->moduli_id(), p.level_moduli_id(0));
    EXPECT_EQ(lower->flags(), data_flag::light);
    const long double ratio = c.context().rescaled_level_scale(1) / c.context().rescaled_level_scale(level);
    for (int j = 0; j < c.context().coeff_count(); ++j)
        ASSERT_EQ(lower->polynomial(0)->row(0)[j], static_cast<int64_t>(ratio * l->polynomial(0)->row(0)[j]));
}

// In the flat layouts a level basis is its own key and mod-down basis: both steps copy.
TEST(ModUpAndDown, CopyInTheFlatLayouts) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 13);
    auto x = c.new_unit_ciphertext(data_flag::rescaled, 1, 2);
    fill_random(c, *x, 4);
    for (const auto& r : {c.mod_up(*x), c.mod_down(*x)}) {
        EXPECT_EQ(r->flags(), x->flags());
        EXPECT_EQ(r->moduli_id(), x->moduli_id());
        expect_same_words(*x, *r, c.chain_count_of(*x));
    }
    ResiduePolynomial* own = x->polynomial(0);
    EXPECT_EQ(c.mod_up_polynomial(own), own);
    EXPECT_EQ(c.mod_down_polynomial(own), own);
}

}  // namespace
}  // namespace ostrel::fhe
