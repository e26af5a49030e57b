// Row formulas of the per-limb steps that gather: output word j of a limb's row is a function of the
// whole input row of that limb, j, the words per row n and the limb's constants, so a word may come from
// any position (a reversal, a stride) and the output must not be the input. Each is written once for the
// host and the device, like the element formulas: the host tasks and "cpu" loop of the generic gather job
// (exec/limb_jobs.h) and the generic device kernel (cuda/kernels/gather_kernels.h) are instantiated from it,
// so every mode of either scheme computes the same words.
//
// A formula: `tables`, the mask of LimbTable bits it reads (element_ops.h),
// OSTREL_HOST_DEVICE static int64_t word(const int64_t* in, int64_t j, int64_t n, const LimbConstants& k),
// and static int64_t in_words(int64_t n, const LimbTables& t), the words of an input row it reads for n
// output words (the maker checks the input rows hold them). Device code: no std::, nothing that throws.
#pragma once

#include <stdint.h>

#include "ostrel/kernels/element_ops.h"

namespace ostrel::fhe {

// Words start .. start + count - 1 of the row gathered from the n words of in, into out[0 .. count - 1].
template <class Op>
inline void gather_row(const int64_t* in, int64_t* out, const LimbConstants& k, int64_t start, int64_t count,
                       int64_t n) {
    for (int64_t i = 0; i < count; ++i) out[i] = Op::word(in, start + i, n, k);
}

// out[j] = in[j >> shift]: a GL key-form row (W x D words) spread over the 2^shift height positions.
struct CopyTiledByHeightOp {
    static constexpr unsigned tables = reads_shift;
    static int64_t in_words(int64_t n, const LimbTables& t) { return n >> t.shift; }
    OSTREL_HOST_DEVICE static int64_t word(const int64_t* in, int64_t j, int64_t /*n*/, const LimbConstants& k) {
        return in[j >> k.shift];
    }
};

// The library's gather rows, X(job class, formula): each gets its job (GatherJob), its device launch and
// its maker (add_gather in the executors of both schemes) from this line.
#define OSTREL_GATHER_JOBS(X) X(CopyTiledByHeightJob, CopyTiledByHeightOp)

}  // namespace ostrel::fhe
