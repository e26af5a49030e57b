// The plain matrix classes: encoded matrices over plaintext and light plaintext units. Matrices
// are made by Engine methods only; each Python object owns its matrix.
#include <pybind11/pybind11.h>

#include "ostrel/data/encoded_matrix.h"
#include "ostrel/python/property_getters.h"
#include "ostrel/python/registration.h"

namespace py = pybind11;

namespace ostrel::fhe {

void register_matrix_classes(py::module_& module) {
    register_engine_made_class<PlainMatrix>(module, "PlainMatrix");
    register_engine_made_class<LightPlainMatrix>(module, "LightPlainMatrix");
}

}  // namespace ostrel::fhe
