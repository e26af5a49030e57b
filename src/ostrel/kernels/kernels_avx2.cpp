// AVX2 bodies of the NTT and Montgomery product: four 64-bit lanes; the exact Montgomery reduction with
// R = 2^62 is rebuilt from 32 x 32 -> 64-bit partial products, so every word equals the portable result.
// This file includes nothing that could emit shared inline code built for AVX2.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// FMA is only run behind a run-time check (the double-precision product below); the rest of the file
// uses integer instructions only.
#pragma GCC target("avx2,fma")

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

namespace {

constexpr int kLanes = 4;
constexpr int kBlockWords = 2048;

struct Modulus {
    __m256i q;
    __m256i q_hi;
    __m256i two_q;
    __m256i q_prime;
    __m256i q_prime_hi;
    __m256i mask62;
    __m256i round30;
};

inline Modulus make_modulus(int64_t two_q, int64_t q, int64_t q_prime) {
    return Modulus{_mm256_set1_epi64x(q),
                   _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(q) >> 32)),
                   _mm256_set1_epi64x(two_q),
                   _mm256_set1_epi64x(q_prime),
                   _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(q_prime) >> 32)),
                   _mm256_set1_epi64x(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                   _mm256_set1_epi64x((int64_t{1} << 30) - 1)};
}

// Low 64 bits of a * b from 32-bit halves (a_hi, b_hi are the operands shifted right by 32).
inline __m256i mullo(__m256i a, __m256i a_hi, __m256i b, __m256i b_hi) {
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(a, b_hi), _mm256_mul_epu32(a_hi, b));
    return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}

struct Twiddle {
    __m256i w;
    __m256i w_hi;
    __m256i wq;     // w * q' mod 2^64
    __m256i wq_hi;  // its high half
};

inline Twiddle lane_twiddles(__m256i w, const Modulus& m) {
    const __m256i w_hi = _mm256_srli_epi64(w, 32);
    const __m256i wq = mullo(w, w_hi, m.q_prime, m.q_prime_hi);
    return Twiddle{w, w_hi, wq, _mm256_srli_epi64(wq, 32)};
}

inline Twiddle broadcast_twiddle(uint64_t w, uint64_t q_prime) {
    const uint64_t wq = w * q_prime;
    return Twiddle{_mm256_set1_epi64x(static_cast<int64_t>(w)), _mm256_set1_epi64x(static_cast<int64_t>(w >> 32)),
                   _mm256_set1_epi64x(static_cast<int64_t>(wq)), _mm256_set1_epi64x(static_cast<int64_t>(wq >> 32))};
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
    const __m256i u = _mm256_and_si256(mullo(y, y_hi, w.wq, w.wq_hi), m.mask62);
    return montgomery(y, y_hi, u, w, m);
}

// x - bound when that is not negative, else x (all values below 2^62).
inline __m256i reduce_once(__m256i x, __m256i bound) {
    const __m256i r = _mm256_sub_epi64(x, bound);
    return _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(r), _mm256_castsi256_pd(x), _mm256_castsi256_pd(r)));
}

// The Montgomery twiddle product of the 32-bit pieces above.
struct MontMul {
    using Factor = Twiddle;
    Modulus m;
    uint64_t q_prime;
    __m256i two_q;

    MontMul(int64_t two_q_, int64_t q, int64_t q_prime_)
        : m(make_modulus(two_q_, q, q_prime_)), q_prime(static_cast<uint64_t>(q_prime_)), two_q(m.two_q) {}
    Factor broadcast(uint64_t w) const { return broadcast_twiddle(w, q_prime); }
    Factor lanes(__m256i w) const { return lane_twiddles(w, m); }
    __m256i product(__m256i y, const Factor& w) const { return mont_twiddle(y, w, m); }
    template <int Count>
    void products(const __m256i* y, __m256i* t, const Factor& w) const {
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) t[i] = mont_twiddle(y[i], w, m);
    }
};

