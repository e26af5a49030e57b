// Encoding FFT kernels and their launch routines (encoding_fft_kernels.h). The element-wise steps
// run one block whose threads stride by T; each FFT stage is its own launch, one block per
// sub-array, so no block waits for another inside a launch.

#include "ostrel/cuda/kernels/encoding_fft_kernels.h"

#include <math.h>

#include "ostrel/cuda/launch_geometry.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

static_assert(sizeof(double2) == sizeof(std::complex<double>), "complex layout");

__global__ void pre_permute_cuda_kernel(const double* in, double* out, const uint64_t* index, int count, int length) {
    const int64_t mirror = length / 2 - 1;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const int64_t j = static_cast<int64_t>(index[i]);
        const double v = in[i];
        out[2 * j] = v;
        out[2 * j + 1] = 0.0;
        out[2 * (mirror - j)] = v;
        out[2 * (mirror - j) + 1] = 0.0;
    }
}

__global__ void pre_permute_complex_cuda_kernel(const double* in, double* out, const uint64_t* index, int count,
                                                int length) {
    const int64_t mirror = length / 2 - 1;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const int64_t j = static_cast<int64_t>(index[i]);
        const double re = in[2 * i], im = in[2 * i + 1];
        out[2 * j] = re;
        out[2 * j + 1] = im;
        out[2 * (mirror - j)] = re;
        out[2 * (mirror - j) + 1] = -im;
    }
}

__global__ void bit_reversal_permute_cuda_kernel(double2* data, int n) {
    int bits = 0;
    while ((int64_t{1} << bits) < n) ++bits;
    for (int64_t i = threadIdx.x; i < n; i += blockDim.x) {
        int64_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        if (i > r) {
            const double2 x = data[i];
            data[i] = data[r];
            data[r] = x;
        }
    }
}

// One radix-2 stage of length len over sub-array blockIdx.x: (u, v) -> (u + w v, u - w v), the
// root of butterfly j at roots[j x (number of sub-arrays)].
__global__ void fft_cuda_kernel(const double2* in, double2* out, const double2* roots, int len, int /*thread_count*/) {
    const int64_t base = int64_t{blockIdx.x} * len;
    const int64_t half = len / 2;
    for (int64_t j = threadIdx.x; j < half; j += blockDim.x) {
        const double2 w = roots[j * gridDim.x];
        const double2 u = in[base + j];
        const double2 v = in[base + j + half];
        const double tr = w.x * v.x - w.y * v.y;
        const double ti = w.y * v.x + w.x * v.y;
        out[base + j] = double2{u.x + tr, u.y + ti};
        out[base + j + half] = double2{u.x - tr, u.y - ti};
    }
}

__global__ void apply_twister_cuda_kernel(const double* in, double* out, int n, double step) {
    for (int64_t k = threadIdx.x; k < n; k += blockDim.x) {
        const double angle = static_cast<double>(2 * k) * step;
        out[k] = in[2 * k] * cos(angle) - in[2 * k + 1] * sin(angle);
    }
}

__global__ void apply_skewer_cuda_kernel(const double* in, double* out, int n, double step) {
    for (int64_t k = threadIdx.x; k < n; k += blockDim.x) {
        const double angle = static_cast<double>(2 * k) * step;
        out[2 * k] = in[k] * cos(angle);
        out[2 * k + 1] = in[k] * sin(angle);
    }
}

// The slot is compared as the unsigned word it is, so no table entry can land outside out.
__global__ void permute_after_ifft_to_double_kernel(const double* in, double* out, const uint64_t* index, int n,
                                                    double factor) {
    const uint64_t slots = static_cast<uint64_t>(n / 2);
    for (int64_t i = threadIdx.x; i < n; i += blockDim.x) {
        const uint64_t j = index[i];
        if (j < slots) out[j] = in[2 * i] * factor;
    }
}

__global__ void permute_after_ifft_to_complex_double_kernel(const double* in, double* out, const uint64_t* index, int n,
                                                            double factor) {
    const uint64_t slots = static_cast<uint64_t>(n / 2);
    for (int64_t i = threadIdx.x; i < n; i += blockDim.x) {
        const uint64_t j = index[i];
        if (j < slots) {
            out[2 * j] = in[2 * i] * factor;
            out[2 * j + 1] = in[2 * i + 1] * factor;
        }
    }
}

__global__ void normalize_kernel(const double* in, double* out, int n) {
    const double c = static_cast<double>(n);
    for (int64_t i = threadIdx.x; i < 2 * int64_t{n}; i += blockDim.x) out[i] = in[i] / c;
}

__global__ void max_absolute_kernel(const double* in, double* out, int count) {
    OSTREL_DYNAMIC_SHARED(double, partial);
    const unsigned t = threadIdx.x;
    double largest = 0;
    for (int64_t i = t; i < count; i += blockDim.x) {
        const double v = in[i];
        const double magnitude = v < 0 ? -v : v;
        if (largest < magnitude) largest = magnitude;  // false for NaN: passed over
    }
    partial[t] = largest;
    __syncthreads();
    // Fold the upper half of the live entries onto the lower, any block size.
    for (unsigned live = blockDim.x; live > 1;) {
        const unsigned half = (live + 1) / 2;
        if (t + half < live && partial[t] < partial[t + half]) partial[t] = partial[t + half];
        __syncthreads();
        live = half;
    }
    if (t == 0) out[0] = partial[0];
}

