// Bootstrap methods of Engine. Each releases the interpreter lock around the engine's work (a
// bootstrap runs for seconds); arguments are converted and the new ciphertext is wrapped with the
// lock held. Object parameters refuse None.
#include <pybind11/pybind11.h>

#include <utility>

#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

py::arg object(const char* name) { return py::arg(name).none(false); }

}  // namespace

void register_bootstrap_methods(EngineClass& cls) {
    constexpr CallFamily family = CallFamily::bootstrap;
    using E = AbstractEngine;

    cls.def(
        "bootstrap",
        engine_operation<family>(
            py::overload_cast<Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int>(
                &E::bootstrap)),
        method_doc(cls, "bootstrap"), object("ciphertext"), object("relinearization_key"), object("conjugation_key"),
        object("rotation_key"), object("small_bootstrap_key"), py::arg("stage_count") = 3);
    // The stored-key forms join each method after its rotation-key form, with their engine operations.
    const auto single = [&](const char* name, auto operation) {
        cls.def(name, engine_operation<family>(operation), method_doc(cls, name), object("ciphertext"),
                object("relinearization_key"), object("conjugation_key"), object("rotation_key"),
                object("small_bootstrap_key"), py::arg("stage_count") = 3);
    };
    // The pair of new ciphertexts comes back as a tuple (refreshed ciphertext1, refreshed ciphertext2).
    const auto merged = [&](const char* name, auto operation) {
        cls.def(name, engine_operation<family>(operation), method_doc(cls, name), object("ciphertext1"),
                object("ciphertext2"), object("relinearization_key"), object("conjugation_key"), object("rotation_key"),
                object("small_bootstrap_key"), py::arg("stage_count") = 3);
    };
    using Single =
        Ciphertext* (E::*)(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int);
    using Merged = std::pair<Ciphertext*, Ciphertext*> (E::*)(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                              ConjugationKey*, RotationKey*, SmallBootstrapKey*, int);
    single("lossy_bootstrap", static_cast<Single>(&E::lossy_bootstrap));
    merged("lossy_merge_bootstrap", static_cast<Merged>(&E::lossy_merge_bootstrap));
    single("sign_bootstrap", static_cast<Single>(&E::sign_bootstrap));
    merged("sign_merge_bootstrap", static_cast<Merged>(&E::sign_merge_bootstrap));
    merged("merge_bootstrap", static_cast<Merged>(&E::merge_bootstrap));
    cls.def("mod_raise", engine_operation<family>(py::overload_cast<Ciphertext*, SmallBootstrapKey*>(&E::mod_raise)),
            method_doc(cls, "mod_raise"), object("ciphertext"), object("small_bootstrap_key"));
}

}  // namespace ostrel::fhe
