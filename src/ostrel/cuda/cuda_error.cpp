/*
 * Turns runtime result codes into exceptions, clearing the runtime's pending error before each
 * throw that starts from such a code. Failures caused by a fork get a longer text.
 */
#include "ostrel/cuda/cuda_error.h"

#include <stdexcept>
#include <string>

namespace ostrel::fhe {

namespace {
[[noreturn]] void throw_cuda_error(cudaError_t error) {
    throw std::runtime_error(std::string("CUDA Error: ") + cudaGetErrorString(error));
}

[[noreturn]] void throw_lost_at_fork() {
    throw std::runtime_error(std::string("CUDA Error: ") + cudaGetErrorString(cudaErrorLaunchFailure) +
                             ". The object was in flight on a device stream when the process forked, so it "
                             "must be made again in this process.");
}
}  // namespace

void check_cuda_error(cudaError_t error) {
    if (error == cudaSuccess) return;
    // Taken here, so a later check_last_cuda_error does not report the same failure again.
    (void)cudaGetLastError();
    throw_cuda_error(error);
}

void check_stream_error(cudaError_t error, cudaStream_t stream) {
    // Both conditions are needed: a launch failure on a stream the fork did not cut short falls
    // through to the ordinary error.
    if (error == cudaErrorLaunchFailure && cuda_stream_lost_at_fork(stream)) {
        (void)cudaGetLastError();
        throw_lost_at_fork();
    }
    check_cuda_error(error);
}

// Has no result code to examine, so it asks about the pointer itself and leaves the last error
// untouched.
void check_not_lost_at_fork(const void* device_pointer) {
    if (cuda_memory_lost_at_fork(device_pointer)) throw_lost_at_fork();
}

void check_last_cuda_error() {
    // Reading the last error also resets it, so the code is kept in a local for the message.
    cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) return;
    (void)cudaGetLastError();
    throw_cuda_error(error);
}

}  // namespace ostrel::fhe
