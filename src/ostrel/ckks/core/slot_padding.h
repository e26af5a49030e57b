// Zero padding of input vectors to a given length (slot count or a multiple of it), so that the
// encoders, which read exactly one value per slot, never read past a caller's short input.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

// A copy of `values` padded with zeros to `length`, or an unchanged copy when it is at least that long.
template <class T>
std::vector<T> pad_vector(const std::vector<T>& values, size_t length) {
    std::vector<T> padded(values);
    if (padded.size() < length) padded.resize(length, T{});
    return padded;
}

// Slot values ready for an encoder: the caller's own array when it held enough values, else a new
// zero-padded array owned here. `data()` stays valid while this object and the caller's array live.
template <class T>
struct PaddedSlots {
    const T* values = nullptr;
    std::unique_ptr<T[]> storage;  // null when `values` is the caller's array

    const T* data() const { return values; }
    bool owns() const { return storage != nullptr; }
};

}  // namespace ostrel::fhe
