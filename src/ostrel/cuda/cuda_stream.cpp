#include "ostrel/cuda/cuda_stream.h"

#include <memory>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_error.h"

namespace ostrel::fhe {

cudaStream_t* create_stream(int device_id) {
    auto cell = std::make_unique<cudaStream_t>(nullptr);
    check_cuda_error(cudaSetDevice(device_id));
    check_cuda_error(cudaStreamCreate(cell.get()));
    return cell.release();
}

void destroy_stream(cudaStream_t* stream) {
    std::unique_ptr<cudaStream_t> cell(stream);
    check_cuda_error(cudaStreamDestroy(*cell));
}

void synchronize_stream(const cudaStream_t* stream) { check_stream_error(cudaStreamSynchronize(*stream), *stream); }

namespace {
// `stream` waits for an event recorded on `writer` (nullptr: the device's legacy default stream). An event
// belongs to the device current when it is made and is recorded on a stream of that device; destroying it
// once the wait is queued is allowed, the wait still holds.
void wait_for_event_on(int writer_device, cudaStream_t writer, const cudaStream_t* stream) {
    CudaDeviceGuard guard(writer_device);
    cudaEvent_t event = nullptr;
    check_cuda_error(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    const std::unique_ptr<CUevent_st, void (*)(cudaEvent_t)> owned(event, [](cudaEvent_t e) {
        if (cudaEventDestroy(e) != cudaSuccess) (void)cudaGetLastError();
    });
    check_cuda_error(cudaEventRecord(event, writer));
    // The emulated device runs the recorded work here, so the writer's failures surface here too.
    check_stream_error(cudaStreamWaitEvent(*stream, event, 0), writer);
}
}  // namespace

void wait_for_device_work(int device_id, const cudaStream_t* stream) { wait_for_event_on(device_id, nullptr, stream); }

void wait_for_stream_work(const cudaStream_t* stream, int writer_device, const cudaStream_t* writer) {
    wait_for_event_on(writer_device, *writer, stream);
}

void* malloc_async(std::size_t bytes, const cudaStream_t* stream) {
    void* pointer = nullptr;
    check_cuda_error(cudaMallocAsync(&pointer, bytes, *stream));
    return pointer;
}

void free_async(void* device_pointer, const cudaStream_t* stream) {
    check_cuda_error(cudaFreeAsync(device_pointer, *stream));
}

void memcpy_async(const void* source, void* destination, std::size_t bytes, cudaMemcpyKind kind,
                  const cudaStream_t* stream) {
    check_stream_error(cudaMemcpyAsync(destination, source, bytes, kind, *stream), *stream);
}

void memset_async(void* device_destination, int value, std::size_t bytes, const cudaStream_t* stream) {
    check_cuda_error(cudaMemsetAsync(device_destination, value, bytes, *stream));
}

}  // namespace ostrel::fhe
