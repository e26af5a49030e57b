/*
 * Moves numbers between numpy arrays and the flat row-major vectors of the engine. An input goes
 * through block_of or operand_of, which settle what the count or the number of dimensions decides
 * alone, and then through block_copy, which pads a short array with zeros. A decoded vector goes
 * back through shaped, which takes its dimensions from the engine handle. The slot_count passed in
 * has to be that of the engine that receives the vector, because a length of slot_count + 1 is
 * what marks an array as too long.
 */
#include <cstring>
#include <stdexcept>

#include "ostrel/python/gl/gl_methods.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

template <class T, class Array>
std::vector<T> block_copy(const Array& array, int64_t slot_count) {
    // C-contiguous by the argument's flags, so the elements are one block in row-major order.
    const auto count = static_cast<int64_t>(array.size());
    // With 8 slots, 9 values give a vector of nine zeros, while 3 values give those 3 followed by
    // five zeros.
    if (count > slot_count) return std::vector<T>(static_cast<size_t>(slot_count) + 1);
    // The constructor sets all slots to zero, so the copy below need not touch the tail.
    std::vector<T> values(static_cast<size_t>(slot_count));
    if (count > 0) std::memcpy(values.data(), array.data(), static_cast<size_t>(count) * sizeof(T));
    return values;
}

template <class T>
DecodedArray shaped(const std::vector<T>& values, const GLEngineHandle& handle) {
    const std::array<int32_t, 3> shape = handle.shape();
    ready_numpy();
    py::array_t<T> array({py::ssize_t{shape[0]}, py::ssize_t{shape[1]}, py::ssize_t{shape[2]}});
    // The array is sized by the shape but the copy by the vector, so a longer vector would write
    // past the array and a shorter one would leave elements unset.
    if (static_cast<py::ssize_t>(values.size()) != array.size()) {
        throw std::runtime_error("The decoded values do not fill the engine's shape.");
    }
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

namespace {

// Too many values is known from the count: a broadcast view is not cast first.
template <class T>
std::vector<T> block_of(const NumberArray<T>& array, int64_t slot_count) {
    const auto count = static_cast<int64_t>(array.source.size());
    if (count > slot_count) return std::vector<T>(static_cast<size_t>(slot_count) + 1);
    return block_copy<T>(array.array(), slot_count);
}

template <class T>
std::vector<T> operand_of(const NumberArray<T>& array, int64_t slot_count) {
    // A 0-d array has to be caught before block_of, which would fill slot 0 only: with 4 slots, a
    // 0-d 2.5 gives 2.5 four times, but an array of shape (1,) gives 2.5, 0, 0, 0.
    if (array.source.ndim() == 0) return std::vector<T>(static_cast<size_t>(slot_count), *array.array().data());
    return block_of(array, slot_count);
}

}  // namespace

std::vector<double> block_values(const RealArray& array, int64_t slot_count) { return block_of(array, slot_count); }

std::vector<std::complex<double>> block_values(const ComplexArray& array, int64_t slot_count) {
    return block_of(array, slot_count);
}

std::vector<double> operand_values(const RealArray& array, int64_t slot_count) {
    return operand_of(array, slot_count);
}

std::vector<std::complex<double>> operand_values(const ComplexArray& array, int64_t slot_count) {
    return operand_of(array, slot_count);
}

// No slot count limits or pads the result, and an empty array gives an empty vector.
std::vector<double> all_values(const RealArray& array) {
    const auto count = static_cast<size_t>(array.source.size());
    std::vector<double> values(count);
    if (count > 0) std::memcpy(values.data(), array.array().data(), count * sizeof(double));
    return values;
}

DecodedArray block_to_numpy(const std::vector<double>& values, const GLEngineHandle& handle) {
    return shaped(values, handle);
}

DecodedArray block_to_numpy(const std::vector<std::complex<double>>& values, const GLEngineHandle& handle) {
    return shaped(values, handle);
}

}  // namespace ostrel::fhe
