// An emulation of every AVX-512 (F, DQ, IFMA) instruction the kernels' AVX-512 and IFMA bodies use, in
// plain C++ over eight lanes, so that those bodies run on any x86-64 CPU: the tests' emulation build
// (tests/cpp/CMakeLists.txt) compiles the same source files a second time with this header forced in
// ahead of them, and their bodies are then checked word for word against the portable ones whatever the
// machine. Each definition follows the instruction's own description, exactly: the 52-bit multiply-adds
// from 128-bit products, the embedded roundings under their own mode (exceptions suppressed where the
// instruction says so), the conversions in the thread's current mode, the masked load reading only the
// lanes it loads, the scatter writing in lane order.
//
// It defines OSTREL_AVX512_EMULATION, which keeps those files from setting their AVX-512 target, and renames
// their bodies to <name>_emulated, so that one test binary holds both builds (emulated_bodies.h declares
// them for the tests).
//
// The vector types stay the compiler's own (generic vectors the compiler lowers to the instructions it may
// use); only the intrinsics are replaced. A file that includes it compiles with -Wno-psabi: the warning only
// notes that such vectors pass differently from AVX-512 code's.
#pragma once

#define OSTREL_AVX512_EMULATION 1

#include <immintrin.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrel::fhe::avx512_emulation {

using U64 = __v8du;
using I64 = __v8di;
using U32 = __v16su;
using F64 = __v8df;
constexpr int kLanes = 8;

inline __m512i mm512_setzero_si512() { return __m512i{0, 0, 0, 0, 0, 0, 0, 0}; }
inline __m512i mm512_set1_epi64(long long a) { return __m512i{a, a, a, a, a, a, a, a}; }
inline __m512i mm512_setr_epi64(long long e0, long long e1, long long e2, long long e3, long long e4, long long e5,
                                long long e6, long long e7) {
    return __m512i{e0, e1, e2, e3, e4, e5, e6, e7};
}
inline __m512i mm512_set1_epi32(int a) {
    const auto u = static_cast<unsigned>(a);
    return (__m512i)U32{u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u};
}
inline __m512d mm512_set1_pd(double a) { return __m512d{a, a, a, a, a, a, a, a}; }

inline __m512i mm512_loadu_si512(const void* p) {
    __m512i r;
    std::memcpy(&r, p, sizeof(r));
    return r;
}
inline void mm512_storeu_si512(void* p, __m512i a) { std::memcpy(p, &a, sizeof(a)); }
// Only the loaded lanes are read: the others may lie past the end of an array.
inline __m512i mm512_maskz_loadu_epi64(__mmask8 k, const void* p) {
    U64 r{};
    for (int i = 0; i < kLanes; ++i)
        if ((k >> i) & 1) std::memcpy(&r[i], static_cast<const char*>(p) + 8 * i, 8);
    return (__m512i)r;
}
inline __m256i mm256_loadu_si256(const void* p) {
    __m256i r;
    std::memcpy(&r, p, sizeof(r));
    return r;
}

// Lane by lane: the lanes of a and b as unsigned words, the result as f of them.
template <class F>
inline __m512i lanes64(__m512i a, __m512i b, F f) {
    const U64 x = (U64)a, y = (U64)b;
    U64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = f(x[i], y[i]);
    return (__m512i)r;
}
template <class F>
inline __mmask8 mask64(__m512i a, __m512i b, F f) {
    const U64 x = (U64)a, y = (U64)b;
    unsigned k = 0;
    for (int i = 0; i < kLanes; ++i) k |= static_cast<unsigned>(f(x[i], y[i])) << i;
    return static_cast<__mmask8>(k);
}
inline __m512i blend(__mmask8 k, __m512i a, __m512i b) {
    const U64 x = (U64)a, y = (U64)b;
    U64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = ((k >> i) & 1) ? y[i] : x[i];
    return (__m512i)r;
}

