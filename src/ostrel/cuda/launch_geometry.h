#pragma once
// The launch shapes every kernel family uses, and the checked launch that every launch routine
// makes. T is the thread count (block size along x, a power of two at most 1024), G the grid
// size of the grid-stride shapes, L the number of rows (limbs).
//
//   shape       grid                      block   loop inside the kernel
//   LG          (L, G)                    T       row = blockIdx.x; i = blockIdx.y*T + thread; i += T*G
//   1G          (1, G)                    T       as LG, row 0 only
//   G1          (G, 1)                    T       i = blockIdx.x*T + thread; i += T*G
//   L1          (L, 1)                    T       row = blockIdx.x; i = thread; i += T
//   one block   (1, 1)                    T       i = thread; i += T
//   NTT         (L, N/(2t))               t       one butterfly per thread per stage; 16t bytes shared
//   FFT stage   (n/len)                   T       sub-array = blockIdx.x; j = thread; j += T
//   diagonals   (giant, baby)             T       j = thread; j += T
//   matrix      (L, slices, tiles)        (g, g)  one output word per thread; 16g^2 bytes shared

#include <cstddef>
#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_error.h"
#include "ostrel/cuda/device_portability.h"

namespace ostrel::fhe {

struct LaunchShape {
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes = 0;
};

constexpr LaunchShape shape_lg(unsigned rows, unsigned threads, unsigned grid_size) {
    return {dim3(rows, grid_size), dim3(threads)};
}
constexpr LaunchShape shape_1g(unsigned threads, unsigned grid_size) { return {dim3(1, grid_size), dim3(threads)}; }
constexpr LaunchShape shape_g1(unsigned threads, unsigned grid_size) { return {dim3(grid_size, 1), dim3(threads)}; }
constexpr LaunchShape shape_l1(unsigned rows, unsigned threads) { return {dim3(rows, 1), dim3(threads)}; }
constexpr LaunchShape shape_one_block(unsigned threads) { return {dim3(1, 1), dim3(threads)}; }

// The NTT block: T threads while T < N, else N/2 (one butterfly per thread covers a limb), raised
// to the smallest power of two t with 2 log t + 1 >= log N: below it the block's share of the
// stages that span the limb would not cover whole columns (t = 64 for N = 2^13, 128 for 2^14 and
// 2^15, 256 for 2^16 and 2^17). Never above N/2.
constexpr unsigned ntt_block_threads(unsigned threads, unsigned n) {
    unsigned log_n = 0;
    while ((n >> (log_n + 1)) != 0) ++log_n;
    const unsigned least = log_n == 0 ? 1u : 1u << (log_n / 2);  // 2^ceil((log N - 1) / 2)
    const unsigned t = threads < n ? threads : n / 2;
    return t < least ? least : t;
}
constexpr LaunchShape shape_ntt(unsigned rows, unsigned n, unsigned threads) {
    const unsigned t = ntt_block_threads(threads, n);
    return {dim3(rows, n / (2 * t)), dim3(t), std::size_t{16} * t};
}

constexpr LaunchShape shape_fft_stage(unsigned n, unsigned len, unsigned threads) {
    return {dim3(n / len), dim3(threads)};
}
constexpr LaunchShape shape_diagonals(unsigned giant_steps, unsigned baby_steps, unsigned threads) {
    return {dim3(giant_steps, baby_steps), dim3(threads)};
}

// The matrix-product tile side g = 2^(floor(log2 T) >> 1): 16 for T = 512, 32 for T = 1024.
constexpr unsigned matrix_tile(unsigned threads) {
    unsigned log = 0;
    while ((threads >> (log + 1)) != 0) ++log;
    return 1u << (log >> 1);
}
constexpr LaunchShape shape_matrix(unsigned rows, unsigned slices, unsigned row_tiles, unsigned column_tiles,
                                   unsigned threads) {
    const unsigned g = matrix_tile(threads);
    return {dim3(rows, slices, row_tiles * column_tiles), dim3(g, g), std::size_t{16} * g * g};
}

#if !defined(OSTREL_REAL_CUDA) || defined(__CUDACC__)
// Queues the kernel on the device's stream with the shape and checks the launch at once
// (std::runtime_error "CUDA Error: ..."); never waits for the device.
template <class... Params, class... Args>
void launch_checked(void (*kernel)(Params...), const LaunchShape& shape, const CudaDevice& device, Args&&... args) {
    OSTREL_LAUNCH(kernel, shape.grid, shape.block, shape.shared_bytes, *device.stream)(std::forward<Args>(args)...);
    check_last_cuda_error();
}
#endif

}  // namespace ostrel::fhe
