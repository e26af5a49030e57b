// The level loops of the eight-lane NTT bodies, shared by the AVX-512 and IFMA paths: the same blocking,
// level pairing and butterfly order, with the twiddle product supplied by a `Mul` (its Factor type, broadcast()
// of one table word, lanes() of a vector of table words, product(y, factor), and two_q), so that every path
// that computes the same products writes the same words. Include only from a file that sets an AVX-512
// #pragma GCC target before its includes, after avx512_common.h.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx512_common.h"
#include "ostrel/kernels/row_args.h"

namespace ostrel::fhe::avx512 {

namespace {

// Rows up to this many words run all their remaining levels while they sit in the L1 cache.
constexpr int kBlockWords = 4096;

// x - y when x >= y, else x - y + 2q (inputs in [0, 2q)): a wrapped difference lies above every sum.
inline __m512i sub_mod(__m512i x, __m512i y, __m512i two_q) {
    const __m512i d = _mm512_sub_epi64(x, y);
    return _mm512_min_epu64(d, _mm512_add_epi64(d, two_q));
}

// x + y, minus 2q when that reaches 2q (inputs in [0, 2q)).
inline __m512i add_mod(__m512i x, __m512i y, __m512i two_q) {
    const __m512i s = _mm512_add_epi64(x, y);
    return _mm512_min_epu64(s, _mm512_sub_epi64(s, two_q));
}

// The same two by compare mask: one operation more latency, but off vpminuq, which issues on one port only on
// these cores. The Cooley-Tukey outputs leave the butterfly, so there throughput counts; the Gentleman-Sande
// difference feeds the twiddle product, so there latency does.
inline __m512i sub_mod_masked(__m512i x, __m512i y, __m512i two_q) {
    const __m512i d = _mm512_sub_epi64(x, y);
    return _mm512_mask_add_epi64(d, _mm512_cmplt_epu64_mask(x, y), d, two_q);
}

inline __m512i add_mod_masked(__m512i x, __m512i y, __m512i two_q) {
    const __m512i s = _mm512_add_epi64(x, y);
    return _mm512_mask_sub_epi64(s, _mm512_cmpge_epu64_mask(s, two_q), s, two_q);
}

// `Count` independent butterfly vectors from x and y (k apart by vectors): independent work for the
// scheduler to overlap, since each Montgomery product is a long dependency chain. The twiddle products of
// the group come from Mul::products, which may share work between them.
template <bool Forward, int Count, class Mul>
inline void butterflies(const int64_t* xi, const int64_t* yi, int64_t* x, int64_t* y, const typename Mul::Factor& w,
                        const Mul& m) {
    __m512i a[Count];
    __m512i c[Count];
    __m512i t[Count];
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) {
        a[i] = load(xi + i * kLanes);
        c[i] = load(yi + i * kLanes);
    }
    if constexpr (Forward) {
        // Cooley-Tukey: (x, y) -> (x + wy, x - wy).
        m.template products<Count>(c, t, w);
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            c[i] = sub_mod_masked(a[i], t[i], m.two_q);
            a[i] = add_mod_masked(a[i], t[i], m.two_q);
        }
    } else {
        // Gentleman-Sande: (x, y) -> (x + y, w(x - y)).
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            t[i] = sub_mod(a[i], c[i], m.two_q);
            a[i] = add_mod(a[i], c[i], m.two_q);
        }
        m.template products<Count>(t, c, w);
    }
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) {
        store(x + i * kLanes, a[i]);
        store(y + i * kLanes, c[i]);
    }
}

template <class Mul>
inline void ct(__m512i& x, __m512i& y, const typename Mul::Factor& w, const Mul& m) {
    const __m512i t = m.product(y, w);
    const __m512i a = x;
    x = add_mod_masked(a, t, m.two_q);
    y = sub_mod_masked(a, t, m.two_q);
}

template <class Mul>
inline void gs(__m512i& x, __m512i& y, const typename Mul::Factor& w, const Mul& m) {
    const __m512i a = x;
    const __m512i b = y;
    x = add_mod(a, b, m.two_q);
    y = m.product(sub_mod(a, b, m.two_q), w);
}

