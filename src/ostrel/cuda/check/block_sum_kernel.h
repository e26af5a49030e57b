#pragma once
// A block-sum kernel over dynamic shared memory and block barriers: the device layer's own proof
// that one kernel source runs under nvcc and on the emulated device. Include from one
// translation unit per program (a .cu file in the CUDA build).

#include <stdint.h>

#include "ostrel/cuda/launch_geometry.h"

namespace ostrel::fhe::check {

// sums[b] = input[b*T] + ... + input[b*T + T-1] for block b of T threads (T a power of two).
static __global__ void block_sum_kernel(const int64_t* input, int64_t* sums) {
    OSTREL_DYNAMIC_SHARED(int64_t, partial);
    const unsigned t = threadIdx.x;
    partial[t] = input[blockIdx.x * blockDim.x + t];
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = partial[0];
}

static void launch_block_sum(const int64_t* input, int64_t* sums, unsigned blocks, unsigned threads,
                             const CudaDevice& device) {
    const LaunchShape shape{dim3(blocks), dim3(threads), threads * sizeof(int64_t)};
    launch_checked(block_sum_kernel, shape, device, input, sums);
}

}  // namespace ostrel::fhe::check
