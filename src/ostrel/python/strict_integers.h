// Integer and boolean arguments that take only what is an integer or a boolean in Python.
//
// pybind11's integer conversion falls back on int() in its converting pass, so a 0-d float array, a
// float tensor, a numpy float32 or a Decimal was truncated wherever a level, an amount or a count is
// expected (level 2.7 became 2), while a Python float was refused. Its boolean conversion takes the
// truth of anything in that pass (-1, 2**70, 1.5 and None are flags). The casters here take an
// integer only through the index protocol (Python ints, numpy integers, 0-d integer arrays), in both
// passes, and a flag only from bool or numpy.bool_.
//
// The build includes this header first in every file of the module and of its test probe, so that
// every file sees the same conversion of int and int64_t (two conversions of one type in one module
// would be an ODR violation).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

// A flag of Engine(...): True, False or a numpy.bool_.
struct StrictBool {
    bool value = false;
    operator bool() const { return value; }  // NOLINT(google-explicit-constructor): a flag reads as one
};

// A rotation amount of any Python int size. Amounts inside the signed 32-bit range pass unchanged
// (the engine reduces them modulo the slot count); larger ones are reduced modulo 2^30 first, which
// every slot count (a power of two up to 2^16) divides, so the rotation is the same.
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

template <class T>
struct strict_integer_caster {
    static_assert(std::is_signed_v<T> && sizeof(T) <= sizeof(long long));

    bool load(handle source, bool /*convert: the same rule in both passes*/) {
        const object index = strict_index(source);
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

template <>
class type_caster<int> : public strict_integer_caster<int> {};
template <>
class type_caster<long> : public strict_integer_caster<long> {};

template <>
struct type_caster<ostrel::fhe::StrictBool> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::StrictBool, io_name("bool", "bool"));

    bool load(handle source, bool /*convert*/) {
        if (!source) return false;
        if (source.ptr() == Py_True || source.ptr() == Py_False) {
            value.value = source.ptr() == Py_True;
            return true;
        }
        const char* type_name = Py_TYPE(source.ptr())->tp_name;
        if (std::strcmp(type_name, "numpy.bool") != 0 && std::strcmp(type_name, "numpy.bool_") != 0) return false;
        const int truth = PyObject_IsTrue(source.ptr());
        if (truth < 0) {
            PyErr_Clear();
            return false;
        }
        value.value = truth != 0;
        return true;
    }

    static handle cast(ostrel::fhe::StrictBool source, return_value_policy, handle) {
        return handle(source.value ? Py_True : Py_False).inc_ref();
    }
};

template <>
struct type_caster<ostrel::fhe::RotationAmount> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::RotationAmount, io_name("typing.SupportsIndex", "int"));

    bool load(handle source, bool /*convert*/) {
        object index = strict_index(source);
        if (!index) return false;
        int overflow = 0;
        long long converted = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (converted == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        constexpr long long period = 1LL << 30;
        if (overflow != 0) {
            const object reduced = reinterpret_steal<object>(PyNumber_Remainder(index.ptr(), int_(period).ptr()));
            if (!reduced) {
                PyErr_Clear();
                return false;
            }
            converted = PyLong_AsLongLong(reduced.ptr());
        } else if (converted < std::numeric_limits<int>::min() || converted > std::numeric_limits<int>::max()) {
            converted = ((converted % period) + period) % period;
        }
        value.value = static_cast<int>(converted);
        return true;
    }

    static handle cast(ostrel::fhe::RotationAmount source, return_value_policy, handle) {
        return PyLong_FromLong(source.value);
    }
};

}  // namespace pybind11::detail
