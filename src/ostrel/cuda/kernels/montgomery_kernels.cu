// Montgomery kernels and their launch routines (montgomery_kernels.h). Each kernel runs the LG shape:
// limb l = block x, i = block y x T + thread, stepping by T x G; per-limb table values
// are read once per thread before the loop. Each output word is written by the thread that read its
// inputs, so out may alias an input. The element-wise routines launch the generic kernel of their
// formula (element_kernels.cuh over kernels/element_ops.h), the formula the host kernels compute.

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/element_kernels.cuh"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/cuda/kernels/named_kernels.cuh"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

using device::lg_first;
using device::lg_stride;
using device::mont_product;
using device::sub_if_ge;

__global__ void mont_mult_tiled_by_height_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q,
                                                 const uint64_t* q_prime, int count, int shift) {
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t* x = a[l];
    const int64_t* y = b[l];
    int64_t* z = out[l];
    for (int64_t i = lg_first(); i < count; i += lg_stride()) z[i] = mont_product(x[i], y[i >> shift], ql, qp);
}

// One output word per thread of a g x g block; two g x g tiles of words in shared memory. Every
// thread takes part in every load and barrier: threads outside M or K load zeros and store
// nothing, so a partial tile never leaves a barrier short of threads.
__global__ void mont_matmul_kernel(int64_t** A, int64_t** B, int64_t** C, const uint64_t* q, const uint64_t* bound,
                                   const uint64_t* q_prime, int /*L*/, int log_b_stride, int M, int log_ac_stride,
                                   int K, int log_slice, int /*slice_size*/, int log_h, int h, int h_mask,
                                   int /*log_g*/, int g) {
    OSTREL_DYNAMIC_SHARED(int64_t, shared_memory);
    int64_t* tile_a = shared_memory;
    int64_t* tile_b = shared_memory + g * g;
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l], qp = q_prime[l];
    const int64_t m = static_cast<int64_t>(bound[l]);
    const int64_t slice = int64_t{blockIdx.y} << log_slice;
    const int64_t* a = A[l] + slice;
    const int64_t* b = B[l] + slice;
    int64_t* c = C[l] + slice;
    const int tx = threadIdx.x, ty = threadIdx.y;
    const int i = static_cast<int>(blockIdx.z & static_cast<unsigned>(h_mask)) * g + tx;
    const int j = static_cast<int>(blockIdx.z >> log_h) * g + ty;
    int64_t acc = 0;
    for (int t = 0; t < h; ++t) {
        const int ka = t * g + ty;
        const int kb = t * g + tx;
        tile_a[tx * g + ty] = (i < M && ka < K) ? a[(int64_t{i} << log_ac_stride) + ka] : 0;
        tile_b[ty * g + tx] = (j < K && kb < K) ? b[(int64_t{j} << log_b_stride) + kb] : 0;
        __syncthreads();
        const int inner = K - t * g < g ? K - t * g : g;
        if (i < M && j < K) {
            for (int kk = 0; kk < inner; ++kk)
                acc = sub_if_ge(acc + mont_product(tile_a[tx * g + kk], tile_b[ty * g + kk], ql, qp), m);
        }
        __syncthreads();
    }
    if (i < M && j < K) c[(int64_t{i} << log_ac_stride) + j] = acc;
}

// ---- the kernels under their own names (named_kernels.cuh): the generic kernel's body over the row ----

using device::element_limb;

__global__ void mont_mult_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q, const uint64_t* q_prime,
                                 int count) {
    element_limb<MontMultOp>(a, b, out, 1, 1, {.q = q, .q_prime = q_prime}, count);
}

__global__ void mont_mult_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q,
                                                const uint64_t* q_prime, int count) {
    element_limb<MontMultReduce2QToQOp>(a, b, out, 1, 1, {.q = q, .q_prime = q_prime}, count);
}

