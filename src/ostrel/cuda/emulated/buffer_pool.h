#pragma once
// Keeps released buffers of each size for reuse, so steady-state device work touches no fresh
// pages (first touches are far more expensive here than the arithmetic on them).

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostrel::fhe::emulated {

class BufferPool {
public:
    // retained_limit: bytes kept for reuse at most; beyond it released buffers go back to the system.
    explicit BufferPool(std::size_t retained_limit);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of exactly `bytes` (> 0), 256-byte aligned; nullptr when the system has no memory.
    void* acquire(std::size_t bytes);
    // Takes back a buffer from acquire(bytes). Under AddressSanitizer a kept buffer is poisoned,
    // so a late access to it is reported like a use after free.
    void release(void* buffer, std::size_t bytes);
    // Frees every kept buffer.
    void trim();
    std::size_t retained_bytes();
    // Held across a fork by the device's fork handlers, so the child's copy is never left locked.
    void hold_for_fork() { mutex_.lock(); }
    void release_after_fork() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::unordered_map<std::size_t, std::vector<void*>> free_lists_;
    std::size_t retained_ = 0;
    std::size_t retained_limit_;
};

}  // namespace ostrel::fhe::emulated
