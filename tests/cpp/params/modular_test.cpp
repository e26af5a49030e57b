// link: ostrel_params
#include "ostrel/params/modular.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

using u128 = unsigned __int128;

// Reference square-and-multiply in unsigned 128 bits, written independently of the library.
uint64_t reference_pow(uint64_t base, uint64_t e, uint64_t m) {
    // Starting from 1 % m rather than 1 returns 0 for m = 1 even when e is 0 and the loop never
    // runs. m must not be 0.
    u128 result = 1 % m;
    u128 b = base % m;
    for (; e != 0; e >>= 1) {
        // Both factors are below m, and m is below 2^64, so the product fits in 128 bits before it
        // is reduced.
        if (e & 1) result = result * b % m;
        b = b * b % m;
    }
    return static_cast<uint64_t>(result);
}

TEST(ModularTest, MulModMatchesUnsignedProductNearTheTopOfTheModulusRange) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // The shift keeps m below 2^61, and setting the low bit keeps it nonzero, so the two
        // remainders below are defined.
        const int64_t m = static_cast<int64_t>((rng() >> 3) | 1);  // up to 2^61
        const int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(m));
        const int64_t b = static_cast<int64_t>(rng() % static_cast<uint64_t>(m));
        // Widening a before the multiplication is what makes the expected product 128 bits wide;
        // in 64 bits it would wrap for operands of this size.
        ASSERT_EQ(static_cast<uint64_t>(mul_mod(a, b, m)),
                  static_cast<uint64_t>(static_cast<u128>(a) * static_cast<uint64_t>(b) % static_cast<uint64_t>(m)));
    }
}

TEST(ModularTest, PowersOfNonPositiveOrZeroExponentAreOne) {
    EXPECT_EQ(pow_mod(12345, 0, 97), 1);
    EXPECT_EQ(pow_mod(12345, -5, 97), 1);
    // Exponent 0 gives 1 even for modulus 1, where the reduced value would be 0. reference_pow
    // returns 0 for that input, so this rule is pinned by literals here. A positive exponent does
    // reduce to 0, as the last check shows.
    EXPECT_EQ(pow_mod(12345, 0, 1), 1);
    EXPECT_EQ(pow_mod_unsigned(12345, 0, 97), 1u);
    EXPECT_EQ(pow_mod_unsigned(12345, 0, 1), 1u);
    EXPECT_EQ(pow_mod_32(12345, 0, 97), 1u);
    EXPECT_EQ(pow_mod_32(12345, -1, 97), 1u);
    EXPECT_EQ(pow_mod(5, 3, 1), 0);
}

TEST(ModularTest, PowersAgreeWithReference) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 500; ++i) {
        const uint64_t m = (rng() >> 2) | 1;  // below 2^62
        const uint64_t base = rng() % m;
        // Dropping one bit keeps the exponent non-negative after the cast to int64_t; a negative
        // one would take the path that returns 1.
        const uint64_t e = rng() >> 1;
        ASSERT_EQ(static_cast<uint64_t>(pow_mod(base, static_cast<int64_t>(e), static_cast<int64_t>(m))),
                  reference_pow(base, e, m));
        // The unsigned form also takes moduli up to 2^64 and unreduced bases.
        const uint64_t m64 = rng() | (uint64_t{1} << 63);
        const uint64_t b64 = rng();
        ASSERT_EQ(pow_mod_unsigned(b64, e, m64), reference_pow(b64, e, m64));
        // The low bit survives the cut to 32 bits, so m32 is odd and never 0.
        const auto m32 = static_cast<uint32_t>(rng() | 1);
        const auto b32 = static_cast<uint32_t>(rng());
        // A shift by 33 leaves 31 bits, the largest width that stays non-negative in int32_t.
        const auto e32 = static_cast<int32_t>(rng() >> 33);
        ASSERT_EQ(pow_mod_32(b32, e32, m32), reference_pow(b32, static_cast<uint64_t>(e32), m32));
    }
    // Unreduced small bases, as callers pass them.
    EXPECT_EQ(pow_mod(10, 1, 7), 3);
    // 3^4 = 81 = 11 * 7 + 4.
    EXPECT_EQ(pow_mod(3, 4, 7), 4);
}

