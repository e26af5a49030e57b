// Polynomial and sum methods of Engine: power and Chebyshev bases, weighted sums, polynomial
// evaluation, sums along the axes and vertical stacking. The integer forms of weights and
// coefficients come first, so an all-integer sequence reaches them and one float selects the double
// forms. Sequences of ciphertexts refuse None elements (ObjectList).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/object_lists.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// Binds the basis, weighted-sum, evaluation, sum and stacking operations onto the Python class.
// Arguments arrive already converted by pybind11, sequences are unwrapped to vectors, and the
// engine is then entered through handle.call with the polynomial family. Operations whose
// arguments pass straight through use engine_operation, while weights and coefficients go through
// templates instantiated for int64_t and for double. Overloads sharing a name are tried in the
// order they are defined, so that order is part of the behaviour. Engine objects are declared
// through object(), so None is refused instead of arriving as a null pointer.
py::arg object(const char* name) { return py::arg(name).none(false); }

template <class W>
auto weighted_sum_method() {
    return [](EngineHandle& handle, const ObjectList<Ciphertext>& ciphertexts, const NumberList<W>& weights) {
        // Unwrapped before handle.call because the engine call runs without the interpreter lock.
        const std::vector<W>& values = sequence_values(weights, "The weights");
        return handle.call<CallFamily::polynomial>(
            [&](AbstractEngine& engine) { return engine.weighted_sum(ciphertexts.items, values); });
    };
}

// evaluate_polynomial and evaluate_chebyshev_polynomial with integer or double coefficients.
template <class C, class Evaluate>
auto polynomial_method(Evaluate evaluate) {
    // evaluate is captured by value: the bound method lives as long as the class, long after the
    // registering function's local lambda is gone.
    return [evaluate](EngineHandle& handle, Ciphertext* ciphertext, const NumberList<C>& coefficients,
                      RelinearizationKey* relinearization_key) {
        const std::vector<C>& values = sequence_values(coefficients, "The coefficients");
        // The type of values, a vector of C, picks the engine overload when the generic evaluate
        // is instantiated.
        return handle.call<CallFamily::polynomial>(
            [&](AbstractEngine& engine) { return evaluate(engine, ciphertext, values, relinearization_key); });
    };
}

}  // namespace

void register_polynomial_methods(EngineClass& cls) {
    constexpr CallFamily family = CallFamily::polynomial;
    using E = AbstractEngine;

    // The bare member address compiles only while the engine has a single make_power_basis; a
    // second overload would need py::overload_cast here.
    cls.def("make_power_basis", engine_operation<family>(&E::make_power_basis), method_doc(cls, "make_power_basis"),
            object("ciphertext"), py::arg("max_power"), object("relinearization_key"));
    cls.def("make_chebyshev_basis", engine_operation<family>(&E::make_chebyshev_basis),
            method_doc(cls, "make_chebyshev_basis"), object("ciphertext"), py::arg("max_power"),
            object("relinearization_key"));

    // Weights such as [2, 3] stop at this form; [2, 0.5] is refused by it and goes on to the
    // double form below.
    cls.def("weighted_sum", weighted_sum_method<int64_t>(), method_doc(cls, "weighted_sum"), py::arg("ciphertexts"),
            py::arg("weights"));
    cls.def("weighted_sum", weighted_sum_method<double>(), method_doc(cls, "weighted_sum"), py::arg("ciphertexts"),
            py::arg("weights"));

    // Generic in the coefficients so that one lambda serves both vector types; a member pointer
    // would have to fix one overload.
    const auto evaluate = [](E& engine, Ciphertext* ciphertext, const auto& coefficients, RelinearizationKey* key) {
        return engine.evaluate_polynomial(ciphertext, coefficients, key);
    };
    const auto evaluate_chebyshev = [](E& engine, Ciphertext* ciphertext, const auto& coefficients,
                                       RelinearizationKey* key) {
        return engine.evaluate_chebyshev_polynomial(ciphertext, coefficients, key);
    };
    cls.def("evaluate_polynomial", polynomial_method<int64_t>(evaluate), method_doc(cls, "evaluate_polynomial"),
            object("ciphertext"), py::arg("coefficients"), object("relinearization_key"));
    cls.def("evaluate_polynomial", polynomial_method<double>(evaluate), method_doc(cls, "evaluate_polynomial"),
            object("ciphertext"), py::arg("coefficients"), object("relinearization_key"));
    cls.def("evaluate_chebyshev_polynomial", polynomial_method<int64_t>(evaluate_chebyshev),
            method_doc(cls, "evaluate_chebyshev_polynomial"), object("ciphertext"), py::arg("coefficients"),
            object("relinearization_key"));
    cls.def("evaluate_chebyshev_polynomial", polynomial_method<double>(evaluate_chebyshev),
            method_doc(cls, "evaluate_chebyshev_polynomial"), object("ciphertext"), py::arg("coefficients"),
            object("relinearization_key"));

    // The axis checks run with the interpreter lock released, as the engine call does.
    cls.def(
        "sum",
        [](EngineHandle& handle, Ciphertext* ciphertext, int axis) {
            return handle.call<family>([&](E& engine) {
                // A plain C++ exception needs no Python call, so it can be thrown without the
                // lock; pybind11 turns it into RuntimeError. sum(ciphertext, 0) passes,
                // sum(ciphertext, 1) ends here.
                if (axis != 0) throw std::runtime_error("The axis must be 0 when called without the rotation key.");
                return engine.sum_units(ciphertext);
            });
        },
        method_doc(cls, "sum"), object("ciphertext"), py::arg("axis"));
    cls.def(
        "sum",
        [](EngineHandle& handle, Ciphertext* ciphertext, RotationKey* rotation_key, std::optional<int> axis) {
            return handle.call<family>([&](E& engine) {
                // The empty optional must be tested before *axis is read. Every branch has to
                // return the same type, since the lambda declares none.
                if (!axis) return engine.sum_all(ciphertext, rotation_key);
                if (*axis == 1) return engine.sum(ciphertext, rotation_key);
                // The rotation key goes unused here, so the result is that of the keyless form
                // with axis 0.
                if (*axis == 0) return engine.sum_units(ciphertext);
                // Negative axes are not counted from the end: -1 is refused just like 2.
                throw std::runtime_error("The axis must be either 0 or 1.");
            });
        },
        method_doc(cls, "sum"), object("ciphertext"), object("rotation_key"), py::arg("axis") = py::none());

    cls.def(
        "vstack",
        [](EngineHandle& handle, const ObjectList<Ciphertext>& ciphertexts) {
            // Capturing by reference holds because the converted list is an argument that outlives
            // the call.
            return handle.call<family>([&](E& engine) { return engine.vstack(ciphertexts.items); });
        },
        method_doc(cls, "vstack"), py::arg("ciphertexts"));
}

}  // namespace ostrel::fhe