__global__ void mont_mult_add_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, const uint64_t* q,
                                     const uint64_t* q_prime, int count) {
    element_limb<MontMultAddOp>(a, b, out, 1, 1, {.two_q = two_q, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_enter_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* q,
                                  const uint64_t* q_prime, int count) {
    element_limb<MontEnterOp>(in, nullptr, out, 1, 1, {.c = c, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_enter_tiled_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* q,
                                        const uint64_t* q_prime, int count) {
    element_limb<MontEnterOp>(in, nullptr, out, 0, 1, {.c = c, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_enter_tiled_add_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* two_q,
                                            const uint64_t* q, const uint64_t* q_prime, int count) {
    element_limb<MontEnterAddOp>(in, nullptr, out, 0, 1, {.c = c, .two_q = two_q, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_enter_tiled_add_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* c,
                                                           const uint64_t* two_q, const uint64_t* q,
                                                           const uint64_t* q_prime, int count) {
    element_limb<MontEnterAddReduce2QToQOp>(in, nullptr, out, 0, 1,
                                            {.c = c, .two_q = two_q, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_enter_exit_kernel(int64_t** in, int64_t** out, const uint64_t* c, const uint64_t* q,
                                       const uint64_t* q_prime, int count) {
    element_limb<MontEnterExitOp>(in, nullptr, out, 1, 1, {.c = c, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_enter_exit_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* c,
                                                      const uint64_t* q, const uint64_t* q_prime, int count) {
    element_limb<MontEnterExitReduce2QToQOp>(in, nullptr, out, 1, 1, {.c = c, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_sub_enter_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* c,
                                                     const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                                     int count) {
    element_limb<MontSubEnterReduce2QToQOp>(a, b, out, 1, 1, {.c = c, .two_q = two_q, .q = q, .q_prime = q_prime},
                                            count);
}

__global__ void mont_sub_tiled_enter_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* c,
                                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                            int count) {
    element_limb<MontSubEnterOp>(a, b, out, 1, 0, {.c = c, .two_q = two_q, .q = q, .q_prime = q_prime}, count);
}

__global__ void mont_add_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, int count) {
    element_limb<MontAddOp>(a, b, out, 1, 1, {.two_q = two_q}, count);
}

__global__ void mont_add_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q,
                                               const uint64_t* q, int count) {
    element_limb<MontAddReduce2QToQOp>(a, b, out, 1, 1, {.two_q = two_q, .q = q}, count);
}

__global__ void mont_sub_reduce_2q_to_q_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q,
                                               const uint64_t* q, int count) {
    element_limb<MontSubReduce2QToQOp>(a, b, out, 1, 1, {.two_q = two_q, .q = q}, count);
}

__global__ void add_tiled_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, int /*rows*/,
                                 int count) {
    element_limb<MontAddOp>(a, b, out, 1, 0, {.two_q = two_q}, count);
}

__global__ void sub_tiled_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* two_q, int /*rows*/,
                                 int count) {
    element_limb<MontSubtractOp>(a, b, out, 1, 0, {.two_q = two_q}, count);
}

__global__ void reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count) {
    element_limb<Reduce2QToQOp>(in, nullptr, out, 1, 1, {.q = q}, count);
}

__global__ void make_signed_kernel(int64_t** in, int64_t** out, const uint64_t* q, const uint64_t* half_q, int count) {
    element_limb<MakeSignedOp>(in, nullptr, out, 1, 1, {.q = q, .half_q = half_q}, count);
}

__global__ void tile_unsigned_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count) {
    element_limb<MakeUnsignedOp>(in, nullptr, out, 0, 1, {.q = q}, count);
}

__global__ void tile_unsigned_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count) {
    element_limb<MakeUnsignedReduce2QToQOp>(in, nullptr, out, 0, 1, {.q = q}, count);
}

__global__ void make_unsigned_reduce_2q_to_q_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count) {
    element_limb<MakeUnsignedReduce2QToQOp>(in, nullptr, out, 1, 1, {.q = q}, count);
}

__global__ void negate_make_unsigned_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count) {
    element_limb<NegateMakeUnsignedOp>(in, nullptr, out, 1, 1, {.q = q}, count);
}

__global__ void reduce_2q_to_q_negate_make_unsigned_kernel(int64_t** in, int64_t** out, const uint64_t* q, int count) {
    element_limb<Reduce2QToQNegateMakeUnsignedOp>(in, nullptr, out, 1, 1, {.q = q}, count);
}

__global__ void concatenate_tile_unsigned_kernel(int64_t** a, int64_t** b, int64_t** out, const uint64_t* q,
                                                 int count) {
    element_limb<ConcatenateMakeUnsignedOp>(a, b, out, 0, 0, {.q = q}, count);
}

// Row 0 whatever the grid's rows, as the launch routine's single-row launch.
__global__ void get_rounder_kernel(int64_t** in, int64_t** out, uint64_t threshold, int count) {
    device::element_rows<GetRounderOp>(in[0], nullptr, out[0],
                                       LimbTables{.threshold = static_cast<int64_t>(threshold)}.at(0), count);
}

// ---- launch routines ----

namespace {

// A routine's per-limb constants c (where its formula reads them) and the operands read at row 0 for every
// limb (a step of 0: a tiled operand).
struct FormulaArguments {
    const uint64_t* c = nullptr;
    int a_step = 1;
    int b_step = 1;
};

ElementRows operands(const BinaryRows& rows, const FormulaArguments& args) {
    return {.a = rows.a, .b = rows.b, .out = rows.out, .a_step = args.a_step, .b_step = args.b_step};
}
ElementRows operands(const UnaryRows& rows, const FormulaArguments& args) {
    return {.a = rows.in, .b = nullptr, .out = rows.out, .a_step = args.a_step, .b_step = 1};
}

// The generic element kernel of formula Op (element_kernels.cuh) over a routine's operands, once the
// routine's stated preconditions hold: a valid launch, and for any rows complete operands and every table
// the formula reads.
template <class Op, class Rows>
void launch_formula(const Rows& rows, const ModulusTables& moduli, const RowGridLaunch& launch,
                    const FormulaArguments& args = {}) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    OSTREL_DCHECK(launch.rows == 0 || (Op::tables & reads_c) == 0 || args.c != nullptr);
    OSTREL_DCHECK(launch.rows == 0 || (Op::tables & reads_two_q) == 0 || moduli.two_q != nullptr);
    OSTREL_DCHECK(launch.rows == 0 || (Op::tables & reads_q) == 0 || moduli.q != nullptr);
    OSTREL_DCHECK(launch.rows == 0 || (Op::tables & reads_q_prime) == 0 || moduli.q_prime != nullptr);
    OSTREL_DCHECK(launch.rows == 0 || (Op::tables & reads_half_q) == 0 || moduli.half_q != nullptr);
    launch_element_kernel<Op>(
        operands(rows, args),
        {.c = args.c, .two_q = moduli.two_q, .q = moduli.q, .q_prime = moduli.q_prime, .half_q = moduli.half_q},
        launch);
}

}  // namespace

void launch_mont_mult_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MontMultOp>(rows, moduli, launch);
}

void launch_mont_mult_reduce_2q_to_q_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                            const RowGridLaunch& launch) {
    launch_formula<MontMultReduce2QToQOp>(rows, moduli, launch);
}

void launch_mont_mult_add_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MontMultAddOp>(rows, moduli, launch);
}

