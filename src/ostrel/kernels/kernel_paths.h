// The per-instruction-set bodies behind the dispatched kernels of ntt.h and montgomery.h. The public
// functions pick one with supported_simd_level() (OSTREL_SIMD or the best of the CPU); tests call each directly to
// compare them word for word.
// The avx2 and avx512 bodies may only be called when cpu_simd_level() reaches their level, the
// avx512_ifma ones only when cpu_has_avx512_ifma() (they run the avx512 bodies for primes of 2^50 or more).
// Each family's bodies share one function type, declared once for the family.
#pragma once

#include <cstdint>

#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe::kernel_paths {

using NttBody = void(const NttArgs& args);
using NttFn = NttBody*;
NttBody forward_ntt_portable, inverse_ntt_portable, forward_ntt_avx2, inverse_ntt_avx2, forward_ntt_avx512,
    inverse_ntt_avx512, forward_ntt_avx512_ifma, inverse_ntt_avx512_ifma;

using MontMultBody = void(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n);
using MontMultFn = MontMultBody*;
MontMultBody mont_mult_portable, mont_mult_avx2, mont_mult_avx512;

// On AVX-512, words the vector product cannot take (negative, or from 2^62) go through the portable body
// of mont_enter; those from 2^61 (or negative) and factors outside [0, q) through that of mont_enter_exit.
using MontEnterBody = void(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n);
using MontEnterFn = MontEnterBody*;
MontEnterBody mont_enter_portable, mont_enter_exit_portable, mont_enter_avx2, mont_enter_exit_avx2, mont_enter_avx512,
    mont_enter_exit_avx512, mont_enter_avx512_ifma;

// out[j] = m[j] mod q, by Shoup's remainder with quotient = floor(2^64 / q) (1 < q < 2^63), then q minus that
// where neg[j] is nonzero (a zero remainder gives q): the magnitude-to-residue step of the scaled conversions.
using MagnitudeResiduesBody = void(const uint64_t* m, const uint64_t* neg, int64_t* out, uint64_t q, uint64_t quotient,
                                   int64_t n);
MagnitudeResiduesBody magnitude_residues_portable, magnitude_residues_avx2, magnitude_residues_avx512;
// The same for the 128-bit magnitudes high[j] 2^64 + low[j]: the high word times k = 2^64 mod q by Shoup's
// product with k_quotient = floor(k 2^64 / q), plus the low word's remainder as above, mod q.
struct WideShoupConstants {
    uint64_t q = 0;
    uint64_t quotient = 0;
    uint64_t k = 0;
    uint64_t k_quotient = 0;
};
using WideMagnitudeResiduesBody = void(const uint64_t* high, const uint64_t* low, const uint64_t* neg, int64_t* out,
                                       const WideShoupConstants& shoup, int64_t n);
WideMagnitudeResiduesBody wide_magnitude_residues_portable, wide_magnitude_residues_avx2,
    wide_magnitude_residues_avx512;

// ChaCha20 blocks 0 .. count - 1 (count <= 16) from the state, block k's counter advanced by k step, one per
// 32-bit lane; block k's words at out[16 k ..]. The state is not changed.
void chacha20_blocks_avx512(const uint64_t* state, uint32_t* out, uint64_t step, int count);
// The same for count <= 8.
void chacha20_blocks_avx2(const uint64_t* state, uint32_t* out, uint64_t step, int count);

// Row sums and reductions of montgomery.h and limb_kernels.h; the portable bodies are the dispatched
// functions' own loops. On AVX-512 pairs the vector product cannot take go through the portable body,
// as for mont_enter_avx512; AVX2 has the same fallbacks.
using MontMultAddBody = void(const int64_t* a, const int64_t* b, int64_t* acc, int64_t two_q, int64_t q,
                             int64_t q_prime, int64_t n);
using MontMultAddFn = MontMultAddBody*;
MontMultAddBody mont_mult_add_portable, mont_mult_add_avx2, mont_mult_add_avx512;
using MontEnterAddBody = void(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime,
                              int64_t n);
using MontEnterAddFn = MontEnterAddBody*;
MontEnterAddBody mont_enter_add_portable, mont_enter_add_avx2, mont_enter_add_avx512;
using AddReduceBody = void(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q, int64_t n);
using AddReduceFn = AddReduceBody*;
AddReduceBody mont_add_reduce_2q_to_q_portable, mont_add_reduce_2q_to_q_avx2, mont_add_reduce_2q_to_q_avx512;
using RounderReduceBody = void(const int64_t* x0, int64_t* y, int64_t h, int64_t two_q, int64_t q, int64_t n);
using RounderReduceFn = RounderReduceBody*;
RounderReduceBody add_rounder_reduce_2q_to_q_portable, add_rounder_reduce_2q_to_q_avx2;
using ReduceBody = void(const int64_t* in, int64_t* out, int64_t q, int64_t n);
using ReduceFn = ReduceBody*;
ReduceBody reduce_2q_to_q_portable, reduce_2q_to_q_avx2, reduce_2q_to_q_avx512;

// Modular sums and differences of limb_kernels.h and the subtract-then-enter family of montgomery.h; the
// vector bodies compare signed as the portable ones do, and send a vector whose words the split product
// cannot take through the portable body.
using ModAddBody = void(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n);
using ModAddFn = ModAddBody*;
ModAddBody mont_add_portable, mont_subtract_portable, mont_add_avx2, mont_subtract_avx2, mont_add_avx512,
    mont_subtract_avx512;
AddReduceBody mont_sub_reduce_2q_to_q_portable, mont_sub_reduce_2q_to_q_avx2, mont_sub_reduce_2q_to_q_avx512;
ReduceBody make_unsigned_reduce_2q_to_q_portable, make_unsigned_reduce_2q_to_q_avx2,
    make_unsigned_reduce_2q_to_q_avx512;
MontEnterAddBody mont_enter_add_reduce_2q_to_q_portable, mont_enter_add_reduce_2q_to_q_avx2,
    mont_enter_add_reduce_2q_to_q_avx512;
// The factor c and the prime of a subtract-then-enter row.
struct SubEnterConstants {
    int64_t c = 0;
    int64_t two_q = 0;
    int64_t q = 0;
    int64_t q_prime = 0;
};
using MontSubEnterBody = void(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k, int64_t n);
using MontSubEnterFn = MontSubEnterBody*;
MontSubEnterBody mont_sub_enter_portable, mont_sub_enter_reduce_2q_to_q_portable, mont_sub_enter_avx2,
    mont_sub_enter_reduce_2q_to_q_avx2, mont_sub_enter_avx512, mont_sub_enter_reduce_2q_to_q_avx512;

}  // namespace ostrel::fhe::kernel_paths