inline __m512i mm512_add_epi64(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return x + y; });
}
inline __m512i mm512_sub_epi64(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return x - y; });
}
inline __m512i mm512_and_si512(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return x & y; });
}
inline __m512i mm512_xor_si512(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return x ^ y; });
}
inline __m512i mm512_mullo_epi64(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return x * y; });
}
inline __m512i mm512_mul_epu32(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return (x & 0xffffffffU) * (y & 0xffffffffU); });
}
inline __m512i mm512_min_epu64(__m512i a, __m512i b) {
    return lanes64(a, b, [](uint64_t x, uint64_t y) { return x < y ? x : y; });
}
inline __m512i mm512_mask_add_epi64(__m512i src, __mmask8 k, __m512i a, __m512i b) {
    return blend(k, src, mm512_add_epi64(a, b));
}
inline __m512i mm512_mask_sub_epi64(__m512i src, __mmask8 k, __m512i a, __m512i b) {
    return blend(k, src, mm512_sub_epi64(a, b));
}
// Counts from 64 clear the lanes.
inline __m512i mm512_srli_epi64(__m512i a, unsigned count) {
    return lanes64(a, a, [count](uint64_t x, uint64_t) { return count < 64 ? x >> count : 0; });
}
inline __m512i mm512_slli_epi64(__m512i a, unsigned count) {
    return lanes64(a, a, [count](uint64_t x, uint64_t) { return count < 64 ? x << count : 0; });
}

inline __mmask8 mm512_cmpeq_epu64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return x == y; });
}
inline __mmask8 mm512_cmplt_epu64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return x < y; });
}
inline __mmask8 mm512_cmple_epu64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return x <= y; });
}
inline __mmask8 mm512_cmpge_epu64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return x >= y; });
}
inline __mmask8 mm512_cmplt_epi64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return static_cast<int64_t>(x) < static_cast<int64_t>(y); });
}
inline __mmask8 mm512_cmpge_epi64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return static_cast<int64_t>(x) >= static_cast<int64_t>(y); });
}
inline __mmask8 mm512_test_epi64_mask(__m512i a, __m512i b) {
    return mask64(a, b, [](uint64_t x, uint64_t y) { return (x & y) != 0; });
}

// 32-bit lanes.
inline __m512i mm512_add_epi32(__m512i a, __m512i b) { return (__m512i)((U32)a + (U32)b); }
inline __m512i mm512_rol_epi32(__m512i a, int count) {
    const unsigned s = static_cast<unsigned>(count) & 31;
    const U32 x = (U32)a;
    U32 r;
    for (int i = 0; i < 16; ++i) r[i] = s == 0 ? x[i] : (x[i] << s) | (x[i] >> (32 - s));
    return (__m512i)r;
}
// Within each 128-bit lane, dword j takes dword (imm >> 2j) & 3 of that lane; lanes outside k are zero.
inline __m512i mm512_maskz_shuffle_epi32(__mmask16 k, __m512i a, int imm) {
    const U32 x = (U32)a;
    U32 r;
    for (int i = 0; i < 16; ++i) {
        const int from = (i & ~3) | ((imm >> (2 * (i & 3))) & 3);
        r[i] = ((k >> i) & 1) ? x[from] : 0;
    }
    return (__m512i)r;
}

// Permutations of the 64-bit lanes.
inline __m512i mm512_permutexvar_epi64(__m512i index, __m512i a) {
    const U64 x = (U64)a, idx = (U64)index;
    U64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = x[idx[i] & 7];
    return (__m512i)r;
}
inline __m512i mm512_permutex2var_epi64(__m512i a, __m512i index, __m512i b) {
    const U64 x = (U64)a, y = (U64)b, idx = (U64)index;
    U64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = (idx[i] & 8) ? y[idx[i] & 7] : x[idx[i] & 7];
    return (__m512i)r;
}
// 128-bit blocks 0 and 1 from a, 2 and 3 from b, each chosen by two bits of imm.
inline __m512i mm512_shuffle_i64x2(__m512i a, __m512i b, int imm) {
    const U64 x = (U64)a, y = (U64)b;
    U64 r;
    for (int block = 0; block < 4; ++block) {
        const U64& from = block < 2 ? x : y;
        const int pick = (imm >> (2 * block)) & 3;
        r[2 * block] = from[2 * pick];
        r[2 * block + 1] = from[2 * pick + 1];
    }
    return (__m512i)r;
}
inline __m512i mm512_unpacklo_epi64(__m512i a, __m512i b) {
    const U64 x = (U64)a, y = (U64)b;
    return (__m512i)U64{x[0], y[0], x[2], y[2], x[4], y[4], x[6], y[6]};
}
inline __m512i mm512_unpackhi_epi64(__m512i a, __m512i b) {
    const U64 x = (U64)a, y = (U64)b;
    return (__m512i)U64{x[1], y[1], x[3], y[3], x[5], y[5], x[7], y[7]};
}

