// Element-wise row kernels on residues: lazy modular sums and differences, reductions from [0, 2q) to
// [0, q), signed/unsigned conversions, scalar additions and the row layout changes. m is the bound the
// caller passes (2q for lazy residues). A signed residue lies in (-q, q). In-place use is allowed.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// out = a + b, minus m when that reaches m.
void mont_add(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n);
// out = a - b, plus m when that is negative.
void mont_subtract(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n);
// out = a + b reduced to [0, q) (inputs in [0, 2q)).
void mont_add_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q, int64_t n);
// out = a - b reduced to [0, q) (inputs in [0, 2q)).
void mont_sub_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q, int64_t n);
// out = in - q when in >= q, else in.
void reduce_2q_to_q(const int64_t* in, int64_t* out, int64_t q, int64_t n);
// out = in + q for a negative in, else in.
void make_unsigned(const int64_t* in, int64_t* out, int64_t q, int64_t n);
// out = in + q for a negative in, in - q for in >= q, else in.
void make_unsigned_reduce_2q_to_q(const int64_t* in, int64_t* out, int64_t q, int64_t n);
// out = in - q when in > h (unsigned), else in; h = q >> 1 gives the centred residue.
void make_signed(const int64_t* in, int64_t* out, int64_t q, int64_t h, int64_t n);
// out = q - in (0 becomes q).
void negate_make_unsigned(const int64_t* in, int64_t* out, int64_t q, int64_t n);
// out = q - (in reduced to [0, q)) (0 and q become q).
void reduce_2q_to_q_negate_make_unsigned(const int64_t* in, int64_t* out, int64_t q, int64_t n);
// out = 1 when in > h (unsigned), else 0.
void get_rounder(const int64_t* in, int64_t* out, int64_t h, int64_t n);
// y = sub(sub(y + rounder, 2q), q), the rounder 1 where x0 lies above h (unsigned), made on the way.
void add_rounder_reduce_2q_to_q(const int64_t* x0, int64_t* y, int64_t h, int64_t two_q, int64_t q, int64_t n);
// The 76-bit signed value (bits 0-12 of high above the 63 bits of low, bit 13 of high its sign) as a
// residue in the lazy range: q - r or q + r with r = V rem q.
void concatenate_make_unsigned(const int64_t* high, const int64_t* low, int64_t* out, int64_t q, int64_t n);
// out[0] = in[0] + c and out[j] = in[j] for 1 <= j < n, without reduction. A row of length 0 is not
// touched.
void add_scalar(const int64_t* in, int64_t* out, int64_t c, int64_t n);
// out = in + c without reduction.
void add_scalar_tiled(const int64_t* in, int64_t* out, int64_t c, int64_t n);

// out[j d] = in[j] and out[j d + 1 .. j d + d - 1] = 0 for j < count.
void decompress_polynomial(const int64_t* in, int64_t* out, int64_t count, int64_t d);
// out[j] = in[j d] for j < count.
void compress_polynomial(const int64_t* in, int64_t* out, int64_t count, int64_t d);

}  // namespace ostrel::fhe
