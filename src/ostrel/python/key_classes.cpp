// The key classes, in registration order. Keys are made by Engine methods only; each Python
// object owns its key.
#include <pybind11/pybind11.h>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/python/property_getters.h"
#include "ostrel/python/registration.h"
#include "ostrel/python/unbuilt_class.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// level, nbytes, serialized_nbytes, is_cuda.
template <class Key>
void register_leveled_key(py::module_& module, const char* name) {
    py::class_<Key> cls(module, name);
    add_level_property(cls);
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
    add_level_property(fixed_rotation_key);
    fixed_rotation_key.def_property_readonly("delta", [](const FixedRotationKey& key) { return key.delta(); });
    add_size_and_location_properties(fixed_rotation_key);

    register_leveled_key<RotationKey>(module, "RotationKey");

    // Members follow with their C++ types: nbytes, serialized_nbytes and is_cuda on the four
    // bootstrap keys; level, nbytes, serialized_nbytes and is_cuda on MatrixMultiplicationKey.
    py::class_<UnbuiltClass<9>>(module, "BootstrapKey");
    py::class_<UnbuiltClass<10>>(module, "LossyBootstrapKey");
    py::class_<UnbuiltClass<11>>(module, "MergeBootstrapKey");
    py::class_<UnbuiltClass<12>>(module, "SmallBootstrapKey");
    py::class_<UnbuiltClass<13>>(module, "MatrixMultiplicationKey");
}

}  // namespace ostrel::fhe
