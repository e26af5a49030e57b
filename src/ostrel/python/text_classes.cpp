// The text classes: long texts of plaintext, light plaintext, ciphertext and decrypted-share
// units. Their getters answer from the first unit, except __len__, the unit count.
#include <pybind11/pybind11.h>

#include "ostrel/data/long_text.h"
#include "ostrel/python/property_getters.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

template <class Text>
py::class_<Text> register_text(py::module_& module, const char* name) {
    py::class_<Text> cls(module, name);
    refuse_python_construction(cls);
    cls.def("__len__", [](const Text& text) { return text.unit_count(); });
    add_level_property(cls);
    return cls;
}

}  // namespace

void register_text_classes(py::module_& module) {
    auto plaintext = register_text<Plaintext>(module, "Plaintext");
    add_size_and_location_properties(plaintext);

    auto light_plaintext = register_text<LightPlaintext>(module, "LightPlaintext");
    add_size_and_location_properties(light_plaintext);

    auto ciphertext = register_text<Ciphertext>(module, "Ciphertext");
    ciphertext.def_property_readonly("polynomial_count",
                                     [](const Ciphertext& text) { return text.polynomial_count(); });
    add_size_and_location_properties(ciphertext);

    auto decrypted_share = register_text<DecryptedShare>(module, "DecryptedShare");
    add_size_and_location_properties(decrypted_share);
}

}  // namespace ostrel::fhe
