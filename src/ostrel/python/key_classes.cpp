// The key classes, in registration order. Keys are made by Engine methods only; each Python
// object owns its key.
#include <pybind11/pybind11.h>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/python/property_getters.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// level, nbytes, serialized_nbytes, is_cuda.
template <class Key>
void register_leveled_key(py::module_& module, const char* name) {
    py::class_<Key> cls(module, name);
    refuse_python_construction(cls);
    add_level_property(cls);
    add_size_and_location_properties(cls);
}

// nbytes, serialized_nbytes, is_cuda.
template <class Key>
void register_unleveled_key(py::module_& module, const char* name) {
    py::class_<Key> cls(module, name);
    refuse_python_construction(cls);
    add_size_and_location_properties(cls);
}

}  // namespace

void register_key_classes(py::module_& module) {
    register_leveled_key<SecretKey>(module, "SecretKey");
    register_leveled_key<PublicKey>(module, "PublicKey");
    register_leveled_key<PublicKeyA>(module, "PublicKeyA");
    register_leveled_key<PublicKeyB>(module, "PublicKeyB");
    register_leveled_key<RelinearizationKey>(module, "RelinearizationKey");
    register_leveled_key<ConjugationKey>(module, "ConjugationKey");

    py::class_<FixedRotationKey> fixed_rotation_key(module, "FixedRotationKey");
    refuse_python_construction(fixed_rotation_key);
    add_level_property(fixed_rotation_key);
    fixed_rotation_key.def_property_readonly("delta", [](const FixedRotationKey& key) { return key.delta(); });
    add_size_and_location_properties(fixed_rotation_key);

    register_leveled_key<RotationKey>(module, "RotationKey");

    // The four bootstrap keys have no level of their own.
    register_unleveled_key<BootstrapKey>(module, "BootstrapKey");
    register_unleveled_key<LossyBootstrapKey>(module, "LossyBootstrapKey");
    register_unleveled_key<MergeBootstrapKey>(module, "MergeBootstrapKey");
    register_unleveled_key<SmallBootstrapKey>(module, "SmallBootstrapKey");
    register_leveled_key<MatrixMultiplicationKey>(module, "MatrixMultiplicationKey");
}

}  // namespace ostrel::fhe