// `Count` butterflies in registers with one factor: x[i] pairs with y[i]. The products come from
// Mul::products, so the group shares one check of the rare exact case.
template <bool Forward, int Count, class Mul>
inline void butterfly_group(__m512i* const* x, __m512i* const* y, const typename Mul::Factor& w, const Mul& m) {
    __m512i in[Count];
    __m512i out[Count];
    if constexpr (Forward) {
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) in[i] = *y[i];
        m.template products<Count>(in, out, w);
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            const __m512i a = *x[i];
            *x[i] = add_mod_masked(a, out[i], m.two_q);
            *y[i] = sub_mod_masked(a, out[i], m.two_q);
        }
    } else {
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            const __m512i a = *x[i];
            const __m512i b = *y[i];
            *x[i] = add_mod(a, b, m.two_q);
            in[i] = sub_mod(a, b, m.two_q);
        }
        m.template products<Count>(in, out, w);
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) *y[i] = out[i];
    }
}

// Levels whose half-span is a multiple of the lane count: one broadcast twiddle per block. Reads the
// level's input from `in` and writes it to `row` (the same array, except for the first level of an
// out-of-place transform, which so needs no separate copy).
template <bool Forward, class Mul>
void wide_level(const int64_t* in, int64_t* row, const uint64_t* tw, int blocks, int span, const Mul& m) {
    const int half = span >> 1;
    for (int b = 0; b < blocks; ++b) {
        const auto w = m.broadcast(tw[b]);
        const int64_t* xi = in + static_cast<int64_t>(b) * span;
        const int64_t* yi = xi + half;
        int64_t* x = row + static_cast<int64_t>(b) * span;
        int64_t* y = x + half;
        int k = 0;
        for (; k + 4 * kLanes <= half; k += 4 * kLanes) butterflies<Forward, 4>(xi + k, yi + k, x + k, y + k, w, m);
        for (; k < half; k += kLanes) butterflies<Forward, 1>(xi + k, yi + k, x + k, y + k, w, m);
    }
}

// Two consecutive levels in one pass over the row (span and span / 2), for the levels whose rows do not
// fit the L1 cache: each quarter-block vector is loaded and stored once for both. The butterflies and their
// order per element are those of two separate levels, so the words are the same. outer holds the twiddle of
// each span block, inner those of the half-span blocks (two per span block).
template <bool Forward, class Mul>
void double_level(const int64_t* in, int64_t* row, const uint64_t* outer, const uint64_t* inner, int blocks, int span,
                  const Mul& m) {
    const int quarter = span >> 2;
    for (int b = 0; b < blocks; ++b) {
        const auto wo = m.broadcast(outer[b]);
        const auto w0 = m.broadcast(inner[2 * b]);
        const auto w1 = m.broadcast(inner[2 * b + 1]);
        const int64_t* src = in + static_cast<int64_t>(b) * span;
        int64_t* dst = row + static_cast<int64_t>(b) * span;
        // Two quarter-block vectors per step (quarter is a multiple of 2 kLanes for these spans).
        for (int k = 0; k < quarter; k += 2 * kLanes) {
            __m512i x[2][4];
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 4; ++j) x[i][j] = load(src + k + i * kLanes + j * quarter);
            // The span level pairs j with j + 2 (twiddle wo), the half-span level j with j + 1 (w0 for the
            // first pair, w1 for the second).
            __m512i* const outer_x[4] = {&x[0][0], &x[0][1], &x[1][0], &x[1][1]};
            __m512i* const outer_y[4] = {&x[0][2], &x[0][3], &x[1][2], &x[1][3]};
            __m512i* const first_x[2] = {&x[0][0], &x[1][0]};
            __m512i* const first_y[2] = {&x[0][1], &x[1][1]};
            __m512i* const second_x[2] = {&x[0][2], &x[1][2]};
            __m512i* const second_y[2] = {&x[0][3], &x[1][3]};
            if constexpr (Forward) {
                butterfly_group<true, 4>(outer_x, outer_y, wo, m);
                butterfly_group<true, 2>(first_x, first_y, w0, m);
                butterfly_group<true, 2>(second_x, second_y, w1, m);
            } else {
                butterfly_group<false, 2>(first_x, first_y, w0, m);
                butterfly_group<false, 2>(second_x, second_y, w1, m);
                butterfly_group<false, 4>(outer_x, outer_y, wo, m);
            }
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 4; ++j) store(dst + k + i * kLanes + j * quarter, x[i][j]);
        }
    }
}

