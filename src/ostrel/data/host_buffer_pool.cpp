/*
 * Recycles 64-byte-aligned host buffers through free lists keyed by rounded size. The size is not
 * stored with a buffer, so release must get the byte count that was given to allocate. One mutex
 * guards the lists, the kept byte total, the capacity and the claim count, while the outstanding
 * counters and the failure countdown are atomics.
 */
#include "ostrel/data/host_buffer_pool.h"

#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ostrel/cuda/asan_poison.h"
#include "ostrel/process/fork_handlers.h"

namespace ostrel::fhe {

namespace {

constexpr size_t alignment = 64;

// 100 becomes 128 and 64 stays 64. A request near the top of size_t wraps to a small value, which
// allocate detects as size < bytes.
size_t rounded(size_t bytes) { return (bytes + alignment - 1) / alignment * alignment; }

void free_buffer(void* p, size_t size) noexcept {
    // Kept buffers are poisoned, so the mark is lifted before the memory goes back to the system.
    OSTREL_UNPOISON(p, size);
    std::free(p);
}

}  // namespace

HostBufferPool& HostBufferPool::instance() {
    // The pool is held by a pointer that is not deleted here, so it can still take buffers back
    // from static destructors.
    static HostBufferPool* pool = [] {
        // A fork while another thread is inside the pool would leave the child's copy locked for good: the
        // lock is held across every fork instead.
        install_fork_handler(ForkLayer::host_buffers, {[] { instance().mutex_.lock(); },
                                                       [] { instance().mutex_.unlock(); },
                                                       [] { instance().mutex_.unlock(); }});
        return new HostBufferPool;
    }();
    return *pool;
}

HostBufferPool::~HostBufferPool() { trim(); }

void* HostBufferPool::allocate(size_t bytes) {
    if (bytes == 0) return nullptr;
    const size_t size = rounded(bytes);
    if (size < bytes) throw std::bad_alloc();
    // Zero means no planned failure. From 3, two non-empty requests pass, the third throws, and
    // the countdown then rests at 0. A failed exchange reloads `countdown`, so concurrent callers
    // each take a different step.
    size_t countdown = failure_countdown_.load(std::memory_order_relaxed);
    while (countdown != 0 &&
           !failure_countdown_.compare_exchange_weak(countdown, countdown - 1, std::memory_order_relaxed)) {}
    if (countdown == 1) throw std::bad_alloc();

    void* p = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = free_lists_.find(size);
        if (it != free_lists_.end() && !it->second.empty()) {
            p = it->second.back();
            it->second.pop_back();
            kept_bytes_ -= size;
            OSTREL_UNPOISON(p, size);
        }
    }
    if (p == nullptr) {
        // Runs after the lock is dropped, so a slow system allocation does not hold up other
        // threads.
        p = std::aligned_alloc(alignment, size);
        if (p == nullptr) throw std::bad_alloc();
    }
    outstanding_buffers_.fetch_add(1, std::memory_order_relaxed);
    outstanding_bytes_.fetch_add(size, std::memory_order_relaxed);
    return p;
}

void HostBufferPool::release(void* buffer, size_t bytes) noexcept {
    if (buffer == nullptr) return;
    const size_t size = rounded(bytes);
    // Counts buffers in callers' hands, so it drops whether the buffer is then kept or freed.
    outstanding_buffers_.fetch_sub(1, std::memory_order_relaxed);
    outstanding_bytes_.fetch_sub(size, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);

    // With a capacity of 128, two released 64-byte buffers are kept and a third is freed.
    if (kept_bytes_ + size <= capacity_) {
        try {
            // May throw for lack of memory, so the byte total is raised only once the buffer is on
            // the list.
            free_lists_[size].push_back(buffer);
            kept_bytes_ += size;
            // A kept buffer is unowned: any access before it is handed out again is a fault.
            OSTREL_POISON(buffer, size);
            return;
        } catch (...) {
            // No room for the bookkeeping: give the buffer back to the system instead.
        }
    }
    std::free(buffer);
}

HostBufferPool::Claim::Claim(HostBufferPool& pool) noexcept : pool_(pool) {
    std::lock_guard lock(pool_.mutex_);
    ++pool_.claims_;
}

HostBufferPool::Claim::~Claim() {
    {
        std::lock_guard lock(pool_.mutex_);
        --pool_.claims_;
        // Frees kept buffers only; those still in use are untouched. The inner block ends the lock
        // before the heap trim below.
        pool_.shrink_to(0);
    }
#if defined(__GLIBC__)
    // Freed blocks stay in the process until the allocator gives its free pages back.
    malloc_trim(0);
#endif
}

size_t HostBufferPool::claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
}

void HostBufferPool::trim() noexcept {
    std::lock_guard lock(mutex_);
    shrink_to(0);
}

size_t HostBufferPool::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
}

size_t HostBufferPool::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

void HostBufferPool::set_capacity(size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
    shrink_to(bytes);
}

// The caller must hold the mutex. Stops as soon as the total fits: three kept 64-byte buffers
// shrunk to 100 go from 192 to 128 to 64.
void HostBufferPool::shrink_to(size_t bytes) noexcept {
    for (auto it = free_lists_.begin(); it != free_lists_.end() && kept_bytes_ > bytes;) {
        auto& list = it->second;
        while (!list.empty() && kept_bytes_ > bytes) {
            free_buffer(list.back(), it->first);
            list.pop_back();
            kept_bytes_ -= it->first;
        }
        // erase returns the next entry, which keeps the iterator valid when a drained list is
        // removed.
        it = list.empty() ? free_lists_.erase(it) : std::next(it);
    }
}

}  // namespace ostrel::fhe