inline __m512i mm512_cvtepi32_epi64(__m256i a) {
    const __v8si x = (__v8si)a;
    I64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = x[i];
    return (__m512i)r;
}
// Lane i to base + index[i] scale, in lane order: of lanes with one address the last one's word stays.
inline void mm512_i32scatter_epi64(void* base, __m256i index, __m512i a, int scale) {
    const __v8si idx = (__v8si)index;
    const U64 x = (U64)a;
    for (int i = 0; i < kLanes; ++i) std::memcpy(static_cast<char*>(base) + int64_t{idx[i]} * scale, &x[i], 8);
}

// The 52-bit multiply-adds: a plus the low or the high 52 bits of the 104-bit product of the low 52 bits
// of b and c.
constexpr uint64_t kLow52 = (uint64_t{1} << 52) - 1;
inline unsigned __int128 product52(uint64_t x, uint64_t y) {
    return static_cast<unsigned __int128>(x & kLow52) * (y & kLow52);
}
inline __m512i mm512_madd52lo_epu64(__m512i a, __m512i b, __m512i c) {
    const U64 x = (U64)b, y = (U64)c;
    U64 r = (U64)a;
    for (int i = 0; i < kLanes; ++i) r[i] += static_cast<uint64_t>(product52(x[i], y[i])) & kLow52;
    return (__m512i)r;
}
inline __m512i mm512_madd52hi_epu64(__m512i a, __m512i b, __m512i c) {
    const U64 x = (U64)b, y = (U64)c;
    U64 r = (U64)a;
    for (int i = 0; i < kLanes; ++i) r[i] += static_cast<uint64_t>(product52(x[i], y[i]) >> 52);
    return (__m512i)r;
}

// Double precision, in the thread's rounding mode unless the instruction names one.
template <class F>
inline __m512d lanes_pd(__m512d a, __m512d b, F f) {
    F64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = f(a[i], b[i]);
    return r;
}
inline __m512d mm512_add_pd(__m512d a, __m512d b) {
    return lanes_pd(a, b, [](double x, double y) { return x + y; });
}
inline __m512d mm512_sub_pd(__m512d a, __m512d b) {
    return lanes_pd(a, b, [](double x, double y) { return x - y; });
}
// The second operand when either is NaN or both are zeros, as the instruction does.
inline __m512d mm512_min_pd(__m512d a, __m512d b) {
    return lanes_pd(a, b, [](double x, double y) { return x < y ? x : y; });
}
inline __m512d mm512_mask_add_pd(__m512d src, __mmask8 k, __m512d a, __m512d b) {
    F64 r = src;
    for (int i = 0; i < kLanes; ++i)
        if ((k >> i) & 1) r[i] = a[i] + b[i];
    return r;
}
inline __m512d mm512_mask_sub_pd(__m512d src, __mmask8 k, __m512d a, __m512d b) {
    F64 r = src;
    for (int i = 0; i < kLanes; ++i)
        if ((k >> i) & 1) r[i] = a[i] - b[i];
    return r;
}
// Fused: one rounding of the exact a b - c and -(a b) + c.
inline __m512d mm512_fmsub_pd(__m512d a, __m512d b, __m512d c) {
    F64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = std::fma(a[i], b[i], -c[i]);
    return r;
}
inline __m512d mm512_fnmadd_pd(__m512d a, __m512d b, __m512d c) {
    F64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = std::fma(-a[i], b[i], c[i]);
    return r;
}

