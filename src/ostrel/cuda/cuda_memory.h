#pragma once
// Synchronous device memory primitives on the calling thread's current device, and the device
// selection they work under. They serve only the moves of data by device id and the
// permutation tables; stream work goes through CudaDevice. Each checks the runtime's result:
// a failure is std::runtime_error "CUDA Error: " + the runtime's text. Counts are elements.

#include <cstddef>

#include "ostrel/cuda/element_bytes.h"
#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

void set_cuda_device(int device_id);
int get_cuda_device();

namespace detail {
void* cuda_malloc_bytes(std::size_t bytes);
void cuda_free_bytes(void* device_pointer);
void cuda_memcpy_bytes(const void* source, void* destination, std::size_t bytes, cudaMemcpyKind kind);
}  // namespace detail

// Contents unset (poisoned on the emulated device).
template <DeviceElement T>
T* cuda_malloc(std::size_t count) {
    return static_cast<T*>(detail::cuda_malloc_bytes(element_bytes(count, sizeof(T))));
}

// Waits for the current device's work before releasing.
template <DeviceElement T>
void cuda_free(T* device_pointer) {
    detail::cuda_free_bytes(const_cast<std::remove_const_t<T>*>(device_pointer));
}

template <DeviceElement T>
void cuda_memcpy_to_device(const T* host_source, T* device_destination, std::size_t count) {
    detail::cuda_memcpy_bytes(host_source, device_destination, element_bytes(count, sizeof(T)), cudaMemcpyHostToDevice);
}

template <DeviceElement T>
void cuda_memcpy_to_host(const T* device_source, T* host_destination, std::size_t count) {
    detail::cuda_memcpy_bytes(device_source, host_destination, element_bytes(count, sizeof(T)), cudaMemcpyDeviceToHost);
}

}  // namespace ostrel::fhe
