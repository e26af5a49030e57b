// The plain matrix classes: encoded matrices over plaintext and light plaintext units. Matrices
// are made by Engine methods only; each Python object owns its matrix.
#include <pybind11/pybind11.h>

#include "ostrel/data/encoded_matrix.h"
#include "ostrel/python/property_getters.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// level, nbytes, serialized_nbytes, is_cuda.
template <class Matrix>
void register_matrix(py::module_& module, const char* name) {
    py::class_<Matrix> cls(module, name);
    refuse_python_construction(cls);
    add_level_property(cls);
    add_size_and_location_properties(cls);
}

}  // namespace

void register_matrix_classes(py::module_& module) {
    register_matrix<PlainMatrix>(module, "PlainMatrix");
    register_matrix<LightPlainMatrix>(module, "LightPlainMatrix");
}

}  // namespace ostrel::fhe
