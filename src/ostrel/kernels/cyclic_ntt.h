// Cyclic number-theoretic transforms of one vector of L = 2^logL words, the building blocks of the
// GL height and depth transforms (and of their Rader kernels). Inputs lie in [0, 2q) and every
// output stays in [0, 2q).
//
// Twiddle tables hold L - 1 Montgomery-form words, read stage by stage:
// - DIF: the stage of half-span h (h = L/2 first, down to 1) reads h consecutive entries; with entry k
//   = w^(k L / 2h), w a primitive L-th root of unity, output position brv(t) holds sum_j x_j w^(j t);
// - DIT: the stage of half-span d (d = 1 first, up to L/2) reads d consecutive entries; with entry j =
//   w^(-j L / 2d), the DIT of a DIF output is L times the DIF input.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// Gentleman-Sande: (x, y) -> (x + y, mont(table[k], x - y)). Copies src to dst when they differ,
// then transforms dst in place; natural order in, bit-reversed order out.
void cyclic_ntt_dif(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                    int L, int log_l);

// Cooley-Tukey: (x, y) -> (x + mont(y, table[j]), x - mont(y, table[j])). Copies src to dst when they
// differ, then transforms dst in place; bit-reversed order in, natural order out.
void cyclic_ntt_dit(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                    int L, int log_l);

}  // namespace ostrel::fhe
