// link: ostrel_params
// The IFMA NTT bodies run word for word against the portable ones on any AVX-512 machine: this file
// compiles kernels_avx512_ifma.cpp a second time with the two 52-bit multiply-adds replaced by AVX-512F
// code of the same results, under other names, so the bodies' arithmetic and level order are checked even
// where the CPU lacks IFMA (the native bodies run in ntt_test.cpp where it has it).
#include <immintrin.h>

#include <gtest/gtest.h>

#include <cstdint>

#include <random>
#include <vector>

// GCC 12 reports its own intrinsic headers' undefined-vector idiom (in the tile transposes) as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")

namespace ifma_emulation {

// b c for the low 52 bits of b and c, from 26-bit pieces: h 2^52 + m 2^26 + l.
struct Product52 {
    __m512i l, m, h;
};

inline Product52 product52(__m512i b, __m512i c) {
    const __m512i low26 = _mm512_set1_epi64((int64_t{1} << 26) - 1);
    const __m512i b0 = _mm512_and_si512(b, low26), b1 = _mm512_and_si512(_mm512_srli_epi64(b, 26), low26);
    const __m512i c0 = _mm512_and_si512(c, low26), c1 = _mm512_and_si512(_mm512_srli_epi64(c, 26), low26);
    return {_mm512_mul_epu32(b0, c0), _mm512_add_epi64(_mm512_mul_epu32(b0, c1), _mm512_mul_epu32(b1, c0)),
            _mm512_mul_epu32(b1, c1)};
}

// a + the low 52 bits of b c.
inline __m512i madd52lo(__m512i a, __m512i b, __m512i c) {
    const Product52 p = product52(b, c);
    const __m512i low52 = _mm512_set1_epi64((int64_t{1} << 52) - 1);
    return _mm512_add_epi64(a, _mm512_and_si512(_mm512_add_epi64(p.l, _mm512_slli_epi64(p.m, 26)), low52));
}

// a + bits 52 to 103 of b c.
inline __m512i madd52hi(__m512i a, __m512i b, __m512i c) {
    const Product52 p = product52(b, c);
    const __m512i carry = _mm512_srli_epi64(_mm512_add_epi64(_mm512_srli_epi64(p.l, 26), p.m), 26);
    return _mm512_add_epi64(a, _mm512_add_epi64(p.h, carry));
}

// Both on eight lanes of arrays, for the test of the emulation itself.
void madd52_rows(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* lo, uint64_t* hi) {
    const __m512i va = _mm512_loadu_si512(a), vb = _mm512_loadu_si512(b), vc = _mm512_loadu_si512(c);
    _mm512_storeu_si512(lo, madd52lo(va, vb, vc));
    _mm512_storeu_si512(hi, madd52hi(va, vb, vc));
}

}  // namespace ifma_emulation

#define _mm512_madd52lo_epu64 ifma_emulation::madd52lo
#define _mm512_madd52hi_epu64 ifma_emulation::madd52hi
#define forward_ntt_avx512_ifma forward_ntt_emulated_ifma
#define inverse_ntt_avx512_ifma inverse_ntt_emulated_ifma
#define mont_enter_avx512_ifma mont_enter_emulated_ifma
#include "ostrel/kernels/kernels_avx512_ifma.cpp"
#undef _mm512_madd52lo_epu64
#undef _mm512_madd52hi_epu64

#pragma GCC pop_options

#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/simd_level.h"
#include "kernels/ntt_tables.h"

