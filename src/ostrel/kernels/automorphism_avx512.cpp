// AVX-512 (F + DQ) body of the signed scatter of an automorphism: eight words a step, scattered in lane
// order, so that even repeated indices leave the words of the portable loop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The tests' emulation build (tests/cpp/kernels/avx512_emulation.h) compiles this file for any x86-64 CPU.
#ifndef OSTREL_AVX512_EMULATION
#pragma GCC target("avx512f,avx512dq")
#endif

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/automorphism.h"

namespace ostrel::fhe::automorphism_paths {

void rotate_polynomial_unsigned_avx512(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                       int64_t n) {
    const __m512i q_lanes = _mm512_set1_epi64(q);
    const __m512i zero = _mm512_setzero_si512();
    const int64_t whole = n - n % 8;
    for (int64_t i = 0; i < whole; i += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sign + i));
        const __m256i to = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + i));
        // The 64-bit product of the portable loop; then + q below zero, - q from q.
        __m512i v = _mm512_mullo_epi64(_mm512_cvtepi32_epi64(s), _mm512_loadu_si512(in + i));
        const __mmask8 negative = _mm512_cmplt_epi64_mask(v, zero);
        const __mmask8 high = _mm512_cmpge_epi64_mask(v, q_lanes);
        v = _mm512_mask_add_epi64(v, negative, v, q_lanes);
        v = _mm512_mask_sub_epi64(v, high, v, q_lanes);
        _mm512_i32scatter_epi64(out, to, v, 8);
    }
    if (whole < n) rotate_polynomial_unsigned_portable(in + whole, out, index + whole, sign + whole, q, n - whole);
}

}  // namespace ostrel::fhe::automorphism_paths