TEST(ModularTest, ModInverseCases) {
    struct Case {
        int64_t a, m, expected;
    };
    // A result of 0 stands for "no inverse": 6 and 9 share the factor 3, and 14 is 0 modulo 7. A
    // negative a also gives 0, while a = 1 gives 1 even for moduli 0 and -3. An unreduced a is
    // accepted: 10 is 3 modulo 7, and 3 * 5 = 15 = 2 * 7 + 1.
    const Case cases[] = {
        {3, 7, 5}, {0, 7, 0},  {6, 9, 0},  {5, 1, 0},  {1, 0, 1},
        {2, 0, 0}, {1, -3, 1}, {-3, 7, 0}, {14, 7, 0}, {10, 7, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mod_inverse(c.a, c.m), c.expected) << "mod_inverse(" << c.a << ", " << c.m << ")";
    }
    // 2^61 - 1 is prime, so each of the values tried has an inverse; q - 1 is its own.
    const int64_t q = (int64_t{1} << 61) - 1;
    for (int64_t a : {int64_t{2}, int64_t{123456789}, q - 1}) {
        const int64_t inv = mod_inverse(a, q);
        EXPECT_GE(inv, 0);
        EXPECT_LT(inv, q);
        EXPECT_EQ(mul_mod(a, inv, q), 1);
    }
}

TEST(ModularTest, MontgomeryConstantOfChainPrimes) {
    constexpr int64_t R = int64_t{1} << 62;
    const uint64_t m = uint64_t{1} << 17;
    std::vector<uint64_t> primes;
    for (int bits : {30, 40, 50, 60}) primes.push_back(next_ntt_prime((uint64_t{1} << bits) + 1, m, true));
    primes.push_back((uint64_t{1} << 61) - 1);
    for (const uint64_t q : primes) {
        const int64_t qp = montgomery_constant(R, static_cast<int64_t>(q));
        ASSERT_GE(qp, 0);
        ASSERT_LT(qp, R);
        // The constant is the negated inverse of q modulo R, so q * qp + 1 must be a multiple of
        // 2^62. Both factors are below 2^62, so the 128-bit product cannot wrap.
        EXPECT_EQ((static_cast<u128>(q) * static_cast<uint64_t>(qp) + 1) % static_cast<u128>(R), 0u) << q;
    }
    // An even modulus or 0 has no inverse modulo a power of two, and the result is then 0.
    EXPECT_EQ(montgomery_constant(R, 1 << 20), 0);
    EXPECT_EQ(montgomery_constant(R, 6), 0);
    EXPECT_EQ(montgomery_constant(R, 0), 0);
}

TEST(ModularTest, PrimitiveRootHasOrderTwoN) {
    for (int32_t n : {4, 1 << 10, 1 << 14}) {
        const uint64_t two_n = 2 * static_cast<uint64_t>(n);
        const int64_t q = static_cast<int64_t>(next_ntt_prime((uint64_t{1} << 40) + 1, two_n, true));
        // An element of order 2n exists modulo a prime q only if 2n divides q - 1, so the search
        // below depends on this.
        ASSERT_EQ((q - 1) % static_cast<int64_t>(two_n), 0);
        const int64_t w = find_primitive_root(q, n);
        // w^n = -1 shows that the order divides 2n but not n. As n is a power of two, the order is
        // then exactly 2n; checking w^(2n) = 1 alone would also accept smaller orders.
        EXPECT_EQ(pow_mod(static_cast<uint64_t>(w), n, q), q - 1) << "n = " << n;
        EXPECT_EQ(pow_mod(static_cast<uint64_t>(w), 2 * static_cast<int64_t>(n), q), 1);
    }
    EXPECT_EQ(find_primitive_root(17, 8), 3);  // 2 has order 8 mod 17, 3 is the first of order 16
    EXPECT_EQ(find_primitive_root(2, 4), 0);
    EXPECT_EQ(find_primitive_root(1, 4), 0);
    EXPECT_EQ(find_primitive_root(17, 0), 0);
}

TEST(ModularTest, RootOfUnitySearches) {
    // q = 17, n = 4: g = 2 has 2^2 != 1, so the result is 2^4 = 16.
    EXPECT_EQ(find_root_of_unity(17, 4), 16);
    // q = 13, n = 3: e2 = 2, g = 2 gives 4 != 1, result 2^4 = 3, of order 3.
    EXPECT_EQ(find_root_of_unity(13, 3), 3);
    EXPECT_EQ(find_root_of_unity(2, 4), 0);
    EXPECT_EQ(find_root_of_unity(17, 0), 0);
    // q = 13, n = 4: e = 3, g = 2 gives w = 8 and 8^(4/2) = 12 != 1.
    EXPECT_EQ(find_root_of_unity_with_factor(13, 4, 3), 8);
}

TEST(ModularTest, RootOfUnityWithFactorRefusesEveryFactorButThree) {
    struct Case {
        int64_t q;
        int32_t n, k;
    };
    // The cases with q = 0 and q = 1 expect the same message, so the factor is refused whatever
    // the other arguments are.
    for (const Case& c : {Case{13, 4, 2}, Case{0, 0, 2}, Case{97, 8, 4}, Case{97, 8, -3}, Case{1, 1, 0}}) {
        try {
            find_root_of_unity_with_factor(c.q, c.n, c.k);
            // Reached only if the call did not throw. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "no error for k = " << c.k;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "The given log coeff count is too small.");
        }
    }
}

