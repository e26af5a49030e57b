// Modular arithmetic on 64-bit integers: products, powers, inverses, the Montgomery
// constant, root and non-residue searches, power tables and never-negative remainders.
// Pure functions; products are formed exactly in 128 bits. A zero modulus is a caller error.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::fhe {

// (a x b) mod m with the exact signed 128-bit product; in [0, m) for non-negative operands.
inline int64_t mul_mod(int64_t a, int64_t b, int64_t m) {
    return static_cast<int64_t>(static_cast<__int128>(a) * b % m);
}

// base^exponent mod m by right-to-left square and multiply; 1 for an exponent <= 0 (also for m = 1).
int64_t pow_mod(uint64_t base, int64_t exponent, int64_t m);

// base^exponent mod m with unsigned 128-bit products; 1 for exponent 0.
uint64_t pow_mod_unsigned(uint64_t base, uint64_t exponent, uint64_t m);

// base^exponent mod m with 64-bit products; 1 for an exponent <= 0.
uint32_t pow_mod_32(uint32_t base, int32_t exponent, uint32_t m);

// a^-1 mod m in [0, m) by extended Euclid, or 0 when no inverse exists (a is not reduced first,
// so a negative a gives 0). m <= 0 gives 1 for a == 1, else 0.
int64_t mod_inverse(int64_t a, int64_t m);

// q' with q x q' = -1 (mod R), in [0, R) for R = 2^62 and an odd q; 0 when R and q share a factor.
int64_t montgomery_constant(int64_t R, int64_t q);

// An element of order 2n modulo the NTT prime q (2n divides q - 1): the first g^((q-1)/2n),
// g = 2, 3, ..., whose n-th power is not 1. q <= 2 or n <= 0 gives 0.
int64_t find_primitive_root(int64_t q, int32_t n);

// g^((q-1)/n) for the first g = 2, 3, ... with g^((q-1)/2n) != 1; 0 when none (or q <= 2, n <= 0).
int64_t find_root_of_unity(int64_t q, int32_t n);

// The root search of the GL transform tables; k must be 3, otherwise std::invalid_argument
// "The given log coeff count is too small.".
int64_t find_root_of_unity_with_factor(int64_t q, int32_t n, int32_t k);

// The smallest quadratic non-residue modulo the odd prime q (Euler's criterion), or 0.
int64_t find_quadratic_non_residue(int64_t q);

// [a^0, a^1, ..., a^(n-1)] mod m; always at least [1].
std::vector<uint64_t> power_table(uint64_t a, int64_t m, int32_t n);

// (b + a mod b) mod b: in [0, b) for b > 0.
int32_t positive_mod(int32_t a, int32_t b);
int64_t positive_mod(int64_t a, int64_t b);

// x mod m brought into [0, m) for m > 0.
__int128 positive_mod_128(__int128 x, __int128 m);

// Quotient and remainder of (a + b - 1) / b (truncating); the quotient is ceil(a / b) for
// a >= 0 and b > 0.
std::pair<int32_t, int32_t> ceil_div(int32_t a, int32_t b);

}  // namespace ostrel::fhe