namespace {

__device__ __forceinline__ int64_t wrap(int64_t x, int64_t n) {
    const int64_t r = x % n;
    return r < 0 ? r + n : r;
}

// Row r = block x babies + block y of out: diagonal (block x - giants/2) babies + block y,
// rotated right by block y.
template <class Value>
__device__ __forceinline__ void extract_diagonal_row(const Value* matrix, Value* out, int n) {
    const int64_t giants = gridDim.x, babies = gridDim.y;
    const int64_t shift = (int64_t{blockIdx.x} - giants / 2) * babies;
    const int64_t by = blockIdx.y;
    Value* row = out + (int64_t{blockIdx.x} * babies + by) * n;
    for (int64_t k = threadIdx.x; k < n; k += blockDim.x) row[k] = matrix[wrap(k + shift, n) * n + wrap(k - by, n)];
}

}  // namespace

__global__ void extract_double_diagonals_kernel(const double* matrix, double* out, int n) {
    extract_diagonal_row(matrix, out, n);
}

__global__ void extract_complex_double_diagonals_kernel(const double2* matrix, double2* out, int n) {
    extract_diagonal_row(matrix, out, n);
}

// ---- launch routines ----

void launch_pre_permute_cuda_kernel(const double* in, double* out, const uint64_t* index, int count, int length,
                                    int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && count >= 0);
    launch_checked(pre_permute_cuda_kernel, shape_one_block(thread_count), device, in, out, index, count, length);
}

void launch_pre_permute_complex_cuda_kernel(const std::complex<double>* in, double* out, const uint64_t* index,
                                            int count, int length, int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && count >= 0);
    launch_checked(pre_permute_complex_cuda_kernel, shape_one_block(thread_count), device,
                   reinterpret_cast<const double*>(in), out, index, count, length);
}

void launch_bit_reversal_permute_cuda_kernel(std::complex<double>* data, int n, int thread_count,
                                             const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0);
    launch_checked(bit_reversal_permute_cuda_kernel, shape_one_block(thread_count), device,
                   reinterpret_cast<double2*>(data), n);
}

void launch_fft_kernels(const std::complex<double>* in, std::complex<double>* out, const std::complex<double>* roots,
                        int n, int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0 && (n & (n - 1)) == 0);
    const auto* source = reinterpret_cast<const double2*>(in);
    auto* target = reinterpret_cast<double2*>(out);
    const auto* table = reinterpret_cast<const double2*>(roots);
    for (int64_t len = 2; len <= n; len <<= 1) {
        launch_checked(fft_cuda_kernel, shape_fft_stage(n, static_cast<unsigned>(len), thread_count), device,
                       len == 2 ? source : target, target, table, static_cast<int>(len), thread_count);
    }
}

void launch_apply_twister_cuda_kernel(const double* in, double* out, int n, double step, int thread_count,
                                      const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0);
    launch_checked(apply_twister_cuda_kernel, shape_one_block(thread_count), device, in, out, n, step);
}

void launch_apply_skewer_cuda_kernel(const double* in, double* out, int n, double step, int thread_count,
                                     const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0);
    launch_checked(apply_skewer_cuda_kernel, shape_one_block(thread_count), device, in, out, n, step);
}

void launch_permute_after_ifft_to_double_kernel(const double* in, double* out, const uint64_t* index, int n,
                                                double factor, int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0);
    launch_checked(permute_after_ifft_to_double_kernel, shape_one_block(thread_count), device, in, out, index, n,
                   factor);
}

void launch_permute_after_ifft_to_complex_double_kernel(const double* in, std::complex<double>* out,
                                                        const uint64_t* index, int n, double factor, int thread_count,
                                                        const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0);
    launch_checked(permute_after_ifft_to_complex_double_kernel, shape_one_block(thread_count), device, in,
                   reinterpret_cast<double*>(out), index, n, factor);
}

void launch_normalize_kernel(const double* in, double* out, int n, int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && n >= 0);
    launch_checked(normalize_kernel, shape_one_block(thread_count), device, in, out, n);
}

void launch_max_absolute_kernel(const double* in, double* out, int count, int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && count >= 0);
    LaunchShape shape = shape_one_block(thread_count);
    shape.shared_bytes = static_cast<std::size_t>(thread_count > 0 ? thread_count : 0) * sizeof(double);
    launch_checked(max_absolute_kernel, shape, device, in, out, count);
}

// Checked like every other routine, so a refused launch is reported under the operation that made it.
void launch_extract_double_diagonals_kernel(const double* matrix, double* out, int giants, int babies, int n,
                                            int thread_count, const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && giants >= 0 && babies >= 0 && n >= 0);
    if (giants == 0 || babies == 0) return;
    launch_checked(extract_double_diagonals_kernel, shape_diagonals(giants, babies, thread_count), device, matrix, out,
                   n);
}

void launch_extract_complex_double_diagonals_kernel(const std::complex<double>* matrix, std::complex<double>* out,
                                                    int giants, int babies, int n, int thread_count,
                                                    const CudaDevice& device) {
    OSTREL_DCHECK(thread_count > 0 && giants >= 0 && babies >= 0 && n >= 0);
    if (giants == 0 || babies == 0) return;
    launch_checked(extract_complex_double_diagonals_kernel, shape_diagonals(giants, babies, thread_count), device,
                   reinterpret_cast<const double2*>(matrix), reinterpret_cast<double2*>(out), n);
}

}  // namespace ostrel::fhe
