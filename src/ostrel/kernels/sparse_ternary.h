// The placement step of a sparse ternary secret: h nonzero entries (+1 or -1) scattered over a row by
// random swaps.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// With h + 1 random values each below length: c = values[0] mod h; buf[0, c) = -1, buf[c, h) = +1,
// buf[h, length) = 0; then buf[i] is swapped with buf[values[i + 1]] for i < h. h must be at least 1.
void sparse_ternary_fill(const int64_t* values, int64_t* buf, int64_t h, int64_t length);

}  // namespace ostrel::fhe
