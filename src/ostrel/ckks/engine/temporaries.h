// TemporaryList: objects an engine operation made for its own use (converted operands, encoded
// matrices), owned by the list until the operation's release step deletes them. The deleter of
// each entry is fixed where the entry is added, so the list also holds kinds whose class is only
// declared where the list itself is used.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel::fhe {

class TemporaryList {
public:
    TemporaryList() = default;
    TemporaryList(const TemporaryList&) = delete;
    TemporaryList& operator=(const TemporaryList&) = delete;
    ~TemporaryList() { release(); }

    // Takes `object` over and returns it; a null object is not listed. If listing fails the
    // object is deleted before the error propagates, so it never leaks.
    template <class T>
    T* add(T* object) {
        if (object == nullptr) return object;
        try {
            entries_.push_back({object, &destroy<T>});
        } catch (...) {
            delete object;
            throw;
        }
        return object;
    }

    // Deletes every entry in listing order and empties the list; its storage is kept for reuse.
    void release() noexcept {
        for (const Entry& entry : entries_) entry.destroy(entry.object);
        entries_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    template <class T>
    static void destroy(void* object) noexcept {
        delete static_cast<T*>(object);
    }

    struct Entry {
        void* object;
        void (*destroy)(void*) noexcept;
    };
    std::vector<Entry> entries_;
};

}  // namespace ostrel::fhe
