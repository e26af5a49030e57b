#pragma once
// Lets a kernel source be written once for nvcc and for the emulated device. Device code uses
// __global__ / __device__, threadIdx, blockIdx, blockDim, gridDim, __syncthreads(), plus:
//   OSTREL_DYNAMIC_SHARED(type, name);  inside a kernel: `type* name` over the block's dynamic
//                                       shared memory (16-byte aligned)
//   OSTREL_LAUNCH(kernel, grid, block, shared_bytes, stream)(args...);
//                                       kernel<<<grid, block, shared_bytes, stream>>>(args...)
// Device code calls nothing from std::, uses no long double and throws nothing. Launch arguments
// that contain commas must be parenthesised (dim3(a, b), not dim3{a, b}).

#include "ostrel/cuda/runtime_api.h"

#if defined(OSTREL_REAL_CUDA)

namespace ostrel::fhe {
// The CUDA runtime's own handle of a stream the library holds as its cudaStream_t (cuda/runtime_api.h).
inline ::cudaStream_t native_stream(cudaStream_t stream) { return reinterpret_cast<::cudaStream_t>(stream); }
}  // namespace ostrel::fhe

#define OSTREL_LAUNCH(kernel, grid, block, shared_bytes, stream) \
    kernel<<<(grid), (block), (shared_bytes), ::ostrel::fhe::native_stream(stream)>>>

#define OSTREL_DYNAMIC_SHARED(type, name)                                        \
    extern __shared__ __align__(16) unsigned char ostrel_dynamic_shared_bytes[]; \
    type* name = reinterpret_cast<type*>(ostrel_dynamic_shared_bytes)

#else

#include "ostrel/cuda/emulated/kernel_launch.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))

#define threadIdx (static_cast<const ::ostrel::fhe::uint3&>(::ostrel::fhe::emulated::kernel_thread.thread_idx))
#define blockIdx (static_cast<const ::ostrel::fhe::uint3&>(::ostrel::fhe::emulated::kernel_thread.block_idx))
#define blockDim (static_cast<const ::ostrel::fhe::dim3&>(::ostrel::fhe::emulated::kernel_thread.block_dim))
#define gridDim (static_cast<const ::ostrel::fhe::dim3&>(::ostrel::fhe::emulated::kernel_thread.grid_dim))
#define __syncthreads() ::ostrel::fhe::emulated::block_barrier()

#define OSTREL_LAUNCH(kernel, grid, block, shared_bytes, stream) \
    ::ostrel::fhe::emulated::KernelLauncher(kernel, grid, block, shared_bytes, stream)

#define OSTREL_DYNAMIC_SHARED(type, name) \
    type* name = reinterpret_cast<type*>(::ostrel::fhe::emulated::kernel_thread.shared_memory)

#endif
