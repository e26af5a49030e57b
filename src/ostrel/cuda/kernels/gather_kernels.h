#pragma once
// The generic device kernel of the gather rows (kernels/gather_ops.h): one launch routine per formula,
// instantiated for every row of OSTREL_GATHER_JOBS in gather_kernels.cu, so a new row needs no kernel or
// launcher of its own.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"
#include "ostrel/kernels/gather_ops.h"

namespace ostrel::fhe {

// LG shape: limb l = block x, j = block y x T + thread, stepping by T x G; out[l][j] =
// Op::word(in[l], j, count, tables.at(l)). out must not alias in: other threads read the words it replaces.
template <class Op>
void launch_gather_kernel(int64_t** in, int64_t** out, const LimbTables& tables, const RowGridLaunch& launch);

}  // namespace ostrel::fhe
