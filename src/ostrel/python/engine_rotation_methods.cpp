// Rotation, conjugation, transform-form and level methods of Engine. Each is a thin binding of one
// engine operation: arguments are converted and results wrapped with the interpreter lock held,
// the engine works with it released, and every check is the engine's. roll and roll_many are
// second names of rotate and rotate_batch (the amount passes unchanged, same sign).
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/object_lists.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// Registers two groups of methods, one under the rotation call family and one under the level
// family. Operations whose arguments need no change are bound through engine_operation, with
// py::overload_cast choosing the engine overload by parameter types. Rotations by an amount go
// through small lambdas instead, which unwrap RotationAmount to a plain int before the engine sees
// it. Those lambdas are kept in locals so that the rotate and roll names bind the same callables
// and cannot drift apart. At call time pybind11 picks among the overloads of a name by the types
// and keyword names of the arguments.
py::arg object(const char* name) { return py::arg(name).none(false); }

// Rotation by a signed 32-bit amount (RotationAmount).
template <class Key>
auto rotate_with() {
    // Key is the only thing that varies between instantiations: it sets the Python type accepted
    // and, through the pointer type, the engine.rotate overload called.
    return [](EngineHandle& handle, Ciphertext* ciphertext, Key* key, RotationAmount delta) {
        return handle.call<CallFamily::rotation>(
            [&](AbstractEngine& engine) { return engine.rotate(ciphertext, key, delta.value); });
    };
}

}  // namespace

void register_rotation_methods(EngineClass& cls) {
    // Being constexpr, family can serve as a template argument inside the lambdas below without
    // being captured.
    constexpr CallFamily family = CallFamily::rotation;
    using E = AbstractEngine;
    // Needs no key, unlike the ciphertext forms; the plaintext and the amount are all the engine
    // receives.
    const auto rotate_plaintext = [](EngineHandle& handle, Plaintext* plaintext, RotationAmount delta) {
        return handle.call<family>([&](E& engine) { return engine.rotate(plaintext, delta.value); });
    };
    // One callable per key type, because each key class must be its own overload for pybind11 to
    // tell them apart.
    const auto rotate_with_key = rotate_with<RotationKey>();
    const auto rotate_with_bootstrap_key = rotate_with<BootstrapKey>();
    const auto rotate_with_lossy_key = rotate_with<LossyBootstrapKey>();
    const auto rotate_with_merge_key = rotate_with<MergeBootstrapKey>();
    const auto rotate_batch_with_key = [](EngineHandle& handle, Ciphertext* ciphertext, RotationKey* key,
                                          const NumberList<RotationAmount>& deltas) {
        // The amounts are read and unwrapped before handle.call, while the interpreter lock is
        // still held; the engine then works only on the local vector.
        const std::vector<RotationAmount>& given = sequence_values(deltas, "The rotation amounts");
        std::vector<int> amounts;
        amounts.reserve(given.size());
        // Order, signs and duplicates are kept: amounts of 1, -2 and 1 become {1, -2, 1}. A change
        // that sorted or merged them would break the match between the request and what the engine
        // is given.
        for (const RotationAmount& delta : given) amounts.push_back(delta.value);
        return handle.call<family>([&](E& engine) { return engine.rotate_batch(ciphertext, key, amounts); });
    };

    // conjugate is overloaded in the engine, so its address is ambiguous until overload_cast names
    // the parameters. The plaintext form takes no key, the ciphertext form below requires one.
    cls.def("conjugate", engine_operation<family>(py::overload_cast<Plaintext*>(&E::conjugate)),
            method_doc(cls, "conjugate"), object("plaintext"));
    cls.def("conjugate", engine_operation<family>(py::overload_cast<Ciphertext*, ConjugationKey*>(&E::conjugate)),
            method_doc(cls, "conjugate"), object("ciphertext"), object("conjugation_key"));

    cls.def("rotate", rotate_plaintext, method_doc(cls, "rotate"), object("plaintext"), py::arg("delta"));
    // Takes no delta: the key is the only other argument. It has two arguments like the plaintext
    // form above, so the argument types decide between them.
    cls.def("rotate", engine_operation<family>(py::overload_cast<Ciphertext*, FixedRotationKey*>(&E::rotate)),
            method_doc(cls, "rotate"), object("ciphertext"), object("fixed_rotation_key"));
    cls.def("rotate", rotate_with_key, method_doc(cls, "rotate"), object("ciphertext"), object("rotation_key"),
            py::arg("delta"));
    // The key's keyword differs in each of these forms, so a call that names it, such as
    // bootstrap_key=k, can match only the form declaring that name. Renaming one breaks such
    // callers.
    cls.def("rotate", rotate_with_bootstrap_key, method_doc(cls, "rotate"), object("ciphertext"),
            object("bootstrap_key"), py::arg("delta"));
    cls.def("rotate", rotate_with_lossy_key, method_doc(cls, "rotate"), object("ciphertext"),
            object("lossy_bootstrap_key"), py::arg("delta"));
    cls.def("rotate", rotate_with_merge_key, method_doc(cls, "rotate"), object("ciphertext"),
            object("merge_bootstrap_key"), py::arg("delta"));

    // The two batch forms differ in shape: a sequence of fixed keys and no amounts here, one
    // rotation key with a sequence of amounts below.
    cls.def(
        "rotate_batch",
        [](EngineHandle& handle, Ciphertext* ciphertext, const ObjectList<FixedRotationKey>& fixed_rotation_keys) {
            return handle.call<family>(
                [&](E& engine) { return engine.rotate_batch(ciphertext, fixed_rotation_keys.items); });
        },
        method_doc(cls, "rotate_batch"), object("ciphertext"), py::arg("fixed_rotation_keys"));
    cls.def("rotate_batch", rotate_batch_with_key, method_doc(cls, "rotate_batch"), object("ciphertext"),
            object("rotation_key"), py::arg("deltas"));

    // The amount is called shift under roll, so roll(plaintext, shift=3) does what
    // rotate(plaintext, delta=3) does, while delta=3 is refused here. roll has no form for a
    // FixedRotationKey.
    cls.def("roll", rotate_plaintext, method_doc(cls, "roll"), object("plaintext"), py::arg("shift"));
    cls.def("roll", rotate_with_key, method_doc(cls, "roll"), object("ciphertext"), object("rotation_key"),
            py::arg("shift"));
    cls.def("roll", rotate_with_bootstrap_key, method_doc(cls, "roll"), object("ciphertext"), object("bootstrap_key"),
            py::arg("shift"));
    cls.def("roll", rotate_with_lossy_key, method_doc(cls, "roll"), object("ciphertext"), object("lossy_bootstrap_key"),
            py::arg("shift"));
    cls.def("roll", rotate_with_merge_key, method_doc(cls, "roll"), object("ciphertext"), object("merge_bootstrap_key"),
            py::arg("shift"));
    // Only the form with one rotation key and a list of amounts has this second name; lists of
    // fixed keys are accepted by rotate_batch alone.
    cls.def("roll_many", rotate_batch_with_key, method_doc(cls, "roll_many"), object("ciphertext"),
            object("rotation_key"), py::arg("shifts"));
}

