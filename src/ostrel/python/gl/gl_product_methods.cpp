// Hadamard and matrix products, scalar products and polynomial evaluation of GLEngine. The engine
// does every operand check; the bindings convert arrays and swap the operands of the array-first
// Hadamard products (the product is the ciphertext-first operation in either order; a matrix product
// keeps its written order). The engine works with the interpreter lock released.
#include <complex>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/python/gl/gl_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/strict_float.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using E = MorvoEngine;
using C = Ciphertext4D;
using P = Plaintext4D;
using Complex = std::complex<double>;
// Used by the products in this file; evaluate_polynomial names a family of its own.
constexpr CallFamily family = CallFamily::arithmetic;

// Value has to be the element type that block_values returns for Array: double for RealArray,
// std::complex<double> for ComplexArray. A wrong pair does not compile, as the two vector types do
// not convert to each other. These forms do not use register_array_operand_forms because they take
// a key and fill the block differently.
template <class Array, class Value>
void register_matrix_array_forms(GLEngineClass& cls) {
    cls.def(
        "matrix_multiply",
        [](GLEngineHandle& handle, const C& ciphertext, const Array& array, const QuadToDuoKey4D& key) {
            // block_values and not operand_values: a 0-d array is one matrix entry here, not a
            // value for all slots. With 4 slots, a 0-d 3.0 becomes 3, 0, 0, 0.
            const std::vector<Value> values = block_values(array, handle.slot_count());
            return handle.call<family>([&](E& engine) { return engine.matrix_multiply(ciphertext, values, key); });
        },
        gl_method_doc(cls, "matrix_multiply"), object_arg("ciphertext"), py::arg("array"),
        object_arg("matrix_multiplication_key"));
    // The array-first form passes the values first to the engine too, since A times B and B times
    // A are different matrices.
    cls.def(
        "matrix_multiply",
        [](GLEngineHandle& handle, const Array& array, const C& ciphertext, const QuadToDuoKey4D& key) {
            const std::vector<Value> values = block_values(array, handle.slot_count());
            return handle.call<family>([&](E& engine) { return engine.matrix_multiply(values, ciphertext, key); });
        },
        gl_method_doc(cls, "matrix_multiply"), py::arg("array"), object_arg("ciphertext"),
        object_arg("matrix_multiplication_key"));
}

}  // namespace

