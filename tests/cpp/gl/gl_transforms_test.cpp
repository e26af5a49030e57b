// link: ostrel_gl
// Known answers of the GL row transforms against direct sums, on the tables of real GL primes.
#include "ostrel/kernels/gl_transforms.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gl_test_support.h"
#include "ostrel/gl/ntt_modulus_4d.h"
#include "ostrel/kernels/cyclic_ntt.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

using Table = MorvoContext::Table;

// The tables of chain position `row` of a context, with plain-form roots read back from them.
struct Prime {
    // Not owned. The contexts used here are function-local statics, so they outlive each Prime
    // that points to them.
    const MorvoContext* c;
    int64_t row;
    int64_t q, two_q, qp;
    int w, h, p, d, log_w, log_h, log_d;

    const uint64_t* t(Table table) const { return c->table_row(table, row, 0, false); }
    // Table entries carry a factor R; a Montgomery product with 1 takes it out, and the final % q
    // brings the word below q.
    int64_t plain(uint64_t mont) const { return mont_product(static_cast<int64_t>(mont), 1, q, qp) % q; }
    int64_t pow(int64_t b, int64_t e) const {
        // By Fermat's theorem exponents count modulo q - 1 for a base that is nonzero modulo q. An
        // exponent of -1 turns into q - 2, which gives the inverse.
        e %= (q - 1);
        if (e < 0) e += q - 1;
        return pow_mod(b, e, q);
    }
};

Prime prime_of(const MorvoContext& c, int64_t row) {
    // The values are matched to the fields by position, so this list must follow the declaration
    // order in Prime. The three zeros are filled in below, since reading qp through t() already
    // needs c and row.
    Prime p{&c,
            row,
            0,
            0,
            0,
            c.width(),
            c.height(),
            c.depth_length(),
            c.depth_count(),
            c.log_width(),
            c.log_height(),
            c.log_depth_count()};
    p.q = static_cast<int64_t>(c.prime_chain()[row]);
    p.two_q = 2 * p.q;
    p.qp = static_cast<int64_t>(*p.t(Table::montgomery_constants));
    return p;
}

// Reverses the low `bits` bits of x: brv(1, 3) is 4 and brv(3, 3) is 6. Applying it twice gives x
// back, so the same function maps both ways between natural and transformed order.
int brv(int x, int bits) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1) << (bits - 1 - i);
    return r;
}

// The fixed seed repeats the same words on every run. Callers pass 2q as the bound, so the
// transforms also meet inputs that are not fully reduced.
std::vector<int64_t> random_words(size_t n, int64_t bound, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<int64_t> v(n);
    for (int64_t& x : v) x = static_cast<int64_t>(rng() % static_cast<uint64_t>(bound));
    return v;
}

// Every word in [0, 2q), then reduced below q.
std::vector<int64_t> reduced(std::vector<int64_t> v, int64_t q) {
    // EXPECT is used because ASSERT needs a void function. The vector comes in by value, so the
    // caller keeps the unreduced words and can feed them to the inverse transform.
    for (int64_t& x : v) {
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 2 * q);
        x %= q;
    }
    return v;
}

// The order matters: other tests take entry 0 for the p = 5 context and entry 1 for the p = 17
// context.
std::vector<Prime> primes() {
    return {prime_of(gl_test::context_p5(), 0), prime_of(gl_test::context_p17(), 1),
            prime_of(gl_test::context_p17(), gl_test::context_p17().total_prime_count() - 1)};
}

std::string name(const Prime& p) { return "p=" + std::to_string(p.p) + " q=" + std::to_string(p.q); }

