// Plain matrices from Python: the encoders of square numpy arrays and tensors into plain and light
// plain matrices (lock held, they read Python memory), and the matrix products with a ciphertext
// (lock released around the engine's work, except for tensors, whose storage the engine reads).
// A matrix holds slot count x slot count values; counts are 64-bit throughout.
#include <complex>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using E = AbstractEngine;
using Indices = NumberList<int>;

// A 0-d float where a level or the indices go matches neither form: refused by the indices.
const std::vector<int>& indices_of(const Indices& indices) {
    return sequence_values(indices, "The level must be an integer and the diagonal indices");
}

py::arg object(const char* name) { return py::arg(name).none(false); }

// The array's n x n values in row-major order, after the shape check.
template <class Array>
auto matrix_values(EngineHandle& handle, const Array& array) {
    const int32_t n = handle.slot_count();
    check_square_matrix(array.source, n);
    return buffer_to_padded_vector(array, int64_t{n} * n);
}

// The tensor form: shape check, float64 or complex128 in contiguous memory, then
// operation(engine, element pointer) with the lock held and the tensor referenced.
template <class Operation>
auto with_matrix_tensor(EngineHandle& handle, py::handle tensor, Operation&& operation) {
    const TensorTarget target = handle.tensor_target();
    check_square_tensor(tensor, target);
    const py::object prepared = in_engine_memory(prepare_tensor(tensor), target);
    const TensorView view = read_tensor(prepared, engine_memory(target));
    return handle.call<CallFamily::tensor>(
        [&](E& engine) { return std::visit([&](auto* data) { return operation(engine, data); }, view.data); });
}

// The eight array overloads of one encoder name, in the order they are tried: without and with a
// level (real, then complex), then with indices after a level, then with indices alone.
template <class Encode, class EncodeWithIndices>
void register_array_encoder(EngineClass& cls, const char* name, Encode encode, EncodeWithIndices with_indices) {
    const auto def_forms = [&](auto array_tag) {
        using Array = typename decltype(array_tag)::type;
        cls.def(
            name,
            [encode](EngineHandle& handle, const Array& array) {
                const auto values = matrix_values(handle, array);
                return handle.call<CallFamily::encoding>([&](E& engine) { return encode(engine, values); });
            },
            method_doc(cls, name), py::arg("matrix"));
        cls.def(
            name,
            [encode](EngineHandle& handle, const Array& array, int level) {
                const auto values = matrix_values(handle, array);
                return handle.call<CallFamily::encoding>([&](E& engine) { return encode(engine, values, level); });
            },
            method_doc(cls, name), py::arg("matrix"), py::arg("level"));
    };
    def_forms(std::type_identity<RealArray>{});
    def_forms(std::type_identity<ComplexArray>{});
    const auto def_indexed = [&](auto array_tag) {
        using Array = typename decltype(array_tag)::type;
        cls.def(
            name,
            [with_indices](EngineHandle& handle, const Array& array, int level, const Indices& indices) {
                const auto values = matrix_values(handle, array);
                return handle.call<CallFamily::encoding>(
                    [&](E& engine) { return with_indices(engine, values, level, indices_of(indices)); });
            },
            method_doc(cls, name), py::arg("matrix"), py::arg("level"), py::arg("diagonal_indices"));
    };
    def_indexed(std::type_identity<RealArray>{});
    def_indexed(std::type_identity<ComplexArray>{});
    const auto def_default_indexed = [&](auto array_tag) {
        using Array = typename decltype(array_tag)::type;
        cls.def(
            name,
            [with_indices](EngineHandle& handle, const Array& array, const Indices& indices) {
                const auto values = matrix_values(handle, array);
                return handle.call<CallFamily::encoding>(
                    [&](E& engine) { return with_indices(engine, values, indices_of(indices)); });
            },
            method_doc(cls, name), py::arg("matrix"), py::arg("diagonal_indices"));
    };
    def_default_indexed(std::type_identity<RealArray>{});
    def_default_indexed(std::type_identity<ComplexArray>{});
}

