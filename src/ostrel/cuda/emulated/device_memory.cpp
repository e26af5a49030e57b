/*
 * Hands out host memory as device memory and tracks each live block by start address in an ordered
 * map. Allocation charges the device's byte count, takes a buffer from its pool, poisons it and
 * enters it in the table. Release has two steps: the first flags the entry so that range checks
 * refuse it, the second removes it, returns the buffer and trims pools left idle. One mutex covers
 * the table and the counts; outside fork handling it is dropped around pool calls.
 */
#include "ostrel/cuda/emulated/device_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ostrel/cuda/emulated/stream_queue.h"

namespace ostrel::fhe::emulated {

namespace {
// Each device may hold as much as the host has; its pool keeps at most this much for reuse (the pools
// of both devices and the host's stay within a few GB of host memory).
constexpr std::size_t pool_retained_limit = std::size_t{512} << 20;

std::size_t host_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{16} << 30;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}
}  // namespace

DeviceMemory& DeviceMemory::instance() {
    // Never destroyed: streams still draining at exit may release memory after static destructors.
    static DeviceMemory* memory = [] {
        register_fork_handlers();
        return new DeviceMemory();
    }();
    return *memory;
}

DeviceMemory::DeviceMemory() : capacity_(host_memory_bytes()) {
    for (auto& pool : pools_) pool = std::make_unique<BufferPool>(pool_retained_limit);
}

void DeviceMemory::hold_for_fork() {
    // Every lock here is taken alone (never while another is held), so any order is safe; this one is fixed.
    mutex_.lock();
    for (auto& pool : pools_) pool->hold_for_fork();
    staging_.hold_for_fork();
}

void DeviceMemory::release_after_fork() {
    staging_.release_after_fork();
    for (auto& pool : pools_) pool->release_after_fork();
    mutex_.unlock();
}

cudaError_t DeviceMemory::allocate(int device, std::size_t bytes, void** out, const CUstream_st* stream,
                                   std::uint64_t issued) {
    *out = nullptr;
    if (bytes == 0) return cudaSuccess;
    {
        std::lock_guard lock(mutex_);
        // Written as a subtraction because in_use_ never exceeds capacity_, whereas in_use_ +
        // bytes could wrap for a saturated SIZE_MAX request. Charging before the pool is asked
        // keeps two concurrent callers from both claiming the last bytes; a failed acquire gives
        // the charge back.
        if (bytes > capacity_ - in_use_[device]) return cudaErrorMemoryAllocation;
        in_use_[device] += bytes;
    }
    void* p = pools_[device]->acquire(bytes);
    if (p == nullptr) {
        std::lock_guard lock(mutex_);
        in_use_[device] -= bytes;
        return cudaErrorMemoryAllocation;
    }
    std::memset(p, poison_byte, bytes);
    {
        std::lock_guard lock(mutex_);
        live_.emplace(reinterpret_cast<std::uintptr_t>(p), Allocation{bytes, device, false, stream, issued, false});
    }
    *out = p;
    return cudaSuccess;
}

cudaError_t DeviceMemory::begin_release(void* pointer) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(reinterpret_cast<std::uintptr_t>(pointer));
    // The entry stays in the table, still charged to the device, until finish_release; the flag is
    // what refuses a second free queued in between.
    if (it == live_.end() || it->second.releasing) return cudaErrorInvalidValue;
    it->second.releasing = true;
    return cudaSuccess;
}

int DeviceMemory::device_of(const void* pointer) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(reinterpret_cast<std::uintptr_t>(pointer));
    return it == live_.end() ? -1 : it->second.device;
}

void DeviceMemory::finish_release(void* pointer) {
    Allocation a;
    {
        std::lock_guard lock(mutex_);
        auto it = live_.find(reinterpret_cast<std::uintptr_t>(pointer));
        if (it == live_.end()) return;
        a = it->second;
        // Erased before the buffer reaches the pool: another thread may acquire the same address
        // at once, and its emplace would insert nothing while the old key remained.
        live_.erase(it);
        in_use_[a.device] -= a.bytes;
    }
    pools_[a.device]->release(pointer, a.bytes);
    bool device_empty = false;
    bool all_empty = false;
    {
        std::lock_guard lock(mutex_);
        device_empty = in_use_[a.device] == 0;
        all_empty = device_empty && std::all_of(in_use_.begin(), in_use_.end(), [](std::size_t b) { return b == 0; });
    }
    if (!device_empty) return;
    pools_[a.device]->trim();
    if (all_empty) staging_.trim();
#if defined(__GLIBC__)
    // Freed blocks stay in the process until the allocator gives its free pages back.
    malloc_trim(0);
#endif
}

bool DeviceMemory::contains(const void* pointer, std::size_t bytes) {
    const auto p = reinterpret_cast<std::uintptr_t>(pointer);
    std::lock_guard lock(mutex_);
    // upper_bound finds the first block starting after p, so the one before it is the only
    // candidate. For a block at 4096 of 256 bytes, p = 4196 gives offset 100 and leaves 156 bytes:
    // a 200-byte range is refused. Comparing with the remainder avoids overflow in p + bytes.
    auto it = live_.upper_bound(p);
    if (it == live_.begin()) return false;
    --it;
    const Allocation& a = it->second;
    const std::uintptr_t offset = p - it->first;
    return !a.releasing && offset <= a.bytes && bytes <= a.bytes - offset;
}

bool DeviceMemory::lost_at_fork(const void* pointer) {
    const auto p = reinterpret_cast<std::uintptr_t>(pointer);
    std::lock_guard lock(mutex_);
    if (!any_lost_) return false;
    auto it = live_.upper_bound(p);
    if (it == live_.begin()) return false;
    --it;
    return it->second.lost && p - it->first < it->second.bytes;
}

void DeviceMemory::mark_lost_at_fork(const CUstream_st* stream, std::uint64_t completed) {
    // Only flags change: the child's handler allocates nothing.
    for (auto& [address, allocation] : live_) {
        // With completed = 5, an allocation issued at 4 keeps its contents and one issued at 5 is
        // lost. No lock is taken here, since the fork handler already holds the mutex.
        if (allocation.stream != stream || allocation.issued < completed) continue;
        allocation.lost = true;
        any_lost_ = true;
    }
}

std::size_t DeviceMemory::bytes_in_use(int device) {
    std::lock_guard lock(mutex_);
    return in_use_[device];
}

std::size_t DeviceMemory::pooled_bytes(int device) { return pools_[device]->retained_bytes(); }

std::size_t DeviceMemory::live_allocations(int device) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [address, allocation] : live_) count += allocation.device == device ? 1 : 0;
    return count;
}

}  // namespace ostrel::fhe::emulated
