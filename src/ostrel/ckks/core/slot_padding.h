// Zero padding of input vectors to a given length (slot count or a multiple of it), so that the
// encoders, which read exactly one value per slot, never read past a caller's short input.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

class CudaDevice;

// A copy of `values` padded with zeros to `length`, or an unchanged copy when it is at least that long.
template <class T>
std::vector<T> pad_vector(const std::vector<T>& values, size_t length) {
    std::vector<T> padded(values);
    if (padded.size() < length) padded.resize(length, T{});
    return padded;
}

// Values ready for an encoder: the caller's own array, or a new array owned here (zero-padded slots,
// matrix diagonals). A new array lives where the engine works: on the current lane's device in the GPU
// modes, freed in stream order behind the work that reads it. `data()` stays valid while this object
// (or a copy) and the caller's array live.
template <class T>
struct SlotArray {
    const T* values = nullptr;
    std::shared_ptr<T> storage;  // null when `values` is the caller's array
    bool on_device = false;      // `values` is device memory of the lane that made it
    std::shared_ptr<CudaDevice> device;  // that lane's device, whose stream writes the array

    const T* data() const { return values; }
    bool owns() const { return storage != nullptr; }
};

template <class T>
using PaddedSlots = SlotArray<T>;

}  // namespace ostrel::fhe
