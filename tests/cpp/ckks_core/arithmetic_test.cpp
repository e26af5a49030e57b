// link: ostrel_ckks_core
// Ciphertext arithmetic and unit additions of the engine core: products, constant products,
// subtractions and additions against plain modular arithmetic on preset 6 log N 13 (every word checked,
// congruent modulo its prime and in the range each body promises), the flags and bases of the results,
// and the decoded effect of the real-constant bodies on encrypted values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
using u128 = unsigned __int128;
using test::core_for;
using test::max_abs_error;

// Checks each engine body against expected words computed independently with 128-bit integers. The
// fixture fills texts with seeded random residues, a test passes them to the core, and expect_rows
// compares every word of a result polynomial by congruence and by range. Where an in-place form
// has an already checked counterpart, its words are compared with that result instead. The last
// test leaves residues behind and measures the decoded error after encryption and decryption. R is
// the Montgomery radix 2^62: products carry a factor R^-1, and constants added in NTT form carry a
// factor R.
constexpr uint64_t R = uint64_t{1} << 62;

// The product is formed in 128 bits because two 64-bit factors can overflow 64 bits before the
// reduction.
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(static_cast<u128>(a) * b % q); }

// C++ gives the remainder the sign of the dividend, so a negative one is lifted by q: for v = -3
// and q = 7, r is -3 and the result is 4.
uint64_t residue(i128 v, uint64_t q) {
    i128 r = v % static_cast<i128>(q);
    return static_cast<uint64_t>(r < 0 ? r + q : r);
}

// Uses Fermat's little theorem, a^(q-2) mod q, by square and multiply. For a = 3, q = 7 the
// exponent is 5 and the result 3 * 4 mod 7 = 5, and indeed 3 * 5 = 15 = 1 mod 7. A multiple of q
// has no inverse and gives 0.
uint64_t inverse(uint64_t a, uint64_t q) {  // q prime
    uint64_t result = 1, base = a % q;
    for (uint64_t e = q - 2; e != 0; e >>= 1, base = mulmod(base, base, q))
        if (e & 1) result = mulmod(result, base, q);
    return result;
}

class Arithmetic : public ::testing::Test {
protected:
    // The initializers of the members below use c, p and id, and members are initialized in
    // declaration order, so this order has to stay.
    CKKSEngineCore& c = core_for(SchemePreset::P6, 13);
    const CKKSParameters& p = c.parameters();
    const int N = c.context().coeff_count();
    const int level = p.max_level();
    const int id = p.level_moduli_id(level - 1);  // the basis of rescaled texts of the top level
    // GoogleTest builds a new fixture for each test, so every test starts from the same seed
    // whatever ran before it.
    std::mt19937_64 rng{77};

    // A negative basis stands for id. Zero cannot play that role because it is itself a valid
    // basis id.
    uint64_t q(int row, int basis = -1) const { return c.context().moduli(basis < 0 ? id : basis, false)[row]; }
    int rows(int basis = -1) const { return p.chain_count(basis < 0 ? id : basis, false); }
    uint64_t word(const Data& d, int i, int row, int j) const {
        return static_cast<uint64_t>(d.polynomial(i)->row(row)[j]);
    }

