// numpy arrays in and out of the Engine methods: the three accepted array kinds, their
// conversion into engine vectors padded with zeros to whole units, the square-matrix check, and
// decoded vectors back to one-dimensional numpy arrays.
#pragma once

#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace ostrel::fhe {

// Sets up pybind11's numpy bindings on first use, under the exit gate. pybind11 does that with
// the interpreter lock let go and takes the lock back in a noexcept destructor, which aborts the
// process if the interpreter began to exit in between on a daemon thread. Everything here that
// reaches numpy calls this first; later calls cost one test.
void ready_numpy();

// C-contiguous, and in pybind11's converting pass anything numpy turns into an array of the kind.
inline constexpr int accepted_array_flags = pybind11::array::c_style | pybind11::array::forcecast;

using Float64Array = pybind11::array_t<double, accepted_array_flags>;
using Complex128Array = pybind11::array_t<std::complex<double>, accepted_array_flags>;
using Int64Array = pybind11::array_t<int64_t, accepted_array_flags>;

// A float64 (T = double) or complex128 array argument. A strided view or an array of another numeric
// dtype is kept as numpy made it and cast only when its values are read, so that a method checks the
// shape and the count of a broadcast view of billions of elements before anything is copied. The
// float64 kind refuses complex data in the converting pass (a complex64 array, a strided complex128
// view, a complex numpy scalar), so that the complex overload registered after it takes the values
// instead of a cast that drops their imaginary parts.
template <class T>
class NumberArray {
public:
    using Cast = pybind11::array_t<T, accepted_array_flags>;

    // What numpy made of the argument: an array of T in C order, or a numeric array to be cast.
    pybind11::array source;
    // Whether reading the values copies them out of a view or casts them.
    bool is_cast() const { return !pybind11::array_t<T, pybind11::array::c_style>::check_(source); }
    // The values as a C-contiguous array of T: the source itself, or its cast, made on first use.
    const Cast& array() const {
        if (!cast_) cast_ = is_cast() ? Cast::ensure(source) : pybind11::reinterpret_borrow<Cast>(source);
        if (!*cast_) throw pybind11::error_already_set();
        return *cast_;
    }

private:
    mutable std::optional<Cast> cast_;
};

using RealArray = NumberArray<double>;
using ComplexArray = NumberArray<std::complex<double>>;

// A Python sequence of real numbers (list[float]), converted element by element like pybind11's
// std::vector<double> but refusing any complex element (a Python complex, a numpy complex scalar)
// in both passes, so that the complex overload registered after it takes such a sequence whole.
struct RealValues {
    std::vector<double> values;
    // Set instead of values in the converting pass for a single number (a Python number, a numpy
    // scalar, a 0-d array or tensor), which is no sequence: encrypt refuses it by name.
    bool single = false;
    // Set instead of values in the converting pass for a PyTorch tensor: the method names its tensor form.
    bool tensor = false;
    // Set instead of values for a one-dimensional numpy array of the numbers the element conversion
    // takes in that pass: read by values_of() once the method has weighed it, so that a broadcast
    // view of billions of elements is not converted element by element first.
    pybind11::object numbers;
};

// A Python sequence of complex numbers (list[complex]), as pybind11's std::vector<std::complex<double>>,
// with a single number and a numpy array marked as RealValues does.
struct ComplexValues {
    std::vector<std::complex<double>> values;
    bool single = false;
    bool tensor = false;
    pybind11::object numbers;
};

// Whether the numpy array of a sequence is read through a cast (a view gathered, another dtype).
bool is_cast(const RealValues& sequence);
bool is_cast(const ComplexValues& sequence);
// The values of a sequence: those converted element by element, or those of its numpy array, cast
// straight out of it.
std::vector<double> values_of(RealValues&& sequence);
std::vector<std::complex<double>> values_of(ComplexValues&& sequence);

// A Python sequence of numbers of one type (weights, coefficients, diagonal indices, rotation
// amounts), converted as pybind11's std::vector<T>. A single number of no dimension (a numpy scalar,
// a 0-d array or tensor) is no sequence: it is marked instead, in the converting pass, and the method
// refuses it with sequence_values(); numpy would otherwise fail on its length in the middle of the
// overload dispatch.
template <class T>
struct NumberList {
    std::vector<T> values;
    bool single = false;
};

// The values of a NumberList, or TypeError naming what must be a sequence ("The weights").
[[noreturn]] void refuse_single_sequence(const char* what);
template <class T>
const std::vector<T>& sequence_values(const NumberList<T>& list, const char* what) {
    if (list.single) refuse_single_sequence(what);
    return list.values;
}

// A decoded or decrypted vector: a float64 array (real texts) or a complex128 array.
using DecodedArray = std::variant<pybind11::array_t<double>, pybind11::array_t<std::complex<double>>>;

// A single number (a 0-d array or tensor, a numpy scalar, a Python number) where encrypt's list
// forms take a sequence of values: TypeError, the same in every mode. The array and tensor forms
// of the other methods take it as a vector of one value, and arithmetic as a scalar, as numpy has it.
[[noreturn]] void refuse_single_value();

// unit_length x max(1, ceil(count / unit_length)), in 64 bits; std::length_error when that does
// not fit. unit_length must be positive.
int64_t padded_length(int64_t count, int64_t unit_length);

// The array's elements in row-major order, then zeros up to padded_length(size, unit_length). The
// real form reads at most `limit` elements, cast straight into the vector.
std::vector<double> buffer_to_padded_vector(const RealArray& array, int64_t unit_length,
                                            int64_t limit = std::numeric_limits<int64_t>::max());