// The predicates of _mm512_cmp_pd_mask (the low four bits; the fifth only chooses whether a quiet NaN
// signals).
inline bool compare(double x, double y, int predicate) {
    const bool unordered = std::isnan(x) || std::isnan(y);
    switch (predicate & 15) {
        case _CMP_EQ_OQ: return !unordered && x == y;
        case _CMP_LT_OS: return !unordered && x < y;
        case _CMP_LE_OS: return !unordered && x <= y;
        case _CMP_UNORD_Q: return unordered;
        case _CMP_NEQ_UQ: return unordered || x != y;
        case _CMP_NLT_US: return unordered || !(x < y);
        case _CMP_NLE_US: return unordered || !(x <= y);
        case _CMP_ORD_Q: return !unordered;
        case _CMP_EQ_UQ: return unordered || x == y;
        case _CMP_NGE_US: return unordered || !(x >= y);
        case _CMP_NGT_US: return unordered || !(x > y);
        case _CMP_FALSE_OQ: return false;
        case _CMP_NEQ_OQ: return !unordered && x != y;
        case _CMP_GE_OS: return !unordered && x >= y;
        case _CMP_GT_OS: return !unordered && x > y;
        default: return true;  // _CMP_TRUE_UQ
    }
}
inline __mmask8 mm512_cmp_pd_mask(__m512d a, __m512d b, int predicate) {
    unsigned k = 0;
    for (int i = 0; i < kLanes; ++i) k |= static_cast<unsigned>(compare(a[i], b[i], predicate)) << i;
    return static_cast<__mmask8>(k);
}

// f() under the rounding of an instruction's rounding operand: its mode (nearest, down, up, toward zero),
// or the thread's with _MM_FROUND_CUR_DIRECTION. The thread's environment is restored after, with the
// exceptions f raised dropped under _MM_FROUND_NO_EXC and kept otherwise. The empty asm statements keep
// the compiler from moving the arithmetic across the mode changes (it assumes one mode without
// -frounding-math).
template <class F>
inline __m512d with_rounding(int rounding, F f) {
    if (rounding & _MM_FROUND_CUR_DIRECTION) return f();
    static constexpr int kModes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    std::fenv_t saved;
    std::fegetenv(&saved);
    std::fesetround(kModes[rounding & 3]);
    asm volatile("" ::: "memory");
    __m512d r = f();
    asm volatile("" : "+m"(r)::"memory");
    if (rounding & _MM_FROUND_NO_EXC)
        std::fesetenv(&saved);
    else
        std::feupdateenv(&saved);
    return r;
}
inline __m512d mm512_mul_round_pd(__m512d a, __m512d b, int rounding) {
    return with_rounding(rounding, [&] {
        F64 x = a, y = b;
        asm volatile("" : "+m"(x), "+m"(y)::"memory");
        F64 r;
        for (int i = 0; i < kLanes; ++i) r[i] = x[i] * y[i];
        return (__m512d)r;
    });
}
inline __m512d mm512_fmadd_round_pd(__m512d a, __m512d b, __m512d c, int rounding) {
    return with_rounding(rounding, [&] {
        F64 x = a, y = b, z = c;
        asm volatile("" : "+m"(x), "+m"(y), "+m"(z)::"memory");
        F64 r;
        for (int i = 0; i < kLanes; ++i) r[i] = std::fma(x[i], y[i], z[i]);
        return (__m512d)r;
    });
}

// Conversions in the thread's rounding mode; a double outside the 64-bit range (or NaN) gives the
// instruction's "integer indefinite", the lowest word.
inline __m512d mm512_cvtepi64_pd(__m512i a) {
    const I64 x = (I64)a;
    F64 r;
    for (int i = 0; i < kLanes; ++i) r[i] = static_cast<double>(x[i]);
    return r;
}
inline __m512i mm512_cvtpd_epi64(__m512d a) {
    I64 r;
    for (int i = 0; i < kLanes; ++i) {
        const double t = std::nearbyint(a[i]);
        r[i] = t >= -0x1p63 && t < 0x1p63 ? static_cast<int64_t>(t) : INT64_MIN;
    }
    return (__m512i)r;
}

}  // namespace ostrel::fhe::avx512_emulation

