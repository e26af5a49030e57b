// link: ostrel_gl
#include "ostrel/gl/morvo_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "gl/gl_test_support.h"
#include "ostrel/gl/ntt_modulus_4d.h"
#include "ostrel/kernels/cyclic_ntt.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

using gl_test::context_default;
using gl_test::context_p17;
using gl_test::context_p5;
using T = MorvoContext::Table;
// The Montgomery radix R = 2^62. The per-prime constants are stored as x R mod q, and
// mont_product(a, b) gives a b R^-1 mod q, so a plain value times a stored one is plain again.
constexpr uint64_t kR = uint64_t{1} << 62;

int64_t s64(uint64_t x) { return static_cast<int64_t>(x); }
// x R^-1 mod q in [0, q): the plain value of a Montgomery-form word.
int64_t plain(uint64_t x, uint64_t q) { return mul_mod(s64(x % q), mod_inverse(s64(kR % q), s64(q)), s64(q)); }

// The chain has 9 primes, so a per-prime table has 9 rows: width - 1 = 63, height - 1 = 31 or 256
// - 1 = 255 twiddles, 32 twists, 256 kernel values. The index tables depend on 257 alone and have
// a single row. One of the 9 primes is special, which leaves 8 special product residues.
TEST(MorvoContext, DefaultShapeTableSizes) {
    const MorvoContext& c = context_default();
    EXPECT_EQ(c.limb_size(), 526336);
    EXPECT_EQ(c.slot_count(), int64_t{1} << 18);
    const std::pair<T, size_t> sizes[] = {
        {T::moduli, 9},
        {T::r_squared, 9},
        {T::width_twiddles, 9 * 63},
        {T::width_inverse_twiddles, 9 * 63},
        {T::height_twiddles, 9 * 31},
        {T::height_inverse_twiddles, 9 * 31},
        {T::depth_twiddles, 9 * 255},
        {T::depth_inverse_twiddles, 9 * 255},
        {T::twist_powers, 9 * 32},
        {T::twist_cube_inverse_powers, 9 * 32},
        {T::rader_kernel, 9 * 256},
        {T::rader_inverse_kernel_by_residue, 9 * 256},
        {T::generator_powers, 257},
        {T::residue_inverses, 257},
        {T::special_product_residues, 8},
    };
    for (const auto& [table, size] : sizes) EXPECT_EQ(c.host_table(table).size(), size) << static_cast<int>(table);
    EXPECT_EQ(c.special_inverse_row_count(), 1);
    EXPECT_EQ(c.rescale_inverse_row_count(), 8);
    // Rows of a basis are contiguous from its first prime.
    EXPECT_EQ(c.width_twiddles(2, 1, false), c.host_table(T::width_twiddles).data() + 3 * 63);
}

TEST(MorvoContext, DepthIndexTables) {
    // Entry 0 is a zero filler and entry t + 1 holds g^t, hence the + 1 in the lookups further
    // down. With g = 2 mod 5 the powers are 1, 2, 4, 3; the inverse of 2 is 3, with powers 1, 3,
    // 4, 2.
    EXPECT_EQ(generator_power_table(5, 4), (std::vector<uint64_t>{0, 1, 2, 4, 3}));
    EXPECT_EQ(generator_inverse_power_table(5, 4), (std::vector<uint64_t>{0, 1, 3, 4, 2}));
    const MorvoContext& c = context_p5();
    EXPECT_EQ(std::vector<uint64_t>(c.residue_inverses(false), c.residue_inverses(false) + 5),
              (std::vector<uint64_t>{0, 1, 3, 2, 4}));
    const MorvoContext& c17 = context_p17();
    EXPECT_EQ(c17.generator(), 3);
    for (uint64_t x = 1; x < 17; ++x) EXPECT_EQ(x * c17.residue_inverses(false)[x] % 17, 1u);
}

