// Random sampling kernels and their launch routines (random_kernels.h). Thread tid plays stream
// tid of the host sampler: blocks tid, tid + T, tid + 2T ... fill the positions 4 tid + 4 T j + v.

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/kernels/chacha20.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

// Stream threadIdx.x of the draw: its blocks fill the positions base + v (v < 4) below count, each
// value handed to put(position, high, low); the stream's counter advances by T per block.
template <class Put>
__device__ __forceinline__ void draw_stream(uint64_t* states, int count, Put put) {
    uint64_t* state = states + 16 * static_cast<int64_t>(threadIdx.x);
    uint32_t block[16];
    for (int64_t base = 4 * static_cast<int64_t>(threadIdx.x); base < count;
         base += 4 * static_cast<int64_t>(blockDim.x)) {
        chacha20_words(state, block);
        chacha20_advance(state, blockDim.x);
        for (int v = 0; v < 4 && base + v < count; ++v) put(base + v, value_high(block, v), value_low(block, v));
    }
}

}  // namespace

__global__ void rand_int_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset, int count) {
    int64_t* z = out[0];
    draw_stream(states, count, [&](int64_t p, uint64_t high, uint64_t low) {
        z[p] = uniform_value(bound, offset, high, low);
    });
}

__global__ void rand_int_tiled_by_height_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset,
                                                int count, int repeat, int shift) {
    int64_t* z = out[0];
    draw_stream(states, count, [&](int64_t p, uint64_t high, uint64_t low) {
        const int64_t value = uniform_value(bound, offset, high, low);
        int64_t* run = z + (p << shift);
        for (int r = 0; r < repeat; ++r) run[r] = value;
    });
}

__global__ void discrete_gaussian_kernel(uint64_t* states, int64_t** out, const uint64_t* table, int entries, int depth,
                                         int count) {
    int64_t* z = out[0];
    draw_stream(states, count, [&](int64_t p, uint64_t high, uint64_t low) {
        z[p] = gaussian_value(table, entries, depth, high, low);
    });
}

// ---- launch routines ----

void launch_rand_int_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset,
                            const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    launch_checked(rand_int_kernel, shape_one_block(launch.threads), launch.device, states, out, bound, offset,
                   launch.count);
}

void launch_rand_int_tiled_by_height_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset, int shift,
                                            int repeat, const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(shift >= 0 && shift < 31);
    launch_checked(rand_int_tiled_by_height_kernel, shape_one_block(launch.threads), launch.device, states, out, bound,
                   offset, launch.count, repeat, shift);
}

void launch_discrete_gaussian_kernel(uint64_t* states, int64_t** out, const uint64_t* table, int entries, int depth,
                                     const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(entries >= 0);
    launch_checked(discrete_gaussian_kernel, shape_one_block(launch.threads), launch.device, states, out, table,
                   entries, depth, launch.count);
}

}  // namespace ostrel::fhe
