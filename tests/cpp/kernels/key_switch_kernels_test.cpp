// link: ostrel_params ostrel_kernels_emulated
// The fused key-switching kernels: word for word equal to the chains of Montgomery kernels they replace
// (and the division step to plain modular arithmetic), and the AVX2, AVX-512 and IFMA bodies (those this CPU has,
// and the emulated AVX-512 and IFMA ones on any CPU) equal to the portable ones,
// for primes of 30 to 60 bits (both sides of the IFMA bodies' 2^50) and row lengths that leave a tail
// beyond the vector width.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ostrel/kernels/key_switch_kernels.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/simd_level.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/primality.h"
#include "kernels/emulated_bodies.h"

namespace ostrel::fhe {
namespace {

constexpr uint64_t kR = uint64_t{1} << 62;

struct Prime {
    int64_t q;
    int64_t q_prime;
};

Prime prime_below(int bits) {
    uint64_t q = (uint64_t{1} << bits) - 1;
    q -= q % (uint64_t{1} << 17);
    ++q;
    while (!is_prime(q)) q -= uint64_t{1} << 17;
    // q' = -q^-1 mod 2^62 by Newton's iteration.
    uint64_t inv = q;
    for (int i = 0; i < 6; ++i) inv *= 2 - q * inv;
    const uint64_t q_prime = (0 - inv) & (kR - 1);
    return {static_cast<int64_t>(q), static_cast<int64_t>(q_prime)};
}

class KeySwitchKernelsTest : public ::testing::TestWithParam<int> {
protected:
    Prime p = prime_below(GetParam());
    std::mt19937_64 rng{static_cast<uint64_t>(GetParam())};
    static constexpr int64_t kN = 8 * 37 + 5;

