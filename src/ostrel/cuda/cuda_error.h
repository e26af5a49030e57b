#pragma once
// The two checks every CUDA runtime result passes through. A failure is a std::runtime_error
// "CUDA Error: " + the runtime's text for the code, and leaves the runtime's last error clear.

#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

// Returns for cudaSuccess (without touching the last error); otherwise clears the last error
// and throws for `error`.
void check_cuda_error(cudaError_t error);

// As check_cuda_error, for the result of work on `stream`; when that work failed because a fork cut it
// short (another thread of the parent was running it), the text says so after the runtime's.
void check_stream_error(cudaError_t error, cudaStream_t stream);

// Throws the error of check_stream_error for work a fork cut short when the device memory at the pointer
// is memory that work would have made (cuda_memory_lost_at_fork).
void check_not_lost_at_fork(const void* device_pointer);

// Throws for the runtime's pending last error, if any (called right after each kernel launch).
void check_last_cuda_error();

}  // namespace ostrel::fhe
