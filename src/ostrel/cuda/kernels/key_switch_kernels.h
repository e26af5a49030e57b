#pragma once
// Launch routines of the fused key-switching kernels (key_switch_kernels.cu), the device twins of
// the host's key_switch_kernels and of the row-fused steps of SerialBackend: each gives the host's
// words. q is an odd prime below 2^60, q' = -q^-1 mod 2^62 (R = 2^62), MR the Montgomery reduction
// without final subtraction, sub(v, B) = v - B when v >= B; a lazy residue lies in [0, 2q).
//
// Polynomials are device tables of row pointers; limb l = block x of the LG shape, grid (L, G)
// of T threads. Per-limb tables (q, 2q, q', f, m) are device arrays indexed by the limb. "Term
// rows" are rows shared by every limb (a digit's mixed-radix rows, the removed special rows),
// read from a device table; each term has its own per-limb factor array, given as a host list of
// TermRows::count device pointers (1 <= count <= max_key_switch_terms, else std::invalid_argument). Every
// routine checks each launch at once (std::runtime_error "CUDA Error: ...") and never waits;
// L = 0 launches nothing.

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// The most term rows a fused launch takes (digit rows, special primes).
inline constexpr int max_key_switch_terms = 16;

// Term rows shared by every limb and their per-limb factor arrays: `count` host pointers to device
// arrays.
struct TermRows {
    int64_t** rows;
    const uint64_t* const* factors;
    int count;
};

// The key pair product: the input, the two key rows and the two accumulators.
struct PairProductRows {
    int64_t** input;
    int64_t** key0;
    int64_t** key1;
    int64_t** acc0;
    int64_t** acc1;
};

// The two sums into accumulators; a1 and acc1 may both be null.
struct PairSumRows {
    int64_t** a0;
    int64_t** a1;
    int64_t** acc0;
    int64_t** acc1;
};

// Per-row tables of the division by special primes and of the inverse NTT with exit; a routine
// reads the ones its comment names.
struct DivisionConstants {
    const uint64_t* inverse_twiddles = nullptr;
    const uint64_t* inverse_degree = nullptr;  // N^-1 R
    const uint64_t* f = nullptr;               // N^-1 mod q
    const int64_t* m = nullptr;                // a multiple of q in [2^61, 2^61 + q)
};

// The rows of the division by special primes; addend may be null.
struct SpecialDivisionRows {
    int64_t** y;
    int64_t** z;
    int64_t** scratch;
    int64_t** addend;
};

// out[l] = MR(in[0] c_0[l]), then out[l] = sub(MR(in[i] c_i[l]) + out[l], 2q) for i = 1 .. terms - 1:
// the words of mont_dot_tiled. in[i] < 2^61, c_i[l] < q; out in [0, 2q).
void launch_mont_dot_tiled_kernel(const TermRows& terms, int64_t** out, const ModulusTables& moduli,
                                  const RowGridLaunch& launch);
// out[l] = sub(MR(sum of in[i] c_i[l]), 2q), the exact sum reduced once: the words of mont_dot_wide.
// in[i] < 2^60, c_i[l] < q, terms <= 5 (the sum stays below 2^123).
void launch_mont_dot_wide_kernel(const TermRows& terms, int64_t** out, const ModulusTables& moduli,
                                 const RowGridLaunch& launch);
// first: acc0 = MR(t k0), acc1 = MR(t k1); otherwise acc = sub(MR(t k) + acc, 2q) for both: the words
// of mont_mult_add_pair. Inputs and outputs in [0, 2q).
void launch_mont_mult_add_pair_kernel(const PairProductRows& rows, bool first, const ModulusTables& moduli,
                                      const RowGridLaunch& launch);
// acc0 = sub(MR(a0 c[l]) + acc0, 2q), acc1 likewise with a1: the words of mont_enter_add_pair. a1 and
// acc1 may both be null: then only the first pair (the words of mont_enter_add).
void launch_mont_enter_add_pair_kernel(const PairSumRows& rows, const uint64_t* c, const ModulusTables& moduli,
                                       const RowGridLaunch& launch);
