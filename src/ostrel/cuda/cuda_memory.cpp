/*
 * Passes each runtime result through check_cuda_error, so callers receive plain values and
 * failures arrive as exceptions.
 */
#include "ostrel/cuda/cuda_memory.h"

#include "ostrel/cuda/cuda_error.h"

namespace ostrel::fhe {

void set_cuda_device(int device_id) { check_cuda_error(cudaSetDevice(device_id)); }

int get_cuda_device() {
    int device_id = 0;
    check_cuda_error(cudaGetDevice(&device_id));
    return device_id;
}

namespace detail {

void* cuda_malloc_bytes(std::size_t bytes) {
    void* pointer = nullptr;
    check_cuda_error(cudaMalloc(&pointer, bytes));
    return pointer;
}

void cuda_free_bytes(void* device_pointer) { check_cuda_error(cudaFree(device_pointer)); }

// Takes the source first, while cudaMemcpy takes the destination first, hence the reversed order
// in the call.
void cuda_memcpy_bytes(const void* source, void* destination, std::size_t bytes, cudaMemcpyKind kind) {
    check_cuda_error(cudaMemcpy(destination, source, bytes, kind));
}

}  // namespace detail
}  // namespace ostrel::fhe
