// AVX2 bodies of the NTT and Montgomery product: four 64-bit lanes; the exact Montgomery reduction with
// R = 2^62 is rebuilt from 32 x 32 -> 64-bit partial products, so every word equals the portable result.
// This file includes nothing that could emit shared inline code built for AVX2.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx2")

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "ostrel/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

namespace {

constexpr int kLanes = 4;
constexpr int kBlockWords = 2048;

// The low 64 bits of a c, for a c fixed over many products: c's low half by vpmuludq, and the low 32 bits
// of both cross products by one vpmulld against c with its halves swapped (only their sum's low 32 bits
// reach the result).
struct Factor64 {
    __m256i c;
    __m256i swapped;
};

inline Factor64 factor64(__m256i c) { return {c, _mm256_shuffle_epi32(c, 0xb1)}; }

inline __m256i mullo(__m256i a, const Factor64& c) {
    const __m256i r = _mm256_mullo_epi32(a, c.swapped);  // a0 c1, a1 c0 (low 32 bits)
    const __m256i cross = _mm256_slli_epi64(_mm256_add_epi64(r, _mm256_srli_epi64(r, 32)), 32);
    return _mm256_add_epi64(_mm256_mul_epu32(a, c.c), cross);
}

struct Modulus {
    __m256i q;
    __m256i q_hi;
    __m256i two_q;
    Factor64 q64;
    Factor64 q_prime;
    __m256i mask62;
    __m256i mask32;
    __m256i round30;
};

inline Modulus make_modulus(int64_t two_q, int64_t q, int64_t q_prime) {
    return Modulus{_mm256_set1_epi64x(q),
                   _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(q) >> 32)),
                   _mm256_set1_epi64x(two_q),
                   factor64(_mm256_set1_epi64x(q)),
                   factor64(_mm256_set1_epi64x(q_prime)),
                   _mm256_set1_epi64x(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                   _mm256_set1_epi64x(static_cast<int64_t>((uint64_t{1} << 32) - 1)),
                   _mm256_set1_epi64x((int64_t{1} << 30) - 1)};
}

struct Twiddle {
    __m256i w;
    __m256i w_hi;
    Factor64 wq;  // w * q' mod 2^64
};

inline Twiddle lane_twiddles(__m256i w, const Modulus& m) {
    return Twiddle{w, _mm256_srli_epi64(w, 32), factor64(mullo(w, m.q_prime))};
}

inline Twiddle broadcast_twiddle(uint64_t w, uint64_t q_prime) {
    return Twiddle{_mm256_set1_epi64x(static_cast<int64_t>(w)), _mm256_set1_epi64x(static_cast<int64_t>(w >> 32)),
                   factor64(_mm256_set1_epi64x(static_cast<int64_t>(w * q_prime)))};
}

// (t + u q) / 2^62 for t = y w and u = t q' mod 2^62, both operands below 2^61. Writing both products
// from 32-bit halves, t + u q = H 2^64 + M 2^32 with M divisible by 2^30; the carry out of the two low
// 32-bit halves is 1 exactly when the low half of t is not zero, and adding 2^30 - 1 to the carry-free
// middle sum stands in for it.
inline __m256i montgomery(__m256i y, __m256i y_hi, __m256i u, const Twiddle& w, const Modulus& m) {
    const __m256i p00 = _mm256_mul_epu32(y, w.w);
    const __m256i p01 = _mm256_mul_epu32(y, w.w_hi);
    const __m256i p10 = _mm256_mul_epu32(y_hi, w.w);
    const __m256i p11 = _mm256_mul_epu32(y_hi, w.w_hi);
    const __m256i u_hi = _mm256_srli_epi64(u, 32);
    const __m256i r00 = _mm256_mul_epu32(u, m.q);
    const __m256i r01 = _mm256_mul_epu32(u, m.q_hi);
    const __m256i r10 = _mm256_mul_epu32(u_hi, m.q);
    const __m256i r11 = _mm256_mul_epu32(u_hi, m.q_hi);
    __m256i mid = _mm256_add_epi64(_mm256_add_epi64(p01, p10), _mm256_add_epi64(r01, r10));
    mid = _mm256_add_epi64(mid, _mm256_add_epi64(_mm256_srli_epi64(p00, 32), _mm256_srli_epi64(r00, 32)));
    mid = _mm256_add_epi64(mid, m.round30);
    const __m256i hi = _mm256_add_epi64(p11, r11);
    return _mm256_add_epi64(_mm256_slli_epi64(hi, 2), _mm256_srli_epi64(mid, 30));
}

