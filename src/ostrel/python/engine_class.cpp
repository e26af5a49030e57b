// Engine: the Python face of a CKKS engine. The class holds an EngineHandle; its methods are
// registered by family (engine_*_methods.cpp), each name's overloads in the order pybind11 tries
// them, and its properties last.

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "build_hash.h"  // generated: OSTREL_BUILD_HASH
#include "ostrel/ckks/engine/memory_check.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// Fixed when the module is built: a short commit hash and the date, e.g. "1a2b3c4 (2025-01-31)".
constexpr const char* build_hash = OSTREL_BUILD_HASH;

}  // namespace

int engine_count(int64_t count) {
    if (count > std::numeric_limits<int>::max()) {
        throw std::overflow_error("The input holds more values than an engine call takes (" + std::to_string(count) +
                                  ").");
    }
    return static_cast<int>(count);
}

bool any_non_finite(const double* values, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return true;
    return false;
}

bool any_non_finite(const std::complex<double>* values, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i].real()) || !std::isfinite(values[i].imag())) return true;
    return false;
}

bool tensor_has_non_finite(py::handle tensor) {
    return !py::module_::import("torch").attr("isfinite")(tensor).attr("all")().cast<bool>();
}

py::object non_finite_tensor_like(py::handle tensor) {
    const py::module_ torch = py::module_::import("torch");
    const bool complex = tensor.attr("is_complex")().cast<bool>();
    return tensor.attr("new_full")(py::make_tuple(1), std::numeric_limits<double>::quiet_NaN(),
                                   py::arg("dtype") = torch.attr(complex ? "complex128" : "float64"));
}

bool is_non_finite_refusal(const std::exception& error) {
    const std::string_view text = error.what();
    constexpr std::string_view sentence = ": the input values must be finite.";
    return text.size() > sentence.size() && text.substr(text.size() - sentence.size()) == sentence;
}

py::object broadcast_scalar_tensor(EngineHandle& handle, py::handle tensor, int64_t units) {
    check_tensor(tensor, handle.tensor_target());
    if (tensor.attr("dim")().cast<int>() != 0) return py::reinterpret_borrow<py::object>(tensor);
    return tensor.attr("reshape")(1).attr("expand")(units * handle.slot_count());
}

void check_units_fit_memory(const char* what, int64_t value_count, int64_t slot_count, int64_t units,
                            int64_t unit_bytes) {
    // In doubles: the product may not fit 64 bits.
    check_fits_memory(std::string(what) + " " + std::to_string(value_count) + " values makes " +
                          std::to_string(units) + " units of " + std::to_string(slot_count) + " slots",
                      static_cast<double>(units) * static_cast<double>(unit_bytes));
}

void register_engine_class(py::module_& module) {
    EngineClass cls(module, "Engine");
    register_engine_constructors(cls);
    register_key_methods(cls);
    register_encoding_methods(cls);
    register_matrix_encoding_methods(cls);
    register_decoding_methods(cls);
    register_encryption_methods(cls);
    register_arithmetic_methods(cls);
    register_matrix_product_methods(cls);
    register_imaginary_and_relinearization_methods(cls);
    register_rotation_methods(cls);
    register_level_methods(cls);
    register_bootstrap_methods(cls);
    register_polynomial_methods(cls);
    register_file_methods(cls);
    register_byte_methods(cls);
    register_device_methods(cls);
    cls.def_property_readonly("build_hash", [](const EngineHandle&) { return std::string(build_hash); });
    cls.def_property_readonly("slot_count", [](const EngineHandle& handle) { return handle.slot_count(); });
    cls.def_property_readonly("max_level", [](const EngineHandle& handle) { return handle.max_level(); });
}

}  // namespace ostrel::fhe
