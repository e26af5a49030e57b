// EngineHandle: what a Python Engine holds: the engine it owns and the lock that serialises the
// engine's use across Python threads. Every engine call of a binding goes through call().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/cuda/runtime_api.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/lock_rules.h"
#include "ostrel/python/tensor_conversion.h"

namespace ostrel::fhe {

// MemoryError when `units` new units of at least `unit_bytes` bytes each plainly exceed the
// machine's memory. `what` begins the message ("Encoding").
void check_units_fit_memory(const char* what, int64_t value_count, int64_t slot_count, int64_t units,
                            int64_t unit_bytes);

class EngineHandle {
public:
    explicit EngineHandle(std::unique_ptr<AbstractEngine> engine) : engine_(std::move(engine)) {}
    // An engine that another thread was inside when this process was forked from its parent is in a
    // state nothing here can trust (half-written tables, a stream run halfway): it is left as it is.
    ~EngineHandle() {
        if (lock_.held_across_fork()) static_cast<void>(engine_.release());
    }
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
    // The ring degree N: the coefficients of one polynomial of a unit.
    int64_t coeff_count() const {
        const std::optional<CKKSConfig> config = engine_->config();
        return config ? config->coeff_count() : 2 * int64_t{engine_->slot_count()};
    }

    // MemoryError when the units that `value_count` values make plainly exceed the machine's memory;
    // `polynomials` per unit (2 for a ciphertext), each at least one prime of N coefficients. The
    // engine weighs its units exactly, after its checks; this is for a binding that would otherwise
    // copy such values first (a view gathered, another dtype cast).
    void check_new_units(const char* what, int64_t value_count, int64_t polynomials) const {
        const int64_t n = slot_count();
        const int64_t units = value_count <= n ? 1 : (value_count - 1) / n + 1;
        check_units_fit_memory(what, value_count, n, units, polynomials * coeff_count() * 8);
    }

    // Where tensors of this engine live, read under the engine lock (the current device is
    // engine state). The emulated device's memory holds no tensor: there GPU engines take and give
    // CPU tensors, as the other modes do.
    TensorTarget tensor_target() {
        return call<CallFamily::properties>([](AbstractEngine& engine) {
            const std::optional<CKKSConfig> config = engine.config();
            return TensorTarget{cuda_runtime_is_real() && engine.mode() == "gpu", engine.device_id(),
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
