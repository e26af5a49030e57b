// Power-of-two modulus kernels and their launch routines (power_of_two_kernels.h). The element-wise
// routines launch the generic kernel of their formula (element_kernels.cuh over kernels/element_ops.h)
// over row 0; the Garner conversions have kernels of their own, shape G1: i = block x x T + thread,
// stepping by T x G, row 0 only. Arithmetic wraps modulo 2^64 and is then masked, so it is done on
// unsigned words.

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/element_kernels.cuh"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

using device::g1_first;
using device::g1_stride;
using device::mont_product;
using device::sub_if_ge;

__device__ __forceinline__ uint64_t u64(int64_t x) { return static_cast<uint64_t>(x); }
__device__ __forceinline__ int64_t s64(uint64_t x) { return static_cast<int64_t>(x); }

}  // namespace

__global__ void power_of_two_from_1_rns_chain_kernel(int64_t** in, int64_t** out, const uint64_t* pmod,
                                                     const uint64_t* q, const uint64_t* half, int count) {
    const uint64_t mask = pmod[0] - 1, h = half[0];
    const int64_t q0 = s64(q[0]);
    const int64_t* x = in[0];
    int64_t* z = out[0];
    for (int64_t i = g1_first(); i < count; i += g1_stride()) z[i] = s64(u64(u64(x[i]) > h ? x[i] - q0 : x[i]) & mask);
}

__global__ void power_of_two_from_2_rns_chains_kernel(int64_t** in, int64_t** out, const uint64_t* pmod,
                                                      const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                                      const int64_t* c, const int64_t* d, int count) {
    const uint64_t mask = pmod[0] - 1, h = half[0], qp0 = q_prime[0], q1_mod = u64(d[0]);
    const int64_t q0 = s64(q[0]), inverse = c[0];
    const int64_t* r0 = in[0];
    const int64_t* r1 = in[1];
    int64_t* z = out[0];
    for (int64_t i = g1_first(); i < count; i += g1_stride()) {
        const int64_t x0 = r0[i], x1 = r1[i];
        const uint64_t t = u64(x1) & mask;
        const int64_t u = sub_if_ge(q0 - x1 + x0, q0);
        int64_t v = sub_if_ge(mont_product(u, inverse, u64(q0), qp0), q0);
        v = u64(v) > h ? v - q0 : v;
        z[i] = s64((((u64(v) * q1_mod) & mask) + t) & mask);
    }
}

__global__ void power_of_two_from_3_rns_chains_kernel(int64_t** in, int64_t** out, const uint64_t* pmod,
                                                      const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                                      const int64_t* c, const int64_t* d, int count) {
    const uint64_t mask = pmod[0] - 1, h = half[0];
    const int64_t q0 = s64(q[0]), q1 = s64(q[1]);
    const uint64_t qp0 = q_prime[0], qp1 = q_prime[1];
    const int64_t c0 = c[0], c1 = c[1], c2 = c[2];
    const uint64_t d0 = u64(d[0]), d1 = u64(d[1]);
    const int64_t* r0 = in[0];
    const int64_t* r1 = in[1];
    const int64_t* r2 = in[2];
    int64_t* z = out[0];
    for (int64_t i = g1_first(); i < count; i += g1_stride()) {
        const int64_t x0 = r0[i], x1 = r1[i], x2 = r2[i];
        const uint64_t t = u64(x2) & mask;
        const int64_t u1 = sub_if_ge(q1 - x2 + x1, q1);
        const int64_t y1 = sub_if_ge(mont_product(u1, c0, u64(q1), qp1), q1);
        const uint64_t acc = ((u64(y1) * d1) & mask) + t;
        const int64_t u0 = sub_if_ge(q0 - x2 + x0, q0);
        const int64_t w = sub_if_ge(mont_product(u0, c1, u64(q0), qp0), q0);
        const int64_t zz = sub_if_ge(q0 + w - y1, q0);
        int64_t y0 = sub_if_ge(mont_product(zz, c2, u64(q0), qp0), q0);
        y0 = u64(y0) > h ? y0 - q0 : y0;
        z[i] = s64((acc + ((u64(y0) * d0) & mask)) & mask);
    }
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
