// OSTREL_HOST_DEVICE marks a function written once for the host and the device: nvcc compiles it for
// both, the host build (and with it the emulated device) inlines it. Such code calls nothing from std::,
// uses no long double and throws nothing.
#pragma once

#if defined(__CUDACC__)
#define OSTREL_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define OSTREL_HOST_DEVICE inline __attribute__((always_inline))
#endif
