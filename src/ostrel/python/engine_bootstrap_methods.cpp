// Bootstrap methods of Engine. Each releases the interpreter lock around the engine's work (a
// bootstrap runs for seconds); arguments are converted and the new ciphertext is wrapped with the
// lock held. Object parameters refuse None.
#include <pybind11/pybind11.h>

#include <utility>

#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// With none(false), pybind11 rejects None while it matches an overload, before the bound method
// runs, so None cannot arrive there as a null pointer. The call moves on to the next overload and
// ends in a TypeError if none fits. stage_count is a plain integer and uses py::arg directly.
py::arg object(const char* name) { return py::arg(name).none(false); }

}  // namespace

// pybind11 tries overloads of one name in registration order, so the sequence of the cls.def calls
// and helper calls below is part of the Python behaviour. The two bootstrap forms and mod_raise
// are registered directly; the rest go through four local helpers that fix the argument names and
// their order.
void register_bootstrap_methods(EngineClass& cls) {
    // Used as a template argument of engine_operation, so it has to be a compile-time constant.
    constexpr CallFamily family = CallFamily::bootstrap;
    using E = AbstractEngine;

    // E::bootstrap is overloaded, so overload_cast must spell out the parameter types to pick one
    // address. Five positional arguments match here with stage_count 3, and a sixth replaces that
    // default.
    cls.def(
        "bootstrap",
        engine_operation<family>(
            py::overload_cast<Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int>(
                &E::bootstrap)),
        method_doc(cls, "bootstrap"), object("ciphertext"), object("relinearization_key"), object("conjugation_key"),
        object("rotation_key"), object("small_bootstrap_key"), py::arg("stage_count") = 3);
    // A call such as bootstrap(ct, relin, conj, key) lacks the small_bootstrap_key the form above
    // requires, so it falls through to this one. There is no stage_count here: passing it together
    // with bootstrap_key matches neither form.
    cls.def("bootstrap",
            engine_operation<family>(
                py::overload_cast<Ciphertext*, RelinearizationKey*, ConjugationKey*, BootstrapKey*>(&E::bootstrap)),
            method_doc(cls, "bootstrap"), object("ciphertext"), object("relinearization_key"),
            object("conjugation_key"), object("bootstrap_key"));
    // Each method's overloads in order: the rotation-key form, then the stored-key forms. A merge
    // returns the pair of new ciphertexts as a tuple (refreshed ciphertext1, refreshed ciphertext2).
    const auto with_rotation_key = [&](const char* name, auto operation) {
        // The names are matched to the operation's parameters by position, so their order must
        // follow the Single signature; several are keys, and a swapped name would still compile.
        cls.def(name, engine_operation<family>(operation), method_doc(cls, name), object("ciphertext"),
                object("relinearization_key"), object("conjugation_key"), object("rotation_key"),
                object("small_bootstrap_key"), py::arg("stage_count") = 3);
    };
    // Same as the helper above with a second ciphertext in front: six required arguments and an
    // optional seventh.
    const auto merge_with_rotation_key = [&](const char* name, auto operation) {
        cls.def(name, engine_operation<family>(operation), method_doc(cls, name), object("ciphertext1"),
                object("ciphertext2"), object("relinearization_key"), object("conjugation_key"), object("rotation_key"),
                object("small_bootstrap_key"), py::arg("stage_count") = 3);
    };
    // The accepted key class comes from the type of operation, while the string key only sets the
    // Python keyword. The compiler does not compare the two, so each call must pass a matching
    // pair.
    const auto with_stored_key = [&](const char* name, auto operation, const char* key) {
        cls.def(name, engine_operation<family>(operation), method_doc(cls, name), object("ciphertext"),
                object("relinearization_key"), object("conjugation_key"), object(key));
    };
    const auto merge_with_stored_key = [&](const char* name, auto operation, const char* key) {
        cls.def(name, engine_operation<family>(operation), method_doc(cls, name), object("ciphertext1"),
                object("ciphertext2"), object("relinearization_key"), object("conjugation_key"), object(key));
    };
    using Pair = std::pair<Ciphertext*, Ciphertext*>;
    using Single =
        Ciphertext* (E::*)(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int);
    using Merged = Pair (E::*)(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*,
                               SmallBootstrapKey*, int);
    using SingleLossy = Ciphertext* (E::*)(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*);
    using MergedLossy = Pair (E::*)(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*);
    using MergedMerge = Pair (E::*)(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, MergeBootstrapKey*);
    using MergedBootstrap = Pair (E::*)(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, BootstrapKey*);
    // The casts to the aliases above select one overload of each engine method; without them the
    // auto parameter could not be deduced from an overloaded name.
    with_rotation_key("lossy_bootstrap", static_cast<Single>(&E::lossy_bootstrap));
    with_stored_key("lossy_bootstrap", static_cast<SingleLossy>(&E::lossy_bootstrap), "lossy_bootstrap_key");
    merge_with_rotation_key("lossy_merge_bootstrap", static_cast<Merged>(&E::lossy_merge_bootstrap));
    merge_with_stored_key("lossy_merge_bootstrap", static_cast<MergedLossy>(&E::lossy_merge_bootstrap),
                          "lossy_bootstrap_key");
    with_rotation_key("sign_bootstrap", static_cast<Single>(&E::sign_bootstrap));
    // The sign methods take a LossyBootstrapKey too, under the same keyword as the lossy ones.
    with_stored_key("sign_bootstrap", static_cast<SingleLossy>(&E::sign_bootstrap), "lossy_bootstrap_key");
    merge_with_rotation_key("sign_merge_bootstrap", static_cast<Merged>(&E::sign_merge_bootstrap));
    merge_with_stored_key("sign_merge_bootstrap", static_cast<MergedLossy>(&E::sign_merge_bootstrap),
                          "lossy_bootstrap_key");
    merge_with_rotation_key("merge_bootstrap", static_cast<Merged>(&E::merge_bootstrap));
    // This form and the next both take five arguments, so a positional call is told apart by the
    // class of the last one, and a keyword call by merge_bootstrap_key or bootstrap_key.
    merge_with_stored_key("merge_bootstrap", static_cast<MergedMerge>(&E::merge_bootstrap), "merge_bootstrap_key");
    merge_with_stored_key("merge_bootstrap", static_cast<MergedBootstrap>(&E::merge_bootstrap), "bootstrap_key");
    // All four mod_raise forms take a ciphertext and one key, so the argument count never decides
    // between them; the key's class or its keyword does. A further key class needs its own
    // overload here.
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
