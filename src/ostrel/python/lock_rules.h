// When a binding lets other Python threads run, and the per-engine lock that keeps two Python
// threads from working on one engine at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "ostrel/process/fork_handlers.h"

namespace ostrel::fhe {

// The families of bindings, by what their engine call does.
enum class CallFamily : uint8_t {
    construction,     // Engine and Stream constructors
    key_creation,     // every create_*_key method
    encoding,         // encode*, with arrays or lists
    decoding,         // decode
    encryption,       // encrypt, with lists or plaintexts
    decryption,       // decrypt*, individual and multiparty decryption
    arithmetic,       // add, subtract, multiply, square, relinearize, multiply_matrix, ...
    rotation,         // conjugate, rotate, rotate_batch, roll, roll_many
    level,            // rescale, ntt, intt, level_down, change_level, negate, clone
    bootstrap,        // every bootstrap method and mod_raise
    polynomial,       // power and Chebyshev bases, polynomial evaluation, sums, vstack
    device_transfer,  // to_cpu, to_cuda
    engine_sync,      // Engine.sync
    tensor,           // every method that reads or writes a PyTorch tensor
    serialization,    // read_*, write_*, serialize_*, deserialize_*
    properties,       // property getters and __len__
    stream_sync,      // Stream.sync
};

enum class LockRule : uint8_t { hold, release };

struct FamilyLockRule {
    CallFamily family;
    LockRule rule;
};

// The interpreter lock is released only around the engine work of the computing families.
// Everything that reads Python objects while the engine runs (tensors, whose storage the engine
// reads in place) or is cheap keeps it.
inline constexpr FamilyLockRule lock_rules[] = {
    {CallFamily::construction, LockRule::hold},   {CallFamily::key_creation, LockRule::release},
    {CallFamily::encoding, LockRule::hold},       {CallFamily::decoding, LockRule::hold},
    {CallFamily::encryption, LockRule::hold},     {CallFamily::decryption, LockRule::hold},
    {CallFamily::arithmetic, LockRule::release},  {CallFamily::rotation, LockRule::release},
    {CallFamily::level, LockRule::release},       {CallFamily::bootstrap, LockRule::release},
    {CallFamily::polynomial, LockRule::release},  {CallFamily::device_transfer, LockRule::release},
    {CallFamily::engine_sync, LockRule::release}, {CallFamily::tensor, LockRule::hold},
    {CallFamily::serialization, LockRule::hold},  {CallFamily::properties, LockRule::hold},
    {CallFamily::stream_sync, LockRule::hold},
};

constexpr LockRule lock_rule(CallFamily family) {
    for (const FamilyLockRule& entry : lock_rules) {
        if (entry.family == family) return entry.rule;
    }
    throw "every call family has a lock rule";  // not a constant expression: compile error
}

// The way back into the interpreter for threads whose engine work ran without its lock. A daemon
// thread that takes the lock back once the interpreter has begun to exit is ended by CPython by
// unwinding its stack; that unwinding must not meet a noexcept frame (a destructor such as
// pybind11's gil_scoped_release's) or a catch-all, or the process aborts. Checking "is it exiting"
// just before taking the lock back leaves a window in which exit can begin, so the module closes
// this gate from an atexit hook, which runs before the interpreter marks itself as exiting: the
// hook waits (without the interpreter lock) until every thread already on its way back holds the
// lock, and every later thread finds the gate closed and stays parked, touching nothing, until the
// process ends. The thread that closed the gate goes on exiting the interpreter (later atexit hooks,
// finalizers), is never ended that way, and so always passes.
class ExitGate {
public:
    static ExitGate& instance() {
        static ExitGate* gate = new ExitGate();  // never destroyed: parked threads outlive statics
        return *gate;
    }

    // From the atexit hook, with the interpreter lock held.
    void close() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            closed_ = true;
            closer_ = std::this_thread::get_id();
        }
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> guard(mutex_);
            back_.wait(guard, [&] { return awaited_ == 0; });
        }
        PyEval_RestoreThread(state);
    }

    // Takes the interpreter lock back for `state`, or parks the thread for good once the gate is
    // closed.
    void return_to_interpreter(PyThreadState* state) {
        if (!enter()) park();
        PyEval_RestoreThread(state);
        leave();
    }

    // Runs fn() with the interpreter lock held, the exit waiting for it to finish: for Python work
    // that lets the lock go and takes it back by itself through a noexcept frame (pybind11's
    // one-time set-ups). Once the gate is closed another thread gives the lock up here and parks.
    template <class Fn>
    void hold_exit(Fn&& fn) {
        if (!enter()) {
            PyEval_SaveThread();
            park();
        }
        struct Leave {
            ExitGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*this};
        std::forward<Fn>(fn)();
    }

