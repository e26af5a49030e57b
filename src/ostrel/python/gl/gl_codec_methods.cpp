// Encoding, decoding, encryption and decryption of GLEngine. The interpreter lock stays held
// throughout. Real values (float64, and whatever numpy casts to it without losing an imaginary part)
// take the float64 forms; complex data of any layout, complex64 and complex lists the complex128
// forms, so no imaginary part is dropped. A text made from complex values decodes to complex128.
#include <complex>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "ostrel/data/data_flags.h"
#include "ostrel/python/gl/gl_methods.h"
#include "ostrel/python/method_docs.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using E = MorvoEngine;

// Registers encode for one array type, without and with a level. The element type of the vector
// from block_values, double or std::complex<double>, picks the engine's encode overload, so one
// template body serves both array types. The vector is built before handle.call because reading
// the array works on a Python object, which the function given to call must not do.
template <class Array>
void register_encode(GLEngineClass& cls) {
    cls.def(
        "encode",
        [](GLEngineHandle& handle, const Array& array) {
            const auto values = block_values(array, handle.slot_count());
            return handle.call<CallFamily::encoding>([&](E& engine) { return engine.encode(values); });
        },
        gl_method_doc(cls, "encode"), py::arg("array"));
    // The level is a separate overload rather than a default value, so a call without one leaves
    // the choice to the engine.
    cls.def(
        "encode",
        [](GLEngineHandle& handle, const Array& array, int32_t level) {
            const auto values = block_values(array, handle.slot_count());
            return handle.call<CallFamily::encoding>([&](E& engine) { return engine.encode(values, level); });
        },
        gl_method_doc(cls, "encode"), py::arg("array"), py::arg("level"));
}

// The array forms of encrypt go from values to ciphertext in one engine call, with no plaintext
// object handed to Python in between. As in register_encode, the conversion comes before the call
// and the vector's element type selects the engine overload.
template <class Array>
void register_encrypt(GLEngineClass& cls) {
    cls.def(
        "encrypt",
        [](GLEngineHandle& handle, const Array& array, const SecretKey4D& secret_key) {
            const auto values = block_values(array, handle.slot_count());
            return handle.call<CallFamily::encryption>([&](E& engine) { return engine.encrypt(values, secret_key); });
        },
        gl_method_doc(cls, "encrypt"), py::arg("array"), object_arg("secret_key"));
    cls.def(
        "encrypt",
        [](GLEngineHandle& handle, const Array& array, const SecretKey4D& secret_key, int32_t level) {
            const auto values = block_values(array, handle.slot_count());
            return handle.call<CallFamily::encryption>(
                [&](E& engine) { return engine.encrypt(values, secret_key, level); });
        },
        gl_method_doc(cls, "encrypt"), py::arg("array"), object_arg("secret_key"), py::arg("level"));
}

// Takes the common base, so decode can ask it of a plaintext and decrypt of a ciphertext.
bool is_complex_text(const DataInterface4D& text) { return is_complex(text.flags()) != 0; }

}  // namespace

// pybind11 tries overloads in the order they are registered, so for encode and encrypt the real
// form has to stand before the complex one. Real data then stays in float64, and complex data,
// which the real form does not accept, moves on to the second.
void register_gl_codec_methods(GLEngineClass& cls) {
    register_encode<RealArray>(cls);
    register_encode<ComplexArray>(cls);

    // The two branches build arrays of different element types, so the lambda names DecodedArray
    // as its return type; without it the return type could not be deduced. The numpy array is made
    // after handle.call has returned, since creating it is Python work.
    cls.def(
        "decode",
        [](GLEngineHandle& handle, const Plaintext4D& plaintext) -> DecodedArray {
            if (is_complex_text(plaintext)) {
                return block_to_numpy(
                    handle.call<CallFamily::decoding>([&](E& engine) { return engine.decode_complex(plaintext); }),
                    handle);
            }
            return block_to_numpy(
                handle.call<CallFamily::decoding>([&](E& engine) { return engine.decode(plaintext); }), handle);
        },
        gl_method_doc(cls, "decode"), object_arg("plaintext"));

    register_encrypt<RealArray>(cls);
    register_encrypt<ComplexArray>(cls);
    // Encrypts an already encoded plaintext; overload_cast is needed to pick this member among the
    // engine's encrypt overloads.
    cls.def(
        "encrypt",
        gl_operation<CallFamily::encryption>(py::overload_cast<const Plaintext4D&, const SecretKey4D&>(&E::encrypt)),
        gl_method_doc(cls, "encrypt"), object_arg("plaintext"), object_arg("secret_key"));

    // The flag is read from the ciphertext itself, so the choice between real and complex values
    // is made before any decryption.
    cls.def(
        "decrypt",
        [](GLEngineHandle& handle, const Ciphertext4D& ciphertext, const SecretKey4D& secret_key) -> DecodedArray {
            if (is_complex_text(ciphertext)) {
                return block_to_numpy(handle.call<CallFamily::decryption>(
                                          [&](E& engine) { return engine.decrypt_complex(ciphertext, secret_key); }),
                                      handle);
            }
            return block_to_numpy(
                handle.call<CallFamily::decryption>([&](E& engine) { return engine.decrypt(ciphertext, secret_key); }),
                handle);
        },
        gl_method_doc(cls, "decrypt"), object_arg("ciphertext"), object_arg("secret_key"));
    // Returns the plaintext object without looking at the complex flag; decode makes that choice
    // if the plaintext is passed to it later. The plain member pointer works only while
    // decrypt_to_plaintext has a single overload in the engine.
    cls.def("decrypt_to_plaintext", gl_operation<CallFamily::decryption>(&E::decrypt_to_plaintext),
            gl_method_doc(cls, "decrypt_to_plaintext"), object_arg("ciphertext"), object_arg("secret_key"));
}

}  // namespace ostrel::fhe
