// Data movement kernels and their launch routines (data_movement_kernels.h). All but the tiled
// copy loop i = thread, i += T inside their block (row = block x).

#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/element_kernels.cuh"
#include "ostrel/cuda/kernels/gather_kernels.cuh"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/named_kernels.cuh"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

static_assert(sizeof(DeviceComplex) == sizeof(std::complex<double>), "complex layout");

namespace device {

// The one-block fill loop.
template <class T>
__device__ __forceinline__ void fill(T* out, const T& value, int count) {
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) out[i] = value;
}

}  // namespace device

__global__ void rotate_polynomial_kernel(int64_t** in, int64_t** out, const int* index, const int* sign, int count) {
    const int64_t* x = in[blockIdx.x];
    int64_t* z = out[blockIdx.x];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x)
        z[index[i]] = static_cast<int64_t>(static_cast<uint64_t>(x[i]) * static_cast<uint64_t>(int64_t{sign[i]}));
}

__global__ void permute_polynomial_kernel(int64_t** in, int64_t** out, const int* index, int count) {
    const int64_t* x = in[blockIdx.x];
    int64_t* z = out[blockIdx.x];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) z[i] = x[index[i]];
}

__global__ void decompress_polynomial_kernel(int64_t** in, int64_t** out, int count, int factor) {
    const int64_t* x = in[blockIdx.x];
    int64_t* z = out[blockIdx.x];
    const int64_t f = factor > 1 ? factor : 1;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        z[i * f] = x[i];
        for (int64_t k = 1; k < f; ++k) z[i * f + k] = 0;
    }
}

__global__ void compress_polynomial_kernel(int64_t** in, int64_t** out, int count, int factor) {
    const int64_t* x = in[blockIdx.x];
    int64_t* z = out[blockIdx.x];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) z[i] = x[i * factor];
}

__global__ void add_scalar_kernel(int64_t** in, int64_t** out, const int64_t* value, int /*L*/, int count) {
    const int64_t* x = in[blockIdx.x];
    int64_t* z = out[blockIdx.x];
    int64_t i = threadIdx.x;
    if (i == 0 && count > 0) {
        z[0] = static_cast<int64_t>(static_cast<uint64_t>(x[0]) + static_cast<uint64_t>(value[blockIdx.x]));
        i += blockDim.x;
    }
    for (; i < count; i += blockDim.x) z[i] = x[i];
}

template <class T>
__global__ void fill_kernel(T* out, T value, int count) {
    device::fill(out, value, count);
}

// ---- the kernels under their own names (named_kernels.cuh) ----

// The gather row's body (kernels/gather_ops.h), LG.
__global__ void copy_tiled_by_height_kernel(int64_t** in, int64_t** out, int count, int shift) {
    device::gather_limb<CopyTiledByHeightOp>(in, out, {.shift = shift}, count);
}

// The element row's body; on the L1 shape its LG loop is the block's.
__global__ void add_scalar_tiled_kernel(int64_t** in, int64_t** out, const int64_t* value, int /*rows*/, int count) {
    device::element_limb<AddScalarTiledOp>(in, nullptr, out, 1, 1, {.c = reinterpret_cast<const uint64_t*>(value)},
                                           count);
}

__global__ void fill_double_kernel(double* out, double value, int count) { device::fill(out, value, count); }

__global__ void fill_complex_double_kernel(DeviceComplex* out, DeviceComplex value, int count) {
    device::fill(out, value, count);
}

// ---- launch routines ----

void launch_rotate_polynomial_kernel(const UnaryRows& rows, const int* index, const int* sign,
                                     const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    launch_rows_checked(rotate_polynomial_kernel, shape_l1(launch.rows, launch.threads), launch.device, rows.in,
                        rows.out, index, sign, launch.count);
}

void launch_permute_polynomial_kernel(const UnaryRows& rows, const int* index, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    launch_rows_checked(permute_polynomial_kernel, shape_l1(launch.rows, launch.threads), launch.device, rows.in,
                        rows.out, index, launch.count);
}

void launch_decompress_polynomial_kernel(const UnaryRows& rows, int n, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    OSTREL_DCHECK(n >= launch.count);
    const int factor = launch.count > 0 ? n / launch.count : 1;
    launch_rows_checked(decompress_polynomial_kernel, shape_l1(launch.rows, launch.threads), launch.device, rows.in,
                        rows.out, launch.count, factor);
}

void launch_compress_polynomial_kernel(const UnaryRows& rows, int n, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    OSTREL_DCHECK(n >= launch.count);
    const int factor = launch.count > 0 ? n / launch.count : 1;
    launch_rows_checked(compress_polynomial_kernel, shape_l1(launch.rows, launch.threads), launch.device, rows.in,
                        rows.out, launch.count, factor);
}

void launch_add_scalar_kernel(const UnaryRows& rows, const int64_t* value, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    launch_rows_checked(add_scalar_kernel, shape_l1(launch.rows, launch.threads), launch.device, rows.in, rows.out,
                        value, launch.rows, launch.count);
}

void launch_add_scalar_tiled_kernel(const UnaryRows& rows, const int64_t* value, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    launch_element_kernel<AddScalarTiledOp>(
        {.a = rows.in, .b = nullptr, .out = rows.out, .a_step = 1, .b_step = 1},
        {.c = reinterpret_cast<const uint64_t*>(value)},
        {.rows = launch.rows, .count = launch.count, .threads = launch.threads, .grid = 1, .device = launch.device});
}

void launch_fill_double_kernel(double* out, double value, const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    launch_checked(fill_kernel<double>, shape_one_block(launch.threads), launch.device, out, value, launch.count);
}

void launch_fill_complex_double_kernel(std::complex<double>* out, double real, double imag, const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    const DeviceComplex v{real, imag};
    launch_checked(fill_kernel<DeviceComplex>, shape_one_block(launch.threads), launch.device,
                   reinterpret_cast<DeviceComplex*>(out), v, launch.count);
}

}  // namespace ostrel::fhe
