#include "ostrel/cuda/emulated/kernel_launch.h"

#include <cstring>
#include <new>
#include <vector>

#include "ostrel/cuda/emulated/fiber.h"
#include "ostrel/cuda/emulated/runtime_state.h"
#include "ostrel/cuda/emulated/stream_queue.h"

namespace ostrel::fhe::emulated {

thread_local constinit KernelThreadState kernel_thread{};

namespace {

// Thrown by a barrier met by a thread that runs as a plain call: thread 0 of its block ended
// without meeting it, so not all threads of the block reach it.
struct DivergentBarrier {};

enum class ThreadState : unsigned char { running, waiting, finished, failed };

struct ThreadSlot {
    uint3 index;
    ThreadState state;
    KernelInvoke invoke;
    const void* call;
    Fiber* fiber;
};

// The slot of the fiber running now; nullptr while threads run as plain calls.
thread_local constinit ThreadSlot* current_slot = nullptr;

void thread_main(void* argument) {
    auto& slot = *static_cast<ThreadSlot*>(argument);
    try {
        slot.invoke(slot.call);
        slot.state = ThreadState::finished;
    } catch (...) {
        slot.state = ThreadState::failed;
    }
}

struct BlockRunner {
    FiberPool fibers;
    std::vector<ThreadSlot> slots;

    void resume(unsigned t) {
        ThreadSlot& slot = slots[t];
        slot.state = ThreadState::running;
        kernel_thread.thread_idx = slot.index;
        current_slot = &slot;
        slot.fiber->resume();
        current_slot = nullptr;
    }

    cudaError_t run(KernelInvoke invoke, const void* call, dim3 block) {
        const unsigned threads = block.x * block.y * block.z;
        if (slots.size() < threads) slots.resize(threads);
        // Thread 0 runs on a fiber first. If it ends without meeting a barrier, the block has none
        // and the other threads run as plain calls, which need only their index.
        if (!fibers.reserve(1)) return cudaErrorLaunchFailure;
        slots[0] = {uint3{0, 0, 0}, ThreadState::running, invoke, call, &fibers[0]};
        fibers[0].prepare(&thread_main, &slots[0]);
        resume(0);
        if (slots[0].state == ThreadState::failed) return cudaErrorLaunchFailure;
        if (slots[0].state == ThreadState::finished) {
            // The indices are counted, not divided out of the thread number: this loop runs once per
            // emulated thread.
            for (unsigned z = 0; z < block.z; ++z) {
                for (unsigned y = 0; y < block.y; ++y) {
                    for (unsigned x = (y == 0 && z == 0) ? 1 : 0; x < block.x; ++x) {
                        kernel_thread.thread_idx = uint3{x, y, z};
                        try {
                            invoke(call);
                        } catch (...) {
                            return cudaErrorLaunchFailure;
                        }
                    }
                }
            }
            return cudaSuccess;
        }
        // Thread 0 waits at a barrier: every thread gets a fiber, and the fibers take turns, each
        // running to its next barrier, until all have ended.
        if (!fibers.reserve(threads)) return cudaErrorLaunchFailure;
        uint3 index{1, 0, 0};
        for (unsigned t = 1; t < threads; ++t) {
            if (index.x == block.x) index = {0, index.y + 1, index.z};
            if (index.y == block.y) index = {0, 0, index.z + 1};
            slots[t] = {index, ThreadState::running, invoke, call, &fibers[t]};
            fibers[t].prepare(&thread_main, &slots[t]);
            ++index.x;
        }
        unsigned first = 1;
        unsigned waiting = 1;  // thread 0
        unsigned finished = 0;
        for (;;) {
            bool failed = false;
            for (unsigned t = first; t < threads; ++t) {
                resume(t);
                switch (slots[t].state) {
                    case ThreadState::waiting:
                        ++waiting;
                        break;
                    case ThreadState::finished:
                        ++finished;
                        break;
                    default:
                        failed = true;
                }
            }
            if (failed) return cudaErrorLaunchFailure;
            if (finished == threads) return cudaSuccess;
            // Some threads wait at a barrier that others ended without: the block cannot go on. The
            // waiting fibers are abandoned; their stacks are armed afresh by the next block.
            if (waiting != threads) return cudaErrorLaunchFailure;
            first = 0;
            waiting = 0;
            finished = 0;
        }
    }
};

cudaError_t run_kernel(const LaunchConfig& config, KernelInvoke invoke, const void* call) {
    thread_local BlockRunner runner;
    // Shared memory is uninitialised on a device: each block starts with poison.
    std::unique_ptr<unsigned char[]> shared;
    if (config.shared_bytes > 0) {
        shared.reset(new (std::nothrow) unsigned char[config.shared_bytes]);
        if (!shared) return cudaErrorMemoryAllocation;
    }
    kernel_thread.block_dim = config.block;
    kernel_thread.grid_dim = config.grid;
    kernel_thread.shared_memory = shared.get();
    for (unsigned z = 0; z < config.grid.z; ++z) {
        for (unsigned y = 0; y < config.grid.y; ++y) {
            for (unsigned x = 0; x < config.grid.x; ++x) {
                kernel_thread.block_idx = uint3{x, y, z};
                if (shared) std::memset(shared.get(), poison_byte, config.shared_bytes);
                if (cudaError_t e = runner.run(invoke, call, config.block); e != cudaSuccess) {
                    kernel_thread = KernelThreadState{};
                    return e;
                }
            }
        }
    }
    kernel_thread = KernelThreadState{};
    return cudaSuccess;
}

cudaError_t check_config(const LaunchConfig& c) {
    const dim3 b = c.block;
    const dim3 g = c.grid;
    if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > 1024 || b.y > 1024 || b.z > 64 ||
        std::size_t{b.x} * b.y * b.z > max_threads_per_block) {
        return cudaErrorInvalidConfiguration;
    }
    if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 0x7FFFFFFFu || g.y > 65535 || g.z > 65535) {
        return cudaErrorInvalidConfiguration;
    }
    if (c.shared_bytes > max_dynamic_shared_bytes) return cudaErrorInvalidValue;
    return cudaSuccess;
}

}  // namespace

void block_barrier() {
    ThreadSlot* slot = current_slot;
    if (slot == nullptr) throw DivergentBarrier{};
    slot->state = ThreadState::waiting;
    slot->fiber->yield();
}

void launch_kernel(const LaunchConfig& config, KernelInvoke invoke, std::shared_ptr<const void> call) {
    if (cudaError_t e = check_config(config); e != cudaSuccess) {
        record_error(e);
        return;
    }
    StreamRef stream = StreamTable::instance().resolve(config.stream);
    // A kernel goes only to a stream of the current device (copies may cross devices).
    if (!stream || stream->device != current_device()) {
        record_error(cudaErrorInvalidResourceHandle);
        return;
    }
    if (fault_due(FaultKind::launch)) {
        record_error(cudaErrorLaunchFailure);
        return;
    }
    enqueue(*stream, [config, invoke, call = std::move(call)] { return run_kernel(config, invoke, call.get()); });
}

}  // namespace ostrel::fhe::emulated
