/*
 * Divides a residue row by a removed prime, with rounding, in short pieces so that successive
 * kernel passes reuse cached words. Both public functions go through rescale_row, which walks the
 * row and calls the narrow or wide piece function.
 */
#include "ostrel/kernels/rescale_rows.h"

#include <algorithm>

#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe {

namespace {

// The longest piece the rows are taken in: four of them stay well inside the first-level cache.
constexpr int64_t kRescalePiece = 1024;

void rescale_piece_narrow(const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                          const RowModulus& mod, int64_t n) {
    mont_subtract(x, x0, y, mod.two_q, n);
    reduce_2q_to_q(y, y, mod.q, n);
    mont_enter(y, y, removed.w, mod.q, mod.q_prime, n);
    // The rounder turns the exact division into rounding: removing 7 from 12 leaves x0 = 5, above
    // h = 3, so (12 - 5) / 7 + 1 = 2. x0 is read again here, so y must not overwrite it.
    add_rounder_reduce_2q_to_q(x0, y, removed.h, mod.two_q, mod.q, n);
}

// q - w acts as -w, so the two products sum to (x - x0) w mod q without subtracting the rows
// first. The first call must fill y before the second accumulates into it.
void rescale_piece_wide(const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                        const RowModulus& mod, int64_t n) {
    mont_enter(x, y, removed.w, mod.q, mod.q_prime, n);
    mont_enter_add(x0, y, mod.q - removed.w, mod.two_q, mod.q, mod.q_prime, n);
    add_rounder_reduce_2q_to_q(x0, y, removed.h, mod.two_q, mod.q, n);
}

template <class Piece>
void rescale_row(Piece piece, const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                 const RowModulus& mod, int64_t n) {
    // The last piece takes the remainder: n = 2500 runs as 1024, 1024 and 452.
    for (int64_t s = 0; s < n; s += kRescalePiece)
        piece(x + s, x0 + s, y + s, removed, mod, std::min(kRescalePiece, n - s));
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
