// link: ostrel_params
#include "ostrel/params/primality.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace ostrel::fhe {
namespace {

using u128 = unsigned __int128;

// Independent check: deterministic Miller-Rabin to the first twelve prime bases, exact for
// every n below 3.3 x 10^24, written without the library's helpers.
bool reference_is_prime(uint64_t n) {
    constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    if (n < 2) return false;
    // This division settles small n and leaves n odd and coprime to the bases: 37 returns true
    // because it is itself a base, 49 returns false because 7 divides it.
    for (uint64_t p : kBases) {
        if (n % p == 0) return n == p;
    }
    uint64_t d = n - 1;
    int s = 0;
    // Writes n - 1 as d x 2^s with d odd. For n = 41 this gives 40 = 5 x 2^3. Since n is odd by
    // now, s is at least 1.
    while (d % 2 == 0) {
        d /= 2;
        ++s;
    }
    // The product is formed in 128 bits because two residues of a 62-bit n would overflow 64 bits
    // before the reduction.
    auto mul = [n](uint64_t a, uint64_t b) { return static_cast<uint64_t>(static_cast<u128>(a) * b % n); };
    for (uint64_t a : kBases) {
        uint64_t x = 1;
        uint64_t base = a;
        // Square-and-multiply over the bits of d leaves x = a^d mod n.
        for (uint64_t e = d; e != 0; e >>= 1) {
            if (e & 1) x = mul(x, base);
            base = mul(base, base);
        }
        if (x == 1 || x == n - 1) continue;
        bool witness = true;
        // At most s - 1 squarings look for n - 1. With n = 41 and a = 2, x starts at 2^5 = 32, and
        // 32^2 = 1024 leaves 40 = n - 1, so 2 does not prove 41 composite.
        for (int r = 1; r < s && witness; ++r) {
            x = mul(x, x);
            if (x == n - 1) witness = false;
        }
        if (witness) return false;
    }
    return true;
}

// Returns a primality flag for each index from 0 to limit inclusive. The limit must be at least 1,
// because entry 1 is written unconditionally.
std::vector<bool> sieve(size_t limit) {
    std::vector<bool> prime(limit + 1, true);
    prime[0] = prime[1] = false;
    for (size_t i = 2; i * i <= limit; ++i) {
        if (!prime[i]) continue;
        // Marking can start at i * i: a smaller multiple of i has a smaller prime factor and was
        // cleared in an earlier pass.
        for (size_t j = i * i; j <= limit; j += i) prime[j] = false;
    }
    return prime;
}

TEST(PrimalityTest, SmallPrimesList) {
    EXPECT_EQ(small_primes, (std::vector<uint64_t>{2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47}));
}

TEST(PrimalityTest, KnownAnswersOnBothSidesOfTheTrialDivisionLimit) {
    constexpr uint64_t k2p20 = uint64_t{1} << 20;
    struct Case {
        uint64_t n;
        bool prime;
    };
    const Case cases[] = {
        {0, false},
        {1, false},
        {2, true},
        {3, true},
        {4, false},
        {47, true},
        {49, false},
        {561, false},       // Carmichael number
        {2047, false},      // strong probable prime to base 2
        {k2p20 - 3, true},  // largest prime below 2^20
        {k2p20, false},
        {k2p20 + 1, false},               // 17 x 61681, second branch
        {k2p20 + 7, true},                // first prime above 2^20, second branch
        {3215031751ULL, false},           // strong probable prime to bases 2, 3, 5, 7
        {3825123056546413051ULL, false},  // strong probable prime to the nine bases 2 .. 23
        {(uint64_t{1} << 61) - 1, true},
        {(uint64_t{1} << 62) - 57, true},                   // largest prime below 2^62
        {std::numeric_limits<uint64_t>::max() - 58, true},  // largest 64-bit prime
        {uint64_t{2147483647} * 2147483647, false},         // square of a prime above 2^20
        {uint64_t{1048583} * 1048583, false},
        {uint64_t{4294967291} * 4294967279ULL, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_prime(c.n), c.prime) << c.n;
}

TEST(PrimalityTest, AgreesWithSieveBelowAndJustAboveTwoToTheTwenty) {
    const size_t limit = (size_t{1} << 20) + 4096;
    const std::vector<bool> prime = sieve(limit);
    // ASSERT stops at the first mismatch, so a broken is_prime does not print up to a million
    // failures.
    for (size_t n = 0; n <= limit; ++n) ASSERT_EQ(is_prime(n), prime[n]) << n;
}

TEST(PrimalityTest, AgreesWithIndependentCheckOnRandom40To62BitNumbers) {
    // The fixed seed makes a failing n reproducible.
    std::mt19937_64 rng(20240611);
    int primes_seen = 0;
    for (int i = 0; i < 20000; ++i) {
        const int bits = 40 + i % 23;
        // The shift keeps the requested number of random bits. Setting the top bit fixes the width
        // exactly, and setting the lowest bit makes n odd, so no draws are spent on even numbers.
        const uint64_t n = (rng() >> (64 - bits)) | (uint64_t{1} << (bits - 1)) | 1;
        const bool expected = reference_is_prime(n);
        ASSERT_EQ(is_prime(n), expected) << n;
        primes_seen += expected;
    }
    // Guards against a run that meets almost no primes. Near 2^51 about one odd number in 18 is
    // prime, so roughly a thousand are expected among the 20000 draws.
    EXPECT_GT(primes_seen, 200);
    // NTT-shaped candidates 2^b + j x 2^17 + 1 are where the prime supply searches.
    for (int bits : {40, 50, 60}) {
        for (uint64_t j = 0; j < 3000; ++j) {
            const uint64_t n = (uint64_t{1} << bits) + (j << 17) + 1;
            ASSERT_EQ(is_prime(n), reference_is_prime(n)) << n;
        }
    }
}

TEST(PrimalityTest, MillerRabinSingleRounds) {
    struct Case {
        uint64_t n, b;
        bool expected;
    };
    const Case cases[] = {
        {15, 2, false},   // 14 = 2 x 7: 2^7 = 8 is neither 1 nor 14
        {23, 2, true},    // 2^11 = 1
        {23, 5, true},    // 5^11 = 22
        {2047, 2, true},  // strong pseudoprime to base 2
        {2047, 3, false}, {561, 2, false}, {1048583, 3, true}, {0, 2, false}, {1, 2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(miller_rabin(c.n, c.b), c.expected) << c.n << " base " << c.b;
    // Here the base divides n (21 = 3 x 7, 2047 = 23 x 89), and the answer must be false.
    EXPECT_FALSE(miller_rabin_checked(21, 3));
    EXPECT_FALSE(miller_rabin_checked(2047, 23));
    EXPECT_TRUE(miller_rabin_checked(2047, 2));
    EXPECT_TRUE(miller_rabin_checked(1048583, 47));
}

TEST(PrimalityTest, JacobiSymbol) {
    // Numerators are signed but passed as uint64_t, so the function has to read the bits as
    // signed. For (-1 / 3) the unsigned value 2^64 - 1 is divisible by 3 and would give 0, while
    // -1 = 2 mod 3 is a non-residue and gives -1.
    struct Case {
        int64_t a;
        uint64_t n;
        int expected;
    };
    const Case cases[] = {
        {0, 1, 1},        {0, 9, 0},   {2, 7, 1},   {5, 7, -1}, {-7, 11, 1}, {3, 9, 0},  {2, 15, 1}, {7, 15, -1},
        {1001, 9907, -1}, {19, 45, 1}, {8, 21, -1}, {5, 21, 1}, {-1, 3, -1}, {-1, 5, 1}, {5, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jacobi_symbol(static_cast<uint64_t>(c.a), c.n), c.expected) << "(" << c.a << " / " << c.n << ")";
    }
    EXPECT_EQ(jacobi_symbol_odd(3, 8), 0);
    EXPECT_EQ(jacobi_symbol_odd(5, 7), -1);
    // Euler's criterion for a prime modulus, negative numerators included.
    const uint64_t p = 1000003;
    for (int64_t a = -300; a <= 300; ++a) {
        // The remainder keeps the sign of a in C++, so p is added and the sum reduced again: -300
        // becomes 999703.
        const uint64_t r =
            static_cast<uint64_t>(((a % static_cast<int64_t>(p)) + static_cast<int64_t>(p)) % static_cast<int64_t>(p));
        uint64_t e = (p - 1) / 2, x = 1, base = r;
        for (; e != 0; e >>= 1) {
            // Both factors are below about 10^6, so the product fits in 64 bits without widening.
            if (e & 1) x = x * base % p;
            base = base * base % p;
        }
        const int euler = r == 0 ? 0 : (x == 1 ? 1 : -1);
        ASSERT_EQ(jacobi_symbol(static_cast<uint64_t>(a), p), euler) << a;
    }
}

TEST(PrimalityTest, LucasTest) {
    EXPECT_TRUE(lucas_probable_prime(2));
    EXPECT_TRUE(lucas_probable_prime(3));
    EXPECT_FALSE(lucas_probable_prime(0));
    EXPECT_FALSE(lucas_probable_prime(1));
    EXPECT_FALSE(lucas_probable_prime(4));
    EXPECT_FALSE(lucas_probable_prime(1u << 20));
    const std::vector<bool> prime = sieve(30000);
    // Composites are not asserted to fail in this loop, since some odd ones pass the Lucas test,
    // such as 323 = 17 x 19 below.
    for (uint64_t n = 5; n <= 30000; n += 2) {
        if (prime[n]) {
            ASSERT_TRUE(lucas_probable_prime(n)) << n;
        }
    }
    // Squares have no D with symbol -1; they end as composites instead of searching forever.
    for (uint64_t r : {3ULL, 5ULL, 1001ULL, 1048583ULL, 4294967291ULL}) EXPECT_FALSE(lucas_probable_prime(r * r)) << r;
    // Known Lucas pseudoprimes for these parameters pass on their own; Miller-Rabin stops them.
    for (uint64_t n : {323ULL, 377ULL, 1159ULL, 5777ULL}) {
        EXPECT_TRUE(lucas_probable_prime(n)) << n;
        EXPECT_FALSE(is_prime(n)) << n;
    }
    // Both inputs lie just below 2^64, where the sum of two residues can exceed 64 bits.
    EXPECT_TRUE(lucas_probable_prime(std::numeric_limits<uint64_t>::max() - 58));
    EXPECT_FALSE(lucas_probable_prime(uint64_t{4294967291} * 4294967279ULL));
}

TEST(PrimalityTest, NextNttPrime) {
    const uint64_t m = uint64_t{1} << 14;
    const uint64_t up = next_ntt_prime((uint64_t{1} << 40) + 1, m, true);
    EXPECT_EQ(up, (uint64_t{1} << 40) + 18 * m + 1);
    // Checks the 18 candidates before the result, so a search that skips an earlier prime is
    // caught.
    for (uint64_t p = (uint64_t{1} << 40) + 1; p < up; p += m) EXPECT_FALSE(reference_is_prime(p)) << p;
    EXPECT_TRUE(reference_is_prime(up));
    // The start has to be odd but need not be 1 mod m: 2^40 - 1 is m - 1 mod m.
    EXPECT_EQ(next_ntt_prime((uint64_t{1} << 40) - 1, m, false), (uint64_t{1} << 40) - 9 * m + 1);
    EXPECT_EQ(next_ntt_prime(up, m, true), up);  // the start itself counts
    EXPECT_EQ(next_ntt_prime(up, m, false), up);
    EXPECT_TRUE(is_ntt_prime(up, m));
    // up - 1 = 2^40 + 9 x 2^15 is divisible by 2^15 but not by 2^16 = m << 2.
    EXPECT_FALSE(is_ntt_prime(up, m << 2));
    EXPECT_FALSE(is_ntt_prime(up, 0));
    EXPECT_EQ(next_ntt_prime(2, 1, true), 2u);
    EXPECT_EQ(next_ntt_prime(9, 4, false), 5u);
}

TEST(PrimalityTest, NextNttPrimeSearchesThatCannotSucceedEnd) {
    EXPECT_THROW(next_ntt_prime(1ULL << 40, 1 << 14, true), std::invalid_argument);  // even start
    EXPECT_THROW(next_ntt_prime(4, 2, false), std::invalid_argument);
    EXPECT_THROW(next_ntt_prime(101, 0, true), std::invalid_argument);
    EXPECT_THROW(next_ntt_prime(11, 8, false), std::runtime_error);  // 11, 9, ... 1: none is 1 mod 8
    EXPECT_THROW(next_ntt_prime(1, 2, false), std::runtime_error);
    // The next value that is 1 mod 2^40 would be 2^64 + 1, so the search must stop with an error
    // instead of wrapping round to small numbers.
    EXPECT_THROW(next_ntt_prime(std::numeric_limits<uint64_t>::max() - 2, uint64_t{1} << 40, true), std::runtime_error);
}

}  // namespace
}  // namespace ostrel::fhe