    // A text of random residues below `bound` times q (2 gives lazy residues).
    template <class Text>
    std::unique_ptr<Text> random_text(DataFlags flags, int count, uint64_t bound = 1) {
        std::unique_ptr<Text> t;
        if constexpr (std::is_same_v<Text, UnitCiphertext>)
            t = c.new_unit_ciphertext(flags, id, count);
        else
            t = c.new_unit_plaintext(flags, id, count);
        // Each row is drawn below bound times its own prime, so a bound of 2 also yields words in
        // [q, 2q) that a body has to accept unreduced.
        for (int i = 0; i < count; ++i)
            for (int r = 0; r < rows(); ++r)
                for (int j = 0; j < N; ++j) t->polynomial(i)->row(r)[j] = static_cast<int64_t>(rng() % (bound * q(r)));
        return t;
    }
    std::unique_ptr<UnitCiphertext> ciphertext(DataFlags flags, int count = 2, uint64_t bound = 1) {
        return random_text<UnitCiphertext>(flags, count, bound);
    }
    std::unique_ptr<UnitPlaintext> plaintext(DataFlags flags, uint64_t bound = 1) {
        return random_text<UnitPlaintext>(flags, 1, bound);
    }
    // Fills the single row with signed integers in [-bound, bound], not residues. For a bound of 1
    // the draw is 0 to 2 and the stored value -1 to 1. The cast comes before the subtraction so
    // that negative values are formed in signed arithmetic.
    std::unique_ptr<UnitLightPlaintext> light(int64_t bound) {
        auto l = c.new_unit_light_plaintext(data_flag::light, id, level);
        for (int j = 0; j < N; ++j) l->polynomial(0)->row(0)[j] = static_cast<int64_t>(rng() % (2 * bound + 1)) - bound;
        return l;
    }

    // Polynomial i of `have` must be congruent to want(row, j) modulo each prime of its basis and lie
    // below `range` times that prime.
    void expect_rows(const Data& have, int i, const std::function<uint64_t(int, int)>& want, uint64_t range = 1) {
        // Row count and primes come from the result's own basis, so a result in another basis is
        // checked against that basis's primes.
        for (int r = 0; r < rows(have.moduli_id()); ++r)
            for (int j = 0; j < N; ++j) {
                const uint64_t v = word(have, i, r, j);
                const uint64_t m = q(r, have.moduli_id());
                // Range 1 demands a fully reduced word, while range 2 also admits 2m itself: for m
                // = 7 the limits are 6 and 14.
                ASSERT_LE(v, range * m - (range == 1 ? 1 : 0)) << "polynomial " << i << " row " << r << " word " << j;
                // Both sides are reduced here, so want may return an unreduced sum as long as it
                // fits 64 bits and did not go below zero.
                ASSERT_EQ(v % m, want(r, j) % m) << "polynomial " << i << " row " << r << " word " << j;
            }
    }
    // Stricter than expect_rows: the stored words have to be identical, not just congruent, and
    // flags and basis have to match. The polynomial counts are asserted first because the loop
    // indexes both texts by the count of want.
    void expect_same_words(const Data& want, const Data& have) {
        ASSERT_EQ(want.polynomial_count(), have.polynomial_count());
        EXPECT_EQ(want.flags(), have.flags());
        EXPECT_EQ(want.moduli_id(), have.moduli_id());
        for (int i = 0; i < want.polynomial_count(); ++i)
            for (int r = 0; r < c.chain_count_of(want); ++r)
                for (int j = 0; j < N; ++j)
                    ASSERT_EQ(word(want, i, r, j), word(have, i, r, j)) << "polynomial " << i << " row " << r;
    }
    // x y R^-1 mod q: the value of a Montgomery product.
    uint64_t mont(uint64_t x, uint64_t y, int row) const {
        // The operands may be lazy, so they are reduced before the exact product; the stored
        // inverse then supplies the R^-1 factor.
        return mulmod(mulmod(x % q(row), y % q(row), q(row)), r_inverse[row], q(row));
    }
    // One inverse per row of basis id, computed once per fixture, because mont() runs for every
    // word. It holds for rows of that basis only.
    std::vector<uint64_t> r_inverse = [this] {
        std::vector<uint64_t> v(static_cast<size_t>(rows()));
        for (int r = 0; r < rows(); ++r) v[r] = inverse(R % q(r), q(r));
        return v;
    }();
};

