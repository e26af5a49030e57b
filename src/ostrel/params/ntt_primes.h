// The supply of NTT-friendly primes: for a bit length and a ring degree (or a GL size and
// parameter a), the first `count` primes p = 1 (mod m) near 2^b in one fixed order. Stored
// tables cover the common keys; everything else is generated. Keys, texts and matrices on disk
// hold residues modulo these primes, so the values and their order must never change.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

// A stored table of primes: `count` 0 and no pointer when no table exists for the key.
struct PrimeTable {
    int count = 0;
    const uint64_t* primes = nullptr;
};

// `count` primes for the ring degree N = 2^log_ring_degree (p = 1 mod 2N) near 2^bit_length,
// from the stored table when it is long enough, else generated. 60-bit requests of any length
// are prefixes of one sequence; the other tabulated lengths are prefix-stable within the table.
// A negative count throws std::length_error.
std::vector<uint64_t> ntt_primes(uint32_t log_ring_degree, uint32_t bit_length, int32_t count);

// The same per bit length, for a ring degree N.
std::vector<uint64_t> supply_primes_40(int32_t ring_degree, int32_t count);
std::vector<uint64_t> supply_primes_50(int32_t ring_degree, int32_t count);
std::vector<uint64_t> supply_primes_60(int32_t ring_degree, int32_t count);
std::vector<uint64_t> supply_primes_54(int32_t ring_degree, int32_t count);
std::vector<uint64_t> supply_primes_29(int32_t ring_degree, int32_t count);
std::vector<uint64_t> supply_primes_42(int32_t ring_degree, int32_t count);

// The stored CKKS tables, keyed by ring degree N.
PrimeTable prime_table_40(int32_t ring_degree);
PrimeTable prime_table_50(int32_t ring_degree);
PrimeTable prime_table_60(int32_t ring_degree);
PrimeTable prime_table_54(int32_t ring_degree);
PrimeTable prime_table_29(int32_t ring_degree);
PrimeTable prime_table_42(int32_t ring_degree);

// GL primes near 2^40 (closest-product order) and 2^60 (downward) for the key (size, a).
// Requests beyond the stored 64 are generated with the key's table modulus, so that they keep
// the congruence of the stored primes (see gl_prime_modulus).
std::vector<uint64_t> gl_primes_40(int32_t size, int32_t a, int32_t count);
std::vector<uint64_t> gl_primes_60(int32_t size, int32_t a, int32_t count);
PrimeTable gl_prime_table_40(int32_t size, int32_t a);
PrimeTable gl_prime_table_60(int32_t size, int32_t a);

// The modulus M every GL prime of the key satisfies p = 1 (mod M): 3 a size for
// a in {6, 18, 54, 162, 486, 1458}, else a max(a - 1, 2 size).
uint64_t gl_prime_modulus(int32_t size, int32_t a);

// The generators. A negative count throws std::length_error; a bit length outside 1 .. 61, a
// modulus that is not positive, or a search that runs out of candidates below 2^b throws
// std::invalid_argument instead of searching forever.
//
// Admissible primes (p prime, p = 1 mod m) around 2^b: the farther of the nearest one above
// and the nearest one below first, then alternately the next one outward on each side.
std::vector<uint64_t> generate_primes_alternating(uint32_t b, int32_t m, int32_t count);
// Admissible primes from m floor(2^b / m) + 1 upward / downward in steps of m.
std::vector<uint64_t> generate_primes_upward(uint32_t b, int32_t m, int32_t count);
std::vector<uint64_t> generate_primes_downward(uint32_t b, int32_t m, int32_t count);
// Admissible primes around 2^b chosen alternately above and below so that the running
// product keeps crossing 2^(b k); computed in x87 extended precision, which the stored GL
// 40-bit tables depend on. With `group` g > 1 the primes come in groups of g that each divide
// a squared 2^(b g), as the g primes of one level divide the squared scale of a chain whose
// levels drop g primes each; g = 1 is the rule of the GL tables. A group below 1 throws
// std::invalid_argument.
std::vector<uint64_t> generate_primes_closest_product(uint32_t b, int32_t m, int32_t count, int32_t group = 1);

}  // namespace ostrel::fhe
