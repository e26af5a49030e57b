#pragma once
// The generic device kernel of the table-generated element-wise primitives (kernels/element_ops.h):
// one launch routine per element formula, instantiated for every row of OSTREL_ELEMENT_JOBS in
// element_kernels.cu, so a new row gets its device path without a kernel or launcher of its own.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"
#include "ostrel/kernels/element_ops.h"

namespace ostrel::fhe {

// Device tables of row pointers of an element job, from the rows its limb 0 uses. A step of 1 gives limb
// l entry l; a step of 0 gives every limb entry 0 (a tiled operand). b is read only by two-input formulas.
struct ElementRows {
    int64_t** a;
    int64_t** b;
    int64_t** out;
    int a_step;
    int b_step;

    bool complete(int inputs) const { return a != nullptr && (inputs < 2 || b != nullptr) && out != nullptr; }
};

// LG shape: limb l = block x, i = block y x T + thread, stepping by T x G; out[l][i] =
// Op::apply(a[l a_step][i], b[l b_step][i], out[l][i], tables.at(l)). Each output word is written by the
// thread that read its inputs, so out may alias an input.
template <class Op>
void launch_element_kernel(const ElementRows& rows, const LimbTables& tables, const RowGridLaunch& launch);

}  // namespace ostrel::fhe
