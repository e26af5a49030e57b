#pragma once
// Launch routines of the negacyclic NTT kernels (ntt_kernels.cu): the forward transform (natural
// order in, bit-reversed out) and the inverse (bit-reversed in, natural out, without the N^-1
// factor: the output is N times the inverse transform) of every limb of an RNS polynomial, word
// for word the host's forward_ntt and inverse_ntt. Inputs lie in [0, 2q), outputs in [0, 2q);
// in and out may be the same polynomial.
//
// Polynomials are device tables of L row pointers of N words. Per-limb tables are indexed by the
// limb: 2q, q, q' (q q' = -1 mod 2^62). Twiddles: N - 1 Montgomery-form words per limb, limb l
// from word l (N - 1); forward: the stage with m groups at words m - 1 .. 2m - 2; inverse: the
// stage with m groups at words N - 2m .. N - m - 1.
//
// Shape: grid (L, N / (2t)), block t, 16t bytes of dynamic shared memory, with t = T while T < N,
// else N / 2, raised to the smallest power of two with 2 log t + 1 >= log N (so that the stages
// the block holds cover whole columns: 64 for log N 13, 128 for 14 and 15, 256 for 16 and 17);
// the words do not depend on t. The first kernel runs the stages whose butterfly partners lie
// N/2 .. 2t apart, the second the stages within runs of 2t words; when t = N/2 only the second
// runs, from in to out. Each launch is checked at once (std::runtime_error "CUDA Error: ...")
// and a failed first launch stops the routine; nothing waits for the device. L = 0 launches
// nothing. N is a power of two >= 2; G is accepted and not used.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

void launch_ntt_kernels(const UnaryRows& rows, const uint64_t* twiddles, const ModulusTables& moduli, int logN,
                        const RowGridLaunch& launch);
void launch_intt_kernels(const UnaryRows& rows, const uint64_t* inverse_twiddles, const ModulusTables& moduli, int logN,
                         const RowGridLaunch& launch);

}  // namespace ostrel::fhe
