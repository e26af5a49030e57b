// Encoding and decoding methods of Engine. The interpreter lock stays held throughout: the
// conversions read numpy arrays and tensors, and the tensor forms let the engine read or write
// tensor memory in place.
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/data/data_flags.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The values of an array, and one non-finite value of its kind (the stand-in of
// check_new_units_after_engine_checks).
const double* array_data(const RealArray& array) { return array.array.data(); }
const std::complex<double>* array_data(const ComplexArray& array) { return array.data(); }
int64_t array_size(const RealArray& array) { return static_cast<int64_t>(array.array.size()); }
int64_t array_size(const ComplexArray& array) { return static_cast<int64_t>(array.size()); }
std::vector<double> non_finite_value(const RealArray&) { return {nan}; }
std::vector<std::complex<double>> non_finite_value(const ComplexArray&) { return {{nan, 0.0}}; }

// The array forms pad the values to whole units of the slot count before the engine sees them. A
// single number is a vector of one value, as numpy flattens it. An array whose plaintext could
// plainly never fit in memory is refused after the engine's checks, before anything is reserved.
template <class Array, class Encode, class... Level>
auto encode_array(EngineHandle& handle, const Array& array, const Encode& encode, Level... level) {
    const auto call = [&](const auto& values) {
        return handle.call<CallFamily::encoding>([&](AbstractEngine& engine) { return encode(engine, values, level...); });
    };
    check_new_units_after_engine_checks(
        handle, "Encoding", array_size(array), 1, [&] { return call(non_finite_value(array)); },
        [&] { return any_non_finite(array_data(array), array_size(array)); });
    return call(buffer_to_padded_vector(array, handle.slot_count()));
}

template <class Array, class Encode>
auto array_encoder(Encode encode) {
    return [encode](EngineHandle& handle, const Array& array) { return encode_array(handle, array, encode); };
}

template <class Array, class Encode>
auto leveled_array_encoder(Encode encode) {
    return [encode](EngineHandle& handle, const Array& array, int level) {
        return encode_array(handle, array, encode, level);
    };
}

// The tensor forms: a vector of values (a 0-d tensor is one value), refused like an array when it
// is plainly too large.
template <class Encode>
auto tensor_encoder(Encode encode) {
    return [encode](EngineHandle& handle, py::object tensor, auto... level) {
        const auto call = [&](py::handle values) {
            return with_input_tensor(handle, values, [&](AbstractEngine& engine, auto* data, int count) {
                return encode(engine, data, count, level...);
            });
        };
        check_tensor(tensor, handle.tensor_target());
        check_new_units_after_engine_checks(
            handle, "Encoding", tensor.attr("numel")().cast<int64_t>(), 1,
            [&] { return call(non_finite_tensor_like(tensor)); }, [&] { return tensor_has_non_finite(tensor); });
        return call(tensor);
    };
}

bool is_complex_text(const TextInterface& text) { return is_complex(text.flags()) != 0; }

}  // namespace

void register_encoding_methods(EngineClass& cls) {
    const auto encode = [](AbstractEngine& engine, const auto& values, auto... level) {
        return engine.encode(values, level...);
    };
    cls.def("encode", array_encoder<RealArray>(encode), method_doc(cls, "encode"), py::arg("array"));
    cls.def("encode", leveled_array_encoder<RealArray>(encode), method_doc(cls, "encode"), py::arg("array"),
            py::arg("level"));
    cls.def("encode", array_encoder<ComplexArray>(encode), method_doc(cls, "encode"), py::arg("array"));
    cls.def("encode", leveled_array_encoder<ComplexArray>(encode), method_doc(cls, "encode"), py::arg("array"),
            py::arg("level"));

    const auto encode_buffer = [](AbstractEngine& engine, auto* data, int count, auto... level) {
        return engine.encode(data, count, level...);
    };
    cls.def(
        "encode_pytorch_tensor",
        [encoder = tensor_encoder(encode_buffer)](EngineHandle& handle, py::object tensor) {
            return encoder(handle, tensor);
        },
        method_doc(cls, "encode_pytorch_tensor"), py::arg("tensor"));
    cls.def(
        "encode_pytorch_tensor",
        [encoder = tensor_encoder(encode_buffer)](EngineHandle& handle, py::object tensor, int level) {
            return encoder(handle, tensor, level);
        },
        method_doc(cls, "encode_pytorch_tensor"), py::arg("tensor"), py::arg("level"));

    const auto encode_light = [](AbstractEngine& engine, const auto& values, auto... level) {
        return engine.encode_to_light_plaintext(values, level...);
    };
    cls.def("encode_to_light_plaintext", array_encoder<RealArray>(encode_light),
            method_doc(cls, "encode_to_light_plaintext"), py::arg("array"));
    cls.def("encode_to_light_plaintext", leveled_array_encoder<RealArray>(encode_light),
            method_doc(cls, "encode_to_light_plaintext"), py::arg("array"), py::arg("level"));
    cls.def("encode_to_light_plaintext", array_encoder<ComplexArray>(encode_light),
            method_doc(cls, "encode_to_light_plaintext"), py::arg("array"));
    cls.def("encode_to_light_plaintext", leveled_array_encoder<ComplexArray>(encode_light),
            method_doc(cls, "encode_to_light_plaintext"), py::arg("array"), py::arg("level"));

    const auto encode_light_buffer = [](AbstractEngine& engine, auto* data, int count, auto... level) {
        return engine.encode_to_light_plaintext(data, count, level...);
    };
    cls.def(
        "encode_pytorch_tensor_to_light_plaintext",
        [encoder = tensor_encoder(encode_light_buffer)](EngineHandle& handle, py::object tensor) {
            return encoder(handle, tensor);
        },
        method_doc(cls, "encode_pytorch_tensor_to_light_plaintext"), py::arg("tensor"));
    cls.def(
        "encode_pytorch_tensor_to_light_plaintext",
        [encoder = tensor_encoder(encode_light_buffer)](EngineHandle& handle, py::object tensor, int level) {
            return encoder(handle, tensor, level);
        },
        method_doc(cls, "encode_pytorch_tensor_to_light_plaintext"), py::arg("tensor"), py::arg("level"));
}

void register_decoding_methods(EngineClass& cls) {
    cls.def(
        "decode",
        [](EngineHandle& handle, Plaintext* plaintext) -> DecodedArray {
            if (is_complex_text(*plaintext)) {
                return vector_to_numpy(handle.call<CallFamily::decoding>(
                    [&](AbstractEngine& engine) { return engine.decode_complex(plaintext); }));
            }
            return vector_to_numpy(
                handle.call<CallFamily::decoding>([&](AbstractEngine& engine) { return engine.decode(plaintext); }));
        },
        method_doc(cls, "decode"), py::arg("plaintext").none(false));
    cls.def(
        "decode_to_pytorch_tensor",
        [](EngineHandle& handle, Plaintext* plaintext) {
            const TensorTarget target = handle.tensor_target();
            const bool complex = is_complex_text(*plaintext);
            OutputTensor out = empty_tensor(int64_t{plaintext->unit_count()} * target.slot_count, complex, target);
            handle.call<CallFamily::tensor>([&](AbstractEngine& engine) {
                std::visit([&](auto* data) { engine.decode(plaintext, data); }, out.data);
                // The device writes the values on the engine's streams: the tensor goes to Python,
                // which may read or free it at once, only after that work.
                if (target.async) engine.sync();
            });
            return out.tensor;
        },
        method_doc(cls, "decode_to_pytorch_tensor"), py::arg("plaintext").none(false));
}

}  // namespace ostrel::fhe
