#pragma once
// Word arithmetic shared by the device kernels (R = 2^62 Montgomery reduction, conditional
// subtraction) and the element loops of the launch shapes. Device code: no std::, no long double.

#include <stdint.h>

#include "ostrel/cuda/device_portability.h"
#include "ostrel/kernels/element_ops.h"

namespace ostrel::fhe::device {

// MR(x) = (x + m q) >> 62 (no final subtraction, so inputs below 2q give a result below 2q), MR(a b),
// MR of one word and sub(v, b): the element formulas' own words (q < 2^60).
using element::mont_product;
using element::mont_reduce;
using element::mont_reduce_word;
using element::sub_if_ge;

// The element index of the grid-stride shapes: LG and 1G stride over block y, G1 over block x.
__device__ __forceinline__ int64_t lg_first() { return int64_t{blockIdx.y} * blockDim.x + threadIdx.x; }
__device__ __forceinline__ int64_t lg_stride() { return int64_t{blockDim.x} * gridDim.y; }
__device__ __forceinline__ int64_t g1_first() { return int64_t{blockIdx.x} * blockDim.x + threadIdx.x; }
__device__ __forceinline__ int64_t g1_stride() { return int64_t{blockDim.x} * gridDim.x; }

}  // namespace ostrel::fhe::device
