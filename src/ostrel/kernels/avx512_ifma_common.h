// The exact Montgomery product with R = 2^62 of AVX-512 IFMA for primes below 2^50, shared by the IFMA NTT
// and key-switching bodies. Include only from a file that sets #pragma GCC target("avx512f,avx512dq,avx512ifma")
// before its includes; the helpers sit in an unnamed namespace so no inline code built for these instructions is
// shared with other files.
//
// The product keeps the exact word of the Montgomery product (so every word equals the portable result):
//
//   mont(w, y) = (w y + m q) / 2^62 lies in [Hi, Hi + q] for Hi = floor(w y / 2^62), and is congruent to
//   r = w y 2^-62 mod q. So it is r + q when r < Hi, r when r > Hi, and when r = Hi (w y mod 2^62 is a
//   multiple of q) it is Hi when w y mod 2^62 = 0 (then m = 0) and Hi + q otherwise.
//
// This needs Hi < q, which holds for w < 2q and y < 2^52 (w y < q 2^53). Hi is at most hmax = floor(w Y / 2^62)
// for inputs y <= Y (2q - 1 unless the maker says otherwise; then hmax < 2^-10 q), so the common case r > hmax
// needs no more; the rest (r <= hmax: rare, except for zero inputs) takes the exact decision above.
//
// r comes from a 52-bit Montgomery product with a = w 2^-10 mod q precomputed per twiddle, together with
// a q^-1 mod 2^52: with m = y (a q^-1) mod 2^52, (a y - m q) / 2^52 = hi52(a y) - hi52(m q), exactly, in (-q, q).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ostrel::fhe::avx512_ifma {

namespace {

// The product applies to primes below this limit (2q below 2^51, so every operand fits 52 bits).
constexpr int64_t kIfmaLimit = int64_t{1} << 50;

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

// A factor w < 2q with a = w 2^-10 mod q in [0, q), a q^-1 mod 2^52 and hmax = floor(w Y / 2^62).
struct IfmaFactor {
    __m512i w;
    __m512i a;
    __m512i aq;
    __m512i hmax;
};

struct IfmaMul {
    using Factor = IfmaFactor;
    uint64_t q;
    uint64_t q_inverse;  // q^-1 mod 2^52
    uint64_t k;          // 2^42 mod q: a 52-bit Montgomery product with k divides by 2^10
    uint64_t kq;         // k q^-1 mod 2^52
    __m512i qv;
    __m512i two_q;
    __m512i q_inverse_v;
    __m512i kv;
    __m512i kqv;
    __m512i low10;
    uint64_t largest;  // Y, the largest input y of product()
    __m512i hmax_any;  // floor((2q - 1) Y / 2^62): hmax of every factor w < 2q

    // Inputs y of product() up to largest_input (below 2^52), 2q - 1 when 0.
    explicit IfmaMul(int64_t two_q_, int64_t q_, uint64_t largest_input = 0)
        : q(static_cast<uint64_t>(q_)),
          largest(largest_input != 0 ? largest_input : static_cast<uint64_t>(two_q_) - 1) {
        uint64_t inverse = q;  // Newton's iteration doubles the correct low bits: 3, 6, ..., 96
        for (int i = 0; i < 5; ++i) inverse *= 2 - q * inverse;
        q_inverse = inverse & kMask52;
        k = (uint64_t{1} << 42) % q;
        kq = (k * q_inverse) & kMask52;
        qv = _mm512_set1_epi64(q_);
        two_q = _mm512_set1_epi64(two_q_);
        q_inverse_v = _mm512_set1_epi64(static_cast<int64_t>(q_inverse));
        kv = _mm512_set1_epi64(static_cast<int64_t>(k));
        kqv = _mm512_set1_epi64(static_cast<int64_t>(kq));
        low10 = _mm512_set1_epi64(1023);
        hmax_any = _mm512_set1_epi64(static_cast<int64_t>(
            (static_cast<unsigned __int128>(two_q_ - 1) * largest) >> 62));
    }

