// The registration of the module's classes, one function per family. module.cpp calls them in
// this order, which is the order of the classes in the module:
//   keys          SecretKey, PublicKey, PublicKeyA, PublicKeyB, RelinearizationKey,
//                 ConjugationKey, FixedRotationKey, RotationKey, BootstrapKey, LossyBootstrapKey,
//                 MergeBootstrapKey, SmallBootstrapKey, MatrixMultiplicationKey
//   texts         Plaintext, LightPlaintext, Ciphertext, DecryptedShare
//   matrices      PlainMatrix, LightPlainMatrix
//   stream        Stream
//   engine        Engine (constructors, then its methods by family, then its properties)
//   GL            GLSecretKey ... GLRotationKey, GLPlaintext, GLCiphertext, GLEngine (gl/gl_module.cpp)
// Each class is complete, members included, before the next one is created.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

void register_key_classes(pybind11::module_& module);
void register_text_classes(pybind11::module_& module);
void register_matrix_classes(pybind11::module_& module);
void register_stream_class(pybind11::module_& module);
void register_engine_class(pybind11::module_& module);
void register_gl_bindings(pybind11::module_& module);

}  // namespace ostrel::fhe
