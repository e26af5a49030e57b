// AVX-512 (F + DQ) bodies of the GL row transforms' inner loops, eight words at a time, with the exact
// Montgomery reduction of avx512_common.h: every word equals the portable result. This file includes
// nothing that could emit shared inline code built for AVX-512.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The tests' emulation build (tests/cpp/kernels/avx512_emulation.h) compiles this file for any x86-64 CPU.
#ifndef OSTREL_AVX512_EMULATION
#pragma GCC target("avx512f,avx512dq")
#endif

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx512_common.h"
#include "ostrel/kernels/gl_transform_paths.h"

namespace ostrel::fhe::gl_paths {

namespace {

using namespace avx512;

// For eight lanes, n = 21 gives 16, and n = 5 gives 0, which leaves the whole row to the caller's
// loop.
inline int64_t vector_words(int64_t n) { return n - n % kLanes; }

// a - b, plus 2q when a < b (inputs in [0, 2q)).
inline __m512i sub_lazy(__m512i a, __m512i b, const Modulus& m) {
    const __m512i d = _mm512_sub_epi64(a, b);
    // The mask picks the lanes whose difference went below zero; the others keep d as it is. With
    // 2q = 10, a = 3 and b = 7 give d = -4 and then 6.
    return _mm512_mask_add_epi64(d, _mm512_cmplt_epu64_mask(a, b), d, m.two_q);
}

}  // namespace

int64_t ct_rows_avx512(int64_t* x, int64_t* y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(two_q, q, q_prime);
    // One twiddle serves the whole row, so its factor is prepared once, outside the loop.
    const Factor f = broadcast_factor(static_cast<uint64_t>(w), static_cast<uint64_t>(q_prime));
    const int64_t end = vector_words(n);
    for (int64_t k = 0; k < end; k += kLanes) {
        // Both results need the old x word, so it is held here before the first store overwrites
        // it.
        const __m512i a = load(x + k);
        const __m512i t = mont(load(y + k), f, m);
        store(x + k, reduce_once(_mm512_add_epi64(a, t), m.two_q));
        // Adding 2q before taking t away keeps the value above zero and below 4q, so a single
        // conditional subtraction brings it back into [0, 2q). With 2q = 10, a = 3 and t = 7 the
        // steps are 13, 6, and 6 stays.
        store(y + k, reduce_once(_mm512_sub_epi64(_mm512_add_epi64(a, m.two_q), t), m.two_q));
    }
    return end;
}

int64_t gs_rows_avx512(int64_t* x, int64_t* y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(w), static_cast<uint64_t>(q_prime));
    const int64_t end = vector_words(n);
    for (int64_t k = 0; k < end; k += kLanes) {
        const __m512i a = load(x + k);
        // Both words are read before either store, since the sum and the difference each need the
        // old pair.
        const __m512i b = load(y + k);
        store(x + k, reduce_once(_mm512_add_epi64(a, b), m.two_q));
        // The twiddle multiplies the difference, after the subtraction, whereas ct_rows_avx512
        // multiplies y first. sub_lazy hands the product an operand that is already in [0, 2q).
        store(y + k, mont(sub_lazy(a, b, m), f, m));
    }
    return end;
}

int64_t scale_row_avx512(int64_t* v, int64_t c, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q_prime));
    const int64_t end = vector_words(n);
    for (int64_t k = 0; k < end; k += kLanes) store(v + k, mont(load(v + k), f, m));
    return end;
}

int64_t rader_first_avx512(const int64_t* x, const int64_t* y, RowPair uv, int64_t* S, int64_t w, const RowModulus& mod,
                           int64_t n) {
    int64_t* u = uv.row0;
    int64_t* v = uv.row1;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(w), static_cast<uint64_t>(q_prime));
    const int64_t end = vector_words(n);
    for (int64_t k = 0; k < end; k += kLanes) {
        const __m512i a = load(x + k);
        const __m512i b = load(y + k);
        const __m512i sum = reduce_once(_mm512_add_epi64(a, b), m.two_q);
        store(u + k, sum);
        // S carries over between calls: the caller seeds it with row 0 and passes each pair of the
        // other rows once, so after L/2 calls it holds the sum of all L + 1 rows. Both terms are
        // below 2q, so one reduction per step is enough.
        store(S + k, reduce_once(_mm512_add_epi64(load(S + k), sum), m.two_q));
        store(v + k, mont(sub_lazy(a, b, m), f, m));
    }
    return end;
}

int64_t rader_last_dif_avx512(RowPair uv, int64_t fu, int64_t fv, const RowModulus& mod, int64_t n) {
    int64_t* u = uv.row0;
    int64_t* v = uv.row1;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor gu = broadcast_factor(static_cast<uint64_t>(fu), static_cast<uint64_t>(q_prime));
    // The caller has already multiplied the stage twiddle into fv, so the difference needs one
    // product here instead of two.
    const Factor gv = broadcast_factor(static_cast<uint64_t>(fv), static_cast<uint64_t>(q_prime));
    const int64_t end = vector_words(n);
    for (int64_t k = 0; k < end; k += kLanes) {
        const __m512i a = load(u + k);
        const __m512i b = load(v + k);
        // The sum can come close to 4q, so it is reduced before the product, as in the portable
        // loop; otherwise the resulting word could differ from the portable one.
        store(u + k, mont(reduce_once(_mm512_add_epi64(a, b), m.two_q), gu, m));
        store(v + k, mont(sub_lazy(a, b, m), gv, m));
    }
    return end;
}

int64_t rader_last_dit_avx512(const int64_t* x, const int64_t* y, const int64_t* r0, RowPair out, int64_t w,
                              const RowModulus& mod, int64_t n) {
    int64_t* out_x = out.row0;
    int64_t* out_y = out.row1;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const Modulus m = make_modulus(two_q, q, q_prime);
    const Factor f = broadcast_factor(static_cast<uint64_t>(w), static_cast<uint64_t>(q_prime));
    const int64_t end = vector_words(n);
    for (int64_t k = 0; k < end; k += kLanes) {
        const __m512i a = load(x + k);
        const __m512i t = mont(load(y + k), f, m);
        // Row 0 is added again in every call of the stage, so r0 must not be one of the two output
        // rows.
        const __m512i r = load(r0 + k);
        // This inner reduction is needed although another follows: r + a + t can approach 6q,
        // which one subtraction of 2q would not bring below 2q. With 2q = 10, a = 9, t = 8 and r =
        // 7, s is 7 and out_x becomes 14 - 10 = 4.
        const __m512i s = reduce_once(_mm512_add_epi64(a, t), m.two_q);
        const __m512i d = reduce_once(_mm512_sub_epi64(_mm512_add_epi64(a, m.two_q), t), m.two_q);
        store(out_x + k, reduce_once(_mm512_add_epi64(r, s), m.two_q));
        // For the same numbers d is 9 + 10 - 8 = 11, reduced to 1, and out_y is 8 with nothing to
        // subtract.
        store(out_y + k, reduce_once(_mm512_add_epi64(r, d), m.two_q));
    }
    return end;
}

}  // namespace ostrel::fhe::gl_paths