TEST(GlTransforms, NegacyclicRowsMatchDirectSumsLanePerLane) {
    for (const Prime& P : primes()) {
        SCOPED_TRACE(name(P));
        const int L = P.w;
        const int64_t W = 11;                                                // eight vector lanes and a portable tail
        // The table leaves out entry 0, so entry e sits at index e - 1. For L = 8, brv(1) is 4 and
        // psi is read from index 3.
        const int64_t psi = P.plain(P.t(Table::width_twiddles)[L / 2 - 1]);  // entry brv(1) of the layout: psi^1
        // psi^L = -1 makes psi a root of order 2L, which is what a transform modulo X^L + 1 needs.
        ASSERT_EQ(P.pow(psi, L), P.q - 1);
        const std::vector<int64_t> x = random_words(L * W, 2 * P.q, 1);
        std::vector<int64_t> y(L * W);
        ntt_rows(x.data(), y.data(), P.t(Table::width_twiddles), P.two_q, P.q, P.qp, L, P.log_w, W);
        const std::vector<int64_t> got = reduced(y, P.q);
        for (int j = 0; j < L; ++j)
            for (int64_t k = 0; k < W; ++k) {
                int64_t sum = 0;
                // Output rows are in bit-reversed order, and row j holds the value at an odd power
                // of psi. For L = 8, row 1 has brv = 4 and so the exponent 9.
                const int64_t root = P.pow(psi, 2 * brv(j, P.log_w) + 1);
                // Horner's rule from the highest coefficient down; lane k takes every W-th word
                // starting at k.
                for (int i = L - 1; i >= 0; --i) sum = (mul_mod(sum, root, P.q) + x[i * W + k]) % P.q;
                ASSERT_EQ(got[j * W + k], sum) << "row " << j << " lane " << k;
            }
        // The inverse gives L times the input; in place.
        intt_rows(y.data(), y.data(), P.t(Table::width_inverse_twiddles), P.two_q, P.q, P.qp, L, P.log_w, W);
        const std::vector<int64_t> back = reduced(y, P.q);
        // The inverse transform does not divide by L, so that factor stays in the expected word.
        // The input is reduced first because it may lie in [q, 2q).
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(back[i], mul_mod(x[i] % P.q, L, P.q));
    }
}

TEST(GlTransforms, LengthTwoRowsAreOneButterfly) {
    const Prime P = primes()[1];
    const int64_t W = 13;
    const std::vector<int64_t> x = random_words(2 * W, 2 * P.q, 2);
    std::vector<int64_t> y(2 * W);
    const uint64_t w = P.t(Table::first_width_twiddles)[0];
    // A length of two has a single stage with a single twiddle, so the address of the local copy
    // serves as the whole table.
    ntt_rows(x.data(), y.data(), &w, P.two_q, P.q, P.qp, 2, 1, W);
    const int64_t i_root = P.plain(w);
    for (int64_t k = 0; k < W; ++k) {
        const int64_t t = mul_mod(x[W + k] % P.q, i_root, P.q);
        EXPECT_EQ(y[k] % P.q, (x[k] + t) % P.q);
        // The difference can be negative and % keeps the sign of its left operand, hence the added
        // q before the second reduction.
        EXPECT_EQ(y[W + k] % P.q, ((x[k] - t) % P.q + P.q) % P.q);
    }
}

TEST(GlTransforms, CyclicRowsMatchDirectSumsAndInvert) {
    for (const Prime& P : primes()) {
        SCOPED_TRACE(name(P));
        for (const auto& [L, log_l, dif, dit] :
             {std::tuple{P.h, P.log_h, Table::height_twiddles, Table::height_inverse_twiddles},
              std::tuple{P.d, P.log_d, Table::depth_twiddles, Table::depth_inverse_twiddles}}) {
            // A length-2 transform has only omega^0 in its first stage, so entry 1 would not be
            // the root read below.
            if (L < 4) continue;
            const int64_t W = 11;
            const int64_t omega = P.plain(P.t(dif)[1]);  // first stage, entry 1: omega^1
            ASSERT_EQ(P.pow(omega, L), 1);
            // L is a power of two, so omega^L = 1 together with omega^(L/2) != 1 proves that the
            // order is exactly L and not a smaller divisor.
            ASSERT_NE(P.pow(omega, L / 2), 1);
            const std::vector<int64_t> x = random_words(L * W, 2 * P.q, 3);
            std::vector<int64_t> y(L * W);
            cyclic_ntt_dif_rows(x.data(), y.data(), P.t(dif), P.two_q, P.q, P.qp, L, log_l, W);
            const std::vector<int64_t> got = reduced(y, P.q);
            for (int t = 0; t < L; ++t)
                for (int64_t k = 0; k < W; ++k) {
                    int64_t sum = 0;
                    for (int j = 0; j < L; ++j)
                        sum = (sum + mul_mod(x[j * W + k] % P.q, P.pow(omega, int64_t{j} * t), P.q)) % P.q;
                    // The forward transform takes rows in natural order and leaves frequency t in
                    // row brv(t): for L = 4, frequency 1 is in row 2.
                    ASSERT_EQ(got[brv(t, log_l) * W + k], sum);
                }
            // This direction takes the bit-reversed rows as they are and returns natural order, so
            // no permutation is needed between the two calls. It runs in place on the unreduced
            // words.
            cyclic_ntt_dit_rows(y.data(), y.data(), P.t(dit), P.two_q, P.q, P.qp, L, log_l, W);
            const std::vector<int64_t> back = reduced(y, P.q);
            for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(back[i], mul_mod(x[i] % P.q, L, P.q));
        }
    }
}

