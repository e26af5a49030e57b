// AVX-512 (F + DQ) bodies of the NTT and Montgomery product. Eight 64-bit lanes; the exact Montgomery
// reduction with R = 2^62 is rebuilt from 32 x 32 -> 64-bit partial products, so every word equals the
// portable result. This file includes nothing that could emit shared inline code built for AVX-512.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom (in the rotations of the ChaCha20
// rounds, say) as uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The tests' emulation build (tests/cpp/kernels/avx512_emulation.h) compiles this file for any x86-64 CPU.
#ifndef OSTREL_AVX512_EMULATION
#pragma GCC target("avx512f,avx512dq")
#endif

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx512_common.h"
#include "ostrel/kernels/avx512_ntt_levels.h"
#include "ostrel/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

namespace {

using namespace avx512;

// The Montgomery twiddle product of avx512_common.h.
struct MontMul {
    using Factor = avx512::Factor;
    Modulus mod;
    uint64_t q_prime;
    __m512i two_q;

    MontMul(int64_t two_q_, int64_t q, int64_t q_prime_)
        : mod(make_modulus(two_q_, q, q_prime_)), q_prime(static_cast<uint64_t>(q_prime_)), two_q(mod.two_q) {}
    Factor broadcast(uint64_t w) const { return broadcast_factor(w, q_prime); }
    Factor lanes(__m512i w) const { return lane_factor(w, mod); }
    __m512i product(__m512i y, const Factor& w) const { return mont(y, w, mod); }
    template <int Count>
    void products(const __m512i* y, __m512i* t, const Factor& w) const {
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) t[i] = mont(y[i], w, mod);
    }
};

// The same product from double-precision arithmetic, for primes below 2^50 (fewer operations than the
// 32-bit pieces: one exact product and one quotient instead of eight partial products).
//
//   mont(w, y) = (w y + m q) / 2^62 lies in [Hi, Hi + q] for Hi = floor(w y / 2^62) < q, and is congruent to
//   r = w y 2^-62 mod q: it is r + q when r < Hi, r when r > Hi, and when r = Hi it is Hi exactly when
//   w y mod 2^62 = 0 (then m = 0). Hi is at most hmax = floor(w (2q - 1) / 2^62), so r > hmax decides alone.
//
// r = a y mod q with a = w 2^-62 mod q < q, y < 2q, so a y < 2q^2 < 2^101, and every step is exact (the two
// roundings that matter are fixed by the instructions, whatever rounding mode the thread has set):
//   p = a y rounded down, e = a y - p in [0, q^2 2^-51) (fma; an integer below one ulp of p);
//   k = floor(p c) with c = 1/q rounded down (one fma rounded down onto the integer grid of 2^52):
//       x - k < 1 + x 2^-52 + e / q < 1 + q 2^-50 < 2 for x = a y / q, so k is floor(x) or floor(x) - 1;
//   a y - k q = (p - k q) + e in [0, 2q): p - k q is an integer below 2^51 (one fma, exact), and so is the sum;
//   one subtraction of q leaves r in [0, q).
// Hi = floor(p' 2^-62) for p' = w y rounded down: p' is a multiple of its ulp (below 2^62), so no multiple
// of 2^62 lies in (p', w y].
constexpr int64_t kFloatLimit = int64_t{1} << 50;

struct FloatFactor {
    __m512d a;     // w 2^-62 mod q
    __m512d w;     // the table word, for the rare exact decision
    __m512d hmax;  // floor(w (2q - 1) / 2^62)
};

struct FloatMul {
    using Factor = FloatFactor;
    static constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    uint64_t q;
    uint64_t q_prime;
    uint64_t largest;  // 2q - 1
    __m512i two_q;
    __m512i low62;
    __m512d qd;
    __m512d q_inverse;  // 1 / q rounded down
    __m512d grid;       // 2^52: adding it rounds to integers
    __m512d scale62;    // 2^-62
    __m512d hmax_any;   // hmax of every factor w < 2q
    Factor to_montgomery_inverse;  // the factor 1: a y mod q with a = 2^-62 mod q