namespace ostrel::fhe {
namespace {

TEST(EmulatedIfmaMultiplyAdd, MatchesWideProducts) {
    if (cpu_simd_level() < SimdLevel::avx512) GTEST_SKIP() << "no AVX-512 on this machine";
    std::mt19937_64 rng(5);
    constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
    // Operands with bits above 52 (ignored by the instructions), all-ones and random words.
    const uint64_t fixed[] = {0, 1, kMask52, ~uint64_t{0}, uint64_t{1} << 51, (uint64_t{1} << 26) - 1};
    for (int trial = 0; trial < 200; ++trial) {
        uint64_t a[8], b[8], c[8], lo[8], hi[8];
        for (int i = 0; i < 8; ++i) {
            a[i] = rng();
            b[i] = trial < 6 ? fixed[(trial + i) % 6] : rng();
            c[i] = trial < 6 ? fixed[(trial + 2 * i) % 6] : rng();
        }
        ifma_emulation::madd52_rows(a, b, c, lo, hi);
        for (int i = 0; i < 8; ++i) {
            const unsigned __int128 p = static_cast<unsigned __int128>(b[i] & kMask52) * (c[i] & kMask52);
            EXPECT_EQ(lo[i], a[i] + (static_cast<uint64_t>(p) & kMask52)) << b[i] << " x " << c[i];
            EXPECT_EQ(hi[i], a[i] + static_cast<uint64_t>(p >> 52)) << b[i] << " x " << c[i];
        }
    }
}

TEST(EmulatedIfmaNtt, ForwardAndInverseMatchPortableWordForWord) {
    if (cpu_simd_level() < SimdLevel::avx512) GTEST_SKIP() << "no AVX-512 on this machine";
    // Primes of both sides of 2^50 (52 bits hands over to the AVX-512 body); lengths through the narrow
    // levels, the register tiles, single rows and the paired levels past 4096 words. Random rows in
    // [0, 2q), then rows of extreme residues only (zeros and q make the products' tie cases common).
    for (int bits : {30, 40, 50, 52}) {
        for (int log_n : {3, 4, 5, 6, 7, 12, 13, 14, 16}) {
            const NttTables p(bits, log_n);
            std::mt19937_64 rng(10 * bits + log_n);
            const int64_t extremes[] = {0, 1, p.q - 1, p.q, p.q + 1, p.two_q - 1};
            std::vector<std::vector<int64_t>> rows{p.random_row(rng, p.two_q), std::vector<int64_t>(p.n)};
            for (auto& v : rows[1]) v = extremes[rng() % 6];
            const RowModulus mod{.two_q = p.two_q, .q = p.q, .q_prime = p.q_prime};
            for (const auto& x : rows) {
                std::vector<int64_t> want(p.n), got(p.n);
                const auto run = [&](kernel_paths::NttFn f, const std::vector<uint64_t>& table, int64_t* out) {
                    f({.src = x.data(), .dst = out, .table = table.data(), .mod = mod, .n = p.n, .log_n = p.log_n});
                };
                run(kernel_paths::forward_ntt_portable, p.forward, want.data());
                run(kernel_paths::forward_ntt_emulated_ifma, p.forward, got.data());
                ASSERT_EQ(got, want) << "forward, " << bits << " bits, log N " << log_n;
                run(kernel_paths::inverse_ntt_portable, p.inverse, want.data());
                run(kernel_paths::inverse_ntt_emulated_ifma, p.inverse, got.data());
                ASSERT_EQ(got, want) << "inverse, " << bits << " bits, log N " << log_n;
            }
        }
    }
}

TEST(EmulatedIfmaNtt, MontgomeryEntryMatchesPortableWordForWord) {
    if (cpu_simd_level() < SimdLevel::avx512) GTEST_SKIP() << "no AVX-512 on this machine";
    // Words up to 2^62 (those from 2^52 take the AVX-512 body) and factors inside and outside [0, 2q).
    for (int bits : {30, 49, 52}) {
        const NttTables p(bits, 4);
        std::mt19937_64 rng(bits);
        std::vector<int64_t> in(37);
        for (auto& v : in) v = static_cast<int64_t>(rng() >> (2 + rng() % 20));
        in[3] = 0;
        in[4] = p.q;
        in[5] = (int64_t{1} << 52) - 1;
        in[6] = int64_t{1} << 52;
        for (const int64_t c : {int64_t{0}, int64_t{1}, p.q - 1, p.two_q - 1, p.two_q, int64_t{1} << 55}) {
            std::vector<int64_t> want(in.size()), got(in.size());
            kernel_paths::mont_enter_portable(in.data(), want.data(), c, p.q, p.q_prime, std::ssize(in));
            kernel_paths::mont_enter_emulated_ifma(in.data(), got.data(), c, p.q, p.q_prime, std::ssize(in));
            EXPECT_EQ(got, want) << bits << " bits, factor " << c;
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
