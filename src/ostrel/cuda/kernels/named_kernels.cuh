#pragma once
// The device kernels under their own names, for code launched against those names: each is a thin form
// of what does the work, its formula's row of kernels/element_ops.h (or kernels/gather_ops.h) through the
// body of the generic element (or gather) kernel, or the GL axis stage kernel. None is a second
// definition of a formula, and none is launched by the library's own routes, which launch the generic
// kernels through their launch routines.
//
// Shapes (launch_geometry.h): LG for the Montgomery family, the tiled copy and the GL axis stages (grid
// (L, G); get_rounder_kernel grid (1, G), row 0 only); G1 over row 0 for the power-of-two family (grid
// (G, 1)); L1 for add_scalar_tiled_kernel; one block for the fills. Included by .cu sources and, on the
// emulated device, by the tests.

#include <stdint.h>

#include "ostrel/cuda/device_portability.h"

namespace ostrel::fhe {

// A complex double as the device sees it: real part first, the layout of std::complex<double>.
struct DeviceComplex {
    double re;
    double im;
};

// ---- Montgomery element-wise kernels (montgomery_kernels.cu) ----
// "row 0" operands are read at their first row for every limb; other operands at row l.

// MR(a b)
__global__ void mont_mult_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q, const uint64_t* q_prime,
                                 int count);
// sub(MR(a b), q)
__global__ void mont_mult_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q,
                                                const uint64_t* q_prime, int count);
// sub(out + MR(a b), 2q)
__global__ void mont_mult_add_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, const uint64_t* q,
                                     const uint64_t* q_prime, int count);
// MR(in c[l])
__global__ void mont_enter_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* q,
                                  const uint64_t* q_prime, int count);
// MR(in row 0 x c[l])
__global__ void mont_enter_tiled_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* q,
                                        const uint64_t* q_prime, int count);
// sub(out + MR(in row 0 x c[l]), 2q)
__global__ void mont_enter_tiled_add_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* two_q,
                                            const uint64_t* q, const uint64_t* q_prime, int count);
// sub(sub(out + MR(in row 0 x c[l]), 2q), q)
__global__ void mont_enter_tiled_add_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* c,
                                                           const uint64_t* two_q, const uint64_t* q,
                                                           const uint64_t* q_prime, int count);
// MR1(MR(in c[l]))
__global__ void mont_enter_exit_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* q,
                                       const uint64_t* q_prime, int count);
// sub(MR1(MR(in c[l])), q)
__global__ void mont_enter_exit_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* c,
                                                      const uint64_t* q, const uint64_t* q_prime, int count);
// sub(MR(sub(a + 2q - b, 2q) c[l]), q)
__global__ void mont_sub_enter_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* c,
                                                     const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                                     int count);
// MR(sub(a + 2q - b row 0, 2q) c[l])
__global__ void mont_sub_tiled_enter_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* c,
                                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                            int count);
// sub(a + b, 2q)
__global__ void mont_add_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, int count);
// sub(sub(a + b, 2q), q)
__global__ void mont_add_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q,
                                               const uint64_t* q, int count);
// sub(sub(a + 2q - b, 2q), q)
__global__ void mont_sub_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q,
                                               const uint64_t* q, int count);
// sub(a + b row 0, 2q); the int after 2q is not read
__global__ void add_tiled_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, int rows, int count);
// a - b row 0, plus 2q when negative; the int after 2q is not read
__global__ void sub_tiled_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, int rows, int count);
// sub(in, q)
__global__ void reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count);
// in - q when in > q/2 (unsigned), else in
__global__ void make_signed_kernel(int64_t** in, int64_t** out, const uint64_t* q, const uint64_t* half_q, int count);
// x = in row 0: x + q[l] when x < 0, else x
__global__ void tile_unsigned_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count);
// x = in row 0 brought from (-q, 2q) to [0, q)
__global__ void tile_unsigned_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count);
// in brought from (-q, 2q) to [0, q)
__global__ void make_unsigned_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count);
// q - in
__global__ void negate_make_unsigned_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count);
// q - sub(in, q)
__global__ void reduce_2q_to_q_negate_make_unsigned_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count);
// v = b row 0 + (a row 0 AND 0x1FFF) 2^63, r = v rem q[l]: q - r when bit 13 of a row 0 is set, else q + r
__global__ void concatenate_tile_unsigned_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q,
                                                 int count);
// Row 0 only: 1 when in row 0 > threshold (unsigned), else 0
__global__ void get_rounder_kernel(int64_t** in, int64_t** out, uint64_t threshold, int count);

