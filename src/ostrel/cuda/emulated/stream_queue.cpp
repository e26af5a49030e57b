#include "ostrel/cuda/emulated/stream_queue.h"

#include <algorithm>
#include <new>

#include "ostrel/cuda/emulated/device_memory.h"
#include "ostrel/cuda/emulated/runtime_state.h"
#include "ostrel/process/fork_handlers.h"

namespace ostrel::fhe::emulated {

StreamTable& StreamTable::instance() {
    // Never destroyed, like the device memory: streams may outlive static destructors.
    static StreamTable* table = [] {
        register_fork_handlers();
        return new StreamTable();
    }();
    return *table;
}

StreamRef StreamTable::create(int device) {
    auto stream = std::make_shared<CUstream_st>(device);
    std::lock_guard lock(mutex_);
    live_.push_back(stream);
    return stream;
}

bool StreamTable::destroy(cudaStream_t handle) {
    StreamRef stream;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(live_.begin(), live_.end(), [&](const StreamRef& s) { return s.get() == handle; });
        if (handle == nullptr || it == live_.end()) return false;
        stream = std::move(*it);
        live_.erase(it);
    }
    // The runtime completes work still queued on a destroyed stream; its failures go unreported.
    drain(*stream);
    return true;
}

StreamRef StreamTable::resolve(cudaStream_t handle) {
    std::lock_guard lock(mutex_);
    if (handle == nullptr) {
        StreamRef& d = defaults_[current_device()];
        if (!d) d = std::make_shared<CUstream_st>(current_device());
        return d;
    }
    for (const StreamRef& s : live_) {
        if (s.get() == handle) return s;
    }
    return {};
}

std::vector<StreamRef> StreamTable::streams_of(int device) {
    std::lock_guard lock(mutex_);
    std::vector<StreamRef> out;
    if (defaults_[device]) out.push_back(defaults_[device]);
    for (const StreamRef& s : live_) {
        if (s->device == device) out.push_back(s);
    }
    return out;
}

void StreamTable::hold_for_fork() {
    // No thread takes the table's lock or a queue's while it holds another of the device's locks, so this
    // order (table, queues, then the memory's) cannot deadlock.
    mutex_.lock();
    for (const StreamRef& s : live_) s->queue_mutex.lock();
    for (const StreamRef& s : defaults_) {
        if (s) s->queue_mutex.lock();
    }
}

void StreamTable::release_in_parent() {
    for (const StreamRef& s : defaults_) {
        if (s) s->queue_mutex.unlock();
    }
    for (const StreamRef& s : live_) s->queue_mutex.unlock();
    mutex_.unlock();
}

void StreamTable::release_in_child() {
    // Only the forking thread exists here, and it was not draining: a drain lock that is taken belongs
    // to a thread of the parent, and is made afresh. A drainer that was between two pieces of work left
    // the rest queued intact; one that was running a piece left it half done, so its stream is abandoned.
    const auto release = [](CUstream_st& s) {
        if (s.run_mutex.try_lock()) {
            s.run_mutex.unlock();
        } else {
            new (&s.run_mutex) std::mutex;
        }
        if (s.running) s.abandoned = true;
        s.running = false;
        if (s.abandoned) DeviceMemory::instance().mark_lost_at_fork(&s, s.completed);
        s.queue_mutex.unlock();
    };
    for (StreamRef& s : defaults_) {
        if (!s) continue;
        release(*s);
        if (!s->abandoned) continue;
        // No engine owns a default stream: the next call that names it gets a fresh one. The abandoned
        // one is kept (never destroyed) for whoever still holds a reference.
        static_cast<void>(new (std::nothrow) StreamRef(std::move(s)));
        s.reset();
    }
    for (const StreamRef& s : live_) release(*s);
    mutex_.unlock();
}

namespace {
void hold_device_for_fork() {
    StreamTable::instance().hold_for_fork();
    DeviceMemory::instance().hold_for_fork();
}
void release_device_in_parent() {
    DeviceMemory::instance().release_after_fork();
    StreamTable::instance().release_in_parent();
}
void release_device_in_child() {
    // The streams first: they mark the memory that their lost work would have written, which needs
    // the memory's table still held.
    StreamTable::instance().release_in_child();
    DeviceMemory::instance().release_after_fork();
}
}  // namespace

void register_fork_handlers() {
    install_fork_handler(ForkLayer::emulated_device,
                         {&hold_device_for_fork, &release_device_in_parent, &release_device_in_child});
}

namespace {
// Runs the stream's oldest work, in issue order, until no more than `keep` operations are left queued
// (the caller holds the drain lock). False when the stream is abandoned: its work was dropped.
bool run_oldest(CUstream_st& stream, std::size_t keep) {
    for (;;) {
        std::function<cudaError_t()> work;
        {
            std::lock_guard lock(stream.queue_mutex);
            if (stream.abandoned) {
                stream.ops.clear();
                return false;
            }
            if (stream.ops.size() <= keep) return true;
            work = std::move(stream.ops.front());
            stream.ops.pop_front();
            stream.running = true;
        }
        cudaError_t result = work();
        // The work's captures (kernel arguments, staged bytes) go before the next piece runs.
        work = nullptr;
        std::lock_guard lock(stream.queue_mutex);
        stream.running = false;
        ++stream.completed;
        if (result != cudaSuccess && stream.error == cudaSuccess) stream.error = result;
    }
}
}  // namespace

void enqueue(CUstream_st& stream, std::function<cudaError_t()> work) {
    {
        std::lock_guard lock(stream.queue_mutex);
        if (stream.abandoned) return;
        stream.ops.push_back(std::move(work));
        ++stream.issued;
        if (stream.ops.size() <= stream_pending_limit) return;
    }
    // A full queue: the host waits, as on a device whose queue is full, while the oldest work runs here.
    // Failures of that work stay with the stream for its next wait.
    std::lock_guard run(stream.run_mutex);
    run_oldest(stream, stream_pending_limit);
}

cudaError_t drain(CUstream_st& stream) {
    std::lock_guard run(stream.run_mutex);
    if (!run_oldest(stream, 0)) return cudaErrorLaunchFailure;
    std::lock_guard lock(stream.queue_mutex);
    // Work queued by another thread after the loop found the queue empty waits for the next drain.
    cudaError_t error = stream.error;
    stream.error = cudaSuccess;
    return error;
}

cudaError_t drain_device(int device) {
    cudaError_t first = cudaSuccess;
    for (const StreamRef& s : StreamTable::instance().streams_of(device)) {
        {
            std::lock_guard lock(s->queue_mutex);
            if (s->abandoned) continue;
        }
        cudaError_t e = drain(*s);
        if (first == cudaSuccess) first = e;
    }
    return first;
}

}  // namespace ostrel::fhe::emulated
