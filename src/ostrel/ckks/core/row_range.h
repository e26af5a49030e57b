// RowRange: a run of residue rows that travels as one argument (its first row and its row count), so
// that a (first, count) pair cannot be split or swapped on its way through the core's helpers.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

struct RowRange {
    int32_t first = 0;
    int32_t count = 0;

    // One past the last row.
    constexpr int32_t end() const { return first + count; }
};

}  // namespace ostrel::fhe