TEST(GlTransforms, TwistedCyclicHalvesCountsAndInverse) {
    const Prime P = primes()[1];
    const int L = P.h;
    const uint64_t* a = P.t(Table::twist_powers);
    const uint64_t* b = P.t(Table::twist_cube_powers);
    const uint64_t* stages = P.t(Table::height_twiddles);
    for (int count : {1, 2, 3, 4}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::vector<int64_t> x = random_words(int64_t{L} * count, 2 * P.q, 4);
        std::vector<int64_t> y(x.size());
        // Here the vectors lie one after another, L words each, unlike the row transforms above,
        // where the lanes are interleaved with stride W.
        twisted_cyclic_ntt(x.data(), y.data(), stages, a, b, P.two_q, P.q, P.qp, L, P.log_h, count);
        // With count 3, half is 1: vector 0 takes the twist a, vector 1 takes b, and vector 2 is
        // only copied. With count 1 nothing is transformed.
        const int half = count / 2;
        for (int c = 0; c < count; ++c) {
            std::vector<int64_t> want(x.begin() + int64_t{c} * L, x.begin() + int64_t{c + 1} * L);
            if (c < 2 * half) {
                const uint64_t* twist = c < half ? a : b;
                // The twist is multiplied in before the cyclic stages; the inverse call below
                // undoes both and leaves the factor L.
                for (int k = 0; k < L; ++k) want[k] = mont_product(want[k], static_cast<int64_t>(twist[k]), P.q, P.qp);
                cyclic_ntt_dif(want.data(), want.data(), stages, P.two_q, P.q, P.qp, L, P.log_h);
            }
            // Exact words are compared, not residues, so the combined transform must agree with
            // the separate steps even in which representative it returns.
            for (int k = 0; k < L; ++k) ASSERT_EQ(y[int64_t{c} * L + k], want[k]) << "vector " << c << " word " << k;
        }
        // The inverse with the inverse twists gives L times the input on the transformed vectors.
        twisted_cyclic_intt(y.data(), y.data(), P.t(Table::height_inverse_twiddles), P.t(Table::twist_inverse_powers),
                            P.t(Table::twist_cube_inverse_powers), P.two_q, P.q, P.qp, L, P.log_h, count);
        for (int64_t i = 0; i < 2 * half * L; ++i) ASSERT_EQ(y[i] % P.q, mul_mod(x[i] % P.q, L, P.q));
        // The odd vector out passes through both directions without twist, stages or the factor L,
        // so its words must equal the input exactly.
        for (int64_t i = 2 * half * L; i < count * L; ++i) ASSERT_EQ(y[i], x[i]);
    }
}

TEST(GlTransforms, RaderIsTheDftOfPrimeLength) {
    for (const Prime& P : primes()) {
        SCOPED_TRACE(name(P));
        const int64_t W = 11;
        // The kernel tables depend on which element of order p they were built from. The
        // comparison holds only if this call returns that same element; another one would give the
        // outputs in a different order.
        const int64_t mu = static_cast<int64_t>(find_element_of_prime_order(static_cast<uint64_t>(P.q), P.p));
        const std::vector<int64_t> x = random_words(int64_t{P.p} * W, 2 * P.q, 5);
        // Scratch space of d rows of W words, one further row and d more words: for p = 17 and W =
        // 11 that is 176 + 11 + 16 = 203.
        std::vector<int64_t> work(int64_t{P.d} * W + W + P.d);
        const uint64_t* in_perm = P.c->generator_powers(false);
        const uint64_t* out_perm = P.c->generator_inverse_powers(false);
        // The cyclic convolution of length d inside the transform picks up a factor d from its
        // forward and inverse stages; this constant cancels it.
        const auto scale = static_cast<int64_t>(*P.t(Table::depth_count_inverses));
        for (const bool inverse : {false, true}) {
            SCOPED_TRACE(inverse ? "inverse" : "forward");
            // Both directions share the stage tables, the permutations and the scale; only the
            // kernel changes.
            const uint64_t* kernel = P.t(inverse ? Table::rader_inverse_kernel : Table::rader_kernel);
            const int64_t root = inverse ? P.pow(mu, -1) : mu;
            std::vector<int64_t> y(x.size());
            rader_ntt(x.data(), y.data(), P.t(Table::depth_twiddles), P.t(Table::depth_inverse_twiddles), scale, kernel,
                      in_perm, out_perm, P.two_q, P.q, P.qp, P.d, P.p, P.log_d, W, work.data());
            const std::vector<int64_t> got = reduced(y, P.q);
            for (int k = 0; k < P.p; ++k)
                for (int64_t l = 0; l < W; ++l) {
                    // The direct sum has no factor 1/p, so the inverse direction is checked as an
                    // unscaled transform with root mu^-1.
                    int64_t sum = 0;
                    for (int j = 0; j < P.p; ++j)
                        sum = (sum + mul_mod(x[j * W + l] % P.q, P.pow(root, int64_t{j} * k), P.q)) % P.q;
                    ASSERT_EQ(got[k * W + l], sum) << "row " << k << " lane " << l;
                }
            // In place gives the same words.
            std::vector<int64_t> z = x;
            rader_ntt(z.data(), z.data(), P.t(Table::depth_twiddles), P.t(Table::depth_inverse_twiddles), scale, kernel,
                      in_perm, out_perm, P.two_q, P.q, P.qp, P.d, P.p, P.log_d, W, work.data());
            EXPECT_EQ(z, y);
        }
    }
}

