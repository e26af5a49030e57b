#pragma once
// The host-emulated CUDA runtime: the subset of the runtime API this library calls, with the
// runtime's own error codes and texts, for machines without a GPU. Two devices, a per-thread
// current device, lazy in-order streams and poisoned fresh allocations.
//
// Everything lives in namespace ostrel::fhe (not at global scope as in the real runtime), so the
// emulator can never bind to, or be bound by, a real libcudart loaded into the same process.

#include <cstddef>
#include <cstdint>

namespace ostrel::fhe {

enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorLaunchFailure = 719,
};

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct CUstream_st;
using cudaStream_t = CUstream_st*;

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

cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

cudaError_t cudaMallocAsync(void** pointer, std::size_t bytes, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream);
cudaError_t cudaMemcpyAsync(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream);
cudaError_t cudaMemsetAsync(void* destination, int value, std::size_t bytes, cudaStream_t stream);

cudaError_t cudaMalloc(void** pointer, std::size_t bytes);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind);

cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

// The typed conveniences of the real runtime header.
template <class T>
cudaError_t cudaMalloc(T** pointer, std::size_t bytes) {
    return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}
template <class T>
cudaError_t cudaMallocAsync(T** pointer, std::size_t bytes, cudaStream_t stream) {
    return cudaMallocAsync(reinterpret_cast<void**>(pointer), bytes, stream);
}

namespace emulated {

// Facts and probes of the emulated device that tests rely on; none exists on a real GPU.
inline constexpr int device_count = 2;
// Every byte of a fresh device allocation holds this value until written: -1 as an integer
// word, NaN as a double, a non-canonical address as a pointer.
inline constexpr unsigned char poison_byte = 0xFF;
// The largest block (threads) and dynamic shared memory (bytes) a launch may ask for.
inline constexpr unsigned int max_threads_per_block = 1024;
inline constexpr std::size_t max_dynamic_shared_bytes = 48 * 1024;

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
