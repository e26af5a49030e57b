// Encoding and decoding methods of Engine. The interpreter lock stays held throughout: the
// conversions read numpy arrays and tensors, and the tensor forms let the engine read or write
// tensor memory in place.
#include <complex>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/data/data_flags.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// The array forms pad the values to whole units of the slot count before the engine sees them. A
// single number is a vector of one value, as numpy flattens it. The engine checks the level, the
// values and then the memory its units need; a view or an array of another dtype, which the padding
// copies first, is weighed before that copy, so that a broadcast view of billions of elements is
// refused at once.
template <class Array>
void check_array_copy(EngineHandle& handle, const Array& array) {
    if (array.is_cast()) handle.check_new_units("Encoding", static_cast<int64_t>(array.source.size()), 1);
}

template <class Array, class Encode, class... Level>
auto encode_array(EngineHandle& handle, const Array& array, const Encode& encode, Level... level) {
    check_array_copy(handle, array);
    const auto values = buffer_to_padded_vector(array, handle.slot_count());
    return handle.call<CallFamily::encoding>([&](AbstractEngine& engine) { return encode(engine, values, level...); });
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

// The tensor forms: a vector of values (a 0-d tensor is one value), read in place or weighed before
// it is copied, as an array is.
template <class Encode>
auto tensor_encoder(Encode encode) {
    return [encode](EngineHandle& handle, py::object tensor, auto... level) {
        check_tensor_copy(handle, tensor, "Encoding", 1);
        return with_input_tensor(handle, tensor, [&](AbstractEngine& engine, auto* data, int count) {
            return encode(engine, data, count, level...);
        });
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