private:
    // A fork copies the gate as it stands: a thread of the parent that is on its way back to the
    // interpreter (waiting for the lock the forking thread holds) is counted in awaited_, but does not
    // exist in the child, whose exit would wait for it for ever. The gate is held across the fork and
    // the child starts with no thread on its way.
    ExitGate() {
        install_fork_handler(ForkLayer::exit_gate, {&before_fork, &after_fork_in_parent, &after_fork_in_child});
    }
    static void before_fork() { instance().mutex_.lock(); }
    static void after_fork_in_parent() { instance().mutex_.unlock(); }
    static void after_fork_in_child() {
        ExitGate& gate = instance();
        gate.awaited_ = 0;
        gate.mutex_.unlock();
    }

    [[noreturn]] static void park() {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    // False when the gate is closed to this thread; otherwise the exit now waits for leave().
    bool enter() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_ && std::this_thread::get_id() != closer_) return false;
        ++awaited_;
        return true;
    }

    void leave() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            --awaited_;
        }
        back_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable back_;
    bool closed_ = false;
    std::thread::id closer_;
    int64_t awaited_ = 0;  // threads between enter() and leave()
};

// Runs fn() with the interpreter lock released and takes the lock back afterwards, also when fn
// throws, through the exit gate (so never by a destructor). fn must not call into Python.
template <class Fn>
auto without_interpreter_lock(Fn&& fn) {
    using Result = decltype(std::forward<Fn>(fn)());
    static_assert(!std::is_reference_v<Result>, "results are returned by value");
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    try {
        if constexpr (std::is_void_v<Result>) {
            std::forward<Fn>(fn)();
        } else {
            result.emplace(std::forward<Fn>(fn)());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    ExitGate::instance().return_to_interpreter(state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// An engine serves one thread at a time, and a call that releases the interpreter lock lets
// another Python thread reach the same engine. Every engine call therefore runs under this lock.
// The interpreter lock is never held while waiting for it: a thread that holds the engine lock
// must always be able to take the interpreter lock back when its released call returns.
// Uncontended, a call that holds the interpreter lock never gives it up.
//
// A fork copies the lock as it stands. When a thread of the parent was inside the engine, the child
// has neither that thread nor any way to know how far it got, so the lock records which process took it
// (its fork generation) in the same word that is the lock: in the child such an engine is refused at
// once, never waited for. The word is waited on through the kernel (a futex), which keeps no waiter in
// the process's memory for a fork to copy.
class EngineLock {
public:
    template <CallFamily Family, class Fn>
    decltype(auto) run(Fn&& fn) {
        if constexpr (lock_rule(Family) == LockRule::release) {
            return without_interpreter_lock([&]() -> decltype(auto) {
                std::lock_guard<EngineLock> guard(*this);
                return std::forward<Fn>(fn)();
            });
        } else {
            std::unique_lock<EngineLock> guard(*this, std::try_to_lock);
            if (!guard.owns_lock()) without_interpreter_lock([&] { guard.lock(); });
            return std::forward<Fn>(fn)();
        }
    }

    // The lockable interface; lock and try_lock throw std::runtime_error for an engine that was in use
    // by another thread when this process was forked.
    void lock() {
        const uint32_t mine = holder_mark();
        uint32_t seen = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (seen == 0) {
                if (state_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
                    return;
                }
                continue;
            }
            if (seen != mine) refuse_forked_use();
            state_.wait(seen, std::memory_order_relaxed);
            seen = state_.load(std::memory_order_relaxed);
        }
    }
    bool try_lock() {
        uint32_t seen = 0;
        const uint32_t mine = holder_mark();
        if (state_.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
        if (seen != mine) refuse_forked_use();
        return false;
    }
    void unlock() noexcept {
        state_.store(0, std::memory_order_release);
        state_.notify_one();
    }

    // True in a process forked while another thread was inside the engine: nothing here may touch the
    // engine again, not even its destructor.
    bool held_across_fork() const noexcept {
        const uint32_t state = state_.load(std::memory_order_relaxed);
        return state != 0 && state != holder_mark();
    }

private:
    // Odd, so never the free state's 0.
    static uint32_t holder_mark() noexcept { return 2 * static_cast<uint32_t>(fork_generation()) + 1; }

    [[noreturn]] static void refuse_forked_use() {
        throw std::runtime_error(
            "The engine was in use by another thread when the process forked, so its state in this process is "
            "unknown: make a new engine in this process.");
    }

    std::atomic<uint32_t> state_{0};  // 0: free; else the holder_mark() of the process whose thread holds it
};

}  // namespace ostrel::fhe