void launch_mont_mult_tiled_by_height_kernel(const BinaryRows& rows, int shift, const ModulusTables& moduli,
                                             const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (rows.complete() && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(shift >= 0 && shift < 32);
    launch_rows_checked(mont_mult_tiled_by_height_kernel, shape_lg(launch.rows, launch.threads, launch.grid),
                        launch.device, rows.a, rows.b, rows.out, moduli.q, moduli.q_prime, launch.count, shift);
}

void launch_mont_enter_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                              const RowGridLaunch& launch) {
    launch_formula<MontEnterOp>(rows, moduli, launch, {.c = c});
}

void launch_mont_enter_tiled_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                    const RowGridLaunch& launch) {
    launch_formula<MontEnterOp>(rows, moduli, launch, {.c = c, .a_step = 0});
}

void launch_mont_enter_tiled_add_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                        const RowGridLaunch& launch) {
    launch_formula<MontEnterAddOp>(rows, moduli, launch, {.c = c, .a_step = 0});
}

void launch_mont_enter_tiled_add_reduce_2q_to_q_kernel(const UnaryRows& rows, const uint64_t* c,
                                                       const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MontEnterAddReduce2QToQOp>(rows, moduli, launch, {.c = c, .a_step = 0});
}

void launch_mont_enter_exit_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                   const RowGridLaunch& launch) {
    launch_formula<MontEnterExitOp>(rows, moduli, launch, {.c = c});
}

void launch_mont_enter_exit_reduce_2q_to_q_kernel(const UnaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                                  const RowGridLaunch& launch) {
    launch_formula<MontEnterExitReduce2QToQOp>(rows, moduli, launch, {.c = c});
}

void launch_mont_sub_enter_reduce_2q_to_q_kernel(const BinaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                                 const RowGridLaunch& launch) {
    launch_formula<MontSubEnterReduce2QToQOp>(rows, moduli, launch, {.c = c});
}

void launch_mont_sub_tiled_enter_kernel(const BinaryRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                        const RowGridLaunch& launch) {
    launch_formula<MontSubEnterOp>(rows, moduli, launch, {.c = c, .b_step = 0});
}