TEST(MorvoContext, DepthMatrixAndItsInverse) {
    const ComplexMatrix m5 = make_depth_matrix(5);
    ASSERT_EQ(m5.size(), 4u);
    const std::complex<double> omega = std::polar(1.0, 2 * std::numbers::pi / 5);
    for (int j = 0; j < 4; ++j) {
        // Exact entries are pinned for rows 0 and 1 of the smallest matrix; the larger sizes are
        // judged by how close matrix times inverse comes to the identity.
        EXPECT_NEAR(std::abs(m5[0][j] - std::pow(omega, j)), 0, 1e-12);
        EXPECT_NEAR(std::abs(m5[1][j] - std::pow(omega, 2 * j)), 0, 1e-12);
    }
    for (int p : {5, 17, 257}) {
        const ComplexMatrix m = make_depth_matrix(p);
        const ComplexMatrix inv = invert_complex_matrix(m);
        const size_t n = m.size();
        double worst = 0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                std::complex<double> sum = 0;
                for (size_t k = 0; k < n; ++k) sum += m[i][k] * inv[k][j];
                worst = std::max(worst, std::abs(sum - (i == j ? 1.0 : 0.0)));
            }
        EXPECT_LT(worst, 1e-9) << "p = " << p;
    }
    // The second row is twice the first, so elimination leaves 0 as the last pivot, and the
    // inversion has to throw instead of dividing by it.
    const ComplexMatrix singular = {{1.0, 2.0}, {2.0, 4.0}};
    try {
        invert_complex_matrix(singular);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invert: singular matrix (pivot ~ 0)");
    }
}

// The Rader transform of length p from the context's tables equals the direct DFT with the
// order-p element mu: X_k = sum_j x_j mu^(j k).
void expect_rader_is_the_dft(const MorvoContext& c, int prime_index) {
    // For j = g^t and k = g^-s the product j k is g^(t - s), so the part of the DFT with nonzero j
    // and k is a cyclic convolution of length d = p - 1. It is done as forward transform, product
    // with the stored kernel and inverse transform, then compared with the plain double sum.
    const uint64_t q = c.prime_chain()[prime_index];
    const int32_t p = c.depth_length();
    const int32_t d = p - 1;
    const int64_t two_q = s64(2 * q), qq = s64(q), qp = s64(*c.montgomery_constants(prime_index, 0, false));
    const uint64_t mu = find_element_of_prime_order(q, p);
    // As p is prime, mu != 1 together with mu^p = 1 means that mu has order exactly p. A fatal
    // failure leaves this helper, not the test that called it.
    ASSERT_NE(mu, 1u);
    ASSERT_EQ(pow_mod(mu, p, qq), 1);
    std::mt19937_64 rng(p);
    std::vector<int64_t> x(p);
    for (int64_t& v : x) v = s64(rng() % q);
    const uint64_t* gp = c.generator_powers(false);
    const uint64_t* gip = c.generator_inverse_powers(false);
    std::vector<int64_t> a(d);
    // Puts the input in the order of the powers of g, for p = 5 and g = 2 that is x1, x2, x4, x3.
    // x[0] is no power of g and is added back at the end.
    for (int t = 0; t < d; ++t) a[t] = x[gp[t + 1]];
    // The forward pass leaves its output bit-reversed and the inverse pass takes it that way, so
    // nothing is reordered in between; the kernel row has to be stored in that same order.
    cyclic_ntt_dif(a.data(), a.data(), c.depth_twiddles(prime_index, 0, false), two_q, qq, qp, d, c.log_depth_count());
    const uint64_t* kernel = c.rader_kernel(prime_index, 0, false);
    for (int t = 0; t < d; ++t) a[t] = mont_product(a[t], s64(kernel[t]), qq, qp);
    cyclic_ntt_dit(a.data(), a.data(), c.depth_inverse_twiddles(prime_index, 0, false), two_q, qq, qp, d,
                   c.log_depth_count());
    // Neither pass divides by d, so the factor d^-1 is applied here.
    const int64_t scale = s64(*c.depth_count_inverses(prime_index, 0, false));
    std::vector<int64_t> out(p);
    // Convolution entry s belongs to index g^-s. X_0 is just the sum of the inputs and is not
    // formed here, which is why the comparison starts at k = 1.
    for (int t = 1; t <= d; ++t) out[gip[t]] = (x[0] + mont_product(a[t - 1], scale, qq, qp)) % qq;
    for (int k = 1; k < p; ++k) {
        int64_t sum = 0;
        for (int j = 0; j < p; ++j) sum = (sum + mul_mod(x[j], pow_mod(mu, int64_t{j} * k, qq), qq)) % qq;
        ASSERT_EQ(out[k], sum) << "p = " << p << ", k = " << k;
    }
    // The by-residue row puts exponent k at g^k - 1.
    for (int k = 0; k < d; ++k) EXPECT_EQ(c.rader_kernel_by_residue(prime_index, 0, false)[gp[k + 1] - 1], kernel[k]);
}