inline __m256i mont_twiddle(__m256i y, const Twiddle& w, const Modulus& m) {
    const __m256i y_hi = _mm256_srli_epi64(y, 32);
    const __m256i u = _mm256_and_si256(mullo(y, w.wq), m.mask62);
    return montgomery(y, y_hi, u, w, m);
}

// The same words as mont_twiddle, as a Shoup product: with W = w 2^-62 mod q in [0, q) and j = (W 2^62 - w) / q
// (an integer below 2^62), w y + u q = 2^62 v gives u = j y mod 2^62 and so v = W y - q floor(j y / 2^62),
// where floor(j y / 2^62) is the high word of 4j y. Eight products per four lanes instead of ten; deriving W
// and j costs scalar products, paid back where a twiddle serves several vectors. Twiddles are nonzero mod q.
struct ShoupTwiddle {
    Factor64 w;
    __m256i quotient;     // j
    __m256i quotient_hi;  // j >> 32
    uint64_t scalar_w;    // W and 4j for the words the integer unit takes
    uint64_t scalar_quotient;
};

struct ScalarModulus {
    uint64_t q;
    uint64_t q_prime;
    uint64_t q_inverse;  // q^-1 mod 2^64
};

inline ScalarModulus scalar_modulus(uint64_t q, uint64_t q_prime) {
    uint64_t inverse = q;  // right to 3 bits for odd q; each Newton step doubles them
    for (int i = 0; i < 5; ++i) inverse *= 2 - q * inverse;
    return {q, q_prime, inverse};
}

inline ShoupTwiddle shoup_twiddle(uint64_t w, const ScalarModulus& s) {
    const uint64_t u = (w * s.q_prime) & ((uint64_t{1} << 62) - 1);
    uint64_t plain = static_cast<uint64_t>((w + static_cast<unsigned __int128>(u) * s.q) >> 62);  // in [0, 2q)
    plain = plain >= s.q ? plain - s.q : plain;
    const uint64_t j = ((plain << 62) - w) * s.q_inverse;  // an exact division by q
    return ShoupTwiddle{factor64(_mm256_set1_epi64x(static_cast<int64_t>(plain))),
                        _mm256_set1_epi64x(static_cast<int64_t>(j)), _mm256_set1_epi64x(static_cast<int64_t>(j >> 32)),
                        plain, j << 2};
}

// For y < 2^62: with y and j split at bit 32 (high halves below 2^30), y j = p11 2^64 + S 2^32 + (p00 mod
// 2^32) for S = p10 + p01 + (p00 >> 32) < 2^63, so floor(y j / 2^62) = 4 p11 + (S >> 30) exactly.
inline __m256i mont_twiddle(__m256i y, const ShoupTwiddle& w, const Modulus& m) {
    const __m256i y_hi = _mm256_shuffle_epi32(y, 0xf5);  // the products read its low half only
    const __m256i p00 = _mm256_mul_epu32(y, w.quotient);
    const __m256i p10 = _mm256_mul_epu32(y, w.quotient_hi);
    const __m256i p01 = _mm256_mul_epu32(y_hi, w.quotient);
    const __m256i p11 = _mm256_mul_epu32(y_hi, w.quotient_hi);
    const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(p10, p01), _mm256_srli_epi64(p00, 32));
    const __m256i k = _mm256_add_epi64(_mm256_slli_epi64(p11, 2), _mm256_srli_epi64(sum, 30));
    // W y - k q mod 2^64, the cross products of both taken together: only their sum's low 32 bits count.
    const __m256i r = _mm256_sub_epi32(_mm256_mullo_epi32(y, w.w.swapped), _mm256_mullo_epi32(k, m.q64.swapped));
    const __m256i cross = _mm256_add_epi64(_mm256_slli_epi64(r, 32), _mm256_andnot_si256(m.mask32, r));
    return _mm256_add_epi64(_mm256_sub_epi64(_mm256_mul_epu32(y, w.w.c), _mm256_mul_epu32(k, m.q)), cross);
}

// x - bound when that is not negative, else x (all values below 2^62).
inline __m256i reduce_once(__m256i x, __m256i bound) {
    const __m256i r = _mm256_sub_epi64(x, bound);
    return _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(r), _mm256_castsi256_pd(x), _mm256_castsi256_pd(r)));
}