std::vector<std::complex<double>> buffer_to_padded_vector(const ComplexArray& array, int64_t unit_length,
                                                          int64_t limit = std::numeric_limits<int64_t>::max());
std::vector<int64_t> buffer_to_padded_vector(const Int64Array& array, int64_t unit_length);
// The same for an int64 array, each element the nearest double.
std::vector<double> int64_buffer_to_padded_double_vector(const Int64Array& array, int64_t unit_length);

// Nothing when the array is slot_count x slot_count; std::runtime_error "The input matrix must be
// 2-dimensional." or "The input matrix must be of shape (n, n)." otherwise.
void check_square_matrix(const pybind11::array& matrix, int32_t slot_count);

// A new one-dimensional array holding copies of the values.
DecodedArray vector_to_numpy(const std::vector<double>& values);
DecodedArray vector_to_numpy(const std::vector<std::complex<double>>& values);

// What numpy makes of an argument in a converting pass, or a null handle when numpy cannot make
// an array of it or when it is text: numpy casts "3" and b"3" to the number 3, so a str, bytes or
// bytearray object, an array of strings and an object array holding one are no numbers here.
pybind11::array numeric_array(pybind11::handle source);

// The converting pass of RealArray: false for text, anything complex or anything numpy cannot cast.
bool load_real_array(pybind11::handle source, pybind11::array& out);
// The converting pass of ComplexArray: false for text or anything numpy cannot cast.
bool load_complex_array(pybind11::handle source, pybind11::array& out);
// RealValues' conversion: false when an element is complex or not a real number.
bool load_real_values(pybind11::handle source, bool convert, RealValues& out);
// A number rather than a sequence of numbers: a Python number, or anything of no dimension (a
// numpy scalar, a 0-d array or tensor).
bool is_single_number(pybind11::handle source);
// For a one-dimensional ndarray of numbers (no subclass, whose elements may be no numbers), decides
// without looking at its elements what the element conversion of RealValues (complex: ComplexValues)
// would in this pass, and keeps it whole in `numbers` when taken: in the first pass only float64
// (complex128) arrays, in the converting pass any real one (and complex ones for the complex form).
// False for any other object, which is converted element by element.
bool whole_numbers(pybind11::handle source, bool convert, bool complex, pybind11::object& numbers);
// Whether `source` is a PyTorch tensor, which RealValues and ComplexValues take in the converting pass only to
// name the tensor form of the method; sets `tensor` to that (false in the first pass).
bool marks_tensor(pybind11::handle source, bool convert, bool& tensor);
// Anything of no dimension: a numpy scalar, a 0-d array or tensor.
bool has_no_dimension(pybind11::handle source);

}  // namespace ostrel::fhe

namespace pybind11::detail {

// numpy turns None into a NaN array; an array argument given None is a TypeError instead, and so
// is text in the converting pass.
template <class Array>
struct none_refusing_array_caster : pyobject_caster<Array> {
    bool load(handle source, bool convert) {
        if (source.is_none()) return false;
        ostrel::fhe::ready_numpy();
        if (!convert) return pyobject_caster<Array>::load(source, false);
        const array any = ostrel::fhe::numeric_array(source);
        return any && pyobject_caster<Array>::load(any, true);
    }
};

// The real and complex arrays: the first pass takes a C-contiguous ndarray of the element type without
// a copy; the converting pass keeps what numpy can cast, uncopied, until the method has checked its size.
template <class T>
struct type_caster<ostrel::fhe::NumberArray<T>> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::NumberArray<T>, handle_type_name<typename ostrel::fhe::NumberArray<T>::Cast>::name);

    bool load(handle source, bool convert) {
        if (source.is_none()) return false;
        ostrel::fhe::ready_numpy();
        if (!convert) {
            if (!ostrel::fhe::NumberArray<T>::Cast::check_(source)) return false;
            value.source = reinterpret_borrow<array>(source);
            return true;
        }
        if constexpr (std::is_same_v<T, double>)
            return ostrel::fhe::load_real_array(source, value.source);
        else
            return ostrel::fhe::load_complex_array(source, value.source);
    }
};

template <>
struct type_caster<ostrel::fhe::Int64Array> : none_refusing_array_caster<ostrel::fhe::Int64Array> {};

template <>
struct type_caster<ostrel::fhe::RealValues> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::RealValues, make_caster<std::vector<double>>::name);

    bool load(handle source, bool convert) { return ostrel::fhe::load_real_values(source, convert, value); }
};

template <>
struct type_caster<ostrel::fhe::ComplexValues> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::ComplexValues, make_caster<std::vector<std::complex<double>>>::name);

    bool load(handle source, bool convert) {
        value.single = false;
        if (ostrel::fhe::is_single_number(source)) {
            value.single = convert;
            return convert;
        }
        if (ostrel::fhe::marks_tensor(source, convert, value.tensor)) return convert;
        if (ostrel::fhe::whole_numbers(source, convert, true, value.numbers)) return static_cast<bool>(value.numbers);
        make_caster<std::vector<std::complex<double>>> caster;
        if (!caster.load(source, convert)) return false;
        value.values = cast_op<std::vector<std::complex<double>>&&>(std::move(caster));
        return true;
    }
};

template <class T>
struct type_caster<ostrel::fhe::NumberList<T>> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::NumberList<T>, make_caster<std::vector<T>>::name);

    bool load(handle source, bool convert) {
        value.single = false;
        if (ostrel::fhe::has_no_dimension(source)) {
            value.single = convert;
            return convert;
        }
        make_caster<std::vector<T>> caster;
        if (!caster.load(source, convert)) return false;
        value.values = cast_op<std::vector<T>&&>(std::move(caster));
        return true;
    }
};

}  // namespace pybind11::detail
