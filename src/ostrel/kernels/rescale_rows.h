// The rescale of one row by a removed prime, fused: the steps that otherwise run over whole rows one after
// the other run here a piece at a time, while the piece is in cache, with the same formulas in the same
// order (the rounder's addition and the last reduction in one pass), so the words are theirs. x is the kept
// prime q's row, x0 the removed prime's row (the same for every row), w the removed prime's inverse modulo
// q in Montgomery form and h half the removed prime; the rounder is 1 where x0 lies above h. y may be x.
#pragma once

#include <cstdint>

#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe {

// The removed prime's inverse w modulo q (Montgomery form) and half the removed prime h.
struct RemovedPrime {
    int64_t w = 0;
    int64_t h = 0;
};

// A removed prime of at most 2q: y = reduce(mont_enter(reduce(x - x0), w) + rounder).
void rescale_row_narrow(const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                        const RowModulus& mod, int64_t n);
// Any removed prime: y = reduce(mont_enter(x, w) + mont_enter(x0, q - w) + rounder).
void rescale_row_wide(const int64_t* x, const int64_t* x0, int64_t* y, const RemovedPrime& removed,
                      const RowModulus& mod, int64_t n);

}  // namespace ostrel::fhe
