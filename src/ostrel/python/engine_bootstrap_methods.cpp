// Bootstrap methods of Engine. Each releases the interpreter lock around the engine's work (a
// bootstrap runs for seconds); arguments are converted and the new ciphertext is wrapped with the
// lock held. Object parameters refuse None.
#include <pybind11/pybind11.h>

#include "ostrel/data/bootstrap_keys.h"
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
    cls.def("bootstrap",
            engine_operation<family>(
                py::overload_cast<Ciphertext*, RelinearizationKey*, ConjugationKey*, BootstrapKey*>(&E::bootstrap)),
            method_doc(cls, "bootstrap"), object("ciphertext"), object("relinearization_key"),
            object("conjugation_key"), object("bootstrap_key"));
    // The lossy, sign and merge bootstraps come here, with their engine operations.
    cls.def("mod_raise", engine_operation<family>(py::overload_cast<Ciphertext*, SmallBootstrapKey*>(&E::mod_raise)),
            method_doc(cls, "mod_raise"), object("ciphertext"), object("small_bootstrap_key"));
    cls.def("mod_raise", engine_operation<family>(py::overload_cast<Ciphertext*, BootstrapKey*>(&E::mod_raise)),
            method_doc(cls, "mod_raise"), object("ciphertext"), object("bootstrap_key"));
    cls.def("mod_raise", engine_operation<family>(py::overload_cast<Ciphertext*, LossyBootstrapKey*>(&E::mod_raise)),
            method_doc(cls, "mod_raise"), object("ciphertext"), object("lossy_bootstrap_key"));
    cls.def("mod_raise", engine_operation<family>(py::overload_cast<Ciphertext*, MergeBootstrapKey*>(&E::mod_raise)),
            method_doc(cls, "mod_raise"), object("ciphertext"), object("merge_bootstrap_key"));
}

}  // namespace ostrel::fhe
