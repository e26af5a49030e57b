// Four-lane AVX2 helpers of the key-switching and row bodies: the exact Montgomery reduction with R = 2^62
// rebuilt from 32 x 32 -> 64-bit partial products (AVX2 has no 64-bit multiply), so every word equals the
// portable result. Include only from a file that sets #pragma GCC target("avx2") before its includes; the
// helpers sit in an unnamed namespace so no inline code built for AVX2 is shared with other files.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ostrel::fhe::avx2 {

namespace {

constexpr int kLanes = 4;

inline __m256i set1(int64_t v) { return _mm256_set1_epi64x(v); }
inline __m256i load(const int64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(int64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }
// The 64-bit products of the low 32-bit halves.
inline __m256i mul32(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
// x >> 32 where only a product's operand needs it (mul32 ignores the high halves), on the shuffle unit.
inline __m256i high_half(__m256i x) { return _mm256_shuffle_epi32(x, 0xf5); }

// x - bound when x >= bound, else x, for 0 <= x < 2^63 and 0 < bound.
inline __m256i reduce_once(__m256i x, __m256i bound) {
    const __m256i r = _mm256_sub_epi64(x, bound);
    return _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(r), _mm256_castsi256_pd(x), _mm256_castsi256_pd(r)));
}

// x + shift where x is negative, else x.
inline __m256i lift_negative(__m256i x, __m256i shift) {
    return add(x, _mm256_and_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), x), shift));
}

// The low 64 bits of a b, with b's high half given.
inline __m256i mullo(__m256i a, __m256i b, __m256i b_hi) {
    const __m256i cross = add(mul32(a, b_hi), mul32(high_half(a), b));
    return add(mul32(a, b), _mm256_slli_epi64(cross, 32));
}

// 32-bit halves exchanged in each 64-bit lane.
inline __m256i swap_halves(__m256i x) { return _mm256_shuffle_epi32(x, 0xb1); }

// The low 64 bits of a b, with b's halves exchanged given: only the low 32 bits of the sum of both cross
// products reach the result, so one vpmulld gives them in place of two full products.
inline __m256i mullo_swapped(__m256i a, __m256i b, __m256i b_swapped) {
    const __m256i r = _mm256_mullo_epi32(a, b_swapped);  // a0 b1, a1 b0 (low 32 bits)
    return add(mul32(a, b), _mm256_slli_epi64(add(r, _mm256_srli_epi64(r, 32)), 32));
}

// Constants split at bit 31 (and the halves doubled), so that every partial product with a 32-bit half of a
// variable fits the layout of mont() below.
struct Modulus {
    __m256i q0;    // q mod 2^31
    __m256i q1;    // q >> 31
    __m256i q0x2;  // 2 (q mod 2^31)
    __m256i q1x2;  // 2 (q >> 31)
    __m256i q;
    __m256i two_q;
    __m256i q_prime;
    __m256i q_prime_swapped;
    __m256i mask62;
    __m256i mask31;
    __m256i q_swapped;  // q with its 32-bit halves exchanged
    __m256i mask32;
};

inline Modulus make_modulus(int64_t q, int64_t q_prime) {
    const auto uq = static_cast<uint64_t>(q);
    const auto lo = static_cast<int64_t>(uq & ((uint64_t{1} << 31) - 1));
    const auto hi = static_cast<int64_t>(uq >> 31);
    return Modulus{set1(lo),
                   set1(hi),
                   set1(2 * lo),
                   set1(2 * hi),
                   set1(q),
                   set1(2 * q),
                   set1(q_prime),
                   swap_halves(set1(q_prime)),
                   set1(static_cast<int64_t>((uint64_t{1} << 62) - 1)),
                   set1((int64_t{1} << 31) - 1),
                   set1(static_cast<int64_t>(uq << 32 | uq >> 32)),
                   set1((int64_t{1} << 32) - 1)};
}

// A multiplier split like the modulus, with w q' mod 2^64 (and its high half) for the Montgomery factor.
struct Factor {
    __m256i w0;
    __m256i w1;
    __m256i w0x2;
    __m256i w1x2;
    __m256i wq;
    __m256i wq_swapped;
};

inline Factor broadcast_factor(uint64_t w, uint64_t q_prime) {
    const auto lo = static_cast<int64_t>(w & ((uint64_t{1} << 31) - 1));
    const auto hi = static_cast<int64_t>(w >> 31);
    const uint64_t wq = w * q_prime;
    return Factor{set1(lo), set1(hi), set1(2 * lo), set1(2 * hi), set1(static_cast<int64_t>(wq)),
                  set1(static_cast<int64_t>(wq << 32 | wq >> 32))};
}

inline Factor lane_factor(__m256i w, const Modulus& m) {
    const __m256i lo = _mm256_and_si256(w, m.mask31);
    const __m256i hi = _mm256_srli_epi64(w, 31);
    const __m256i wq = mullo_swapped(w, m.q_prime, m.q_prime_swapped);
    return Factor{lo, hi, add(lo, lo), add(hi, hi), wq, swap_halves(wq)};
}

