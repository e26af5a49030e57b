#pragma once
// The definitions behind gather_kernels.h; gather_kernels.cu instantiates them for the table's formulas, and a
// source that declares a formula of its own (a test, on the emulated device) includes this header.

#include "ostrel/cuda/kernels/element_kernels.cuh"
#include "ostrel/cuda/kernels/gather_kernels.h"

namespace ostrel::fhe {

namespace device {

// The body of gather_kernel: the LG loop over limb blockIdx.x.
template <class Op>
__device__ __forceinline__ void gather_limb(int64_t** in, int64_t** out, const LimbTables& tables, int count) {
    const unsigned l = blockIdx.x;
    const int64_t* x = in[l];
    int64_t* z = out[l];
    const LimbConstants k = tables.at(static_cast<int32_t>(l));
    for (int64_t j = lg_first(); j < count; j += lg_stride()) z[j] = Op::word(x, j, count, k);
}

}  // namespace device

template <class Op>
__global__ void gather_kernel(int64_t** in, int64_t** out, LimbTables tables, int count) {
    device::gather_limb<Op>(in, out, tables, count);
}

template <class Op>
void launch_gather_kernel(int64_t** in, int64_t** out, const LimbTables& tables, const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (in != nullptr && out != nullptr && tables.has(Op::tables)));
    OSTREL_DCHECK(launch.rows == 0 || tables_in_device_memory(tables.only(Op::tables), launch.rows));
    launch_rows_checked(gather_kernel<Op>, shape_lg(launch.rows, launch.threads, launch.grid), launch.device, in, out,
                        tables.only(Op::tables), launch.count);
}

}  // namespace ostrel::fhe