// A view of a smaller basis is the tail of the rows, made once per polynomial and basis; a view asked
// for another basis resolves from the owning polynomial; a polynomial is its own view.
TEST_F(Arithmetic, ViewsSelectTheTailRows) {
    auto x = c.new_unit_ciphertext(data_flag::extended, 0, 3);
    ResiduePolynomial* own = x->polynomial(1);
    // Asking for the polynomial's own basis returns the polynomial itself, so no view is cached
    // for it.
    EXPECT_EQ(c.view(*x, 1), own);
    ResiduePolynomial* at2 = c.view_at(*x, 1, 2);
    EXPECT_EQ(c.view_at(own, 2), at2);
    // Two requests for basis 2 were made, through the text and through the polynomial, and they
    // share one cached view.
    EXPECT_EQ(x->host_polynomials()[1]->cached_view_count(), 1u);
    EXPECT_EQ(at2->moduli_id(), 2);
    // The view aliases the owner's memory from the row offset on; nothing is copied.
    EXPECT_EQ(at2->row(0), own->row(p.chain_offset(0, 2)));
    EXPECT_EQ(c.chain_count_of(at2), p.chain_count(2, true));
    EXPECT_EQ(c.chain_count_of(*x), p.chain_count(0, true));
    // Requested through the view of basis 2, yet it has to equal the view requested through the
    // text below, which shows that both resolve from the owner.
    ResiduePolynomial* at3 = c.view_at(at2, 3);
    EXPECT_EQ(at3->row(0), own->row(p.chain_offset(0, 3)));
    EXPECT_EQ(c.view_at(*x, 1, 3), at3);
    const auto pair = c.view_pair(*x, 2);
    EXPECT_EQ(pair[1], at2);
    const auto triple = c.view_triple(*x);
    EXPECT_EQ(triple[2], x->polynomial(2));
}

TEST_F(Arithmetic, ProductsOfNttFormTexts) {
    // This local name includes the rescaled bit, unlike data_flag::ntt, and the flag checks below
    // depend on the difference.
    const DataFlags ntt = data_flag::ntt | data_flag::rescaled;
    // A bound of 2 gives both factors lazy residues, so the product is tested on unreduced input.
    auto a = ciphertext(ntt | data_flag::complex, 2, 2);
    auto b = ciphertext(ntt | data_flag::multiparty, 2, 2);
    auto r = c.multiply(*a, *b);
    // The complex and multiparty bits are united from the two operands, while the rescaled bit is
    // dropped.
    EXPECT_EQ(r->flags(), data_flag::ntt | data_flag::complex | data_flag::multiparty);
    EXPECT_EQ(r->moduli_id(), id);
    EXPECT_EQ(r->level(), level - 1);  // unrescaled in the same basis
    // Multiplying (a0, a1) by (b0, b1) gives a0 b0, a0 b1 + a1 b0 and a1 b1.
    ASSERT_EQ(r->polynomial_count(), 3);
    expect_rows(
        *r, 0, [&](int row, int j) { return mont(word(*a, 0, row, j), word(*b, 0, row, j), row); }, 2);
    // The middle sum is expected fully reduced, unlike the outer products, which may stay lazy up
    // to 2q.
    expect_rows(*r, 1, [&](int row, int j) {
        return mont(word(*a, 0, row, j), word(*b, 1, row, j), row) +
               mont(word(*a, 1, row, j), word(*b, 0, row, j), row);
    });
    expect_rows(
        *r, 2, [&](int row, int j) { return mont(word(*a, 1, row, j), word(*b, 1, row, j), row); }, 2);

    auto s = c.square(*a);
    EXPECT_EQ(s->flags(), data_flag::ntt | data_flag::complex);
    // The general product, checked above, serves as the reference for the square; its words may be
    // lazy, so only congruence is compared.
    auto aa = c.multiply(*a, *a);
    for (int i = 0; i < 3; ++i)
        expect_rows(
            *s, i, [&](int row, int j) { return word(*aa, i, row, j); }, 2);

    auto pt = plaintext(ntt | data_flag::complex);
    for (bool keep : {false, true}) {
        // Holds the words of r under real, rescaled flags, so the complex bit of the result can
        // come only from the plaintext.
        auto three = c.new_unit_ciphertext(ntt, id, 3);
        for (int i = 0; i < 3; ++i) c.copy_rows(r->polynomial(i), three->polynomial(i), rows(), 0, 0);
        auto m = c.multiply_plaintext(*three, *pt, keep);
        // With keep the result retains the rescaled bit; without it the bit is cleared. The words
        // are expected to be the same products in both cases.
        EXPECT_EQ(m->flags(), keep ? ntt | data_flag::complex : data_flag::ntt | data_flag::complex);
        ASSERT_EQ(m->polynomial_count(), 3);
        for (int i = 0; i < 3; ++i)
            expect_rows(
                *m, i, [&](int row, int j) { return mont(word(*three, i, row, j), word(*pt, 0, row, j), row); }, 2);
    }
}

