#pragma once
// Byte count of `count` elements, computed in 64 bits and saturated: a count too large to
// express becomes SIZE_MAX, which the runtime then refuses ("out of memory", "invalid argument")
// instead of silently wrapping to a small size.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ostrel::fhe {

template <class T>
concept DeviceElement = std::is_trivially_copyable_v<T>;

constexpr std::size_t element_bytes(std::size_t count, std::size_t element_size) {
    return count > SIZE_MAX / element_size ? SIZE_MAX : count * element_size;
}

}  // namespace ostrel::fhe