    FloatMul(int64_t two_q_, int64_t q_, int64_t q_prime_)
        : q(static_cast<uint64_t>(q_)),
          q_prime(static_cast<uint64_t>(q_prime_)),
          largest(static_cast<uint64_t>(two_q_) - 1),
          two_q(_mm512_set1_epi64(two_q_)),
          low62(_mm512_set1_epi64(static_cast<int64_t>((uint64_t{1} << 62) - 1))),
          qd(_mm512_set1_pd(static_cast<double>(q_))),
          grid(_mm512_set1_pd(0x1p52)),
          scale62(_mm512_set1_pd(0x1p-62)) {
        double c = 1.0 / static_cast<double>(q_);
        if (__builtin_fma(c, static_cast<double>(q_), -1.0) > 0.0) c = __builtin_nextafter(c, 0.0);
        q_inverse = _mm512_set1_pd(c);
        hmax_any = _mm512_set1_pd(static_cast<double>(high62(largest, largest)));
        to_montgomery_inverse = broadcast(1);
    }

    // floor(x y / 2^62).
    static uint64_t high62(uint64_t x, uint64_t y) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * y) >> 62);
    }

    // w 2^-62 mod q for w < 2q: (w + u q) / 2^62 with u = w q' mod 2^62 lies in [0, q].
    uint64_t scaled(uint64_t w) const {
        const uint64_t u = (w * q_prime) & ((uint64_t{1} << 62) - 1);
        const auto s = static_cast<uint64_t>((static_cast<unsigned __int128>(u) * q + w) >> 62);
        return s == q ? 0 : s;
    }

    Factor broadcast(uint64_t w) const {
        return Factor{_mm512_set1_pd(static_cast<double>(scaled(w))), _mm512_set1_pd(static_cast<double>(w)),
                      _mm512_set1_pd(static_cast<double>(high62(w, largest)))};
    }

    Factor lanes(__m512i w) const {
        const __m512d wd = _mm512_cvtepi64_pd(w);
        return Factor{residue(wd, to_montgomery_inverse), wd, hmax_any};
    }

    // r = a y mod q in [0, q), exactly (see above).
    __m512d residue(__m512d y, const Factor& f) const {
        const __m512d p = _mm512_mul_round_pd(f.a, y, kDown);
        const __m512d e = _mm512_fmsub_pd(f.a, y, p);
        const __m512d k = _mm512_sub_pd(_mm512_fmadd_round_pd(p, q_inverse, grid, kDown), grid);
        const __m512d r = _mm512_add_pd(_mm512_fnmadd_pd(k, qd, p), e);
        return _mm512_mask_sub_pd(r, _mm512_cmp_pd_mask(r, qd, _CMP_GE_OQ), r, qd);
    }

    // The product from r = residue(y, f) in every lane.
    __m512i exact(__m512d r, __m512i y, __m512d yd, const Factor& f) const {
        const __m512d p = _mm512_mul_round_pd(f.w, yd, kDown);
        const __m512d high = _mm512_sub_pd(_mm512_fmadd_round_pd(p, scale62, grid, kDown), grid);
        __mmask8 add_q = _mm512_cmp_pd_mask(r, high, _CMP_LT_OQ);
        const __mmask8 tie = _mm512_cmp_pd_mask(r, high, _CMP_EQ_OQ);
        if (tie != 0) {
            const __m512i low = _mm512_and_si512(_mm512_mullo_epi64(_mm512_cvtpd_epi64(f.w), y), low62);
            add_q |= tie & _mm512_test_epi64_mask(low, low);
        }
        return _mm512_cvtpd_epi64(_mm512_mask_add_pd(r, add_q, r, qd));
    }

    __m512i product(__m512i y, const Factor& f) const {
        const __m512d yd = _mm512_cvtepi64_pd(y);
        const __m512d r = residue(yd, f);
        if (_mm512_cmp_pd_mask(r, f.hmax, _CMP_LE_OQ) == 0) [[likely]]
            return _mm512_cvtpd_epi64(r);
        return exact(r, y, yd, f);
    }

    // Count products with one factor, checked against hmax together.
    template <int Count>
    void products(const __m512i* y, __m512i* t, const Factor& f) const {
        __m512d yd[Count];
        __m512d r[Count];
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) {
            yd[i] = _mm512_cvtepi64_pd(y[i]);
            r[i] = residue(yd[i], f);
        }
        __m512d smallest = r[0];