TEST_F(Arithmetic, IntegerScalarProducts) {
    for (const DataFlags flags : {DataFlags{data_flag::rescaled}, DataFlags{data_flag::ntt}}) {
        auto x = ciphertext(flags, 2, 2);
        // The last scalar lies above the int64_t range, so a body that took k as signed would give
        // wrong residues. Zero and one cover the trivial products.
        for (uint64_t k : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 63) + 12345}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " k " << k);
            auto r = c.multiply_integer_scalar(*x, k);
            EXPECT_EQ(r->flags(), flags);
            EXPECT_EQ(r->moduli_id(), id);
            // The default range of 1 applies, so the lazy inputs have to come out fully reduced,
            // even for k = 1.
            for (int i = 0; i < 2; ++i)
                expect_rows(*r, i,
                            [&](int row, int j) { return mulmod(word(*x, i, row, j) % q(row), k % q(row), q(row)); });
        }
    }
}

// A real constant multiplies by round(v x S(l)); an unrescaled text is rescaled at once (small integers
// make the rounded quotient exact to compute), a rescaled one only loses its rescaled bit.
TEST_F(Arithmetic, RealScalarProducts) {
    const long double s = c.context().rescaled_level_scale(level);
    for (double v : {0.8125, -3.0}) {
        SCOPED_TRACE(v);
        // Rounds the magnitude and then restores the sign, so halves move away from zero: -2.5
        // becomes -(floor(2.5 + 0.5)) = -3.
        const i128 m = static_cast<i128>(floorl(fabsl(v * s) + 0.5L)) * (v < 0 ? -1 : 1);

        auto x = ciphertext(data_flag::rescaled | data_flag::complex);
        auto r = c.multiply_double_scalar(*x, v);
        EXPECT_EQ(r->flags(), data_flag::complex);
        EXPECT_EQ(r->moduli_id(), id);
        // The basis is unchanged, but without the rescaled bit it counts as one level lower.
        EXPECT_EQ(r->level(), level - 1);
        for (int i = 0; i < 2; ++i)
            expect_rows(*r, i, [&](int row, int j) { return mulmod(word(*x, i, row, j), residue(m, q(row)), q(row)); });

        // The second case starts unrescaled in the top basis, which has to lose its first prime
        // during the call.
        const int top = p.level_moduli_id(level);
        auto u = c.new_unit_ciphertext(0, top, 2);
        std::vector<int64_t> small(2 * static_cast<size_t>(N));
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < N; ++j) {
                small[i * N + j] = static_cast<int64_t>(rng() % 2001) - 1000;
                // Writes one signed integer as its residue in every row, so the rows together
                // represent the same small number and the division below can be computed exactly.
                for (int row = 0; row < rows(top); ++row)
                    u->polynomial(i)->row(row)[j] = static_cast<int64_t>(residue(small[i * N + j], q(row, top)));
            }
        auto ru = c.multiply_double_scalar(*u, v);
        EXPECT_EQ(ru->flags(), 0);
        EXPECT_EQ(ru->moduli_id(), p.level_moduli_id(level - 1));
        EXPECT_EQ(ru->level(), level - 1);
        // Row 0 holds the prime that rescaling divides out.
        const auto removed = static_cast<i128>(q(0, top));
        for (int i = 0; i < 2; ++i)
            expect_rows(*ru, i, [&](int row, int j) {
                // Rounds z / removed to the nearest integer from a non-negative remainder. For z =
                // -10 and removed = 7 the remainder is 4, the floor (-10 - 4) / 7 = -2, and since
                // 4 > 3 the result is -1.
                const i128 z = small[i * N + j] * m;
                i128 rem = z % removed;
                if (rem < 0) rem += removed;
                return residue((z - rem) / removed + (rem > removed / 2 ? 1 : 0), q(row));
            });
    }
}