// MontRed(y w) = (t + u q) / 2^62 for t = y w, u = t q' mod 2^62, with y < 2^62, w < 2^61 and q < 2^60. With
// y and u split at bit 32 and w and q at bit 31:
//   t + u q = H 2^63 + M 2^31 + L,  L = y0 w0 + u0 q0 < 2^64,
//   M = y0 w1 + 2 y1 w0 + u0 q1 + 2 u1 q0 < 2^64,  H = y1 w1 + u1 q1,
// and since 2^62 divides the sum, the result is 2H + (M + (L >> 31)) >> 31 with both shifts exact.
inline __m256i mont(__m256i y, const Factor& w, const Modulus& m) {
    const __m256i u = _mm256_and_si256(mullo_swapped(y, w.wq, w.wq_swapped), m.mask62);
    const __m256i y_hi = high_half(y);
    const __m256i u_hi = high_half(u);
    const __m256i low = add(mul32(y, w.w0), mul32(u, m.q0));
    __m256i mid = add(add(mul32(y, w.w1), mul32(y_hi, w.w0x2)), add(mul32(u, m.q1), mul32(u_hi, m.q0x2)));
    mid = add(mid, _mm256_srli_epi64(low, 31));
    const __m256i top = add(mul32(y_hi, w.w1x2), mul32(u_hi, m.q1x2));
    return add(top, _mm256_srli_epi64(mid, 31));
}

// A constant factor c < q in Shoup form, for the same words as mont(y, c) with fewer products: with
// W = c 2^-62 mod q and j = (W 2^62 - c) / q (an integer below 2^62, zero for c = 0), c y + u q = 2^62 v gives
// u = j y mod 2^62, so v = W y - q floor(j y / 2^62) exactly, floor(j y / 2^62) being the high word of 4j y.
struct ShoupFactor {
    __m256i w;
    __m256i w_swapped;
    __m256i quotient;     // j
    __m256i quotient_hi;  // j >> 32
    uint64_t scalar_w;    // W and 4j for the words the integer unit takes
    uint64_t scalar_quotient;
};

inline ShoupFactor shoup_factor(uint64_t c, uint64_t q, uint64_t q_prime) {
    uint64_t inverse = q;  // q^-1 mod 2^64: right to 3 bits for odd q, each Newton step doubles them
    for (int i = 0; i < 5; ++i) inverse *= 2 - q * inverse;
    const uint64_t u = (c * q_prime) & ((uint64_t{1} << 62) - 1);
    uint64_t plain = static_cast<uint64_t>((c + static_cast<unsigned __int128>(u) * q) >> 62);  // in [0, 2q)
    plain = plain >= q ? plain - q : plain;
    const uint64_t j = ((plain << 62) - c) * inverse;  // an exact division by q
    return ShoupFactor{set1(static_cast<int64_t>(plain)), set1(static_cast<int64_t>(plain << 32 | plain >> 32)),
                       set1(static_cast<int64_t>(j)), set1(static_cast<int64_t>(j >> 32)), plain, j << 2};
}

// mont(y, c) for y < 2^62: eight products per four lanes, not eleven. With y and j split at bit 32 (high
// halves below 2^30), y j = p11 2^64 + S 2^32 + (p00 mod 2^32) for S = p10 + p01 + (p00 >> 32) < 2^63, so
// floor(y j / 2^62) = 4 p11 + (S >> 30) exactly.
inline __m256i mont(__m256i y, const ShoupFactor& c, const Modulus& m) {
    const __m256i y_hi = _mm256_srli_epi64(y, 32);
    const __m256i p00 = mul32(y, c.quotient);
    const __m256i p10 = mul32(y, c.quotient_hi);
    const __m256i p01 = mul32(y_hi, c.quotient);
    const __m256i p11 = mul32(y_hi, c.quotient_hi);
    const __m256i sum = add(add(p10, p01), _mm256_srli_epi64(p00, 32));
    const __m256i k = add(_mm256_slli_epi64(p11, 2), _mm256_srli_epi64(sum, 30));
    // W y - k q mod 2^64: of the cross products only their sum's low 32 bits count, one vpmulld each.
    const __m256i r = _mm256_sub_epi32(_mm256_mullo_epi32(y, c.w_swapped), _mm256_mullo_epi32(k, m.q_swapped));
    const __m256i cross = _mm256_slli_epi64(add(r, _mm256_srli_epi64(r, 32)), 32);
    return add(_mm256_sub_epi64(mul32(y, c.w), mul32(k, m.q)), cross);
}

// mont(y, c) of one word y < 2^62, as above: the integer unit's share of a row beside the vector lanes.
inline int64_t mont_word(int64_t y, const ShoupFactor& c, uint64_t q) {
    const auto u = static_cast<uint64_t>(y);
    const auto k = static_cast<uint64_t>((static_cast<unsigned __int128>(c.scalar_quotient) * u) >> 64);
    return static_cast<int64_t>(c.scalar_w * u - k * q);
}

// Runs body with the constant factor c in the form that gives mont's words fastest: Shoup's for 0 <= c < q,
// else the split one (which takes c < 2^61).
template <class Body>
inline void with_factor(int64_t c, int64_t q, int64_t q_prime, Body&& body) {
    if (c >= 0 && c < q)
        body(shoup_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime)));
    else
        body(broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime)));
}

// How far ahead (in words) the row kernels that read several rows at once ask for their cache lines.
constexpr int64_t kFetchAhead = 64;
inline void fetch(const int64_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

}  // namespace

}  // namespace ostrel::fhe::avx2
