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
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

// pybind11 writes a method's signature into its docstring when the method is defined, so a key
// class registered after a method that takes it would show there under its C++ name. Registering
// one C++ type twice makes pybind11 throw.
void register_key_classes(py::module_& module) {
    register_engine_made_class<SecretKey>(module, "SecretKey");
    register_engine_made_class<PublicKey>(module, "PublicKey");
    register_engine_made_class<PublicKeyA>(module, "PublicKeyA");
    register_engine_made_class<PublicKeyB>(module, "PublicKeyB");
    register_engine_made_class<RelinearizationKey>(module, "RelinearizationKey");
    register_engine_made_class<ConjugationKey>(module, "ConjugationKey");

    py::class_<FixedRotationKey> fixed_rotation_key(module, "FixedRotationKey");
    // Without this, FixedRotationKey.__new__(FixedRotationKey) would give Python an object with no
    // key behind it, and the getters below could then be called on raw memory.
    refuse_python_construction(fixed_rotation_key);
    add_level_property(fixed_rotation_key);
    // The lambda returns by value, so Python gets its own copy of the delta and holds nothing that
    // points into the key. With no setter, assigning to it raises AttributeError.
    fixed_rotation_key.def_property_readonly("delta", [](const FixedRotationKey& key) { return key.delta(); });
    add_size_and_location_properties(fixed_rotation_key);

    register_engine_made_class<RotationKey>(module, "RotationKey");

    // The four bootstrap keys have no level of their own.
    register_engine_made_class<BootstrapKey, false>(module, "BootstrapKey");
    register_engine_made_class<LossyBootstrapKey, false>(module, "LossyBootstrapKey");
    register_engine_made_class<MergeBootstrapKey, false>(module, "MergeBootstrapKey");
    register_engine_made_class<SmallBootstrapKey, false>(module, "SmallBootstrapKey");
    // The false argument stops with the line above: this key goes back to the template's default.
    register_engine_made_class<MatrixMultiplicationKey>(module, "MatrixMultiplicationKey");
}

}  // namespace ostrel::fhe