TEST_F(Arithmetic, Subtractions) {
    const DataFlags coefficient = data_flag::rescaled;
    auto a = ciphertext(coefficient | data_flag::complex);
    auto b = ciphertext(coefficient | data_flag::multiparty);
    auto d = c.subtract(*a, *b);
    EXPECT_EQ(d->flags(), coefficient | data_flag::complex | data_flag::multiparty);
    // Adding q first keeps the unsigned difference from wrapping: for 2 - 5 with q = 7 this gives
    // 4.
    for (int i = 0; i < 2; ++i)
        expect_rows(*d, i, [&](int row, int j) { return word(*a, i, row, j) + q(row) - word(*b, i, row, j); });
    auto in_place = c.clone_ciphertext(*a);
    c.subtract_in_place(*in_place, *b);
    expect_rows(*in_place, 0, [&](int row, int j) { return word(*d, 0, row, j); });
    // The in-place form keeps the destination's flags, so the multiparty bit of b does not enter.
    EXPECT_EQ(in_place->flags(), a->flags());

    // x - x is 0 in coefficient form, and negating a zero row gives q (a lazily reduced zero).
    auto zero = c.subtract(*a, *a);
    auto negated_zero = c.negate(*zero);
    for (int row = 0; row < rows(); ++row)
        for (int j = 0; j < N; ++j) {
            ASSERT_EQ(word(*zero, 0, row, j), 0u);
            // Negation computes q - x without a final reduction, which is why checks of negated
            // polynomials pass a range of 2.
            ASSERT_EQ(word(*negated_zero, 1, row, j), q(row));
        }

    // A third polynomial has no counterpart in a two-polynomial text: it is copied when it belongs
    // to the minuend and negated when it belongs to the subtrahend.
    auto three = ciphertext(coefficient, 3);
    auto unrel = c.subtract_unrelinearized(*three, *b);
    EXPECT_EQ(unrel->flags(), coefficient | data_flag::multiparty);
    expect_rows(*unrel, 1, [&](int row, int j) { return word(*three, 1, row, j) + q(row) - word(*b, 1, row, j); });
    expect_rows(*unrel, 2, [&](int row, int j) { return word(*three, 2, row, j); });
    auto from_unrel = c.subtract_from_unrelinearized(*b, *three);
    expect_rows(*from_unrel, 0, [&](int row, int j) { return word(*b, 0, row, j) + q(row) - word(*three, 0, row, j); });
    expect_rows(
        *from_unrel, 2, [&](int row, int j) { return q(row) - word(*three, 2, row, j); }, 2);

    // Plaintext forms keep the ciphertext's flags but for the complex bit, which either operand sets;
    // the negations take lazy NTT values.
    for (const DataFlags flags : {coefficient, DataFlags{data_flag::ntt | data_flag::rescaled}}) {
        SCOPED_TRACE(flags);
        const bool ntt = flags & data_flag::ntt;
        // Lazy words are generated only for the NTT case; coefficient inputs stay fully reduced.
        auto x = ciphertext(flags, 2, ntt ? 2 : 1);
        auto pt = plaintext(flags | data_flag::complex, ntt ? 2 : 1);
        // Both operands are reduced before q is added, since a lazy subtrahend could exceed u + q.
        // For q = 7, u = 1 and w = 12 it gives 1 + 7 - 5 = 3.
        const auto minus = [&](uint64_t u, uint64_t w, int row) { return u % q(row) + q(row) - w % q(row); };
        auto sp = c.subtract_plaintext(*x, *pt);
        EXPECT_EQ(sp->flags(), flags | data_flag::complex);
        expect_rows(*sp, 0, [&](int row, int j) { return minus(word(*x, 0, row, j), word(*pt, 0, row, j), row); });
        // The second polynomial is not touched by a plaintext, so lazy input words may remain lazy
        // in the result.
        expect_rows(
            *sp, 1, [&](int row, int j) { return word(*x, 1, row, j); }, ntt ? 2 : 1);
        auto fp = c.subtract_from_plaintext(*pt, *x);
        EXPECT_EQ(fp->flags(), flags | data_flag::complex);
        expect_rows(*fp, 0, [&](int row, int j) { return minus(word(*pt, 0, row, j), word(*x, 0, row, j), row); });
        expect_rows(
            *fp, 1, [&](int row, int j) { return minus(0, word(*x, 1, row, j), row); }, 2);

        auto x1 = c.clone_ciphertext(*x);
        c.subtract_plaintext_in_place(*x1, *pt);
        // The in-place result has to agree in stored words and flags, including the complex bit
        // gained from the plaintext.
        expect_same_words(*sp, *x1);
        auto x2 = c.clone_ciphertext(*x);
        c.subtract_from_plaintext_in_place(*pt, *x2);
        expect_same_words(*fp, *x2);
    }
}