TEST(GlTransforms, RaderOfLengthThreeModuloSeven) {
    // p = 3, L = 2, q = 7: mu = 2 has order 3, g = 2; raw kernel [mu^(g^0), mu^(g^-1)] = [2, 4], its DIF
    // [6, 5]; scale 1/2 = 4. The length-2 cyclic stages hold omega^0 = 1.
    const int64_t q = 7;
    const int64_t qp = static_cast<int64_t>(montgomery_constant(uint64_t{1} << 62, 7));
    // 2^62 mod 7 is 4, so mont_form(1) is 4, mont_form(6) is 24 mod 7 = 3 and mont_form(5) is 20
    // mod 7 = 6.
    const int64_t r = (int64_t{1} << 62) % q;
    auto mont_form = [&](int64_t v) { return static_cast<uint64_t>(mul_mod(v, r, q)); };
    const std::vector<uint64_t> stage = {mont_form(1)};
    const std::vector<uint64_t> kernel = {mont_form(6), mont_form(5)};
    const std::vector<uint64_t> inverse_kernel = {mont_form(6), mont_form(2)};  // mu^-1 = 4: DIF of [4, 2]
    // The powers of g = 2 modulo 3 are 1 and 2, and 2 is its own inverse, so both permutations are
    // the identity after the leading 0.
    const std::vector<uint64_t> in_perm = {0, 1, 2};
    const std::vector<uint64_t> out_perm = {0, 1, 2};
    const int64_t W = 2;
    // Three rows of two lanes, with words up to 13 so that the range [0, 2q) is used beyond q.
    const std::vector<int64_t> x = {3, 10, 5, 0, 13, 6};
    std::vector<int64_t> work(2 * W + W + 2);
    for (const bool inverse : {false, true}) {
        std::vector<int64_t> y(x.size());
        rader_ntt(x.data(), y.data(), stage.data(), stage.data(), static_cast<int64_t>(mont_form(4)),
                  (inverse ? inverse_kernel : kernel).data(), in_perm.data(), out_perm.data(), 2 * q, q, qp, 2, 3, 1, W,
                  work.data());
        const int64_t root = inverse ? 4 : 2;
        for (int k = 0; k < 3; ++k)
            for (int64_t l = 0; l < W; ++l) {
                int64_t sum = 0;
                // Forward, row 1, lane 0: 3 + 5 * 2 + 13 * 4 = 65, which is 2 modulo 7.
                for (int j = 0; j < 3; ++j) sum = (sum + x[j * W + l] * pow_mod(root, j * k, q)) % q;
                EXPECT_EQ(y[k * W + l] % q, sum) << (inverse ? "inverse" : "forward") << " row " << k << " lane " << l;
            }
    }
}

TEST(GlTransforms, RaderRowZeroIsTheRowSumWhateverTheTables) {
    const Prime P = primes()[0];
    const int64_t W = 11;
    const std::vector<int64_t> x = random_words(int64_t{P.p} * W, 2 * P.q, 6);
    const std::vector<uint64_t> junk(64, 12345);
    std::vector<uint64_t> perm(P.p);
    // The permutations select rows, so unlike the other tables they need valid indices; the
    // identity keeps each access within the p rows.
    for (int i = 0; i < P.p; ++i) perm[i] = static_cast<uint64_t>(i);
    std::vector<int64_t> work(int64_t{P.d} * W + W + P.d);
    std::vector<int64_t> y(x.size());
    rader_ntt(x.data(), y.data(), junk.data(), junk.data(), 777, junk.data(), perm.data(), perm.data(), P.two_q, P.q,
              P.qp, P.d, P.p, P.log_d, W, work.data());
    for (int64_t l = 0; l < W; ++l) {
        int64_t sum = 0;
        for (int j = 0; j < P.p; ++j) sum += x[j * W + l];
        // Row 0 is compared as an exact word reduced modulo 2q, not q. With q = 7, a row sum of 45
        // must come out as 3, and a sum of 40 as 12.
        EXPECT_EQ(y[l], sum % P.two_q);
    }
}

}  // namespace
}  // namespace ostrel::fhe
