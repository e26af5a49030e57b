#pragma once
// The emulated devices' memory: poisoned allocations from per-device pools, each device's
// capacity, and the table of live allocations that lets the runtime calls refuse pointers and
// ranges that are not device memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ostrel/cuda/emulated/buffer_pool.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe::emulated {

class DeviceMemory {
public:
    static DeviceMemory& instance();

    // A fresh allocation of `bytes` on `device`, every byte poison_byte. bytes == 0 gives nullptr.
    // cudaErrorMemoryAllocation when the device's capacity or the host's memory runs out. An allocation
    // made on a stream records it and how many operations had been queued there (`issued`).
    cudaError_t allocate(int device, std::size_t bytes, void** out, const CUstream_st* stream = nullptr,
                         std::uint64_t issued = 0);
    // First half of a release: `pointer` must start a live allocation with no release queued;
    // afterwards no new operation may name it. cudaErrorInvalidValue otherwise.
    cudaError_t begin_release(void* pointer);
    // The device of a live allocation that `pointer` starts; -1 when there is none.
    int device_of(const void* pointer);
    // Second half: the memory goes back to its device's pool. A device left with no allocation has
    // no engine on it: its pool's kept buffers go back to the system, and the staging buffers with
    // them once every device is empty.
    void finish_release(void* pointer);
    // Whether [pointer, pointer + bytes) lies inside one live allocation with no release queued.
    bool contains(const void* pointer, std::size_t bytes);
    std::size_t bytes_in_use(int device);
    // Allocations of the device not yet released (a queued release counts until its stream runs it).
    std::size_t live_allocations(int device);
    std::size_t pooled_bytes(int device);
    // Host-to-device copies take their source bytes at once (the caller may reuse its buffer right
    // away) and write them when the stream gets there; the staged bytes wait here.
    BufferPool& staging() { return staging_; }

    // Whether `pointer` lies in an allocation that a fork cut short (see mark_lost_at_fork).
    bool lost_at_fork(const void* pointer);

    // Fork handlers: the table and every pool are held across a fork and released on both sides.
    void hold_for_fork();
    void release_after_fork();
    // In a forked child, while the memory is held: `stream` was abandoned after `completed` of its
    // operations had run. Work queued after an allocation on a stream is what makes its contents (the
    // allocation itself runs at once), so an allocation made once that much had been queued never got
    // all of them: it is lost. One made earlier was made by work that ran, and keeps its contents.
    void mark_lost_at_fork(const CUstream_st* stream, std::uint64_t completed);

private:
    DeviceMemory();
    struct Allocation {
        std::size_t bytes;
        int device;
        bool releasing;
        const CUstream_st* stream;  // nullptr: made by a synchronous allocation
        std::uint64_t issued;
        bool lost;
    };
    std::mutex mutex_;
    std::map<std::uintptr_t, Allocation> live_;
    bool any_lost_ = false;
    std::array<std::size_t, device_count> in_use_{};
    std::size_t capacity_;
    std::array<std::unique_ptr<BufferPool>, device_count> pools_;
    BufferPool staging_{std::size_t{256} << 20};
};

}  // namespace ostrel::fhe::emulated