// The intrinsics' names to the definitions above (some are macros in the compiler's headers without
// optimisation).

#undef _mm512_setzero_si512
#undef _mm512_set1_epi64
#undef _mm512_setr_epi64
#undef _mm512_set1_epi32
#undef _mm512_set1_pd
#undef _mm512_loadu_si512
#undef _mm512_load_si512
#undef _mm512_storeu_si512
#undef _mm512_store_si512
#undef _mm512_maskz_loadu_epi64
#undef _mm256_loadu_si256
#undef _mm512_add_epi64
#undef _mm512_sub_epi64
#undef _mm512_and_si512
#undef _mm512_xor_si512
#undef _mm512_mullo_epi64
#undef _mm512_mul_epu32
#undef _mm512_min_epu64
#undef _mm512_mask_add_epi64
#undef _mm512_mask_sub_epi64
#undef _mm512_srli_epi64
#undef _mm512_slli_epi64
#undef _mm512_cmpeq_epu64_mask
#undef _mm512_cmplt_epu64_mask
#undef _mm512_cmple_epu64_mask
#undef _mm512_cmpge_epu64_mask
#undef _mm512_cmplt_epi64_mask
#undef _mm512_cmpge_epi64_mask
#undef _mm512_test_epi64_mask
#undef _mm512_add_epi32
#undef _mm512_rol_epi32
#undef _mm512_maskz_shuffle_epi32
#undef _mm512_permutexvar_epi64
#undef _mm512_permutex2var_epi64
#undef _mm512_shuffle_i64x2
#undef _mm512_unpacklo_epi64
#undef _mm512_unpackhi_epi64
#undef _mm512_cvtepi32_epi64
#undef _mm512_i32scatter_epi64
#undef _mm512_madd52lo_epu64
#undef _mm512_madd52hi_epu64
#undef _mm512_add_pd
#undef _mm512_sub_pd
#undef _mm512_min_pd
#undef _mm512_mask_add_pd
#undef _mm512_mask_sub_pd
#undef _mm512_fmsub_pd
#undef _mm512_fnmadd_pd
#undef _mm512_cmp_pd_mask
#undef _mm512_mul_round_pd
#undef _mm512_fmadd_round_pd
#undef _mm512_cvtepi64_pd
#undef _mm512_cvtpd_epi64

