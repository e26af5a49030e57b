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

namespace ostrel::fhe {

class CudaDevice;

// L1. out[l][index[i]] = in[l][i] x sign[i] (sign +1 or -1), i < count; index a permutation.
void launch_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int* index, const int* sign, int count, int L,
                                     int T, const CudaDevice& device);
// L1. out[l][i] = in[l][index[i]].
void launch_permute_polynomial_kernel(int64_t** in, int64_t** out, const int* index, int count, int L, int T,
                                      const CudaDevice& device);
// L1. out[l][i factor] = in[l][i] and the factor - 1 words after it 0, i < count.
void launch_decompress_polynomial_kernel(int64_t** in, int64_t** out, int count, int factor, int L, int T,
                                         const CudaDevice& device);
// L1. out[l][i] = in[l][i factor], i < count.
void launch_compress_polynomial_kernel(int64_t** in, int64_t** out, int count, int factor, int L, int T,
                                       const CudaDevice& device);
// LG. out[l][i] = in[l][i >> shift], i < count.
void launch_copy_tiled_by_height_kernel(int64_t** in, int64_t** out, int count, int shift, int L, int T, int G,
                                        const CudaDevice& device);
// L1. out[l][0] = in[l][0] + value[l], the other count - 1 words copied (64-bit wrapping, no
// reduction). The kernel's unread int receives L.
void launch_add_scalar_kernel(int64_t** in, int64_t** out, const int64_t* value, int L, int count, int T,
                              const CudaDevice& device);
// L1. out[l][i] = in[l][i] + value[l] for every i < count (no reduction).
void launch_add_scalar_tiled_kernel(int64_t** in, int64_t** out, const int64_t* value, int L, int count, int T,
                                    const CudaDevice& device);
// One block. out[i] = value, i < count.
void launch_fill_double_kernel(double* out, double value, int count, int T, const CudaDevice& device);
void launch_fill_complex_double_kernel(std::complex<double>* out, std::complex<double> value, int count, int T,
                                       const CudaDevice& device);

}  // namespace ostrel::fhe
