// Index tables of the ring automorphisms X -> X^g used by rotation and conjugation, in coefficient and
// NTT (bit-reversed) order, the bit-reversal table they share, and the two kernels that apply them to a row.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// out[i] = i with its floor(log2(count)) low bits reversed; count <= 1 gives zeros.
void bit_reverse_table(int* out, int count);

// Coefficient-domain tables of X -> X^g, g = 5^-k mod 2n (g = 2n - 1, conjugation, when k = -1), n a power of
// two and -2n <= k: index[i] = i*g mod 2n mod n, sign[i] = -1 when i*g mod 2n >= n, else +1.
void make_automorphism_map(int* index, int* sign, int n, int k);

// The same automorphism as a gather table for rows in NTT form (bit-reversed evaluation order).
void ntt_automorphism_map(int* dst, int n, int k);

// out[index[i]] = sign[i] * in[i]; a negated residue x is left as -x for a later make-unsigned step.
void rotate_polynomial(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t n);
// rotate_polynomial and then make_unsigned_reduce_2q_to_q modulo q, in one pass (out must not be in).
void rotate_polynomial_unsigned(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                int64_t n);

// out[i] = in[index[i]] (a gather).
void permute_polynomial(const int64_t* in, int64_t* out, const int* index, int64_t n);

namespace automorphism_paths {

// The bodies of rotate_polynomial_unsigned, the same words; the vector ones only when cpu_simd_level()
// reaches their level.
void rotate_polynomial_unsigned_portable(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                         int64_t n);
void rotate_polynomial_unsigned_avx512(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                       int64_t n);
void rotate_polynomial_unsigned_avx2(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                     int64_t n);

}  // namespace automorphism_paths

}  // namespace ostrel::fhe