// A light plaintext enters a text's basis as its integers, times trunc(U(l) / S(l)) for an unrescaled
// text, and in NTT form when the text is.
TEST_F(Arithmetic, LightPlaintexts) {
    auto l = light(int64_t{1} << 30);
    for (const DataFlags flags : {DataFlags{data_flag::rescaled}, DataFlags{0}, DataFlags{data_flag::ntt}}) {
        SCOPED_TRACE(flags);
        const bool rescaled = flags & data_flag::rescaled;
        const bool ntt = flags & data_flag::ntt;
        auto x = ciphertext(flags);
        // All three texts share basis id, but the level depends on the rescaled bit, so it is read
        // from the text rather than taken from the fixture.
        const int l_x = x->level();
        // The conversion truncates the scale ratio to an integer, and the expected values need
        // that same integer.
        const auto k = static_cast<uint64_t>(c.context().level_scale(l_x) / c.context().rescaled_level_scale(l_x));
        const auto light_value = [&](int row, int j) {
            return mulmod(residue(l->polynomial(0)->row(0)[j], q(row)), rescaled ? 1 : k, q(row));
        };
        auto d = c.new_unit_plaintext(flags, id, 1);
        c.light_to_text_polynomial(*x, *l, d->polynomial(0));
        // Only coefficients can be compared with the integers directly, so the NTT case is
        // transformed back first.
        auto coefficients = ntt ? c.intt_plaintext(*d) : c.clone_plaintext(*d);
        expect_rows(*coefficients, 0, light_value, 2);

        auto sub = c.subtract_light_plaintext(*x, *l);
        auto from = c.subtract_from_light_plaintext(*l, *x);
        auto add = c.add_light_plaintext(*x, *l);
        EXPECT_EQ(sub->flags(), flags);
        EXPECT_EQ(add->flags(), flags);
        // Here 2q is added because d may hold lazy words: for x = 1, d = 12 and q = 7 it gives 1 +
        // 14 - 12 = 3. In the opposite direction x is fully reduced, so one q is enough.
        expect_rows(*sub, 0, [&](int row, int j) { return word(*x, 0, row, j) + 2 * q(row) - word(*d, 0, row, j); });
        expect_rows(*from, 0, [&](int row, int j) { return word(*d, 0, row, j) + q(row) - word(*x, 0, row, j); });
        expect_rows(
            *from, 1, [&](int row, int j) { return q(row) - word(*x, 1, row, j); }, 2);
        expect_rows(*add, 0, [&](int row, int j) { return word(*x, 0, row, j) + word(*d, 0, row, j); });
        expect_rows(*add, 1, [&](int row, int j) { return word(*x, 1, row, j); });

        auto x1 = c.clone_ciphertext(*x);
        c.subtract_light_plaintext_in_place(*x1, *l);
        expect_same_words(*sub, *x1);
        auto x2 = c.clone_ciphertext(*x);
        c.subtract_from_light_plaintext_in_place(*l, *x2);
        expect_same_words(*from, *x2);
        auto x3 = c.clone_ciphertext(*x);
        c.add_light_plaintext_in_place(*x3, *l);
        expect_same_words(*add, *x3);
    }
    // A complex light plaintext makes a real text's sums and differences complex, in place too.
    auto lz = c.new_unit_light_plaintext(data_flag::light | data_flag::complex, id, level);
    // Zero words are sufficient because only the flags are checked with this plaintext.
    for (int j = 0; j < N; ++j) lz->polynomial(0)->row(0)[j] = 0;
    auto real = ciphertext(data_flag::rescaled);
    const DataFlags complex_sum = data_flag::rescaled | data_flag::complex;
    EXPECT_EQ(c.add_light_plaintext(*real, *lz)->flags(), complex_sum);
    EXPECT_EQ(c.subtract_light_plaintext(*real, *lz)->flags(), complex_sum);
    EXPECT_EQ(c.subtract_from_light_plaintext(*lz, *real)->flags(), complex_sum);
    // Runs after the out-of-place checks because it turns the real text itself complex.
    c.add_light_plaintext_in_place(*real, *lz);
    EXPECT_EQ(real->flags(), complex_sum);

    // The product takes the integers unscaled: it equals the product with their NTT-form plaintext.
    auto x = ciphertext(data_flag::ntt | data_flag::complex, 2, 2);
    // Lends only its form to the conversion: being rescaled, it keeps the integers from being
    // multiplied by the scale ratio.
    auto carrier = ciphertext(data_flag::ntt | data_flag::rescaled);
    auto t = c.new_unit_plaintext(data_flag::ntt, id, 1);
    c.light_to_text_polynomial(*carrier, *l, t->polynomial(0));
    auto want = c.multiply_plaintext(*x, *t, false);
    auto have = c.multiply_light_plaintext(*x, *l);
    EXPECT_EQ(have->flags(), data_flag::ntt | data_flag::complex);
    for (int i = 0; i < 2; ++i)
        expect_rows(
            *have, i, [&](int row, int j) { return word(*want, i, row, j); }, 2);
}