// Nothing here needs a lambda, since no argument has to be unwrapped: a level is passed as a plain
// int.
void register_level_methods(EngineClass& cls) {
    constexpr CallFamily family = CallFamily::level;
    using E = AbstractEngine;
    // Refusing None matters doubly with overloads: otherwise rescale(None) would match this first
    // form and hand the engine a null plaintext. With object() both forms reject it and Python
    // gets a TypeError.
    cls.def("rescale", engine_operation<family>(py::overload_cast<Plaintext*>(&E::rescale)), method_doc(cls, "rescale"),
            object("plaintext"));
    cls.def("rescale", engine_operation<family>(py::overload_cast<Ciphertext*>(&E::rescale)),
            method_doc(cls, "rescale"), object("ciphertext"));
    cls.def("ntt", engine_operation<family>(py::overload_cast<Plaintext*>(&E::ntt)), method_doc(cls, "ntt"),
            object("plaintext"));
    cls.def("ntt", engine_operation<family>(py::overload_cast<Ciphertext*>(&E::ntt)), method_doc(cls, "ntt"),
            object("ciphertext"));
    cls.def("intt", engine_operation<family>(py::overload_cast<Plaintext*>(&E::intt)), method_doc(cls, "intt"),
            object("plaintext"));
    cls.def("intt", engine_operation<family>(py::overload_cast<Ciphertext*>(&E::intt)), method_doc(cls, "intt"),
            object("ciphertext"));
    cls.def("level_down", engine_operation<family>(py::overload_cast<Plaintext*, int>(&E::level_down)),
            method_doc(cls, "level_down"), object("plaintext"), py::arg("level"));
    cls.def("level_down", engine_operation<family>(py::overload_cast<Ciphertext*, int>(&E::level_down)),
            method_doc(cls, "level_down"), object("ciphertext"), py::arg("level"));
    // Matrices share level_down with plaintexts and ciphertexts, but have no rescale, ntt or intt
    // form in this group.
    cls.def("level_down", engine_operation<family>(py::overload_cast<PlainMatrix*, int>(&E::level_down)),
            method_doc(cls, "level_down"), object("plain_matrix"), py::arg("level"));
    // The light kinds are bound under change_level only, and the other kinds under level_down
    // only, so passing a light plaintext to level_down raises TypeError.
    cls.def("change_level", engine_operation<family>(py::overload_cast<LightPlaintext*, int>(&E::change_level)),
            method_doc(cls, "change_level"), object("light_plaintext"), py::arg("level"));
    cls.def("change_level", engine_operation<family>(py::overload_cast<LightPlainMatrix*, int>(&E::change_level)),
            method_doc(cls, "change_level"), object("light_plain_matrix"), py::arg("level"));
    // negate has one engine form, hence no overload_cast; adding a second would make this address
    // ambiguous and stop the build.
    cls.def("negate", engine_operation<family>(&E::negate), method_doc(cls, "negate"), object("ciphertext"));
    cls.def("clone", engine_operation<family>(py::overload_cast<Plaintext*>(&E::clone)), method_doc(cls, "clone"),
            object("plaintext"));
    cls.def("clone", engine_operation<family>(py::overload_cast<Ciphertext*>(&E::clone)), method_doc(cls, "clone"),
            object("ciphertext"));
}

}  // namespace ostrel::fhe
