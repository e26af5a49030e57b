#pragma once
// Launch routines of the power-of-two modulus kernels (power_of_two_kernels.cu): masked products,
// differences and shifts on a limb of modulus M = 2^k, and the Garner conversions of one, two or
// three prime limbs into it. Each kernel reads and writes row 0 of its tables (the conversions read
// rows 0 .. 2 of their input); words are 64-bit two's complement, results masked with M - 1. The
// element-wise routines run the generic element kernel of their formula (element_kernels.h) over one
// row, grid (1, G); the conversions grid (G, 1); T threads. Every routine checks the launch at once
// (std::runtime_error "CUDA Error: ...") and never waits. Shift amounts lie in 0 .. 63.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// The per-chain tables of the Garner conversions (one or two entries each, see below).
struct GarnerTables {
    const uint64_t* pmod = nullptr;
    const int64_t* c = nullptr;
    const int64_t* d = nullptr;
};

// out = (in AND (2^(k - shift) - 1)) << shift.
void launch_power_of_two_left_shift_kernel(const UnaryRows& rows, int k, int shift, const WordGridLaunch& launch);
// out = in >> shift (arithmetic).
void launch_power_of_two_right_shift_kernel(const UnaryRows& rows, int shift, const WordGridLaunch& launch);
// out = (in c[0]) AND (M - 1).
void launch_power_of_two_enter_kernel(const UnaryRows& rows, const int64_t* c, uint64_t M,
                                      const WordGridLaunch& launch);
// out = (out + ((in c[0]) AND (M - 1))) AND (M - 1).
void launch_power_of_two_enter_add_kernel(const UnaryRows& rows, const int64_t* c, uint64_t M,
                                          const WordGridLaunch& launch);
// out = (a + A - (b AND (M - 1))) AND (M - 1); callers pass A = 2M.
void launch_power_of_two_subtract_kernel(const BinaryRows& rows, uint64_t M, uint64_t A, const WordGridLaunch& launch);
// out = (((a + A - b) AND (M - 1)) c[0]) AND (M - 1).
void launch_power_of_two_subtract_enter_kernel(const BinaryRows& rows, const int64_t* c, uint64_t M, uint64_t A,
                                               const WordGridLaunch& launch);
// out = in AND (2^k - 1).
void launch_power_of_two_mask_kernel(const UnaryRows& rows, int k, const WordGridLaunch& launch);
// out = bit k - 1 of in.
void launch_power_of_two_get_rounder_kernel(const UnaryRows& rows, int k, const WordGridLaunch& launch);
// out = the residue of row 0 modulo q[0], centred (above half[0] unsigned it is x - q[0]), masked
// with pmod[0] - 1.
void launch_power_of_two_from_1_rns_chain_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                 const GarnerTables& garner, const WordGridLaunch& launch);
// Garner: x1 + q1 v modulo 2^k with v the centred digit of rows 0 (mod q[0]) and 1 (mod q1);
// c[0] = q1^-1 mod q0 in Montgomery form, d[0] = q1 mod 2^k.
void launch_power_of_two_from_2_rns_chains_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                  const GarnerTables& garner, const WordGridLaunch& launch);
// Garner: x2 + q2 y1 + q1 q2 y0 modulo 2^k with y0 centred (rows 0, 1, 2 modulo q[0], q[1], q2);
// c = (q2^-1 mod q1, q2^-1 mod q0, q1^-1 mod q0) in Montgomery form, d = (q1 q2, q2) mod 2^k.
void launch_power_of_two_from_3_rns_chains_kernel(const UnaryRows& rows, const ModulusTables& moduli,
                                                  const GarnerTables& garner, const WordGridLaunch& launch);

}  // namespace ostrel::fhe
