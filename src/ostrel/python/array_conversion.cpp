#include "ostrel/python/array_conversion.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/python/lock_rules.h"
#include "ostrel/python/tensor_conversion.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

template <class T, class Array>
std::vector<T> padded_copy(const Array& array, int64_t unit_length) {
    // C-contiguous by the argument's flags, so the elements are one block in row-major order.
    const int64_t count = static_cast<int64_t>(array.size());
    std::vector<T> values(static_cast<size_t>(padded_length(count, unit_length)));
    if (count > 0) std::memcpy(values.data(), array.data(), static_cast<size_t>(count) * sizeof(T));
    return values;
}

template <class T>
DecodedArray to_numpy(const std::vector<T>& values) {
    ready_numpy();
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
}

template <class T>
using Exactly = py::array_t<T, py::array::c_style>;

// The first `count` elements of `source` (at most its size) in row-major order into `out`, cast to T.
// numpy casts and gathers them straight from a view, which is never copied whole.
template <class T>
void cast_into(const py::array& source, int64_t count, T* out) {
    if (count == 0) return;
    if (Exactly<T>::check_(source)) {
        std::memcpy(out, source.data(), static_cast<size_t>(count) * sizeof(T));
        return;
    }
    py::array from = source;
    if (count < static_cast<int64_t>(source.size())) {
        from = py::reinterpret_borrow<py::array>(source.attr("flat")[py::slice(0, count, 1)]);
    }
    const std::vector<py::ssize_t> shape(from.shape(), from.shape() + from.ndim());
    const py::capsule borrowed(out, [](void*) {});
    const py::array_t<T> into(shape, out, borrowed);
    py::module_::import("numpy").attr("copyto")(into, from, py::arg("casting") = "unsafe");
}

// At most `limit` elements of `source`, then zeros up to whole units.
template <class T>
std::vector<T> padded_cast(const py::array& source, int64_t unit_length, int64_t limit) {
    const int64_t count = std::min(static_cast<int64_t>(source.size()), limit);
    std::vector<T> values(static_cast<size_t>(padded_length(count, unit_length)));
    cast_into(source, count, values.data());
    return values;
}

template <class Sequence>
auto whole_or_converted(Sequence&& sequence) {
    auto values = std::move(sequence.values);
    if (!sequence.numbers) return values;
    const auto numbers = py::reinterpret_borrow<py::array>(sequence.numbers);
    values.resize(static_cast<size_t>(numbers.size()));
    cast_into(numbers, static_cast<int64_t>(numbers.size()), values.data());
    return values;
}

// Nothing is an array before numpy is loaded, and a list of numbers does not load it.
bool is_plain_ndarray(py::handle source) {
    if (PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") == nullptr) return false;
    ready_numpy();
    return Py_TYPE(source.ptr()) == py::detail::npy_api::get().PyArray_Type_;
}

}  // namespace

void ready_numpy() {
    static bool ready = false;  // read and written with the interpreter lock held
    if (ready) return;
    ExitGate::instance().hold_exit([] { py::detail::npy_api::get(); });
    ready = true;
}

void refuse_single_value() {
    throw py::type_error(
        "The input must be a vector of values, not a single number (a 0-dimensional array or tensor); pass [x] "
        "for one value.");
}

void refuse_single_sequence(const char* what) {
    throw py::type_error(std::string(what) +
                         " must be a sequence, not a single number (a 0-dimensional array or tensor); pass [x] for "
                         "one value.");
}

int64_t padded_length(int64_t count, int64_t unit_length) {
    if (count <= unit_length) return unit_length;
    const int64_t units = (count - 1) / unit_length + 1;
    if (units > std::numeric_limits<int64_t>::max() / unit_length) {
        throw std::length_error("The input holds more values than can be padded to whole units.");
    }
    return units * unit_length;
}

std::vector<double> buffer_to_padded_vector(const RealArray& array, int64_t unit_length, int64_t limit) {
    return padded_cast<double>(array.source, unit_length, limit);
}

std::vector<std::complex<double>> buffer_to_padded_vector(const ComplexArray& array, int64_t unit_length,
                                                          int64_t limit) {
    return padded_cast<std::complex<double>>(array.source, unit_length, limit);
}

bool is_cast(const RealValues& sequence) { return !Exactly<double>::check_(sequence.numbers); }
bool is_cast(const ComplexValues& sequence) { return !Exactly<std::complex<double>>::check_(sequence.numbers); }

std::vector<double> values_of(RealValues&& sequence) { return whole_or_converted(std::move(sequence)); }

std::vector<std::complex<double>> values_of(ComplexValues&& sequence) {
    return whole_or_converted(std::move(sequence));
}

bool whole_numbers(py::handle source, bool convert, bool complex, py::object& numbers) {
    numbers = py::object();
    if (!is_plain_ndarray(source)) return false;
    const auto array = py::reinterpret_borrow<py::array>(source);
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const bool real = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    if (array.ndim() != 1 || !(real || kind == 'c')) return false;
    // The element conversion takes in its first pass only Python floats (complex: Python complex numbers),
    // in the converting pass any number, a complex one only for the complex form.
    const bool taken = convert ? real || complex
                               : kind == (complex ? 'c' : 'f') && dtype.itemsize() == (complex ? 16 : 8);
    if (taken) numbers = array;
    return true;
}

