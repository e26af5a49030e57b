#pragma once
// Stream-level primitives under CudaDevice. Each receives the device's stream cell (the heap
// cell that holds its cudaStream_t) and checks the runtime's result with check_cuda_error.

#include <cstddef>

#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

// A new owned cell holding a new stream of the device (default flags: a blocking stream).
cudaStream_t* create_stream(int device_id);
// Destroys the stream and deletes the cell; the cell is deleted even when the runtime refuses.
// Work still queued on the stream is completed by the runtime, not waited for here.
void destroy_stream(cudaStream_t* stream);
// Waits for everything queued on the stream; reports failures of earlier work on it too.
void synchronize_stream(const cudaStream_t* stream);

// Orders the stream's later work after all work queued so far on every stream of the device (an event
// recorded on the device's legacy default stream, waited for on this stream): the host does not wait.
void wait_for_device_work(int device_id, const cudaStream_t* stream);
// Orders the stream's later work after all work queued so far on `writer`, a stream of `writer_device`. A
// writer whose work a fork cut short fails it, and says so.
void wait_for_stream_work(const cudaStream_t* stream, int writer_device, const cudaStream_t* writer);

void* malloc_async(std::size_t bytes, const cudaStream_t* stream);
void free_async(void* device_pointer, const cudaStream_t* stream);
void memcpy_async(const void* source, void* destination, std::size_t bytes, cudaMemcpyKind kind,
                  const cudaStream_t* stream);
void memset_async(void* device_destination, int value, std::size_t bytes, const cudaStream_t* stream);

}  // namespace ostrel::fhe
