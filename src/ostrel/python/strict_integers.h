// Integer and boolean arguments that take only what is an integer or a boolean in Python.
//
// pybind11's integer conversion falls back on int() in its converting pass, so a 0-d float array, a
// float tensor, a numpy float32 or a Decimal was truncated wherever a level, an amount or a count is
// expected (level 2.7 became 2), while a Python float was refused. The casters here take a level, an
// amount or a count only through the index protocol (Python ints, numpy integers, 0-d integer
// arrays), in both passes. A 64-bit integer constant of arithmetic takes, in the converting pass,
// the other objects that int() converts as well, but only when int() keeps their value whole
// (Decimal(2), Fraction(4, 2)); a float of any kind never. A flag follows pybind11's boolean rules
// (the converting pass takes None and the truth of other objects) except that a number which is no
// integer (1.5, a numpy float, a 0-d float array) is no flag: it would bind a call to another form.
//
// The build includes this header first in every file of the module and of its test probe, so that
// every file sees the same conversion of int and int64_t (two conversions of one type in one module
// would be an ODR violation).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

// A flag of Engine(...): pybind11's boolean, refusing a number that is not an integer.
struct StrictBool {
    bool value = false;
    operator bool() const { return value; }  // NOLINT(google-explicit-constructor): a flag reads as one
};

// A rotation amount: a signed 32-bit integer by the index protocol, passed unchanged (the engine
// reduces it modulo the slot count). A Python int outside the 32-bit range does not match.
struct RotationAmount {
    int value = 0;
};

}  // namespace ostrel::fhe

namespace pybind11::detail {

// The integer an object stands for by the index protocol, or no value (and no Python error set):
// floats and objects that only have __int__ are no integers here.
inline object strict_index(handle source) {
    if (!source || PyFloat_Check(source.ptr())) return object();
    if (PyLong_Check(source.ptr())) return reinterpret_borrow<object>(source);
    if (!PyIndex_Check(source.ptr())) return object();
    object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
    if (!index) PyErr_Clear();
    return index;
}

// A number of a floating-point kind: a Python float, or anything numpy or torch holds as a float or
// a complex value (a numpy float32, a 0-d float array or tensor).
inline bool is_floating_number(handle source) {
    if (PyFloat_Check(source.ptr()) || PyComplex_Check(source.ptr())) return true;
    const object dtype = getattr(source, "dtype", none());
    if (dtype.is_none()) return false;
    const object kind = getattr(dtype, "kind", none());
    if (isinstance<str>(kind)) {
        const std::string k = kind.cast<std::string>();
        return k == "f" || k == "c";
    }
    const object is_floating = getattr(dtype, "is_floating_point", none());
    const object is_complex = getattr(dtype, "is_complex", none());
    return (isinstance<bool_>(is_floating) && is_floating.cast<bool>()) ||
           (isinstance<bool_>(is_complex) && is_complex.cast<bool>());
}

// What int() makes of an object that has no index conversion, when that keeps its value (Decimal(2),
// Fraction(4, 2)); no value (and no Python error set) for a floating-point number, for a value that
// int() would truncate, and for an object int() refuses.
inline object whole_number(handle source) {
    if (!source || is_floating_number(source) || !PyNumber_Check(source.ptr())) return object();
    object converted = reinterpret_steal<object>(PyNumber_Long(source.ptr()));
    if (!converted) {
        PyErr_Clear();
        return object();
    }
    const int equal = PyObject_RichCompareBool(converted.ptr(), source.ptr(), Py_EQ);
    if (equal != 1) {
        if (equal < 0) PyErr_Clear();
        return object();
    }
    return converted;
}

// WholeNumbers: whether the converting pass also takes whole_number() objects.
template <class T, bool WholeNumbers>
struct strict_integer_caster {
    static_assert(std::is_signed_v<T> && sizeof(T) <= sizeof(long long));

    bool load(handle source, bool convert) {
        object index = strict_index(source);
        if (!index && WholeNumbers && convert) index = whole_number(source);
        if (!index) return false;
        int overflow = 0;
        const long long converted = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow != 0 || (converted == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (converted < std::numeric_limits<T>::min() || converted > std::numeric_limits<T>::max()) return false;
        value = static_cast<T>(converted);
        return true;
    }

    static handle cast(T source, return_value_policy, handle) { return PyLong_FromLongLong(source); }

    PYBIND11_TYPE_CASTER(T, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
};

// int: levels, amounts, counts, indices. long (int64_t): the integer constants and coefficients of
// arithmetic, which also take whole numbers of other types.
template <>
class type_caster<int> : public strict_integer_caster<int, false> {};
template <>
class type_caster<long> : public strict_integer_caster<long, true> {};

template <>
struct type_caster<ostrel::fhe::StrictBool> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::StrictBool, io_name("bool", "bool"));

    bool load(handle source, bool convert) {
        if (!source) return false;
        // A float or a float array would pass the truth test below and make 1.5 a flag.
        if (is_floating_number(source)) return false;
        if (PyNumber_Check(source.ptr()) && !PyIndex_Check(source.ptr()) && !whole_number(source)) return false;
        make_caster<bool> caster;
        if (!caster.load(source, convert)) return false;
        value.value = cast_op<bool>(caster);
        return true;
    }

    static handle cast(ostrel::fhe::StrictBool source, return_value_policy, handle) {
        return handle(source.value ? Py_True : Py_False).inc_ref();
    }
};

template <>
struct type_caster<ostrel::fhe::RotationAmount> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::RotationAmount, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

    bool load(handle source, bool convert) {
        strict_integer_caster<int, false> amount;
        if (!amount.load(source, convert)) return false;
        value.value = static_cast<int>(amount);
        return true;
    }

    static handle cast(ostrel::fhe::RotationAmount source, return_value_policy, handle) {
        return PyLong_FromLong(source.value);
    }
};

}  // namespace pybind11::detail
