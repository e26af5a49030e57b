#include "ostrel/cuda/cuda_stream.h"

#include <memory>

#include "ostrel/cuda/cuda_error.h"

namespace ostrel::fhe {

cudaStream_t* create_stream(int device_id) {
    auto cell = std::make_unique<cudaStream_t>(nullptr);
    check_cuda_error(cudaSetDevice(device_id));
    check_cuda_error(cudaStreamCreate(cell.get()));
    return cell.release();
}

void destroy_stream(cudaStream_t* stream) {
    std::unique_ptr<cudaStream_t> cell(stream);
    check_cuda_error(cudaStreamDestroy(*cell));
}

void synchronize_stream(const cudaStream_t* stream) { check_cuda_error(cudaStreamSynchronize(*stream)); }

void* malloc_async(std::size_t bytes, const cudaStream_t* stream) {
    void* pointer = nullptr;
    check_cuda_error(cudaMallocAsync(&pointer, bytes, *stream));
    return pointer;
}

void free_async(void* device_pointer, const cudaStream_t* stream) {
    check_cuda_error(cudaFreeAsync(device_pointer, *stream));
}

void memcpy_async(const void* source, void* destination, std::size_t bytes, cudaMemcpyKind kind,
                  const cudaStream_t* stream) {
    check_cuda_error(cudaMemcpyAsync(destination, source, bytes, kind, *stream));
}

void memset_async(void* device_destination, int value, std::size_t bytes, const cudaStream_t* stream) {
    check_cuda_error(cudaMemsetAsync(device_destination, value, bytes, *stream));
}

}  // namespace ostrel::fhe
