// Conversions between real values and residue rows over a range of positions [start, end): rounding a
// double into every row, and scaling by an extended-precision factor with truncation toward zero.
// Any split of the range gives the same result.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// rows[i][j] = trunc(values[j] + 0.5) mod q[i] in [0, q[i]) for i < count: round half up for x >= 0, toward
// zero for x < 0. Values of magnitude 2^62 or more go through their 52 leading significand bits and
// doublings. A value that is not finite writes 0.
void double_to_rns(const double* values, int64_t* const* rows, const int64_t* q, int count, int64_t start, int64_t end);
// out = trunc(s values[j]), the product formed in extended precision.
void cast_double_to_int_with_scale(const double* values, int64_t* out, int64_t start, int64_t end, long double s);
// out = trunc(s in[j]), in read as a signed integer, the product formed in extended precision.
void apply_scale(const int64_t* in, int64_t* out, int64_t start, int64_t end, long double s);
// c = s values[j]; out = floor(|c|) mod q, negated to q - r for c < 0 (so a negative multiple of q gives q).
// A product that is not finite writes 0.
void double_to_rns_with_scale(const double* values, int64_t* out, int64_t q, int64_t start, int64_t end, long double s);
// The same for every row i < count with modulus q[i], the product formed once per position.
void double_to_rns_with_scale_all_rows(const double* values, int64_t* const* rows, const int64_t* q, int count,
                                       int64_t start, int64_t end, long double s);

}  // namespace ostrel::fhe