// The same product from double-precision arithmetic for primes below 2^48 (about half the operations):
//
//   mont(w, y) = (w y + m q) / 2^62 lies in [Hi, Hi + q] for Hi = floor(w y / 2^62) < q, and is congruent to
//   r = w y 2^-62 mod q: so it is r whenever r > hmax = floor(w (2q - 1) / 2^62) >= Hi; the other (rare)
//   vectors take the integer product.
//
// r = a y mod q with a = w 2^-62 mod q < q and y < 2q, so a y < 2q^2, and every step is exact in any
// rounding mode of the thread (only the quotient's rounding is fixed, by the instruction):
//   p = a y rounded, e = a y - p (fma; an integer of less than one ulp of p);
//   k = p c rounded, then to the nearest integer, with c = 1/q rounded: each of the three roundings is off by
//       less than x 2^-52 for x = a y / q < 2q, so |x - p c| < 6q 2^-52 < 1/2 and k is floor(x) or floor(x) + 1;
//   a y - k q = (p - k q) + e in (-q, q): p - k q is an integer below 2^49 (one fma, exact), and so is the
//   sum; adding q to a negative one (a zero may come out as -0, which is not below 0) leaves r in [0, q).
// Words below 2^52 turn into doubles and back exactly through the bit pattern of 2^52 + word.
constexpr int64_t kFloatLimit = int64_t{1} << 48;

struct FloatFactor {
    __m256d a;     // w 2^-62 mod q
    __m256d hmax;  // floor(w (2q - 1) / 2^62)
    __m256i w;     // the table words, for the integer product
};

struct FloatMul {
    using Factor = FloatFactor;
    MontMul exact;
    uint64_t q;
    uint64_t largest;  // 2q - 1
    __m256i two_q;
    __m256i bias_bits;  // the bit pattern of 2^52
    __m256d bias;       // 2^52
    __m256d qd;
    __m256d q_inverse;  // 1 / q, rounded
    __m256d hmax_any;   // hmax of every factor w < 2q
    __m256d inverse_r;  // 2^-62 mod q, the factor that turns table words into a

    FloatMul(int64_t two_q_, int64_t q_, int64_t q_prime_)
        : exact(two_q_, q_, q_prime_),
          q(static_cast<uint64_t>(q_)),
          largest(static_cast<uint64_t>(two_q_) - 1),
          two_q(_mm256_set1_epi64x(two_q_)),
          bias_bits(_mm256_set1_epi64x(0x4330000000000000)),
          bias(_mm256_set1_pd(0x1p52)),
          qd(_mm256_set1_pd(static_cast<double>(q_))),
          q_inverse(_mm256_set1_pd(1.0 / static_cast<double>(q_))),
          hmax_any(_mm256_set1_pd(static_cast<double>(high62(largest, largest)))),
          inverse_r(_mm256_set1_pd(static_cast<double>(scaled(1)))) {}

    // floor(x y / 2^62).
    static uint64_t high62(uint64_t x, uint64_t y) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * y) >> 62);
    }

    // w 2^-62 mod q for w < 2q: (w + u q) / 2^62 with u = w q' mod 2^62 lies in [0, q].
    uint64_t scaled(uint64_t w) const {
        const uint64_t u = (w * exact.q_prime) & ((uint64_t{1} << 62) - 1);
        const auto s = static_cast<uint64_t>((static_cast<unsigned __int128>(u) * q + w) >> 62);
        return s == q ? 0 : s;
    }

    __m256d to_double(__m256i v) const {
        return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, bias_bits)), bias);
    }
    __m256i to_word(__m256d v) const {
        return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(v, bias)), bias_bits);
    }

    // a y mod q in [0, q) (or -0), exactly (see above).
    __m256d residue(__m256d y, __m256d a) const {
        const __m256d p = _mm256_mul_pd(a, y);
        const __m256d e = _mm256_fmsub_pd(a, y, p);
        const __m256d k = _mm256_round_pd(_mm256_mul_pd(p, q_inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256d r = _mm256_add_pd(_mm256_fnmadd_pd(k, qd, p), e);
        return _mm256_blendv_pd(r, _mm256_add_pd(r, qd), _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_LT_OQ));
    }

    Factor broadcast(uint64_t w) const {
        return Factor{_mm256_set1_pd(static_cast<double>(scaled(w))),
                      _mm256_set1_pd(static_cast<double>(high62(w, largest))),
                      _mm256_set1_epi64x(static_cast<int64_t>(w))};
    }
    Factor lanes(__m256i w) const { return Factor{residue(to_double(w), inverse_r), hmax_any, w}; }

    __m256i product(__m256i y, const Factor& f) const {
        const __m256d r = residue(to_double(y), f.a);
        if (_mm256_movemask_pd(_mm256_cmp_pd(r, f.hmax, _CMP_LE_OQ)) == 0) [[likely]]
            return to_word(r);
        return exact.product(y, exact.lanes(f.w));
    }

    // Count products with one factor, checked against hmax together.
    template <int Count>
    void products(const __m256i* y, __m256i* t, const Factor& f) const {
        __m256d r[Count];
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) r[i] = residue(to_double(y[i]), f.a);
        __m256d smallest = r[0];
#pragma GCC unroll 8
        for (int i = 1; i < Count; ++i) smallest = _mm256_min_pd(smallest, r[i]);
        if (_mm256_movemask_pd(_mm256_cmp_pd(smallest, f.hmax, _CMP_LE_OQ)) == 0) [[likely]] {
#pragma GCC unroll 8
            for (int i = 0; i < Count; ++i) t[i] = to_word(r[i]);
            return;
        }
        const Twiddle w = exact.lanes(f.w);
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) t[i] = exact.product(y[i], w);
    }
};

