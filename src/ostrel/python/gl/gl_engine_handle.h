// GLEngineHandle: what a Python GLEngine holds: the MorvoEngine it owns and the lock that serialises
// the engine's use across Python threads. Every engine call of a GL binding goes through call().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "ostrel/gl/morvo_engine.h"
#include "ostrel/python/instance_state.h"
#include "ostrel/python/lock_rules.h"

namespace ostrel::fhe {

class GLEngineHandle {
public:
    explicit GLEngineHandle(std::unique_ptr<MorvoEngine> engine) : engine_(std::move(engine)) {}
    // An engine that another thread was inside when this process was forked from its parent is in a
    // state nothing here can trust (half-written tables, a stream run halfway): it is left as it is.
    ~GLEngineHandle() {
        if (lock_.held_across_fork()) static_cast<void>(engine_.release());
    }
    GLEngineHandle(const GLEngineHandle&) = delete;
    GLEngineHandle& operator=(const GLEngineHandle&) = delete;

    // Runs fn(engine) under the engine lock and the interpreter-lock rule of the family. fn must
    // not call into Python: it may run without the interpreter lock.
    template <CallFamily Family, class Fn>
    decltype(auto) call(Fn&& fn) {
        return lock_.run<Family>([&]() -> decltype(auto) { return std::forward<Fn>(fn)(*engine_); });
    }

    // Fixed when the engine is built: no lock needed.
    // (depth count, n, n): axis 0 the depth, axis 1 the width slots, axis 2 the height slots.
    std::array<int32_t, 3> shape() const {
        const MorvoParameters& p = engine_->parameters();
        return {p.depth_count(), p.width() / 2, p.height()};
    }
    int32_t slot_count() const {
        const std::array<int32_t, 3> s = shape();
        return s[0] * s[1] * s[2];
    }
    int32_t max_level() const { return engine_->max_level(); }

private:
    std::unique_ptr<MorvoEngine> engine_;
    EngineLock lock_;
};

}  // namespace ostrel::fhe

// Every method and property of GLEngine takes its self through this conversion, so a GLEngine made
// by GLEngine.__new__(GLEngine) is a TypeError for all of them.
template <>
struct pybind11::detail::type_caster<ostrel::fhe::GLEngineHandle>
    : pybind11::detail::constructed_instance_caster<ostrel::fhe::GLEngineHandle> {};
