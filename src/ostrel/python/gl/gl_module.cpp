// The GL half of the module: the ten GL classes, registered after the CKKS ones. Keys, plaintexts and
// ciphertexts come only from GLEngine methods; each Python object owns what it wraps and keeps no
// reference to the engine that made it.
#include <array>
#include <cstdint>
#include <tuple>

#include <pybind11/pybind11.h>

#include "ostrel/gl/data_4d.h"
#include "ostrel/gl/gl_keys.h"
#include "ostrel/python/gl/gl_methods.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// One pattern for all key types: a class that Python code cannot construct, with its level as a
// read-only property. The braces in int{...} make a narrowing level type a compile error instead
// of a silent truncation.
template <class Key>
void register_gl_key(py::module_& module, const char* name) {
    py::class_<Key> cls(module, name);
    refuse_python_construction(cls);
    cls.def_property_readonly("level", [](const Key& key) { return int{key.level()}; });
}

// Like a key, but with a length, and the class object is returned so that the caller can add
// members that belong to one kind of text only, as is done for the ciphertext's polynomial_count.
template <class Text>
py::class_<Text> register_gl_text(py::module_& module, const char* name) {
    py::class_<Text> cls(module, name);
    refuse_python_construction(cls);
    cls.def("__len__", [](const Text& text) { return text.unit_count(); });
    cls.def_property_readonly("level", [](const Text& text) { return int{text.level()}; });
    return cls;
}

}  // namespace

// Keys and texts are registered before the engine's methods because pybind11 writes a method's
// signature when the method is defined: a type not yet registered would appear there under its C++
// name.
void register_gl_bindings(py::module_& module) {
    register_gl_key<SecretKey4D>(module, "GLSecretKey");
    register_gl_key<ConjugationKey4D>(module, "GLConjugationKey");
    register_gl_key<TranspositionKey4D>(module, "GLTranspositionKey");
    register_gl_key<ConjugateTranspositionKey4D>(module, "GLConjugateTranspositionKey");
    register_gl_key<TrioToDuoKey4D>(module, "GLHadamardMultiplicationKey");
    register_gl_key<QuadToDuoKey4D>(module, "GLMatrixMultiplcationKey");  // sic: the published name
    register_gl_key<RotationKey4D>(module, "GLRotationKey");

    register_gl_text<Plaintext4D>(module, "GLPlaintext");
    auto ciphertext = register_gl_text<Ciphertext4D>(module, "GLCiphertext");
    ciphertext.def_property_readonly("polynomial_count",
                                     [](const Ciphertext4D& text) { return text.polynomial_count(); });

    GLEngineClass engine(module, "GLEngine");
    register_gl_engine_constructors(engine);
    register_gl_key_methods(engine);
    register_gl_codec_methods(engine);
    register_gl_text_methods(engine);
    // A property computed on each read as the product of the three shape entries: a shape of (2,
    // 4, 4) gives 32.
    engine.def_property_readonly("slot_count", [](const GLEngineHandle& handle) { return handle.slot_count(); });
    register_gl_product_methods(engine);
    // The tuple gives Python an immutable shape, as numpy arrays have; a std::array would need the
    // converters of pybind11/stl.h and would arrive as a list.
    engine.def_property_readonly("shape", [](const GLEngineHandle& handle) {
        const std::array<int32_t, 3> s = handle.shape();
        return std::make_tuple(s[0], s[1], s[2]);
    });
    engine.def_property_readonly("max_level", [](const GLEngineHandle& handle) { return handle.max_level(); });
}

}  // namespace ostrel::fhe