TEST(MorvoContext, RaderKernelsGiveTheDepthDft) {
    expect_rader_is_the_dft(context_p5(), 0);
    expect_rader_is_the_dft(context_p5(), 7);  // the base prime
    expect_rader_is_the_dft(context_p17(), 3);
    expect_rader_is_the_dft(context_default(), 8);
}

TEST(MorvoContext, PerPrimeConstants) {
    for (const MorvoContext* c : {&context_p5(), &context_p17(), &context_default()}) {
        const auto& chain = c->prime_chain();
        const int32_t w = c->width(), h = c->height(), p = c->depth_length();
        for (size_t i = 0; i < chain.size(); ++i) {
            const uint64_t q = chain[i];
            const int64_t qq = s64(q);
            const int64_t qp = s64(*c->montgomery_constants(i, 0, false));
            // qp is -q^-1 mod R. The unsigned product wraps at 2^64, which leaves its remainder
            // mod 2^62 intact, since 2^62 divides 2^64.
            EXPECT_EQ(static_cast<uint64_t>(qq) * static_cast<uint64_t>(qp) % kR, kR - 1);
            // psi^(w/2) is a square root of -1.
            const int64_t f = s64(*c->first_width_twiddles(i, 0, false));
            // f holds psi^(w/2) R, so mont_product(f, f) is psi^w R, still in Montgomery form, and
            // plain() must turn it into q - 1, that is -1.
            EXPECT_EQ(plain(static_cast<uint64_t>(mont_product(f, f, qq, qp)), q), qq - 1);
            struct Inverse {
                const uint64_t* value;
                int64_t of;
            };
            for (const Inverse& inv :
                 {Inverse{c->half_inverses(i, 0, false), 2}, Inverse{c->width_inverses(i, 0, false), w},
                  Inverse{c->height_inverses(i, 0, false), h}, Inverse{c->depth_length_inverses(i, 0, false), p},
                  Inverse{c->depth_count_inverses(i, 0, false), p - 1},
                  Inverse{c->double_depth_length_inverses(i, 0, false), 2 * p},
                  Inverse{c->width_depth_length_inverses(i, 0, false), int64_t{w} * p},
                  Inverse{c->limb_size_inverses(i, 0, false), int64_t{w} * h * p}})
                EXPECT_EQ(mul_mod(plain(*inv.value, q), inv.of, qq), 1) << inv.of;
            EXPECT_EQ(mul_mod(plain(*c->height_over_double_depth_length(i, 0, false), q), 2 * p, qq), h % qq);
            // Twists: psi^j and psi^-j multiply to 1, psi^3j is the cube.
            for (int j = 0; j < h; ++j) {
                const int64_t tw = plain(c->twist_powers(i, 0, false)[j], q);
                EXPECT_EQ(mul_mod(tw, plain(c->twist_inverse_powers(i, 0, false)[j], q), qq), 1);
                EXPECT_EQ(plain(c->twist_cube_powers(i, 0, false)[j], q), pow_mod(tw, 3, qq));
            }
            // Rescale inverses: row k - 1 holds q_(k-1)^-1 mod every later prime.
            if (i >= 1) {
                // Row i begins at chain[i], the prime after the one it inverts, and has n - i
                // values: for i = 1, row[0] is q_0^-1 mod q_1.
                const uint64_t* row = c->rescale_inverses(static_cast<int64_t>(i), false);
                for (size_t k = i; k < chain.size(); ++k)
                    EXPECT_EQ(mul_mod(plain(row[k - i], chain[k]), s64(chain[i - 1] % chain[k]), s64(chain[k])), 1);
            }
        }
        // The special product and inverse rows, against the single special prime of these chains.
        const size_t n = chain.size();
        // The special prime stands last in the chain, so the loop ends before it. With one special
        // prime the special product is that prime itself.
        const uint64_t special = chain[n - 1];
        const std::vector<const uint64_t*> rows = c->special_inverse_rows(0, false);
        ASSERT_EQ(rows.size(), 1u);
        for (size_t k = 0; k + 1 < n; ++k) {
            EXPECT_EQ(mul_mod(plain(rows[0][k], chain[k]), s64(special % chain[k]), s64(chain[k])), 1);
            EXPECT_EQ(plain(*c->special_product_residues(k, false), chain[k]), s64(special % chain[k]));
        }
    }
}

