/*
 * Implements the runtime calls by checking arguments first, then either acting at once on the
 * device memory or queuing a closure on a stream. Queued closures run later on a host thread, when
 * a drain reaches them or a full queue makes room, so errors surface at two moments: bad arguments
 * at the call, failed work at a drain. Failures go through record_error, which keeps the last one
 * per thread until cudaGetLastError takes it. Streams and memory are process-wide tables, while
 * the current device belongs to the calling thread. Fault counters sit behind the argument checks
 * and can make a chosen call fail.
 */
#include "ostrel/cuda/emulated/runtime.h"

#include <atomic>
#include <cstring>

#include "ostrel/cuda/emulated/device_memory.h"
#include "ostrel/cuda/emulated/runtime_state.h"
#include "ostrel/cuda/emulated/stream_queue.h"

namespace ostrel::fhe {

namespace emulated {

namespace {
// Each thread starts on device 0, and cudaSetDevice changes it for the calling thread only.
thread_local constinit int current = 0;
thread_local constinit cudaError_t last_error = cudaSuccess;

// Other kinds are refused here, so the default case in cudaMemcpyAsync can only mean device to
// device.
bool valid_direction(cudaMemcpyKind kind) {
    return kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
}

// The device ends of a copy must lie inside live device memory.
bool valid_ends(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
    DeviceMemory& memory = DeviceMemory::instance();
    if (destination == nullptr || source == nullptr) return false;
    // Host pointers are checked for null only. A host-to-device copy skips this test and has just
    // its destination looked up; a device-to-device copy must pass both lookups.
    if (kind != cudaMemcpyHostToDevice && !memory.contains(source, bytes)) return false;
    if (kind != cudaMemcpyDeviceToHost && !memory.contains(destination, bytes)) return false;
    return true;
}
}  // namespace

int current_device() { return current; }

// Success leaves an earlier failure in place, so a good call after a bad one does not hide it. A
// later failure replaces an earlier one.
cudaError_t record_error(cudaError_t error) {
    if (error != cudaSuccess) last_error = error;
    return error;
}

std::size_t device_bytes_in_use(int device) {
    // An ordinal other than 0 or 1 yields zero and leaves the last error alone; the other
    // per-device probes do the same.
    if (device < 0 || device >= device_count) return 0;
    return DeviceMemory::instance().bytes_in_use(device);
}

std::size_t pending_operations(cudaStream_t handle) {
    StreamRef stream = StreamTable::instance().resolve(handle);
    if (!stream) return 0;
    // Other threads may be queuing or running work on this stream, and both change ops under this
    // lock.
    std::lock_guard lock(stream->queue_mutex);
    return stream->ops.size();
}

std::size_t live_allocations(int device) {
    if (device < 0 || device >= device_count) return 0;
    return DeviceMemory::instance().live_allocations(device);
}

std::size_t pooled_bytes(int device) {
    if (device < 0 || device >= device_count) return 0;
    return DeviceMemory::instance().pooled_bytes(device);
}

std::size_t pooled_staging_bytes() { return DeviceMemory::instance().staging().retained_bytes(); }

namespace {
struct FaultCounter {
    std::atomic<std::size_t> seen{0};
    std::atomic<std::size_t> fail_at{0};
};
// Indexed by the numeric value of FaultKind, 0 to 2, so a new kind needs a larger array.
FaultCounter faults[3];
}  // namespace

void inject_fault(FaultKind kind, std::size_t k) {
    FaultCounter& f = faults[static_cast<int>(kind)];
    // Disarmed before the count restarts, so a concurrent call cannot match the old target against
    // the new count.
    f.fail_at = 0;
    f.seen = 0;
    f.fail_at = k;
}

std::size_t calls_seen(FaultKind kind) { return faults[static_cast<int>(kind)].seen; }

bool fault_due(FaultKind kind) {
    FaultCounter& f = faults[static_cast<int>(kind)];
    // With k = 3, the first two calls compare 1 and 2 with 3 and pass. The third matches, swaps
    // the target to 0 and fails; the fourth finds 0 and passes, though it is still counted.
    const std::size_t n = ++f.seen;
    std::size_t due = n;
    // Fires once: the first caller that reaches the count disarms it.
    return f.fail_at.load() != 0 && f.fail_at.compare_exchange_strong(due, 0);
}

}  // namespace emulated

using emulated::DeviceMemory;
using emulated::record_error;
using emulated::StreamRef;
using emulated::StreamTable;

cudaError_t cudaSetDevice(int device) {
    if (device < 0 || device >= emulated::device_count) return record_error(cudaErrorInvalidDevice);
    emulated::current = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return record_error(cudaErrorInvalidValue);
    *device = emulated::current;
    return cudaSuccess;
}

// The handle is a bare pointer; the table's own reference keeps the stream alive until
// cudaStreamDestroy.
cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (stream == nullptr) return record_error(cudaErrorInvalidValue);
    *stream = StreamTable::instance().create(emulated::current).get();
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    return StreamTable::instance().destroy(stream) ? cudaSuccess : record_error(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamSynchronize(cudaStream_t handle) {
    StreamRef stream = StreamTable::instance().resolve(handle);
    if (!stream) return record_error(cudaErrorInvalidResourceHandle);
    // Returns the first failure among the work run since the previous drain, and clears it from
    // the stream.
    return record_error(emulated::drain(*stream));
}

cudaError_t cudaMallocAsync(void** pointer, std::size_t bytes, cudaStream_t handle) {
    if (pointer == nullptr) return record_error(cudaErrorInvalidValue);
    StreamRef stream = StreamTable::instance().resolve(handle);
    if (!stream) return record_error(cudaErrorInvalidResourceHandle);
    if (emulated::fault_due(emulated::FaultKind::allocation)) return record_error(cudaErrorMemoryAllocation);
    // Allocated at once: nothing queued earlier on the stream can name the new memory anyway.
    std::uint64_t issued = 0;
    {
        // enqueue advances the count under this lock. The value tells the allocator how many
        // operations had been queued on the stream when the memory was handed out.
        std::lock_guard lock(stream->queue_mutex);
        issued = stream->issued;
    }
    return record_error(DeviceMemory::instance().allocate(stream->device, bytes, pointer, stream.get(), issued));
}

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t handle) {
    StreamRef stream = StreamTable::instance().resolve(handle);
    if (!stream) return record_error(cudaErrorInvalidResourceHandle);
    if (pointer == nullptr) return cudaSuccess;
    // The release has two halves: a pointer that cannot be released is reported now with nothing
    // queued, while the memory itself is given up only after the stream's earlier work, which may
    // still use it.
    if (cudaError_t e = DeviceMemory::instance().begin_release(pointer); e != cudaSuccess) return record_error(e);
    emulated::enqueue(*stream, [pointer] {
        DeviceMemory::instance().finish_release(pointer);
        return cudaSuccess;
    });
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t handle) {
    StreamRef stream = StreamTable::instance().resolve(handle);
    if (!stream) return record_error(cudaErrorInvalidResourceHandle);
    if (!emulated::valid_direction(kind)) return record_error(cudaErrorInvalidMemcpyDirection);
    // An empty copy succeeds even with null pointers and is not counted for fault injection, but
    // its stream and direction must be valid.
    if (bytes == 0) return cudaSuccess;
    if (!emulated::valid_ends(destination, source, bytes, kind)) return record_error(cudaErrorInvalidValue);
    if (emulated::fault_due(emulated::FaultKind::copy)) return record_error(cudaErrorInvalidValue);
    switch (kind) {
        case cudaMemcpyHostToDevice: {
            // The source bytes are captured before returning, so the caller may change or free its
            // buffer while the copy is still queued. The queued operation hands the staging buffer
            // back.
            void* staged = DeviceMemory::instance().staging().acquire(bytes);
            if (staged == nullptr) return record_error(cudaErrorMemoryAllocation);
            std::memcpy(staged, source, bytes);
            emulated::enqueue(*stream, [destination, staged, bytes] {
                std::memcpy(destination, staged, bytes);
                DeviceMemory::instance().staging().release(staged, bytes);
                return cudaSuccess;
            });
            return cudaSuccess;
        }
        case cudaMemcpyDeviceToHost:
            // Into pageable host memory the call returns once the bytes are there: the host waits.
            emulated::enqueue(*stream, [destination, source, bytes] {
                std::memcpy(destination, source, bytes);
                return cudaSuccess;
            });
            // Draining runs everything queued ahead of the copy too, so the result may be a
            // failure of earlier work.
            return record_error(emulated::drain(*stream));
        default:
            emulated::enqueue(*stream, [destination, source, bytes] {
                // Both ends are device memory and may overlap, which memcpy does not allow.
                std::memmove(destination, source, bytes);
                return cudaSuccess;
            });
            return cudaSuccess;
    }
}

cudaError_t cudaMemsetAsync(void* destination, int value, std::size_t bytes, cudaStream_t handle) {
    StreamRef stream = StreamTable::instance().resolve(handle);
    if (!stream) return record_error(cudaErrorInvalidResourceHandle);
    if (bytes == 0) return cudaSuccess;
    if (!DeviceMemory::instance().contains(destination, bytes)) return record_error(cudaErrorInvalidValue);
    if (emulated::fault_due(emulated::FaultKind::copy)) return record_error(cudaErrorInvalidValue);
    // Only the low byte of value is written: 0x1FF fills with 0xFF.
    emulated::enqueue(*stream, [destination, value, bytes] {
        std::memset(destination, value, bytes);
        return cudaSuccess;
    });
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
    if (pointer == nullptr) return record_error(cudaErrorInvalidValue);
    if (emulated::fault_due(emulated::FaultKind::allocation)) return record_error(cudaErrorMemoryAllocation);
    return record_error(DeviceMemory::instance().allocate(emulated::current, bytes, pointer));
}

cudaError_t cudaFree(void* pointer) {
    if (pointer == nullptr) return cudaSuccess;
    // cudaFree waits for the device; failures of the work it waited for are reported here. The
    // device that owns the memory is waited for too, so no queued work outlives it.
    DeviceMemory& memory = DeviceMemory::instance();
    cudaError_t pending = emulated::drain_device(emulated::current);
    if (int owner = memory.device_of(pointer); owner >= 0 && owner != emulated::current) {
        // The owner's drain runs in the initializer, so it happens even when the first drain
        // failed; the condition only decides which error is kept.
        if (cudaError_t e = emulated::drain_device(owner); pending == cudaSuccess) pending = e;
    }
    if (cudaError_t e = memory.begin_release(pointer); e != cudaSuccess) return record_error(e);
    memory.finish_release(pointer);
    // A failure of the drained work does not stop the release; the memory is already gone when it
    // is reported.
    return record_error(pending);
}

cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
    if (!emulated::valid_direction(kind)) return record_error(cudaErrorInvalidMemcpyDirection);
    if (bytes == 0) return cudaSuccess;
    if (!emulated::valid_ends(destination, source, bytes, kind)) return record_error(cudaErrorInvalidValue);
    if (emulated::fault_due(emulated::FaultKind::copy)) return record_error(cudaErrorInvalidValue);
    // A synchronous copy runs behind all work queued on the current device.
    cudaError_t pending = emulated::drain_device(emulated::current);
    // The bytes are copied even when the drained work failed, and that failure is then returned.
    std::memmove(destination, source, bytes);
    return record_error(pending);
}

// Reading clears the error, so a second call in a row returns cudaSuccess.
cudaError_t cudaGetLastError() {
    cudaError_t error = emulated::last_error;
    emulated::last_error = cudaSuccess;
    return error;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInvalidConfiguration:
            return "invalid configuration argument";
        case cudaErrorInvalidMemcpyDirection:
            return "invalid copy direction for memcpy";
        case cudaErrorInvalidDevice:
            return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle:
            return "invalid resource handle";
        case cudaErrorLaunchFailure:
            return "unspecified launch failure";
    }
    // Reached for codes without a case above, so the result is never null.
    return "unrecognized error code";
}

bool cuda_runtime_is_real() { return false; }

}  // namespace ostrel::fhe
