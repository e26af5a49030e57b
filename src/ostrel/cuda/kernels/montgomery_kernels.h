#pragma once
// Launch routines of the Montgomery element-wise kernels (montgomery_kernels.cu): limb-wise
// products, form changes, lazy sums and differences, reductions and sign changes of residue rows,
// and the batched Montgomery matrix product of the GL scheme. Lazy residues lie in [0, 2q);
// MR is the Montgomery reduction with R = 2^62 and no final subtraction; sub(v, B) = v - B when
// v >= B. Polynomials are device tables of L row pointers; "row 0" operands (tiled) use their
// first row for every limb. Per-limb tables (q, 2q, q/2, q', c) are indexed by the limb.
//
// Every routine launches the LG shape, grid (L, G) and T threads (get_rounder: grid (1, G)), on
// the device's stream, checks the launch at once (std::runtime_error "CUDA Error: ...") and
// never waits. L = 0 launches nothing.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// The batched matrix product's layout: `rows` limbs, each of total_words words cut into slices of
// slice_size words, and the strides and sizes of the comment below.
struct MatrixLayout {
    int rows;
    int log_b_stride;
    int m;
    int log_ac_stride;
    int k;
    int log_slice;
    int slice_size;
    int total_words;
};

// out = MR(a b), in [0, 2q).
void launch_mont_mult_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out = sub(MR(a b), q), in [0, q).
void launch_mont_mult_reduce_2q_to_q_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                            const RowGridLaunch& launch);
// out = sub(out + MR(a b), 2q), in [0, 2q).
void launch_mont_mult_add_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out[l][i] = MR(a[l][i] b[l][i >> shift]), in [0, 2q).
void launch_mont_mult_tiled_by_height_kernel(const BinaryRows& rows, int shift, const ModulusTables& moduli,
                                             const RowGridLaunch& launch);
// out = MR(in c[l]), in [0, 2q).
void launch_mont_enter_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                              const RowGridLaunch& launch);
// out[l] = MR(in row 0 x c[l]), in [0, 2q).
void launch_mont_enter_tiled_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                    const RowGridLaunch& launch);
// out[l] = sub(out[l] + MR(in row 0 x c[l]), 2q), in [0, 2q).
void launch_mont_enter_tiled_add_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                        const RowGridLaunch& launch);
// As mont_enter_tiled_add, then sub(., q): in [0, q).
void launch_mont_enter_tiled_add_reduce_2q_to_q_kernel(const UnaryRows& rows, const uint64_t* c,
                                                       const ModulusTables& moduli, const RowGridLaunch& launch);
// out = MR1(MR(in c[l])), in [0, q].
void launch_mont_enter_exit_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                   const RowGridLaunch& launch);
// out = sub(MR1(MR(in c[l])), q), in [0, q).
void launch_mont_enter_exit_reduce_2q_to_q_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                                  const RowGridLaunch& launch);
// out = sub(MR(sub(a + 2q - b, 2q) c[l]), q), in [0, q).
void launch_mont_sub_enter_reduce_2q_to_q_kernel(const BinaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                                 const RowGridLaunch& launch);
// out[l] = MR(sub(a[l] + 2q - b row 0, 2q) c[l]), in [0, 2q).
void launch_mont_sub_tiled_enter_kernel(const BinaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                        const RowGridLaunch& launch);
// out = sub(a + b, 2q), in [0, 2q).
void launch_mont_add_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out = sub(sub(a + b, 2q), q), in [0, q).
void launch_mont_add_reduce_2q_to_q_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                           const RowGridLaunch& launch);
// out = sub(sub(a + 2q - b, 2q), q), in [0, q).
void launch_mont_sub_reduce_2q_to_q_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                           const RowGridLaunch& launch);
// out[l] = sub(a[l] + b row 0, 2q), in [0, 2q). The kernel's int after 2q (not read) receives L.
void launch_add_tiled_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out[l] = a[l] - b row 0, plus 2q when negative: [0, 2q). The unread int receives L.
void launch_sub_tiled_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out = sub(in, q), in [0, q).
void launch_reduce_2q_to_q_kernel(const UnaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out = in - q when in > q/2 (unsigned), else in: (-q/2, q/2].
void launch_make_signed_kernel(const UnaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out[l] = x + q[l] for negative x = in row 0, else x: [0, q) for x in (-q, q).
void launch_tile_unsigned_kernel(const UnaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch);
// out[l] = x = in row 0 brought from (-q, 2q) to [0, q).
void launch_tile_unsigned_reduce_2q_to_q_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                const RowGridLaunch& launch);
// out = in brought from (-q, 2q) to [0, q).
void launch_make_unsigned_reduce_2q_to_q_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                const RowGridLaunch& launch);
// out = q - in: (0, q] for in in [0, q).
void launch_negate_make_unsigned_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                        const RowGridLaunch& launch);
// out = q - in for in < q, else 2q - in: (0, q] for in in [0, 2q).
void launch_reduce_2q_to_q_negate_make_unsigned_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                       const RowGridLaunch& launch);
// The signed value v = lo + (hi AND 0x1FFF) 2^63 (hi = a row 0, lo = b row 0) into every limb:
// r = v rem q[l] (truncated); out = q - r when bit 13 of hi is set, else q + r.
void launch_concatenate_tile_unsigned_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                             const RowGridLaunch& launch);
// Row 0 only: out = 1 when in row 0 > threshold (unsigned), else 0. Grid (1, G).
void launch_get_rounder_kernel(const UnaryRows& rows, uint64_t threshold, const WordGridLaunch& launch);

// For every limb l < L = layout.rows and slice y < total_words / slice_size (M = layout.m, K = layout.k):
// C_y[i][j] = sum over k of MR(A_y[i][k] B_y[j][k]), each addition followed by sub(., bound),
// i < M, j < K, k < min(h g, K) with g = 2^(floor(log2 T) >> 1) and h = ceil(M / g) (a power of
// two). A_y[i][k] at (y << log_slice) + (i << log_ac_stride) + k, B_y[j][k] at
// (y << log_slice) + (j << log_b_stride) + k, C_y[i][j] at (y << log_slice) + (i << log_ac_stride) + j.
// Grid (L, slices, h ceil(K / g)), block (g, g), 16 g^2 bytes of shared memory.
void launch_mont_matmul_kernel(const BinaryRows& rows, const uint64_t* bound, const ModulusTables& moduli,
                               const MatrixLayout& layout, int T, const CudaDevice& device);

}  // namespace ostrel::fhe
