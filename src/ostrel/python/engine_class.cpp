// Engine: the Python face of a CKKS engine. The class holds an EngineHandle; its methods are
// registered by family (engine_*_methods.cpp), each name's overloads in the order pybind11 tries
// them, and its properties last.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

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

void check_tensor_copy(EngineHandle& handle, py::handle tensor, const char* what, int64_t polynomials) {
    const TensorTarget target = handle.tensor_target();
    check_tensor(tensor, target);
    if (!tensor_is_copied(tensor, target)) return;
    const int64_t count = tensor.attr("numel")().cast<int64_t>();
    engine_count(count);
    handle.check_new_units(what, count, polynomials);
}

py::object arithmetic_tensor(EngineHandle& handle, py::handle tensor, int64_t units) {
    check_tensor(tensor, handle.tensor_target());
    const int64_t slots = units * handle.slot_count();
    if (tensor.attr("dim")().cast<int>() == 0) return tensor.attr("reshape")(1).attr("expand")(slots);
    if (tensor.attr("numel")().cast<int64_t>() <= slots) return py::reinterpret_borrow<py::object>(tensor);
    return first_elements(tensor, slots + 1);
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
