#pragma once
// Emulated streams: per-stream queues of device work that run in issue order, lazily, when the
// host waits (stream sync, a copy into host memory, a synchronous call) or when the queue is full
// (stream_pending_limit: the queuing thread runs the oldest work), plus the table of live streams
// through which every handle a caller passes is checked.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {

struct CUstream_st {
    explicit CUstream_st(int device_id) : device(device_id) {}
    const int device;
    std::mutex queue_mutex;  // guards ops, the counts, error, running and abandoned
    std::deque<std::function<cudaError_t()>> ops;
    // Operations ever queued, and ever run to the end, on the stream: the work queued after an
    // allocation is what may write it (see DeviceMemory::mark_lost_at_fork).
    std::uint64_t issued = 0;
    std::uint64_t completed = 0;
    cudaError_t error = cudaSuccess;  // first failure of work run since the host last looked
    bool running = false;             // a drainer is running work it took off the queue
    // Set in a forked child when a thread of the parent was running the stream's work at the fork: that
    // work stopped partway, so nothing queued behind it runs any more.
    bool abandoned = false;
    std::mutex run_mutex;  // one drainer at a time, so work runs in issue order
};

namespace emulated {

using StreamRef = std::shared_ptr<CUstream_st>;

class StreamTable {
public:
    static StreamTable& instance();

    StreamRef create(int device);
    // Drops a live stream after running its queued work; false for an unknown handle.
    bool destroy(cudaStream_t stream);
    // The live stream of a handle (nullptr: the current device's default stream); empty for an
    // unknown or destroyed handle.
    StreamRef resolve(cudaStream_t stream);
    // Every live stream of the device, its default stream included.
    std::vector<StreamRef> streams_of(int device);

    // Fork handlers: the table and every queue are held across a fork (they are held only briefly). A
    // drain is not: it may run long, and a child has no use for work its parent was running. In the child
    // every drain lock is free; a stream whose work a parent thread was running is abandoned (with the
    // memory allocated on it that its lost work would have written), and a fresh default stream replaces
    // an abandoned one. Called while the device memory is held for the fork.
    void hold_for_fork();
    void release_in_parent();
    void release_in_child();

private:
    StreamTable() = default;

    std::mutex mutex_;
    std::vector<StreamRef> live_;
    StreamRef defaults_[device_count];
};

// Installs the fork handlers of the emulated device's process-wide state (streams and memory): one layer
// of process/fork_handlers.h.
void register_fork_handlers();

// Queues work behind everything already on the stream (an abandoned stream drops it). Past
// stream_pending_limit queued operations the caller runs the oldest ones until that many are left.
void enqueue(CUstream_st& stream, std::function<cudaError_t()> work);
// Runs the stream's queued work and returns (and forgets) the first failure among what ran. An abandoned
// stream drops its work and fails with cudaErrorLaunchFailure.
cudaError_t drain(CUstream_st& stream);
// Drains every stream of the device; the first failure wins. Abandoned streams are skipped: their work
// belongs to engines a forked child cannot use.
cudaError_t drain_device(int device);

}  // namespace emulated
}  // namespace ostrel::fhe
