// The GPU modes of a build without CUDA run on the emulated device: the same results, at a fraction of
// "cpu"'s speed. The first GPU-mode engine of a process (Engine or GLEngine) says so, once.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

// The sentence the warning and Engine's constructor docstring share.
#define OSTREL_EMULATED_DEVICE_SENTENCE                                                                         \
    "On a build without CUDA (the default build) the GPU modes run on the emulated device, a host emulation of " \
    "a GPU for testing: the same results as \"cpu\", many times slower (an Engine's operations 40 to 100 "      \
    "times, a GLEngine's 4 to 10 times). A process warns (UserWarning) at its first GPU-mode engine."

// Called with the interpreter lock held, after the engine is built. An engine refused by a warnings filter
// set to "error" leaves the warning due, so every such engine is refused, as Python's own filters do.
inline void warn_once_if_emulated_device() {
    static bool warned = false;  // guarded by the interpreter lock
    if (warned || cuda_runtime_is_real()) return;
    const char* message = "This GPU-mode engine runs on the emulated device. " OSTREL_EMULATED_DEVICE_SENTENCE;
    if (PyErr_WarnEx(PyExc_UserWarning, message, 1) != 0) throw pybind11::error_already_set();
    warned = true;
}

}  // namespace ostrel::fhe