TEST_F(Arithmetic, Additions) {
    auto a = ciphertext(data_flag::rescaled);
    auto b = ciphertext(data_flag::rescaled | data_flag::multiparty);
    auto s = c.add(*a, *b);
    // The multiparty bit of either operand marks the sum, although a itself does not have it.
    EXPECT_EQ(s->flags(), data_flag::rescaled | data_flag::multiparty);
    for (int i = 0; i < 2; ++i)
        expect_rows(*s, i, [&](int row, int j) { return word(*a, i, row, j) + word(*b, i, row, j); });
    auto a1 = c.clone_ciphertext(*a);
    c.add_in_place(*a1, *b);
    for (int i = 0; i < 2; ++i) expect_rows(*a1, i, [&](int row, int j) { return word(*s, i, row, j); });

    auto three = ciphertext(data_flag::rescaled, 3);
    auto u = c.add_unrelinearized(*three, *b);
    EXPECT_EQ(u->flags(), data_flag::rescaled | data_flag::multiparty);
    expect_rows(*u, 1, [&](int row, int j) { return word(*three, 1, row, j) + word(*b, 1, row, j); });
    expect_rows(*u, 2, [&](int row, int j) { return word(*three, 2, row, j); });

    // Of the plaintext's flags only the complex bit enters the sum.
    auto pt = plaintext(data_flag::rescaled | data_flag::complex | data_flag::multiparty);
    auto sp = c.add_plaintext(*a, *pt);
    EXPECT_EQ(sp->flags(), data_flag::rescaled | data_flag::complex);
    expect_rows(*sp, 0, [&](int row, int j) { return word(*a, 0, row, j) + word(*pt, 0, row, j); });
    expect_rows(*sp, 1, [&](int row, int j) { return word(*a, 1, row, j); });
    auto a2 = c.clone_ciphertext(*a);
    c.add_plaintext_in_place(*a2, *pt);
    expect_same_words(*sp, *a2);

    auto l = c.new_unit_light_plaintext(data_flag::light, id, level);
    // Covers both signs, from -N/2 to N/2 - 1, so the clone has to preserve signed integers.
    for (int j = 0; j < N; ++j) l->polynomial(0)->row(0)[j] = j - N / 2;
    auto lc = c.clone_light_plaintext(*l);
    EXPECT_EQ(lc->flags(), l->flags());
    EXPECT_EQ(lc->level(), l->level());
    for (int j = 0; j < N; ++j) ASSERT_EQ(lc->polynomial(0)->row(0)[j], j - N / 2);
    auto pc = c.clone_plaintext(*pt);
    expect_same_words(*pt, *pc);
}