// One level limb of the division by special primes, the words of divide_row: x = MR(in f[l]); for
// i < terms: d = x - b_i (plus m[l] when negative), x = MR(d c_i[l]); out = sub(x, q), then
// sub(out + addend, q) when addend (a table, may be null) is given. The removed rows b_i are the
// term rows taken last first: b_i = special[terms - 1 - i] (signed words in (-2^61, 2^61)).
// m[l] is a multiple of q in [2^61, 2^61 + q); f[l] = N^-1 mod q.
void launch_divide_row_kernel(const UnaryRows& rows, const TermRows& terms, int64_t** addend,
                              const DivisionConstants& constants, const ModulusTables& moduli,
                              const RowGridLaunch& launch);

// The device twin of SerialBackend::inverse_ntt_exit: out = MR1(MR(INTT(in) d[l])) over L limbs of
// N words (d the inverse degree factors N^-1 R), in [0, q]. The INTT block follows T (ntt_kernels.h).
void launch_inverse_ntt_exit_kernels(const UnaryRows& rows, const DivisionConstants& constants,
                                     const ModulusTables& moduli, int logN, const RowGridLaunch& launch);

// The device twin of SerialBackend::divide_by_special_primes on a basis of `levels` level rows and
// `specials` special rows (tables indexed over the whole basis): z (levels rows, [0, q)) = the
// NTT-form y divided by the special primes and rounded down, plus addend (may be null). y's special
// rows are the work area and its level rows are kept; scratch is a table of `levels` rows of N
// words. inverses[i] (host list of device pointers, i < specials) are the per-row inverses of the
// i-th prime removed (the last first); f and m are per-row as for divide_row.
void launch_divide_by_special_primes_kernels(const SpecialDivisionRows& rows, const uint64_t* const* inverses,
                                             int specials, const DivisionConstants& constants,
                                             const ModulusTables& moduli, int logN, const RowGridLaunch& launch);

// The device tables of a switching basis (level rows, then special rows), as SwitchingBasisConstants.
struct DeviceSwitchingBasis {
    const uint64_t* q;
    const uint64_t* q_prime;
    const uint64_t* two_q;
    const uint64_t* montgomery_square;  // R^2 mod q
    const uint64_t* forward_twiddles;   // row i at + i (N - 1)
    const uint64_t* special_product;    // P mod q, level rows only
    int level_rows;
    int special_rows;
};

// One digit, as SwitchingDigit: its mixed-radix rows, the per-row factor arrays q0 ... q_(i-1) R^2
// (i = 1 .. row_count - 1; entry 0 unused), the key pair over the basis (NTT form) and the input
// rows it is made of (1 <= row_count <= max_key_switch_terms).
struct DeviceSwitchingDigit {
    int64_t** radix;
    const uint64_t* basis_products[max_key_switch_terms];
    int64_t** key0;
    int64_t** key1;
    int first_row;
    int row_count;
};

// The work of a switch, as SwitchingProducts; input_ntt and the addends may be null; scratch is a
// table of level_rows + special_rows rows of N words.
struct DeviceSwitchingProducts {
    int64_t** input;
    int64_t** input_ntt;
    const DeviceSwitchingDigit* digits;  // host array
    int digit_count;
    int64_t** ntt_addend0;
    int64_t** ntt_addend1;
    int64_t** acc0;
    int64_t** acc1;
    int64_t** scratch;
};

// The device twin of SerialBackend::switching_products: for every digit and every basis row, X mod
// the row in NTT form (on the digit's own rows the input row, or its NTT form when known) times
// the digit's key pair, summed into acc0, acc1 ([0, 2q)); then P times the addends joins the level
// rows. Digit by digit, each step over all the rows that take it; the host's words.
void launch_switching_products_kernels(const DeviceSwitchingBasis& basis, const DeviceSwitchingProducts& work, int N,
                                       int logN, int T, int G, const CudaDevice& device);

}  // namespace ostrel::fhe