    Factor broadcast(uint64_t w) const {
        const auto h1 = static_cast<uint64_t>((static_cast<unsigned __int128>(k) * w) >> 52);
        const uint64_t m = (w * kq) & kMask52;
        const auto h2 = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * q) >> 52);
        const uint64_t a = h1 >= h2 ? h1 - h2 : h1 + q - h2;
        const auto hmax = static_cast<uint64_t>((static_cast<unsigned __int128>(w) * largest) >> 62);
        return Factor{_mm512_set1_epi64(static_cast<int64_t>(w)), _mm512_set1_epi64(static_cast<int64_t>(a)),
                      _mm512_set1_epi64(static_cast<int64_t>((a * q_inverse) & kMask52)),
                      _mm512_set1_epi64(static_cast<int64_t>(hmax))};
    }

    // r in (-q, q) to [0, q): a negative r wraps above every residue, r + q does not.
    __m512i centre(__m512i r) const { return _mm512_min_epu64(r, _mm512_add_epi64(r, qv)); }

    Factor lanes(__m512i w) const {
        const __m512i zero = _mm512_setzero_si512();
        const __m512i m = _mm512_madd52lo_epu64(zero, w, kqv);
        const __m512i r = _mm512_sub_epi64(_mm512_madd52hi_epu64(zero, kv, w), _mm512_madd52hi_epu64(zero, m, qv));
        const __m512i a = centre(r);
        // The bound of the largest factor: the exact decision is right below any bound, and a lane's own
        // would cost two more operations per vector for a branch that is rare either way (below 2^-10).
        return Factor{w, a, _mm512_madd52lo_epu64(zero, a, q_inverse_v), hmax_any};
    }

    // r = w y 2^-62 mod q in [0, q): the product whenever r > hmax.
    __m512i residue(__m512i y, const Factor& f) const {
        const __m512i zero = _mm512_setzero_si512();
        const __m512i m = _mm512_madd52lo_epu64(zero, y, f.aq);
        return centre(_mm512_sub_epi64(_mm512_madd52hi_epu64(zero, f.a, y), _mm512_madd52hi_epu64(zero, m, qv)));
    }

    // The product from r = residue(y, f) in every lane.
    __m512i exact(__m512i r, __m512i y, const Factor& f) const {
        const __m512i zero = _mm512_setzero_si512();
        const __m512i wy_high = _mm512_madd52hi_epu64(zero, f.w, y);  // floor(w y / 2^52)
        const __m512i high = _mm512_srli_epi64(wy_high, 10);          // Hi
        __mmask8 add_q = _mm512_cmplt_epu64_mask(r, high);
        const __mmask8 tie = _mm512_cmpeq_epu64_mask(r, high);
        if (tie != 0) {
            // w y mod 2^62 is the low 10 bits of wy_high above the low 52 bits of w y.
            const __m512i wy_low = _mm512_madd52lo_epu64(zero, f.w, y);
            const __mmask8 nonzero = _mm512_test_epi64_mask(wy_low, wy_low) | _mm512_test_epi64_mask(wy_high, low10);
            add_q |= tie & nonzero;
        }
        return _mm512_mask_add_epi64(r, add_q, r, qv);
    }

    __m512i product(__m512i y, const Factor& f) const {
        const __m512i r = residue(y, f);
        if (_mm512_cmple_epu64_mask(r, f.hmax) == 0) [[likely]]
            return r;
        return exact(r, y, f);
    }

    // Count products with one factor, checked against hmax together.
    template <int Count>
    void products(const __m512i* y, __m512i* t, const Factor& f) const {
        __m512i smallest = t[0] = residue(y[0], f);
        for (int i = 1; i < Count; ++i) {
            t[i] = residue(y[i], f);
            smallest = _mm512_min_epu64(smallest, t[i]);
        }
        if (_mm512_cmple_epu64_mask(smallest, f.hmax) == 0) [[likely]]
            return;
        for (int i = 0; i < Count; ++i) t[i] = exact(t[i], y[i], f);
    }
};

}  // namespace

}  // namespace ostrel::fhe::avx512_ifma
