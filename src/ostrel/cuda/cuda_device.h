#pragma once
// A CUDA device and one stream created on it. All GPU work of the library is ordered on the
// stream of some CudaDevice: stream-ordered allocation, release, copies and fills of device
// memory, kernel launches and the moves of data between host and device. Always held through a
// std::shared_ptr; whatever owns memory allocated on the stream holds the device, so the stream
// outlives every allocation made on it.

#include <cstddef>
#include <cstdint>

#include "ostrel/cuda/cuda_stream.h"
#include "ostrel/cuda/element_bytes.h"
#include "ostrel/cuda/runtime_api.h"

namespace ostrel::fhe {

class CudaDevice {
public:
    // Makes the device current on the calling thread (it stays current) and creates the stream.
    // Throws std::runtime_error "CUDA Error: ..." (e.g. "invalid device ordinal").
    explicit CudaDevice(int device_id);
    // Destroys the stream without waiting for its work (the runtime completes it). Never throws:
    // a refusal of the runtime to destroy the stream is dropped.
    ~CudaDevice();
    CudaDevice(const CudaDevice&) = delete;
    CudaDevice& operator=(const CudaDevice&) = delete;
    CudaDevice(CudaDevice&&) = delete;
    CudaDevice& operator=(CudaDevice&&) = delete;

    // Blocks until all work queued on the stream has finished; reports failures of that work.
    void sync() const;

    // Orders this stream's later work after all work queued so far on any stream of the device: what
    // reads memory that other streams write, such as a move of an object out of device memory, waits
    // for their work without the host waiting.
    void wait_for_device_work(int32_t device) const { ostrel::fhe::wait_for_device_work(device, stream); }
    // Orders this stream's later work after all work queued so far on the writer's stream.
    void wait_for(const CudaDevice& writer) const {
        ostrel::fhe::wait_for_stream_work(stream, writer.device_id, writer.stream);
    }

    // Stream-ordered memory operations. Counts are in elements of the source type; nothing waits
    // except copy_to_host, which returns once the bytes are in host memory. copy_to_device returns
    // once the source bytes are taken, so the caller may reuse its buffer at once.
    template <DeviceElement T>
    T* allocate(std::size_t count) const {
        return static_cast<T*>(malloc_async(element_bytes(count, sizeof(T)), stream));
    }
    template <DeviceElement T>
    void free(T* device_pointer) const {
        free_async(const_cast<std::remove_const_t<T>*>(device_pointer), stream);
    }
    template <DeviceElement T>
    void copy_to_device(const T* host_source, T* device_destination, std::size_t count) const {
        memcpy_async(host_source, device_destination, element_bytes(count, sizeof(T)), cudaMemcpyHostToDevice, stream);
    }
    // count doubles, back to back, into a complex device buffer: count x 8 bytes.
    template <DeviceElement Complex>
    requires(sizeof(Complex) == 2 * sizeof(double)) void copy_to_device(const double* host_source,
                                                                        Complex* device_destination,
                                                                        std::size_t count) const {
        memcpy_async(host_source, device_destination, element_bytes(count, sizeof(double)), cudaMemcpyHostToDevice,
                     stream);
    }
    template <DeviceElement T>
    void copy_to_host(const T* device_source, T* host_destination, std::size_t count) const {
        memcpy_async(device_source, host_destination, element_bytes(count, sizeof(T)), cudaMemcpyDeviceToHost, stream);
    }
    template <DeviceElement T>
    void copy_on_device(const T* device_source, T* device_destination, std::size_t count) const {
        memcpy_async(device_source, device_destination, element_bytes(count, sizeof(T)), cudaMemcpyDeviceToDevice,
                     stream);
    }
    // Sets word_count 8-byte words to the byte value.
    void fill_zero(void* device_destination, int value, std::size_t word_count) const {
        memset_async(device_destination, value, element_bytes(word_count, 8), stream);
    }

    const std::int32_t device_id;
    // The cell holding the stream handle; launch routines read the stream from it.
    cudaStream_t* const stream;
};

}  // namespace ostrel::fhe
