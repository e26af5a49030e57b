// Emulated events, and what a forked child can tell about a stream it inherited. Stream work runs
// lazily, when the host waits for it, so a stream that waits for an event has the recorded work run at
// once, on the calling thread: the waiting stream's later work then runs after it however the host
// drains the two streams.

#include <new>

#include "ostrel/cuda/emulated/device_memory.h"
#include "ostrel/cuda/emulated/runtime_state.h"
#include "ostrel/cuda/emulated/stream_queue.h"

namespace ostrel::fhe {

struct CUevent_st {
    explicit CUevent_st(int device_id) : device(device_id) {}
    const int device;
    bool recorded = false;
    // The stream recorded on; empty for the legacy default stream, which stands for every stream of
    // the device.
    emulated::StreamRef stream;
};

using emulated::record_error;

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (event == nullptr || (flags & ~cudaEventDisableTiming) != 0) return record_error(cudaErrorInvalidValue);
    *event = new (std::nothrow) CUevent_st(emulated::current_device());
    return *event == nullptr ? record_error(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (event == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    delete event;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t handle) {
    if (event == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    emulated::StreamRef stream = emulated::StreamTable::instance().resolve(handle);
    // As on a GPU, the stream must belong to the event's device.
    if (!stream || stream->device != event->device) return record_error(cudaErrorInvalidResourceHandle);
    event->stream = handle == nullptr ? nullptr : std::move(stream);
    event->recorded = true;
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t handle, cudaEvent_t event, unsigned int flags) {
    if (event == nullptr) return record_error(cudaErrorInvalidResourceHandle);
    if (flags != 0) return record_error(cudaErrorInvalidValue);
    if (!emulated::StreamTable::instance().resolve(handle)) return record_error(cudaErrorInvalidResourceHandle);
    if (!event->recorded) return cudaSuccess;  // an event never recorded is complete
    // The recorded work and whatever was queued behind it since: running more than the event covers is
    // an order a GPU could take as well. Failures of that work are reported here, to the first waiter,
    // as a synchronous call reports them. As for the synchronous calls, the work of a stream that a fork
    // cut short is not waited for: it belongs to an engine this process cannot use.
    if (!event->stream) return record_error(emulated::drain_device(event->device));
    {
        std::lock_guard lock(event->stream->queue_mutex);
        if (event->stream->abandoned) return cudaSuccess;
    }
    return record_error(emulated::drain(*event->stream));
}

bool cuda_stream_lost_at_fork(cudaStream_t handle) {
    emulated::StreamRef stream = emulated::StreamTable::instance().resolve(handle);
    if (!stream) return false;
    std::lock_guard lock(stream->queue_mutex);
    return stream->abandoned;
}

bool cuda_memory_lost_at_fork(const void* device_pointer) {
    return emulated::DeviceMemory::instance().lost_at_fork(device_pointer);
}

}  // namespace ostrel::fhe