    std::vector<int64_t> row(int64_t bound) {
        std::vector<int64_t> r(kN);
        for (auto& v : r) v = static_cast<int64_t>(rng() % static_cast<uint64_t>(bound));
        return r;
    }
    static bool have_avx512() { return cpu_simd_level() == SimdLevel::avx512; }
    static bool have_avx2() { return cpu_simd_level() >= SimdLevel::avx2; }
};

TEST_P(KeySwitchKernelsTest, DotEqualsEnterThenLazyEnterAdds) {
    const int64_t q = p.q, two_q = 2 * q;
    for (int count : {1, 2, 3, 4, 5}) {
        std::vector<std::vector<int64_t>> rows;
        std::vector<const int64_t*> in;
        std::vector<uint64_t> c;
        for (int i = 0; i < count; ++i) {
            rows.push_back(row(int64_t{1} << 61));
            c.push_back(rng() % static_cast<uint64_t>(q));
        }
        for (auto& r : rows) in.push_back(r.data());
        std::vector<int64_t> want(kN);
        mont_enter(rows[0].data(), want.data(), static_cast<int64_t>(c[0]), q, p.q_prime, kN);
        for (int i = 1; i < count; ++i)
            mont_enter_add(rows[i].data(), want.data(), static_cast<int64_t>(c[i]), two_q, q, p.q_prime, kN);
        std::vector<int64_t> got(kN, -1);
        const key_switch_paths::DotTerms terms{.in = in.data(), .c = c.data(), .count = count};
        const RowModulus mod{.two_q = two_q, .q = q, .q_prime = p.q_prime};
        key_switch_paths::mont_dot_tiled_portable(terms, got.data(), mod, kN);
        EXPECT_EQ(got, want) << count << " terms";
        if (have_avx512()) {
            std::vector<int64_t> vec(kN, -1);
            key_switch_paths::mont_dot_tiled_avx512(terms, vec.data(), mod, kN);
            EXPECT_EQ(vec, want) << count << " terms";
        }
        std::vector<int64_t> emulated(kN, -1);
        key_switch_paths::mont_dot_tiled_avx512_emulated(terms, emulated.data(), mod, kN);
        EXPECT_EQ(emulated, want) << count << " terms, avx512 emulated";
    }
}

// The digit extensions of more than five terms, on every body the CPU has: term counts within and beyond
// one vector pass, words and factors at the top of their ranges (the largest sums before each
// correction), and rows with a tail beyond the vector width or shorter than one vector.
TEST_P(KeySwitchKernelsTest, TiledDotOfManyTermsEqualsTheChainOnEveryBody) {
    const int64_t q = p.q, two_q = 2 * q;
    const RowModulus mod{.two_q = two_q, .q = q, .q_prime = p.q_prime};
    using TiledFn = void (*)(const key_switch_paths::DotTerms&, int64_t*, const RowModulus&, int64_t);
    std::vector<TiledFn> bodies{key_switch_paths::mont_dot_tiled_portable};
    if (have_avx2()) bodies.push_back(key_switch_paths::mont_dot_tiled_avx2);
    if (have_avx512()) bodies.push_back(key_switch_paths::mont_dot_tiled_avx512);
    bodies.push_back(key_switch_paths::mont_dot_tiled_avx512_emulated);
    for (int count : {6, 7, 9, max_vector_key_switch_terms, max_vector_key_switch_terms + 1}) {
        std::vector<std::vector<int64_t>> rows;
        std::vector<const int64_t*> in;
        std::vector<uint64_t> c;
        for (int i = 0; i < count; ++i) {
            rows.push_back(row(int64_t{1} << 61));
            for (int64_t j = 0; j < kN / 4; ++j) rows[i][j] = (int64_t{1} << 61) - 1 - j % 7;
            c.push_back(i % 3 == 0 ? static_cast<uint64_t>(q) - 1 - i : rng() % static_cast<uint64_t>(q));
        }
        c[1] = 0;
        for (auto& r : rows) in.push_back(r.data());
        for (int64_t n : {kN, int64_t{3}}) {
            std::vector<int64_t> want(n);
            mont_enter(in[0], want.data(), static_cast<int64_t>(c[0]), q, p.q_prime, n);
            for (int i = 1; i < count; ++i)
                mont_enter_add(in[i], want.data(), static_cast<int64_t>(c[i]), two_q, q, p.q_prime, n);
            for (const TiledFn body : bodies) {
                std::vector<int64_t> got(n, -1);
                body({.in = in.data(), .c = c.data(), .count = count}, got.data(), mod, n);
                EXPECT_EQ(got, want) << count << " terms, " << n << " words";
            }
        }
    }
}

// One reduction of the exact sum: congruent to the sum of the products times R^-1, in [0, 2q), and the
// same words on both bodies; up to five terms of 60 bits.
TEST_P(KeySwitchKernelsTest, WideDotIsCongruentAndLazy) {
    const int64_t q = p.q;
    const auto r_inverse = static_cast<__int128>(mod_inverse(static_cast<int64_t>(kR % static_cast<uint64_t>(q)), q));
    // The first factor at its extremes (a single term takes the vector bodies' constant-factor route, where
    // 0 and 1 are its own edge cases) and at random.
    const auto top = static_cast<uint64_t>(q - 1);
    const std::pair<int, uint64_t> cases[] = {{1, top}, {1, 0}, {1, 1}, {1, rng() % static_cast<uint64_t>(q)},
                                              {2, top}, {3, top}, {4, top}, {5, top}};
    for (const auto& [count, first] : cases) {
        std::vector<std::vector<int64_t>> rows;
        std::vector<const int64_t*> in;
        std::vector<uint64_t> c;
        for (int i = 0; i < count; ++i) {
            rows.push_back(row(int64_t{1} << 60));
            rows.back()[0] = (int64_t{1} << 60) - 1;  // the largest term
            c.push_back(i == 0 ? first : rng() % static_cast<uint64_t>(q));
        }
        for (auto& r : rows) in.push_back(r.data());
        std::vector<int64_t> got(kN, -1);
        key_switch_paths::mont_dot_wide_portable(in.data(), c.data(), count, got.data(), q, p.q_prime, kN);
        for (int64_t j = 0; j < kN; ++j) {
            __int128 sum = 0;
            unsigned __int128 exact = 0;
            for (int i = 0; i < count; ++i) {
                sum = (sum + static_cast<__int128>(rows[i][j]) % q * static_cast<__int128>(c[i])) % q;
                exact += static_cast<unsigned __int128>(rows[i][j]) * c[i];
            }
            ASSERT_GE(got[j], 0);
            ASSERT_LT(got[j], 2 * q);
            ASSERT_EQ(static_cast<__int128>(got[j]) % q, sum * r_inverse % q) << count << " terms, word " << j;
            // The word itself: (T + u q) / 2^62 of the exact sum T, u = T q' mod 2^62, less 2q from 2q (what the
            // device twins reproduce).
            const uint64_t u = (static_cast<uint64_t>(exact) * static_cast<uint64_t>(p.q_prime)) & (kR - 1);
            const unsigned __int128 reduced = exact + static_cast<unsigned __int128>(u) * static_cast<uint64_t>(q);
            auto word = static_cast<int64_t>(reduced >> 62);
            if (word >= 2 * q) word -= 2 * q;
            ASSERT_EQ(got[j], word) << count << " terms, word " << j;
        }
        using WideFn = void (*)(const int64_t* const*, const uint64_t*, int, int64_t*, int64_t, int64_t, int64_t);
        std::vector<WideFn> bodies;
        if (have_avx2()) bodies.push_back(key_switch_paths::mont_dot_wide_avx2);
        if (have_avx512()) bodies.push_back(key_switch_paths::mont_dot_wide_avx512);
        bodies.push_back(key_switch_paths::mont_dot_wide_avx512_emulated);
        for (const WideFn body : bodies) {
            std::vector<int64_t> vec(kN, -1);
            body(in.data(), c.data(), count, vec.data(), q, p.q_prime, kN);
            EXPECT_EQ(vec, got) << count << " terms";
        }
    }
}

TEST_P(KeySwitchKernelsTest, EnterAddPairAndExitEqualTheirKernels) {
    const int64_t q = p.q, two_q = 2 * q;
    const auto a0 = row(two_q), a1 = row(two_q), start0 = row(two_q), start1 = row(two_q);
    const uint64_t c = rng() % static_cast<uint64_t>(q);
    std::vector<int64_t> want0 = start0, want1 = start1, want_exit(kN);
    mont_enter_add(a0.data(), want0.data(), static_cast<int64_t>(c), two_q, q, p.q_prime, kN);
    mont_enter_add(a1.data(), want1.data(), static_cast<int64_t>(c), two_q, q, p.q_prime, kN);
    mont_enter_exit(a0.data(), want_exit.data(), static_cast<int64_t>(c), q, p.q_prime, kN);
    using Pair = void (*)(const int64_t*, const int64_t*, RowPair, uint64_t, const RowModulus&, int64_t);
    using Exit = void (*)(const int64_t*, int64_t*, uint64_t, int64_t, int64_t, int64_t);
    std::vector<std::pair<Pair, Exit>> bodies{
        {key_switch_paths::mont_enter_add_pair_portable, key_switch_paths::leave_montgomery_portable}};
    if (have_avx2())
        bodies.emplace_back(key_switch_paths::mont_enter_add_pair_avx2, key_switch_paths::leave_montgomery_avx2);
    if (have_avx512())
        bodies.emplace_back(key_switch_paths::mont_enter_add_pair_avx512, key_switch_paths::leave_montgomery_avx512);
    bodies.emplace_back(key_switch_paths::mont_enter_add_pair_avx512_emulated,
                        key_switch_paths::leave_montgomery_avx512_emulated);
    for (const auto& [pair, exit] : bodies) {
        std::vector<int64_t> got0 = start0, got1 = start1, got_exit(kN, -1);
        pair(a0.data(), a1.data(), {.row0 = got0.data(), .row1 = got1.data()}, c,
             {.two_q = two_q, .q = q, .q_prime = p.q_prime}, kN);
        exit(a0.data(), got_exit.data(), c, q, p.q_prime, kN);
        EXPECT_EQ(got0, want0);
        EXPECT_EQ(got1, want1);
        EXPECT_EQ(got_exit, want_exit);
    }
}

TEST_P(KeySwitchKernelsTest, PairEqualsMultThenMultAdd) {
    const int64_t q = p.q, two_q = 2 * q;
    auto t = row(two_q), k0 = row(two_q), k1 = row(two_q);
    const auto start0 = row(two_q), start1 = row(two_q);
    // The extreme residues against each other and against random words.
    const int64_t extremes[] = {0, 1, q - 1, q, q + 1, two_q - 1};
    for (int64_t j = 0; j < kN / 3; ++j) {
        t[j] = extremes[j % 6];
        k0[j] = extremes[(j / 6) % 6];
        if (j % 2 == 0) k1[j] = extremes[(j / 3) % 6];
    }
    for (bool first : {true, false}) {
        std::vector<int64_t> want0 = start0, want1 = start1;
        if (first) {
            mont_mult(t.data(), k0.data(), want0.data(), q, p.q_prime, kN);
            mont_mult(t.data(), k1.data(), want1.data(), q, p.q_prime, kN);
        } else {
            mont_mult_add(t.data(), k0.data(), want0.data(), two_q, q, p.q_prime, kN);
            mont_mult_add(t.data(), k1.data(), want1.data(), two_q, q, p.q_prime, kN);
        }
        std::vector<int64_t> got0 = start0, got1 = start1;
        const key_switch_paths::KeyPair keys{.k0 = k0.data(), .k1 = k1.data()};
        const RowModulus mod{.two_q = two_q, .q = q, .q_prime = p.q_prime};
        key_switch_paths::mont_mult_add_pair_portable(t.data(), keys, {.row0 = got0.data(), .row1 = got1.data()}, first,
                                                      mod, kN);
        EXPECT_EQ(got0, want0);
        EXPECT_EQ(got1, want1);
        using PairFn = void (*)(const int64_t*, key_switch_paths::KeyPair, RowPair, bool, const RowModulus&, int64_t);
        std::vector<PairFn> bodies;
        if (have_avx2()) bodies.push_back(key_switch_paths::mont_mult_add_pair_avx2);
        if (have_avx512()) bodies.push_back(key_switch_paths::mont_mult_add_pair_avx512);
        if (cpu_has_avx512_ifma()) bodies.push_back(key_switch_paths::mont_mult_add_pair_avx512_ifma);
        bodies.push_back(key_switch_paths::mont_mult_add_pair_avx512_emulated);
        bodies.push_back(key_switch_paths::mont_mult_add_pair_avx512_ifma_emulated);
        for (const PairFn body : bodies) {
            std::vector<int64_t> vec0 = start0, vec1 = start1;
            body(t.data(), keys, {.row0 = vec0.data(), .row1 = vec1.data()}, first, mod, kN);
            EXPECT_EQ(vec0, want0);
            EXPECT_EQ(vec1, want1);
        }
    }
}

// Two digits in one pass give the words of the two pair kernels in turn, in the tier that runs: extreme
// residues in both digits so that both additions hit the top of [0, 2q), and kN's tail.
TEST_P(KeySwitchKernelsTest, TwoPairsEqualTwoPairCalls) {
    const int64_t q = p.q, two_q = 2 * q;
    auto ta = row(two_q), tb = row(two_q), ka0 = row(two_q), ka1 = row(two_q), kb0 = row(two_q), kb1 = row(two_q);
    const auto start0 = row(two_q), start1 = row(two_q);
    const int64_t extremes[] = {0, 1, q - 1, q, q + 1, two_q - 1};
    for (int64_t j = 0; j < kN / 2; ++j) {
        ta[j] = extremes[j % 6];
        tb[j] = extremes[(j / 6) % 6];
        ka0[j] = kb1[j] = two_q - 1;
        if (j % 3 == 0) ka1[j] = kb0[j] = extremes[(j / 36) % 6];
    }
    const RowModulus mod{.two_q = two_q, .q = q, .q_prime = p.q_prime};
    const DigitPair a{.t = ta.data(), .k = {.k0 = ka0.data(), .k1 = ka1.data()}};
    const DigitPair b{.t = tb.data(), .k = {.k0 = kb0.data(), .k1 = kb1.data()}};
    for (bool first : {true, false}) {
        std::vector<int64_t> want0 = start0, want1 = start1;
        mont_mult_add_pair(a.t, a.k, {.row0 = want0.data(), .row1 = want1.data()}, first, mod, kN);
        mont_mult_add_pair(b.t, b.k, {.row0 = want0.data(), .row1 = want1.data()}, false, mod, kN);
        std::vector<int64_t> got0 = start0, got1 = start1;
        mont_mult_add_two_pairs(a, b, {.row0 = got0.data(), .row1 = got1.data()}, first, mod, kN);
        EXPECT_EQ(got0, want0) << first;
        EXPECT_EQ(got1, want1) << first;
        std::vector<int64_t> one0 = start0, one1 = start1;
        key_switch_paths::mont_mult_add_two_pairs_portable(a, b, {.row0 = one0.data(), .row1 = one1.data()}, first,
                                                           mod, kN);
        EXPECT_EQ(one0, want0) << first;
        EXPECT_EQ(one1, want1) << first;
        if (have_avx2()) {
            std::vector<int64_t> vec0 = start0, vec1 = start1;
            key_switch_paths::mont_mult_add_two_pairs_avx2(a, b, {.row0 = vec0.data(), .row1 = vec1.data()}, first, mod,
                                                           kN);
            EXPECT_EQ(vec0, want0) << first;
            EXPECT_EQ(vec1, want1) << first;
        }
    }
}

// The inner product of digits with a key pair equals the chain of pair kernels it replaces, reduced to
// [0, q): words at the top of [0, 2q) in every term (the largest sums, split into several runs for the
// primes near 2^60), term counts across the run lengths, and a row with a tail beyond the vector width.
TEST_P(KeySwitchKernelsTest, DotPairEqualsReducedPairChain) {
    const int64_t q = p.q, two_q = 2 * q;
    for (int count : {1, 2, 3, 4, 5, 7, 13, 17}) {
        std::vector<std::vector<int64_t>> t, k0, k1;
        for (int i = 0; i < count; ++i) {
            t.push_back(row(two_q));
            k0.push_back(row(two_q));
            k1.push_back(row(two_q));
            for (int64_t j = 0; j < kN / 4; ++j) {
                t[i][j] = two_q - 1 - j % 3;
                k0[i][j] = two_q - 1;
                if (j % 2 == 0) k1[i][j] = two_q - 1 - j % 5;
            }
        }
        std::vector<int64_t> want0(kN), want1(kN);
        std::vector<const int64_t*> tr, k0r, k1r;
        for (int i = 0; i < count; ++i) {
            mont_mult_add_pair(t[i].data(), {.k0 = k0[i].data(), .k1 = k1[i].data()},
                               {.row0 = want0.data(), .row1 = want1.data()}, i == 0,
                               {.two_q = two_q, .q = q, .q_prime = p.q_prime}, kN);
            tr.push_back(t[i].data());
            k0r.push_back(k0[i].data());
            k1r.push_back(k1[i].data());
        }
        reduce_2q_to_q(want0.data(), want0.data(), q, kN);
        reduce_2q_to_q(want1.data(), want1.data(), q, kN);
        using DotFn = void (*)(const key_switch_paths::DigitKeyRows&, RowPair, const RowModulus&, int64_t);
        std::vector<DotFn> bodies{key_switch_paths::mont_dot_pair_portable};
        if (have_avx2()) bodies.push_back(key_switch_paths::mont_dot_pair_avx2);
        if (have_avx512()) bodies.push_back(key_switch_paths::mont_dot_pair_avx512);
        bodies.push_back(key_switch_paths::mont_dot_pair_avx512_emulated);
        for (const DotFn body : bodies) {
            std::vector<int64_t> got0(kN, -1), got1(kN, -1);
            body({.t = tr.data(), .k0 = k0r.data(), .k1 = k1r.data(), .count = count},
                 {.row0 = got0.data(), .row1 = got1.data()}, {.q = q, .q_prime = p.q_prime}, kN);
            EXPECT_EQ(got0, want0) << count << " terms";
            EXPECT_EQ(got1, want1) << count << " terms";
        }
    }
}

// The division step against plain arithmetic: every word canonical and congruent to
// ((in f - b0) c0 - b1) c1 ... with each product carrying R^-1, plus the addend.
TEST_P(KeySwitchKernelsTest, DivideRowIsCanonicalAndCongruent) {
    const int64_t q = p.q;
    const auto r_inverse = static_cast<__int128>(mod_inverse(static_cast<int64_t>(kR % static_cast<uint64_t>(q)), q));
    const int64_t m = q * ((static_cast<int64_t>(1) << 61) / q + 1);
    auto in = row(2 * q);
    in[3] = 2 * q - 1;  // the largest input
    const auto addend = row(q);
    for (int count : {0, 1, 2, 3, 4, 5}) {
        std::vector<std::vector<int64_t>> rows;
        std::vector<const int64_t*> b;
        std::vector<uint64_t> c;
        for (int i = 0; i < count; ++i) {
            // Words of the divided special-prime rows: mostly in [0, 2^61), some negative.
            std::vector<int64_t> r = row(int64_t{1} << 61);
            for (int64_t j = 0; j < kN; j += 7) r[j] = -static_cast<int64_t>(rng() % (uint64_t{1} << 59));
            r[3] = (int64_t{1} << 61) - 1;  // the extremes of the range, at the largest input
            r[10] = 1 - (int64_t{1} << 61);
            rows.push_back(std::move(r));
            c.push_back(i == 0 ? static_cast<uint64_t>(q - 1) : rng() % static_cast<uint64_t>(q));
        }
        for (auto& r : rows) b.push_back(r.data());
        const uint64_t f = rng() % static_cast<uint64_t>(q);
        for (const int64_t* add : {static_cast<const int64_t*>(nullptr), addend.data()}) {
            std::vector<int64_t> got(kN, -1);
            const key_switch_paths::DivisionSteps steps{.b = b.data(), .c = c.data(), .count = count, .f = f, .m = m};
            const RowModulus mod{.q = q, .q_prime = p.q_prime};
            key_switch_paths::divide_row_portable(in.data(), got.data(), add, steps, mod, kN);
            for (int64_t j = 0; j < kN; ++j) {
                __int128 x = static_cast<__int128>(in[j]) * f % q * r_inverse % q;
                for (int i = 0; i < count; ++i) {
                    const __int128 bi = ((static_cast<__int128>(rows[i][j]) % q) + q) % q;
                    x = (x - bi + q) % q * static_cast<__int128>(c[i]) % q * r_inverse % q;
                }
                if (add) x = (x + add[j]) % q;
                ASSERT_EQ(got[j], static_cast<int64_t>(x)) << "count " << count << " word " << j;
            }
            using DivideFn = void (*)(const int64_t*, int64_t*, const int64_t*, const key_switch_paths::DivisionSteps&,
                                      const RowModulus&, int64_t);
            std::vector<DivideFn> bodies;
            if (have_avx2()) bodies.push_back(key_switch_paths::divide_row_avx2);
            if (have_avx512()) bodies.push_back(key_switch_paths::divide_row_avx512);
            bodies.push_back(key_switch_paths::divide_row_avx512_emulated);
            for (const DivideFn body : bodies) {
                std::vector<int64_t> vec(kN, -1);
                body(in.data(), vec.data(), add, steps, mod, kN);
                EXPECT_EQ(vec, got) << "count " << count;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PrimeSizes, KeySwitchKernelsTest, ::testing::Values(60, 59, 54, 50, 40, 30),
                         [](const auto& info) { return std::to_string(info.param) + "bit"; });

}  // namespace
}  // namespace ostrel::fhe