#define _mm512_setzero_si512 ::ostrel::fhe::avx512_emulation::mm512_setzero_si512
#define _mm512_set1_epi64 ::ostrel::fhe::avx512_emulation::mm512_set1_epi64
#define _mm512_setr_epi64 ::ostrel::fhe::avx512_emulation::mm512_setr_epi64
#define _mm512_set1_epi32 ::ostrel::fhe::avx512_emulation::mm512_set1_epi32
#define _mm512_set1_pd ::ostrel::fhe::avx512_emulation::mm512_set1_pd
#define _mm512_loadu_si512 ::ostrel::fhe::avx512_emulation::mm512_loadu_si512
#define _mm512_load_si512 ::ostrel::fhe::avx512_emulation::mm512_loadu_si512
#define _mm512_storeu_si512 ::ostrel::fhe::avx512_emulation::mm512_storeu_si512
#define _mm512_store_si512 ::ostrel::fhe::avx512_emulation::mm512_storeu_si512
#define _mm512_maskz_loadu_epi64 ::ostrel::fhe::avx512_emulation::mm512_maskz_loadu_epi64
#define _mm256_loadu_si256 ::ostrel::fhe::avx512_emulation::mm256_loadu_si256
#define _mm512_add_epi64 ::ostrel::fhe::avx512_emulation::mm512_add_epi64
#define _mm512_sub_epi64 ::ostrel::fhe::avx512_emulation::mm512_sub_epi64
#define _mm512_and_si512 ::ostrel::fhe::avx512_emulation::mm512_and_si512
#define _mm512_xor_si512 ::ostrel::fhe::avx512_emulation::mm512_xor_si512
#define _mm512_mullo_epi64 ::ostrel::fhe::avx512_emulation::mm512_mullo_epi64
#define _mm512_mul_epu32 ::ostrel::fhe::avx512_emulation::mm512_mul_epu32
#define _mm512_min_epu64 ::ostrel::fhe::avx512_emulation::mm512_min_epu64
#define _mm512_mask_add_epi64 ::ostrel::fhe::avx512_emulation::mm512_mask_add_epi64
#define _mm512_mask_sub_epi64 ::ostrel::fhe::avx512_emulation::mm512_mask_sub_epi64
#define _mm512_srli_epi64 ::ostrel::fhe::avx512_emulation::mm512_srli_epi64
#define _mm512_slli_epi64 ::ostrel::fhe::avx512_emulation::mm512_slli_epi64
#define _mm512_cmpeq_epu64_mask ::ostrel::fhe::avx512_emulation::mm512_cmpeq_epu64_mask
#define _mm512_cmplt_epu64_mask ::ostrel::fhe::avx512_emulation::mm512_cmplt_epu64_mask
#define _mm512_cmple_epu64_mask ::ostrel::fhe::avx512_emulation::mm512_cmple_epu64_mask
#define _mm512_cmpge_epu64_mask ::ostrel::fhe::avx512_emulation::mm512_cmpge_epu64_mask
#define _mm512_cmplt_epi64_mask ::ostrel::fhe::avx512_emulation::mm512_cmplt_epi64_mask
#define _mm512_cmpge_epi64_mask ::ostrel::fhe::avx512_emulation::mm512_cmpge_epi64_mask
#define _mm512_test_epi64_mask ::ostrel::fhe::avx512_emulation::mm512_test_epi64_mask
#define _mm512_add_epi32 ::ostrel::fhe::avx512_emulation::mm512_add_epi32
#define _mm512_rol_epi32 ::ostrel::fhe::avx512_emulation::mm512_rol_epi32
#define _mm512_maskz_shuffle_epi32 ::ostrel::fhe::avx512_emulation::mm512_maskz_shuffle_epi32
#define _mm512_permutexvar_epi64 ::ostrel::fhe::avx512_emulation::mm512_permutexvar_epi64
#define _mm512_permutex2var_epi64 ::ostrel::fhe::avx512_emulation::mm512_permutex2var_epi64
#define _mm512_shuffle_i64x2 ::ostrel::fhe::avx512_emulation::mm512_shuffle_i64x2
#define _mm512_unpacklo_epi64 ::ostrel::fhe::avx512_emulation::mm512_unpacklo_epi64
#define _mm512_unpackhi_epi64 ::ostrel::fhe::avx512_emulation::mm512_unpackhi_epi64
#define _mm512_cvtepi32_epi64 ::ostrel::fhe::avx512_emulation::mm512_cvtepi32_epi64
#define _mm512_i32scatter_epi64 ::ostrel::fhe::avx512_emulation::mm512_i32scatter_epi64
#define _mm512_madd52lo_epu64 ::ostrel::fhe::avx512_emulation::mm512_madd52lo_epu64
#define _mm512_madd52hi_epu64 ::ostrel::fhe::avx512_emulation::mm512_madd52hi_epu64
#define _mm512_add_pd ::ostrel::fhe::avx512_emulation::mm512_add_pd
#define _mm512_sub_pd ::ostrel::fhe::avx512_emulation::mm512_sub_pd
#define _mm512_min_pd ::ostrel::fhe::avx512_emulation::mm512_min_pd
#define _mm512_mask_add_pd ::ostrel::fhe::avx512_emulation::mm512_mask_add_pd
#define _mm512_mask_sub_pd ::ostrel::fhe::avx512_emulation::mm512_mask_sub_pd
#define _mm512_fmsub_pd ::ostrel::fhe::avx512_emulation::mm512_fmsub_pd
#define _mm512_fnmadd_pd ::ostrel::fhe::avx512_emulation::mm512_fnmadd_pd
#define _mm512_cmp_pd_mask ::ostrel::fhe::avx512_emulation::mm512_cmp_pd_mask
#define _mm512_mul_round_pd ::ostrel::fhe::avx512_emulation::mm512_mul_round_pd
#define _mm512_fmadd_round_pd ::ostrel::fhe::avx512_emulation::mm512_fmadd_round_pd
#define _mm512_cvtepi64_pd ::ostrel::fhe::avx512_emulation::mm512_cvtepi64_pd
#define _mm512_cvtpd_epi64 ::ostrel::fhe::avx512_emulation::mm512_cvtpd_epi64