// d + bound when d is negative, else d (|d| below 2^62): the sign bit of d itself picks the lane.
inline __m256i lift_negative(__m256i d, __m256i bound) {
    const __m256i r = _mm256_add_epi64(d, bound);
    return _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(d), _mm256_castsi256_pd(r), _mm256_castsi256_pd(d)));
}

template <class W>
inline void ct(__m256i& x, __m256i& y, const W& w, const Modulus& m) {
    const __m256i t = mont_twiddle(y, w, m);
    const __m256i a = x;
    x = reduce_once(_mm256_add_epi64(a, t), m.two_q);
    y = lift_negative(_mm256_sub_epi64(a, t), m.two_q);
}

template <class W>
inline void gs(__m256i& x, __m256i& y, const W& w, const Modulus& m) {
    const __m256i a = x;
    const __m256i b = y;
    x = reduce_once(_mm256_add_epi64(a, b), m.two_q);
    const __m256i d = lift_negative(_mm256_sub_epi64(a, b), m.two_q);
    y = mont_twiddle(d, w, m);
}

// The same butterflies on single words, run by the integer unit beside the vector ones: Shoup's product
// for a twiddle shared by a block, and the Montgomery one (R = 2^64 on 4w, the same words) for twiddles
// used once.
inline uint64_t shoup_times(uint64_t y, const ShoupTwiddle& w, const ScalarModulus& s) {
    const auto k = static_cast<uint64_t>((static_cast<unsigned __int128>(w.scalar_quotient) * y) >> 64);
    return w.scalar_w * y - k * s.q;
}

inline uint64_t mont_times(uint64_t y, uint64_t w, const ScalarModulus& s) {
    const unsigned __int128 a = static_cast<unsigned __int128>(4 * w) * y;
    const auto low = static_cast<uint64_t>(a);
    const uint64_t u4 = low * s.q_prime;
    const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(u4) * s.q) >> 64);
    return static_cast<uint64_t>(a >> 64) + high + (low != 0);
}

// x + y and x - y of the butterfly, each brought below 2q as reduce_once and lift_negative do.
inline uint64_t sum_word(uint64_t a, uint64_t b, uint64_t two_q) {
    const auto r = static_cast<int64_t>(a + b - two_q);
    return r < 0 ? a + b : static_cast<uint64_t>(r);
}

inline uint64_t difference_word(uint64_t a, uint64_t b, uint64_t two_q) {
    const auto d = static_cast<int64_t>(a - b);
    return d < 0 ? static_cast<uint64_t>(d) + two_q : static_cast<uint64_t>(d);
}

template <bool Forward, class Times>
inline void butterfly_word(int64_t* px, int64_t* py, Times&& times, uint64_t two_q) {
    const auto a = static_cast<uint64_t>(*px);
    const auto b = static_cast<uint64_t>(*py);
    if constexpr (Forward) {
        const uint64_t t = times(b);
        *px = static_cast<int64_t>(sum_word(a, t, two_q));
        *py = static_cast<int64_t>(difference_word(a, t, two_q));
    } else {
        *px = static_cast<int64_t>(sum_word(a, b, two_q));
        *py = static_cast<int64_t>(times(difference_word(a, b, two_q)));
    }
}

// Blocks [first, first + count) of `span` words, one word at a time. Reads `in` and writes `row`.
template <bool Forward>
inline void scalar_blocks(const int64_t* in, int64_t* row, const uint64_t* tw, int first, int count, int span,
                          const ScalarModulus& s) {
    const int half = span >> 1;
    for (int b = first; b < first + count; ++b) {
        const uint64_t w = tw[b];
        for (int k = 0; k < half; ++k) {
            const int64_t i = static_cast<int64_t>(b) * span + k;
            int64_t x = in[i], y = in[i + half];
            butterfly_word<Forward>(&x, &y, [&](uint64_t v) { return mont_times(v, w, s); }, 2 * s.q);
            row[i] = x;
            row[i + half] = y;
        }
    }
}

// Runs a narrow level over `words` words: vector_step(i, b) takes the eight words from i (blocks from b), and
// every other eight go to the integer unit, whose multiplier works beside the vector units (with a twiddle
// per lane the vector product costs more than with a shared one, so the integer unit's share is larger).
template <bool Forward, class VectorStep>
inline void narrow_level(const int64_t* in, int64_t* row, const uint64_t* tw, int words, int span,
                         const ScalarModulus& s, VectorStep&& vector_step) {
    constexpr int kStepWords = 2 * kLanes;
    const int step_blocks = kStepWords / span;
    int i = 0, b = 0;
    for (; i + 2 * kStepWords <= words; i += 2 * kStepWords, b += 2 * step_blocks) {
        vector_step(i, b);
        scalar_blocks<Forward>(in, row, tw, b + step_blocks, step_blocks, span, s);
    }
    for (; i < words; i += kStepWords, b += step_blocks) vector_step(i, b);
}

