#pragma once
// Word arithmetic shared by the device kernels (R = 2^62 Montgomery reduction, conditional
// subtraction) and the element loops of the launch shapes. Device code: no std::, no long double.

#include <stdint.h>

#include "ostrel/cuda/device_portability.h"

namespace ostrel::fhe::device {

// MR(x): (x + m q) >> 62 with m = (low word of x) q' mod 2^62; no final subtraction, so inputs
// below 2q (q < 2^60) give a result below 2q. x is the 128-bit two's complement product.
__device__ __forceinline__ int64_t mont_reduce(unsigned __int128 x, uint64_t q, uint64_t q_prime) {
    const uint64_t m = (static_cast<uint64_t>(x) * q_prime) & ((uint64_t{1} << 62) - 1);
    return static_cast<int64_t>((x + static_cast<unsigned __int128>(m) * q) >> 62);
}

// MR(a b), the product taken as a signed 128-bit value (as the host kernels do).
__device__ __forceinline__ int64_t mont_product(int64_t a, int64_t b, uint64_t q, uint64_t q_prime) {
    return mont_reduce(static_cast<unsigned __int128>(static_cast<__int128>(a) * b), q, q_prime);
}

// MR1(v): the reduction of one word, sign-extended to 128 bits.
__device__ __forceinline__ int64_t mont_reduce_word(int64_t v, uint64_t q, uint64_t q_prime) {
    return mont_reduce(static_cast<unsigned __int128>(static_cast<__int128>(v)), q, q_prime);
}

// sub(v, b): v - b when v >= b (signed comparison), else v.
__device__ __forceinline__ int64_t sub_if_ge(int64_t v, int64_t b) { return v >= b ? v - b : v; }

// The element index of the grid-stride shapes: LG and 1G stride over block y, G1 over block x.
__device__ __forceinline__ int64_t lg_first() { return int64_t{blockIdx.y} * blockDim.x + threadIdx.x; }
__device__ __forceinline__ int64_t lg_stride() { return int64_t{blockDim.x} * gridDim.y; }
__device__ __forceinline__ int64_t g1_first() { return int64_t{blockIdx.x} * blockDim.x + threadIdx.x; }
__device__ __forceinline__ int64_t g1_stride() { return int64_t{blockDim.x} * gridDim.x; }

}  // namespace ostrel::fhe::device
