// Power-of-two modulus kernels and their launch routines (power_of_two_kernels.h). The element-wise
// routines launch the generic kernel of their formula (element_kernels.cuh over kernels/element_ops.h)
// over row 0; the Garner conversions have kernels of their own, shape G1: i = block x x T + thread,
// stepping by T x G, row 0 only. Arithmetic wraps modulo 2^64 and is then masked, so it is done on
// unsigned words.

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/element_kernels.cuh"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/named_kernels.cuh"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/power_of_two.h"

namespace ostrel::fhe {

using device::g1_first;
using device::g1_stride;

__global__ void power_of_two_from_1_rns_chain_kernel(int64_t** in, int64_t** out, const uint64_t* pmod,
                                                     const uint64_t* q, const uint64_t* half, int count) {
    const GarnerConstants k{
        .mask = pmod[0] - 1, .q0 = static_cast<int64_t>(q[0]), .half = static_cast<int64_t>(half[0])};
    for (int64_t i = g1_first(); i < count; i += g1_stride()) out[0][i] = garner_1_word(in[0][i], k);
}

__global__ void power_of_two_from_2_rns_chains_kernel(int64_t** in, int64_t** out, const uint64_t* pmod,
                                                      const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                                      const int64_t* c, const int64_t* d, int count) {
    const GarnerConstants k = garner_constants(pmod, q, q_prime, half, c, d, 2);
    for (int64_t i = g1_first(); i < count; i += g1_stride()) out[0][i] = garner_2_word(in[0][i], in[1][i], k);
}

__global__ void power_of_two_from_3_rns_chains_kernel(int64_t** in, int64_t** out, const uint64_t* pmod,
                                                      const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                                      const int64_t* c, const int64_t* d, int count) {
    const GarnerConstants k = garner_constants(pmod, q, q_prime, half, c, d, 3);
    for (int64_t i = g1_first(); i < count; i += g1_stride())
        out[0][i] = garner_3_word(in[0][i], in[1][i], in[2][i], k);
}

// ---- the kernels under their own names (named_kernels.cuh): G1 over row 0 of their formula's row ----

namespace {

// The bits of 2^b - 1 (and of 2^(b - 1)): b, the bit count the formulas take for the masks the kernels take.
__device__ __forceinline__ int32_t bit_width(int64_t mask) {
    int32_t b = 0;
    while (b < 64 && (static_cast<uint64_t>(mask) >> b) != 0) ++b;
    return b;
}

template <class Op>
__device__ __forceinline__ void row_0(int64_t** a, int64_t** b, int64_t** out, const LimbTables& tables, int count) {
    device::element_row_g1<Op>(a[0], Op::inputs > 1 ? b[0] : nullptr, out[0], tables.at(0), count);
}

__device__ __forceinline__ const uint64_t* words(const int64_t* c) { return reinterpret_cast<const uint64_t*>(c); }

}  // namespace

__global__ void power_of_two_left_shift_kernel(int64_t** in, int64_t** out, int64_t mask_s, int shift, int count) {
    row_0<PowerOfTwoLeftShiftOp>(in, nullptr, out, {.bits = bit_width(mask_s) + shift, .shift = shift}, count);
}

__global__ void power_of_two_right_shift_kernel(int64_t** in, int64_t** out, int shift, int count) {
    row_0<PowerOfTwoRightShiftOp>(in, nullptr, out, {.shift = shift}, count);
}

__global__ void power_of_two_enter_kernel(int64_t** in, int64_t** out, const int64_t* c, uint64_t M, int count) {
    row_0<PowerOfTwoEnterOp>(in, nullptr, out, {.c = words(c), .modulus = static_cast<int64_t>(M)}, count);
}

__global__ void power_of_two_enter_add_kernel(int64_t** in, int64_t** out, const int64_t* c, uint64_t M, int count) {
    row_0<PowerOfTwoEnterAddOp>(in, nullptr, out, {.c = words(c), .modulus = static_cast<int64_t>(M)}, count);
}

__global__ void power_of_two_subtract_kernel(int64_t** a, int64_t** b, int64_t** out, uint64_t M, uint64_t A,
                                             int count) {
    row_0<PowerOfTwoSubtractOp>(a, b, out, {.modulus = static_cast<int64_t>(M), .addend = static_cast<int64_t>(A)},
                                count);
}

__global__ void power_of_two_subtract_kernel(int64_t** a, int64_t** b, int64_t** out, const int64_t* c, uint64_t M,
                                             uint64_t A, int count) {
    row_0<PowerOfTwoSubtractEnterOp>(
        a, b, out, {.c = words(c), .modulus = static_cast<int64_t>(M), .addend = static_cast<int64_t>(A)}, count);
}

__global__ void power_of_two_mask_kernel(int64_t** in, int64_t** out, int64_t mask, int count) {
    row_0<PowerOfTwoMaskOp>(in, nullptr, out, {.bits = bit_width(mask)}, count);
}

__global__ void power_of_two_get_rounder_kernel(int64_t** in, int64_t** out, int64_t bit, int count) {
    row_0<PowerOfTwoGetRounderOp>(in, nullptr, out, {.bits = bit_width(bit)}, count);
}

// ---- launch routines ----

namespace {

// The generic element kernel of formula Op (element_kernels.cuh) over row 0, once the routine's stated
// preconditions hold.
template <class Op>
void launch_row_0(const ElementRows& rows, const LimbTables& tables, const WordGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.count == 0 || rows.complete(Op::inputs));
    launch_element_kernel<Op>(
        rows, tables,
        {.rows = 1, .count = launch.count, .threads = launch.threads, .grid = launch.grid, .device = launch.device});
}

ElementRows unary(const UnaryRows& rows) {
    return {.a = rows.in, .b = nullptr, .out = rows.out, .a_step = 1, .b_step = 1};
}
ElementRows binary(const BinaryRows& rows) {
    return {.a = rows.a, .b = rows.b, .out = rows.out, .a_step = 1, .b_step = 1};
}
const uint64_t* table(const int64_t* c) { return reinterpret_cast<const uint64_t*>(c); }

}  // namespace