inline __m256i load(const int64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(int64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline ShoupTwiddle twiddle_of(uint64_t w, const ScalarModulus& s, ShoupTwiddle*) { return shoup_twiddle(w, s); }

// Reads `in` and writes `row`: the same row, or a disjoint one for the first level of an out-of-place transform.
template <bool Forward, class W>
void wide_level_as(const int64_t* in, int64_t* row, const uint64_t* tw, int blocks, int span, const Modulus& m,
                   const ScalarModulus& s) {
    const int half = span >> 1;
    for (int b = 0; b < blocks; ++b) {
        const W w = twiddle_of(tw[b], s, static_cast<W*>(nullptr));
        const int64_t* rx = in + static_cast<int64_t>(b) * span;
        const int64_t* ry = rx + half;
        int64_t* x = row + static_cast<int64_t>(b) * span;
        int64_t* y = x + half;
        int k = 0;
        if constexpr (std::is_same_v<W, ShoupTwiddle>) {
            // Vectors and single words per step: the integer unit's multiplier takes a share of the
            // butterflies while the vector units are busy with theirs.
            constexpr int kVectors = 3, kWords = kLanes, kStep = kVectors * kLanes + kWords;
            for (; k + kStep <= half; k += kStep) {
                __m256i a[kVectors], c[kVectors];
                for (int v = 0; v < kVectors; ++v) {
                    a[v] = load(rx + k + v * kLanes);
                    c[v] = load(ry + k + v * kLanes);
                }
                int64_t sx[kWords], sy[kWords];
                for (int i = 0; i < kWords; ++i) {
                    sx[i] = rx[k + kVectors * kLanes + i];
                    sy[i] = ry[k + kVectors * kLanes + i];
                }
                for (int v = 0; v < kVectors; ++v) {
                    if constexpr (Forward)
                        ct(a[v], c[v], w, m);
                    else
                        gs(a[v], c[v], w, m);
                }
                for (int i = 0; i < kWords; ++i)
                    butterfly_word<Forward>(sx + i, sy + i, [&](uint64_t v) { return shoup_times(v, w, s); }, 2 * s.q);
                for (int v = 0; v < kVectors; ++v) {
                    store(x + k + v * kLanes, a[v]);
                    store(y + k + v * kLanes, c[v]);
                }
                for (int i = 0; i < kWords; ++i) {
                    x[k + kVectors * kLanes + i] = sx[i];
                    y[k + kVectors * kLanes + i] = sy[i];
                }
            }
        }
        // Two independent butterflies per step, so that one's products overlap the other's chain of sums.
        for (; k + 2 * kLanes <= half; k += 2 * kLanes) {
            __m256i a0 = load(rx + k), a1 = load(rx + k + kLanes);
            __m256i c0 = load(ry + k), c1 = load(ry + k + kLanes);
            if constexpr (Forward) {
                ct(a0, c0, w, m);
                ct(a1, c1, w, m);
            } else {
                gs(a0, c0, w, m);
                gs(a1, c1, w, m);
            }
            store(x + k, a0);
            store(x + k + kLanes, a1);
            store(y + k, c0);
            store(y + k + kLanes, c1);
        }
        for (; k < half; k += kLanes) {
            __m256i a = load(rx + k);
            __m256i c = load(ry + k);
            if constexpr (Forward)
                ct(a, c, w, m);
            else
                gs(a, c, w, m);
            store(x + k, a);
            store(y + k, c);
        }
    }
}

// Span 8: one vector per half block, its twiddle in the Montgomery form (Shoup's would not pay for its
// scalar derivation over one vector). Reads `in` and writes `row`, as wide_level_as.
template <bool Forward>
void level_span8(const int64_t* in, int64_t* row, const uint64_t* tw, int words, const Modulus& m,
                 const ScalarModulus& s) {
    narrow_level<Forward>(in, row, tw, words, 2 * kLanes, s, [&](int i, int b) {
        const Twiddle w = broadcast_twiddle(tw[b], s.q_prime);
        __m256i x = load(in + i);
        __m256i y = load(in + i + kLanes);
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
        store(row + i, x);
        store(row + i + kLanes, y);
    });
}

// Reads `in` and writes `row`, as wide_level_as; spans of 8 words and more.
template <bool Forward>
void wide_level(const int64_t* in, int64_t* row, const uint64_t* tw, int blocks, int span, const Modulus& m,
                const ScalarModulus& s) {
    if (span == 2 * kLanes)
        level_span8<Forward>(in, row, tw, blocks * span, m, s);
    else
        wide_level_as<Forward, ShoupTwiddle>(in, row, tw, blocks, span, m, s);
}

// Half-span 2: x = words 0, 1, 4, 5 and y = words 2, 3, 6, 7 of eight; lanes 0-1 belong to the first
// block, lanes 2-3 to the second.
template <bool Forward>
void level_half2(int64_t* row, const uint64_t* tw, int words, const Modulus& m, const ScalarModulus& s) {
    narrow_level<Forward>(row, row, tw, words, kLanes, s, [&](int i, int b) {
        const __m256i v0 = load(row + i);
        const __m256i v1 = load(row + i + kLanes);
        __m256i x = _mm256_permute2x128_si256(v0, v1, 0x20);
        __m256i y = _mm256_permute2x128_si256(v0, v1, 0x31);
        const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tw + b));
        const __m256i wv = _mm256_permute4x64_epi64(_mm256_castsi128_si256(pair), 0x50);  // w0 w0 w1 w1
        const Twiddle w = lane_twiddles(wv, m);
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
        store(row + i, _mm256_permute2x128_si256(x, y, 0x20));
        store(row + i + kLanes, _mm256_permute2x128_si256(x, y, 0x31));
    });
}

