/*
 * Recycles host buffers through free lists keyed by exact size, so a request is served only by a
 * buffer released with the same byte count. One mutex guards the lists and the retained total,
 * while fresh allocation and the freeing of surplus buffers run outside it.
 */
#include "ostrel/cuda/emulated/buffer_pool.h"

#include <cstdlib>

#include "ostrel/cuda/asan_poison.h"

namespace ostrel::fhe::emulated {

namespace {
constexpr std::size_t alignment = 256;  // what cudaMalloc guarantees
}

BufferPool::BufferPool(std::size_t retained_limit) : retained_limit_(retained_limit) {}

BufferPool::~BufferPool() { trim(); }

void BufferPool::trim() {
    std::lock_guard lock(mutex_);
    for (auto& [bytes, list] : free_lists_) {
        for (void* p : list) {
            OSTREL_UNPOISON(p, bytes);
            std::free(p);
        }
    }
    free_lists_.clear();
    retained_ = 0;
}

std::size_t BufferPool::retained_bytes() {
    std::lock_guard lock(mutex_);
    return retained_;
}

void* BufferPool::acquire(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        auto it = free_lists_.find(bytes);
        if (it != free_lists_.end() && !it->second.empty()) {
            void* p = it->second.back();
            it->second.pop_back();
            retained_ -= bytes;
            OSTREL_UNPOISON(p, bytes);
            return p;
        }
    }
    void* p = nullptr;
    if (posix_memalign(&p, alignment, bytes) != 0) return nullptr;
    return p;
}

void BufferPool::release(void* buffer, std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (retained_ + bytes <= retained_limit_) {
            free_lists_[bytes].push_back(buffer);
            retained_ += bytes;
            // Poisoned before the lock is dropped: once it is free, another thread could take this
            // buffer and unpoison it, and a late poisoning would then hit memory in use.
            OSTREL_POISON(buffer, bytes);
            return;
        }
    }
    std::free(buffer);
}

}  // namespace ostrel::fhe::emulated
