// to_cpu and to_cuda for the nineteen key, text and matrix classes, each with and without a
// Stream, and sync. Objects move in place; every call returns None and runs without the
// interpreter lock.
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/stream_caster.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using Device = std::shared_ptr<CudaDevice>;

// The four overloads of one class, in the order to_cpu(data), to_cpu(data, stream),
// to_cuda(data), to_cuda(data, stream). None matches no overload (TypeError).
template <class T>
void register_moves(EngineClass& cls) {
    const auto data = py::arg("data").none(false);
    const auto stream = py::arg("stream").none(false);
    // move(engine, data, device...): to_cpu or to_cuda, without a stream or with one.
    const auto register_move = [&](const char* name, auto move) {
        cls.def(
            name,
            [move](EngineHandle& handle, T* object) {
                handle.call<CallFamily::device_transfer>(
                    [&](AbstractEngine& engine) { move(engine, static_cast<CudaData*>(object)); });
            },
            data, method_doc(cls, name));
        cls.def(
            name,
            [move](EngineHandle& handle, T* object, Device device) {
                handle.call<CallFamily::device_transfer>(
                    [&](AbstractEngine& engine) { move(engine, static_cast<CudaData*>(object), device); });
            },
            data, stream);
    };
    register_move("to_cpu", [](AbstractEngine& engine, CudaData* object, auto... device) {
        engine.to_cpu(object, device...);
    });
    register_move("to_cuda", [](AbstractEngine& engine, CudaData* object, auto... device) {
        engine.to_cuda(object, device...);
    });
}

}  // namespace

void register_device_methods(EngineClass& cls) {
    register_moves<SecretKey>(cls);
    register_moves<PublicKey>(cls);
    register_moves<PublicKeyA>(cls);
    register_moves<PublicKeyB>(cls);
    register_moves<RelinearizationKey>(cls);
    register_moves<ConjugationKey>(cls);
    register_moves<FixedRotationKey>(cls);
    register_moves<RotationKey>(cls);
    register_moves<BootstrapKey>(cls);
    register_moves<LossyBootstrapKey>(cls);
    register_moves<MergeBootstrapKey>(cls);
    register_moves<SmallBootstrapKey>(cls);
    register_moves<MatrixMultiplicationKey>(cls);
    register_moves<Plaintext>(cls);
    register_moves<LightPlaintext>(cls);
    register_moves<Ciphertext>(cls);
    register_moves<DecryptedShare>(cls);
    register_moves<PlainMatrix>(cls);
    register_moves<LightPlainMatrix>(cls);

    cls.def(
        "sync",
        [](EngineHandle& handle) {
            handle.call<CallFamily::engine_sync>([](AbstractEngine& engine) { engine.sync(); });
        },
        method_doc(cls, "sync"));
}

}  // namespace ostrel::fhe
