// AVX2 body of the signed scatter of an automorphism: the products and their reduction four words a step,
// then the scattered stores one word at a time in index order (AVX2 has no scatter), so that even repeated
// indices leave the words of the portable loop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx2")

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/automorphism.h"

namespace ostrel::fhe::automorphism_paths {

void rotate_polynomial_unsigned_avx2(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                     int64_t n) {
    const __m256i q_lanes = _mm256_set1_epi64x(q);
    const __m256i below_q = _mm256_set1_epi64x(q - 1);
    const __m256i zero = _mm256_setzero_si256();
    alignas(32) int64_t words[4];
    const int64_t whole = n - n % 4;
    for (int64_t i = 0; i < whole; i += 4) {
        const __m256i s = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sign + i)));
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // The 64-bit product of the portable loop, from 32-bit pieces; then + q below zero, - q from q.
        const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(s, _mm256_srli_epi64(x, 32)),
                                               _mm256_mul_epu32(_mm256_srli_epi64(s, 32), x));
        __m256i v = _mm256_add_epi64(_mm256_mul_epu32(s, x), _mm256_slli_epi64(cross, 32));
        const __m256i negative = _mm256_cmpgt_epi64(zero, v);
        const __m256i high = _mm256_cmpgt_epi64(v, below_q);
        v = _mm256_add_epi64(v, _mm256_and_si256(negative, q_lanes));
        v = _mm256_sub_epi64(v, _mm256_and_si256(high, q_lanes));
        _mm256_store_si256(reinterpret_cast<__m256i*>(words), v);
        for (int k = 0; k < 4; ++k) out[index[i + k]] = words[k];
    }
    if (whole < n) rotate_polynomial_unsigned_portable(in + whole, out, index + whole, sign + whole, q, n - whole);
}

}  // namespace ostrel::fhe::automorphism_paths
