// Deterministic primality testing for the prime supply: trial division for small numbers,
// then the first fifteen primes as divisors and Miller-Rabin bases, and a Lucas test.
// Exact for every 64-bit input. Also the Jacobi symbol and NTT-friendly prime helpers.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

// The fifteen primes 2, 3, 5, ..., 47, in order. Read-only after load.
extern const std::vector<uint64_t> small_primes;

// True when n is prime.
bool is_prime(uint64_t n);

// True when n (odd, > 3) is a strong probable prime to base b. n < 2 gives false.
bool miller_rabin(uint64_t n, uint64_t b);

// False when b divides n, else miller_rabin(n, b).
bool miller_rabin_checked(uint64_t n, uint64_t b);

// Lucas probable-prime test with P = 1, Q = (1 - D) / 4 and D the first of 5, -7, 9, -11, ...
// with Jacobi symbol -1: true when U_(n+1) = 0 mod n. Perfect squares (which have no such D)
// and even n > 2 give false.
bool lucas_probable_prime(uint64_t n);

// The Jacobi symbol (a / n) for odd n > 0, a read as a signed value: -1, 0 or 1. n = 0 gives 0.
int jacobi_symbol(uint64_t a, uint64_t n);

// jacobi_symbol(a, n) for odd n, 0 for even n.
int jacobi_symbol_odd(uint64_t a, uint64_t n);

// p - 1 divisible by m (m > 0) and p prime.
bool is_ntt_prime(uint64_t p, uint64_t m);

// The first p' of p, p + 2, p + 4, ... (upward) or p, p - 2, ... (downward) with
// is_ntt_prime(p', m). Throws std::invalid_argument when p is not itself such a prime and the
// search can never succeed (m == 0 or an even p), and std::runtime_error when it runs out of
// 64-bit candidates (below 2 or past 2^64 - 1).
uint64_t next_ntt_prime(uint64_t p, uint64_t m, bool upward);

}  // namespace ostrel::fhe