void launch_mont_add_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MontAddOp>(rows, moduli, launch);
}

void launch_mont_add_reduce_2q_to_q_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                           const RowGridLaunch& launch) {
    launch_formula<MontAddReduce2QToQOp>(rows, moduli, launch);
}

void launch_mont_sub_reduce_2q_to_q_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                           const RowGridLaunch& launch) {
    launch_formula<MontSubReduce2QToQOp>(rows, moduli, launch);
}

void launch_add_tiled_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MontAddOp>(rows, moduli, launch, {.b_step = 0});
}

void launch_sub_tiled_kernel(const BinaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MontSubtractOp>(rows, moduli, launch, {.b_step = 0});
}

void launch_reduce_2q_to_q_kernel(const UnaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<Reduce2QToQOp>(rows, moduli, launch);
}

void launch_make_signed_kernel(const UnaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MakeSignedOp>(rows, moduli, launch);
}

void launch_tile_unsigned_kernel(const UnaryRows& rows, const ModulusTables& moduli, const RowGridLaunch& launch) {
    launch_formula<MakeUnsignedOp>(rows, moduli, launch, {.a_step = 0});
}

void launch_tile_unsigned_reduce_2q_to_q_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                const RowGridLaunch& launch) {
    launch_formula<MakeUnsignedReduce2QToQOp>(rows, moduli, launch, {.a_step = 0});
}

void launch_make_unsigned_reduce_2q_to_q_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                const RowGridLaunch& launch) {
    launch_formula<MakeUnsignedReduce2QToQOp>(rows, moduli, launch);
}

void launch_negate_make_unsigned_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                        const RowGridLaunch& launch) {
    launch_formula<NegateMakeUnsignedOp>(rows, moduli, launch);
}

void launch_reduce_2q_to_q_negate_make_unsigned_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                       const RowGridLaunch& launch) {
    launch_formula<Reduce2QToQNegateMakeUnsignedOp>(rows, moduli, launch);
}

void launch_concatenate_tile_unsigned_kernel(const BinaryRows& rows, const ModulusTables& moduli,
                                             const RowGridLaunch& launch) {
    launch_formula<ConcatenateMakeUnsignedOp>(rows, moduli, launch, {.a_step = 0, .b_step = 0});
}

void launch_get_rounder_kernel(const UnaryRows& rows, uint64_t threshold, const WordGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.count == 0 || rows.complete());
    launch_element_kernel<GetRounderOp>(operands(rows, {}), {.threshold = static_cast<int64_t>(threshold)},
                                        {.rows = 1,
                                         .count = launch.count,
                                         .threads = launch.threads,
                                         .grid = launch.grid,
                                         .device = launch.device});
}

void launch_mont_matmul_kernel(const BinaryRows& rows, const uint64_t* bound, const ModulusTables& moduli,
                               const MatrixLayout& layout, int T, const CudaDevice& device) {
    OSTREL_DCHECK(layout.rows >= 0 && layout.m >= 0 && layout.k >= 0 && layout.slice_size >= 0 && T > 0);
    OSTREL_DCHECK(layout.rows == 0 ||
                  (rows.complete() && moduli.q != nullptr && moduli.q_prime != nullptr && bound != nullptr));
    const unsigned g = matrix_tile(static_cast<unsigned>(T));
    const int h = (layout.m + static_cast<int>(g) - 1) / static_cast<int>(g);
    const int column_tiles = (layout.k + static_cast<int>(g) - 1) / static_cast<int>(g);
    const int slices = layout.slice_size > 0 ? layout.total_words / layout.slice_size : 0;
    if (layout.rows <= 0 || slices <= 0 || h <= 0 || column_tiles <= 0) return;  // no output words
    int log_h = 0;
    while ((h >> (log_h + 1)) != 0) ++log_h;
    int log_g = 0;
    while ((g >> (log_g + 1)) != 0) ++log_g;
    const LaunchShape shape = shape_matrix(layout.rows, slices, h, column_tiles, T);
    launch_checked(mont_matmul_kernel, shape, device, rows.a, rows.b, rows.out, moduli.q, bound, moduli.q_prime,
                   layout.rows, layout.log_b_stride, layout.m, layout.log_ac_stride, layout.k, layout.log_slice,
                   layout.slice_size, log_h, h, h - 1, log_g, static_cast<int>(g));
}

}  // namespace ostrel::fhe
