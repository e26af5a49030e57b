#include "ostrel/process/fork_handlers.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>

namespace ostrel::fhe {

namespace {

struct Slots {
    std::mutex mutex;  // guards handlers and installed, never held while a handler runs
    std::array<ForkHandler, fork_layer_count> handlers{};
    std::array<bool, fork_layer_count> installed{};
};

Slots& slots() {
    static Slots* s = new Slots();  // never destroyed: a fork may come during static destruction
    return *s;
}

std::atomic<uint64_t> generation{0};

// The handlers one fork runs, taken when it prepares: a layer installed while the fork is under way is left
// out on both sides of it. Per thread, since the thread that prepares is the one that goes on in the parent
// and the only one in the child.
thread_local std::array<ForkHandler, fork_layer_count> prepared{};
thread_local std::array<bool, fork_layer_count> taking_part{};

// The last fork's runs, for last_fork_runs.
constexpr std::size_t max_runs = 2 * fork_layer_count;
std::array<ForkHandlerRun, max_runs> runs{};
std::atomic<std::size_t> run_count{0};

void note(std::size_t layer, ForkPhase phase) noexcept {
    const std::size_t n = run_count.load(std::memory_order_relaxed);
    if (n == max_runs) return;
    runs[n] = {static_cast<ForkLayer>(layer), phase};
    run_count.store(n + 1, std::memory_order_relaxed);
}

void prepare_all() {
    {
        std::lock_guard lock(slots().mutex);
        prepared = slots().handlers;
        taking_part = slots().installed;
    }
    run_count.store(0, std::memory_order_relaxed);
    for (std::size_t i = 0; i < fork_layer_count; ++i) {
        if (!taking_part[i]) continue;
        note(i, ForkPhase::prepare);
        prepared[i].prepare();
    }
}

void release_all_in_parent() {
    for (std::size_t i = fork_layer_count; i-- > 0;) {
        if (!taking_part[i]) continue;
        note(i, ForkPhase::in_parent);
        prepared[i].in_parent();
    }
}

void release_all_in_child() {
    generation.fetch_add(1, std::memory_order_relaxed);
    // A thread of the parent may have held the slots' lock: nothing of the parent's threads runs here.
    new (&slots().mutex) std::mutex;
    for (std::size_t i = fork_layer_count; i-- > 0;) {
        if (!taking_part[i]) continue;
        note(i, ForkPhase::in_child);
        prepared[i].in_child();
    }
}

// Registered once, by the first use of the hub: before any layer has state a fork could leave behind and
// before any generation was recorded.
void register_once() noexcept {
    static const bool registered = pthread_atfork(&prepare_all, &release_all_in_parent, &release_all_in_child) == 0;
    static_cast<void>(registered);
}

}  // namespace

void install_fork_handler(ForkLayer layer, const ForkHandler& handler) noexcept {
    register_once();
    std::lock_guard lock(slots().mutex);
    slots().handlers[static_cast<std::size_t>(layer)] = handler;
    slots().installed[static_cast<std::size_t>(layer)] = true;
}

uint64_t fork_generation() noexcept {
    register_once();
    return generation.load(std::memory_order_relaxed);
}

std::vector<ForkHandlerRun> last_fork_runs() {
    const std::size_t n = run_count.load(std::memory_order_relaxed);
    return {runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace ostrel::fhe
