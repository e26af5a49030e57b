/*
 * Takes PyTorch tensors to the raw element blocks that the engine reads and creates the output
 * tensors that it writes. A tensor is first checked for type and device, then prepare_tensor makes
 * it a contiguous float64 or complex128 tensor holding its real values. read_tensor accepts
 * nothing else and yields a bare pointer and a count, so the prepared tensor must stay referenced
 * while the view is in use. Output tensors pass through the same block check before their pointer
 * is handed out. No state is kept between calls, and torch is reached through the interpreter's
 * module table.
 */
#include "ostrel/python/tensor_conversion.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace py = pybind11;
using namespace pybind11::literals;

namespace ostrel::fhe {

namespace {

// dtype texts converted to float64; the real set is tested before the complex one.
constexpr std::string_view real_dtype_names[] = {
    "torch.bool",
    "torch.uint8",
    "torch.int8",
    "torch.float8_e4m3fn",
    "torch.float8_e5m2",
    "torch.float8_e4m3fnuz",
    "torch.float8_e5m2fnuz",
    "torch.float8_e8m0fnu",
    "torch.uint16",
    "torch.int16",
    "torch.short",
    "torch.float16",
    "torch.bfloat16",
    "torch.half",
    "torch.uint32",
    "torch.int32",
    "torch.int",
    "torch.float32",
    "torch.float",
    "torch.uint64",
    "torch.int64",
    "torch.long",
    "torch.float64",
    "torch.double",
};
// dtype texts converted to complex128.
constexpr std::string_view complex_dtype_names[] = {"torch.complex64", "torch.cfloat", "torch.complex128",
                                                    "torch.cdouble"};

template <size_t N>
bool contains(const std::string_view (&names)[N], std::string_view name) {
    // The whole text must match: "torch.float" and "torch.float64" are separate entries, and
    // neither covers the other.
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string text_of(py::handle object) { return py::str(object).cast<std::string>(); }

// pybind11 turns this exception into a Python RuntimeError, whereas refuse_tensor raises a
// TypeError.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// In CPU mode only the device type is compared; target.device_id plays a part only for a GPU
// target.
void check_device(const std::string& type, const py::object& device, const TensorTarget& target) {
    if (target.gpu) {
        if (type != "cuda") fail("The input tensor's device type does not match the engine mode.");
        // The type is tested before this because the index of a CPU device is None, which would
        // fail the cast instead of giving the message above.
        if (device.attr("index").cast<int64_t>() != target.device_id) {
            fail("The input tensor is on a different CUDA device than the engine.");
        }
    } else if (type != "cpu") {
        fail("The input tensor's device type does not match the engine mode.");
    }
}

// Turns __torch_function__ handling (tensor subclasses and modes) off for its lifetime.
class TorchFunctionOff {
public:
    // If __enter__ throws, the destructor doesn't run, so __exit__ is never called for a guard
    // that was not entered.
    explicit TorchFunctionOff(const py::module_& torch) : guard_(torch.attr("_C").attr("DisableTorchFunction")()) {
        guard_.attr("__enter__")();
    }
    // A copy would call __exit__ a second time for a single __enter__.
    TorchFunctionOff(const TorchFunctionOff&) = delete;
    TorchFunctionOff& operator=(const TorchFunctionOff&) = delete;
    ~TorchFunctionOff() {
        try {
            guard_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& error) {
            // An exception must not leave a destructor, least of all while another one is
            // unwinding, so a Python error is reported as unraisable and dropped.
            error.discard_as_unraisable(__func__);
        }
    }

private:
    py::object guard_;
};

constexpr const char* input_block_message = "The input tensor's memory is not a contiguous block of its storage.";

// The tensor's element block, read through torch's own tensor type and checked against its
// storage. Throws the input messages of this file.
TensorView checked_block(const py::module_& torch, py::handle tensor, const TensorTarget& target) {
    TorchFunctionOff torch_function_off(torch);
    const py::object base = torch.attr("_C").attr("TensorBase");
    if (!PyObject_TypeCheck(tensor.ptr(), reinterpret_cast<PyTypeObject*>(base.ptr()))) {
        fail("The input must be a PyTorch tensor.");
    }
    // The getters come from TensorBase and are applied to the tensor by hand, so a subclass that
    // redefines device, dtype or a method used below cannot alter what is read here.
    const py::object device = base.attr("device").attr("__get__")(tensor);
    check_device(text_of(device.attr("type")), device, target);

    const std::string dtype = text_of(base.attr("dtype").attr("__get__")(tensor));
    const bool complex = dtype == "torch.complex128";
    if (!complex && dtype != "torch.float64") throw std::runtime_error("Unsupported tensor dtype: " + dtype);
    const int64_t element_size = complex ? 16 : 8;

    if (!base.attr("is_contiguous")(tensor).cast<bool>()) fail(input_block_message);
    // Memory behind a conjugate or negative bit is not the tensor's values.
    if (base.attr("is_conj")(tensor).cast<bool>() || base.attr("is_neg")(tensor).cast<bool>()) {
        fail("The input tensor's memory does not hold its values.");
    }
    // The pointer type is picked from the dtype's text, so the width torch reports has to agree
    // with it: 8 bytes for float64, 16 for complex128.
    if (base.attr("element_size")(tensor).cast<int64_t>() != element_size) fail(input_block_message);
    const int64_t count = base.attr("numel")(tensor).cast<int64_t>();
    const auto address = base.attr("data_ptr")(tensor).cast<uint64_t>();
    const py::object storage = base.attr("untyped_storage")(tensor);
    const py::object storage_base = torch.attr("_C").attr("StorageBase");
    const auto storage_address = storage_base.attr("data_ptr")(storage).cast<uint64_t>();
    const auto storage_bytes = storage_base.attr("nbytes")(storage).cast<uint64_t>();

    // Bounds the count before it is multiplied: with 16-byte elements anything above 2^59 - 1
    // would overflow int64_t.
    if (count < 0 || count > std::numeric_limits<int64_t>::max() / element_size) fail(input_block_message);
    const auto bytes = static_cast<uint64_t>(count * element_size);
    // An empty tensor may have a null data pointer and nothing of it is read, so the address tests
    // apply only when there are bytes.
    if (bytes > 0) {
        if (address < storage_address || address % alignof(double) != 0) fail(input_block_message);
        const uint64_t offset = address - storage_address;
        // Compared by subtraction because offset + bytes could wrap around. With 80 bytes of
        // storage and an offset of 16, up to 64 bytes pass, which is 8 doubles.
        if (offset > storage_bytes || bytes > storage_bytes - offset) fail(input_block_message);
    }
    TensorView view;
    view.count = count;
    if (complex) {
        view.data = reinterpret_cast<std::complex<double>*>(static_cast<uintptr_t>(address));
    } else {
        view.data = reinterpret_cast<double*>(static_cast<uintptr_t>(address));
    }
    return view;
}

}  // namespace

bool is_pytorch_tensor(py::handle source) noexcept {
    // Looks torch up in sys.modules rather than importing it: while it has not been imported
    // there, the answer is simply no.
    PyObject* torch = PyDict_GetItemString(PyImport_GetModuleDict(), "torch");  // borrowed
    if (torch == nullptr) return false;
    PyObject* tensor_type = PyObject_GetAttrString(torch, "Tensor");
    const int is_tensor = tensor_type == nullptr ? -1 : PyObject_IsInstance(source.ptr(), tensor_type);
    Py_XDECREF(tensor_type);
    // A failed attribute lookup or instance test counts as "not a tensor", and its Python error
    // must be cleared so that it does not surface in a later call.
    if (is_tensor < 0) PyErr_Clear();
    return is_tensor == 1;
}

// Never returns. For a method named "f" the text points to "f_pytorch_tensor".
void refuse_tensor(const char* method) {
    throw py::type_error(std::string(method) +
                         " takes numpy arrays and sequences of numbers; for a PyTorch tensor, use " + method +
                         "_pytorch_tensor.");
}

void check_tensor(py::handle tensor, const TensorTarget& target) {
    const py::module_ torch = py::module_::import("torch");
    const int is_tensor = PyObject_IsInstance(tensor.ptr(), torch.attr("Tensor").ptr());
    if (is_tensor < 0) throw py::error_already_set();
    if (is_tensor == 0) fail("The input must be a PyTorch tensor.");
    const py::object device = tensor.attr("device");
    check_device(text_of(device.attr("type")), device, target);
}

void check_square_tensor(py::handle tensor, const TensorTarget& target) {
    check_tensor(tensor, target);
    // The dimension is tested first, since shape[1] does not exist for a 1-dimensional tensor.
    if (tensor.attr("dim")().cast<int64_t>() != 2) fail("The input tensor must be 2-dimensional.");
    const py::object shape = tensor.attr("shape");
    const auto rows = shape[py::int_(0)].cast<int64_t>();
    const auto columns = shape[py::int_(1)].cast<int64_t>();
    if (rows != target.slot_count || columns != target.slot_count) {
        const std::string n = std::to_string(target.slot_count);
        throw std::runtime_error("The input tensor must be of shape (" + n + ", " + n + ").");
    }
}

// Each step returns the tensor itself when it has nothing to do, so a contiguous float64 input
// comes back sharing the caller's memory. Integers beyond 2^53 are rounded on the way to float64:
// 2^53 + 1 becomes 2^53.
py::object prepare_tensor(py::handle tensor) {
    const py::module_ torch = py::module_::import("torch");
    const std::string name = text_of(tensor.attr("dtype"));
    py::object converted;
    if (contains(real_dtype_names, name)) {
        converted = tensor.attr("to")(torch.attr("float64"));
    } else if (contains(complex_dtype_names, name)) {
        converted = tensor.attr("to")(torch.attr("complex128"));
    } else {
        throw std::runtime_error("Unsupported tensor dtype: " + name);
    }
    // A conjugate or negative view only sets a bit on the tensor; its memory holds the values
    // unconjugated or unnegated, and the engine reads that memory.
    return converted.attr("resolve_conj")().attr("resolve_neg")().attr("contiguous")();
}

// Mirrors the steps of prepare_tensor and must change with them: false means that the engine would
// work on the caller's own memory. A float32 tensor gives true because of its dtype, a transposed
// float64 matrix because it is not contiguous.
bool tensor_is_copied(py::handle tensor, const TensorTarget& target) {
    if (target.gpu) return true;
    const std::string dtype = text_of(tensor.attr("dtype"));
    if (dtype != "torch.float64" && dtype != "torch.complex128") return true;
    return !tensor.attr("is_contiguous")().cast<bool>() || tensor.attr("is_conj")().cast<bool>() ||
           tensor.attr("is_neg")().cast<bool>();
}

// Takes elements in row-major order. For shape (2, 3, 4) and count 17 a row has 12 elements, so
// whole is 1 and rest is 5; the call on tensor[1], of shape (3, 4), then takes one row of 4 and 1
// element of the next. With two or more dimensions the tensor must have elements and count must be
// positive, since the sizes are divisors and torch.cat needs at least one part.
py::object first_elements(py::handle tensor, int64_t count) {
    if (tensor.attr("dim")().cast<int64_t>() <= 1) return tensor.attr("reshape")(-1)[py::slice(0, count, 1)];
    // Whole leading rows, then the first elements of the next row, each copied only as far as taken.
    const auto rows = py::cast<int64_t>(tensor.attr("shape")[py::int_(0)]);
    const int64_t row = tensor.attr("numel")().cast<int64_t>() / rows;
    const int64_t whole = count / row;
    const int64_t rest = count % row;
    py::list parts;
    if (whole > 0) parts.append(tensor[py::slice(0, whole, 1)].attr("reshape")(-1));
    if (rest > 0) parts.append(first_elements(tensor[py::int_(whole)], rest));
    // A single part is returned without torch.cat, which would copy it once more.
    if (parts.size() == 1) return parts[0];
    return py::module_::import("torch").attr("cat")(parts);
}

TensorView read_tensor(py::handle prepared, const TensorTarget& target) {
    return checked_block(py::module_::import("torch"), prepared, target);
}

py::object in_engine_memory(py::object prepared, const TensorTarget& target) {
    if (!target.gpu) return prepared;
    return prepared.attr("to")("cpu");
}

// The elements are uninitialised until the engine writes them. The returned tensor owns the memory
// behind the pointer, so it has to outlive the writing.
OutputTensor empty_tensor(int64_t count, bool complex, const TensorTarget& target) {
    const py::module_ torch = py::module_::import("torch");
    const std::string device = target.gpu ? "cuda:" + std::to_string(target.device_id) : std::string("cpu");
    py::object tensor =
        torch.attr("empty")(count, "dtype"_a = torch.attr(complex ? "complex128" : "float64"), "device"_a = device);
    // torch.empty is reachable by __torch_function__ modes; what the engine writes into must be
    // exactly the block asked for.
    TensorView view;
    try {
        view = checked_block(torch, tensor, target);
    } catch (const std::runtime_error&) {
        // The messages of checked_block speak of an input tensor, so they are replaced by one
        // about the output.
        fail("The output tensor does not match the requested dtype, size and device.");
    }
    // checked_block accepts either dtype and any size that fits the storage, so the requested
    // count and kind are compared here.
    if (view.count != count || std::holds_alternative<std::complex<double>*>(view.data) != complex) {
        fail("The output tensor does not match the requested dtype, size and device.");
    }
    return {std::move(tensor), view.data};
}

}  // namespace ostrel::fhe
