#include "ostrel/cuda/emulated/stream_queue.h"

#include <pthread.h>

#include <algorithm>

#include "ostrel/cuda/emulated/runtime_state.h"

namespace ostrel::fhe::emulated {

StreamTable& StreamTable::instance() {
    // Never destroyed, like the device memory: streams may outlive static destructors.
    static StreamTable* table = [] {
        // Held across every fork, so that the child's copy is never left locked by a thread it does not have.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] { instance().mutex_.unlock(); });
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

void enqueue(CUstream_st& stream, std::function<cudaError_t()> work) {
    std::lock_guard lock(stream.queue_mutex);
    stream.ops.push_back(std::move(work));
}

cudaError_t drain(CUstream_st& stream) {
    std::lock_guard run(stream.run_mutex);
    for (;;) {
        std::function<cudaError_t()> work;
        {
            std::lock_guard lock(stream.queue_mutex);
            if (stream.ops.empty()) {
                cudaError_t error = stream.error;
                stream.error = cudaSuccess;
                return error;
            }
            work = std::move(stream.ops.front());
            stream.ops.pop_front();
        }
        cudaError_t result = work();
        if (result != cudaSuccess) {
            std::lock_guard lock(stream.queue_mutex);
            if (stream.error == cudaSuccess) stream.error = result;
        }
    }
}

cudaError_t drain_device(int device) {
    cudaError_t first = cudaSuccess;
    for (const StreamRef& s : StreamTable::instance().streams_of(device)) {
        cudaError_t e = drain(*s);
        if (first == cudaSuccess) first = e;
    }
    return first;
}

}  // namespace ostrel::fhe::emulated