// Half-span 1: x = words 0, 4, 2, 6 and y = words 1, 5, 3, 7 of eight (pairs 0, 2, 1, 3).
// Reads `in` and writes `row`, as wide_level_as.
template <bool Forward>
void level_half1(const int64_t* in, int64_t* row, const uint64_t* tw, int words, const Modulus& m,
                 const ScalarModulus& s) {
    narrow_level<Forward>(in, row, tw, words, 2, s, [&](int i, int b) {
        const __m256i v0 = load(in + i);
        const __m256i v1 = load(in + i + kLanes);
        __m256i x = _mm256_unpacklo_epi64(v0, v1);
        __m256i y = _mm256_unpackhi_epi64(v0, v1);
        const __m256i wv = _mm256_permute4x64_epi64(load(reinterpret_cast<const int64_t*>(tw + b)), 0xd8);
        const Twiddle w = lane_twiddles(wv, m);
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
        store(row + i, _mm256_unpacklo_epi64(x, y));
        store(row + i + kLanes, _mm256_unpackhi_epi64(x, y));
    });
}

// The forward transform takes the levels too wide for a block over the whole row, then the rest block by
// block; the inverse the other way round. Every level is the portable one's, word for word.
template <bool Forward>
void ntt_avx2(const NttArgs& args) {
    const int N = args.n;
    if (N < 2 * kLanes) {
        (Forward ? forward_ntt_portable : inverse_ntt_portable)(args);
        return;
    }
    // The first level reads the source (no copy first); src and dst are the same row or disjoint.
    const int64_t* src = args.src;
    int64_t* dst = args.dst;
    const uint64_t* table = args.table;
    const Modulus m = make_modulus(args.mod.two_q, args.mod.q, args.mod.q_prime);
    const ScalarModulus qp = scalar_modulus(static_cast<uint64_t>(args.mod.q), static_cast<uint64_t>(args.mod.q_prime));
    // The level of span `span` over the block of `block` words at row, twiddles from tw.
    const auto level = [&](int64_t* row, const uint64_t* tw, int block, int span) {
        if (span >= 2 * kLanes)
            wide_level<Forward>(row, row, tw, block / span, span, m, qp);
        else if (span == 4)
            level_half2<Forward>(row, tw, block, m, qp);
        else
            level_half1<Forward>(row, row, tw, block, m, qp);
    };
    if constexpr (Forward) {
        wide_level<true>(src, dst, table, 1, N, m, qp);
        int s = 1;
        for (; (N >> s) > kBlockWords; ++s) wide_level<true>(dst, dst, table + (1 << s) - 1, 1 << s, N >> s, m, qp);
        const int block = N > kBlockWords ? N >> s : N;
        for (int start = 0; start < N; start += block) {
            for (int l = s; l < args.log_n; ++l)
                level(dst + start, table + (1 << l) - 1 + start / (N >> l), block, N >> l);
        }
    } else {
        const int block = N < kBlockWords ? N : kBlockWords;
        for (int start = 0; start < N; start += block) {
            level_half1<false>(src + start, dst + start, table + start / 2, block, m, qp);  // span 2 leads the table
            for (int span = 4; span <= block; span <<= 1)
                level(dst + start, table + N - 2 * (N / span) + start / span, block, span);
        }
        for (int span = 2 * block; span <= N; span <<= 1) {
            const int blocks = N / span;
            wide_level<false>(dst, dst, table + N - 2 * blocks, blocks, span, m, qp);
        }
    }
}

}  // namespace

