// The calls of cuda/runtime_api.h in the CUDA build: each forwards to the CUDA runtime, converting only
// the stream handle. The error codes and copy kinds the library names have the runtime's own values, so
// a code passes through as it is, including those the library does not name.

#include <cuda_runtime.h>

#include "ostrel/cuda/runtime_api.h"

namespace {
// Outside the library's namespace, where the runtime's macro names the runtime's stream type.
const ::cudaStream_t legacy_default_stream = cudaStreamLegacy;
}  // namespace

namespace ostrel::fhe {
namespace {

// The conversions below are bare casts with no mapping table, so equal numbers are what makes them
// right; a value that differed would stop the build here. Inside the namespace the plain name is
// the library's enumerator and the :: name the runtime's.
static_assert(cudaSuccess == int{::cudaSuccess} && cudaErrorInvalidValue == int{::cudaErrorInvalidValue} &&
              cudaErrorMemoryAllocation == int{::cudaErrorMemoryAllocation} &&
              cudaErrorInvalidConfiguration == int{::cudaErrorInvalidConfiguration} &&
              cudaErrorInvalidMemcpyDirection == int{::cudaErrorInvalidMemcpyDirection} &&
              cudaErrorInvalidDevice == int{::cudaErrorInvalidDevice} &&
              cudaErrorInvalidResourceHandle == int{::cudaErrorInvalidResourceHandle} &&
              cudaErrorLaunchFailure == int{::cudaErrorLaunchFailure});
// The same check for native(kind), which casts the library's copy kind straight to the runtime's.
static_assert(cudaMemcpyHostToHost == int{::cudaMemcpyHostToHost} &&
              cudaMemcpyHostToDevice == int{::cudaMemcpyHostToDevice} &&
              cudaMemcpyDeviceToHost == int{::cudaMemcpyDeviceToHost} &&
              cudaMemcpyDeviceToDevice == int{::cudaMemcpyDeviceToDevice} &&
              cudaMemcpyDefault == int{::cudaMemcpyDefault});
// Here the name is the runtime header's macro, so the library's constant is not declared; callers
// built without that header pass 0x02, which has to mean the same flag.
static_assert(cudaEventDisableTiming == 0x02);

// The library's enum has int as its fixed underlying type, so it can hold a code it has no
// enumerator for, such as 3.
cudaError_t from(::cudaError_t error) { return static_cast<cudaError_t>(error); }
::cudaStream_t native(cudaStream_t stream) { return reinterpret_cast<::cudaStream_t>(stream); }
::cudaMemcpyKind native(cudaMemcpyKind kind) { return static_cast<::cudaMemcpyKind>(kind); }

}  // namespace

// The leading :: is needed in every forward: unqualified, the call would find the function being
// defined and recurse.
cudaError_t cudaSetDevice(int device) { return from(::cudaSetDevice(device)); }
cudaError_t cudaGetDevice(int* device) { return from(::cudaGetDevice(device)); }

// The two handle types are unrelated pointers, so the runtime fills a local that is then cast.
// *stream is written even on failure, and is null if the runtime stored nothing.
cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    ::cudaStream_t created = nullptr;
    const ::cudaError_t error = ::cudaStreamCreate(&created);
    *stream = reinterpret_cast<cudaStream_t>(created);
    return from(error);
}
cudaError_t cudaStreamDestroy(cudaStream_t stream) { return from(::cudaStreamDestroy(native(stream))); }
cudaError_t cudaStreamSynchronize(cudaStream_t stream) { return from(::cudaStreamSynchronize(native(stream))); }

// As in cudaStreamCreate, *event is overwritten whether or not the call succeeds.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    ::cudaEvent_t created = nullptr;
    const ::cudaError_t error = ::cudaEventCreateWithFlags(&created, flags);
    *event = reinterpret_cast<cudaEvent_t>(created);
    return from(error);
}
cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return from(::cudaEventDestroy(reinterpret_cast<::cudaEvent_t>(event)));
}
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    // A null stream is the legacy default stream whatever default-stream mode the caller was built with.
    return from(::cudaEventRecord(reinterpret_cast<::cudaEvent_t>(event),
                                  stream == nullptr ? legacy_default_stream : native(stream)));
}
// Unlike in cudaEventRecord, a null stream is passed on as null, and so means the default stream
// of the mode this file is built with.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    return from(::cudaStreamWaitEvent(native(stream), reinterpret_cast<::cudaEvent_t>(event), flags));
}

cudaError_t cudaMallocAsync(void** pointer, std::size_t bytes, cudaStream_t stream) {
    return from(::cudaMallocAsync(pointer, bytes, native(stream)));
}
// The free takes its place in the stream's order, so work queued there earlier may still use the
// memory; work on other streams must be ordered before it.
cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) { return from(::cudaFreeAsync(pointer, native(stream))); }
cudaError_t cudaMemcpyAsync(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return from(::cudaMemcpyAsync(destination, source, bytes, native(kind), native(stream)));
}
// The fill is per byte, from the low byte of value: 1 over 8 bytes gives the word
// 0x0101010101010101, not 1.
cudaError_t cudaMemsetAsync(void* destination, int value, std::size_t bytes, cudaStream_t stream) {
    return from(::cudaMemsetAsync(destination, value, bytes, native(stream)));
}

// The header's typed template ends here too, since a void** argument prefers this non-template
// overload.
cudaError_t cudaMalloc(void** pointer, std::size_t bytes) { return from(::cudaMalloc(pointer, bytes)); }
cudaError_t cudaFree(void* pointer) { return from(::cudaFree(pointer)); }
cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
    return from(::cudaMemcpy(destination, source, bytes, native(kind)));
}

// Reading the error also resets it, so a second call returns cudaSuccess unless something failed
// in between.
cudaError_t cudaGetLastError() { return from(::cudaGetLastError()); }
const char* cudaGetErrorString(cudaError_t error) {
    return ::cudaGetErrorString(static_cast<::cudaError_t>(error));
}

// Neither query looks at its argument, so null is accepted as well.
bool cuda_stream_lost_at_fork(cudaStream_t) { return false; }
bool cuda_memory_lost_at_fork(const void*) { return false; }

// A function rather than a macro, so host objects shared by both builds get the answer from the
// runtime they are linked with.
bool cuda_runtime_is_real() { return true; }

}  // namespace ostrel::fhe
