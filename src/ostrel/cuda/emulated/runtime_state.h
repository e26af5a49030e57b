#pragma once
// The emulated runtime's per-thread state, shared by its source files: the current device and
// the last error, which every failing call records as the real runtime does.

#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe::emulated {

int current_device();
// Records a failure as the thread's last error; returns the code unchanged.
cudaError_t record_error(cudaError_t error);

}  // namespace ostrel::fhe::emulated
