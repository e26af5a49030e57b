// Encryption and decryption methods of Engine, the multiparty ones included. The interpreter
// lock stays held throughout. Sequences of values reach the engine unpadded (the engine cuts
// and pads them); a real sequence never takes a complex element, which goes to the complex form.
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/data/data_flags.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/object_lists.h"
#include "ostrel/python/tensor_conversion.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

constexpr CallFamily family = CallFamily::encryption;

py::arg object(const char* name) { return py::arg(name).none(false); }

bool is_complex_text(const TextInterface& text) { return is_complex(text.flags()) != 0; }

// Encrypts a sequence of values (a single number is refused: the list forms take sequences). The
// engine checks the key, the level, the values and then the memory the ciphertext needs; a numpy
// view or an array of another dtype, which is copied first, is weighed before that copy.
template <class Values, class Key, class... Level>
Ciphertext* encrypt_values(EngineHandle& handle, Values&& array, Key* key, Level... level) {
    if (array.single) refuse_single_value();
    if (array.tensor) refuse_tensor("encrypt");
    if (array.numbers && is_cast(array)) handle.check_new_units("Encrypting", py::len(array.numbers), 2);
    const auto values = values_of(std::move(array));
    return handle.call<family>([&](AbstractEngine& engine) { return engine.encrypt(values, key, level...); });
}

// encrypt(array, key) and encrypt(array, key, level) for one key class and one kind of values.
template <class Key, class Values>
void register_array_forms(EngineClass& cls, const char* key_name) {
    cls.def(
        "encrypt",
        [](EngineHandle& handle, Values array, Key* key) { return encrypt_values(handle, std::move(array), key); },
        method_doc(cls, "encrypt"), py::arg("array"), object(key_name));
    cls.def(
        "encrypt",
        [](EngineHandle& handle, Values array, Key* key, int level) {
            return encrypt_values(handle, std::move(array), key, level);
        },
        method_doc(cls, "encrypt"), py::arg("array"), object(key_name), py::arg("level"));
}

// The array forms for one key class, real form first, then encrypt(plaintext, key).
template <class Key>
void register_value_forms(EngineClass& cls, const char* key_name) {
    register_array_forms<Key, RealValues>(cls, key_name);
    register_array_forms<Key, ComplexValues>(cls, key_name);
    cls.def(
        "encrypt",
        [](EngineHandle& handle, Plaintext* plaintext, Key* key) {
            return handle.call<family>([&](AbstractEngine& engine) { return engine.encrypt(plaintext, key); });
        },
        method_doc(cls, "encrypt"), object("plaintext"), object(key_name));
}

// Encrypts a tensor of values (a 0-d tensor is one value), read in place or weighed before it is
// copied, as the encoding forms do.
template <class Key, class... Level>
Ciphertext* encrypt_tensor(EngineHandle& handle, py::handle tensor, Key* key, Level... level) {
    check_tensor_copy(handle, tensor, "Encrypting", 2);
    return with_input_tensor(handle, tensor, [&](AbstractEngine& engine, auto* data, int count) {
        return engine.encrypt(data, key, count, level...);
    });
}

template <class Key>
void register_tensor_forms(EngineClass& cls, const char* key_name) {
    cls.def(
        "encrypt_pytorch_tensor",
        [](EngineHandle& handle, py::object tensor, Key* key) { return encrypt_tensor(handle, tensor, key); },
        method_doc(cls, "encrypt_pytorch_tensor"), py::arg("tensor"), object(key_name));
    cls.def(
        "encrypt_pytorch_tensor",
        [](EngineHandle& handle, py::object tensor, Key* key, int level) {
            return encrypt_tensor(handle, tensor, key, level);
        },
        method_doc(cls, "encrypt_pytorch_tensor"), py::arg("tensor"), object(key_name), py::arg("level"));
}

}  // namespace

void register_encryption_methods(EngineClass& cls) {
    register_value_forms<PublicKey>(cls, "public_key");
    register_value_forms<SecretKey>(cls, "secret_key");
    register_tensor_forms<PublicKey>(cls, "public_key");
    register_tensor_forms<SecretKey>(cls, "secret_key");

    constexpr CallFamily decryption = CallFamily::decryption;
    cls.def(
        "decrypt",
        [](EngineHandle& handle, Ciphertext* ciphertext, SecretKey* secret_key) -> DecodedArray {
            if (is_complex_text(*ciphertext)) {
                return vector_to_numpy(handle.call<decryption>(
                    [&](AbstractEngine& engine) { return engine.decrypt_complex(ciphertext, secret_key); }));
            }
            return vector_to_numpy(handle.call<decryption>(
                [&](AbstractEngine& engine) { return engine.decrypt(ciphertext, secret_key); }));
        },
        method_doc(cls, "decrypt"), object("ciphertext"), object("secret_key"));
    cls.def(
        "decrypt_to_pytorch_tensor",
        [](EngineHandle& handle, Ciphertext* ciphertext, SecretKey* secret_key) {
            const TensorTarget target = handle.tensor_target();
            const bool complex = is_complex_text(*ciphertext);
            OutputTensor out = empty_tensor(int64_t{ciphertext->unit_count()} * target.slot_count, complex, target);
            handle.call<CallFamily::tensor>([&](AbstractEngine& engine) {
                std::visit([&](auto* data) { engine.decrypt(ciphertext, data, secret_key); }, out.data);
                // The device writes the values on the engine's streams: the tensor goes to Python,
                // which may read or free it at once, only after that work.
                if (target.async) engine.sync();
            });
            return out.tensor;
        },
        method_doc(cls, "decrypt_to_pytorch_tensor"), object("ciphertext"), object("secret_key"));
    cls.def("decrypt_to_plaintext", engine_operation<decryption>(&AbstractEngine::decrypt_to_plaintext),
            method_doc(cls, "decrypt_to_plaintext"), object("ciphertext"), object("secret_key"));
    cls.def("individual_decrypt", engine_operation<decryption>(&AbstractEngine::individual_decrypt),
            method_doc(cls, "individual_decrypt"), object("ciphertext"), object("secret_key"));
    cls.def(
        "multiparty_decrypt",
        [](EngineHandle& handle, Ciphertext* ciphertext,
           const ObjectList<DecryptedShare>& decrypted_shares) -> DecodedArray {
            if (is_complex_text(*ciphertext)) {
                return vector_to_numpy(handle.call<decryption>([&](AbstractEngine& engine) {
                    return engine.multiparty_decrypt_complex(ciphertext, decrypted_shares.items);
                }));
            }
            return vector_to_numpy(handle.call<decryption>(
                [&](AbstractEngine& engine) { return engine.multiparty_decrypt(ciphertext, decrypted_shares.items); }));
        },
        method_doc(cls, "multiparty_decrypt"), object("ciphertext"), py::arg("decrypted_shares"));
    cls.def(
        "multiparty_decrypt_to_plaintext",
        [](EngineHandle& handle, Ciphertext* ciphertext, const ObjectList<DecryptedShare>& decrypted_shares) {
            return handle.call<decryption>([&](AbstractEngine& engine) {
                return engine.multiparty_decrypt_to_plaintext(ciphertext, decrypted_shares.items);
            });
        },
        method_doc(cls, "multiparty_decrypt_to_plaintext"), object("ciphertext"), py::arg("decrypted_shares"));
}

}  // namespace ostrel::fhe
