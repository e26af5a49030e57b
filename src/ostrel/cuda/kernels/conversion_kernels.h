#pragma once
// Launch routines of the conversion kernels (conversion_kernels.cu): doubles to residues,
// residues to doubles by Chinese remaindering, and the casts and scalings between doubles and
// signed 64-bit words. Residue polynomials are device tables of row pointers; double arrays are
// flat device arrays (one block of count values per limb where the shape is L1). Every routine
// launches on the device's stream, checks the launch at once (std::runtime_error
// "CUDA Error: ...") and never waits. Shapes: L1 = grid (L, 1), one block = grid (1, 1), T threads.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// The Chinese remaindering constants of rns_to_double: multi-digit numbers of 128-bit digits with
// their digit counts. `extended` is read only with the power-of-two limb; `unused` is passed to the
// kernel unread.
struct CrtTables {
    unsigned __int128* product;  // Q
    int product_digits;
    unsigned __int128* threshold;
    int threshold_digits;
    unsigned __int128* extended = nullptr;
    int extended_digits = 0;
    unsigned __int128** factors;
    int unused;
    int* factor_digits;
    uint64_t product_prime;  // -Q^-1 mod 2^62
};

// L1. out[l][i] = trunc(in[i] + 0.5) mod q[l] in [0, q): rounding half up, toward zero below 0.
// |x| >= 2^62 goes through the 52-bit significand and doublings; a non-finite x writes 0. The
// kernel's L argument is not read.
void launch_double_to_rns_kernel(double* in, int64_t** out, const ModulusTables& moduli, const RowLaunch& launch);
// A host extended-precision scale carried to the device without rounding: significand x 2^exponent,
// the significand in [2^63, 2^64) (0 for a scale that is not positive).
struct ExactScale {
    uint64_t significand = 0;
    int exponent = 0;
};
// Host only. Halving and doubling are exact in extended precision, so the 64 bits are the scale's own.
inline ExactScale exact_scale(long double s) {
    ExactScale e;
    if (!(s > 0) || s != s || s - s != 0) return e;
    while (s >= 18446744073709551616.0L) {
        s *= 0.5L;
        ++e.exponent;
    }
    while (s < 9223372036854775808.0L) {
        s *= 2.0L;
        --e.exponent;
    }
    e.significand = static_cast<uint64_t>(s);
    return e;
}
// L1. c = in[i] x scale rounded to 64 significant bits (to nearest, ties to even: the host's
// extended-precision product, so both give the same words); out[l][i] = floor(|c|) mod q[l],
// written q - r for c < 0 (a negative multiple of q gives q); a non-finite in[i] writes 0. scratch
// holds L + 1 digits of 128 bits per (limb, thread): L x T x (L + 1) words; a product with more
// digits is reduced without the scratch.
void launch_double_to_rns_with_scale_kernel(double* in, int64_t** out, unsigned __int128* scratch, ExactScale scale,
                                            const ModulusTables& moduli, const RowLaunch& launch);
// One block. out[i] = the centred value of the residues in[0 .. L-1][i] as a double: Q the modulus
// product, threshold floor(Q / 2), factors[l] the CRT factor of limb l (factor_digits[l] digits),
// Q_prime = -Q^-1 mod 2^62 (the CrtTables fields product, threshold, factors, factor_digits and
// product_prime). scratch holds 3 (L + 1) words of 128 bits per thread.
void launch_rns_to_double_kernel(int64_t** in, double* out, unsigned __int128* scratch, const CrtTables& crt,
                                 const ModulusTables& moduli, const RowLaunch& launch);
// One block. As rns_to_double with row 0 modulo q[0] = 2^k and rows 1 .. L-1 modulo the odd
// primes of product Q (factors[l - 1] for limb l); threshold = floor(Q 2^k / 2), extended = Q 2^k.
void launch_rns_to_double_with_power_of_two_kernel(int64_t** in, double* out, unsigned __int128* scratch,
                                                   const CrtTables& crt, const ModulusTables& moduli,
                                                   const RowLaunch& launch);
// L1. out[l x count + i] = (double) in[l][i].
void launch_cast_int64_to_double_kernel(int64_t** in, double* out, const RowLaunch& launch);
// L1. out[l][i] = in[l x count + i] rounded half away from zero to a signed 64-bit word.
void launch_round_kernel(double* in, int64_t** out, const RowLaunch& launch);
// One block. out[0][i] = trunc(in[i] x scale), the product rounded to 64 significant bits as the host's
// extended-precision one is; a product of 2^63 or more (or a non-finite in[i]) writes INT64_MIN, as the
// host's conversion does.
void launch_cast_double_to_int_with_scale_kernel(double* in, int64_t** out, ExactScale scale,
                                                 const BlockLaunch& launch);
// One block. out[0][i] = trunc(in[0][i] x scale), the word read exactly and the product rounded and
// truncated as above.
void launch_apply_scale_kernel(const UnaryRows& rows, ExactScale scale, const BlockLaunch& launch);

}  // namespace ostrel::fhe