std::vector<int64_t> buffer_to_padded_vector(const Int64Array& array, int64_t unit_length) {
    return padded_copy<int64_t>(array, unit_length);
}

std::vector<double> int64_buffer_to_padded_double_vector(const Int64Array& array, int64_t unit_length) {
    const int64_t count = static_cast<int64_t>(array.size());
    std::vector<double> values(static_cast<size_t>(padded_length(count, unit_length)));
    const int64_t* source = array.data();
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<double>(source[i]);
    return values;
}

void check_square_matrix(const py::array& matrix, int32_t slot_count) {
    if (matrix.ndim() != 2) throw std::runtime_error("The input matrix must be 2-dimensional.");
    if (matrix.shape(0) != slot_count || matrix.shape(1) != slot_count) {
        const std::string n = std::to_string(slot_count);
        throw std::runtime_error("The input matrix must be of shape (" + n + ", " + n + ").");
    }
}

DecodedArray vector_to_numpy(const std::vector<double>& values) { return to_numpy(values); }

DecodedArray vector_to_numpy(const std::vector<std::complex<double>>& values) { return to_numpy(values); }

namespace {

bool is_text(py::handle object) {
    return PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr());
}

}  // namespace

py::array numeric_array(py::handle source) {
    const py::array none = py::reinterpret_steal<py::array>(py::handle());
    if (is_text(source)) return none;
    // A failed conversion leaves no Python error set (ensure clears it).
    py::array any = py::array::ensure(source);
    if (!any) return none;
    const char kind = any.dtype().kind();
    if (kind == 'U' || kind == 'S') return none;
    if (kind == 'O') {
        const py::object elements = any.attr("flat");
        for (py::handle element : elements)
            if (is_text(element)) return none;
    }
    return any;
}

bool load_real_array(py::handle source, py::array& out) {
    // Look at what numpy makes of the object before casting: complex data goes to the complex
    // overloads whole. Booleans, integers and floats always cast to float64: their cast waits for
    // the method; any other kind (objects, dates) is cast here, where a failure rejects the overload.
    py::array any = numeric_array(source);
    if (!any) return false;
    const char kind = any.dtype().kind();
    if (kind == 'c') return false;
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        out = std::move(any);
        return true;
    }
    out = Float64Array::ensure(any);
    return static_cast<bool>(out);
}

bool load_complex_array(py::handle source, py::array& out) {
    // Numbers of any kind cast to complex128 when the method reads them; any other kind is cast here.
    py::array any = numeric_array(source);
    if (!any) return false;
    const char kind = any.dtype().kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c') {
        out = std::move(any);
        return true;
    }
    out = Complex128Array::ensure(any);
    return static_cast<bool>(out);
}

bool has_no_dimension(py::handle source) {
    const py::object ndim = py::getattr(source, "ndim", py::none());
    return py::isinstance<py::int_>(ndim) && ndim.cast<long>() == 0;
}

bool marks_tensor(py::handle source, bool convert, bool& tensor) {
    const bool is_tensor = is_pytorch_tensor(source);
    tensor = convert && is_tensor;
    return is_tensor;
}

bool is_single_number(py::handle source) {
    if (PyFloat_Check(source.ptr()) || PyLong_Check(source.ptr()) || PyComplex_Check(source.ptr())) return true;
    return has_no_dimension(source);
}

bool load_real_values(py::handle source, bool convert, RealValues& values) {
    values.single = false;
    if (is_single_number(source)) {
        values.single = convert;
        return convert;
    }
    if (marks_tensor(source, convert, values.tensor)) return convert;
    if (whole_numbers(source, convert, false, values.numbers)) return static_cast<bool>(values.numbers);
    std::vector<double>& out = values.values;
    if (!py::detail::object_is_convertible_to_std_vector(source)) return false;
    py::object elements = py::reinterpret_borrow<py::object>(source);
    if (!py::isinstance<py::sequence>(source)) {
        if (!convert) return false;
        elements = py::tuple(py::reinterpret_borrow<py::iterable>(source));  // as pybind11 does
    }
    out.clear();
    for (py::handle element : elements) {
        if (PyComplex_Check(element.ptr())) return false;
        if (convert && !PyFloat_Check(element.ptr()) && !PyLong_Check(element.ptr())) {
            // A numpy complex scalar, whose float() would drop the imaginary part.
            const py::object kind = py::getattr(py::getattr(element, "dtype", py::none()), "kind", py::none());
            if (py::isinstance<py::str>(kind) && kind.cast<std::string>() == "c") return false;
        }
        py::detail::make_caster<double> caster;
        if (!caster.load(element, convert)) return false;
        out.push_back(py::detail::cast_op<double>(caster));
    }
    return true;
}

}  // namespace ostrel::fhe
