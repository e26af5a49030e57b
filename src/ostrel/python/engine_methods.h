// The Engine method families and the pieces their bindings share: direct bindings of engine
// operations, the element count an engine call takes, and the input path of tensor methods.
#pragma once

#include <complex>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/ckks/engine/memory_check.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_handle.h"
#include "ostrel/python/tensor_conversion.h"

namespace ostrel::fhe {

using EngineClass = pybind11::class_<EngineHandle>;

// Registered in this order by register_engine_class; each registers its names, each name's
// overloads in the order pybind11 tries them.
void register_engine_constructors(EngineClass& cls);      // the four __init__ forms
void register_key_methods(EngineClass& cls);              // create_secret_key ... create_multiparty_rotation_key
void register_encoding_methods(EngineClass& cls);         // encode ... encode_pytorch_tensor_to_light_plaintext
void register_matrix_encoding_methods(EngineClass& cls);  // encode_to_plain_matrix ... (tensor, light)
void register_decoding_methods(EngineClass& cls);         // decode, decode_to_pytorch_tensor
void register_encryption_methods(EngineClass& cls);       // encrypt ... multiparty_decrypt_to_plaintext
void register_arithmetic_methods(EngineClass& cls);       // add ... multiply_pytorch_tensor
void register_matrix_product_methods(EngineClass& cls);   // multiply_matrix, multiply_pytorch_tensor_matrix
void register_imaginary_and_relinearization_methods(EngineClass& cls);  // multiply_imaginary_integer, relinearize
void register_rotation_methods(EngineClass& cls);                       // conjugate ... roll_many
void register_level_methods(EngineClass& cls);                          // rescale ... clone
void register_bootstrap_methods(EngineClass& cls);                      // bootstrap ... mod_raise
void register_polynomial_methods(EngineClass& cls);                     // make_power_basis ... sum, vstack
void register_file_methods(EngineClass& cls);                           // read_secret_key ... write_light_plain_matrix
void register_byte_methods(EngineClass& cls);    // serialize_secret_key ... deserialize_light_plain_matrix
void register_device_methods(EngineClass& cls);  // to_cpu, to_cuda (each class, without and with a Stream), sync

// A method that hands its converted arguments unchanged to one engine operation, under the lock
// rule of its family. A returned object is new and goes to Python, which owns it.
template <CallFamily Family, class Result, class... Args>
auto engine_operation(Result (AbstractEngine::*operation)(Args...)) {
    return [operation](EngineHandle& handle, Args... args) -> Result {
        return handle.call<Family>([&](AbstractEngine& engine) -> Result { return (engine.*operation)(args...); });
    };
}

// The signed 32-bit value count of the engine's buffer forms; std::overflow_error (OverflowError)
// for a count that does not fit.
int engine_count(int64_t count);

// Whether any of the values is a NaN or an infinity.
bool any_non_finite(const double* values, int64_t count);
bool any_non_finite(const std::complex<double>* values, int64_t count);
template <class T>
bool any_non_finite(const std::vector<T>& values) {
    return any_non_finite(values.data(), static_cast<int64_t>(values.size()));
}
// The same for a tensor's values, read by torch.
bool tensor_has_non_finite(pybind11::handle tensor);

// A one-element tensor holding a NaN on the tensor's device, float64 or complex128 as the tensor
// prepares to: a stand-in for it (see check_new_units_after_engine_checks).
pybind11::object non_finite_tensor_like(pybind11::handle tensor);

// Whether an engine error is the refusal of a non-finite value (the engine's value check).
bool is_non_finite_refusal(const std::exception& error);

// The MemoryError of EngineHandle::check_new_units, raised only after the engine's own checks of the
// call (its key, its level), so that a huge input with a wrong level gets the level's error. When the
// units plainly exceed memory, `stand_in()` runs the engine operation of the call on one non-finite
// value in place of the values: the engine checks its key and level first and then refuses that
// value before it reserves anything. Any other error of that call is the call's own and propagates;
// so does the value refusal when the real values hold a non-finite one too (`non_finite()`), as the
// call would stop there as well. Only then comes the MemoryError. Inputs that fit cost nothing here.
template <class StandIn, class NonFinite>
void check_new_units_after_engine_checks(EngineHandle& handle, const char* what, int64_t value_count,
                                         int64_t polynomials, StandIn&& stand_in, NonFinite&& non_finite) {
    std::optional<MemoryRefusal> refusal;
    try {
        handle.check_new_units(what, value_count, polynomials);
        return;
    } catch (const MemoryRefusal& error) {
        refusal.emplace(error);
    }
    try {
        // Never reached with the engine's checks as they are; what it made is freed.
        using Made = std::remove_pointer_t<decltype(stand_in())>;
        const std::unique_ptr<Made> made(stand_in());
    } catch (const std::exception& error) {
        if (!is_non_finite_refusal(error) || non_finite()) throw;
    }
    throw *refusal;
}

// A 0-d tensor operand of arithmetic as a scalar: the same value in every slot of `units` units
// (a view, not a copy); any other object unchanged.
pybind11::object broadcast_scalar_tensor(EngineHandle& handle, pybind11::handle tensor, int64_t units);

// The input path of a tensor method: check the tensor against the engine, prepare it, read its
// memory, then call operation(engine, element pointer, count) with the float64 or complex128
// pointer. The engine reads the tensor in place, so the interpreter lock stays held and the
// prepared tensor stays referenced until the call has returned.
template <class Operation>
auto with_input_tensor(EngineHandle& handle, pybind11::handle tensor, Operation&& operation) {
    const TensorTarget target = handle.tensor_target();
    check_tensor(tensor, target);
    const pybind11::object prepared = in_engine_memory(prepare_tensor(tensor), target);
    const TensorView view = read_tensor(prepared, engine_memory(target));
    const int count = engine_count(view.count);
    return handle.call<CallFamily::tensor>([&](AbstractEngine& engine) {
        return std::visit([&](auto* data) { return operation(engine, data, count); }, view.data);
    });
}

}  // namespace ostrel::fhe
