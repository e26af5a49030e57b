// link: ostrel_params ostrel_kernels_emulated
#include "ostrel/kernels/montgomery.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/primality.h"
#include "kernels/emulated_bodies.h"

namespace ostrel::fhe {
namespace {

// Tests the Montgomery kernels, whose products are a b R^-1 mod q with R = 2^62, in two ways: word
// for word between the portable loops and the vector bodies, and against residues computed with
// mul_mod. Mod derives the constants of one prime, and seeded generators fill the rows, so a
// failing case comes back on the next run. The parameterized tests reach the single bodies through
// kernel_paths, the native ones behind a CPU check and the emulated ones without it. The plain
// tests call the dispatched functions and check formulas, ranges and memory layouts. Many results
// are lazy, in [0, 2q), and are reduced modulo q before their values are compared.
constexpr int64_t kR = int64_t{1} << 62;

// The constants of one prime. The initializers read the constructor's argument and not each other,
// so the order of the members does not matter to them. r2 = R^2 mod q is the factor that brings a
// word into Montgomery form, since x R^2 R^-1 = x R. expected() reduces its operands with %, which
// keeps a negative sign, so callers bring differences into [0, q) before they pass them.
struct Mod {
    int64_t q, q_prime, two_q, r_mod_q, r2, r_inv;
    explicit Mod(int64_t prime)
        : q(prime),
          q_prime(montgomery_constant(kR, prime)),
          two_q(2 * prime),
          r_mod_q(mul_mod(kR, 1, prime)),
          r2(mul_mod(mul_mod(kR, 1, prime), mul_mod(kR, 1, prime), prime)),
          r_inv(mod_inverse(mul_mod(kR, 1, prime), prime)) {}
    // a b R^-1 mod q
    int64_t expected(int64_t a, int64_t b) const { return mul_mod(mul_mod(a % q, b % q, q), r_inv, q); }
};

// Walks down the odd numbers from 2^bits - 1 and returns the first prime: for bits = 4 it tries
// 15, then returns 13. The result is odd, which Montgomery arithmetic with a power of two needs.
// bits must be at least 2, since a smaller value starts the walk below the first odd prime.
int64_t largest_prime_below(int bits) {
    for (int64_t p = (int64_t{1} << bits) - 1;; p -= 2)
        if (is_prime(static_cast<uint64_t>(p))) return p;
}

// Draws n words uniformly from [0, bound). The distribution includes both of its ends, hence bound
// - 1, and bound must be at least 1. A bound of 2q gives lazy residues, a bound of q reduced ones.
std::vector<int64_t> random_row(std::mt19937_64& rng, int64_t bound, int n) {
    std::uniform_int_distribution<int64_t> dist(0, bound - 1);
    std::vector<int64_t> row(n);
    for (auto& v : row) v = dist(rng);
    return row;
}

// The parameter is the bit size of the prime. The tests add 0, 1 or 2 to it for their seeds, so at
// one size they do not share a random sequence.
class MontgomeryTest : public ::testing::TestWithParam<int> {};

// Runs the same two lazy rows through each available body, asks for the portable loop's exact
// words, then checks those words against mul_mod. Agreement alone would let a mistake common to
// the bodies pass, and a check modulo q alone would let one body return q where another returns 0.
TEST_P(MontgomeryTest, ProductsAreExactLazyAndEqualOnEveryPath) {
    const Mod m(largest_prime_below(GetParam()));
    std::mt19937_64 rng(GetParam());
    // 203 = 25 x 8 + 3 = 50 x 4 + 3, so eight-lane and four-lane loops alike are left with a tail
    // of three words.
    const int n = 203;  // not a multiple of any vector width
    auto a = random_row(rng, m.two_q, n);
    auto b = random_row(rng, m.two_q, n);
    // The extremes in vector lanes and in the words a body may give its integer unit (12-15 of 16).
    for (const int at : {0, 12}) {
        a[at] = b[at] = 0;
        // b keeps its random word here, so the product is 0 modulo q without having to come out as
        // the word 0.
        a[at + 1] = m.q;
        // (2q - 1)^2 is the largest product that lazy operands can form. With q < 2^60 = R / 4 it
        // stays below q R, which is what lets a Montgomery reduction end below 2q without a final
        // subtraction. A prime of more than 60 bits would break that bound.
        a[at + 2] = b[at + 2] = m.two_q - 1;
    }
    std::vector<kernel_paths::MontMultFn> paths{kernel_paths::mont_mult_portable};
    // A native body may run only where the CPU has its instructions, since calling it elsewhere
    // would stop the whole test program. The emulated body needs no such check, so AVX-512 code
    // paths are compared on other machines too.
    if (cpu_simd_level() >= SimdLevel::avx2) paths.push_back(kernel_paths::mont_mult_avx2);
    if (cpu_simd_level() >= SimdLevel::avx512) paths.push_back(kernel_paths::mont_mult_avx512);
    paths.push_back(kernel_paths::mont_mult_avx512_emulated);
    std::vector<int64_t> reference(n);
    kernel_paths::mont_mult_portable(a.data(), b.data(), reference.data(), m.q, m.q_prime, n);
    for (auto path : paths) {
        std::vector<int64_t> out(n);
        path(a.data(), b.data(), out.data(), m.q, m.q_prime, n);
        EXPECT_EQ(out, reference);
    }
    EXPECT_EQ(reference[0], 0);
    EXPECT_EQ(reference[1] % m.q, 0);  // a multiple of q: 0 or q
    // The other bodies have already been compared with this row, so checking its range and
    // residues here covers them as well.
    for (int j = 0; j < n; ++j) {
        ASSERT_GE(reference[j], 0);
        ASSERT_LT(reference[j], m.two_q);
        ASSERT_EQ(reference[j] % m.q, m.expected(a[j], b[j])) << j;
    }
    std::vector<int64_t> dispatched(n);
    // The public function picks a body by itself; whichever it picks has to give the same words.
    mont_mult(a.data(), b.data(), dispatched.data(), m.q, m.q_prime, n);
    EXPECT_EQ(dispatched, reference);
}

// A constant factor times words of every size the callers may pass, entering Montgomery form and entering
// then leaving it: lazy residues and their extremes, words up to 2^52 and 2^62 (past the IFMA and split
// products' inputs) and negative ones, with factors on both sides of q and 2q (past the IFMA product's
// factors).
TEST_P(MontgomeryTest, EnterIsTheSameWordOnEveryPath) {
    const Mod m(largest_prime_below(GetParam()));
    std::mt19937_64 rng(GetParam() + 1);
    // 323 = 40 x 8 + 3: forty groups of eight words, then a tail of three.
    const int n = 8 * 40 + 3;
    std::vector<int64_t> in(n);
    const int64_t extremes[] = {0, 1, m.q - 1, m.q, m.q + 1, m.two_q - 1};
    for (int j = 0; j < n; ++j) {
        // Words 0 to 7 are kind 0, 8 to 15 kind 1, and word 40 starts the cycle again. The kinds
        // draw from one generator in turn, so adding or moving a kind changes the random words
        // after it.
        const int kind = (j / 8) % 5;  // whole vectors of one kind, and some mixed at the end
        if (kind == 0) in[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(m.two_q));
        if (kind == 1) in[j] = extremes[rng() % 6];
        if (kind == 2) in[j] = static_cast<int64_t>(rng() >> (11 + j % 2));  // below 2^52, or 2^53 (half from 2^52)
        if (kind == 3) in[j] = static_cast<int64_t>(rng() >> 2);   // below 2^62
        // Kind 4 first occurs at word 32, so j - 8 is a valid index, and it points into the kind 3
        // group just before. The group therefore mixes words in (-q, 0] at multiples of 3 with
        // words below 2^62.
        if (kind == 4) in[j] = j % 3 == 0 ? -static_cast<int64_t>(rng() % static_cast<uint64_t>(m.q)) : in[j - 8];
        // Overwrites the kinds from word 289 on. Odd places get words up to 2^63 - 1. Even places
        // have j % 6 equal to 0, 2 or 4 and so get 0, q - 1 or q + 1. The tail, words 320 to 322,
        // becomes q - 1, a random word and q + 1.
        if (j > 8 * 36) in[j] = j % 2 ? static_cast<int64_t>(rng() >> 1) : extremes[j % 6];
    }
    // The entry, and the entry followed by the exit.
    struct Family {
        // One kernel's portable loop, which supplies the reference, and the named bodies that must
        // match it. Entry and entry with exit share a signature, so one loop below serves both.
        kernel_paths::MontEnterFn portable;
        std::vector<std::pair<const char*, kernel_paths::MontEnterFn>> paths;
    };
    // Index 0 is the entry and index 1 the entry followed by the exit; the additions below rely on
    // this order.
    std::vector<Family> families{{kernel_paths::mont_enter_portable, {}}, {kernel_paths::mont_enter_exit_portable, {}}};
    if (cpu_simd_level() >= SimdLevel::avx2) {
        families[0].paths.emplace_back("avx2", kernel_paths::mont_enter_avx2);
        families[1].paths.emplace_back("avx2", kernel_paths::mont_enter_exit_avx2);
    }
    if (cpu_simd_level() >= SimdLevel::avx512) {
        families[0].paths.emplace_back("avx512", kernel_paths::mont_enter_avx512);
        families[1].paths.emplace_back("avx512", kernel_paths::mont_enter_exit_avx512);
    }
    // IFMA has a CPU check of its own, apart from the SIMD level, and only the entry family gets
    // an IFMA body, native or emulated.
    if (cpu_has_avx512_ifma()) families[0].paths.emplace_back("ifma", kernel_paths::mont_enter_avx512_ifma);
    families[0].paths.emplace_back("avx512 emulated", kernel_paths::mont_enter_avx512_emulated);
    families[0].paths.emplace_back("ifma emulated", kernel_paths::mont_enter_avx512_ifma_emulated);
    families[1].paths.emplace_back("avx512 emulated", kernel_paths::mont_enter_exit_avx512_emulated);
    for (const Family& family : families) {
        // The factors run from 0 through both sides of q to just past 2q. r2 is the one that
        // really enters Montgomery form; the others test agreement between bodies, not a useful
        // conversion. The reference is computed anew for each factor.
        for (const int64_t c : {static_cast<int64_t>(rng() % static_cast<uint64_t>(m.q)), int64_t{0}, int64_t{1},
                                m.q - 1, m.q, m.r2, m.two_q - 1, m.two_q + 5}) {
            std::vector<int64_t> reference(n);
            family.portable(in.data(), reference.data(), c, m.q, m.q_prime, n);
            for (const auto& [name, path] : family.paths) {
                // Filled with -1 so that a word a body fails to write cannot pass as a zero that
                // the reference happens to hold.
                std::vector<int64_t> out(n, -1);
                path(in.data(), out.data(), c, m.q, m.q_prime, n);
                EXPECT_EQ(out, reference) << name << ", factor " << c;
                // A body that stores a result before it has loaded all the input that result's
                // neighbours need would fail only here, where source and destination are the same
                // row. The copy keeps `in` intact for the next path.
                std::vector<int64_t> in_place = in;
                path(in_place.data(), in_place.data(), c, m.q, m.q_prime, n);
                EXPECT_EQ(in_place, reference) << name << ", factor " << c << ", in place";
            }
        }
    }
}

// The lazy sums and reductions: the vector bodies against the portable loops, over lazy residues and
// their extremes, whole vectors of words the split product cannot take (from 2^62, negative, factors
// from 2^61) mixed with ordinary ones, and a tail shorter than a vector.
TEST_P(MontgomeryTest, SumsAndReductionsAreTheSameWordOnEveryPath) {
    const Mod m(largest_prime_below(GetParam()));
    std::mt19937_64 rng(GetParam() + 2);
    // 245 = 30 x 8 + 5, which leaves a tail of five words for eight lanes and of one word for
    // four.
    const int n = 8 * 30 + 5;
    const int64_t extremes[] = {0, 1, m.q - 1, m.q, m.q + 1, m.two_q - 1};
    // Gives a word whose kind depends on j's group of eight, six kinds in turn. The argument only
    // selects the kind and, in the last one, the parity and the extreme, so it may lie past the
    // end of the rows. The last kind mixes random lazy words at odd places with 0, q - 1 or q + 1
    // at even ones.
    const auto word = [&](int j) -> int64_t {
        switch ((j / 8) % 6) {
            case 0:
                return static_cast<int64_t>(rng() % static_cast<uint64_t>(m.two_q));
            case 1:
                return extremes[rng() % 6];
            case 2:
                return static_cast<int64_t>(rng() >> 2);  // below 2^62
            case 3:
                return static_cast<int64_t>(rng() >> 1);  // from 2^62 too
            case 4:
                return -static_cast<int64_t>(rng() % static_cast<uint64_t>(m.q));
            default:
                return j % 2 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(m.two_q)) : extremes[j % 6];
        }
    };
    std::vector<int64_t> a(n), b(n), acc(n);
    for (int j = 0; j < n; ++j) {
        a[j] = word(j);
        // The shift of 0, 8 or 16 moves b's kind by up to two groups from a's, so neighbouring
        // lanes of b differ in kind. For the group of a that starts at 8, all kind 1, b[8] is
        // drawn as word 24 (kind 3), b[9] as word 9 (kind 1) and b[10] as word 18 (kind 2).
        b[j] = word(j + 8 * (j % 3));
        acc[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(m.two_q));
    }
    // Lazy inputs only for the sums' accumulators and the reductions, as their callers give.
    std::vector<int64_t> lazy_a(n), lazy_b(n);
    for (int j = 0; j < n; ++j) {
        lazy_a[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(m.two_q));
        // 7 and 6 share no factor, so the multiples of 7 step through all six extremes: word 0
        // gets 0, word 7 gets 1, and word 35 gets 2q - 1.
        lazy_b[j] = j % 7 == 0 ? extremes[j % 6] : static_cast<int64_t>(rng() % static_cast<uint64_t>(m.two_q));
    }
    // Each vector body this CPU has, and the emulated AVX-512 ones.
    struct Bodies {
        // One pointer per kernel, so that a single loop can test any instruction set. The lists
        // below use designated initializers, which have to follow the order of these members. A
        // member left out of a list would be a null pointer and crash when called, so a new kernel
        // needs an entry in each of the three lists.
        const char* name;
        kernel_paths::ReduceFn make_unsigned_reduce_2q_to_q;
        kernel_paths::ModAddFn mont_add;
        kernel_paths::AddReduceFn mont_add_reduce_2q_to_q;
        kernel_paths::MontEnterAddFn mont_enter_add;
        kernel_paths::MontEnterAddFn mont_enter_add_reduce_2q_to_q;
        kernel_paths::MontMultAddFn mont_mult_add;
        kernel_paths::MontSubEnterFn mont_sub_enter;
        kernel_paths::MontSubEnterFn mont_sub_enter_reduce_2q_to_q;
        kernel_paths::AddReduceFn mont_sub_reduce_2q_to_q;
        kernel_paths::ModAddFn mont_subtract;
        kernel_paths::ReduceFn reduce_2q_to_q;
        kernel_paths::RounderReduceFn add_rounder_reduce_2q_to_q;
    };
    std::vector<Bodies> bodies;
    if (cpu_simd_level() >= SimdLevel::avx2)
        bodies.push_back({.name = "avx2",
                                .make_unsigned_reduce_2q_to_q = kernel_paths::make_unsigned_reduce_2q_to_q_avx2,
                                .mont_add = kernel_paths::mont_add_avx2,
                                .mont_add_reduce_2q_to_q = kernel_paths::mont_add_reduce_2q_to_q_avx2,
                                .mont_enter_add = kernel_paths::mont_enter_add_avx2,
                                .mont_enter_add_reduce_2q_to_q = kernel_paths::mont_enter_add_reduce_2q_to_q_avx2,
                                .mont_mult_add = kernel_paths::mont_mult_add_avx2,
                                .mont_sub_enter = kernel_paths::mont_sub_enter_avx2,
                                .mont_sub_enter_reduce_2q_to_q = kernel_paths::mont_sub_enter_reduce_2q_to_q_avx2,
                                .mont_sub_reduce_2q_to_q = kernel_paths::mont_sub_reduce_2q_to_q_avx2,
                                .mont_subtract = kernel_paths::mont_subtract_avx2,
                                .reduce_2q_to_q = kernel_paths::reduce_2q_to_q_avx2,
                                .add_rounder_reduce_2q_to_q = kernel_paths::add_rounder_reduce_2q_to_q_avx2});
    // This list borrows the AVX2 rounder, which such a CPU can run too. The emulated list takes
    // the portable rounder instead, because it has to work on a CPU without any vector extension
    // tested here.
    if (cpu_simd_level() >= SimdLevel::avx512)
        bodies.push_back({.name = "avx512",
                          .make_unsigned_reduce_2q_to_q = kernel_paths::make_unsigned_reduce_2q_to_q_avx512,
                          .mont_add = kernel_paths::mont_add_avx512,
                          .mont_add_reduce_2q_to_q = kernel_paths::mont_add_reduce_2q_to_q_avx512,
                          .mont_enter_add = kernel_paths::mont_enter_add_avx512,
                          .mont_enter_add_reduce_2q_to_q = kernel_paths::mont_enter_add_reduce_2q_to_q_avx512,
                          .mont_mult_add = kernel_paths::mont_mult_add_avx512,
                          .mont_sub_enter = kernel_paths::mont_sub_enter_avx512,
                          .mont_sub_enter_reduce_2q_to_q = kernel_paths::mont_sub_enter_reduce_2q_to_q_avx512,
                          .mont_sub_reduce_2q_to_q = kernel_paths::mont_sub_reduce_2q_to_q_avx512,
                          .mont_subtract = kernel_paths::mont_subtract_avx512,
                          .reduce_2q_to_q = kernel_paths::reduce_2q_to_q_avx512,
                          .add_rounder_reduce_2q_to_q = kernel_paths::add_rounder_reduce_2q_to_q_avx2});
    // The rounder has no AVX-512 body.
    bodies.push_back({.name = "avx512 emulated",
                      .make_unsigned_reduce_2q_to_q = kernel_paths::make_unsigned_reduce_2q_to_q_avx512_emulated,
                      .mont_add = kernel_paths::mont_add_avx512_emulated,
                      .mont_add_reduce_2q_to_q = kernel_paths::mont_add_reduce_2q_to_q_avx512_emulated,
                      .mont_enter_add = kernel_paths::mont_enter_add_avx512_emulated,
                      .mont_enter_add_reduce_2q_to_q = kernel_paths::mont_enter_add_reduce_2q_to_q_avx512_emulated,
                      .mont_mult_add = kernel_paths::mont_mult_add_avx512_emulated,
                      .mont_sub_enter = kernel_paths::mont_sub_enter_avx512_emulated,
                      .mont_sub_enter_reduce_2q_to_q = kernel_paths::mont_sub_enter_reduce_2q_to_q_avx512_emulated,
                      .mont_sub_reduce_2q_to_q = kernel_paths::mont_sub_reduce_2q_to_q_avx512_emulated,
                      .mont_subtract = kernel_paths::mont_subtract_avx512_emulated,
                      .reduce_2q_to_q = kernel_paths::reduce_2q_to_q_avx512_emulated,
                      .add_rounder_reduce_2q_to_q = kernel_paths::add_rounder_reduce_2q_to_q_portable});
    for (const Bodies& v : bodies) {
        // Runs both versions on their own copies of acc and compares the rows. Starting from
        // equal, meaningful contents matters for the kernels that add to their output; the others
        // simply overwrite it.
        const auto expect_same = [&](auto portable, auto vector, const char* name) {
            std::vector<int64_t> want = acc, got = acc;
            portable(want.data());
            vector(got.data());
            EXPECT_EQ(got, want) << name << " (" << v.name << ")";
        };
        // a and b hold words far outside the lazy range, so only agreement with the portable loop
        // is asked for. FamilyFollowsItsFormulas checks the values themselves, on lazy inputs.
        expect_same(
            [&](int64_t* o) {
                kernel_paths::mont_mult_add_portable(a.data(), b.data(), o, m.two_q, m.q, m.q_prime, n);
            },
            [&](int64_t* o) { v.mont_mult_add(a.data(), b.data(), o, m.two_q, m.q, m.q_prime, n); },
            "mont_mult_add");
        // r2 and q - 1 are reduced factors, 2q + 5 lies just past the lazy range, and 2^61 is the
        // first factor the split product cannot take, so both sides of that limit are compared.
        for (const int64_t c : {m.r2, m.q - 1, int64_t{0}, m.two_q + 5, int64_t{1} << 61})
            expect_same(
                [&](int64_t* o) { kernel_paths::mont_enter_add_portable(a.data(), o, c, m.two_q, m.q, m.q_prime, n); },
                [&](int64_t* o) { v.mont_enter_add(a.data(), o, c, m.two_q, m.q, m.q_prime, n); },
                "mont_enter_add");
        expect_same(
            [&](int64_t* o) {
                kernel_paths::mont_add_reduce_2q_to_q_portable(lazy_a.data(), lazy_b.data(), o, m.two_q, m.q, n);
            },
            [&](int64_t* o) { v.mont_add_reduce_2q_to_q(lazy_a.data(), lazy_b.data(), o, m.two_q, m.q, n); },
            "mont_add_reduce_2q_to_q");
        // The rounder of any word (read unsigned) against thresholds of every kind.
        for (const int64_t h : {m.q / 2, int64_t{0}, int64_t{-1}, int64_t{1} << 61})
            expect_same(
                [&](int64_t* o) { kernel_paths::add_rounder_reduce_2q_to_q_portable(a.data(), o, h, m.two_q, m.q, n); },
                [&](int64_t* o) { v.add_rounder_reduce_2q_to_q(a.data(), o, h, m.two_q, m.q, n); },
                "add_rounder_reduce_2q_to_q");
        // Takes lazy_a rather than a, because one conditional subtraction of q can only reduce
        // words below 2q.
        expect_same([&](int64_t* o) { kernel_paths::reduce_2q_to_q_portable(lazy_a.data(), o, m.q, n); },
                    [&](int64_t* o) { v.reduce_2q_to_q(lazy_a.data(), o, m.q, n); }, "reduce_2q_to_q");
        for (const int64_t c : {m.r2, m.q - 1, int64_t{0}, m.two_q + 5, int64_t{1} << 61})
            expect_same(
                [&](int64_t* o) {
                    kernel_paths::mont_enter_add_reduce_2q_to_q_portable(a.data(), o, c, m.two_q, m.q, m.q_prime, n);
                },
                [&](int64_t* o) { v.mont_enter_add_reduce_2q_to_q(a.data(), o, c, m.two_q, m.q, m.q_prime, n); },
                "mont_enter_add_reduce_2q_to_q");
        // Subtract, then enter: lazy minuends less every kind of word (a subtrahend from 2^62 leaves a
        // difference the split product cannot take).
        const std::pair<kernel_paths::MontSubEnterFn, kernel_paths::MontSubEnterFn> sub_enters[] = {
            {kernel_paths::mont_sub_enter_portable, v.mont_sub_enter},
            {kernel_paths::mont_sub_enter_reduce_2q_to_q_portable, v.mont_sub_enter_reduce_2q_to_q}};
        // Both variants share a signature and the same inputs, so they go through one loop: the
        // lazy result first, then the fully reduced one. The message names them both
        // mont_sub_enter.
        for (const auto& [portable, vector] : sub_enters)
            for (const int64_t c : {m.r2, m.q - 1, int64_t{0}, int64_t{1} << 61, int64_t{-3}}) {
                // The bodies take their constants as one struct, while the dispatched function
                // takes them as separate arguments. The factor -3 adds a negative c to the cases.
                const kernel_paths::SubEnterConstants k{.c = c, .two_q = m.two_q, .q = m.q, .q_prime = m.q_prime};
                expect_same([&](int64_t* o) { portable(lazy_a.data(), a.data(), o, k, n); },
                            [&](int64_t* o) { vector(lazy_a.data(), a.data(), o, k, n); }, "mont_sub_enter");
            }
        // Sums and differences modulo q or 2q, and the sign fix of an automorphism's words (any sign).
        for (const int64_t bound : {m.q, m.two_q}) {
            // With bound q the operands still reach 2q - 1, beyond the bound, so this compares
            // words and says nothing about the range of the result.
            expect_same([&](int64_t* o) { kernel_paths::mont_add_portable(lazy_a.data(), lazy_b.data(), o, bound, n); },
                        [&](int64_t* o) { v.mont_add(lazy_a.data(), lazy_b.data(), o, bound, n); },
                        "mont_add");
            expect_same(
                [&](int64_t* o) { kernel_paths::mont_subtract_portable(lazy_a.data(), lazy_b.data(), o, bound, n); },
                [&](int64_t* o) { v.mont_subtract(lazy_a.data(), lazy_b.data(), o, bound, n); },
                "mont_subtract");
        }
        expect_same(
            [&](int64_t* o) {
                kernel_paths::mont_sub_reduce_2q_to_q_portable(lazy_a.data(), lazy_b.data(), o, m.two_q, m.q, n);
            },
            [&](int64_t* o) { v.mont_sub_reduce_2q_to_q(lazy_a.data(), lazy_b.data(), o, m.two_q, m.q, n); },
            "mont_sub_reduce_2q_to_q");
        // Row a brings in negative words down to -(q - 1) as well as words far above 2q, so the
        // bodies have to agree even where a single correction cannot bring the word into [0, q).
        expect_same([&](int64_t* o) { kernel_paths::make_unsigned_reduce_2q_to_q_portable(a.data(), o, m.q, n); },
                    [&](int64_t* o) { v.make_unsigned_reduce_2q_to_q(a.data(), o, m.q, n); },
                    "make_unsigned_reduce_2q_to_q");
        // In place, as the key switch's accumulators run them.
        std::vector<int64_t> want = lazy_a, got = lazy_a;
        // The first operand is also the output here, which expect_same does not cover since its
        // output is a separate row. Both rows start as lazy_a so that only the body differs.
        kernel_paths::mont_add_reduce_2q_to_q_portable(want.data(), lazy_b.data(), want.data(), m.two_q, m.q, n);
        v.mont_add_reduce_2q_to_q(got.data(), lazy_b.data(), got.data(), m.two_q, m.q, n);
        EXPECT_EQ(got, want);
    }
}

// Each of the three parameterized tests runs once per size. At 60 bits, the largest, 2q stays
// below 2^61, so the sum of two lazy words still fits in 62 bits.
INSTANTIATE_TEST_SUITE_P(PrimeSizes, MontgomeryTest, ::testing::Values(30, 40, 45, 50, 59, 60));

// Gives the dispatched kernels only inputs in their proper ranges and compares the results with
// the formulas they stand for. Rows that a kernel adds to are reset from acc0 before each call,
// since the previous call has changed them.
TEST(MontgomeryKernels, FamilyFollowsItsFormulas) {
    const Mod m(largest_prime_below(60));
    std::mt19937_64 rng(5);
    const int n = 64;
    const auto a = random_row(rng, m.two_q, n);
    const auto b = random_row(rng, m.two_q, n);
    const auto acc0 = random_row(rng, m.two_q, n);
    const int64_t c = random_row(rng, m.q, 1)[0];
    std::vector<int64_t> out(n), acc;

    // The reducing form must return the residue itself, so it is compared without a further % q,
    // unlike the lazy forms below.
    mont_mult_reduce_2q_to_q(a.data(), b.data(), out.data(), m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) EXPECT_EQ(out[j], m.expected(a[j], b[j]));

    acc = acc0;
    mont_mult_add(a.data(), b.data(), acc.data(), m.two_q, m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) {
        EXPECT_LT(acc[j], m.two_q);
        // expected() is below q and acc0 below 2q, so their sum stays under 3q < 2^62 and cannot
        // overflow before the reduction.
        EXPECT_EQ(acc[j] % m.q, (m.expected(a[j], b[j]) + acc0[j]) % m.q);
    }

    acc = acc0;
    mont_enter_add(a.data(), acc.data(), c, m.two_q, m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) {
        EXPECT_LT(acc[j], m.two_q);
        EXPECT_EQ(acc[j] % m.q, (m.expected(a[j], c) + acc0[j]) % m.q);
    }

    acc = acc0;
    mont_enter_add_reduce_2q_to_q(a.data(), acc.data(), c, m.two_q, m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) EXPECT_EQ(acc[j], (m.expected(a[j], c) + acc0[j]) % m.q);

    mont_sub_enter(a.data(), b.data(), out.data(), c, m.two_q, m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) {
        EXPECT_LT(out[j], m.two_q);
        // The difference can be negative and % keeps its sign, so q is added before the second
        // reduction. With q = 13, a = 3 and b = 10: -7 % 13 = -7, then 6, which is 3 - 10 modulo
        // 13.
        EXPECT_EQ(out[j] % m.q, m.expected(((a[j] - b[j]) % m.q + m.q) % m.q, c));
    }
    mont_sub_enter_reduce_2q_to_q(a.data(), b.data(), out.data(), c, m.two_q, m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) EXPECT_EQ(out[j], m.expected(((a[j] - b[j]) % m.q + m.q) % m.q, c));

    // Entering with R^2 and leaving with 1 in Montgomery form (R) is the identity modulo q.
    mont_enter_exit(a.data(), out.data(), m.r2, m.q, m.q_prime, n);
    for (int j = 0; j < n; ++j) {
        // The bound includes q itself, because a multiple of q may leave Montgomery form as q
        // instead of 0.
        EXPECT_LE(out[j], m.q);
        EXPECT_EQ(out[j] % m.q, a[j] % m.q);
    }
}

TEST(MontgomeryKernels, EnterMapsOneToMontgomeryOneAndExitMayLeaveQ) {
    const Mod m(largest_prime_below(60));
    const int64_t one = 1;
    int64_t out = 0;
    // 1 x R^2 x R^-1 = R modulo q. The output is lazy, hence the reduction before the comparison.
    mont_enter(&one, &out, m.r2, m.q, m.q_prime, 1);
    EXPECT_EQ(out % m.q, m.r_mod_q);

    const uint64_t uone = 1;
    uint64_t uout = 0;
    // The unsigned overload serves tables of uint64_t and must produce the same word as the signed
    // one, not just the same residue.
    mont_enter(&uone, &uout, static_cast<uint64_t>(m.r2), static_cast<uint64_t>(m.q), static_cast<uint64_t>(m.q_prime),
               1);
    EXPECT_EQ(static_cast<int64_t>(uout), out);

    // Values congruent to 0: the exit may give q; the reducing form gives 0.
    const std::vector<int64_t> zeros{0, m.q};
    std::vector<int64_t> exit(2), reduced(2);
    mont_enter_exit(zeros.data(), exit.data(), m.r2, m.q, m.q_prime, 2);
    mont_enter_exit_reduce_2q_to_q(zeros.data(), reduced.data(), m.r2, m.q, m.q_prime, 2);
    for (int j = 0; j < 2; ++j) {
        EXPECT_TRUE(exit[j] == 0 || exit[j] == m.q);
        EXPECT_EQ(reduced[j], 0);
    }
}

// Checks how the two kernels index their operands, with sizes that differ (3 rows, 4 columns) so
// that swapped dimensions would show.
TEST(MontgomeryKernels, TiledAndMatrixProducts) {
    const Mod m(largest_prime_below(50));
    std::mt19937_64 rng(9);
    const int height = 3, width = 4;
    const auto x = random_row(rng, m.two_q, height * width);
    const auto y = random_row(rng, m.two_q, height);
    std::vector<int64_t> out(height * width);
    // One factor per row: y[h] multiplies the whole of row h, so out[9], at row 2 and column 1, is
    // x[9] times y[2]. The words must equal mont_product's exactly.
    mont_mult_tiled_by_height(x.data(), y.data(), out.data(), m.q, m.q_prime, height, width);
    for (int h = 0; h < height; ++h)
        for (int j = 0; j < width; ++j)
            EXPECT_EQ(out[h * width + j], mont_product(x[h * width + j], y[h], m.q, m.q_prime));

    // 2 x height blocks of rows x width words; B blocks are `step` words apart.
    const int rows = 2, step = width * width, blocks = 2 * height;
    // With rows = 2, width = 4 and height = 3 there are 6 blocks: A and C hold 8 words in each, B
    // holds 16.
    const auto A = random_row(rng, m.two_q, blocks * rows * width);
    const auto B = random_row(rng, m.two_q, blocks * step);
    std::vector<int64_t> C(blocks * rows * width);
    mont_matmul(A.data(), B.data(), C.data(), m.q, m.two_q, m.q_prime, rows, width, height, step);
    for (int blk = 0; blk < blocks; ++blk)
        for (int r = 0; r < rows; ++r)
            for (int col = 0; col < width; ++col) {
                int64_t want = 0;
                // B is read along col * width + l, so the words that meet one row of A lie next to
                // each other. For blk = 1, r = 1, col = 2 the last term is A[15] times B[27], and
                // the sum belongs in C[14]. Reducing at each step keeps `want` below q.
                for (int l = 0; l < width; ++l)
                    want = (want + m.expected(A[blk * rows * width + r * width + l], B[blk * step + col * width + l])) %
                           m.q;
                const int64_t got = C[blk * rows * width + r * width + col];
                EXPECT_LT(got, m.two_q);
                EXPECT_EQ(got % m.q, want);
            }
}

}  // namespace
}  // namespace ostrel::fhe
