// Key creation methods of Engine. Each releases the interpreter lock around the engine's work;
// arguments are converted and the new key is wrapped with the lock held. Key parameters refuse
// None, and so do the elements of key lists (ObjectList).
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/object_lists.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

constexpr CallFamily family = CallFamily::key_creation;

py::arg key(const char* name) { return py::arg(name).none(false); }

// The combining form of a multiparty key: the individual keys as a list of pointers.
template <class Key>
auto multiparty_key(Key* (AbstractEngine::*operation)(const std::vector<Key*>&)) {
    return [operation](EngineHandle& handle, const ObjectList<Key>& keys) {
        return handle.call<family>([&](AbstractEngine& engine) { return (engine.*operation)(keys.items); });
    };
}

template <class Key>
auto multiparty_key(Key* (AbstractEngine::*operation)(const std::vector<Key*>&, int)) {
    return [operation](EngineHandle& handle, const ObjectList<Key>& keys, int level) {
        return handle.call<family>([&](AbstractEngine& engine) { return (engine.*operation)(keys.items, level); });
    };
}

// The coefficients of a given secret, padded to whole units of twice the slot count (which
// divides the ring degree); the engine refuses more than the ring degree.
std::vector<int64_t> secret_coefficients(EngineHandle& handle, const Int64Array& secret) {
    return buffer_to_padded_vector(secret, 2 * int64_t{handle.slot_count()});
}

}  // namespace

