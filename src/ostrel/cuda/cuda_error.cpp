#include "ostrel/cuda/cuda_error.h"

#include <stdexcept>
#include <string>

namespace ostrel::fhe {

namespace {
[[noreturn]] void throw_cuda_error(cudaError_t error) {
    throw std::runtime_error(std::string("CUDA Error: ") + cudaGetErrorString(error));
}
}  // namespace

void check_cuda_error(cudaError_t error) {
    if (error == cudaSuccess) return;
    // Taken here, so a later check_last_cuda_error does not report the same failure again.
    (void)cudaGetLastError();
    throw_cuda_error(error);
}

void check_last_cuda_error() {
    cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) return;
    (void)cudaGetLastError();
    throw_cuda_error(error);
}

}  // namespace ostrel::fhe
