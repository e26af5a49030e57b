// EngineHandle: what a Python Engine holds: the engine it owns and the lock that serialises the
// engine's use across Python threads. Every engine call of a binding goes through call().
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/lock_rules.h"
#include "ostrel/python/tensor_conversion.h"

namespace ostrel::fhe {

#if defined(OSTREL_REAL_CUDA)
inline constexpr bool gpu_engines_take_cuda_tensors = true;
#else
inline constexpr bool gpu_engines_take_cuda_tensors = false;
#endif

class EngineHandle {
public:
    explicit EngineHandle(std::unique_ptr<AbstractEngine> engine) : engine_(std::move(engine)) {}
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    // Runs fn(engine) under the engine lock and the interpreter-lock rule of the family. fn must
    // not call into Python: it may run without the interpreter lock, and a Python callback that
    // reached this engine again would wait on the lock its own call holds.
    template <CallFamily Family, class Fn>
    decltype(auto) call(Fn&& fn) {
        return lock_.run<Family>([&]() -> decltype(auto) { return std::forward<Fn>(fn)(*engine_); });
    }

    // Fixed when the engine is built: no lock needed.
    int slot_count() const { return engine_->slot_count(); }
    int max_level() const { return engine_->max_level(); }

    // Where tensors of this engine live, read under the engine lock (the current device is
    // engine state). The emulated device's memory holds no tensor: there GPU engines take and give
    // CPU tensors, as the other modes do.
    TensorTarget tensor_target() {
        return call<CallFamily::properties>([](AbstractEngine& engine) {
            const std::optional<CKKSConfig> config = engine.config();
            return TensorTarget{gpu_engines_take_cuda_tensors && engine.mode() == "gpu", engine.device_id(),
                                engine.slot_count(), config && config->mode == ckks_mode::async_gpu};
        });
    }

private:
    std::unique_ptr<AbstractEngine> engine_;
    EngineLock lock_;
};

}  // namespace ostrel::fhe

// Every method and property of Engine takes its self through this conversion, so an Engine made
// by Engine.__new__(Engine) is a TypeError for all of them.
template <>
struct pybind11::detail::type_caster<ostrel::fhe::EngineHandle>
    : pybind11::detail::constructed_instance_caster<ostrel::fhe::EngineHandle> {};