#pragma GCC unroll 8
        for (int i = 1; i < Count; ++i) smallest = _mm512_min_pd(smallest, r[i]);
        if (_mm512_cmp_pd_mask(smallest, f.hmax, _CMP_LE_OQ) == 0) [[likely]] {
#pragma GCC unroll 8
            for (int i = 0; i < Count; ++i) t[i] = _mm512_cvtpd_epi64(r[i]);
            return;
        }
#pragma GCC unroll 8
        for (int i = 0; i < Count; ++i) t[i] = exact(r[i], y[i], yd[i], f);
    }
};

}  // namespace

void forward_ntt_avx512(const NttArgs& args) {
    if (args.n < 2 * kLanes) {
        forward_ntt_portable(args);
        return;
    }
    if (args.mod.q < kFloatLimit)
        forward_levels(args, FloatMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
    else
        forward_levels(args, MontMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
}

void inverse_ntt_avx512(const NttArgs& args) {
    if (args.n < 2 * kLanes) {
        inverse_ntt_portable(args);
        return;
    }
    if (args.mod.q < kFloatLimit)
        inverse_levels(args, FloatMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
    else
        inverse_levels(args, MontMul(args.mod.two_q, args.mod.q, args.mod.q_prime));
}

namespace {

// The high 64 bits of a x b, b given by its 32-bit halves, from four 32 x 32-bit products.
inline __m512i mul_high(__m512i a, __m512i b_lo, __m512i b_hi) {
    const __m512i low32 = _mm512_set1_epi64(0xffffffff);
    const __m512i a_hi = _mm512_srli_epi64(a, 32);
    const __m512i ll = _mm512_mul_epu32(a, b_lo);
    const __m512i lh = _mm512_mul_epu32(a, b_hi);
    const __m512i hl = _mm512_mul_epu32(a_hi, b_lo);
    const __m512i hh = _mm512_mul_epu32(a_hi, b_hi);
    const __m512i mid = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32)),
                                         _mm512_and_si512(hl, low32));
    return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                            _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// Shoup's product a c - floor(a c' / 2^64) q, in [0, 2q), then brought into [0, q).
inline __m512i shoup_times(__m512i a, __m512i c, __m512i c_lo, __m512i c_hi, __m512i qv) {
    const __m512i r = _mm512_sub_epi64(_mm512_mullo_epi64(a, c), _mm512_mullo_epi64(mul_high(a, c_lo, c_hi), qv));
    return _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, qv), r, qv);
}

// a mod q by Shoup's remainder with b = floor(2^64 / q): a - floor(a b / 2^64) q, in [0, 2q), then [0, q).
inline __m512i shoup_remainder(__m512i a, __m512i b_lo, __m512i b_hi, __m512i qv) {
    const __m512i r = _mm512_sub_epi64(a, _mm512_mullo_epi64(mul_high(a, b_lo, b_hi), qv));
    return _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, qv), r, qv);
}

inline __m512i low_half(uint64_t x) { return _mm512_set1_epi64(static_cast<int64_t>(x & 0xffffffffu)); }
inline __m512i high_half(uint64_t x) { return _mm512_set1_epi64(static_cast<int64_t>(x >> 32)); }

}  // namespace

void magnitude_residues_avx512(const uint64_t* m, const uint64_t* neg, int64_t* out, uint64_t q, uint64_t quotient,
                               int64_t n) {
    const __m512i qv = _mm512_set1_epi64(static_cast<int64_t>(q));
    const __m512i b_lo = low_half(quotient);
    const __m512i b_hi = high_half(quotient);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        __m512i r = shoup_remainder(_mm512_loadu_si512(m + j), b_lo, b_hi, qv);
        const __m512i sign = _mm512_loadu_si512(neg + j);
        r = _mm512_mask_sub_epi64(r, _mm512_test_epi64_mask(sign, sign), qv, r);
        _mm512_storeu_si512(out + j, r);
    }
    if (j < n) magnitude_residues_portable(m + j, neg + j, out + j, q, quotient, n - j);
}

