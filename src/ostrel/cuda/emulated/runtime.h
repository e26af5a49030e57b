#pragma once
// The host-emulated CUDA runtime, for machines without a GPU: the calls of cuda/runtime_api.h, on two
// devices, a per-thread current device, lazy in-order streams of bounded length and poisoned fresh
// allocations; and the types the emulated kernels use (cuda/device_portability.h).

#include <cstddef>
#include <cstdint>

#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

struct uint3 {
    unsigned int x, y, z;
};

// A complex value as the FFT kernels see it (real part x, imaginary part y), aligned as on a device.
struct alignas(16) double2 {
    double x, y;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

namespace emulated {

// Facts and probes of the emulated device that tests rely on; none exists on a real GPU.
inline constexpr int device_count = 2;
// Every byte of a fresh device allocation holds this value until written: -1 as an integer
// word, NaN as a double, a non-canonical address as a pointer.
inline constexpr unsigned char poison_byte = 0xFF;
// The largest block (threads) and dynamic shared memory (bytes) a launch may ask for.
inline constexpr unsigned int max_threads_per_block = 1024;
inline constexpr std::size_t max_dynamic_shared_bytes = 48 * 1024;

// The most operations (kernel launches, copies, fills, releases) a stream keeps queued. Queuing one
// more makes the host wait, as on a device whose queue is full: the queuing thread runs the stream's
// oldest work itself until this many are left. So work queued without a sync holds a bounded amount of
// memory (a queued release frees its memory when it runs, not at the next sync), and a sync, a stream's
// destruction or a forked child's first synchronous call runs at most this much of it.
inline constexpr std::size_t stream_pending_limit = 256;

// Bytes of device memory allocated on the device and not yet released (a queued cudaFreeAsync
// counts until its stream reaches it).
std::size_t device_bytes_in_use(int device);
// Operations queued on the stream that have not run yet (nullptr: the current device's
// default stream).
std::size_t pending_operations(cudaStream_t stream);
// Allocations of the device not yet released (a queued release counts until its stream runs it).
std::size_t live_allocations(int device);
// Bytes of released device memory that the device keeps for reuse, and of host-to-device staging
// buffers kept likewise. Both go back to the system once no allocation is left on the device (every
// device, for the staging buffers).
std::size_t pooled_bytes(int device);
std::size_t pooled_staging_bytes();

// Fault injection, for the tests of failure paths: after inject_fault(kind, k) with k >= 1, the k-th
// call of that kind from then on (any thread) fails at the call with the runtime's error for it, once:
// a kernel launch with "unspecified launch failure" (read by the next cudaGetLastError), a copy
// (cudaMemcpy, cudaMemcpyAsync, cudaMemsetAsync) with "invalid argument", an allocation (cudaMalloc,
// cudaMallocAsync) with "out of memory". k = 0 disarms. calls_seen counts the calls of the kind since
// the last inject_fault of that kind, so a test can sweep k over every call of an operation.
enum class FaultKind : int { launch = 0, copy = 1, allocation = 2 };
void inject_fault(FaultKind kind, std::size_t k);
std::size_t calls_seen(FaultKind kind);
// True when this call of the kind is the one to fail (counts the call); used by the runtime itself.
bool fault_due(FaultKind kind);

}  // namespace emulated
}  // namespace ostrel::fhe
