#pragma once
// The CUDA runtime API as the library's host code sees it: the real runtime in the CUDA build
// (-DOSTREL_CUDA=ON), the host-emulated one otherwise. Host code names the calls unqualified
// from inside namespace ostrel::fhe and gets the same spelling in both builds.

#if defined(OSTREL_REAL_CUDA)
#include <cuda_runtime.h>
#else
#include "ostrel/cuda/emulated/runtime.h"
#endif