void register_key_methods(EngineClass& cls) {
    using E = AbstractEngine;
    cls.def("create_secret_key", engine_operation<family>(py::overload_cast<>(&E::create_secret_key)));
    cls.def("create_secret_key", engine_operation<family>(py::overload_cast<int>(&E::create_secret_key)),
            py::arg("level"));
    cls.def(
        "create_secret_key",
        [](EngineHandle& handle, const Int64Array& secret) {
            const std::vector<int64_t> coefficients = secret_coefficients(handle, secret);
            return handle.call<family>([&](E& engine) { return engine.create_secret_key(coefficients); });
        },
        py::arg("secret"));
    cls.def(
        "create_secret_key",
        [](EngineHandle& handle, const Int64Array& secret, int level) {
            const std::vector<int64_t> coefficients = secret_coefficients(handle, secret);
            return handle.call<family>([&](E& engine) { return engine.create_secret_key(coefficients, level); });
        },
        py::arg("secret"), py::arg("level"));

    cls.def("create_public_key", engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_public_key)),
            key("secret_key"));
    cls.def("create_public_key", engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_public_key)),
            key("secret_key"), py::arg("level"));

    cls.def("create_public_key_a", engine_operation<family>(py::overload_cast<>(&E::create_public_key_a)));
    cls.def("create_public_key_a", engine_operation<family>(py::overload_cast<int>(&E::create_public_key_a)),
            py::arg("level"));

    cls.def("create_public_key_b",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKeyA*>(&E::create_public_key_b)),
            key("secret_key"), key("public_key_a"));
    cls.def("create_public_key_b",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKeyA*, int>(&E::create_public_key_b)),
            key("secret_key"), key("public_key_a"), py::arg("level"));

    cls.def(
        "create_multiparty_public_key",
        [](EngineHandle& handle, const ObjectList<PublicKeyB>& public_key_bs, PublicKeyA* public_key_a) {
            return handle.call<family>(
                [&](E& engine) { return engine.create_multiparty_public_key(public_key_bs.items, public_key_a); });
        },
        py::arg("public_key_bs"), key("public_key_a"));
    cls.def(
        "create_multiparty_public_key",
        [](EngineHandle& handle, const ObjectList<PublicKeyB>& public_key_bs, PublicKeyA* public_key_a, int level) {
            return handle.call<family>([&](E& engine) {
                return engine.create_multiparty_public_key(public_key_bs.items, public_key_a, level);
            });
        },
        py::arg("public_key_bs"), key("public_key_a"), py::arg("level"));

    cls.def("create_conjugation_key",
            engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_conjugation_key)), key("secret_key"));
    cls.def("create_conjugation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_conjugation_key)),
            key("secret_key"), py::arg("level"));
    cls.def("create_individual_conjugation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*>(&E::create_individual_conjugation_key)),
            key("secret_key"), key("public_key"));
    cls.def("create_individual_conjugation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_conjugation_key)),
            key("secret_key"), key("public_key"), py::arg("level"));
    cls.def("create_multiparty_conjugation_key",
            multiparty_key(py::overload_cast<const std::vector<ConjugationKey*>&>(
                &E::create_multiparty_conjugation_key)),
            py::arg("individual_conjugation_keys"));
    cls.def("create_multiparty_conjugation_key",
            multiparty_key(py::overload_cast<const std::vector<ConjugationKey*>&, int>(
                &E::create_multiparty_conjugation_key)),
            py::arg("individual_conjugation_keys"), py::arg("level"));

    cls.def("create_relinearization_key",
            engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_relinearization_key)),
            key("secret_key"));
    cls.def("create_relinearization_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_relinearization_key)),
            key("secret_key"), py::arg("level"));
    cls.def("create_individual_relinearization_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*>(&E::create_individual_relinearization_key)),
            key("secret_key"), key("public_key"));
    cls.def("create_individual_relinearization_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_relinearization_key)),
            key("secret_key"), key("public_key"), py::arg("level"));
    cls.def("create_multiparty_relinearization_key",
            multiparty_key(py::overload_cast<const std::vector<RelinearizationKey*>&>(
                &E::create_multiparty_relinearization_key)),
            py::arg("individual_relinearization_keys"));
    cls.def("create_multiparty_relinearization_key",
            multiparty_key(py::overload_cast<const std::vector<RelinearizationKey*>&, int>(
                &E::create_multiparty_relinearization_key)),
            py::arg("individual_relinearization_keys"), py::arg("level"));

    cls.def("create_fixed_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_fixed_rotation_key)),
            key("secret_key"), py::arg("delta"));
    cls.def("create_fixed_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int, int>(&E::create_fixed_rotation_key)),
            key("secret_key"), py::arg("delta"), py::arg("level"));
    cls.def("create_individual_fixed_rotation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_fixed_rotation_key)),
            key("secret_key"), key("public_key"), py::arg("delta"));
    cls.def("create_individual_fixed_rotation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int, int>(&E::create_individual_fixed_rotation_key)),
            key("secret_key"), key("public_key"), py::arg("delta"), py::arg("level"));
    cls.def("create_multiparty_fixed_rotation_key",
            multiparty_key(py::overload_cast<const std::vector<FixedRotationKey*>&>(
                &E::create_multiparty_fixed_rotation_key)),
            py::arg("individual_fixed_rotation_keys"));
    cls.def("create_multiparty_fixed_rotation_key",
            multiparty_key(py::overload_cast<const std::vector<FixedRotationKey*>&, int>(
                &E::create_multiparty_fixed_rotation_key)),
            py::arg("individual_fixed_rotation_keys"), py::arg("level"));

    cls.def("create_rotation_key", engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_rotation_key)),
            key("secret_key"));
    cls.def("create_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_rotation_key)), key("secret_key"),
            py::arg("level"));
    cls.def("create_individual_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKey*>(&E::create_individual_rotation_key)),
            key("secret_key"), key("public_key"));
    cls.def("create_individual_rotation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_rotation_key)),
            key("secret_key"), key("public_key"), py::arg("level"));
    cls.def("create_multiparty_rotation_key",
            multiparty_key(py::overload_cast<const std::vector<RotationKey*>&>(&E::create_multiparty_rotation_key)),
            py::arg("individual_rotation_keys"));
    cls.def("create_multiparty_rotation_key",
            multiparty_key(
                py::overload_cast<const std::vector<RotationKey*>&, int>(&E::create_multiparty_rotation_key)),
            py::arg("individual_rotation_keys"), py::arg("level"));
    // The bootstrap and matrix multiplication keys are bound with their engine operations.
}

}  // namespace ostrel::fhe
