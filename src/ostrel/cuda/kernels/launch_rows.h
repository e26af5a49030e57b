#pragma once
// The checked launch of the kernel families, for launch routines whose row count may be zero:
// a grid without rows is no work, so nothing is launched (the runtime refuses a zero grid
// dimension). Any other refusal is reported by launch_checked.

#include <utility>

#include "ostrel/cuda/launch_geometry.h"

namespace ostrel::fhe {

#if !defined(OSTREL_REAL_CUDA) || defined(__CUDACC__)
template <class... Params, class... Args>
void launch_rows_checked(void (*kernel)(Params...), const LaunchShape& shape, const CudaDevice& device,
                         Args&&... args) {
    if (shape.grid.x == 0) return;
    launch_checked(kernel, shape, device, std::forward<Args>(args)...);
}
#endif

}  // namespace ostrel::fhe