void wide_magnitude_residues_avx512(const uint64_t* high, const uint64_t* low, const uint64_t* neg, int64_t* out,
                                    const WideShoupConstants& shoup, int64_t n) {
    const uint64_t q = shoup.q, quotient = shoup.quotient, k = shoup.k, k_quotient = shoup.k_quotient;
    const __m512i qv = _mm512_set1_epi64(static_cast<int64_t>(q));
    const __m512i kv = _mm512_set1_epi64(static_cast<int64_t>(k));
    const __m512i b_lo = low_half(quotient);
    const __m512i b_hi = high_half(quotient);
    const __m512i k_lo = low_half(k_quotient);
    const __m512i k_hi = high_half(k_quotient);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        // Shoup's product takes any 64-bit word, so the high word needs no remainder of its own.
        const __m512i t = shoup_times(_mm512_loadu_si512(high + j), kv, k_lo, k_hi, qv);
        __m512i r = _mm512_add_epi64(t, shoup_remainder(_mm512_loadu_si512(low + j), b_lo, b_hi, qv));
        r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, qv), r, qv);
        const __m512i sign = _mm512_loadu_si512(neg + j);
        r = _mm512_mask_sub_epi64(r, _mm512_test_epi64_mask(sign, sign), qv, r);
        _mm512_storeu_si512(out + j, r);
    }
    if (j < n) wide_magnitude_residues_portable(high + j, low + j, neg + j, out + j, shoup, n - j);
}

void chacha20_blocks_avx512(const uint64_t* state, uint32_t* out, uint64_t step, int count) {
    alignas(64) uint32_t low[16];
    alignas(64) uint32_t high[16];
    const uint64_t counter = (state[13] & 0xffffffffu) << 32 | (state[12] & 0xffffffffu);
    for (int k = 0; k < 16; ++k) {
        const uint64_t c = counter + static_cast<uint64_t>(k) * step;
        low[k] = static_cast<uint32_t>(c);
        high[k] = static_cast<uint32_t>(c >> 32);
    }
    __m512i s[16];
    for (int i = 0; i < 16; ++i) s[i] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(state[i])));
    s[12] = _mm512_load_si512(low);
    s[13] = _mm512_load_si512(high);
    __m512i x[16];
    for (int i = 0; i < 16; ++i) x[i] = s[i];
    const auto quarter = [&x](int a, int b, int c, int d) {
        x[a] = _mm512_add_epi32(x[a], x[b]);
        x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 16);
        x[c] = _mm512_add_epi32(x[c], x[d]);
        x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 12);
        x[a] = _mm512_add_epi32(x[a], x[b]);
        x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 8);
        x[c] = _mm512_add_epi32(x[c], x[d]);
        x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 7);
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
    alignas(64) uint32_t words[16][16];
    for (int i = 0; i < 16; ++i) _mm512_store_si512(words[i], _mm512_add_epi32(x[i], s[i]));
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < 16; ++i) out[16 * k + i] = words[i][k];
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

void mont_enter_avx512(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    // The split product takes factors below 2^61 and words below 2^62.
    if (c < 0 || c >= (int64_t{1} << 61)) {
        mont_enter_portable(in, out, c, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(2 * q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime));
    const __m512i limit = _mm512_set1_epi64(int64_t{1} << 62);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = load(in + j);
        if (_mm512_cmpge_epu64_mask(v, limit) != 0)
            mont_enter_portable(in + j, out + j, c, q, q_prime, kLanes);
        else
            store(out + j, mont(v, f, m));
    }
    if (j < n) mont_enter_portable(in + j, out + j, c, q, q_prime, n - j);
}

void mont_enter_exit_avx512(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    // Two vector products (by c, then by 1) give the portable words for words below 2^61 and c < q.
    if (c < 0 || c >= q) {
        mont_enter_exit_portable(in, out, c, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(2 * q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime));
    const Factor one = broadcast_factor(1, static_cast<uint64_t>(q_prime));
    const __m512i limit = _mm512_set1_epi64(int64_t{1} << 61);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = load(in + j);
        if (_mm512_cmpge_epu64_mask(v, limit) != 0)
            mont_enter_exit_portable(in + j, out + j, c, q, q_prime, kLanes);
        else
            store(out + j, mont(mont(v, f, m), one, m));
    }
    if (j < n) mont_enter_exit_portable(in + j, out + j, c, q, q_prime, n - j);
}

