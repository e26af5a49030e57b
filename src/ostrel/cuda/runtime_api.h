#pragma once
// The CUDA runtime API as the library's host code sees it: the subset the library calls, with the
// runtime's names, error codes and texts, declared in namespace ostrel::fhe alike in every build. The
// emulated device implements it (cuda/emulated/runtime.cpp); the real CUDA build forwards each call to
// the CUDA runtime (cuda/real/runtime.cpp). So no host object above this layer depends on which runtime
// the build links, and the CUDA build reuses the objects of the emulated one.
//
// In namespace ostrel::fhe (not at global scope as in the real runtime), so that neither runtime can
// bind to, or be bound by, a real libcudart loaded into the same process; host code names the calls
// unqualified from inside the namespace.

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
struct CUevent_st;
using cudaEvent_t = CUevent_st*;

#ifndef cudaEventDisableTiming  // the CUDA build's runtime header defines it as a macro of the same value
inline constexpr unsigned int cudaEventDisableTiming = 0x02;
#endif

cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

// Events order one stream's work after another's. An event is recorded on a stream of the device that
// was current when it was made; a null stream there names the device's legacy default stream, whose
// work waits for everything queued before it on the device's blocking streams (all streams of this
// library are), so an event recorded there completes after all work queued so far on the device.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags);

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

// Whether the stream's work stopped partway because another thread of the parent process was running it
// when this process forked, so that nothing queued on it runs any more. Only the emulated device, whose
// streams a forked child inherits, can be in that state; always false in the CUDA build.
bool cuda_stream_lost_at_fork(cudaStream_t stream);
// Whether the device memory at the pointer was allocated on such a stream behind the work that stopped
// partway: the work that would have made its contents never runs. Always false in the CUDA build.
bool cuda_memory_lost_at_fork(const void* device_pointer);

// Whether the build runs kernels on a real GPU (the CUDA build) rather than the emulated device.
bool cuda_runtime_is_real();

}  // namespace ostrel::fhe
