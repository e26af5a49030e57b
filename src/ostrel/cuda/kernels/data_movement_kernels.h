#pragma once
// Launch routines of the data movement kernels (data_movement_kernels.cu): rotations and
// permutations of coefficients, spreading and gathering of sparse polynomials, tiled copies,
// constant fills and per-limb constant additions, without modular arithmetic. Polynomials are
// device tables of L row pointers; index and sign maps are device int arrays shared by all limbs.
// Shapes: L1 = grid (L, 1), LG = grid (L, G), one block; T threads. Every routine checks the launch
// at once (std::runtime_error "CUDA Error: ...") and never waits; L = 0 launches nothing. No index
// is range-checked: maps and factors must keep every address inside the rows.

#include <stdint.h>

#include <complex>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// L1. out[l][index[i]] = in[l][i] x sign[i] (sign +1 or -1), i < count; index a permutation.
void launch_rotate_polynomial_kernel(const UnaryRows& rows, const int* index, const int* sign, const RowLaunch& launch);
// L1. out[l][i] = in[l][index[i]].
void launch_permute_polynomial_kernel(const UnaryRows& rows, const int* index, const RowLaunch& launch);
// L1, with factor = n / count: out[l][i factor] = in[l][i] and the factor - 1 words after it 0,
// i < count (the first count words spread over n).
void launch_decompress_polynomial_kernel(const UnaryRows& rows, int n, const RowLaunch& launch);
// L1, with factor = n / count: out[l][i] = in[l][i factor], i < count.
void launch_compress_polynomial_kernel(const UnaryRows& rows, int n, const RowLaunch& launch);
// L1. out[l][0] = in[l][0] + value[l], the other count - 1 words copied (64-bit wrapping, no
// reduction). The kernel's unread int receives L.
void launch_add_scalar_kernel(const UnaryRows& rows, const int64_t* value, const RowLaunch& launch);
// LG over one block column (the generic element kernel). out[l][i] = in[l][i] + value[l] for every
// i < count (no reduction).
void launch_add_scalar_tiled_kernel(const UnaryRows& rows, const int64_t* value, const RowLaunch& launch);
// One block. out[i] = value, i < count.
void launch_fill_double_kernel(double* out, double value, const BlockLaunch& launch);
void launch_fill_complex_double_kernel(std::complex<double>* out, double real, double imag, const BlockLaunch& launch);

}  // namespace ostrel::fhe
