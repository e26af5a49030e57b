// The Engine method families and the pieces their bindings share: direct bindings of engine
// operations, the element count an engine call takes, and the input path of tensor methods.
#pragma once

#include <complex>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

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

// Before a tensor of values is copied to be encoded or encrypted (converted to float64 or
// complex128, gathered out of a view, brought to the host): OverflowError when its count does not
// fit an engine call, MemoryError when the units it makes plainly exceed memory. Such a copy comes
// before the engine's own checks, which read the values; a tensor read in place is left to them.
void check_tensor_copy(EngineHandle& handle, pybind11::handle tensor, const char* what, int64_t polynomials);

// A tensor operand of arithmetic with a ciphertext of `units` units: a 0-d tensor is a scalar, the
// same value in every slot (a view, not a copy); a tensor of more values than the units hold is cut
// to its first units x slot count + 1 values, which the engine refuses as too long just as it would
// the whole, without a copy of a view of billions of elements; any other tensor unchanged.
pybind11::object arithmetic_tensor(EngineHandle& handle, pybind11::handle tensor, int64_t units);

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
