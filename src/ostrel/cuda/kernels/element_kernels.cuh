#pragma once
// The definitions behind element_kernels.h: the generic device row loop, its kernel and launch routine.
// element_kernels.cu instantiates them for the table's formulas; a source that declares a formula of its
// own (a test, on the emulated device) includes this header to get its instance.

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/element_kernels.h"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/kernels/dcheck.h"
#if !defined(OSTREL_REAL_CUDA)
#include "ostrel/cuda/emulated/device_memory.h"
#endif

namespace ostrel::fhe {

namespace device {

// Word i of a formula's output row (y is read only by two-input formulas).
template <class Op>
__device__ __forceinline__ void element_word(const int64_t* x, const int64_t* y, int64_t* z, const LimbConstants& k,
                                             int64_t i) {
    int64_t b = 0;
    if constexpr (Op::inputs > 1) b = y[i];
    if constexpr (Op::reads_output)
        z[i] = Op::apply(x[i], b, z[i], k);
    else
        z[i] = Op::apply(x[i], b, 0, k);
}

// The LG element loop of one limb's rows.
template <class Op>
__device__ __forceinline__ void element_rows(const int64_t* x, const int64_t* y, int64_t* z, const LimbConstants& k,
                                             int count) {
    for (int64_t i = lg_first(); i < count; i += lg_stride()) element_word<Op>(x, y, z, k, i);
}

// The G1 element loop over one row (the power-of-two limb's kernels).
template <class Op>
__device__ __forceinline__ void element_row_g1(const int64_t* x, const int64_t* y, int64_t* z, const LimbConstants& k,
                                               int count) {
    for (int64_t i = g1_first(); i < count; i += g1_stride()) element_word<Op>(x, y, z, k, i);
}

// The body of element_kernel: limb blockIdx.x of the rows, its operands at row l x step (a step of 0: a
// tiled operand).
template <class Op>
__device__ __forceinline__ void element_limb(int64_t** a, int64_t** b, int64_t** out, int a_step, int b_step,
                                             const LimbTables& tables, int count) {
    const unsigned l = blockIdx.x;
    const int64_t* y = nullptr;
    if constexpr (Op::inputs > 1) y = b[l * b_step];
    element_rows<Op>(a[l * a_step], y, out[l], tables.at(static_cast<int32_t>(l)), count);
}

}  // namespace device

template <class Op>
__global__ void element_kernel(int64_t** a, int64_t** b, int64_t** out, int a_step, int b_step, LimbTables tables,
                               int count) {
    device::element_limb<Op>(a, b, out, a_step, b_step, tables, count);
}

// Whether each table of `tables` holds its rows in device memory. The emulated device knows its
// allocations, so the checked builds catch a host table handed to a device job, which the emulator reads
// as well as device memory but a real device cannot.
inline bool tables_in_device_memory([[maybe_unused]] const LimbTables& tables, [[maybe_unused]] int32_t rows) {
#if defined(OSTREL_REAL_CUDA)
    return true;
#else
    const size_t bytes = static_cast<size_t>(rows) * sizeof(uint64_t);
    for (const uint64_t* table : {tables.c, tables.two_q, tables.q, tables.q_prime, tables.half_q})
        if (table != nullptr && !emulated::DeviceMemory::instance().contains(table, bytes)) return false;
    return true;
#endif
}

template <class Op>
void launch_element_kernel(const ElementRows& rows, const LimbTables& tables, const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (rows.complete(Op::inputs) && tables.has(Op::tables)));
    OSTREL_DCHECK((rows.a_step == 0 || rows.a_step == 1) && (rows.b_step == 0 || rows.b_step == 1));
    OSTREL_DCHECK(launch.rows == 0 || tables_in_device_memory(tables.only(Op::tables), launch.rows));
    launch_rows_checked(element_kernel<Op>, shape_lg(launch.rows, launch.threads, launch.grid), launch.device, rows.a,
                        rows.b, rows.out, rows.a_step, rows.b_step, tables.only(Op::tables), launch.count);
}

}  // namespace ostrel::fhe
