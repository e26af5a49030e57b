// Fused row kernels of key switching. Each does in one pass over a row what a short chain of the
// Montgomery and limb kernels does in several, for the row-by-row switch of "cpu" mode. q is an odd
// prime below 2^60 and q' = -q^-1 mod 2^62 (R = 2^62); a lazy residue lies in [0, 2q). The portable
// and vector bodies give the same words; the public functions pick one at run time.
#pragma once

#include <cstdint>

#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe {

// The most terms that mont_dot_pair sums before one reduction, for q < 2^60: with t, k < 2q each sum stays
// below 3 q 2^62 (so its reduction lies below 4q) and below 2^124 (so its top 64-bit part cannot wrap).
inline int dot_pair_run_length(int64_t q) {
    const int64_t m = static_cast<int64_t>((uint64_t{3} << 60) / static_cast<uint64_t>(q));
    return m > 1024 ? 1024 : static_cast<int>(m);
}

// The most terms (mont_dot_tiled) and special-prime steps (divide_row) that the vector bodies take in one
// pass; longer lists run the portable body, which gives the same words. The callers' limits on digit rows
// and special primes are checked against it.
inline constexpr int max_vector_key_switch_terms = 16;

// The terms of mont_dot_tiled: rows in[i] times factors c[i] for i < count.
struct DotTerms {
    const int64_t* const* in = nullptr;
    const uint64_t* c = nullptr;
    int count = 0;
};

// The terms of mont_dot_pair: digit rows t[i] with key rows k0[i] and k1[i] for i < count.
struct DigitKeyRows {
    const int64_t* const* t = nullptr;
    const int64_t* const* k0 = nullptr;
    const int64_t* const* k1 = nullptr;
    int count = 0;
};

// The key pair of mont_mult_add_pair.
struct KeyPair {
    const int64_t* k0 = nullptr;
    const int64_t* k1 = nullptr;
};

// The steps of divide_row: special-prime rows b[i] and inverses c[i] for i < count, the factor f and the
// multiple m of q added to a negative difference.
struct DivisionSteps {
    const int64_t* const* b = nullptr;
    const uint64_t* c = nullptr;
    int count = 0;
    uint64_t f = 0;
    int64_t m = 0;
};

// out = mont(in[0], c[0]), then out = mont(in[i], c[i]) + out, minus 2q when that reaches 2q, for
// i = 1 .. count - 1: the words of mont_enter followed by count - 1 mont_enter_add. count >= 1,
// in[i] < 2^61, c[i] < q; out in [0, 2q).
void mont_dot_tiled(const DotTerms& terms, int64_t* out, const RowModulus& mod, int64_t n);

// out = a value in [0, 2q) congruent to (in[0] c[0] + ... + in[count - 1] c[count - 1]) R^-1 modulo q,
// with a single Montgomery reduction of the exact sum: in[i] < 2^60, c[i] < q, 1 <= count <= 5. Its words
// may differ from mont_dot_tiled's (one reduction instead of one per term).
void mont_dot_wide(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t q, int64_t q_prime,
                   int64_t n);

// first: acc0 = mont(t, k0) and acc1 = mont(t, k1) (mont_mult); otherwise both as mont_mult_add:
// acc = mont(t, k) + acc, minus 2q when that reaches 2q. Inputs in [0, 2q), outputs in [0, 2q).
void mont_mult_add_pair(const int64_t* t, KeyPair k, RowPair acc, bool first, const RowModulus& mod, int64_t n);

// Two digits' pairs in one pass over the accumulators: the words of mont_mult_add_pair(a.t, a.k, acc, first)
// followed by mont_mult_add_pair(b.t, b.k, acc, false).
struct DigitPair {
    const int64_t* t = nullptr;
    KeyPair k;
};
void mont_mult_add_two_pairs(DigitPair a, DigitPair b, RowPair acc, bool first, const RowModulus& mod, int64_t n);

// The inner product of digits with a key pair, canonical: out_c = (t[0] kc[0] + ... + t[count - 1] kc[count - 1])
// R^-1 modulo q in [0, q) for c = 0, 1, the words of a chain of mont_mult_add_pair reduced to [0, q). The
// exact sums are reduced once per run of terms that keeps them within bounds (every term for primes up
// to about 2^55), not once per product. count >= 1; t[i], k0[i], k1[i] in [0, 2q). mod.two_q is not read.
void mont_dot_pair(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t n);

