// Decoding kernels: the centred Chinese-remainder value of a column of residue rows as a double, over a
// range of positions [start, end). They build wide integers per position (the decoding constants are
// WideUInt values), so unlike the other row kernels they allocate.
#pragma once

#include <cstdint>

#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

// out[j] = the value of the rows' residues centred around 0: with v = sum_i F[i] x (rows[i][j] R mod q[i])
// and r = MontRed(v) modulo the product P of the count moduli, -(P - r) when r >= H, else r.
void rns_to_double(const int64_t* const* rows, double* out, const int64_t* q, const WideUInt& P, const WideUInt& H,
                   const WideUInt* F, uint64_t m_prime, int count, int64_t start, int64_t end);

// The same for a basis whose row 0 has the power-of-two modulus q[0] and rows 1 .. count - 1 prime moduli of
// product P; F holds the count - 1 prime factors.
void rns_to_double_with_power_of_two(const int64_t* const* rows, double* out, const int64_t* q, const WideUInt& P,
                                     const WideUInt* F, uint64_t m_prime, int count, int64_t start, int64_t end);

}  // namespace ostrel::fhe
