// Random sampling kernels and their launch routines (random_kernels.h). Thread tid plays stream
// tid of the host sampler: blocks tid, tid + T, tid + 2T ... fill the positions 4 tid + 4 T j + v.

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

__device__ __forceinline__ uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

__device__ __forceinline__ void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b;
    d ^= a;
    d = rotl(d, 16);
    c += d;
    b ^= c;
    b = rotl(b, 12);
    a += b;
    d ^= a;
    d = rotl(d, 8);
    c += d;
    b ^= c;
    b = rotl(b, 7);
}

// One ChaCha20 block of the state into z; then the state's 64-bit counter advances by step (only
// words 12 and 13 are written back).
__device__ void chacha20_block(uint64_t* state, uint32_t* z, uint64_t step) {
    uint32_t input[16];
    for (int k = 0; k < 16; ++k) input[k] = static_cast<uint32_t>(state[k]);
    for (int k = 0; k < 16; ++k) z[k] = input[k];
    for (int round = 0; round < 10; ++round) {
        quarter_round(z[0], z[4], z[8], z[12]);
        quarter_round(z[1], z[5], z[9], z[13]);
        quarter_round(z[2], z[6], z[10], z[14]);
        quarter_round(z[3], z[7], z[11], z[15]);
        quarter_round(z[0], z[5], z[10], z[15]);
        quarter_round(z[1], z[6], z[11], z[12]);
        quarter_round(z[2], z[7], z[8], z[13]);
        quarter_round(z[3], z[4], z[9], z[14]);
    }
    for (int k = 0; k < 16; ++k) z[k] += input[k];
    const uint64_t counter = ((uint64_t{input[13]} << 32) | input[12]) + step;
    state[12] = counter & 0xFFFFFFFFu;
    state[13] = counter >> 32;
}

// Value v of a block: low 64 bits from words 4v, 4v + 1, high 64 bits from words 4v + 2, 4v + 3.
__device__ __forceinline__ uint64_t value_low(const uint32_t* z, int v) {
    return (uint64_t{z[4 * v]} << 32) | z[4 * v + 1];
}
__device__ __forceinline__ uint64_t value_high(const uint32_t* z, int v) {
    return (uint64_t{z[4 * v + 2]} << 32) | z[4 * v + 3];
}

// offset + floor(bound X / 2^128), the top word of the exact 192-bit product.
__device__ __forceinline__ int64_t uniform_value(uint64_t bound, int64_t offset, uint64_t high, uint64_t low) {
    const unsigned __int128 low_product = static_cast<unsigned __int128>(bound) * low;
    const unsigned __int128 high_product = static_cast<unsigned __int128>(bound) * high + (low_product >> 64);
    return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(high_product >> 64));
}

__device__ __forceinline__ int64_t gaussian_value(const uint64_t* table, int entries, int depth, uint64_t high,
                                                  uint64_t low) {
    const uint64_t y_high = high >> 1;
    int64_t path = 0, base = 0, width = 1;
    for (int level = 0; level < depth; ++level) {
        const int64_t node = base + path;
        const uint64_t t_low = table[node];
        const uint64_t t_high = table[entries + node];
        path = 2 * path + ((y_high > t_high || (y_high == t_high && low >= t_low)) ? 1 : 0);
        base += width;
        width *= 2;
    }
    return (high & 1) != 0 ? path : -path;
}

}  // namespace

__global__ void rand_int_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset, int count) {
    const unsigned t = threadIdx.x;
    uint64_t* state = states + 16 * static_cast<int64_t>(t);
    int64_t* z = out[0];
    uint32_t block[16];
    for (int64_t base = 4 * static_cast<int64_t>(t); base < count; base += 4 * static_cast<int64_t>(blockDim.x)) {
        chacha20_block(state, block, blockDim.x);
        for (int v = 0; v < 4 && base + v < count; ++v)
            z[base + v] = uniform_value(bound, offset, value_high(block, v), value_low(block, v));
    }
}

__global__ void rand_int_tiled_by_height_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset,
                                                int count, int repeat, int shift) {
    const unsigned t = threadIdx.x;
    uint64_t* state = states + 16 * static_cast<int64_t>(t);
    int64_t* z = out[0];
    uint32_t block[16];
    for (int64_t base = 4 * static_cast<int64_t>(t); base < count; base += 4 * static_cast<int64_t>(blockDim.x)) {
        chacha20_block(state, block, blockDim.x);
        for (int v = 0; v < 4 && base + v < count; ++v) {
            const int64_t value = uniform_value(bound, offset, value_high(block, v), value_low(block, v));
            int64_t* run = z + (base << shift) + static_cast<int64_t>(v) * repeat;
            for (int r = 0; r < repeat; ++r) run[r] = value;
        }
    }
}

__global__ void discrete_gaussian_kernel(uint64_t* states, int64_t** out, const uint64_t* table, int entries, int depth,
                                         int count) {
    const unsigned t = threadIdx.x;
    uint64_t* state = states + 16 * static_cast<int64_t>(t);
    int64_t* z = out[0];
    uint32_t block[16];
    for (int64_t base = 4 * static_cast<int64_t>(t); base < count; base += 4 * static_cast<int64_t>(blockDim.x)) {
        chacha20_block(state, block, blockDim.x);
        for (int v = 0; v < 4 && base + v < count; ++v)
            z[base + v] =
                depth <= 0 ? 0 : gaussian_value(table, entries, depth, value_high(block, v), value_low(block, v));
    }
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