// Levels with half-span 4, 2 or 1: sixteen words are split into the x and y lanes of their butterflies
// and put back with the same index vectors; lane i of x and y belongs to block i / half of the pair.
template <bool Forward, int Half, class Mul>
void narrow_level(const int64_t* in, int64_t* row, const uint64_t* tw, int words, const Mul& m) {
    __m512i lo_idx;
    __m512i hi_idx;
    __m512i tw_idx;
    __mmask8 tw_mask;
    if constexpr (Half == 4) {
        lo_idx = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
        hi_idx = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
        tw_idx = _mm512_setr_epi64(0, 0, 0, 0, 1, 1, 1, 1);
        tw_mask = 0x03;
    } else if constexpr (Half == 2) {
        lo_idx = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
        hi_idx = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
        tw_idx = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
        tw_mask = 0x0f;
    } else {
        lo_idx = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
        hi_idx = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
        tw_idx = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
        tw_mask = 0xff;
    }
    // Inverse of the split: word j of the first output vector comes from lane out_lo[j] of (x, y).
    __m512i out_lo;
    __m512i out_hi;
    if constexpr (Half == 4) {
        out_lo = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
        out_hi = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    } else if constexpr (Half == 2) {
        out_lo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
        out_hi = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    } else {
        out_lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
        out_hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    }
    constexpr int kBlocksPerStep = 2 * kLanes / (2 * Half);
    const auto step = [&](int i, int b) {
        const __m512i v0 = load(in + i);
        const __m512i v1 = load(in + i + kLanes);
        __m512i x = _mm512_permutex2var_epi64(v0, lo_idx, v1);
        __m512i y = _mm512_permutex2var_epi64(v0, hi_idx, v1);
        const __m512i wv = _mm512_permutexvar_epi64(tw_idx, _mm512_maskz_loadu_epi64(tw_mask, tw + b));
        const auto w = m.lanes(wv);
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
        store(row + i, _mm512_permutex2var_epi64(x, out_lo, y));
        store(row + i + kLanes, _mm512_permutex2var_epi64(x, out_hi, y));
    };
    int i = 0, b = 0;
    // Two independent steps at a time give the scheduler more to overlap.
    for (; i + 4 * kLanes <= words; i += 4 * kLanes, b += 2 * kBlocksPerStep) {
        step(i, b);
        step(i + 2 * kLanes, b + kBlocksPerStep);
    }
    for (; i < words; i += 2 * kLanes, b += kBlocksPerStep) step(i, b);
}

// An 8 x 8 transpose of words: word j of v[i] goes to word i of v[j]. Its own inverse.
inline void transpose8(__m512i* v) {
    __m512i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm512_unpacklo_epi64(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi64(v[i], v[i + 1]);
    }
    const __m512i pair_lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i pair_hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512i u[8];
    for (int h = 0; h < 8; h += 4) {
        u[h] = _mm512_permutex2var_epi64(t[h], pair_lo, t[h + 2]);          // words 0 and 4
        u[h + 1] = _mm512_permutex2var_epi64(t[h], pair_hi, t[h + 2]);      // 2 and 6
        u[h + 2] = _mm512_permutex2var_epi64(t[h + 1], pair_lo, t[h + 3]);  // 1 and 5
        u[h + 3] = _mm512_permutex2var_epi64(t[h + 1], pair_hi, t[h + 3]);  // 3 and 7
    }
    v[0] = _mm512_shuffle_i64x2(u[0], u[4], 0x44);
    v[4] = _mm512_shuffle_i64x2(u[0], u[4], 0xee);
    v[2] = _mm512_shuffle_i64x2(u[1], u[5], 0x44);
    v[6] = _mm512_shuffle_i64x2(u[1], u[5], 0xee);
    v[1] = _mm512_shuffle_i64x2(u[2], u[6], 0x44);
    v[5] = _mm512_shuffle_i64x2(u[2], u[6], 0xee);
    v[3] = _mm512_shuffle_i64x2(u[3], u[7], 0x44);
    v[7] = _mm512_shuffle_i64x2(u[3], u[7], 0xee);
}

