// A float scalar parameter that keeps Python ints away from the float forms in the first pass.
// pybind11's own double caster accepts a Python int (and bool) without conversion, so with the
// float forms registered first every int would reach them and never the integer forms after them.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

struct StrictFloat {
    double value = 0;
};

}  // namespace ostrel::fhe

namespace pybind11::detail {

// First pass: a Python float or a subclass of it (numpy.float64 is one). Second pass: anything
// that Python turns into a float (__float__ or __index__); an int too large for a double is not.
template <>
struct type_caster<ostrel::fhe::StrictFloat> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::StrictFloat, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));

    bool load(handle source, bool convert) {
        if (!source) return false;
        if (!convert && !PyFloat_Check(source.ptr())) return false;
        const double converted = PyFloat_AsDouble(source.ptr());
        if (converted == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.value = converted;
        return true;
    }

    static handle cast(ostrel::fhe::StrictFloat source, return_value_policy, handle) {
        return PyFloat_FromDouble(source.value);
    }
};

}  // namespace pybind11::detail
