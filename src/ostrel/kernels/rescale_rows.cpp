#include "ostrel/kernels/rescale_rows.h"

#include <algorithm>

#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe {

void rescale_piece_narrow(const int64_t* x, const int64_t* x0, const int64_t* rounder, int64_t* y, int64_t w,
                          const RowModulus& mod, int64_t n) {
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    mont_subtract(x, x0, y, two_q, n);
    reduce_2q_to_q(y, y, q, n);
    mont_enter(y, y, w, q, q_prime, n);
    mont_add(y, rounder, y, two_q, n);
    reduce_2q_to_q(y, y, q, n);
}

void rescale_piece_wide(const int64_t* x, const int64_t* x0, const int64_t* rounder, int64_t* y, int64_t w,
                        const RowModulus& mod, int64_t n) {
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    mont_enter(x, y, w, q, q_prime, n);
    mont_enter_add(x0, y, q - w, two_q, q, q_prime, n);
    mont_add(y, rounder, y, two_q, n);
    reduce_2q_to_q(y, y, q, n);
}

namespace {

template <class Piece>
void rescale_row(Piece piece, const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                 const RowModulus& mod, int64_t n) {
    const int64_t w = removed.w, h = removed.h;
    int64_t rounder[kRescalePiece];
    for (int64_t s = 0; s < n; s += kRescalePiece) {
        const int64_t len = std::min(kRescalePiece, n - s);
        get_rounder(x0 + s, rounder, h, len);
        piece(x + s, x0 + s, rounder, y + s, w, mod, len);
    }
}

}  // namespace

void rescale_row_narrow(const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                        const RowModulus& mod, int64_t n) {
    rescale_row(rescale_piece_narrow, x, x0, y, removed, mod, n);
}

void rescale_row_wide(const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                      const RowModulus& mod, int64_t n) {
    rescale_row(rescale_piece_wide, x, x0, y, removed, mod, n);
}

}  // namespace ostrel::fhe