// The vector product takes words below 2^62 times factors below 2^61 (every lazy residue); a vector with
// any other pair goes through the portable body, so every word equals it.
void mont_mult_add_avx512(const int64_t* a, const int64_t* b, int64_t* acc, int64_t two_q, int64_t q, int64_t q_prime,
                          int64_t n) {
    const Modulus m = make_modulus(two_q, q, q_prime);
    const __m512i a_limit = _mm512_set1_epi64(int64_t{1} << 62);
    const __m512i b_limit = _mm512_set1_epi64(int64_t{1} << 61);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i x = load(a + j);
        const __m512i y = load(b + j);
        if ((_mm512_cmpge_epu64_mask(x, a_limit) | _mm512_cmpge_epu64_mask(y, b_limit)) != 0) {
            mont_mult_add_portable(a + j, b + j, acc + j, two_q, q, q_prime, kLanes);
            continue;
        }
        const __m512i sum = _mm512_add_epi64(mont(x, lane_factor(y, m), m), load(acc + j));
        store(acc + j, _mm512_mask_sub_epi64(sum, _mm512_cmpge_epi64_mask(sum, m.two_q), sum, m.two_q));
    }
    if (j < n) mont_mult_add_portable(a + j, b + j, acc + j, two_q, q, q_prime, n - j);
}

void mont_enter_add_avx512(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime,
                           int64_t n) {
    if (c < 0 || c >= (int64_t{1} << 61)) {
        mont_enter_add_portable(in, acc, c, two_q, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime));
    const __m512i limit = _mm512_set1_epi64(int64_t{1} << 62);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = load(in + j);
        if (_mm512_cmpge_epu64_mask(v, limit) != 0) {
            mont_enter_add_portable(in + j, acc + j, c, two_q, q, q_prime, kLanes);
            continue;
        }
        const __m512i sum = _mm512_add_epi64(mont(v, f, m), load(acc + j));
        store(acc + j, _mm512_mask_sub_epi64(sum, _mm512_cmpge_epi64_mask(sum, m.two_q), sum, m.two_q));
    }
    if (j < n) mont_enter_add_portable(in + j, acc + j, c, two_q, q, q_prime, n - j);
}

// The signed comparisons of the portable bodies, eight lanes at a time.
void mont_add_reduce_2q_to_q_avx512(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q,
                                    int64_t n) {
    const __m512i tq = _mm512_set1_epi64(two_q);
    const __m512i qv = _mm512_set1_epi64(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        __m512i s = _mm512_add_epi64(load(a + j), load(b + j));
        s = _mm512_mask_sub_epi64(s, _mm512_cmpge_epi64_mask(s, tq), s, tq);
        store(out + j, _mm512_mask_sub_epi64(s, _mm512_cmpge_epi64_mask(s, qv), s, qv));
    }
    if (j < n) mont_add_reduce_2q_to_q_portable(a + j, b + j, out + j, two_q, q, n - j);
}

void reduce_2q_to_q_avx512(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    const __m512i qv = _mm512_set1_epi64(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = load(in + j);
        store(out + j, _mm512_mask_sub_epi64(v, _mm512_cmpge_epi64_mask(v, qv), v, qv));
    }
    if (j < n) reduce_2q_to_q_portable(in + j, out + j, q, n - j);
}

namespace {

// x - m where x >= m (signed), else x.
inline __m512i sub_if_ge_signed(__m512i x, __m512i m) {
    return _mm512_mask_sub_epi64(x, _mm512_cmpge_epi64_mask(x, m), x, m);
}

// sub_if_ge(a + 2q - b, 2q) of the portable bodies.
inline __m512i lazy_difference(__m512i a, __m512i b, __m512i two_q) {
    return sub_if_ge_signed(_mm512_sub_epi64(_mm512_add_epi64(a, two_q), b), two_q);
}

}  // namespace