// ---- power-of-two modulus kernels (power_of_two_kernels.cu), row 0, M = 2^k ----
// The masks and the bit are those the launch routines pass: mask_s = 2^(k - shift) - 1, mask = 2^k - 1,
// bit = 2^(k - 1).

// (in AND mask_s) << shift
__global__ void power_of_two_left_shift_kernel(int64_t** in, int64_t** out, int64_t mask_s, int shift, int count);
// in >> shift (arithmetic)
__global__ void power_of_two_right_shift_kernel(int64_t** in, int64_t** out, int shift, int count);
// (in c[0]) AND (M - 1)
__global__ void power_of_two_enter_kernel(int64_t** in, int64_t** out, const int64_t* c, uint64_t M, int count);
// (out + ((in c[0]) AND (M - 1))) AND (M - 1)
__global__ void power_of_two_enter_add_kernel(int64_t** in, int64_t** out, const int64_t* c, uint64_t M, int count);
// (a + A - (b AND (M - 1))) AND (M - 1)
__global__ void power_of_two_subtract_kernel(int64_t** a, int64_t** b, int64_t** out, uint64_t M, uint64_t A,
                                             int count);
// The enter form: (((a + A - b) AND (M - 1)) c[0]) AND (M - 1)
__global__ void power_of_two_subtract_kernel(int64_t** a, int64_t** b, int64_t** out, const int64_t* c, uint64_t M,
                                             uint64_t A, int count);
// in AND mask
__global__ void power_of_two_mask_kernel(int64_t** in, int64_t** out, int64_t mask, int count);
// 1 when (in AND bit) = bit, else 0
__global__ void power_of_two_get_rounder_kernel(int64_t** in, int64_t** out, int64_t bit, int count);

// ---- data movement kernels (data_movement_kernels.cu) ----

// LG: out[l][i] = in[l][i >> shift]
__global__ void copy_tiled_by_height_kernel(int64_t** in, int64_t** out, int count, int shift);
// L1: out[l][i] = in[l][i] + value[l] (wrapping, no reduction); the int before count is not read
__global__ void add_scalar_tiled_kernel(int64_t** in, int64_t** out, const int64_t* value, int rows, int count);
// One block: out[i] = value
__global__ void fill_double_kernel(double* out, double value, int count);
__global__ void fill_complex_double_kernel(DeviceComplex* out, DeviceComplex value, int count);

// ---- GL axis-transform stages (gl_kernels.cu), LG, one stage per launch ----
// Butterfly j of a stage of span h = 2^log_h pairs p = 2h (j >> log_h) + (j AND (h - 1)) and p + h; the
// limb's twiddles start at twiddles + l (length - 1). An m marked unread is not read.

// Negacyclic width stage, Cooley-Tukey; twiddle (group AND (m - 1))
__global__ void width_ntt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                      const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m, int length,
                                      int count);
// Its Gentleman-Sande inverse
__global__ void width_intt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                       const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m, int length,
                                       int count);
// Cyclic height stage, Gentleman-Sande; twiddle (j AND (h - 1)); m unread
__global__ void height_ntt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                       const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m, int length,
                                       int count);
// Its Cooley-Tukey inverse; m unread
__global__ void height_intt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                        const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m,
                                        int length, int count);
// A Gentleman-Sande stage of the length-2^k cyclic transform over the slices index[1 .. 2^k] of S = 2^sl
// words; m unread
__global__ void rader_ntt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* index,
                                      const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h,
                                      int log_h, int m, int length, int S, int sl, int count);
// Its Cooley-Tukey inverse; m unread
__global__ void rader_intt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* index,
                                       const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h,
                                       int log_h, int m, int length, int S, int sl, int count);

// The GL kernels that keep their own bodies, declared here so that the chains of the launch routines can
// be written with the named stages: the height twist (L1; first half of every width x height block by
// twist_a, second by twist_b) and the depth chain's element steps (L1).
__global__ void mont_mult_complex_kernel(int64_t** in, int64_t** out, const uint64_t* twist_a, const uint64_t* twist_b,
                                         const uint64_t* q, const uint64_t* q_prime, int width, int height, int d);
__global__ void depth_mont_mult_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* kernel, const uint64_t* q,
                                            const uint64_t* q_prime, int length, int S, int sl, int count);
__global__ void depth_add_constant_term_cuda_kernel(int64_t** source, int64_t** destination, const uint64_t* two_q,
                                                    int S, int count);
__global__ void depth_get_constant_term_cuda_kernel(int64_t** source, int64_t** destination, const uint64_t* two_q,
                                                    int width, int height, int e, int S);
__global__ void depth_permute_cuda_kernel(int64_t** source, int64_t** destination, const uint64_t* permutation, int S,
                                          int sl, int count);

}  // namespace ostrel::fhe
