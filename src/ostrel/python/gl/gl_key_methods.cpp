// Key creation of GLEngine: every key with the engine's maximum level or a given one. The engine
// works with the interpreter lock released.
#include <pybind11/pybind11.h>

#include "ostrel/python/gl/gl_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

constexpr CallFamily family = CallFamily::key_creation;
using E = MorvoEngine;

// name(secret_key) and name(secret_key, level).
template <class Key>
void register_switching_key(GLEngineClass& cls, const char* name,
                            std::unique_ptr<Key> (E::*with_default)(const SecretKey4D&),
                            std::unique_ptr<Key> (E::*with_level)(const SecretKey4D&, int32_t)) {
    cls.def(name, gl_operation<family>(with_default), gl_method_doc(cls, name), object_arg("secret_key"));
    cls.def(name, gl_operation<family>(with_level), gl_method_doc(cls, name), object_arg("secret_key"),
            py::arg("level"));
}

}  // namespace

void register_gl_key_methods(GLEngineClass& cls) {
    cls.def("create_secret_key", gl_operation<family>(py::overload_cast<>(&E::create_secret_key)),
            gl_method_doc(cls, "create_secret_key"));
    cls.def("create_secret_key", gl_operation<family>(py::overload_cast<int32_t>(&E::create_secret_key)),
            gl_method_doc(cls, "create_secret_key"), py::arg("level"));
    register_switching_key<ConjugationKey4D>(cls, "create_conjugation_key", &E::create_conjugation_key,
                                             &E::create_conjugation_key);
    register_switching_key<TranspositionKey4D>(cls, "create_transposition_key", &E::create_transposition_key,
                                               &E::create_transposition_key);
    register_switching_key<ConjugateTranspositionKey4D>(cls, "create_conjugate_transposition_key",
                                                        &E::create_conjugate_transposition_key,
                                                        &E::create_conjugate_transposition_key);
    // The keys that relinearize a Hadamard product (trio to duo) and a matrix product (quad to duo).
    register_switching_key<TrioToDuoKey4D>(cls, "create_hadamard_multiplication_key", &E::create_trio_to_duo_key,
                                           &E::create_trio_to_duo_key);
    register_switching_key<QuadToDuoKey4D>(cls, "create_matrix_multiplication_key", &E::create_quad_to_duo_key,
                                           &E::create_quad_to_duo_key);
    register_switching_key<RotationKey4D>(cls, "create_rotation_key", &E::create_rotation_key, &E::create_rotation_key);
}

}  // namespace ostrel::fhe