void mont_add_avx512(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    const __m512i mv = _mm512_set1_epi64(m);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        store(out + j, sub_if_ge_signed(_mm512_add_epi64(load(a + j), load(b + j)), mv));
    if (j < n) mont_add_portable(a + j, b + j, out + j, m, n - j);
}

void mont_subtract_avx512(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    const __m512i mv = _mm512_set1_epi64(m);
    const __m512i zero = _mm512_setzero_si512();
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i d = _mm512_sub_epi64(load(a + j), load(b + j));
        store(out + j, _mm512_mask_add_epi64(d, _mm512_cmplt_epi64_mask(d, zero), d, mv));
    }
    if (j < n) mont_subtract_portable(a + j, b + j, out + j, m, n - j);
}

void mont_sub_reduce_2q_to_q_avx512(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q,
                                    int64_t n) {
    const __m512i tq = _mm512_set1_epi64(two_q);
    const __m512i qv = _mm512_set1_epi64(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        store(out + j, sub_if_ge_signed(lazy_difference(load(a + j), load(b + j), tq), qv));
    if (j < n) mont_sub_reduce_2q_to_q_portable(a + j, b + j, out + j, two_q, q, n - j);
}

void make_unsigned_reduce_2q_to_q_avx512(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    const __m512i qv = _mm512_set1_epi64(q);
    const __m512i zero = _mm512_setzero_si512();
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = load(in + j);
        const __mmask8 negative = _mm512_cmplt_epi64_mask(v, zero);
        const __m512i reduced = sub_if_ge_signed(v, qv);
        store(out + j, _mm512_mask_add_epi64(reduced, negative, v, qv));
    }
    if (j < n) make_unsigned_reduce_2q_to_q_portable(in + j, out + j, q, n - j);
}

void mont_enter_add_reduce_2q_to_q_avx512(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q,
                                          int64_t q_prime, int64_t n) {
    if (c < 0 || c >= (int64_t{1} << 61)) {
        mont_enter_add_reduce_2q_to_q_portable(in, acc, c, two_q, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime));
    const __m512i limit = _mm512_set1_epi64(int64_t{1} << 62);
    const __m512i qv = _mm512_set1_epi64(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = load(in + j);
        if (_mm512_cmpge_epu64_mask(v, limit) != 0) {
            mont_enter_add_reduce_2q_to_q_portable(in + j, acc + j, c, two_q, q, q_prime, kLanes);
            continue;
        }
        const __m512i sum = _mm512_add_epi64(mont(v, f, m), load(acc + j));
        store(acc + j, sub_if_ge_signed(sub_if_ge_signed(sum, m.two_q), qv));
    }
    if (j < n) mont_enter_add_reduce_2q_to_q_portable(in + j, acc + j, c, two_q, q, q_prime, n - j);
}

namespace {

template <bool Reduce>
void sub_enter(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k, int64_t n) {
    const int64_t c = k.c, two_q = k.two_q, q = k.q, q_prime = k.q_prime;
    const auto portable = Reduce ? mont_sub_enter_reduce_2q_to_q_portable : mont_sub_enter_portable;
    if (c < 0 || c >= (int64_t{1} << 61)) {
        portable(a, b, out, k, n);
        return;
    }
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime));
    const __m512i limit = _mm512_set1_epi64(int64_t{1} << 62);
    const __m512i qv = _mm512_set1_epi64(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i d = lazy_difference(load(a + j), load(b + j), m.two_q);
        if (_mm512_cmpge_epu64_mask(d, limit) != 0) {
            portable(a + j, b + j, out + j, k, kLanes);
            continue;
        }
        const __m512i p = mont(d, f, m);
        store(out + j, Reduce ? sub_if_ge_signed(p, qv) : p);
    }
    if (j < n) portable(a + j, b + j, out + j, k, n - j);
}

}  // namespace

void mont_sub_enter_avx512(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k, int64_t n) {
    sub_enter<false>(a, b, out, k, n);
}

void mont_sub_enter_reduce_2q_to_q_avx512(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k,
                                          int64_t n) {
    sub_enter<true>(a, b, out, k, n);
}

}  // namespace ostrel::fhe::kernel_paths
