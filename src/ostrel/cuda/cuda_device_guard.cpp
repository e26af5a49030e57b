/*
 * Switches device only when the requested one differs from the current one, and the destructor
 * restores only after a switch that succeeded.
 */
#include "ostrel/cuda/cuda_device_guard.h"

#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

CudaDeviceGuard::CudaDeviceGuard(int device_id) : previous_(get_cuda_device()) {
    if (previous_ != device_id) {
        set_cuda_device(device_id);
        switched_ = true;
    }
}

CudaDeviceGuard::~CudaDeviceGuard() {
    // Calls the runtime directly because set_cuda_device throws; clearing the last error keeps a
    // later check_last_cuda_error from reporting this refusal.
    if (switched_ && cudaSetDevice(previous_) != cudaSuccess) (void)cudaGetLastError();
}

}  // namespace ostrel::fhe
