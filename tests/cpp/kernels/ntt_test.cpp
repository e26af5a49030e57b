// link: ostrel_params ostrel_kernels_emulated
#include "ostrel/kernels/ntt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <random>
#include <vector>

#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/simd_level.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/primality.h"
#include "kernels/emulated_bodies.h"
#include "kernels/ntt_tables.h"

namespace ostrel::fhe {

// Tests the negacyclic number-theoretic transforms, first against their definition and a
// schoolbook product, then body against body, word for word. NttTables supplies the prime, the
// root psi and both twiddle tables in Montgomery form, so a plain row stays plain through a
// transform. supported_paths puts the bodies this CPU can run behind one signature, led by a
// level-by-level version that serves as reference. The inverse does not divide by N, so a round
// trip is expected to give N times the input. Later tests cover spread inputs, the single-level
// and split kernels, and the level ranges of the stage plans.
void PrintTo(const TransformStage& s, std::ostream* os) {
    *os << "{" << s.from_level << ", " << s.to_level << ", " << (s.whole ? "whole" : "split") << "}";
}
// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into the unnamed
// namespace below; moved there, the overloads would be ignored and failures would print raw bytes.
void PrintTo(const FFTStage& s, std::ostream* os) { *os << "{" << s.from_level << ", " << s.to_level << "}"; }

namespace {

// Brings any signed word into [0, q). The first % keeps the sign of x, so q is added before the
// second: for x = -3 and q = 7 it goes -3, 4, 4. Lazy outputs pass through here before their
// values are compared.
int64_t reduce(int64_t x, int64_t q) { return ((x % q) + q) % q; }

// Evaluates the polynomial with coefficients m directly at each point, which takes N^2 products
// and is why the lengths stop at 64.
TEST(ForwardNtt, EvaluatesAtOddPowersInBitReversedOrder) {
    for (int log_n : {1, 2, 3, 5, 6}) {
        const NttTables p(50, log_n);
        std::mt19937_64 rng(log_n);
        const auto m = p.random_row(rng, p.q);
        std::vector<int64_t> out(p.n);
        forward_ntt(m.data(), out.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
        std::vector<int> brv(p.n);
        bit_reverse_table(brv.data(), p.n);
        for (int j = 0; j < p.n; ++j) {
            // The points are the odd powers of psi, the roots of x^N + 1. For N = 4 the
            // bit-reversed indices are 0, 2, 1, 3, so the outputs belong to psi^1, psi^5, psi^3
            // and psi^7.
            const int64_t root = pow_mod(p.psi, 2 * brv[j] + 1, p.q);
            int64_t want = 0, power = 1;
            for (int k = 0; k < p.n; ++k) {
                want = (want + mul_mod(m[k], power, p.q)) % p.q;
                power = mul_mod(power, root, p.q);
            }
            EXPECT_EQ(reduce(out[j], p.q), want) << "log N " << log_n << " position " << j;
        }
    }
}

// Multiplies two polynomials modulo x^N + 1 by hand and through forward transforms, a pointwise
// product and the inverse. This ties the two directions together: their output order and roots
// have to match.
TEST(ForwardNtt, ProductMatchesSchoolbookNegacyclicConvolution) {
    const NttTables p(59, 5);
    std::mt19937_64 rng(7);
    const auto a = p.random_row(rng, p.q);
    const auto b = p.random_row(rng, p.q);
    std::vector<int64_t> want(p.n, 0);
    for (int i = 0; i < p.n; ++i)
        for (int k = 0; k < p.n; ++k) {
            const int64_t prod = mul_mod(a[i], b[k], p.q);
            // x^N = -1, so a term of degree N or more wraps round with its sign changed. With N =
            // 32, i = 20 and k = 15 the degree is 35, and the product is subtracted at position 3.
            // That difference can be negative, hence reduce().
            const int t = i + k;
            if (t < p.n)
                want[t] = (want[t] + prod) % p.q;
            else
                want[t - p.n] = reduce(want[t - p.n] - prod, p.q);
        }
    // a in Montgomery form times b plain stays plain; the inverse leaves N times the product.
    const int64_t r2 = mul_mod(mul_mod(kTestR, 1, p.q), mul_mod(kTestR, 1, p.q), p.q);
    std::vector<int64_t> fa(p.n), fb(p.n), prod(p.n);
    mont_enter(a.data(), fa.data(), r2, p.q, p.q_prime, p.n);
    forward_ntt(fa.data(), fa.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    forward_ntt(b.data(), fb.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    // One factor R from fa cancels the R^-1 of the product. If both rows were plain, the result
    // would carry a stray R^-1.
    mont_mult(fa.data(), fb.data(), prod.data(), p.q, p.q_prime, p.n);
    inverse_ntt(prod.data(), prod.data(), p.inverse.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    const int64_t n_inv = mod_inverse(p.n, p.q);
    for (int j = 0; j < p.n; ++j) EXPECT_EQ(mul_mod(reduce(prod[j], p.q), n_inv, p.q), want[j]) << j;
}

// The transforms one level at a time with the single-level kernels: the plain butterfly order that the
// whole-row bodies (blocked, two levels per pass, Shoup products) must reproduce word for word.
void forward_by_levels(const NttArgs& a) {
    // The stages then run in place on dst.
    std::copy_n(a.src, a.n, a.dst);
    // Level s has 2^s blocks with butterflies n >> (s + 1) apart, and its twiddles start after the
    // 2^s - 1 of the earlier levels. For n = 8 the table offsets are 0, 1 and 3 and the distances
    // 4, 2 and 1.
    for (int s = 0; s < a.log_n; ++s)
        unit_ntt_stage(a.dst, a.dst, a.table + (1 << s) - 1, a.mod.two_q, a.mod.q, a.mod.q_prime, a.n >> (s + 1),
                       1 << s);
}
void inverse_by_levels(const NttArgs& a) {
    std::copy_n(a.src, a.n, a.dst);
    // Goes from the narrowest butterflies to the widest, the reverse of the forward order. The
    // inverse table stores its levels in this order: for n = 8 the block counts 4, 2, 1 give
    // offsets 0, 4 and 6.
    for (int half = 1; half < a.n; half *= 2) {
        const int blocks = a.n / (2 * half);
        unit_intt_stage(a.dst, a.dst, a.table + a.n - 2 * blocks, a.mod.two_q, a.mod.q, a.mod.q_prime, half, blocks);
    }
}

// Every path the CPU supports, after the level-by-level reference, and the emulated AVX-512 and IFMA ones.
struct NttPath {
    const char* name;
    kernel_paths::NttFn forward;
    kernel_paths::NttFn inverse;
};
// The level-by-level version has to stay first, because the round-trip test takes its reference
// words from the first entry. Native bodies are added only where the CPU can run them.
std::vector<NttPath> supported_paths() {
    std::vector<NttPath> paths{{"levels", forward_by_levels, inverse_by_levels},
                               {"portable", kernel_paths::forward_ntt_portable, kernel_paths::inverse_ntt_portable}};
    if (cpu_simd_level() >= SimdLevel::avx2)
        paths.push_back({"avx2", kernel_paths::forward_ntt_avx2, kernel_paths::inverse_ntt_avx2});
    if (cpu_simd_level() >= SimdLevel::avx512)
        paths.push_back({"avx512", kernel_paths::forward_ntt_avx512, kernel_paths::inverse_ntt_avx512});
    if (cpu_has_avx512_ifma())
        paths.push_back({"ifma", kernel_paths::forward_ntt_avx512_ifma, kernel_paths::inverse_ntt_avx512_ifma});
    paths.push_back(
        {"avx512 emulated", kernel_paths::forward_ntt_avx512_emulated, kernel_paths::inverse_ntt_avx512_emulated});
    paths.push_back({"ifma emulated", kernel_paths::forward_ntt_avx512_ifma_emulated,
                     kernel_paths::inverse_ntt_avx512_ifma_emulated});
    return paths;
}

// Checks three things for each body: outputs stay in [0, 2q), the round trip gives N times the
// input modulo q, and the words equal the reference. The last is stricter than the second, since x
// and x + q are the same residue but different words.
TEST(NttRoundTrip, InverseOfForwardIsNTimesInputOnEveryPathWithLazyRanges) {
    // Prime sizes on both sides of 2^50, below which the IFMA path and the AVX-512 path's double-precision
    // product take over (50: the largest prime below it, where the product's quotient bound is tightest);
    // sizes from 2 up past the cache-blocked levels, single and paired (> 4096 words). Each row is random in
    // [0, 2q), then one made of the extreme residues only (zeros make the products' rare tie case common).
    for (int bits : {30, 40, 45, 50, 52, 59, 60}) {
        for (int log_n = 1; log_n <= 16; ++log_n) {
            const NttTables p(bits, log_n);
            std::mt19937_64 rng(100 * bits + log_n);
            const int64_t extremes[] = {0, 1, p.q - 1, p.q, p.q + 1, p.two_q - 1};
            std::vector<std::vector<int64_t>> rows{p.random_row(rng, p.two_q), std::vector<int64_t>(p.n)};
            for (auto& v : rows[1]) v = extremes[rng() % 6];
            for (const auto& x : rows) {
                // Declared inside the row loop so that each new row starts without a reference.
                std::vector<int64_t> reference_f, reference_b;
                for (const auto& [name, forward, inverse] : supported_paths()) {
                    std::vector<int64_t> f(p.n), b(p.n);
                    const RowModulus mod{.two_q = p.two_q, .q = p.q, .q_prime = p.q_prime};
                    forward({.src = x.data(),
                             .dst = f.data(),
                             .table = p.forward.data(),
                             .mod = mod,
                             .n = p.n,
                             .log_n = p.log_n});
                    // Takes the forward output as it is, unreduced, so the inverse is tested on
                    // lazy words up to 2q - 1.
                    inverse({.src = f.data(),
                             .dst = b.data(),
                             .table = p.inverse.data(),
                             .mod = mod,
                             .n = p.n,
                             .log_n = p.log_n});
                    for (int j = 0; j < p.n; ++j) {
                        ASSERT_GE(f[j], 0);
                        ASSERT_LT(f[j], p.two_q);
                        ASSERT_GE(b[j], 0);
                        ASSERT_LT(b[j], p.two_q);
                        ASSERT_EQ(reduce(b[j], p.q), mul_mod(reduce(x[j], p.q), p.n, p.q))
                            << name << ", log N " << log_n;
                    }
                    // Only the first path finds the reference empty and fills it; the later ones
                    // are compared with it.
                    if (reference_f.empty()) {
                        reference_f = f;
                        reference_b = b;
                    } else {
                        ASSERT_EQ(f, reference_f)
                            << name << ": forward words differ between paths, " << bits << " bits, log N " << log_n;
                        ASSERT_EQ(b, reference_b)
                            << name << ": inverse words differ between paths, " << bits << " bits, log N " << log_n;
                    }
                }
            }
        }
    }
}

TEST(NttPaths, WordsDoNotDependOnTheThreadsRoundingMode) {
    // The double-precision products must stay exact whatever rounding mode the calling thread has set.
    for (int bits : {40, 45, 50}) {
        const NttTables p(bits, 12);
        std::mt19937_64 rng(bits);
        const int64_t extremes[] = {0, 1, p.q - 1, p.q, p.q + 1, p.two_q - 1};
        std::vector<int64_t> x = p.random_row(rng, p.two_q);
        // Puts an extreme residue at every third place, so that extremes and random words meet in
        // the same butterflies.
        for (int j = 0; j < p.n; j += 3) x[j] = extremes[rng() % 6];
        const RowModulus mod{.two_q = p.two_q, .q = p.q, .q_prime = p.q_prime};
        const auto run = [&](kernel_paths::NttFn f, const std::vector<uint64_t>& table) {
            std::vector<int64_t> out(p.n);
            f({.src = x.data(), .dst = out.data(), .table = table.data(), .mod = mod, .n = p.n, .log_n = p.log_n});
            return out;
        };
        // The expected words are computed before the rounding mode is changed, so they cannot
        // depend on it.
        const auto want_f = run(kernel_paths::forward_ntt_portable, p.forward);
        const auto want_b = run(kernel_paths::inverse_ntt_portable, p.inverse);
        for (const int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
            for (const auto& [name, forward, inverse] : supported_paths()) {
                ASSERT_EQ(std::fesetround(mode), 0);
                const auto f = run(forward, p.forward);
                const auto b = run(inverse, p.inverse);
                // The default mode is restored before the assertions. A failing ASSERT_EQ returns
                // from the test at once and would otherwise leave the changed mode to the tests
                // after it.
                std::fesetround(FE_TONEAREST);
                ASSERT_EQ(f, want_f) << name << " forward, " << bits << " bits, rounding mode " << mode;
                ASSERT_EQ(b, want_b) << name << " inverse, " << bits << " bits, rounding mode " << mode;
            }
        }
    }
}

// Compares runs with dst equal to src against runs into a separate row, for the dispatched
// functions and then for each body.
TEST(NttRoundTrip, InPlaceEqualsOutOfPlace) {
    const NttTables p(60, 12);
    std::mt19937_64 rng(3);
    const auto x = p.random_row(rng, p.two_q);
    std::vector<int64_t> out(p.n), in_place = x;
    forward_ntt(x.data(), out.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    forward_ntt(in_place.data(), in_place.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    EXPECT_EQ(in_place, out);
    inverse_ntt(x.data(), out.data(), p.inverse.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    // The forward transform above has overwritten the row, so it is reset to x before the inverse
    // runs on the same input as the separate copy.
    in_place = x;
    inverse_ntt(in_place.data(), in_place.data(), p.inverse.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    EXPECT_EQ(in_place, out);
    // Each body on its own (the dispatched one is only the best here).
    const RowModulus mod{.two_q = p.two_q, .q = p.q, .q_prime = p.q_prime};
    for (const auto& [name, forward, inverse] : supported_paths())
        for (const bool is_forward : {true, false}) {
            const auto body = is_forward ? forward : inverse;
            const auto& table = is_forward ? p.forward : p.inverse;
            std::vector<int64_t> apart(p.n), together = x;
            body({.src = x.data(), .dst = apart.data(), .table = table.data(), .mod = mod, .n = p.n, .log_n = p.log_n});
            body({.src = together.data(),
                  .dst = together.data(),
                  .table = table.data(),
                  .mod = mod,
                  .n = p.n,
                  .log_n = p.log_n});
            EXPECT_EQ(together, apart) << name << (is_forward ? " forward" : " inverse");
        }
}

// A constant polynomial has the same value at every point, so all outputs are 12345 modulo q.
// Twiddle factors of the wrong form would not show here, since they multiply only zeros.
TEST(ForwardNtt, ConstantRowIsConstantEverywhere) {
    const NttTables p(55, 6);
    std::vector<int64_t> row(p.n, 0), out(p.n);
    row[0] = 12345;
    forward_ntt(row.data(), out.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    for (int j = 0; j < p.n; ++j) EXPECT_EQ(reduce(out[j], p.q), 12345);
}

// A row that is zero except at multiples of `gap` must transform to the same words when only its
// support is given. The supports run from one word, a constant, to the full row, where gap is 1.
TEST(ForwardNtt, SpreadSupportGivesTheWholeRowTransformWordForWord) {
    const NttTables p(60, 12);
    std::mt19937_64 rng(9);
    for (int log_support : {0, 1, 3, 4, 6, 10, 12}) {
        const int n = 1 << log_support;
        const int gap = p.n / n;
        // Draws a full row and keeps the first n words. For log_support = 3 these go to places 0,
        // 512 and so on up to 3584 of the 4096.
        auto support = p.random_row(rng, p.two_q);
        support.resize(static_cast<size_t>(n));
        // got starts at -1, a value no transform output in [0, 2q) can have, so an unwritten word
        // shows.
        std::vector<int64_t> row(p.n, 0), want(p.n), got(p.n, -1);
        for (int u = 0; u < n; ++u) row[static_cast<size_t>(u * gap)] = support[static_cast<size_t>(u)];
        forward_ntt(row.data(), want.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
        forward_ntt_spread(support.data(), got.data(), p.forward.data(),
                           {.two_q = p.two_q, .q = p.q, .q_prime = p.q_prime}, log_support, p.n);
        EXPECT_EQ(got, want) << "support of " << n << " words";
    }
}

// Rebuilds both whole-row transforms from single levels, once with a call per level and once with
// each block cut into pieces, and expects identical words.
TEST(NttStages, LevelKernelsReproduceWholeRowTransforms) {
    const NttTables p(60, 7);
    std::mt19937_64 rng(11);
    const auto x = p.random_row(rng, p.two_q);
    std::vector<int64_t> whole(p.n), unit = x, split = x;
    forward_ntt(x.data(), whole.data(), p.forward.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    // Pieces cover 8 positions of a half block. At level 0, with half = 64, a block takes 8 calls;
    // from level 4 on, where half is 4 or less, std::min leaves one short piece.
    const int chunk = 16;  // split pieces of chunk / 2 positions, as the splitter cuts them
    for (int s = 0; s < p.log_n; ++s) {
        const int half = p.n >> (s + 1);
        const uint64_t* level = p.forward.data() + (1 << s) - 1;
        unit_ntt_stage(unit.data(), unit.data(), level, p.two_q, p.q, p.q_prime, half, 1 << s);
        for (int b = 0; b < (1 << s); ++b)
            for (int start = 0; start < half; start += chunk / 2) {
                const int end = std::min(half, start + chunk / 2);
                // Block b starts at b * 2 * half, and the pointer is already moved on to `start`.
                // The split kernel works on one block at a time, so it gets that block's own
                // twiddle, level + b.
                int64_t* at = split.data() + b * 2 * half + start;
                split_ntt_stage(at, at, level + b, p.two_q, p.q, p.q_prime, half, start, end);
            }
    }
    EXPECT_EQ(unit, whole);
    EXPECT_EQ(split, whole);

    std::vector<int64_t> inverse_whole(p.n);
    inverse_ntt(x.data(), inverse_whole.data(), p.inverse.data(), p.two_q, p.q, p.q_prime, p.n, p.log_n);
    // The inverse is compared on x itself, not on the forward result, so both rows start afresh.
    unit = x;
    split = x;
    for (int half = 1; half < p.n; half *= 2) {
        const int blocks = p.n / (2 * half);
        const uint64_t* level = p.inverse.data() + p.n - 2 * blocks;
        unit_intt_stage(unit.data(), unit.data(), level, p.two_q, p.q, p.q_prime, half, blocks);
        for (int b = 0; b < blocks; ++b)
            for (int start = 0; start < half; start += chunk / 2) {
                const int end = std::min(half, start + chunk / 2);
                int64_t* at = split.data() + b * 2 * half + start;
                split_intt_stage(at, at, level + b, p.two_q, p.q, p.q_prime, half, start, end);
            }
    }
    EXPECT_EQ(unit, inverse_whole);
    EXPECT_EQ(split, inverse_whole);
}

TEST(StagePlans, MatchTheirDefinitions) {
    const int log_n = 12, n = 1 << log_n;
    using S = TransformStage;
    EXPECT_EQ(plan_ntt_stages(n, log_n), (std::vector<S>{{0, log_n, true}}));
    // A block at level s spans n >> s words. With room for n / 4 words, levels 0 and 1 are planned
    // one at a time, and from level 2 on the blocks fit, so the remaining levels form a single
    // stage.
    EXPECT_EQ(plan_ntt_stages(n / 4, log_n), (std::vector<S>{{0, 1, false}, {1, 2, false}, {2, log_n, false}}));
    // With room for one word no level of a length-4 transform fits, so both are separate stages
    // and no closing stage follows.
    EXPECT_EQ(plan_ntt_stages(1, 2), (std::vector<S>{{0, 1, false}, {1, 2, false}}));
    EXPECT_EQ(plan_intt_stages(n, log_n), (std::vector<S>{{log_n - 1, -1, true}}));
    // The inverse counts levels down and to_level is not included: {11, 1} covers levels 11 to 2,
    // and the wide levels 1 and 0 follow one by one.
    EXPECT_EQ(plan_intt_stages(n / 4, log_n), (std::vector<S>{{log_n - 1, 1, false}, {1, 0, false}, {0, -1, false}}));
    EXPECT_EQ(plan_intt_stages(2 * n, log_n), (std::vector<S>{{log_n - 1, -1, true}}));
    EXPECT_EQ(plan_fft_stages(1 << 9, 9), (std::vector<FFTStage>{{8, -1}}));
    // 2^7 words hold the seven levels 8 to 2 of a length-2^9 transform, leaving levels 1 and 0 as
    // stages of their own.
    EXPECT_EQ(plan_fft_stages(1 << 7, 9), (std::vector<FFTStage>{{8, 1}, {1, 0}, {0, -1}}));
    EXPECT_EQ(plan_fft_stages(1 << 10, 9), (std::vector<FFTStage>{{8, -1}}));
}

}  // namespace
}  // namespace ostrel::fhe