// A real constant is added to coefficient 0 of each row in coefficient form and to every value in NTT
// form, at the scale of the text's level and rescaled bit.
TEST_F(Arithmetic, RealScalarAdditions) {
    const double v = -1.625;
    for (const DataFlags flags : {DataFlags{data_flag::rescaled}, DataFlags{data_flag::ntt | data_flag::rescaled}}) {
        SCOPED_TRACE(flags);
        const bool ntt = flags & data_flag::ntt;
        auto x = ciphertext(flags);
        auto r = c.add_double_scalar(*x, v);
        EXPECT_EQ(r->flags(), flags);
        // The leading minus is fixed because v is negative; a positive v would need the sign
        // handled as in RealScalarProducts.
        const i128 m = -static_cast<i128>(floorl(fabsl(v * c.context().rescaled_level_scale(level)) + 0.5L));
        expect_rows(*r, 0, [&](int row, int j) {
            const uint64_t constant = residue(m, q(row));
            // A constant polynomial has the same value at every NTT point. The factor R is what
            // Montgomery products need: (xR)(yR)R^-1 = xyR keeps the form.
            if (ntt) return word(*x, 0, row, j) + mulmod(constant, R % q(row), q(row));
            // In coefficient form a constant affects only the word at index 0; the other words
            // have to stay as they were.
            return word(*x, 0, row, j) + (j == 0 ? constant : 0);
        });
        // Decryption adds the constant through the first polynomial alone, so the second has to
        // stay unchanged.
        expect_rows(*r, 1, [&](int row, int j) { return word(*x, 1, row, j); });
    }
}

// The real-constant bodies on encrypted values: x v and x + v decode within 2^-16 (the secret-key
// encryption noise at the rescaled scale is about 2^-30, the constant's rounding 2^-40).
TEST(ArithmeticDecoded, RealConstantsOnEncryptedValues) {
    CKKSEngineCore& c = core_for(SchemePreset::P6, 14);
    const int level = c.parameters().max_level();
    auto secret = c.create_secret_key(level);
    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 31);
    const double v = -0.7;
    // Both vectors start as copies of the inputs and become the plain double-precision results
    // that the decoded values are compared with.
    std::vector<double> product(values), sum(values);
    for (double& x : product) x *= v;
    for (double& x : sum) x += v;
    // Covers both scales a text can have at this level, since the constant has to be scaled to
    // match the text.
    for (bool rescaled : {true, false}) {
        SCOPED_TRACE(rescaled);
        auto ct = c.encrypt_with_secret_key(*c.encode(values, level, false, rescaled), *secret);
        EXPECT_LE(max_abs_error(product, c.decode(*c.decrypt(*c.multiply_double_scalar(*ct, v), *secret))), 0x1p-16);
        EXPECT_LE(max_abs_error(sum, c.decode(*c.decrypt(*c.add_double_scalar(*ct, v), *secret))), 0x1p-16);
        // Adds the constant in NTT form and transforms back, so the decoded sum would expose a
        // wrong scale or Montgomery factor.
        auto in_ntt = c.ntt_ciphertext(*ct);
        auto added = c.intt_ciphertext(*c.add_double_scalar(*in_ntt, v));
        EXPECT_LE(max_abs_error(sum, c.decode(*c.decrypt(*added, *secret))), 0x1p-16);
    }
}

}  // namespace
}  // namespace ostrel::fhe