void forward_ntt_avx2(const NttArgs& args) { ntt_avx2<true>(args); }

void inverse_ntt_avx2(const NttArgs& args) { ntt_avx2<false>(args); }

void mont_mult_avx2(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(2 * q, q, q_prime);
    const ScalarModulus s = scalar_modulus(static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime));
    int64_t j = 0;
    // Of every 16 words the last four go to the integer unit, whose multiplier works beside the vectors; the
    // words are read before any is written, for in place.
    for (; j + 4 * kLanes <= n; j += 4 * kLanes) {
        int64_t w[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            const int64_t k = j + 3 * kLanes + i;
            w[i] = static_cast<int64_t>(mont_times(static_cast<uint64_t>(a[k]), static_cast<uint64_t>(b[k]), s));
        }
        __m256i v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = mont_twiddle(load(a + j + i * kLanes), lane_twiddles(load(b + j + i * kLanes), m), m);
        for (int i = 0; i < 3; ++i) store(out + j + i * kLanes, v[i]);
        for (int i = 0; i < kLanes; ++i) out[j + 3 * kLanes + i] = w[i];
    }
    for (; j + kLanes <= n; j += kLanes) {
        const __m256i x = load(a + j);
        const Twiddle w = lane_twiddles(load(b + j), m);
        store(out + j, mont_twiddle(x, w, m));
    }
    if (j < n) mont_mult_portable(a + j, b + j, out + j, q, q_prime, n - j);
}

namespace {

inline __m256i rotl_bytes(__m256i x, __m256i shuffle) { return _mm256_shuffle_epi8(x, shuffle); }

template <int R>
inline __m256i rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

}  // namespace

void chacha20_blocks_avx2(const uint64_t* state, uint32_t* out, uint64_t step, int count) {
    alignas(32) uint32_t low[8];
    alignas(32) uint32_t high[8];
    const uint64_t counter = (state[13] & 0xffffffffu) << 32 | (state[12] & 0xffffffffu);
    for (int k = 0; k < 8; ++k) {
        const uint64_t c = counter + static_cast<uint64_t>(k) * step;
        low[k] = static_cast<uint32_t>(c);
        high[k] = static_cast<uint32_t>(c >> 32);
    }
    __m256i s[16];
    for (int i = 0; i < 16; ++i) s[i] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(state[i])));
    s[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
    s[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
    // Rotations by 16 and 8 bits move whole bytes: one shuffle each.
    const __m256i by16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                          10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i by8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                         11, 8, 9, 10, 15, 12, 13, 14);
    __m256i x[16];
    for (int i = 0; i < 16; ++i) x[i] = s[i];
    const auto quarter = [&](int a, int b, int c, int d) {
        x[a] = _mm256_add_epi32(x[a], x[b]);
        x[d] = rotl_bytes(_mm256_xor_si256(x[d], x[a]), by16);
        x[c] = _mm256_add_epi32(x[c], x[d]);
        x[b] = rotl<12>(_mm256_xor_si256(x[b], x[c]));
        x[a] = _mm256_add_epi32(x[a], x[b]);
        x[d] = rotl_bytes(_mm256_xor_si256(x[d], x[a]), by8);
        x[c] = _mm256_add_epi32(x[c], x[d]);
        x[b] = rotl<7>(_mm256_xor_si256(x[b], x[c]));
    };
    for (int round = 0; round < 10; ++round) {
        quarter(0, 4, 8, 12);
        quarter(1, 5, 9, 13);
        quarter(2, 6, 10, 14);
        quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15);
        quarter(1, 6, 11, 12);
        quarter(2, 7, 8, 13);
        quarter(3, 4, 9, 14);
    }
    // Word i of every block, then each block's words together.
    alignas(32) uint32_t words[16][8];
    for (int i = 0; i < 16; ++i)
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), _mm256_add_epi32(x[i], s[i]));
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < 16; ++i) out[16 * k + i] = words[i][k];
}

}  // namespace ostrel::fhe::kernel_paths
