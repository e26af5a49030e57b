#include "ostrel/kernels/rescale_rows.h"

#include <algorithm>

#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {

namespace {

// Four rows of a piece (x, x0, y, the rounder) stay well inside the first-level cache.
constexpr int64_t kPiece = 1024;

}  // namespace

void rescale_row_narrow(const int64_t* x, const int64_t* x0, int64_t* y, int64_t w, int64_t h, int64_t two_q,
                        int64_t q, int64_t q_prime, int64_t n) {
    int64_t rounder[kPiece];
    for (int64_t s = 0; s < n; s += kPiece) {
        const int64_t len = std::min(kPiece, n - s);
        get_rounder(x0 + s, rounder, h, len);
        mont_subtract(x + s, x0 + s, y + s, two_q, len);
        reduce_2q_to_q(y + s, y + s, q, len);
        mont_enter(y + s, y + s, w, q, q_prime, len);
        mont_add(y + s, rounder, y + s, two_q, len);
        reduce_2q_to_q(y + s, y + s, q, len);
    }
}

void rescale_row_wide(const int64_t* x, const int64_t* x0, int64_t* y, int64_t w, int64_t h, int64_t two_q,
                      int64_t q, int64_t q_prime, int64_t n) {
    int64_t rounder[kPiece];
    for (int64_t s = 0; s < n; s += kPiece) {
        const int64_t len = std::min(kPiece, n - s);
        get_rounder(x0 + s, rounder, h, len);
        mont_enter(x + s, y + s, w, q, q_prime, len);
        mont_enter_add(x0 + s, y + s, q - w, two_q, q, q_prime, len);
        mont_add(y + s, rounder, y + s, two_q, len);
        reduce_2q_to_q(y + s, y + s, q, len);
    }
}

}  // namespace ostrel::fhe
