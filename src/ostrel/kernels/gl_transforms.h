// The row transforms of the GL ring, over one prime q (q below 2^60, R = 2^62, q' = -q^-1 mod R):
// the negacyclic transform whose elements are rows of W words (width axis), the cyclic transforms
// on a vector or on rows, the twisted cyclic transforms of the height axis and the prime-length
// transform of the depth axis by Rader's algorithm. Words are lazy residues: every kernel takes
// inputs in [0, 2q) and leaves its outputs in [0, 2q). Twiddle tables are Montgomery-form words below
// 2q in the stage layouts of `cyclic_ntt.h` (cyclic) and of the CKKS NTT (negacyclic).
//
// A transform "over rows" treats each run of W consecutive words as one element and applies the same
// butterfly, with the same twiddle, to all W words of the paired rows.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// Negacyclic Cooley-Tukey over L = 2^logL rows of W words: copies L W words from src when src != dst,
// then transforms dst in place. The stage of 2^s blocks reads table[2^s - 1 + b] for block b (the
// forward layout of the CKKS NTT); natural order in, bit-reversed out.
void ntt_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime, int L,
              int log_l, int64_t W);

// Gentleman-Sande inverse of ntt_rows (no factor 1/L): the stage of B blocks (L/2 first, down to 1)
// reads B consecutive entries in block order; bit-reversed order in, natural out.
void intt_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
               int L, int log_l, int64_t W);

// cyclic_ntt_dif / cyclic_ntt_dit (cyclic_ntt.h) over L rows of W words: position k of a half-span is
// a row, all of whose words are multiplied by the twiddle of position k.
void cyclic_ntt_dif_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q,
                         int64_t q_prime, int L, int log_l, int64_t W);
void cyclic_ntt_dit_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q,
                         int64_t q_prime, int L, int log_l, int64_t W);

// count vectors of `length` = 2^logL words, copied from src when src != dst. For count >= 2 each of the
// first count/2 vectors is multiplied word by word by twist_a (Montgomery product) and transformed by
// cyclic_ntt_dif; the next count/2 vectors likewise with twist_b. With an odd count the last vector is
// only copied (count 1: nothing is transformed).
void twisted_cyclic_ntt(const int64_t* src, int64_t* dst, const uint64_t* table, const uint64_t* twist_a,
                        const uint64_t* twist_b, int64_t two_q, int64_t q, int64_t q_prime, int length, int log_l,
                        int count);
// The inverse order: cyclic_ntt_dit first, then the twist product, on the same halves.
void twisted_cyclic_intt(const int64_t* src, int64_t* dst, const uint64_t* table, const uint64_t* twist_a,
                         const uint64_t* twist_b, int64_t two_q, int64_t q, int64_t q_prime, int length, int log_l,
                         int count);

// The transform of prime length L + 1 (L = 2^logL >= 1) along the row index of rows = L + 1 rows of W
// words, by Rader's algorithm: dst row 0 = the sum of all src rows; for t = 1 .. L,
// dst row out_perm[t] = src row 0 + scale x IDFT_L(kernel . DFT_L(src rows in_perm[1 .. L]))[t - 1],
// the cyclic convolution of the reordered rows with the kernel sequence (dif_table and dit_table the
// length-L stages, kernel already in the DIF output order, entries 0 of in_perm and out_perm unread).
// work holds L W + W + L words that the caller lends (no allocation here); src may equal dst.
void rader_ntt(const int64_t* src, int64_t* dst, const uint64_t* dif_table, const uint64_t* dit_table, int64_t scale,
               const uint64_t* kernel, const uint64_t* in_perm, const uint64_t* out_perm, int64_t two_q, int64_t q,
               int64_t q_prime, int L, int rows, int log_l, int64_t W, int64_t* work);
// The inverse transform: rader_ntt with the inverse kernel (same stages, orderings and scale).
inline void rader_intt(const int64_t* src, int64_t* dst, const uint64_t* dif_table, const uint64_t* dit_table,
                       int64_t scale, const uint64_t* inverse_kernel, const uint64_t* in_perm, const uint64_t* out_perm,
                       int64_t two_q, int64_t q, int64_t q_prime, int L, int rows, int log_l, int64_t W,
                       int64_t* work) {
    rader_ntt(src, dst, dif_table, dit_table, scale, inverse_kernel, in_perm, out_perm, two_q, q, q_prime, L, rows,
              log_l, W, work);
}

}  // namespace ostrel::fhe
