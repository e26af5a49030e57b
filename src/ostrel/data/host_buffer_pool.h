// Process-wide pool of host polynomial storage. Fresh pages cost far more to fault in than the
// arithmetic done on them, so freed buffers are kept by size and handed out again; ownership of
// polynomials is unchanged, only where their bytes come from.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostrel::fhe {

class HostBufferPool {
public:
    // Default bound on the bytes kept for reuse; buffers released beyond it go back to the system.
    static constexpr size_t default_capacity = size_t{1} << 30;

    // The one pool of the process. It is never destroyed, so objects released during static
    // destruction still find it.
    static HostBufferPool& instance();

    HostBufferPool() = default;
    HostBufferPool(const HostBufferPool&) = delete;
    HostBufferPool& operator=(const HostBufferPool&) = delete;
    ~HostBufferPool();

    // A 64-byte aligned buffer of at least `bytes` bytes, contents unset; null for 0 bytes.
    // Throws std::bad_alloc.
    void* allocate(size_t bytes);
    // Gives back a buffer obtained from allocate with the same byte count; null is ignored.
    void release(void* buffer, size_t bytes) noexcept;

    // Engines hold a claim on the pool while they live: the kept buffers wait for the next operation
    // of a live engine. When an engine ends they go back to the system, and the allocator's free memory
    // with them: the sizes of the engine that ended may never be asked for again, and the engines that
    // live refill the pool within an operation or two (an engine's end is rare next to operations).
    class Claim {
    public:
        explicit Claim(HostBufferPool& pool = instance()) noexcept;
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        HostBufferPool& pool_;
    };
    size_t claims() const;

    // Frees every kept buffer.
    void trim() noexcept;
    size_t kept_bytes() const;
    size_t capacity() const;
    // Sets the bound on kept bytes, freeing kept buffers beyond it.
    void set_capacity(size_t bytes) noexcept;

    // Buffers handed out by allocate and not yet given back, and their bytes (rounded to the
    // alignment): a body that returns every temporary leaves both as it found them.
    size_t outstanding_buffers() const noexcept { return outstanding_buffers_.load(std::memory_order_relaxed); }
    size_t outstanding_bytes() const noexcept { return outstanding_bytes_.load(std::memory_order_relaxed); }

    // Test hook: the n-th call of allocate from now (1: the next one) with a nonzero byte count throws
    // std::bad_alloc, as an exhausted system would; 0 disarms it. Used to check that an operation
    // interrupted at any allocation gives every buffer back. Unarmed, it costs allocate one relaxed load.
    void fail_allocation_after(size_t n) noexcept { failure_countdown_.store(n, std::memory_order_relaxed); }
    // Test hook: the calls left before the armed failure, so that a test can count the allocations of
    // an operation (arm with a large n, run it, subtract) and then fail inside a later part of it.
    size_t allocations_before_failure() const noexcept { return failure_countdown_.load(std::memory_order_relaxed); }

private:
    void shrink_to(size_t bytes) noexcept;  // caller holds mutex_

    mutable std::mutex mutex_;
    std::unordered_map<size_t, std::vector<void*>> free_lists_;  // by rounded byte size
    size_t kept_bytes_ = 0;
    size_t capacity_ = default_capacity;
    size_t claims_ = 0;
    std::atomic<size_t> outstanding_buffers_{0};
    std::atomic<size_t> outstanding_bytes_{0};
    std::atomic<size_t> failure_countdown_{0};  // see fail_allocation_after
};

// Typed helpers over the process pool, for arrays of `count` elements of T.
template <class T>
T* pool_allocate(size_t count) {
    return static_cast<T*>(HostBufferPool::instance().allocate(count * sizeof(T)));
}

template <class T>
void pool_release(T* buffer, size_t count) noexcept {
    HostBufferPool::instance().release(buffer, count * sizeof(T));
}

}  // namespace ostrel::fhe
