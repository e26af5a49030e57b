#pragma once
// Launch routines of the encoding FFT kernels (encoding_fft_kernels.cu): the steps between slot
// values and polynomial coefficients of the CKKS encoder and decoder (slot order to FFT order,
// bit reversal, the radix-2 FFT stage by stage, the twist and its inverse, FFT order back to slot
// order, the division by the length) and the diagonal extraction of the matrix encoders. The
// host twins are in kernels/encoding_fft.h and SerialBackend::extract_*_diagonals.
//
// Arrays are flat device arrays; a complex value is two doubles, real part first. Index tables
// are the core's slot-order tables. Shapes: one block = grid (1, 1) of T threads, each thread
// striding by T; the FFT stage and diagonal shapes are given at their routines. Every routine
// launches on the device's stream, checks each launch at once (std::runtime_error
// "CUDA Error: ...") and never waits. Sine and cosine come from the device's math library and
// complex products may be fused, so the floating-point words may differ from the host's in the
// last bits; the permutations, the normalisation and the extraction give the host's words.

#include <stdint.h>

#include <complex>

namespace ostrel::fhe {

class CudaDevice;

// For i < count with j = index[i]: complex slots j and length/2 - 1 - j of out both = (in[i], 0);
// length is the double count of out.
void launch_pre_permute_cuda_kernel(const double* in, double* out, const uint64_t* index, int count, int length,
                                    int thread_count, const CudaDevice& device);
// As pre_permute with complex inputs: slot j = in[i], slot length/2 - 1 - j = conj(in[i]).
void launch_pre_permute_complex_cuda_kernel(const std::complex<double>* in, double* out, const uint64_t* index,
                                            int count, int length, int thread_count, const CudaDevice& device);
// In place: data[i] and data[reverse(i)] swapped (log2 n bits), each pair by the thread of the
// larger index. n <= 1 changes nothing.
void launch_bit_reversal_permute_cuda_kernel(std::complex<double>* data, int n, int thread_count,
                                             const CudaDevice& device);
// The radix-2 decimation-in-time FFT of n values (n a power of two; bit-reversed in, natural out,
// no scaling): one launch per stage len = 2, 4 .. n, grid (n / len) of T threads, sub-array b =
// block x, butterfly j with root roots[j n / len] (roots: n/2 entries). The first stage reads in
// and writes out, the later ones work on out. n <= 1 launches nothing. A failed stage stops the
// routine.
void launch_fft_kernels(const std::complex<double>* in, std::complex<double>* out, const std::complex<double>* roots,
                        int n, int thread_count, const CudaDevice& device);
// out[k] = Re(in[k] e^(i 2k step)), k < n (in: n complex values, out: n doubles).
void launch_apply_twister_cuda_kernel(const double* in, double* out, int n, double step, int thread_count,
                                      const CudaDevice& device);
// out[k] = in[k] e^(i 2k step), k < n (in: n doubles, out: n complex values); in and out must not
// overlap.
void launch_apply_skewer_cuda_kernel(const double* in, double* out, int n, double step, int thread_count,
                                     const CudaDevice& device);
// For positions i < n (in: n complex values) with j = index[i] < n/2: out[j] = Re(in[i]) factor;
// other positions write nothing.
void launch_permute_after_ifft_to_double_kernel(const double* in, double* out, const uint64_t* index, int n,
                                                double factor, int thread_count, const CudaDevice& device);
// The same keeping both parts: out[j] = in[i] factor.
void launch_permute_after_ifft_to_complex_double_kernel(const double* in, std::complex<double>* out,
                                                        const uint64_t* index, int n, double factor, int thread_count,
                                                        const CudaDevice& device);
// out[i] = in[i] / n over the 2n doubles of n complex values.
void launch_normalize_kernel(const double* in, double* out, int n, int thread_count, const CudaDevice& device);
// out[0] = the largest |in[i]| over the count values, 0 when there are none; NaN values are passed
// over, as the host's std::max passes them. One block of T threads (T x 8 bytes of shared memory):
// each thread takes a strided share, then the threads' maxima are folded in a tree.
void launch_max_absolute_kernel(const double* in, double* out, int count, int thread_count, const CudaDevice& device);
// Generalised diagonals of the row-major n x n matrix (n = giants x babies): grid (giants, babies)
// of T threads; block (x, y) writes out row r = x babies + y: out[r n + k] =
// M[(k + (x - giants/2) babies) mod n][(k - y) mod n], that is entry u = (k - y) mod n of
// diagonal d = (x - giants/2) babies + y (M[(u + d) mod n][u]): diagonal d rotated right by y.
// Grids without rows launch nothing.
void launch_extract_double_diagonals_kernel(const double* matrix, double* out, int giants, int babies, int n,
                                            int thread_count, const CudaDevice& device);
void launch_extract_complex_double_diagonals_kernel(const std::complex<double>* matrix, std::complex<double>* out,
                                                    int giants, int babies, int n, int thread_count,
                                                    const CudaDevice& device);

}  // namespace ostrel::fhe