template <class Mul>
inline void ct(__m256i& x, __m256i& y, const typename Mul::Factor& w, const Mul& m) {
    const __m256i t = m.product(y, w);
    const __m256i a = x;
    x = reduce_once(_mm256_add_epi64(a, t), m.two_q);
    y = reduce_once(_mm256_sub_epi64(_mm256_add_epi64(a, m.two_q), t), m.two_q);
}

template <class Mul>
inline void gs(__m256i& x, __m256i& y, const typename Mul::Factor& w, const Mul& m) {
    const __m256i a = x;
    const __m256i b = y;
    x = reduce_once(_mm256_add_epi64(a, b), m.two_q);
    const __m256i d = reduce_once(_mm256_sub_epi64(_mm256_add_epi64(a, m.two_q), b), m.two_q);
    y = m.product(d, w);
}

inline __m256i load(const int64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(int64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// `Count` butterfly vectors with one twiddle, k apart by vectors: independent chains for the scheduler to
// overlap (each product is a long dependency chain), whose products may share work (Mul::products).
template <bool Forward, int Count, class Mul>
inline void butterflies(int64_t* x, int64_t* y, const typename Mul::Factor& w, const Mul& m) {
    __m256i a[Count];
    __m256i c[Count];
    __m256i t[Count];
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) {
        a[i] = load(x + i * kLanes);
        c[i] = load(y + i * kLanes);
    }
    if constexpr (Forward) {
        m.template products<Count>(c, t, w);
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            c[i] = reduce_once(_mm256_sub_epi64(_mm256_add_epi64(a[i], m.two_q), t[i]), m.two_q);
            a[i] = reduce_once(_mm256_add_epi64(a[i], t[i]), m.two_q);
        }
    } else {
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            t[i] = reduce_once(_mm256_sub_epi64(_mm256_add_epi64(a[i], m.two_q), c[i]), m.two_q);
            a[i] = reduce_once(_mm256_add_epi64(a[i], c[i]), m.two_q);
        }
        m.template products<Count>(t, c, w);
    }
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) {
        store(x + i * kLanes, a[i]);
        store(y + i * kLanes, c[i]);
    }
}

template <bool Forward, class Mul>
void wide_level(int64_t* row, const uint64_t* tw, int blocks, int span, const Mul& m) {
    const int half = span >> 1;
    for (int b = 0; b < blocks; ++b) {
        const auto w = m.broadcast(tw[b]);
        int64_t* x = row + static_cast<int64_t>(b) * span;
        int64_t* y = x + half;
        int k = 0;
        for (; k + 4 * kLanes <= half; k += 4 * kLanes) butterflies<Forward, 4>(x + k, y + k, w, m);
        for (; k < half; k += kLanes) butterflies<Forward, 1>(x + k, y + k, w, m);
    }
}

// Half-span 2: x = words 0, 1, 4, 5 and y = words 2, 3, 6, 7 of eight; lanes 0-1 belong to the first
// block, lanes 2-3 to the second.
template <bool Forward, class Mul>
void level_half2(int64_t* row, const uint64_t* tw, int words, const Mul& m) {
    for (int i = 0, b = 0; i < words; i += 2 * kLanes, b += 2) {
        const __m256i v0 = load(row + i);
        const __m256i v1 = load(row + i + kLanes);
        __m256i x = _mm256_permute2x128_si256(v0, v1, 0x20);
        __m256i y = _mm256_permute2x128_si256(v0, v1, 0x31);
        const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tw + b));
        const __m256i wv = _mm256_permute4x64_epi64(_mm256_castsi128_si256(pair), 0x50);  // w0 w0 w1 w1
        const auto w = m.lanes(wv);
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
        store(row + i, _mm256_permute2x128_si256(x, y, 0x20));
        store(row + i + kLanes, _mm256_permute2x128_si256(x, y, 0x31));
    }
}