// acc0 = mont(a0, c) + acc0 and acc1 = mont(a1, c) + acc1, each minus 2q when that reaches 2q: the words
// of two mont_enter_add. a0, a1 < 2^61, c < q, acc in [0, 2q).
void mont_enter_add_pair(const int64_t* a0, const int64_t* a1, RowPair acc, uint64_t c, const RowModulus& mod,
                         int64_t n);

// out = MontRed(mont(in, f)), in [0, q]: the words of mont_enter_exit (in < 2^61, f < q).
void leave_montgomery(const int64_t* in, int64_t* out, uint64_t f, int64_t q, int64_t q_prime, int64_t n);

// One level row of the division by special primes, from its inverse NTT (in, lazy, still carrying
// N R): x = mont(in, f) with f = N^-1 mod q; then for i < count, with the already divided rows b[i] of
// the special primes (signed words in (-2^61, 2^61)) and the inverses c[i] < q (Montgomery form):
// d = x - b[i], plus m when negative, and x = mont(d, c[i]); finally out = x reduced to [0, q), plus
// `addend` (in [0, q), may be null) reduced to [0, q). m is a multiple of q in [2^61, 2^61 + q).
// out is congruent to ((in N^-1 - b[0]) c[0] R^-1 - b[1]) c[1] R^-1 ... modulo q. The vector body takes up to
// four steps as one sum of products reduced once; its word is the same canonical residue.
void divide_row(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& steps,
                const RowModulus& mod, int64_t n);

namespace key_switch_paths {

// The argument groups of the functions above are the ones of their bodies.
using fhe::DigitKeyRows;
using fhe::DivisionSteps;
using fhe::DotTerms;
using fhe::KeyPair;

// Every body has the type of its public function. Only when cpu_simd_level() reaches avx2 or avx512 for
// theirs; avx512_ifma only when cpu_has_avx512_ifma(), where primes of 2^50 or more run the avx512 body.
decltype(fhe::mont_dot_tiled) mont_dot_tiled_portable, mont_dot_tiled_avx2, mont_dot_tiled_avx512;
decltype(fhe::mont_dot_wide) mont_dot_wide_portable, mont_dot_wide_avx2, mont_dot_wide_avx512;
decltype(fhe::mont_dot_pair) mont_dot_pair_portable, mont_dot_pair_avx2, mont_dot_pair_avx512;
// The portable body's words from word `from` on: the vector bodies finish their rows with it.
void mont_dot_pair_from(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t from, int64_t n);
decltype(fhe::mont_enter_add_pair) mont_enter_add_pair_portable, mont_enter_add_pair_avx2, mont_enter_add_pair_avx512;
decltype(fhe::leave_montgomery) leave_montgomery_portable, leave_montgomery_avx2, leave_montgomery_avx512;
decltype(fhe::mont_mult_add_pair) mont_mult_add_pair_portable, mont_mult_add_pair_avx2, mont_mult_add_pair_avx512,
    mont_mult_add_pair_avx512_ifma;
decltype(fhe::mont_mult_add_two_pairs) mont_mult_add_two_pairs_portable, mont_mult_add_two_pairs_avx2;
decltype(fhe::divide_row) divide_row_portable, divide_row_avx2, divide_row_avx512;

// The most steps that the vector bodies of divide_row take as one sum reduced once.
inline constexpr int max_wide_division_steps = 4;

// The factors of that sum, count + 1 words below q. With g_i = c_i R^-1 and G_i = g_i g_(i+1) ... g_(count-1)
// mod q, the chain of divide_row is congruent to
//   in f R^-1 G_0 - b_0 G_0 - b_1 G_1 - ... = R^-1 (in (f G_0) + sum b_i (-G_i R)),
// so factors[0] = f G_0 and factors[i + 1] = -G_i R mod q (a negative b_i is taken as b_i + m).
void division_factors(const DivisionSteps& steps, const RowModulus& mod, uint64_t* factors);

}  // namespace key_switch_paths

}  // namespace ostrel::fhe