// The four tensor overloads: default level, level, indices, level and indices.
template <class Encode, class EncodeWithIndices>
void register_tensor_encoder(EngineClass& cls, const char* name, Encode encode, EncodeWithIndices with_indices) {
    cls.def(
        name,
        [encode](EngineHandle& handle, py::object tensor) {
            return with_matrix_tensor(handle, tensor, [&](E& engine, auto* data) { return encode(engine, data); });
        },
        method_doc(cls, name), py::arg("tensor"));
    cls.def(
        name,
        [encode](EngineHandle& handle, py::object tensor, int level) {
            return with_matrix_tensor(handle, tensor,
                                      [&](E& engine, auto* data) { return encode(engine, data, level); });
        },
        method_doc(cls, name), py::arg("tensor"), py::arg("level"));
    cls.def(
        name,
        [with_indices](EngineHandle& handle, py::object tensor, const Indices& indices) {
            return with_matrix_tensor(handle, tensor,
                                      [&](E& engine, auto* data) { return with_indices(engine, data, indices_of(indices)); });
        },
        method_doc(cls, name), py::arg("tensor"), py::arg("diagonal_indices"));
    cls.def(
        name,
        [with_indices](EngineHandle& handle, py::object tensor, int level, const Indices& indices) {
            return with_matrix_tensor(
                handle, tensor, [&](E& engine, auto* data) { return with_indices(engine, data, level, indices_of(indices)); });
        },
        method_doc(cls, name), py::arg("tensor"), py::arg("level"), py::arg("diagonal_indices"));
}

// The engine's plain-matrix forms: the special primes are always included, so that the matrix
// serves the product with a matrix multiplication key.
struct PlainEncoder {
    template <class Values, class... Level>
    PlainMatrix* operator()(E& engine, const Values& values, Level... level) const {
        return engine.encode_to_plain_matrix(values, level..., true);
    }
};
struct PlainIndexedEncoder {
    template <class Values, class... Rest>
    PlainMatrix* operator()(E& engine, const Values& values, Rest&&... rest) const {
        return engine.encode_to_plain_matrix(values, rest...);
    }
};
struct LightEncoder {
    template <class Values, class... Rest>
    LightPlainMatrix* operator()(E& engine, const Values& values, Rest&&... rest) const {
        return engine.encode_to_light_plain_matrix(values, rest...);
    }
};

}  // namespace

void register_matrix_encoding_methods(EngineClass& cls) {
    register_array_encoder(cls, "encode_to_plain_matrix", PlainEncoder{}, PlainIndexedEncoder{});
    register_tensor_encoder(cls, "encode_pytorch_tensor_to_plain_matrix", PlainEncoder{}, PlainIndexedEncoder{});
    register_array_encoder(cls, "encode_to_light_plain_matrix", LightEncoder{}, LightEncoder{});
    register_tensor_encoder(cls, "encode_pytorch_tensor_to_light_plain_matrix", LightEncoder{}, LightEncoder{});
}

void register_matrix_product_methods(EngineClass& cls) {
    const auto numeric = [](auto array_tag) {
        using Array = typename decltype(array_tag)::type;
        return [](EngineHandle& handle, const Array& array, Ciphertext* ciphertext, RotationKey* key) {
            const auto values = matrix_values(handle, array);
            return handle.call<CallFamily::arithmetic>(
                [&](E& engine) { return engine.multiply_matrix(values, ciphertext, key); });
        };
    };
    cls.def("multiply_matrix", numeric(std::type_identity<RealArray>{}), method_doc(cls, "multiply_matrix"),
            py::arg("matrix"), object("ciphertext"), object("rotation_key"));
    cls.def("multiply_matrix", numeric(std::type_identity<ComplexArray>{}), method_doc(cls, "multiply_matrix"),
            py::arg("matrix"), object("ciphertext"), object("rotation_key"));
    cls.def(
        "multiply_pytorch_tensor_matrix",
        [](EngineHandle& handle, py::object tensor, Ciphertext* ciphertext, RotationKey* key) {
            return with_matrix_tensor(
                handle, tensor, [&](E& engine, auto* data) { return engine.multiply_matrix(data, ciphertext, key); });
        },
        method_doc(cls, "multiply_pytorch_tensor_matrix"), py::arg("tensor"), object("ciphertext"),
        object("rotation_key"));
    cls.def("multiply_matrix",
            engine_operation<CallFamily::arithmetic>(
                py::overload_cast<PlainMatrix*, Ciphertext*, MatrixMultiplicationKey*>(&E::multiply_matrix)),
            method_doc(cls, "multiply_matrix"), object("plain_matrix"), object("ciphertext"),
            object("matrix_multiplication_key"));
    cls.def("multiply_matrix",
            engine_operation<CallFamily::arithmetic>(
                py::overload_cast<LightPlainMatrix*, Ciphertext*, MatrixMultiplicationKey*>(&E::multiply_matrix)),
            method_doc(cls, "multiply_matrix"), object("light_plain_matrix"), object("ciphertext"),
            object("matrix_multiplication_key"));
}

}  // namespace ostrel::fhe