// Half-span 1: x = words 0, 4, 2, 6 and y = words 1, 5, 3, 7 of eight (pairs 0, 2, 1, 3).
template <bool Forward, class Mul>
void level_half1(int64_t* row, const uint64_t* tw, int words, const Mul& m) {
    for (int i = 0, b = 0; i < words; i += 2 * kLanes, b += 4) {
        const __m256i v0 = load(row + i);
        const __m256i v1 = load(row + i + kLanes);
        __m256i x = _mm256_unpacklo_epi64(v0, v1);
        __m256i y = _mm256_unpackhi_epi64(v0, v1);
        const __m256i wv = _mm256_permute4x64_epi64(load(reinterpret_cast<const int64_t*>(tw + b)), 0xd8);
        const auto w = m.lanes(wv);
        if constexpr (Forward)
            ct(x, y, w, m);
        else
            gs(x, y, w, m);
        store(row + i, _mm256_unpacklo_epi64(x, y));
        store(row + i + kLanes, _mm256_unpackhi_epi64(x, y));
    }
}

template <class Mul>
void forward_body(const NttArgs& args, const Mul& m) {
    const int N = args.n;
    int64_t* dst = args.dst;
    const uint64_t* table = args.table;
    if (args.src != dst) __builtin_memcpy(dst, args.src, sizeof(int64_t) * static_cast<uint64_t>(N));
    int s = 0;
    for (; (N >> s) > kBlockWords; ++s) wide_level<true>(dst, table + (1 << s) - 1, 1 << s, N >> s, m);
    const int block = N >> s;
    for (int start = 0; start < N; start += block) {
        int64_t* row = dst + start;
        for (int l = s; l < args.log_n; ++l) {
            const int span = N >> l;
            const uint64_t* tw = table + (1 << l) - 1 + start / span;
            if (span >= 2 * kLanes)
                wide_level<true>(row, tw, block / span, span, m);
            else if (span == 4)
                level_half2<true>(row, tw, block, m);
            else
                level_half1<true>(row, tw, block, m);
        }
    }
}

template <class Mul>
void inverse_body(const NttArgs& args, const Mul& m) {
    const int N = args.n;
    int64_t* dst = args.dst;
    const uint64_t* table = args.table;
    if (args.src != dst) __builtin_memcpy(dst, args.src, sizeof(int64_t) * static_cast<uint64_t>(N));
    const int block = N < kBlockWords ? N : kBlockWords;
    for (int start = 0; start < N; start += block) {
        int64_t* row = dst + start;
        for (int span = 2; span <= block; span <<= 1) {
            const uint64_t* tw = table + N - 2 * (N / span) + start / span;
            if (span >= 2 * kLanes)
                wide_level<false>(row, tw, block / span, span, m);
            else if (span == 4)
                level_half2<false>(row, tw, block, m);
            else
                level_half1<false>(row, tw, block, m);
        }
    }
    for (int span = 2 * block; span <= N; span <<= 1) {
        const int blocks = N / span;
        wide_level<false>(dst, table + N - 2 * blocks, blocks, span, m);
    }
}

// The double-precision product needs FMA, which a few AVX2 processors lack.
bool float_product(int64_t q) {
    static const bool fma = __builtin_cpu_supports("fma");
    return fma && q < kFloatLimit;
}

}  // namespace

void forward_ntt_avx2(const NttArgs& args) {
    if (args.n < 2 * kLanes) {
        forward_ntt_portable(args);
        return;
    }
    if (float_product(args.mod.q))
        forward_body(args, FloatMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
    else
        forward_body(args, MontMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
}

void inverse_ntt_avx2(const NttArgs& args) {
    if (args.n < 2 * kLanes) {
        inverse_ntt_portable(args);
        return;
    }
    if (float_product(args.mod.q))
        inverse_body(args, FloatMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
    else
        inverse_body(args, MontMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
}

void mont_mult_avx2(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(2 * q, q, q_prime);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m256i x = load(a + j);
        const __m256i x_hi = _mm256_srli_epi64(x, 32);
        const Twiddle w = lane_twiddles(load(b + j), m);
        // u = x * (y q' mod 2^64) mod 2^62.
        const __m256i u = _mm256_and_si256(mullo(x, x_hi, w.wq, w.wq_hi), m.mask62);
        store(out + j, montgomery(x, x_hi, u, w, m));
    }
    if (j < n) mont_mult_portable(a + j, b + j, out + j, q, q_prime, n - j);
}

}  // namespace ostrel::fhe::kernel_paths
