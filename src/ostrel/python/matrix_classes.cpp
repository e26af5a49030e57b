// The plain matrix classes: encoded matrices over plaintext and light plaintext units.
#include <pybind11/pybind11.h>

#include "ostrel/python/registration.h"
#include "ostrel/python/unbuilt_class.h"

namespace py = pybind11;

namespace ostrel::fhe {

void register_matrix_classes(py::module_& module) {
    // EncodedMatrix<UnitPlaintext> and EncodedMatrix<UnitLightPlaintext> come with their members:
    // level, nbytes, serialized_nbytes, is_cuda.
    py::class_<UnbuiltClass<18>>(module, "PlainMatrix");
    py::class_<UnbuiltClass<19>>(module, "LightPlainMatrix");
}

}  // namespace ostrel::fhe
