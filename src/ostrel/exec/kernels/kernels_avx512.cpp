// AVX-512 (F + DQ) bodies of the NTT and Montgomery product. Eight 64-bit lanes; the exact Montgomery
// reduction with R = 2^62 is rebuilt from 32 x 32 -> 64-bit partial products, so every word equals the
// portable result. This file includes nothing that could emit shared inline code built for AVX-512.
// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512dq")

#include <immintrin.h>

#include <cstdint>

#include "ostrel/exec/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

namespace {

constexpr int kLanes = 8;
// Rows up to this many words run all their remaining levels while they sit in the L1 cache.
constexpr int kBlockWords = 2048;

struct Modulus {
    __m512i q;
    __m512i q_hi;
    __m512i q_hi4;  // 4 (q >> 32): the top partial product lands pre-shifted by 2
    __m512i two_q;
    __m512i q_prime;
    __m512i mask62;
    __m512i round30;
};

inline Modulus make_modulus(int64_t two_q, int64_t q, int64_t q_prime) {
    return Modulus{_mm512_set1_epi64(q),
                   _mm512_set1_epi64(static_cast<int64_t>(static_cast<uint64_t>(q) >> 32)),
                   _mm512_set1_epi64(static_cast<int64_t>((static_cast<uint64_t>(q) >> 32) << 2)),
                   _mm512_set1_epi64(two_q),
                   _mm512_set1_epi64(q_prime),
                   _mm512_set1_epi64(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                   _mm512_set1_epi64((int64_t{1} << 30) - 1)};
}

// x >> 32 in every lane, on the shuffle port (512-bit shifts share one port with much else).
inline __m512i high_half(__m512i x) { return _mm512_maskz_shuffle_epi32(0x5555, x, _MM_PERM_CDAB); }

// A twiddle with what its Montgomery products need: its high half (also times 4) and w q' mod 2^64.
struct Twiddle {
    __m512i w;
    __m512i w_hi;
    __m512i w_hi4;
    __m512i wq;
};

inline Twiddle broadcast_twiddle(uint64_t w, uint64_t q_prime) {
    return Twiddle{_mm512_set1_epi64(static_cast<int64_t>(w)), _mm512_set1_epi64(static_cast<int64_t>(w >> 32)),
                   _mm512_set1_epi64(static_cast<int64_t>((w >> 32) << 2)),
                   _mm512_set1_epi64(static_cast<int64_t>(w * q_prime))};
}

inline Twiddle lane_twiddles(__m512i w, const Modulus& m) {
    const __m512i w_hi = high_half(w);
    return Twiddle{w, w_hi, _mm512_slli_epi64(w_hi, 2), _mm512_mullo_epi64(w, m.q_prime)};
}

// (t + u q) / 2^62 for t = y w and u = t q' mod 2^62, both operands below 2^61. Writing both products
// from 32-bit halves, t + u q = H 2^64 + M 2^32 with M divisible by 2^30; the carry out of the two low
// 32-bit halves is 1 exactly when the low half of t is not zero, and adding 2^30 - 1 to the carry-free
// middle sum stands in for it. The top products come pre-multiplied by 4, giving 4H directly.
inline __m512i montgomery(__m512i y, __m512i u, const Twiddle& w, const Modulus& m) {
    const __m512i y_hi = high_half(y);
    const __m512i p00 = _mm512_mul_epu32(y, w.w);
    const __m512i p01 = _mm512_mul_epu32(y, w.w_hi);
    const __m512i p10 = _mm512_mul_epu32(y_hi, w.w);
    const __m512i p11 = _mm512_mul_epu32(y_hi, w.w_hi4);
    const __m512i u_hi = high_half(u);
    const __m512i r00 = _mm512_mul_epu32(u, m.q);
    const __m512i r01 = _mm512_mul_epu32(u, m.q_hi);
    const __m512i r10 = _mm512_mul_epu32(u_hi, m.q);
    const __m512i r11 = _mm512_mul_epu32(u_hi, m.q_hi4);
    __m512i mid = _mm512_add_epi64(_mm512_add_epi64(p01, p10), _mm512_add_epi64(r01, r10));
    mid = _mm512_add_epi64(mid, _mm512_add_epi64(high_half(p00), high_half(r00)));
    mid = _mm512_add_epi64(mid, m.round30);
    return _mm512_add_epi64(_mm512_add_epi64(p11, r11), _mm512_srli_epi64(mid, 30));
}

inline __m512i mont_twiddle(__m512i y, const Twiddle& w, const Modulus& m) {
    const __m512i u = _mm512_and_si512(_mm512_mullo_epi64(y, w.wq), m.mask62);
    return montgomery(y, u, w, m);
}

// x - bound when x >= bound, else x.
inline __m512i reduce_once(__m512i x, __m512i bound) {
    return _mm512_mask_sub_epi64(x, _mm512_cmpge_epu64_mask(x, bound), x, bound);
}

// x - y when x >= y, else x - y + 2q (inputs in [0, 2q)).
inline __m512i sub_mod(__m512i x, __m512i y, __m512i two_q) {
    const __m512i d = _mm512_sub_epi64(x, y);
    return _mm512_mask_add_epi64(d, _mm512_cmplt_epu64_mask(x, y), d, two_q);
}

inline void ct(__m512i& x, __m512i& y, const Twiddle& w, const Modulus& m) {
    const __m512i t = mont_twiddle(y, w, m);
    const __m512i a = x;
    x = reduce_once(_mm512_add_epi64(a, t), m.two_q);
    y = sub_mod(a, t, m.two_q);
}

inline void gs(__m512i& x, __m512i& y, const Twiddle& w, const Modulus& m) {
    const __m512i a = x;
    const __m512i b = y;
    x = reduce_once(_mm512_add_epi64(a, b), m.two_q);
    y = mont_twiddle(sub_mod(a, b, m.two_q), w, m);
}

inline __m512i load(const int64_t* p) { return _mm512_loadu_si512(p); }
inline void store(int64_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Levels whose half-span is a multiple of the lane count: one broadcast twiddle per block.
// Reads the level's input from `in` and writes it to `row` (the same array, except for the first level of
// an out-of-place transform, which so needs no separate copy).
template <bool Forward>
void wide_level(const int64_t* in, int64_t* row, const uint64_t* tw, int blocks, int span, const Modulus& m,
                uint64_t q_prime) {
    const int half = span >> 1;
    for (int b = 0; b < blocks; ++b) {
        const Twiddle w = broadcast_twiddle(tw[b], q_prime);
        const int64_t* xi = in + static_cast<int64_t>(b) * span;
        const int64_t* yi = xi + half;
        int64_t* x = row + static_cast<int64_t>(b) * span;
        int64_t* y = x + half;
        int k = 0;
        // Two independent butterfly vectors per step give the scheduler more to overlap.
        for (; k + 2 * kLanes <= half; k += 2 * kLanes) {
            __m512i a0 = load(xi + k);
            __m512i c0 = load(yi + k);
            __m512i a1 = load(xi + k + kLanes);
            __m512i c1 = load(yi + k + kLanes);
            if constexpr (Forward) {
                ct(a0, c0, w, m);
                ct(a1, c1, w, m);
            } else {
                gs(a0, c0, w, m);
                gs(a1, c1, w, m);
            }
            store(x + k, a0);
            store(y + k, c0);
            store(x + k + kLanes, a1);
            store(y + k + kLanes, c1);
        }
        for (; k < half; k += kLanes) {
            __m512i a = load(xi + k);
            __m512i c = load(yi + k);
            if constexpr (Forward) ct(a, c, w, m); else gs(a, c, w, m);
            store(x + k, a);
            store(y + k, c);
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
    for (int i = 0, b = 0; i < words; i += 2 * kLanes, b += kBlocksPerStep) {
        const __m512i v0 = load(in + i);
        const __m512i v1 = load(in + i + kLanes);
        __m512i x = _mm512_permutex2var_epi64(v0, lo_idx, v1);
        __m512i y = _mm512_permutex2var_epi64(v0, hi_idx, v1);
        const __m512i wv = _mm512_permutexvar_epi64(tw_idx, _mm512_maskz_loadu_epi64(tw_mask, tw + b));
        const Twiddle w = lane_twiddles(wv, m);
        if constexpr (Forward) ct(x, y, w, m); else gs(x, y, w, m);
        store(row + i, _mm512_permutex2var_epi64(x, out_lo, y));
        store(row + i + kLanes, _mm512_permutex2var_epi64(x, out_hi, y));
    }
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
        wide_level<true>(in, dst, table + (1 << s) - 1, 1 << s, N >> s, m, qp);
        in = dst;
    }
    const int block = N >> s;
    for (int start = 0; start < N; start += block) {
        int64_t* row = dst + start;
        const int64_t* first = in + start;
        for (int l = s; l < log_n; ++l) {
            const int span = N >> l;
            const uint64_t* tw = table + (1 << l) - 1 + start / span;
            if (span >= 2 * kLanes) wide_level<true>(first, row, tw, block / span, span, m, qp);
            else if (span == 8) narrow_level<true, 4>(first, row, tw, block, m);
            else if (span == 4) narrow_level<true, 2>(first, row, tw, block, m);
            else narrow_level<true, 1>(first, row, tw, block, m);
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
            if (span >= 2 * kLanes) wide_level<false>(first, row, tw, block / span, span, m, qp);
            else if (span == 8) narrow_level<false, 4>(first, row, tw, block, m);
            else if (span == 4) narrow_level<false, 2>(first, row, tw, block, m);
            else narrow_level<false, 1>(first, row, tw, block, m);
            first = row;
        }
    }
    for (int span = 2 * block; span <= N; span <<= 1) {
        const int blocks = N / span;
        wide_level<false>(dst, dst, table + N - 2 * blocks, blocks, span, m, qp);
    }
}

void mont_mult_avx512(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(2 * q, q, q_prime);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i x = load(a + j);
        const Twiddle w = lane_twiddles(load(b + j), m);
        // u = (x * y mod 2^64) * q' mod 2^62.
        const __m512i u = _mm512_and_si512(_mm512_mullo_epi64(_mm512_mullo_epi64(x, w.w), m.q_prime), m.mask62);
        store(out + j, montgomery(x, u, w, m));
    }
    if (j < n) mont_mult_portable(a + j, b + j, out + j, q, q_prime, n - j);
}

}  // namespace ostrel::fhe::kernel_paths
