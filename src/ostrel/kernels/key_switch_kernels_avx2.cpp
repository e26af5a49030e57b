// AVX2 bodies of the fused key-switching kernels: four 64-bit lanes, with the exact Montgomery reduction
// (R = 2^62) and the exact sums of products rebuilt from 32 x 32 -> 64-bit partial products, so that every
// word equals the portable body's. This file includes nothing that could emit shared inline code built for
// AVX2.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx2")

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx2_common.h"
#include "ostrel/kernels/key_switch_kernels.h"

namespace ostrel::fhe::key_switch_paths {

using namespace avx2;

namespace {

// An exact sum of products of two 61-bit words split at bit 30: T = a + 2^30 b + 2^60 h.
struct WideSum {
    __m256i a, b, h;
};

struct DotConstants {
    __m256i mask30, mask62, q, q0, q1, q_prime, q_prime_swapped, two_q, three;
};

DotConstants dot_constants(int64_t q, int64_t q_prime) {
    return DotConstants{set1((int64_t{1} << 30) - 1),
                        set1(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                        set1(q),
                        set1(q & ((int64_t{1} << 30) - 1)),
                        set1(q >> 30),
                        set1(q_prime),
                        swap_halves(set1(q_prime)),
                        set1(2 * q),
                        set1(3)};
}

// sum += x y for x = x0 + 2^30 x1 and y = y0 + 2^30 y1 (all parts below 2^32): each part grows by less
// than 2^62 for factors below 2^61.
inline void add_split_product(WideSum& sum, __m256i x0, __m256i x1, __m256i y0, __m256i y1) {
    sum.a = add(sum.a, mul32(x0, y0));
    sum.b = add(sum.b, add(mul32(x0, y1), mul32(x1, y0)));
    sum.h = add(sum.h, mul32(x1, y1));
}

inline void add_product(WideSum& sum, __m256i x0, __m256i x1, __m256i y, const DotConstants& c) {
    add_split_product(sum, x0, x1, _mm256_and_si256(y, c.mask30), _mm256_srli_epi64(y, 30));
}

// Carries a and b up, leaving both below 2^30 (T unchanged).
inline void carry(WideSum& sum, const DotConstants& c) {
    sum.b = add(sum.b, _mm256_srli_epi64(sum.a, 30));
    sum.a = _mm256_and_si256(sum.a, c.mask30);
    sum.h = add(sum.h, _mm256_srli_epi64(sum.b, 30));
    sum.b = _mm256_and_si256(sum.b, c.mask30);
}

// (T + u q) / 2^62 with u = T q' mod 2^62, below T / 2^62 + q, for a carried sum T < 2^124. The low 62 bits of
// T + u q are zero, so T + u q = 2^60 (h + u1 q1 + carries) with that sum a multiple of 4; h is shifted apart
// so that nothing wraps.
inline __m256i reduce_sum_lazy(const WideSum& sum, const DotConstants& c) {
    const __m256i low = add(add(sum.a, _mm256_slli_epi64(sum.b, 30)), _mm256_slli_epi64(sum.h, 60));
    const __m256i u = _mm256_and_si256(mullo_swapped(low, c.q_prime, c.q_prime_swapped), c.mask62);
    const __m256i u0 = _mm256_and_si256(u, c.mask30);
    const __m256i u1 = _mm256_srli_epi64(u, 30);
    const __m256i s0 = add(sum.a, mul32(u0, c.q0));
    __m256i s1 = add(sum.b, add(mul32(u0, c.q1), mul32(u1, c.q0)));
    s1 = add(s1, _mm256_srli_epi64(s0, 30));
    const __m256i top = add(_mm256_and_si256(sum.h, c.three), add(mul32(u1, c.q1), _mm256_srli_epi64(s1, 30)));
    return add(_mm256_srli_epi64(sum.h, 2), _mm256_srli_epi64(top, 2));
}

// reduce_sum_lazy's result reduced to [0, q), for a carried sum T < 3 q 2^62 (the result is below 4q).
inline __m256i reduce_sum(const WideSum& sum, const DotConstants& c) {
    return reduce_once(reduce_once(reduce_sum_lazy(sum, c), c.two_q), c.q);
}

}  // namespace

void mont_mult_add_pair_avx2(const int64_t* t, KeyPair k, RowPair acc, bool first, const RowModulus& mod, int64_t n) {
    const int64_t* k0 = k.k0;
    const int64_t* k1 = k.k1;
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const Modulus m = make_modulus(mod.q, mod.q_prime);
    const int64_t whole = n - n % kLanes;
    // mont(k, t) = mont(t, k): the shared operand t is split once for both products. Both products come
    // before any store: the compiler cannot tell the accumulators from the key rows, so a store between
    // them holds the second product's loads back (14 % slower).
    if (first) {
        for (int64_t j = 0; j < whole; j += kLanes) {
            const Factor f = lane_factor(load(t + j), m);
            const __m256i p0 = mont(load(k0 + j), f, m);
            const __m256i p1 = mont(load(k1 + j), f, m);
            store(acc0 + j, p0);
            store(acc1 + j, p1);
        }
    } else {
        for (int64_t j = 0; j < whole; j += kLanes) {
            const Factor f = lane_factor(load(t + j), m);
            const __m256i p0 = mont(load(k0 + j), f, m);
            const __m256i p1 = mont(load(k1 + j), f, m);
            store(acc0 + j, reduce_once(add(p0, load(acc0 + j)), m.two_q));
            store(acc1 + j, reduce_once(add(p1, load(acc1 + j)), m.two_q));
        }
    }
    if (whole < n)
        mont_mult_add_pair_portable(t + whole, {.k0 = k0 + whole, .k1 = k1 + whole},
                                    {.row0 = acc0 + whole, .row1 = acc1 + whole}, first, mod, n - whole);
}

void mont_mult_add_two_pairs_avx2(DigitPair a, DigitPair b, RowPair acc, bool first, const RowModulus& mod, int64_t n) {
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const Modulus m = make_modulus(mod.q, mod.q_prime);
    const int64_t whole = n - n % kLanes;
    // The accumulators are read and written once for both digits; the sums keep the order of two
    // mont_mult_add_pair calls, so the words are theirs.
    for (int64_t j = 0; j < whole; j += kLanes) {
        const Factor fa = lane_factor(load(a.t + j), m);
        const Factor fb = lane_factor(load(b.t + j), m);
        const __m256i a0 = mont(load(a.k.k0 + j), fa, m);
        const __m256i a1 = mont(load(a.k.k1 + j), fa, m);
        const __m256i b0 = mont(load(b.k.k0 + j), fb, m);
        const __m256i b1 = mont(load(b.k.k1 + j), fb, m);
        const __m256i s0 = first ? a0 : reduce_once(add(a0, load(acc0 + j)), m.two_q);
        const __m256i s1 = first ? a1 : reduce_once(add(a1, load(acc1 + j)), m.two_q);
        store(acc0 + j, reduce_once(add(b0, s0), m.two_q));
        store(acc1 + j, reduce_once(add(b1, s1), m.two_q));
    }
    if (whole < n) {
        const RowPair rest{.row0 = acc0 + whole, .row1 = acc1 + whole};
        mont_mult_add_pair_portable(a.t + whole, {.k0 = a.k.k0 + whole, .k1 = a.k.k1 + whole}, rest, first, mod,
                                    n - whole);
        mont_mult_add_pair_portable(b.t + whole, {.k0 = b.k.k0 + whole, .k1 = b.k.k1 + whole}, rest, false, mod,
                                    n - whole);
    }
}

void mont_dot_wide_avx2(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t q,
                        int64_t q_prime, int64_t n) {
    constexpr int kMaxTerms = 5;
    if (count > kMaxTerms) {
        mont_dot_wide_portable(in, c, count, out, q, q_prime, n);
        return;
    }
    const int64_t whole = n - n % kLanes;
    if (count == 1 && c[0] < static_cast<uint64_t>(q)) {
        // One term: the exact product's reduction is below 2q (in < 2^60, c < q), so no correction follows.
        const Modulus m = make_modulus(q, q_prime);
        const ShoupFactor f = shoup_factor(c[0], static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime));
        const int64_t* x = in[0];
        const auto uq = static_cast<uint64_t>(q);
        // Of every 16 words the last four go to the integer unit, whose multiplier works beside the vectors.
        int64_t j = 0;
        for (; j + 4 * kLanes <= whole; j += 4 * kLanes) {
            const __m256i v0 = mont(load(x + j), f, m);
            const __m256i v1 = mont(load(x + j + kLanes), f, m);
            const __m256i v2 = mont(load(x + j + 2 * kLanes), f, m);
            int64_t w[kLanes];
            for (int i = 0; i < kLanes; ++i) w[i] = mont_word(x[j + 3 * kLanes + i], f, uq);
            store(out + j, v0);
            store(out + j + kLanes, v1);
            store(out + j + 2 * kLanes, v2);
            for (int i = 0; i < kLanes; ++i) out[j + 3 * kLanes + i] = w[i];
        }
        for (; j < whole; j += kLanes) store(out + j, mont(load(x + j), f, m));
        if (whole < n) {
            const int64_t* tail = x + whole;
            mont_dot_wide_portable(&tail, c, 1, out + whole, q, q_prime, n - whole);
        }
        return;
    }
    const DotConstants k = dot_constants(q, q_prime);
    __m256i c0[kMaxTerms], c1[kMaxTerms];
    for (int i = 0; i < count; ++i) {
        c0[i] = set1(static_cast<int64_t>(c[i] & ((uint64_t{1} << 30) - 1)));
        c1[i] = set1(static_cast<int64_t>(c[i] >> 30));
    }
    const __m256i zero = _mm256_setzero_si256();
    for (int64_t j = 0; j < whole; j += kLanes) {
        WideSum sum{zero, zero, zero};
        for (int i = 0; i < count; ++i) {
            const __m256i v = load(in[i] + j);
            add_split_product(sum, _mm256_and_si256(v, k.mask30), _mm256_srli_epi64(v, 30), c0[i], c1[i]);
        }
        // Up to five terms of 60 bits: the parts stay below 2^63 without a carry, and the sum below 2^123.
        store(out + j, reduce_once(reduce_sum_lazy(sum, k), k.two_q));
    }
    if (whole < n) {
        const int64_t* tails[kMaxTerms];
        for (int i = 0; i < count; ++i) tails[i] = in[i] + whole;
        mont_dot_wide_portable(tails, c, count, out + whole, q, q_prime, n - whole);
    }
}

void mont_dot_pair_avx2(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t n) {
    const int64_t* const* t = rows.t;
    const int64_t* const* k0 = rows.k0;
    const int64_t* const* k1 = rows.k1;
    const int count = rows.count;
    int64_t* out0 = out.row0;
    int64_t* out1 = out.row1;
    const int run = dot_pair_run_length(mod.q);
    const DotConstants c = dot_constants(mod.q, mod.q_prime);
    const int64_t whole = n - n % kLanes;
    if (whole < n && count > max_vector_key_switch_terms) {
        mont_dot_pair_portable(rows, out, mod, n);
        return;
    }
    const __m256i zero = _mm256_setzero_si256();
    for (int64_t j = 0; j < whole; j += kLanes) {
        const bool ahead = j + kFetchAhead < whole;
        __m256i r0 = zero;
        __m256i r1 = zero;
        for (int first = 0; first < count; first += run) {
            const int end = count - first > run ? first + run : count;
            WideSum s0{zero, zero, zero};
            WideSum s1 = s0;
            for (int i = first; i < end; ++i) {
                // One request per 64-byte line: every other step of four words.
                if (ahead && (j & 7) == 0) {
                    fetch(t[i] + j + kFetchAhead);
                    fetch(k0[i] + j + kFetchAhead);
                    fetch(k1[i] + j + kFetchAhead);
                }
                const __m256i x = load(t[i] + j);
                const __m256i x0 = _mm256_and_si256(x, c.mask30);
                const __m256i x1 = _mm256_srli_epi64(x, 30);
                add_product(s0, x0, x1, load(k0[i] + j), c);
                add_product(s1, x0, x1, load(k1[i] + j), c);
                // Three terms keep a and b below 2^64 between carries.
                if ((i - first) % 3 == 2) {
                    carry(s0, c);
                    carry(s1, c);
                }
            }
            carry(s0, c);
            carry(s1, c);
            r0 = reduce_once(add(r0, reduce_sum(s0, c)), c.q);
            r1 = reduce_once(add(r1, reduce_sum(s1, c)), c.q);
        }
        store(out0 + j, r0);
        store(out1 + j, r1);
    }
    if (whole < n) mont_dot_pair_from(rows, out, mod, whole, n);
}

void mont_enter_add_pair_avx2(const int64_t* a0, const int64_t* a1, RowPair acc, uint64_t c, const RowModulus& mod,
                              int64_t n) {
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const Modulus m = make_modulus(mod.q, mod.q_prime);
    const int64_t whole = n - n % kLanes;
    with_factor(static_cast<int64_t>(c), mod.q, mod.q_prime, [&](const auto& f) {
        for (int64_t j = 0; j < whole; j += kLanes) {
            const __m256i p0 = mont(load(a0 + j), f, m);
            const __m256i p1 = mont(load(a1 + j), f, m);  // before the stores, as in mont_mult_add_pair
            store(acc0 + j, reduce_once(add(p0, load(acc0 + j)), m.two_q));
            store(acc1 + j, reduce_once(add(p1, load(acc1 + j)), m.two_q));
        }
    });
    if (whole < n)
        mont_enter_add_pair_portable(a0 + whole, a1 + whole, {.row0 = acc0 + whole, .row1 = acc1 + whole}, c, mod,
                                     n - whole);
}

void leave_montgomery_avx2(const int64_t* in, int64_t* out, uint64_t f, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(q, q_prime);
    const int64_t whole = n - n % kLanes;
    with_factor(static_cast<int64_t>(f), q, q_prime, [&](const auto& enter) {
        with_factor(1, q, q_prime, [&](const auto& one) {
            for (int64_t j = 0; j < whole; j += kLanes) store(out + j, mont(mont(load(in + j), enter, m), one, m));
        });
    });
    if (whole < n) leave_montgomery_portable(in + whole, out + whole, f, q, q_prime, n - whole);
}

namespace {

// The division by up to four special primes as one sum reduced once, with the factors of division_factors:
// with in < 2q and every b_i below m < 2^61 + q the sum stays below 3.5 q 2^62, its reduction below 4.5q,
// three subtractions from canonical: the canonical residue of the chain, so the same word.
void divide_row_wide(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& division,
                     const RowModulus& mod, int64_t whole) {
    const int count = division.count;
    uint64_t factors[max_wide_division_steps + 1];
    division_factors(division, mod, factors);
    constexpr uint64_t kMask30 = (uint64_t{1} << 30) - 1;
    __m256i y0[max_wide_division_steps + 1], y1[max_wide_division_steps + 1];
    for (int i = 0; i <= count; ++i) {
        y0[i] = set1(static_cast<int64_t>(factors[i] & kMask30));
        y1[i] = set1(static_cast<int64_t>(factors[i] >> 30));
    }
    const DotConstants c = dot_constants(mod.q, mod.q_prime);
    const __m256i four_q = set1(4 * mod.q);
    const __m256i shift = set1(division.m);
    const __m256i zero = _mm256_setzero_si256();
    const int64_t* const* b = division.b;
    for (int64_t j = 0; j < whole; j += kLanes) {
        WideSum sum{zero, zero, zero};
        const __m256i x = load(in + j);
        add_split_product(sum, _mm256_and_si256(x, c.mask30), _mm256_srli_epi64(x, 30), y0[0], y1[0]);
        for (int i = 0; i < count; ++i) {
            const __m256i v = lift_negative(load(b[i] + j), shift);
            add_split_product(sum, _mm256_and_si256(v, c.mask30), _mm256_srli_epi64(v, 30), y0[i + 1], y1[i + 1]);
            // Three terms keep a and b below 2^64 between carries.
            if (i == 1) carry(sum, c);
        }
        carry(sum, c);
        __m256i result = reduce_once(reduce_once(reduce_once(reduce_sum_lazy(sum, c), four_q), c.two_q), c.q);
        if (addend != nullptr) result = reduce_once(add(result, load(addend + j)), c.q);
        store(out + j, result);
    }
}

}  // namespace

void divide_row_avx2(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& division,
                     const RowModulus& mod, int64_t n) {
    const int64_t* const* b = division.b;
    const int count = division.count;
    const int64_t whole = n - n % kLanes;
    if (count > max_vector_key_switch_terms) {
        divide_row_portable(in, out, addend, division, mod, n);
        return;
    }
    if (count >= 1 && count <= max_wide_division_steps) {
        divide_row_wide(in, out, addend, division, mod, whole);
    } else {
        const Modulus m = make_modulus(mod.q, mod.q_prime);
        const auto qp = static_cast<uint64_t>(mod.q_prime);
        Factor factors[max_vector_key_switch_terms];
        for (int i = 0; i < count; ++i) factors[i] = broadcast_factor(division.c[i], qp);
        const Factor exit_factor = broadcast_factor(division.f, qp);
        const __m256i shift = set1(division.m);
        for (int64_t j = 0; j < whole; j += kLanes) {
            __m256i x = mont(load(in + j), exit_factor, m);
            for (int i = 0; i < count; ++i)
                x = mont(lift_negative(_mm256_sub_epi64(x, load(b[i] + j)), shift), factors[i], m);
            x = reduce_once(x, m.q);
            if (addend != nullptr) x = reduce_once(add(x, load(addend + j)), m.q);
            store(out + j, x);
        }
    }
    if (whole < n) {
        const int64_t* tails[max_vector_key_switch_terms];
        for (int i = 0; i < count; ++i) tails[i] = b[i] + whole;
        divide_row_portable(in + whole, out + whole, addend ? addend + whole : nullptr,
                            {.b = tails, .c = division.c, .count = count, .f = division.f, .m = division.m}, mod,
                            n - whole);
    }
}

// The terms summed in their order, all of them in one pass over the row: `out` is written once, not once per
// term, and every partial sum is the portable body's, so the words are its.
void mont_dot_tiled_avx2(const DotTerms& terms, int64_t* out, const RowModulus& mod, int64_t n) {
    const int64_t* const* in = terms.in;
    const uint64_t* c = terms.c;
    const int count = terms.count;
    const auto q = static_cast<uint64_t>(mod.q);
    const auto qp = static_cast<uint64_t>(mod.q_prime);
    uint64_t largest = 0;
    for (int i = 0; i < count; ++i) largest = c[i] > largest ? c[i] : largest;
    // Factors below q (the contract) take Shoup's form, eight products per term and vector; anything else,
    // and more terms than one pass takes, runs the portable body.
    if (count > max_vector_key_switch_terms || largest >= q) {
        mont_dot_tiled_portable(terms, out, mod, n);
        return;
    }
    ShoupFactor factors[max_vector_key_switch_terms];
    for (int i = 0; i < count; ++i) factors[i] = shoup_factor(c[i], q, qp);
    const Modulus m = make_modulus(mod.q, mod.q_prime);
    const int64_t whole = n - n % kLanes;
    for (int64_t j = 0; j < whole; j += kLanes) {
        const bool fetching = j + kFetchAhead < whole && (j & 7) == 0;  // one request per 64-byte line
        if (fetching) fetch(in[0] + j + kFetchAhead);
        __m256i x = mont(load(in[0] + j), factors[0], m);
        for (int i = 1; i < count; ++i) {
            if (fetching) fetch(in[i] + j + kFetchAhead);
            x = reduce_once(add(mont(load(in[i] + j), factors[i], m), x), m.two_q);
        }
        store(out + j, x);
    }
    if (whole < n) {
        const int64_t* tails[max_vector_key_switch_terms];
        for (int i = 0; i < count; ++i) tails[i] = in[i] + whole;
        mont_dot_tiled_portable({.in = tails, .c = c, .count = count}, out + whole, mod, n - whole);
    }
}

}  // namespace ostrel::fhe::key_switch_paths