TEST(ModularTest, QuadraticNonResidue) {
    // The squares modulo 7 are 1, 2 and 4, so 3 is the smallest non-residue. Modulo 17, 2 is 6^2 =
    // 36, and again 3 comes first.
    EXPECT_EQ(find_quadratic_non_residue(7), 3);
    EXPECT_EQ(find_quadratic_non_residue(17), 3);
    EXPECT_EQ(find_quadratic_non_residue(41), 3);
    EXPECT_EQ(find_quadratic_non_residue(71), 7);  // 2, 3, 5 are squares modulo 71
    // Modulo 2 both residues are squares, so there is nothing to find and the result is 0.
    EXPECT_EQ(find_quadratic_non_residue(2), 0);
}

TEST(ModularTest, PowerTables) {
    // The table holds at least the power 0: lengths 0, 1 and -4 give the same single entry.
    EXPECT_EQ(power_table(3, 7, 0), std::vector<uint64_t>{1});
    EXPECT_EQ(power_table(3, 7, 1), std::vector<uint64_t>{1});
    EXPECT_EQ(power_table(3, 7, -4), std::vector<uint64_t>{1});
    EXPECT_EQ(power_table(3, 7, 4), (std::vector<uint64_t>{1, 3, 2, 6}));
    const uint64_t q = (uint64_t{1} << 61) - 1;
    // A base just below q makes the products reach about 2^122, so a 64-bit multiplication would
    // show up as a mismatch.
    const uint64_t a = q - 2;
    const std::vector<uint64_t> t = power_table(a, static_cast<int64_t>(q), 64);
    ASSERT_EQ(t.size(), 64u);
    for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], reference_pow(a, i, q)) << i;
}

TEST(ModularTest, PositiveRemainders) {
    struct Case {
        int32_t a, b, expected;
    };
    const Case cases[] = {
        {-3, 5, 2},
        {-13, 5, 2},
        {7, 5, 2},
        {0, 5, 0},
        {-5, 5, 0},
        {INT_MIN, -1, 0},
        {INT_MAX - 1, INT_MAX, INT_MAX - 1},
        {-1, INT_MAX, INT_MAX - 1},
    };
    // The % operator truncates towards zero, so -13 % 5 is -3 and needs 5 added to give 2. Adding
    // b to a remainder that is already positive would overflow for INT_MAX - 1 and INT_MAX, and
    // the quotient INT_MIN / -1 does not fit in an int.
    for (const Case& c : cases) {
        EXPECT_EQ(positive_mod(c.a, c.b), c.expected) << c.a << " mod " << c.b;
        EXPECT_EQ(positive_mod(int64_t{c.a}, int64_t{c.b}), c.expected) << c.a << " mod " << c.b;
    }
    EXPECT_EQ(positive_mod(INT64_MIN, int64_t{-1}), 0);
    EXPECT_EQ(positive_mod(int64_t{-1}, INT64_MAX), INT64_MAX - 1);
    EXPECT_EQ(positive_mod(int64_t{-7} * (int64_t{1} << 40) - 3, (int64_t{1} << 40)), (int64_t{1} << 40) - 3);

    const __int128 big = static_cast<__int128>(1) << 100;
    // The expected value is built from a positive dividend. 2^100 is 2 modulo 7, so big + 5 leaves
    // 0 and 7 - 0 = 7; the outer % 7 is needed to turn that into 0.
    EXPECT_EQ(positive_mod_128(-big - 5, 7), static_cast<__int128>((7 - ((big + 5) % 7)) % 7));
    EXPECT_EQ(positive_mod_128(-14, 7), 0);
    EXPECT_EQ(positive_mod_128(15, 7), 1);
}

TEST(ModularTest, CeilDiv) {
    EXPECT_EQ(ceil_div(7, 2).first, 4);
    EXPECT_EQ(ceil_div(8, 2).first, 4);
    EXPECT_EQ(ceil_div(8, 2).second, 1);
    EXPECT_EQ(ceil_div(0, 5).first, 0);
    EXPECT_EQ(ceil_div(1, 5).first, 1);
    EXPECT_EQ(ceil_div(INT_MAX, 2).first, 1 << 30);  // a + b - 1 does not overflow
    EXPECT_EQ(ceil_div(INT_MAX, INT_MAX).first, 1);
}

}  // namespace
}  // namespace ostrel::fhe