void launch_power_of_two_left_shift_kernel(const UnaryRows& rows, int k, int shift, const WordGridLaunch& launch) {
    OSTREL_DCHECK(shift >= 0 && shift <= k && k <= 64);
    launch_row_0<PowerOfTwoLeftShiftOp>(unary(rows), {.bits = k, .shift = shift}, launch);
}

void launch_power_of_two_right_shift_kernel(const UnaryRows& rows, int shift, const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoRightShiftOp>(unary(rows), {.shift = shift}, launch);
}

void launch_power_of_two_enter_kernel(const UnaryRows& rows, const int64_t* c, uint64_t M,
                                      const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoEnterOp>(unary(rows), {.c = table(c), .modulus = static_cast<int64_t>(M)}, launch);
}

void launch_power_of_two_enter_add_kernel(const UnaryRows& rows, const int64_t* c, uint64_t M,
                                          const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoEnterAddOp>(unary(rows), {.c = table(c), .modulus = static_cast<int64_t>(M)}, launch);
}

void launch_power_of_two_subtract_kernel(const BinaryRows& rows, uint64_t M, uint64_t A, const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoSubtractOp>(binary(rows),
                                       {.modulus = static_cast<int64_t>(M), .addend = static_cast<int64_t>(A)}, launch);
}

void launch_power_of_two_subtract_enter_kernel(const BinaryRows& rows, const int64_t* c, uint64_t M, uint64_t A,
                                               const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoSubtractEnterOp>(
        binary(rows), {.c = table(c), .modulus = static_cast<int64_t>(M), .addend = static_cast<int64_t>(A)}, launch);
}

void launch_power_of_two_mask_kernel(const UnaryRows& rows, int k, const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoMaskOp>(unary(rows), {.bits = k}, launch);
}

void launch_power_of_two_get_rounder_kernel(const UnaryRows& rows, int k, const WordGridLaunch& launch) {
    launch_row_0<PowerOfTwoGetRounderOp>(unary(rows), {.bits = k}, launch);
}

void launch_power_of_two_from_1_rns_chain_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                 const GarnerTables& garner, const WordGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.count == 0 ||
                  (rows.complete() && moduli.q != nullptr && moduli.half_q != nullptr && garner.pmod != nullptr));
    launch_checked(power_of_two_from_1_rns_chain_kernel, shape_g1(launch.threads, launch.grid), launch.device, rows.in,
                   rows.out, garner.pmod, moduli.q, moduli.half_q, launch.count);
}

void launch_power_of_two_from_2_rns_chains_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                  const GarnerTables& garner, const WordGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.count == 0 ||
                  (rows.complete() && moduli.q != nullptr && moduli.q_prime != nullptr && moduli.half_q != nullptr &&
                   garner.pmod != nullptr && garner.c != nullptr && garner.d != nullptr));
    launch_checked(power_of_two_from_2_rns_chains_kernel, shape_g1(launch.threads, launch.grid), launch.device, rows.in,
                   rows.out, garner.pmod, moduli.q, moduli.q_prime, moduli.half_q, garner.c, garner.d, launch.count);
}

void launch_power_of_two_from_3_rns_chains_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                  const GarnerTables& garner, const WordGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.count == 0 ||
                  (rows.complete() && moduli.q != nullptr && moduli.q_prime != nullptr && moduli.half_q != nullptr &&
                   garner.pmod != nullptr && garner.c != nullptr && garner.d != nullptr));
    launch_checked(power_of_two_from_3_rns_chains_kernel, shape_g1(launch.threads, launch.grid), launch.device, rows.in,
                   rows.out, garner.pmod, moduli.q, moduli.q_prime, moduli.half_q, garner.c, garner.d, launch.count);
}

}  // namespace ostrel::fhe
