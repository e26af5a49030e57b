// AVX-512 (F + DQ) bodies of the NTT and Montgomery product. Eight 64-bit lanes; the exact Montgomery
// reduction with R = 2^62 is rebuilt from 32 x 32 -> 64-bit partial products, so every word equals the
// portable result. This file includes nothing that could emit shared inline code built for AVX-512.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512dq")

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx512_common.h"
#include "ostrel/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

namespace {

using namespace avx512;

// Rows up to this many words run all their remaining levels while they sit in the L1 cache.
constexpr int kBlockWords = 4096;

// x - y when x >= y, else x - y + 2q (inputs in [0, 2q)).
inline __m512i sub_mod(__m512i x, __m512i y, __m512i two_q) {
    const __m512i d = _mm512_sub_epi64(x, y);
    return _mm512_mask_add_epi64(d, _mm512_cmplt_epu64_mask(x, y), d, two_q);
}

inline void ct(__m512i& x, __m512i& y, const Factor& w, const Modulus& m) {
    const __m512i t = mont(y, w, m);
    const __m512i a = x;
    x = reduce_once(_mm512_add_epi64(a, t), m.two_q);
    y = sub_mod(a, t, m.two_q);
}

inline void gs(__m512i& x, __m512i& y, const Factor& w, const Modulus& m) {
    const __m512i a = x;
    const __m512i b = y;
    x = reduce_once(_mm512_add_epi64(a, b), m.two_q);
    y = mont(sub_mod(a, b, m.two_q), w, m);
}

// `Count` independent butterfly vectors from x and y (k apart by vectors): independent work for the
// scheduler to overlap, since each Montgomery product is a long dependency chain.
template <bool Forward, int Count>
inline void butterflies(const int64_t* xi, const int64_t* yi, int64_t* x, int64_t* y, const Factor& w,
                        const Modulus& m) {
    __m512i a[Count];
    __m512i c[Count];
    for (int i = 0; i < Count; ++i) {
        a[i] = load(xi + i * kLanes);
        c[i] = load(yi + i * kLanes);
    }
    for (int i = 0; i < Count; ++i) {
        if constexpr (Forward)
            ct(a[i], c[i], w, m);
        else
            gs(a[i], c[i], w, m);
    }
    for (int i = 0; i < Count; ++i) {
        store(x + i * kLanes, a[i]);
        store(y + i * kLanes, c[i]);
    }
}

// Levels whose half-span is a multiple of the lane count: one broadcast twiddle per block. Reads the
// level's input from `in` and writes it to `row` (the same array, except for the first level of an
// out-of-place transform, which so needs no separate copy).
template <bool Forward>
void wide_level(const int64_t* in, int64_t* row, const uint64_t* tw, int blocks, int span, const Modulus& m,
                uint64_t q_prime) {
    const int half = span >> 1;
    for (int b = 0; b < blocks; ++b) {
        const Factor w = broadcast_factor(tw[b], q_prime);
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
template <bool Forward>
void double_level(const int64_t* in, int64_t* row, const uint64_t* outer, const uint64_t* inner, int blocks, int span,
                  const Modulus& m, uint64_t q_prime) {
    const int quarter = span >> 2;
    for (int b = 0; b < blocks; ++b) {
        const Factor wo = broadcast_factor(outer[b], q_prime);
        const Factor w0 = broadcast_factor(inner[2 * b], q_prime);
        const Factor w1 = broadcast_factor(inner[2 * b + 1], q_prime);
        const int64_t* src = in + static_cast<int64_t>(b) * span;
        int64_t* dst = row + static_cast<int64_t>(b) * span;
        // Two quarter-block vectors per step (quarter is a multiple of 2 kLanes for these spans).
        for (int k = 0; k < quarter; k += 2 * kLanes) {
            __m512i x[2][4];
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 4; ++j) x[i][j] = load(src + k + i * kLanes + j * quarter);
            for (int i = 0; i < 2; ++i) {
                if constexpr (Forward) {
                    ct(x[i][0], x[i][2], wo, m);
                    ct(x[i][1], x[i][3], wo, m);
                } else {
                    gs(x[i][0], x[i][1], w0, m);
                    gs(x[i][2], x[i][3], w1, m);
                }
            }
            for (int i = 0; i < 2; ++i) {
                if constexpr (Forward) {
                    ct(x[i][0], x[i][1], w0, m);
                    ct(x[i][2], x[i][3], w1, m);
                } else {
                    gs(x[i][0], x[i][2], wo, m);
                    gs(x[i][1], x[i][3], wo, m);
                }
            }
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 4; ++j) store(dst + k + i * kLanes + j * quarter, x[i][j]);
        }
    }
}

// Levels with half-span 4, 2 or 1: sixteen words are split into the x and y lanes of their butterflies
// and put back with the same index vectors; lane i of x and y belongs to block i / half of the pair.
template <bool Forward, int Half>
void narrow_level(const int64_t* in, int64_t* row, const uint64_t* tw, int words, const Modulus& m) {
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
        const Factor w = lane_factor(wv, m);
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

}  // namespace

void forward_ntt_avx512(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q,
                        int64_t q_prime, int N, int log_n) {
    if (N < 2 * kLanes) {
        forward_ntt_portable(src, dst, table, two_q, q, q_prime, N, log_n);
        return;
    }
    const Modulus m = make_modulus(two_q, q, q_prime);
    const auto qp = static_cast<uint64_t>(q_prime);
    // The first level run reads src; every later one works in place on dst.
    const int64_t* in = src;
    int s = 0;
    for (; (N >> s) > kBlockWords; ++s) {
        if ((N >> (s + 1)) > kBlockWords) {
            double_level<true>(in, dst, table + (1 << s) - 1, table + (2 << s) - 1, 1 << s, N >> s, m, qp);
            ++s;
        } else {
            wide_level<true>(in, dst, table + (1 << s) - 1, 1 << s, N >> s, m, qp);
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
            if (span >= 2 * kLanes)
                wide_level<true>(first, row, tw, block / span, span, m, qp);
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

void inverse_ntt_avx512(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q,
                        int64_t q_prime, int N, int log_n) {
    if (N < 2 * kLanes) {
        inverse_ntt_portable(src, dst, table, two_q, q, q_prime, N, log_n);
        return;
    }
    const Modulus m = make_modulus(two_q, q, q_prime);
    const auto qp = static_cast<uint64_t>(q_prime);
    const int block = N < kBlockWords ? N : kBlockWords;
    // The level of half-span h has B = N / 2h blocks and reads table[N - 2B + b]. The first level (span 2)
    // reads src; every later one works in place on dst.
    for (int start = 0; start < N; start += block) {
        int64_t* row = dst + start;
        const int64_t* first = src + start;
        for (int span = 2; span <= block; span <<= 1) {
            const uint64_t* tw = table + N - 2 * (N / span) + start / span;
            if (span >= 2 * kLanes)
                wide_level<false>(first, row, tw, block / span, span, m, qp);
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
            double_level<false>(dst, dst, table + N - blocks, table + N - 2 * blocks, blocks / 2, 2 * span, m, qp);
            span <<= 1;
        } else {
            wide_level<false>(dst, dst, table + N - 2 * blocks, blocks, span, m, qp);
        }
    }
}

void mont_mult_avx512(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(2 * q, q, q_prime);
    const auto product = [&](int64_t j) { store(out + j, mont(load(a + j), lane_factor(load(b + j), m), m)); };
    int64_t j = 0;
    for (; j + 4 * kLanes <= n; j += 4 * kLanes)
        for (int i = 0; i < 4; ++i) product(j + i * kLanes);
    for (; j + kLanes <= n; j += kLanes) product(j);
    if (j < n) mont_mult_portable(a + j, b + j, out + j, q, q_prime, n - j);
}

}  // namespace ostrel::fhe::kernel_paths