// The three levels of half-span 4, 2 and 1 (forward; 1, 2, 4 for the inverse) in one pass, 64 words at a
// time: transposed, vector j holds word j of eight span-8 blocks, one per lane, so every butterfly pairs
// whole vectors and each level's twiddles are consecutive table words, one vector of factors serving four
// (span 8), two (span 4) or one (span 2) butterfly vectors. The butterflies per word are those of the
// single levels, so the words are the same. tw8, tw4 and tw2 hold the twiddles of the row's blocks of span
// 8, 4 and 2; words is a multiple of 64.
template <bool Forward, class Mul>
void last_levels(const int64_t* in, int64_t* row, const uint64_t* tw8, const uint64_t* tw4, const uint64_t* tw2,
                 int words, const Mul& m) {
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    const __m512i quad_lo = _mm512_setr_epi64(0, 4, 8, 12, 1, 5, 9, 13);
    const __m512i quad_hi = _mm512_setr_epi64(2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i halves_lo = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i halves_hi = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    const auto butterfly = [&](__m512i& x, __m512i& y, const typename Mul::Factor& w) {
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
    };
    const auto span8 = [&](__m512i* v, int i) {
        const auto w = m.lanes(_mm512_loadu_si512(tw8 + i / 8));
        __m512i* const x[4] = {&v[0], &v[1], &v[2], &v[3]};
        __m512i* const y[4] = {&v[4], &v[5], &v[6], &v[7]};
        butterfly_group<Forward, 4>(x, y, w, m);
    };
    const auto span4 = [&](__m512i* v, int i) {
        const __m512i a = _mm512_loadu_si512(tw4 + i / 4);
        const __m512i b = _mm512_loadu_si512(tw4 + i / 4 + 8);
        const auto w0 = m.lanes(_mm512_permutex2var_epi64(a, even, b));
        const auto w1 = m.lanes(_mm512_permutex2var_epi64(a, odd, b));
        __m512i* const x0[2] = {&v[0], &v[1]};
        __m512i* const y0[2] = {&v[2], &v[3]};
        __m512i* const x1[2] = {&v[4], &v[5]};
        __m512i* const y1[2] = {&v[6], &v[7]};
        butterfly_group<Forward, 2>(x0, y0, w0, m);
        butterfly_group<Forward, 2>(x1, y1, w1, m);
    };
    const auto span2 = [&](__m512i* v, int i) {
        // Lane b of the h-th factor vector is twiddle 4 b + h of these 32.
        __m512i c[4];
        for (int k = 0; k < 4; ++k) c[k] = _mm512_loadu_si512(tw2 + i / 2 + 8 * k);
        const __m512i t0 = _mm512_permutex2var_epi64(c[0], quad_lo, c[1]);
        const __m512i t1 = _mm512_permutex2var_epi64(c[0], quad_hi, c[1]);
        const __m512i t2 = _mm512_permutex2var_epi64(c[2], quad_lo, c[3]);
        const __m512i t3 = _mm512_permutex2var_epi64(c[2], quad_hi, c[3]);
        butterfly(v[0], v[1], m.lanes(_mm512_permutex2var_epi64(t0, halves_lo, t2)));
        butterfly(v[2], v[3], m.lanes(_mm512_permutex2var_epi64(t0, halves_hi, t2)));
        butterfly(v[4], v[5], m.lanes(_mm512_permutex2var_epi64(t1, halves_lo, t3)));
        butterfly(v[6], v[7], m.lanes(_mm512_permutex2var_epi64(t1, halves_hi, t3)));
    };
    for (int i = 0; i < words; i += 8 * kLanes) {
        __m512i v[8];
        for (int j = 0; j < 8; ++j) v[j] = load(in + i + j * kLanes);
        transpose8(v);
        if constexpr (Forward) {
            span8(v, i);
            span4(v, i);
            span2(v, i);
        } else {
            span2(v, i);
            span4(v, i);
            span8(v, i);
        }
        transpose8(v);
        for (int j = 0; j < 8; ++j) store(row + i + j * kLanes, v[j]);
    }
}

// The whole forward transform for N >= 2 kLanes.
template <class Mul>
void forward_levels(const NttArgs& args, const Mul& m) {
    const int N = args.n, log_n = args.log_n;
    int64_t* dst = args.dst;
    const uint64_t* table = args.table;
    // The first level run reads src; every later one works in place on dst.
    const int64_t* in = args.src;
    int s = 0;
    for (; (N >> s) > kBlockWords; ++s) {
        if ((N >> (s + 1)) > kBlockWords) {
            double_level<true>(in, dst, table + (1 << s) - 1, table + (2 << s) - 1, 1 << s, N >> s, m);
            ++s;
        } else {
            wide_level<true>(in, dst, table + (1 << s) - 1, 1 << s, N >> s, m);
        }
        in = dst;
    }
    const int block = N >> s;
    for (int start = 0; start < N; start += block) {
        int64_t* row = dst + start;
        const int64_t* first = in + start;
        for (int l = s; l < log_n; ++l) {
            const int span = N >> l;
            const uint64_t* tw = table + (1 << l) - 1 + start / span;
            if (span == kLanes && block >= 8 * kLanes) {
                last_levels<true>(first, row, tw, table + (2 << l) - 1 + start / 4, table + (4 << l) - 1 + start / 2,
                                  block, m);
                break;
            }
            if (span >= 2 * kLanes)
                wide_level<true>(first, row, tw, block / span, span, m);
            else if (span == 8)
                narrow_level<true, 4>(first, row, tw, block, m);
            else if (span == 4)
                narrow_level<true, 2>(first, row, tw, block, m);
            else
                narrow_level<true, 1>(first, row, tw, block, m);
            first = row;
        }
    }
}

// The whole inverse transform for N >= 2 kLanes.
template <class Mul>
void inverse_levels(const NttArgs& args, const Mul& m) {
    const int N = args.n;
    const int64_t* src = args.src;
    int64_t* dst = args.dst;
    const uint64_t* table = args.table;
    const int block = N < kBlockWords ? N : kBlockWords;
    // The level of half-span h has B = N / 2h blocks and reads table[N - 2B + b]. The first level (span 2)
    // reads src; every later one works in place on dst.
    for (int start = 0; start < N; start += block) {
        int64_t* row = dst + start;
        const int64_t* first = src + start;
        int span = 2;
        if (block >= 8 * kLanes) {
            last_levels<false>(first, row, table + N - 2 * (N / 8) + start / 8, table + N - 2 * (N / 4) + start / 4,
                               table + N - 2 * (N / 2) + start / 2, block, m);
            first = row;
            span = 16;
        }
        for (; span <= block; span <<= 1) {
            const uint64_t* tw = table + N - 2 * (N / span) + start / span;
            if (span >= 2 * kLanes)
                wide_level<false>(first, row, tw, block / span, span, m);
            else if (span == 8)
                narrow_level<false, 4>(first, row, tw, block, m);
            else if (span == 4)
                narrow_level<false, 2>(first, row, tw, block, m);
            else
                narrow_level<false, 1>(first, row, tw, block, m);
            first = row;
        }
    }
    for (int span = 2 * block; span <= N; span <<= 1) {
        const int blocks = N / span;
        if (2 * span <= N) {
            // Levels of span and 2 span: 2 span blocks outer, span blocks inner.
            double_level<false>(dst, dst, table + N - blocks, table + N - 2 * blocks, blocks / 2, 2 * span, m);
            span <<= 1;
        } else {
            wide_level<false>(dst, dst, table + N - 2 * blocks, blocks, span, m);
        }
    }
}

}  // namespace

}  // namespace ostrel::fhe::avx512
