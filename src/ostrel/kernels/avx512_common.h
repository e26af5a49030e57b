// Eight-lane AVX-512 (F + DQ) helpers shared by the NTT and key-switching bodies: the exact Montgomery
// reduction with R = 2^62 rebuilt from 32 x 32 -> 64-bit partial products, so every word equals the portable
// result. Include only from a file that sets #pragma GCC target("avx512f,avx512dq") before its includes; the
// helpers sit in an unnamed namespace so no inline code built for AVX-512 is shared with other files.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ostrel::fhe::avx512 {

namespace {

constexpr int kLanes = 8;

// Constants split at bit 31 (and the halves doubled), so that every partial product with a 32-bit half of a
// variable fits the layout of mont() below.
struct Modulus {
    __m512i q0;    // q mod 2^31
    __m512i q1;    // q >> 31
    __m512i q0x2;  // 2 (q mod 2^31)
    __m512i q1x2;  // 2 (q >> 31)
    __m512i two_q;
    __m512i q_prime;
    __m512i mask62;
    __m512i mask31;
};

inline Modulus make_modulus(int64_t two_q, int64_t q, int64_t q_prime) {
    const auto uq = static_cast<uint64_t>(q);
    const auto lo = static_cast<int64_t>(uq & ((uint64_t{1} << 31) - 1));
    const auto hi = static_cast<int64_t>(uq >> 31);
    return Modulus{_mm512_set1_epi64(lo),
                   _mm512_set1_epi64(hi),
                   _mm512_set1_epi64(2 * lo),
                   _mm512_set1_epi64(2 * hi),
                   _mm512_set1_epi64(two_q),
                   _mm512_set1_epi64(q_prime),
                   _mm512_set1_epi64(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                   _mm512_set1_epi64((int64_t{1} << 31) - 1)};
}

// x >> 32 in every lane, on the shuffle port (512-bit shifts share one port with much else).
inline __m512i high_half(__m512i x) { return _mm512_maskz_shuffle_epi32(0x5555, x, _MM_PERM_CDAB); }

// A multiplier (twiddle or constant) split like the modulus, with w q' mod 2^64 for the Montgomery factor.
struct Factor {
    __m512i w0;
    __m512i w1;
    __m512i w0x2;
    __m512i w1x2;
    __m512i wq;
};

inline Factor broadcast_factor(uint64_t w, uint64_t q_prime) {
    const auto lo = static_cast<int64_t>(w & ((uint64_t{1} << 31) - 1));
    const auto hi = static_cast<int64_t>(w >> 31);
    return Factor{_mm512_set1_epi64(lo), _mm512_set1_epi64(hi), _mm512_set1_epi64(2 * lo), _mm512_set1_epi64(2 * hi),
                  _mm512_set1_epi64(static_cast<int64_t>(w * q_prime))};
}

inline Factor lane_factor(__m512i w, const Modulus& m) {
    const __m512i lo = _mm512_and_si512(w, m.mask31);
    const __m512i hi = _mm512_srli_epi64(w, 31);
    return Factor{lo, hi, _mm512_add_epi64(lo, lo), _mm512_add_epi64(hi, hi), _mm512_mullo_epi64(w, m.q_prime)};
}

// MontRed(y w) = (t + u q) / 2^62 for t = y w, u = t q' mod 2^62, with y < 2^62, w < 2^61 and q < 2^60. With
// y and u split at bit 32 and w and q at bit 31:
//   t + u q = H 2^63 + M 2^31 + L,  L = y0 w0 + u0 q0 < 2^64,
//   M = y0 w1 + 2 y1 w0 + u0 q1 + 2 u1 q0 < 2^64,  H = y1 w1 + u1 q1,
// and since 2^62 divides the sum, the result is 2H + (M + (L >> 31)) >> 31 with both shifts exact.
inline __m512i mont(__m512i y, const Factor& w, const Modulus& m) {
    const __m512i u = _mm512_and_si512(_mm512_mullo_epi64(y, w.wq), m.mask62);
    const __m512i y_hi = high_half(y);
    const __m512i u_hi = high_half(u);
    const __m512i low = _mm512_add_epi64(_mm512_mul_epu32(y, w.w0), _mm512_mul_epu32(u, m.q0));
    __m512i mid = _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(y, w.w1), _mm512_mul_epu32(y_hi, w.w0x2)),
                                   _mm512_add_epi64(_mm512_mul_epu32(u, m.q1), _mm512_mul_epu32(u_hi, m.q0x2)));
    mid = _mm512_add_epi64(mid, _mm512_srli_epi64(low, 31));
    const __m512i top = _mm512_add_epi64(_mm512_mul_epu32(y_hi, w.w1x2), _mm512_mul_epu32(u_hi, m.q1x2));
    return _mm512_add_epi64(top, _mm512_srli_epi64(mid, 31));
}

// x - bound when x >= bound, else x.
inline __m512i reduce_once(__m512i x, __m512i bound) {
    return _mm512_mask_sub_epi64(x, _mm512_cmpge_epu64_mask(x, bound), x, bound);
}

inline __m512i load(const int64_t* p) { return _mm512_loadu_si512(p); }
inline void store(int64_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// How far ahead (in words) the row kernels that read several rows at once ask for their cache lines: the
// hardware prefetcher follows only a few streams well.
constexpr int64_t kFetchAhead = 64;
inline void fetch(const int64_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// The rows of a multiply-add pair at word j: the accumulators are read only when they are added to.
inline void fetch_pair_rows(const int64_t* t, const int64_t* k0, const int64_t* k1, const int64_t* acc0,
                            const int64_t* acc1, int64_t j, bool first) {
    fetch(t + j);
    fetch(k0 + j);
    fetch(k1 + j);
    if (!first) {
        fetch(acc0 + j);
        fetch(acc1 + j);
    }
}

}  // namespace

}  // namespace ostrel::fhe::avx512
