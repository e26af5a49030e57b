// AVX-512 (F + DQ) bodies of the fused key-switching kernels: eight 64-bit lanes, with the exact
// Montgomery reduction (R = 2^62) rebuilt from 32 x 32 -> 64-bit partial products, so that every word
// equals the portable body's. This file includes nothing that could emit shared inline code built for
// AVX-512.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The tests' emulation build (tests/cpp/kernels/avx512_emulation.h) compiles this file for any x86-64 CPU.
#ifndef OSTREL_AVX512_EMULATION
#pragma GCC target("avx512f,avx512dq")
#endif

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx512_common.h"
#include "ostrel/kernels/key_switch_kernels.h"

namespace ostrel::fhe::key_switch_paths {

using namespace avx512;

// Computes, for each position j, the sum over i of mont(in[i][j], c[i]) as a lazy residue, folding
// the terms into out two at a time. The row is cut into a vector part of whole lanes and a tail
// for the portable body: n = 20 gives whole = 16 and four tail elements.
void mont_dot_tiled_avx512(const DotTerms& terms, int64_t* out, const RowModulus& mod, int64_t n) {
    const int64_t* const* in = terms.in;
    const uint64_t* c = terms.c;
    const int count = terms.count;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const Modulus m = make_modulus(two_q, q, q_prime);
    const auto qp = static_cast<uint64_t>(q_prime);
    const int64_t whole = n - n % kLanes;
    // Two terms per pass over the row keep the number of loads and stores of `out` low while each
    // pass still has independent products to overlap.
    int i = 0;
    for (; i < count; i += 2) {
        // With an odd count the last pass has a single term: count = 3 runs terms 0 and 1, then
        // term 2 alone. Its missing partner gets factor 0 and a null row, and the null row is not
        // loaded because that load is guarded by pair.
        const bool pair = i + 1 < count;
        const Factor f0 = broadcast_factor(c[i], qp);
        const Factor f1 = broadcast_factor(pair ? c[i + 1] : 0, qp);
        const int64_t* r0 = in[i];
        const int64_t* r1 = pair ? in[i + 1] : nullptr;
        for (int64_t j = 0; j < whole; j += kLanes) {
            __m512i x = mont(load(r0 + j), f0, m);
            // The first pass does not read out, so the caller need not clear it. Later passes add
            // the running sum: two values below 2q make less than 4q, and one subtraction of 2q
            // restores the lazy range, so this has to follow each addition.
            if (i > 0) x = reduce_once(_mm512_add_epi64(x, load(out + j)), m.two_q);
            if (pair) x = reduce_once(_mm512_add_epi64(mont(load(r1 + j), f1, m), x), m.two_q);
            store(out + j, x);
        }
    }
    if (whole < n) {
        // The tail needs a fixed-size array of shifted row pointers. A longer term list makes the
        // portable body recompute the whole row from the inputs, replacing the vector results
        // already stored, so out must not share memory with an input in that case.
        if (count > max_vector_key_switch_terms) {
            mont_dot_tiled_portable(terms, out, mod, n);
            return;
        }
        const int64_t* tails[max_vector_key_switch_terms];
        for (int k = 0; k < count; ++k) tails[k] = in[k] + whole;
        mont_dot_tiled_portable({.in = tails, .c = c, .count = count}, out + whole, mod, n - whole);
    }
}

// Adds up all the double-width products first and performs one Montgomery reduction per lane,
// where mont_dot_tiled_avx512 reduces every product. Each operand is split at bit 30 because
// _mm512_mul_epu32 multiplies only the low 32 bits of a lane; the high halves must therefore fit
// in 32 bits.
void mont_dot_wide_avx512(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t q,
                          int64_t q_prime, int64_t n) {
    // No carries are made between terms, so the number of terms limits how far the columns grow.
    // Column a, for example, takes at most five products below 2^60 each, which stays below 2^63.
    // Longer sums go to the portable body.
    constexpr int kMaxTerms = 5;
    if (count > kMaxTerms) {
        mont_dot_wide_portable(in, c, count, out, q, q_prime, n);
        return;
    }
    const __m512i mask30 = _mm512_set1_epi64((int64_t{1} << 30) - 1);
    const __m512i mask62 = _mm512_set1_epi64(static_cast<int64_t>((uint64_t{1} << 62) - 1));
    const __m512i q0 = _mm512_set1_epi64(q & ((int64_t{1} << 30) - 1));
    const __m512i q1 = _mm512_set1_epi64(q >> 30);
    const __m512i two_q = _mm512_set1_epi64(2 * q);
    const __m512i qp = _mm512_set1_epi64(q_prime);
    __m512i c0[kMaxTerms], c1[kMaxTerms];
    for (int i = 0; i < count; ++i) {
        c0[i] = _mm512_set1_epi64(static_cast<int64_t>(c[i] & ((uint64_t{1} << 30) - 1)));
        c1[i] = _mm512_set1_epi64(static_cast<int64_t>(c[i] >> 30));
    }
    const int64_t whole = n - n % kLanes;
    for (int64_t j = 0; j < whole; j += kLanes) {
        // The guard keeps the prefetch addresses inside the vector part of the rows.
        if (j + kFetchAhead < whole)
            for (int i = 0; i < count; ++i) fetch(in[i] + j + kFetchAhead);
        __m512i a = _mm512_setzero_si512(), b = _mm512_setzero_si512(), h = _mm512_setzero_si512();
        for (int i = 0; i < count; ++i) {
            const __m512i v = load(in[i] + j);
            const __m512i v0 = _mm512_and_si512(v, mask30);
            const __m512i v1 = _mm512_srli_epi64(v, 30);
            a = _mm512_add_epi64(a, _mm512_mul_epu32(v0, c0[i]));
            b = _mm512_add_epi64(b, _mm512_add_epi64(_mm512_mul_epu32(v0, c1[i]), _mm512_mul_epu32(v1, c0[i])));
            h = _mm512_add_epi64(h, _mm512_mul_epu32(v1, c1[i]));
        }
        // Only the low 62 bits of the sum matter here, so the wrap-around of the shifted columns
        // at 2^64 does no harm.
        const __m512i low = _mm512_add_epi64(_mm512_add_epi64(a, _mm512_slli_epi64(b, 30)), _mm512_slli_epi64(h, 60));
        // u is chosen so that adding u q clears the low 62 bits of the sum. The same step in
        // small, with R = 4, q = 3, q' = 1 and T = 5: u = 5 mod 4 = 1, T + u q = 8, and 8 / 4 = 2,
        // which is 5 / 4 modulo 3.
        const __m512i u = _mm512_and_si512(_mm512_mullo_epi64(low, qp), mask62);
        const __m512i u0 = _mm512_and_si512(u, mask30);
        const __m512i u1 = _mm512_srli_epi64(u, 30);
        const __m512i s0 = _mm512_add_epi64(a, _mm512_mul_epu32(u0, q0));
        __m512i s1 = _mm512_add_epi64(b, _mm512_add_epi64(_mm512_mul_epu32(u0, q1), _mm512_mul_epu32(u1, q0)));
        // The low 30 bits of s0 are zero by the choice of u, so the shift drops nothing and passes
        // on the exact carry. The same holds for the low 30 bits of s1 once this carry is in,
        // which is why the columns are finished from the bottom up.
        s1 = _mm512_add_epi64(s1, _mm512_srli_epi64(s0, 30));
        const __m512i s2 = _mm512_add_epi64(h, _mm512_mul_epu32(u1, q1));
        // The remaining value has weight 2^60, so shifting by two more bits completes the division
        // by 2^62. The single conditional subtraction that follows gives a result below 2q only if
        // r is below 4q.
        const __m512i r = _mm512_srli_epi64(_mm512_add_epi64(_mm512_srli_epi64(s1, 30), s2), 2);
        store(out + j, reduce_once(r, two_q));
    }
    if (whole < n) {
        const int64_t* tails[kMaxTerms];
        for (int i = 0; i < count; ++i) tails[i] = in[i] + whole;
        mont_dot_wide_portable(tails, c, count, out + whole, q, q_prime, n - whole);
    }
}

namespace {

// An exact sum of products of two 61-bit words split at bit 30: T = a + 2^30 b + 2^60 h.
struct WideSum {
    __m512i a, b, h;
};

// Broadcast constants shared by the reduction helpers: q0 and q1 are the halves of q split at bit
// 30, and three selects the two low bits of h. The kernels fill this aggregate by position, so
// changing the field order means changing each initializer too.
struct DotConstants {
    __m512i mask30, mask62, q, q0, q1, q_prime, two_q, three;
};

// sum += x y for x = x0 + 2^30 x1 and y below 2^61: each part grows by less than 2^62.
inline void add_product(WideSum& sum, __m512i x0, __m512i x1, __m512i y, const DotConstants& c) {
    const __m512i y0 = _mm512_and_si512(y, c.mask30);
    const __m512i y1 = _mm512_srli_epi64(y, 30);
    sum.a = _mm512_add_epi64(sum.a, _mm512_mul_epu32(x0, y0));
    sum.b = _mm512_add_epi64(sum.b, _mm512_add_epi64(_mm512_mul_epu32(x0, y1), _mm512_mul_epu32(x1, y0)));
    sum.h = _mm512_add_epi64(sum.h, _mm512_mul_epu32(x1, y1));
}

// Carries a and b up, leaving both below 2^30 (T unchanged).
inline void carry(WideSum& sum, const DotConstants& c) {
    // The order matters: a is carried into b before b is carried into h, so that b's mask removes
    // only bits already moved up. For example a = 5 * 2^30 + 7, b = 1 becomes a = 7, b = 6. Column
    // h is not masked and collects everything above.
    sum.b = _mm512_add_epi64(sum.b, _mm512_srli_epi64(sum.a, 30));
    sum.a = _mm512_and_si512(sum.a, c.mask30);
    sum.h = _mm512_add_epi64(sum.h, _mm512_srli_epi64(sum.b, 30));
    sum.b = _mm512_and_si512(sum.b, c.mask30);
}

// (T + u q) / 2^62 with u = T q' mod 2^62, below T / 2^62 + q, for a carried sum T < 2^124. The low 62 bits of
// T + u q are zero, so T + u q = 2^60 (h + u1 q1 + carries) with that sum a multiple of 4; h is shifted apart
// so that nothing wraps.
inline __m512i reduce_sum_lazy(const WideSum& sum, const DotConstants& c) {
    const __m512i low =
        _mm512_add_epi64(_mm512_add_epi64(sum.a, _mm512_slli_epi64(sum.b, 30)), _mm512_slli_epi64(sum.h, 60));
    const __m512i u = _mm512_and_si512(_mm512_mullo_epi64(low, c.q_prime), c.mask62);
    const __m512i u0 = _mm512_and_si512(u, c.mask30);
    const __m512i u1 = _mm512_srli_epi64(u, 30);
    const __m512i s0 = _mm512_add_epi64(sum.a, _mm512_mul_epu32(u0, c.q0));
    __m512i s1 = _mm512_add_epi64(sum.b, _mm512_add_epi64(_mm512_mul_epu32(u0, c.q1), _mm512_mul_epu32(u1, c.q0)));
    s1 = _mm512_add_epi64(s1, _mm512_srli_epi64(s0, 30));
    // Only the two low bits of h join the sum that is shifted, and the rest of h is shifted on its
    // own. No bit is lost because the full sum is a multiple of 4: with h = 7 and the other parts
    // 5, (7 >> 2) + ((3 + 5) >> 2) = 1 + 2 = 3 = 12 / 4.
    const __m512i top = _mm512_add_epi64(_mm512_and_si512(sum.h, c.three),
                                         _mm512_add_epi64(_mm512_mul_epu32(u1, c.q1), _mm512_srli_epi64(s1, 30)));
    return _mm512_add_epi64(_mm512_srli_epi64(sum.h, 2), _mm512_srli_epi64(top, 2));
}

// reduce_sum_lazy's result reduced to [0, q), for a carried sum T < 3 q 2^62 (the result is below 4q).
inline __m512i reduce_sum(const WideSum& sum, const DotConstants& c) {
    // Subtracting 2q and then q covers the range below 4q in two steps: 3q + 5 becomes q + 5 and
    // then 5. In the other order, 3q + 5 would end at 2q + 5 and then 5, but 2q - 1 + q would stop
    // short of nothing smaller than q for some inputs, so the larger step goes first.
    return reduce_once(reduce_once(reduce_sum_lazy(sum, c), c.two_q), c.q);
}

// sum += x y for x = x0 + 2^30 x1 (x1 < 2^32) and a constant y < 2^60 given as y0 = y mod 2^30, y1 = y >> 30.
inline void add_split_product(WideSum& sum, __m512i x0, __m512i x1, __m512i y0, __m512i y1) {
    sum.a = _mm512_add_epi64(sum.a, _mm512_mul_epu32(x0, y0));
    sum.b = _mm512_add_epi64(sum.b, _mm512_add_epi64(_mm512_mul_epu32(x0, y1), _mm512_mul_epu32(x1, y0)));
    sum.h = _mm512_add_epi64(sum.h, _mm512_mul_epu32(x1, y1));
}

}  // namespace

// Computes two inner products at once, t with k0 and t with k1, both reduced to [0, q). Terms are
// summed in runs of exact double-width products; each run is reduced once and added to the running
// residues r0 and r1. With no terms the vector part of both output rows is set to zero.
void mont_dot_pair_avx512(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t n) {
    const int64_t* const* t = rows.t;
    const int64_t* const* k0 = rows.k0;
    const int64_t* const* k1 = rows.k1;
    const int count = rows.count;
    int64_t* out0 = out.row0;
    int64_t* out1 = out.row1;
    const int64_t q = mod.q, q_prime = mod.q_prime;
    // The run length limits how many products are summed before a reduction, since reduce_sum
    // accepts only a sum below 3 q 2^62.
    const int run = dot_pair_run_length(q);
    const DotConstants c{_mm512_set1_epi64((int64_t{1} << 30) - 1),
                         _mm512_set1_epi64(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                         _mm512_set1_epi64(q),
                         _mm512_set1_epi64(q & ((int64_t{1} << 30) - 1)),
                         _mm512_set1_epi64(q >> 30),
                         _mm512_set1_epi64(q_prime),
                         _mm512_set1_epi64(2 * q),
                         _mm512_set1_epi64(3)};
    const int64_t whole = n - n % kLanes;
    // Tested before anything is stored, so the portable body starts from untouched rows. When n is
    // a multiple of the lane count there is no tail, and the vector loop takes any number of
    // terms.
    if (whole < n && count > max_vector_key_switch_terms) {
        mont_dot_pair_portable(rows, out, mod, n);
        return;
    }
    for (int64_t j = 0; j < whole; j += kLanes) {
        const bool ahead = j + kFetchAhead < whole;
        __m512i r0 = _mm512_setzero_si512();
        __m512i r1 = _mm512_setzero_si512();
        for (int first = 0; first < count; first += run) {
            // Written as a comparison of the remaining count with run, so that first + run is
            // formed only when it lies below count. With count = 10 and run = 4 the runs are 0 to
            // 3, 4 to 7 and 8 to 9.
            const int end = count - first > run ? first + run : count;
            WideSum s0{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
            WideSum s1 = s0;
            for (int i = first; i < end; ++i) {
                if (ahead) {
                    fetch(t[i] + j + kFetchAhead);
                    fetch(k0[i] + j + kFetchAhead);
                    fetch(k1[i] + j + kFetchAhead);
                }
                const __m512i x = load(t[i] + j);
                // Both products use the same t, so its halves are made once and passed to both
                // sums.
                const __m512i x0 = _mm512_and_si512(x, c.mask30);
                const __m512i x1 = _mm512_srli_epi64(x, 30);
                add_product(s0, x0, x1, load(k0[i] + j), c);
                add_product(s1, x0, x1, load(k1[i] + j), c);
                // Three terms keep a and b below 2^64 between carries.
                if ((i - first) % 3 == 2) {
                    carry(s0, c);
                    carry(s1, c);
                }
            }
            // reduce_sum needs a and b below 2^30, and a run may end between two periodic carries.
            // When the run length is a multiple of three this second carry finds nothing to move
            // and leaves the sum unchanged.
            carry(s0, c);
            carry(s1, c);
            // Both summands are already below q, so their sum is below 2q and one subtraction of q
            // is enough.
            r0 = reduce_once(_mm512_add_epi64(r0, reduce_sum(s0, c)), c.q);
            r1 = reduce_once(_mm512_add_epi64(r1, reduce_sum(s1, c)), c.q);
        }
        store(out0 + j, r0);
        store(out1 + j, r1);
    }
    if (whole < n) mont_dot_pair_from(rows, out, mod, whole, n);
}

// Multiplies two rows by the same constant c and adds the products to the accumulators. The
// accumulators are read as well as written, so they must hold lazy residues below 2q on entry; one
// subtraction of 2q then keeps them there.
void mont_enter_add_pair_avx512(const int64_t* a0, const int64_t* a1, RowPair acc, uint64_t c, const RowModulus& mod,
                                int64_t n) {
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(c, static_cast<uint64_t>(q_prime));
    const int64_t whole = n - n % kLanes;
    for (int64_t j = 0; j < whole; j += kLanes) {
        store(acc0 + j, reduce_once(_mm512_add_epi64(mont(load(a0 + j), f, m), load(acc0 + j)), m.two_q));
        store(acc1 + j, reduce_once(_mm512_add_epi64(mont(load(a1 + j), f, m), load(acc1 + j)), m.two_q));
    }
    if (whole < n)
        mont_enter_add_pair_portable(a0 + whole, a1 + whole, {.row0 = acc0 + whole, .row1 = acc1 + whole}, c, mod,
                                     n - whole);
}

// Applies two Montgomery products per element, first by f and then by 1. Each divides by R = 2^62,
// so the output is congruent to in * f / R^2 modulo q, and f has to account for both divisions.
void leave_montgomery_avx512(const int64_t* in, int64_t* out, uint64_t f, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(2 * q, q, q_prime);
    const Factor enter = broadcast_factor(f, static_cast<uint64_t>(q_prime));
    const Factor one = broadcast_factor(1, static_cast<uint64_t>(q_prime));
    const int64_t whole = n - n % kLanes;
    for (int64_t j = 0; j < whole; j += kLanes) store(out + j, mont(mont(load(in + j), enter, m), one, m));
    if (whole < n) leave_montgomery_portable(in + whole, out + whole, f, q, q_prime, n - whole);
}

// Multiplies the row t by both key rows and either starts or continues the two accumulators. With
// first set, the products overwrite them, so they need no clearing; otherwise they must already
// hold residues below 2q. The flag is tested outside the loops, which keeps the first case free of
// accumulator loads.
void mont_mult_add_pair_avx512(const int64_t* t, KeyPair k, RowPair acc, bool first, const RowModulus& mod, int64_t n) {
    const int64_t* k0 = k.k0;
    const int64_t* k1 = k.k1;
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const Modulus m = make_modulus(two_q, q, q_prime);
    const int64_t whole = n - n % kLanes;
    // mont(k, t) = mont(t, k): the shared operand t is split once for both products.
    if (first) {
        for (int64_t j = 0; j < whole; j += kLanes) {
            if (j + kFetchAhead < whole) fetch_pair_rows(t, k0, k1, acc0, acc1, j + kFetchAhead, first);
            const Factor f = lane_factor(load(t + j), m);
            store(acc0 + j, mont(load(k0 + j), f, m));
            store(acc1 + j, mont(load(k1 + j), f, m));
        }
    } else {
        for (int64_t j = 0; j < whole; j += kLanes) {
            if (j + kFetchAhead < whole) fetch_pair_rows(t, k0, k1, acc0, acc1, j + kFetchAhead, first);
            const Factor f = lane_factor(load(t + j), m);
            store(acc0 + j, reduce_once(_mm512_add_epi64(mont(load(k0 + j), f, m), load(acc0 + j)), m.two_q));
            store(acc1 + j, reduce_once(_mm512_add_epi64(mont(load(k1 + j), f, m), load(acc1 + j)), m.two_q));
        }
    }
    if (whole < n)
        mont_mult_add_pair_portable(t + whole, {.k0 = k0 + whole, .k1 = k1 + whole},
                                    {.row0 = acc0 + whole, .row1 = acc1 + whole}, first, mod, n - whole);
}

namespace {

// The division of a row by up to four special primes as one sum reduced once, with the factors of
// division_factors. With in < 2q < 2^61 and every b_i below m < 2^61 + q, the sum stays below
// 14 q 2^60 = 3.5 q 2^62: its reduction lies below 4.5q, three subtractions from canonical. The result is the
// canonical residue of the chain, so the same word.
void divide_row_wide(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& division,
                     const RowModulus& mod, int64_t whole) {
    constexpr int kMaxSteps = max_wide_division_steps;
    const int count = division.count;
    // There is one factor more than there are steps: entry 0 multiplies in, and entry i + 1
    // multiplies b[i].
    uint64_t factors[kMaxSteps + 1];
    division_factors(division, mod, factors);
    constexpr uint64_t kMask30 = (uint64_t{1} << 30) - 1;
    __m512i y0[kMaxSteps + 1], y1[kMaxSteps + 1];
    for (int i = 0; i <= count; ++i) {
        y0[i] = _mm512_set1_epi64(static_cast<int64_t>(factors[i] & kMask30));
        y1[i] = _mm512_set1_epi64(static_cast<int64_t>(factors[i] >> 30));
    }
    const DotConstants c{_mm512_set1_epi64(static_cast<int64_t>(kMask30)),
                         _mm512_set1_epi64(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                         _mm512_set1_epi64(mod.q),
                         _mm512_set1_epi64(mod.q & static_cast<int64_t>(kMask30)),
                         _mm512_set1_epi64(mod.q >> 30),
                         _mm512_set1_epi64(mod.q_prime),
                         _mm512_set1_epi64(2 * mod.q),
                         _mm512_set1_epi64(3)};
    const __m512i four_q = _mm512_set1_epi64(4 * mod.q);
    const __m512i shift = _mm512_set1_epi64(division.m);
    const __m512i zero = _mm512_setzero_si512();
    const int64_t* const* b = division.b;
    for (int64_t j = 0; j < whole; j += kLanes) {
        WideSum sum{zero, zero, zero};
        const __m512i x = load(in + j);
        add_split_product(sum, _mm512_and_si512(x, c.mask30), _mm512_srli_epi64(x, 30), y0[0], y1[0]);
        for (int i = 0; i < count; ++i) {
            __m512i v = load(b[i] + j);
            // Adds m only in the lanes where b_i is negative. The split below uses a logical shift
            // and unsigned products, so a negative value would enter the sum as a huge positive
            // one.
            v = _mm512_mask_add_epi64(v, _mm512_cmplt_epi64_mask(v, zero), v, shift);
            add_split_product(sum, _mm512_and_si512(v, c.mask30), _mm512_srli_epi64(v, 30), y0[i + 1], y1[i + 1]);
            // Three terms keep a and b below 2^64 between carries.
            if (i == 1) carry(sum, c);
        }
        carry(sum, c);
        // The three subtractions halve the range each time: a value of 3.6q passes 4q unchanged,
        // drops to 1.6q and then to 0.6q. The addend below is added to a value under q, so if it
        // is also under q, one more subtraction suffices.
        __m512i result = reduce_once(reduce_once(reduce_once(reduce_sum_lazy(sum, c), four_q), c.two_q), c.q);
        if (addend != nullptr) result = reduce_once(_mm512_add_epi64(result, load(addend + j)), c.q);
        store(out + j, result);
    }
}

}  // namespace

// Divides a row by a chain of primes and optionally adds another row. One to four steps take the
// single-reduction form of divide_row_wide; other counts run the chain itself, where each step
// subtracts b_i and multiplies by c_i. Both forms handle only whole lanes and leave the tail to
// the portable body.
void divide_row_avx512(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& division,
                       const RowModulus& mod, int64_t n) {
    const int64_t* const* b = division.b;
    const uint64_t* c = division.c;
    const int count = division.count;
    const uint64_t f = division.f;
    const int64_t m_add = division.m;
    const int64_t q = mod.q, q_prime = mod.q_prime;
    const int64_t whole_rows = n - n % kLanes;
    if (count >= 1 && count <= 4) {
        divide_row_wide(in, out, addend, division, mod, whole_rows);
    } else {
        const Modulus m = make_modulus(2 * q, q, q_prime);
        const __m512i q_lanes = _mm512_set1_epi64(q);
        const auto qp = static_cast<uint64_t>(q_prime);
        constexpr int kMaxSteps = max_vector_key_switch_terms;
        // Caps the factors prepared so that the fixed array is not overrun. When count exceeds the
        // cap, whole becomes 0, the vector loop is skipped and the portable body does the full
        // row.
        const int steps = count < kMaxSteps ? count : kMaxSteps;
        Factor factors[kMaxSteps];
        for (int i = 0; i < steps; ++i) factors[i] = broadcast_factor(c[i], qp);
        const Factor exit_factor = broadcast_factor(f, qp);
        const __m512i shift = _mm512_set1_epi64(m_add);
        const __m512i zero = _mm512_setzero_si512();
        const int64_t whole = count <= kMaxSteps ? whole_rows : 0;
        for (int64_t j = 0; j < whole; j += kLanes) {
            __m512i x = mont(load(in + j), exit_factor, m);
            for (int i = 0; i < steps; ++i) {
                __m512i d = _mm512_sub_epi64(x, load(b[i] + j));
                // The difference is negative in lanes where b_i exceeds x; adding m there changes
                // the representative before the next product.
                d = _mm512_mask_add_epi64(d, _mm512_cmplt_epi64_mask(d, zero), d, shift);
                x = mont(d, factors[i], m);
            }
            x = reduce_once(x, q_lanes);
            if (addend != nullptr) x = reduce_once(_mm512_add_epi64(x, load(addend + j)), q_lanes);
            store(out + j, x);
        }
        if (count > kMaxSteps) {
            if (whole < n) divide_row_portable(in, out, addend, division, mod, n);
            return;
        }
    }
    // A chain too long for the tails array has already returned above. A null addend is passed on
    // as null, because adding the offset to it would make it look like a real row.
    if (whole_rows < n) {
        const int64_t* tails[max_vector_key_switch_terms];
        for (int i = 0; i < count; ++i) tails[i] = b[i] + whole_rows;
        divide_row_portable(in + whole_rows, out + whole_rows, addend ? addend + whole_rows : nullptr,
                            {.b = tails, .c = c, .count = count, .f = f, .m = m_add}, mod, n - whole_rows);
    }
}

}  // namespace ostrel::fhe::key_switch_paths
