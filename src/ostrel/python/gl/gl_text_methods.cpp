// Levels, copies, sums, differences, conjugation, transposition and rolls of GLEngine. The engine
// does every operand check; the bindings convert arrays, swap the operands of the array-first sums
// (a sum is the ciphertext-first operation in either order) and choose the rotation by axis. The
// engine works with the interpreter lock released.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/python/gl/gl_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using E = MorvoEngine;
using C = Ciphertext4D;
using P = Plaintext4D;

// Axis 0 runs over the depth, 1 over the width slots, 2 over the height slots.
void check_axis(int32_t axis) {
    // Negative axes do not count from the end as they do in numpy: -1 is refused, not read as 2.
    if (axis < 0 || axis > 2) throw std::runtime_error("Not supported axis.");
}

}  // namespace

// The families have to be constexpr: they are template arguments, and the roll lambdas use
// rotation without capturing it.
void register_gl_text_methods(GLEngineClass& cls) {
    constexpr CallFamily level = CallFamily::level;
    constexpr CallFamily arithmetic = CallFamily::arithmetic;
    constexpr CallFamily rotation = CallFamily::rotation;

    // The operand is taken by const reference and the result is a new object, so the Python text
    // passed in keeps its own level.
    cls.def("level_down", gl_operation<level>(py::overload_cast<const P&, int32_t>(&E::level_down)),
            gl_method_doc(cls, "level_down"), object_arg("plaintext"), py::arg("level"));
    cls.def("level_down", gl_operation<level>(py::overload_cast<const C&, int32_t>(&E::level_down)),
            gl_method_doc(cls, "level_down"), object_arg("ciphertext"), py::arg("level"));
    // Copies run under the same family as level changes.
    cls.def("clone", gl_operation<level>(py::overload_cast<const P&>(&E::clone)), gl_method_doc(cls, "clone"),
            object_arg("plaintext"));
    cls.def("clone", gl_operation<level>(py::overload_cast<const C&>(&E::clone)), gl_method_doc(cls, "clone"),
            object_arg("ciphertext"));

    cls.def("add", gl_operation<arithmetic>(py::overload_cast<const C&, const C&>(&E::add)), gl_method_doc(cls, "add"),
            object_arg("ciphertext1"), object_arg("ciphertext2"));
    cls.def("add", gl_operation<arithmetic>(py::overload_cast<const C&, const P&>(&E::add)), gl_method_doc(cls, "add"),
            object_arg("ciphertext"), object_arg("plaintext"));
    // The plaintext-first sum has an engine overload of its own, so no operands are swapped here;
    // the swap happens only in the array forms below.
    cls.def("add", gl_operation<arithmetic>(py::overload_cast<const P&, const C&>(&E::add)), gl_method_doc(cls, "add"),
            object_arg("plaintext"), object_arg("ciphertext"));
    // Ignores the array_first flag, since a + b equals b + a. The vector comes from
    // operand_values, so adding a 0-d array of 1.5 adds 1.5 in all slots, while an array of shape
    // (1,) changes slot 0 only.
    const auto sum = [](E& engine, const C& ciphertext, const auto& values, bool) {
        return engine.add(ciphertext, values);
    };
    register_array_operand_forms<RealArray>(cls, "add", sum);
    register_array_operand_forms<ComplexArray>(cls, "add", sum);

    cls.def("subtract", gl_operation<arithmetic>(py::overload_cast<const C&, const C&>(&E::subtract)),
            gl_method_doc(cls, "subtract"), object_arg("ciphertext1"), object_arg("ciphertext2"));
    cls.def("subtract", gl_operation<arithmetic>(py::overload_cast<const C&, const P&>(&E::subtract)),
            gl_method_doc(cls, "subtract"), object_arg("ciphertext"), object_arg("plaintext"));
    // Order matters for a difference, so this is a separate engine operation and not the previous
    // one with swapped arguments.
    cls.def("subtract", gl_operation<arithmetic>(py::overload_cast<const P&, const C&>(&E::subtract)),
            gl_method_doc(cls, "subtract"), object_arg("plaintext"), object_arg("ciphertext"));
    // register_array_operand_forms hands over the ciphertext before the values in both forms, so
    // the flag is the only record of the written order. For a slot with 5 in the array and 3 in
    // the ciphertext, array first gives 5 - 3 = 2; without the flag it would give -2. Both
    // branches must yield the same type for the conditional to compile.
    const auto difference = [](E& engine, const C& ciphertext, const auto& values, bool array_first) {
        return array_first ? engine.subtract(values, ciphertext) : engine.subtract(ciphertext, values);
    };
    // Each call adds two overloads, ciphertext first and array first, so subtract gets four array
    // forms, the real ones tried before the complex ones.
    register_array_operand_forms<RealArray>(cls, "subtract", difference);
    register_array_operand_forms<ComplexArray>(cls, "subtract", difference);

    // For this and the two transpositions, the plaintext form needs no key, while the ciphertext
    // form takes a key whose type is specific to the operation. Passing the wrong kind of key
    // therefore matches no overload and fails before the engine runs.
    cls.def("conjugate", gl_operation<rotation>(py::overload_cast<const P&>(&E::conjugate)),
            gl_method_doc(cls, "conjugate"), object_arg("plaintext"));
    cls.def("conjugate", gl_operation<rotation>(py::overload_cast<const C&, const ConjugationKey4D&>(&E::conjugate)),
            gl_method_doc(cls, "conjugate"), object_arg("ciphertext"), object_arg("conjugation_key"));
    cls.def("transpose", gl_operation<rotation>(py::overload_cast<const P&>(&E::transpose)),
            gl_method_doc(cls, "transpose"), object_arg("plaintext"));
    cls.def("transpose", gl_operation<rotation>(py::overload_cast<const C&, const TranspositionKey4D&>(&E::transpose)),
            gl_method_doc(cls, "transpose"), object_arg("ciphertext"), object_arg("transposition_key"));
    cls.def("conjugate_transpose", gl_operation<rotation>(py::overload_cast<const P&>(&E::conjugate_transpose)),
            gl_method_doc(cls, "conjugate_transpose"), object_arg("plaintext"));
    // One engine operation with one key of its own type; the conjugation and transposition keys
    // are not accepted in its place.
    cls.def("conjugate_transpose",
            gl_operation<rotation>(
                py::overload_cast<const C&, const ConjugateTranspositionKey4D&>(&E::conjugate_transpose)),
            gl_method_doc(cls, "conjugate_transpose"), object_arg("ciphertext"),
            object_arg("conjugate_transposition_key"));

    // Rolls a plaintext without a key. Shift and axis go in as given, and the axis only decides
    // which engine rotation runs.
    cls.def(
        "roll",
        [](GLEngineHandle& handle, const P& plaintext, int32_t shift, int32_t axis) {
            return handle.call<rotation>([&](E& engine) {
                // Runs before the dispatch, because the last return takes whatever is neither 1
                // nor 2: without the check, axis 3 would silently roll the depth. It throws a
                // plain C++ exception, which respects the rule that nothing inside call may use
                // Python; pybind11 turns it into a RuntimeError once the binding is left.
                check_axis(axis);
                if (axis == 1) return engine.width_rotate(plaintext, shift);
                if (axis == 2) return engine.height_rotate(plaintext, shift);
                // Only axis 0 is left here. The lambda's return type is deduced, so the three
                // rotations have to return the same type.
                return engine.depth_rotate(plaintext, shift);
            });
        },
        gl_method_doc(cls, "roll"), object_arg("plaintext"), py::arg("shift"), py::arg("axis"));
    // One signature serves all three axes, so the rotation key is required even for axis 2, and
    // object_arg refuses None in its place. The key stands before shift and axis, so positional
    // calls differ from the plaintext form from the second argument on.
    cls.def(
        "roll",
        [](GLEngineHandle& handle, const C& ciphertext, const RotationKey4D& rotation_key, int32_t shift,
           int32_t axis) {
            return handle.call<rotation>([&](E& engine) {
                check_axis(axis);
                // A height rotation is a permutation of the ciphertext alone: the key is not used.
                if (axis == 1) return engine.width_rotate(ciphertext, rotation_key, shift);
                // For example, roll(c, key, 1, 2) ends up as height_rotate(c, 1).
                if (axis == 2) return engine.height_rotate(ciphertext, shift);
                return engine.depth_rotate(ciphertext, rotation_key, shift);
            });
        },
        gl_method_doc(cls, "roll"), object_arg("ciphertext"), object_arg("rotation_key"), py::arg("shift"),
        py::arg("axis"));
}

}  // namespace ostrel::fhe