TEST(MorvoContext, HeightStagesAreTheDftOfPsiToTheFourth) {
    const MorvoContext& c = context_p17();
    const int32_t h = c.height();
    const int log_h = c.log_height();
    const uint64_t q = c.prime_chain()[1];
    const int64_t qq = s64(q), qp = s64(*c.montgomery_constants(1, 0, false));
    // twist_powers[1] is psi. psi^w = -1 and w = 2h give psi the order 4h, so psi^4 has order h,
    // as a DFT of length h needs.
    const int64_t omega = pow_mod(static_cast<uint64_t>(plain(c.twist_powers(1, 0, false)[1], q)), 4, qq);
    std::vector<int64_t> x(h), y(h);
    for (int i = 0; i < h; ++i) x[i] = 3 * i + 1;
    cyclic_ntt_dif(x.data(), y.data(), c.height_twiddles(1, 0, false), 2 * qq, qq, qp, h, log_h);
    for (int t = 0; t < h; ++t) {
        int r = 0;
        // r is t with its log_h bits reversed, the place where the DIF pass leaves frequency t.
        // With 4 bits, t = 1 gives r = 8.
        for (int b = 0; b < log_h; ++b) r |= ((t >> b) & 1) << (log_h - 1 - b);
        int64_t sum = 0;
        for (int j = 0; j < h; ++j) sum = (sum + mul_mod(x[j], pow_mod(omega, int64_t{j} * t, qq), qq)) % qq;
        EXPECT_EQ(y[r] % qq, sum);
    }
    std::vector<int64_t> z(h);
    cyclic_ntt_dit(y.data(), z.data(), c.height_inverse_twiddles(1, 0, false), 2 * qq, qq, qp, h, log_h);
    // The two passes together multiply by h, because no h^-1 is applied: x[1] = 4 comes back as
    // 4h.
    for (int i = 0; i < h; ++i) EXPECT_EQ(z[i] % qq, x[i] * h % qq);
}

TEST(MorvoContext, ScalesAndEncodingRows) {
    const MorvoContext& c = context_default();
    const double delta = c.default_scale();
    // A product of two values at scale delta has scale delta^2, and dividing by the dropped prime
    // q_0 leaves delta^2 / q_0, close to 2^40.
    EXPECT_DOUBLE_EQ(static_cast<double>(c.moduli_id_scale(0)),
                     delta * delta / static_cast<double>(c.prime_chain()[0]));
    EXPECT_NEAR(std::log2(static_cast<double>(c.moduli_id_scale(0))), 40, 0.01);
    EXPECT_THROW(c.moduli_id_scale(7), std::out_of_range);
    for (int32_t l = 0; l <= c.computed_max_level(); ++l) {
        const long double v = c.level_encoding_scale(l);
        int e = 0;
        (void)std::frexp(v, &e);
        // frexp writes v as m 2^e with m in [0.5, 1), and the scale is kept as a mantissa of about
        // 40 bits times 2^extra. v = 2^41 gives e = 42, extra = 2 and a mantissa of 2^39. With e
        // below 40 the exponent passed to pow_mod would be negative.
        ASSERT_GE(e, 40);
        const int extra = e - 40;
        EXPECT_NEAR(static_cast<double>(c.level_encoding_mantissa(l)) * std::ldexp(1.0, extra) / static_cast<double>(v),
                    1, 1e-15);
        const int32_t id = c.level_moduli_id(l);
        const uint64_t* row = c.level_encoding_power_residues(l);
        for (int32_t j = 0; j < c.chain_count(id, true); ++j) {
            // The primes of a level begin at index id of the chain, and row[j] belongs to the j-th
            // one from there.
            const uint64_t q = c.prime_chain()[id + j];
            EXPECT_EQ(plain(row[j], q), pow_mod(2, extra, s64(q)));
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