// The bodies' names in this build (tests/cpp/CMakeLists.txt checks that the build defines no other).
#define forward_ntt_avx512 forward_ntt_avx512_emulated
#define inverse_ntt_avx512 inverse_ntt_avx512_emulated
#define mont_mult_avx512 mont_mult_avx512_emulated
#define mont_enter_avx512 mont_enter_avx512_emulated
#define mont_enter_exit_avx512 mont_enter_exit_avx512_emulated
#define magnitude_residues_avx512 magnitude_residues_avx512_emulated
#define wide_magnitude_residues_avx512 wide_magnitude_residues_avx512_emulated
#define chacha20_blocks_avx512 chacha20_blocks_avx512_emulated
#define mont_mult_add_avx512 mont_mult_add_avx512_emulated
#define mont_enter_add_avx512 mont_enter_add_avx512_emulated
#define mont_add_reduce_2q_to_q_avx512 mont_add_reduce_2q_to_q_avx512_emulated
#define reduce_2q_to_q_avx512 reduce_2q_to_q_avx512_emulated
#define mont_add_avx512 mont_add_avx512_emulated
#define mont_subtract_avx512 mont_subtract_avx512_emulated
#define mont_sub_reduce_2q_to_q_avx512 mont_sub_reduce_2q_to_q_avx512_emulated
#define make_unsigned_reduce_2q_to_q_avx512 make_unsigned_reduce_2q_to_q_avx512_emulated
#define mont_enter_add_reduce_2q_to_q_avx512 mont_enter_add_reduce_2q_to_q_avx512_emulated
#define mont_sub_enter_avx512 mont_sub_enter_avx512_emulated
#define mont_sub_enter_reduce_2q_to_q_avx512 mont_sub_enter_reduce_2q_to_q_avx512_emulated
#define forward_ntt_avx512_ifma forward_ntt_avx512_ifma_emulated
#define inverse_ntt_avx512_ifma inverse_ntt_avx512_ifma_emulated
#define mont_enter_avx512_ifma mont_enter_avx512_ifma_emulated
#define mont_dot_tiled_avx512 mont_dot_tiled_avx512_emulated
#define mont_dot_wide_avx512 mont_dot_wide_avx512_emulated
#define mont_dot_pair_avx512 mont_dot_pair_avx512_emulated
#define mont_enter_add_pair_avx512 mont_enter_add_pair_avx512_emulated
#define leave_montgomery_avx512 leave_montgomery_avx512_emulated
#define mont_mult_add_pair_avx512 mont_mult_add_pair_avx512_emulated
#define mont_mult_add_pair_avx512_ifma mont_mult_add_pair_avx512_ifma_emulated
#define divide_row_avx512 divide_row_avx512_emulated
#define rotate_polynomial_unsigned_avx512 rotate_polynomial_unsigned_avx512_emulated
#define ct_rows_avx512 ct_rows_avx512_emulated
#define gs_rows_avx512 gs_rows_avx512_emulated
#define scale_row_avx512 scale_row_avx512_emulated
#define rader_first_avx512 rader_first_avx512_emulated
#define rader_last_dif_avx512 rader_last_dif_avx512_emulated
#define rader_last_dit_avx512 rader_last_dit_avx512_emulated
