// A float scalar parameter that keeps Python ints away from the float forms in the first pass.
// pybind11's own double caster accepts a Python int (and bool) without conversion, so with the
// float forms registered first every int would reach them and never the integer forms after them.
#pragma once

#include <cstring>
#include <string>

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

struct StrictFloat {
    double value = 0;
};

}  // namespace ostrel::fhe

namespace pybind11::detail {

// First pass: a Python float or a subclass of it (numpy.float64 is one), or a 0-d float64 array
// (a 0-d value is a scalar, as the other scalars are). Second pass: anything that Python turns
// into a float (__float__ or __index__) and that is not complex (numpy's float() of a complex
// value drops its imaginary part); an int too large for a double is not.
template <>
struct type_caster<ostrel::fhe::StrictFloat> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::StrictFloat, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));

    bool load(handle source, bool convert) {
        if (!source) return false;
        if (!convert && !PyFloat_Check(source.ptr()) && !is_float64_scalar_array(source)) return false;
        if (convert && is_complex_number(source)) return false;
        const double converted = PyFloat_AsDouble(source.ptr());
        if (converted == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.value = converted;
        return true;
    }

    // A numpy array of no dimension holding one float64.
    static bool is_float64_scalar_array(handle source) {
        if (std::strcmp(Py_TYPE(source.ptr())->tp_name, "numpy.ndarray") != 0) return false;
        const object ndim = getattr(source, "ndim", none());
        const object kind = getattr(getattr(source, "dtype", none()), "char", none());
        return isinstance<int_>(ndim) && ndim.cast<long>() == 0 && isinstance<str>(kind) &&
               kind.cast<std::string>() == "d";
    }

    // A Python complex, or anything numpy holds as complex (a numpy complex scalar or array, a
    // complex tensor has a dtype whose is_complex is set).
    static bool is_complex_number(handle source) {
        if (PyComplex_Check(source.ptr())) return true;
        const object dtype = getattr(source, "dtype", none());
        if (dtype.is_none()) return false;
        const object kind = getattr(dtype, "kind", none());
        if (isinstance<str>(kind)) return kind.cast<std::string>() == "c";
        const object is_complex = getattr(dtype, "is_complex", none());
        return isinstance<bool_>(is_complex) && is_complex.cast<bool>();
    }

    static handle cast(ostrel::fhe::StrictFloat source, return_value_policy, handle) {
        return PyFloat_FromDouble(source.value);
    }
};

}  // namespace pybind11::detail
