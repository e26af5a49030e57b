// The process's fork handling in one place: one pthread_atfork registration, which runs the handlers of
// every layer that keeps process-wide state in one fixed order, and the process's one fork generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::fhe {

// The layers whose process-wide state a fork must leave whole, in the order their prepare handlers run
// before a fork: from the top of the library down, the rule of its locks being that a thread holding a
// higher layer's lock may take a lower one's, never the reverse. After the fork the handlers of the
// parent and of the child run in the reverse order, the child's once the fork generation has advanced.
//   exit_gate         python/lock_rules.h: the gate that interpreter exit closes (its count of threads on
//                     their way back into the interpreter)
//   emulated_device   cuda/emulated: the stream table, the stream queues, the device memory and its pools
//   host_buffers      data/host_buffer_pool: the pool of host polynomial storage
// The worker pools (exec/) and the engine locks (python/) keep no handler: they compare the generation
// they recorded with fork_generation().
enum class ForkLayer : uint8_t { exit_gate, emulated_device, host_buffers };
inline constexpr std::size_t fork_layer_count = 3;

// Each runs with only the forking thread inside it. prepare takes the layer's locks (so no other thread
// holds one across the fork), in_parent releases them, in_child makes the state whole for a process whose
// only thread is the one that forked.
struct ForkHandler {
    void (*prepare)();
    void (*in_parent)();
    void (*in_child)();
};

// Installs the layer's handlers; the layer calls it when its state is first made. Forks from then on run
// them. A handler may be called while another thread is still making that state, so it reaches the state
// through the layer's own accessor.
void install_fork_handler(ForkLayer layer, const ForkHandler& handler) noexcept;

// The forks behind this process: a child counts one more than its parent did at the fork, so no count
// taken in a process equals that of a process forked from it.
uint64_t fork_generation() noexcept;

// For the tests: which handlers the last fork ran in this process, in order (a child sees the prepares and
// its own handlers, the parent the prepares and the parent's).
enum class ForkPhase : uint8_t { prepare, in_parent, in_child };
struct ForkHandlerRun {
    ForkLayer layer;
    ForkPhase phase;
};
std::vector<ForkHandlerRun> last_fork_runs();

}  // namespace ostrel::fhe
