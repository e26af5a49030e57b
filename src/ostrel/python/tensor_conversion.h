// PyTorch tensors in and out of the Engine methods, reached only through Python calls (torch is
// imported at each use, never at module import): the checks of an input tensor against the
// engine, its conversion to float64 or complex128 in contiguous memory, the raw view the engine
// reads in place, and new output tensors for the engine to fill.
#pragma once

#include <complex>
#include <cstdint>
#include <variant>

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

// Whether `source` is a PyTorch tensor; torch is looked up among the loaded modules, never imported (nothing
// is a tensor before torch is loaded). Never throws.
bool is_pytorch_tensor(pybind11::handle source) noexcept;
// A tensor given to a method of numpy arrays and sequences: TypeError "<method> takes numpy arrays and
// sequences of numbers; for a PyTorch tensor, use <method>_pytorch_tensor.", the same in every mode.
[[noreturn]] void refuse_tensor(const char* method);

// What a tensor must suit: where the engine works and its slot count.
struct TensorTarget {
    bool gpu = false;       // the engine's tensors are CUDA tensors (a GPU engine of the real build)
    int32_t device_id = 0;  // the engine's current CUDA device (GPU engines only)
    int32_t slot_count = 0;
    // "async gpu": the engine's writes into an output tensor are complete only after its sync.
    bool async = false;
};

// Element pointer into a tensor's storage: float64 (alternative 0) or complex128 (alternative 1).
using TensorData = std::variant<double*, std::complex<double>*>;

// The memory of a prepared tensor, borrowed: the caller keeps the tensor referenced until the
// engine call that uses the view has returned.
struct TensorView {
    TensorData data;
    int64_t count = 0;
};

// A new tensor and the memory the engine writes its values into.
struct OutputTensor {
    pybind11::object tensor;
    TensorData data;
};

// The engine reads input values from host memory in every build and mode (its GPU modes copy them
// to the device themselves), so a GPU engine's CUDA tensor is read through a host copy that torch
// makes; the copy is complete when torch returns. Outputs are written where the engine works: by
// the device in the GPU modes, into a tensor on the engine's device.
inline TensorTarget engine_memory(const TensorTarget& target) { return {false, 0, target.slot_count, false}; }
// The prepared tensor itself, or its host copy for a GPU target.
pybind11::object in_engine_memory(pybind11::object prepared, const TensorTarget& target);

// "The input must be a PyTorch tensor.", "The input tensor's device type does not match the engine
// mode." or "The input tensor is on a different CUDA device than the engine." (runtime errors).
void check_tensor(pybind11::handle tensor, const TensorTarget& target);
// check_tensor, then "The input tensor must be 2-dimensional." or "The input tensor must be of
// shape (n, n)." with n the slot count.
void check_square_tensor(pybind11::handle tensor, const TensorTarget& target);
// The tensor as float64 (real dtypes) or complex128 (complex dtypes), with any conjugate or
// negative bit resolved into its memory, contiguous, on its device;
// "Unsupported tensor dtype: <dtype>" for any other dtype.
pybind11::object prepare_tensor(pybind11::handle tensor);
// Whether prepare_tensor and in_engine_memory copy the tensor: another dtype, a view that is not one
// block, a conjugate or negative bit, or a device tensor of a GPU engine.
bool tensor_is_copied(pybind11::handle tensor, const TensorTarget& target);
// The tensor's first `count` elements (fewer than it holds) in row-major order, as a one-dimensional
// tensor: a view where torch can make one, else a copy of those elements only, never of the whole.
pybind11::object first_elements(pybind11::handle tensor, int64_t count);
// The prepared tensor's memory. Everything is read through torch's base tensor type with
// __torch_function__ handling off, so no subclass or mode can substitute its own answers, and the
// block of count elements is checked to lie inside the tensor's storage, on the target's device,
// and to hold the values themselves ("The input tensor's memory does not hold its values." for a
// conjugate or negative view).
TensorView read_tensor(pybind11::handle prepared, const TensorTarget& target);
// torch.empty(count) of complex128 or float64 on the target's device ("cpu", or "cuda:<id>" for
// GPU engines), checked as read_tensor checks its input.
OutputTensor empty_tensor(int64_t count, bool complex, const TensorTarget& target);

}  // namespace ostrel::fhe