// Each name has its text operands registered before its array operands, and the real array forms
// before the complex ones, so real data is handed over as float64. Reordering the blocks changes
// which overload pybind11 tries first.
void register_gl_product_methods(GLEngineClass& cls) {
    // Among the Hadamard forms, only the product of two ciphertexts takes a key; those with a
    // plaintext or an array take none.
    cls.def("hadamard_multiply",
            gl_operation<family>(py::overload_cast<const C&, const C&, const TrioToDuoKey4D&>(&E::hadamard_multiply)),
            gl_method_doc(cls, "hadamard_multiply"), object_arg("ciphertext1"), object_arg("ciphertext2"),
            object_arg("hadamard_multiplication_key"));
    cls.def("hadamard_multiply", gl_operation<family>(py::overload_cast<const C&, const P&>(&E::hadamard_multiply)),
            gl_method_doc(cls, "hadamard_multiply"), object_arg("ciphertext"), object_arg("plaintext"));
    cls.def("hadamard_multiply", gl_operation<family>(py::overload_cast<const P&, const C&>(&E::hadamard_multiply)),
            gl_method_doc(cls, "hadamard_multiply"), object_arg("plaintext"), object_arg("ciphertext"));
    // The unnamed bool is the array_first flag, which can be ignored because slots are multiplied
    // one by one and 2 * 3 equals 3 * 2. The generic values parameter lets the same lambda take
    // real and complex vectors.
    const auto product = [](E& engine, const C& ciphertext, const auto& values, bool) {
        return engine.hadamard_multiply(ciphertext, values);
    };
    register_array_operand_forms<RealArray>(cls, "hadamard_multiply", product);
    register_array_operand_forms<ComplexArray>(cls, "hadamard_multiply", product);

    // Unlike the Hadamard forms, all matrix forms take the key, also those with a plaintext or an
    // array operand.
    cls.def("matrix_multiply",
            gl_operation<family>(py::overload_cast<const C&, const C&, const QuadToDuoKey4D&>(&E::matrix_multiply)),
            gl_method_doc(cls, "matrix_multiply"), object_arg("ciphertext1"), object_arg("ciphertext2"),
            object_arg("matrix_multiplication_key"));
    cls.def("matrix_multiply",
            gl_operation<family>(py::overload_cast<const C&, const P&, const QuadToDuoKey4D&>(&E::matrix_multiply)),
            gl_method_doc(cls, "matrix_multiply"), object_arg("ciphertext"), object_arg("plaintext"),
            object_arg("matrix_multiplication_key"));
    // Has its own engine overload, so the plaintext stays the left factor.
    cls.def("matrix_multiply",
            gl_operation<family>(py::overload_cast<const P&, const C&, const QuadToDuoKey4D&>(&E::matrix_multiply)),
            gl_method_doc(cls, "matrix_multiply"), object_arg("plaintext"), object_arg("ciphertext"),
            object_arg("matrix_multiplication_key"));
    register_matrix_array_forms<RealArray, double>(cls);
    register_matrix_array_forms<ComplexArray, Complex>(cls);

    // Float constants first: StrictFloat takes no int in the first pass, so multiply(c, 2) reaches
    // the integer forms, which keep the level, and multiply(c, 2.0) the double forms, which drop one.
    cls.def(
        "multiply",
        [](GLEngineHandle& handle, const C& ciphertext, StrictFloat constant) {
            // Passing constant.value, a double, selects the engine's double overload; the
            // wrapper's only task is to steer the overload choice in Python.
            return handle.call<family>([&](E& engine) { return engine.multiply(ciphertext, constant.value); });
        },
        gl_method_doc(cls, "multiply"), object_arg("ciphertext"), py::arg("constant"));
    cls.def(
        "multiply",
        [](GLEngineHandle& handle, StrictFloat constant, const C& ciphertext) {
            return handle.call<family>([&](E& engine) { return engine.multiply(constant.value, ciphertext); });
        },
        gl_method_doc(cls, "multiply"), py::arg("constant"), object_arg("ciphertext"));
    // pybind11's integer conversion refuses a Python float, so 2.5 cannot reach this form and be
    // cut to 2.
    cls.def("multiply", gl_operation<family>(py::overload_cast<const C&, int64_t>(&E::multiply)),
            gl_method_doc(cls, "multiply"), object_arg("ciphertext"), py::arg("constant"));
    cls.def("multiply", gl_operation<family>(py::overload_cast<int64_t, const C&>(&E::multiply)),
            gl_method_doc(cls, "multiply"), py::arg("constant"), object_arg("ciphertext"));

    // Real coefficients, constant term first; complex ones match no form (a cast would drop their
    // imaginary parts).
    cls.def(
        "evaluate_polynomial",
        [](GLEngineHandle& handle, const C& ciphertext, const RealArray& coefficients, const TrioToDuoKey4D& key) {
            // The coefficients keep their own count. Padding them to a block, as block_values
            // does, would turn the three coefficients 1, 0, 2 of 1 + 2x^2 into a polynomial with
            // as many coefficients as the engine has slots.
            const std::vector<double> values = all_values(coefficients);
            return handle.call<CallFamily::polynomial>(
                [&](E& engine) { return engine.evaluate_polynomial(ciphertext, values, key); });
        },
        gl_method_doc(cls, "evaluate_polynomial"), object_arg("ciphertext"), py::arg("coefficients"),
        object_arg("hadamard_multiplication_key"));
}

}  // namespace ostrel::fhe
