// The GLEngine method families and what their bindings share: the array arguments turned into
// engine vectors of one block, and decoded vectors turned into arrays of the engine's shape.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/python/array_conversion.h"
#include "ostrel/python/gl/gl_engine_handle.h"
#include "ostrel/python/method_docs.h"

namespace ostrel::fhe {

using GLEngineClass = pybind11::class_<GLEngineHandle>;

// Registered in this order by register_gl_bindings (the properties slot_count, shape and max_level
// go between and after them); each name's overloads in the order pybind11 tries them.
void register_gl_engine_constructors(GLEngineClass& cls);  // the two __init__ forms
void register_gl_key_methods(GLEngineClass& cls);          // create_secret_key ... create_rotation_key
void register_gl_codec_methods(GLEngineClass& cls);        // encode, decode, encrypt, decrypt, decrypt_to_plaintext
void register_gl_text_methods(GLEngineClass& cls);         // level_down, clone, add, subtract, conjugate ... roll
void register_gl_product_methods(GLEngineClass& cls);      // hadamard_multiply ... evaluate_polynomial

// The array's elements in row-major order, then zeros up to one block of slot_count values. An
// array of more values than a block is refused by every engine operation on its length alone, before
// any value is read: it becomes slot_count + 1 zeros instead of a copy, so an input of any size (2^31
// values or more too) is refused with the operation's own message at the cost of one block.
std::vector<double> block_values(const RealArray& array, int64_t slot_count);
std::vector<std::complex<double>> block_values(const ComplexArray& array, int64_t slot_count);

// The array's elements in row-major order, as many as it has (polynomial coefficients; a 0-d array
// is one coefficient).
std::vector<double> all_values(const RealArray& array);
// An operand of a sum, difference or Hadamard product: a block as block_values gives it, or for a
// 0-d array (a scalar, as in numpy) the value in every slot. block_values takes a 0-d array as a
// vector of one value, as numpy flattens it: encoding, encryption and matrices take vectors.
std::vector<double> operand_values(const RealArray& array, int64_t slot_count);
std::vector<std::complex<double>> operand_values(const ComplexArray& array, int64_t slot_count);

// A new array of the engine's shape (depth count, n, n) holding the decoded block.
DecodedArray block_to_numpy(const std::vector<double>& values, const GLEngineHandle& handle);
DecodedArray block_to_numpy(const std::vector<std::complex<double>>& values, const GLEngineHandle& handle);

}  // namespace ostrel::fhe

namespace ostrel::fhe {

// A method that hands its converted arguments unchanged to one engine operation, under the lock rule
// of its family. A returned object is new and goes to Python, which owns it.
template <CallFamily Family, class Result, class... Args>
auto gl_operation(Result (MorvoEngine::*operation)(Args...)) {
    return [operation](GLEngineHandle& handle, Args... args) -> Result {
        return handle.call<Family>([&](MorvoEngine& engine) -> Result { return (engine.*operation)(args...); });
    };
}

// A key, text or array argument: None never matches it.
inline pybind11::arg object_arg(const char* name) { return pybind11::arg(name).none(false); }

// The array forms of a sum, difference or Hadamard product: the ciphertext first, then the array
// first. operation(engine, ciphertext, values, array_first) is the engine call.
template <class Array, class Operation>
void register_array_operand_forms(GLEngineClass& cls, const char* name, Operation operation) {
    cls.def(
        name,
        [operation](GLEngineHandle& handle, const Ciphertext4D& ciphertext, const Array& array) {
            const auto values = operand_values(array, handle.slot_count());
            return handle.call<CallFamily::arithmetic>(
                [&](MorvoEngine& engine) { return operation(engine, ciphertext, values, false); });
        },
        gl_method_doc(cls, name), object_arg("ciphertext"), pybind11::arg("array"));
    cls.def(
        name,
        [operation](GLEngineHandle& handle, const Array& array, const Ciphertext4D& ciphertext) {
            const auto values = operand_values(array, handle.slot_count());
            return handle.call<CallFamily::arithmetic>(
                [&](MorvoEngine& engine) { return operation(engine, ciphertext, values, true); });
        },
        gl_method_doc(cls, name), pybind11::arg("array"), object_arg("ciphertext"));
}

}  // namespace ostrel::fhe
