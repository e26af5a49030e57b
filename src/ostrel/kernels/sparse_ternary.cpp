/*
 * Lays out the signs in order, then scatters them with h swaps.
 */
#include "ostrel/kernels/sparse_ternary.h"

#include <utility>

#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

void sparse_ternary_fill(const int64_t* values, int64_t* buf, int64_t h, int64_t length) {
    OSTREL_DCHECK(h >= 1 && h <= length);
    const int64_t c = values[0] % h;
    for (int64_t i = 0; i < length; ++i) buf[i] = i < c ? -1 : (i < h ? 1 : 0);
    // Swaps move entries without changing their counts, so repeated random positions do no harm to
    // the weight h.
    for (int64_t i = 0; i < h; ++i) std::swap(buf[i], buf[values[i + 1]]);
}

}  // namespace ostrel::fhe
