// link: ostrel_params ostrel_kernels_emulated
#include "ostrel/kernels/automorphism.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernels/emulated_bodies.h"
#include "kernels/ntt_tables.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {
namespace {

TEST(BitReverseTable, SmallCounts) {
    // The 7 is a filler that the call has to overwrite, even for a table of one entry.
    std::vector<int> one(1, 7);
    bit_reverse_table(one.data(), 1);
    EXPECT_EQ(one, std::vector<int>{0});
    std::vector<int> eight(8);
    bit_reverse_table(eight.data(), 8);
    // Each entry is its position with the three bits reversed: 1 = 001 becomes 100 = 4, and 3 =
    // 011 becomes 110 = 6.
    EXPECT_EQ(eight, (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
}

TEST(MakeAutomorphismMap, IdentityAndConjugation) {
    const int n = 16;
    std::vector<int> index(n), sign(n);
    make_automorphism_map(index.data(), sign.data(), n, 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(index[i], i);
        EXPECT_EQ(sign[i], 1);
    }
    // The amount -1 selects conjugation, X -> X^-1, and not a rotation by minus one. As X^n = -1,
    // X^-i equals -X^(n-i), so every entry but the constant term is mirrored and negated.
    make_automorphism_map(index.data(), sign.data(), n, -1);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(sign[0], 1);
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(index[i], n - i);
        EXPECT_EQ(sign[i], -1);
    }
}

TEST(MakeAutomorphismMap, RotationByOneIsXToTheInverseOfFive) {
    // k = 1 selects g = 5^-1 mod 2n; for n = 8, 5 * 13 = 65 = 1 mod 16.
    const int n = 8;
    std::vector<int> index(n), sign(n);
    make_automorphism_map(index.data(), sign.data(), n, 1);
    for (int i = 0; i < n; ++i) {
        // The exponent is taken mod 2n because X^8 = -1 and X^16 = 1. For i = 1, e = 13 gives
        // index 5 and sign -1; for i = 5, e = 65 mod 16 = 1 gives index 1 and sign +1.
        const int e = (i * 13) % 16;
        EXPECT_EQ(index[i], e % n);
        EXPECT_EQ(sign[i], e >= n ? -1 : 1);
    }
}

// Amount 0 must leave the words in the transform's own output order, with no reordering added by
// the map.
TEST(NttAutomorphismMap, ZeroIsIdentity) {
    const int n = 32;
    std::vector<int> dst(n);
    ntt_automorphism_map(dst.data(), n, 0);
    for (int j = 0; j < n; ++j) EXPECT_EQ(dst[j], j);
}

TEST(NttAutomorphismMap, CommutesWithTheForwardNtt) {
    // For every amount and ring size: permuting the NTT of x equals the NTT of x with the coefficient
    // automorphism applied.
    for (int log_n : {6, 13}) {
        const NttTables p(55, log_n);
        const int n = p.n;
        // The fixed seed makes a failing coefficient reproducible.
        std::mt19937_64 rng(17);
        const auto x = p.random_row(rng, p.q);
        std::vector<int> index(n), sign(n), dst(n);
        // The powers of 5 mod 2n repeat after n / 2 steps. For n = 64 that is 32, so 62, 64, 100
        // and -127 also exercise the wrap of the amount: 64 acts as 0 and 100 as 4.
        for (int k : {-1, 0, 1, 2, 3, 5, 7, 15, 31, 62, 64, 100, -2, -7, -64, -127, n / 2 - 1}) {
            make_automorphism_map(index.data(), sign.data(), n, k);
            std::vector<int64_t> rotated(n), coefficient_route(n);
            rotate_polynomial(x.data(), rotated.data(), index.data(), sign.data(), n);
            // The rotation leaves negated coefficients below zero, so they are brought back to
            // unsigned residues, in place, before the transform reads them.
            make_unsigned(rotated.data(), rotated.data(), p.q, n);
            forward_ntt(rotated.data(), coefficient_route.data(), p.forward.data(), p.two_q, p.q, p.q_prime, n,
                        p.log_n);

            // The other route transforms first and then only moves words. No sign table is needed,
            // since an automorphism just permutes the evaluation points.
            ntt_automorphism_map(dst.data(), n, k);
            std::vector<int64_t> transformed(n), ntt_route(n);
            forward_ntt(x.data(), transformed.data(), p.forward.data(), p.two_q, p.q, p.q_prime, n, p.log_n);
            permute_polynomial(transformed.data(), ntt_route.data(), dst.data(), n);
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(ntt_route[j] % p.q, coefficient_route[j] % p.q)
                    << "log n " << log_n << " k " << k << " j " << j;
        }
    }
}

TEST(RotatePolynomial, LeavesNegatedValuesSigned) {
    const std::vector<int64_t> in{1, 2, 3, 4};
    std::vector<int> index(4), sign(4);
    make_automorphism_map(index.data(), sign.data(), 4, -1);  // X -> X^-1
    std::vector<int64_t> out(4);
    // Output i is sign[i] * in[index[i]]. Here index is 0, 3, 2, 1, so out[1] = -in[3] = -4, with
    // no modulus added.
    rotate_polynomial(in.data(), out.data(), index.data(), sign.data(), 4);
    EXPECT_EQ(out, (std::vector<int64_t>{1, -4, -3, -2}));
}

// The one-pass rotation with the sign fix gives the words of the two passes, over lazy words in
// [0, 2q) and for every kind of automorphism.
TEST(RotatePolynomial, UnsignedPassMatchesRotateThenReduce) {
    const int n = 256;
    // 2q stays below 2^61, so lazy words and their negations both fit in a signed 64-bit word.
    const int64_t q = (int64_t{1} << 60) - (int64_t{1} << 14) + 1;
    std::mt19937_64 rng(11);
    std::vector<int64_t> x(n);
    for (int j = 0; j < n; ++j) x[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * q));
    // Edges of the lazy range. Word 0 keeps its place and sign under every automorphism.
    // Conjugation negates the other two: -q is 0 mod q and -(2q - 1) is 1.
    x[0] = 0;
    x[1] = q;
    x[2] = 2 * q - 1;
    std::vector<int> index(n), sign(n);
    for (int k : {-1, 3, 5, -7, 2 * n - 1}) {
        make_automorphism_map(index.data(), sign.data(), n, k);
        // The -1 filler is not a valid residue, so a word the single pass fails to write shows up.
        std::vector<int64_t> two_passes(n), one_pass(n, -1);
        rotate_polynomial(x.data(), two_passes.data(), index.data(), sign.data(), n);
        make_unsigned_reduce_2q_to_q(two_passes.data(), two_passes.data(), q, n);
        rotate_polynomial_unsigned(x.data(), one_pass.data(), index.data(), sign.data(), q, n);
        EXPECT_EQ(one_pass, two_passes) << "k " << k;
        // The vector bodies (and the emulated AVX-512 one), over the whole row and over a length that leaves a tail past the vector width.
        std::vector<decltype(&automorphism_paths::rotate_polynomial_unsigned_portable)> bodies;
        // Native vector bodies join only when this CPU can run them; the emulated AVX-512 body
        // needs no such check and is always compared.
        if (cpu_simd_level() >= SimdLevel::avx2) bodies.push_back(automorphism_paths::rotate_polynomial_unsigned_avx2);
        if (cpu_simd_level() >= SimdLevel::avx512)
            bodies.push_back(automorphism_paths::rotate_polynomial_unsigned_avx512);
        bodies.push_back(automorphism_paths::rotate_polynomial_unsigned_avx512_emulated);
        for (const auto body : bodies)
            for (int length : {n, n - 3}) {
                // For n - 3 = 253 words, a width of 8 leaves a tail of 5 and a width of 4 a tail
                // of 1. The last three words must keep their -1 in both buffers, so a write past
                // the length is caught too. The input stays n words long because the index table
                // still reaches all of it.
                std::vector<int64_t> portable(n, -1), vector(n, -1);
                automorphism_paths::rotate_polynomial_unsigned_portable(x.data(), portable.data(), index.data(),
                                                                        sign.data(), q, length);
                body(x.data(), vector.data(), index.data(), sign.data(), q, length);
                EXPECT_EQ(vector, portable) << "k " << k << ", " << length << " words";
            }
    }
}

}  // namespace
}  // namespace ostrel::fhe
