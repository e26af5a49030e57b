// The per-prime tables of the negacyclic NTT of length N: Montgomery constants for R = 2^62,
// the bounds of lazy reduction, and the twiddles in bit-reversed order and Montgomery form.
// Built once per distinct chain prime and read-only afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

struct NTTModulus {
    uint64_t modulus = 0;             // q: an odd prime, q = 1 (mod 2N), q < 2^61
    uint64_t montgomery_q_prime = 0;  // q' = -q^-1 mod R
    uint64_t twice_modulus = 0;       // 2q
    uint64_t half_modulus = 0;        // floor(q / 2)
    uint64_t montgomery_r = 0;        // R
    uint64_t r_squared = 0;           // R^2 mod q
    uint64_t inverse_size_r = 0;      // N^-1 R mod q
    // w^r(k) for k = 1 .. N - 1, w the primitive 2N-th root found first and r the bit reversal
    // of log N bits; Montgomery form, each below 2q.
    std::vector<uint64_t> forward_twiddles;
    // w^-r(k) for k taken from the inverse index list, in its order; Montgomery form, below 2q.
    std::vector<uint64_t> inverse_twiddles;
    int32_t log_size = 0;
    int32_t size = 0;
};

// Fills `out` for the prime q, Montgomery radix R (the kernels use 2^62), log size and size N,
// and the list of bit-reversed positions the inverse transform reads in order. The CKKS list is
// N/2 .. N-1, then N/4 .. N/2-1, down to 1, so that the inverse stage with B blocks reads its B
// entries from position N - 2B on. q must be an odd prime with 2N dividing q - 1; otherwise the
// tables are meaningless. An index outside [0, N) throws std::out_of_range.
void build_ntt_tables(NTTModulus& out, uint64_t q, uint64_t R, int32_t log_size, int32_t size,
                      const std::vector<int32_t>& inverse_indices);

// w with w[r(i)] = v[i], r reversing the low log2(n) bits; n = 0 gives an empty vector.
std::vector<uint64_t> bit_reverse_permute(const std::vector<uint64_t>& v);

}  // namespace ostrel::fhe
