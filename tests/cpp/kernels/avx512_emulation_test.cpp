// link: ostrel_kernels
// The emulated instructions whose results do not follow from plain integer arithmetic: the 52-bit
// multiply-adds, the roundings (an instruction's own mode, or the thread's) and the masked and scattered
// memory accesses. The rest are checked through the bodies' words (emulated_bodies.h).
#include "kernels/avx512_emulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ostrel::fhe {
namespace {

using Words = std::array<uint64_t, 8>;
using Doubles = std::array<double, 8>;

__m512i vec(const Words& w) { return _mm512_loadu_si512(w.data()); }
Words words(__m512i v) {
    Words w;
    _mm512_storeu_si512(w.data(), v);
    return w;
}
__m512d vec(const Doubles& d) {
    __m512d v;
    std::memcpy(&v, d.data(), sizeof(v));
    return v;
}
Doubles doubles(__m512d v) {
    Doubles d;
    std::memcpy(d.data(), &v, sizeof(v));
    return d;
}

TEST(Avx512Emulation, MultiplyAddsOf52BitsAreThoseOfTheWideProduct) {
    std::mt19937_64 rng(5);
    constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
    // Operands with bits above 52 (ignored by the instructions), all-ones and random words.
    const uint64_t fixed[] = {0, 1, kMask52, ~uint64_t{0}, uint64_t{1} << 51, (uint64_t{1} << 26) - 1};
    for (int trial = 0; trial < 200; ++trial) {
        Words a, b, c;
        for (int i = 0; i < 8; ++i) {
            a[i] = rng();
            b[i] = trial < 6 ? fixed[(trial + i) % 6] : rng();
            c[i] = trial < 6 ? fixed[(trial + 2 * i) % 6] : rng();
        }
        const Words lo = words(_mm512_madd52lo_epu64(vec(a), vec(b), vec(c)));
        const Words hi = words(_mm512_madd52hi_epu64(vec(a), vec(b), vec(c)));
        for (int i = 0; i < 8; ++i) {
            const unsigned __int128 p = static_cast<unsigned __int128>(b[i] & kMask52) * (c[i] & kMask52);
            EXPECT_EQ(lo[i], a[i] + (static_cast<uint64_t>(p) & kMask52)) << b[i] << " x " << c[i];
            EXPECT_EQ(hi[i], a[i] + static_cast<uint64_t>(p >> 52)) << b[i] << " x " << c[i];
        }
    }
}

// The exact integer x rounded to a double in `mode` (FE_*).
double rounded(__int128 x, int mode) {
    const bool negative = x < 0;
    auto m = static_cast<unsigned __int128>(negative ? -x : x);
    int bits = 0;
    while (bits < 128 && (m >> bits) != 0) ++bits;
    if (bits > 53) {
        const int shift = bits - 53;
        const unsigned __int128 unit = static_cast<unsigned __int128>(1) << shift;
        const unsigned __int128 rest = m & (unit - 1);
        m -= rest;
        const bool away = mode == FE_TONEAREST ? rest > unit / 2 || (rest == unit / 2 && (m & unit) != 0)
                          : mode == FE_UPWARD  ? rest != 0 && !negative
                          : mode == FE_DOWNWARD ? rest != 0 && negative
                                                : false;
        if (away) m += unit;
    }
    const auto d = static_cast<double>(m);  // at most 53 significant bits: exact
    return negative ? -d : d;
}

TEST(Avx512Emulation, RoundingsFollowTheirModeAndLeaveTheThreadsAlone) {
    struct Mode {
        int instruction;
        int fe;
    };
    const Mode modes[] = {{_MM_FROUND_TO_NEAREST_INT, FE_TONEAREST},
                          {_MM_FROUND_TO_NEG_INF, FE_DOWNWARD},
                          {_MM_FROUND_TO_POS_INF, FE_UPWARD},
                          {_MM_FROUND_TO_ZERO, FE_TOWARDZERO}};
    std::mt19937_64 rng(7);
    // Integer operands below 2^53 of both signs, so that the exact results fit 128 bits, with a tie of the
    // nearest rounding among them: (2^52 + 1) 3 = 2^53 + 2^52 + 3 lies halfway between two doubles.
    Doubles a, b, c;
    for (int i = 0; i < 8; ++i) {
        const auto x = static_cast<int64_t>(rng() >> 11), y = static_cast<int64_t>(rng() >> (11 + i * 5));
        a[i] = static_cast<double>(i % 2 ? -x : x);
        b[i] = static_cast<double>(y);
        c[i] = static_cast<double>(static_cast<int64_t>(rng() >> 11) * (i % 3 == 0 ? -1 : 1));
    }
    a[0] = 0x1p52 + 1;
    b[0] = 3;
    for (const Mode& mode : modes) {
        for (const bool quiet : {true, false}) {
            const int rounding = mode.instruction | (quiet ? _MM_FROUND_NO_EXC : 0);
            ASSERT_EQ(std::fesetround(FE_UPWARD), 0);  // a thread mode the instruction's must override
            std::feclearexcept(FE_ALL_EXCEPT);
            const Doubles product = doubles(_mm512_mul_round_pd(vec(a), vec(b), rounding));
            const Doubles fused = doubles(_mm512_fmadd_round_pd(vec(a), vec(b), vec(c), rounding));
            EXPECT_EQ(std::fegetround(), FE_UPWARD);
            // Some of the results are inexact: the flag is raised unless the instruction suppresses it.
            EXPECT_EQ(std::fetestexcept(FE_INEXACT) != 0, !quiet) << mode.fe;
            std::fesetround(FE_TONEAREST);
            for (int i = 0; i < 8; ++i) {
                const auto x = static_cast<__int128>(a[i]), y = static_cast<__int128>(b[i]);
                EXPECT_EQ(product[i], rounded(x * y, mode.fe)) << "mode " << mode.fe << ", lane " << i;
                EXPECT_EQ(fused[i], rounded(x * y + static_cast<__int128>(c[i]), mode.fe))
                    << "mode " << mode.fe << ", lane " << i;
            }
        }
    }
    // _MM_FROUND_CUR_DIRECTION takes the thread's mode.
    for (const Mode& mode : modes) {
        ASSERT_EQ(std::fesetround(mode.fe), 0);
        const Doubles product = doubles(_mm512_mul_round_pd(vec(a), vec(b), _MM_FROUND_CUR_DIRECTION));
        std::fesetround(FE_TONEAREST);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(product[i], rounded(static_cast<__int128>(a[i]) * static_cast<__int128>(b[i]), mode.fe));
    }
}

TEST(Avx512Emulation, ConversionsRoundInTheThreadsMode) {
    const Doubles halves = {2.5, -2.5, 3.5, -0.5, 0x1p62, -0x1p63, 0x1p63, std::nan("")};
    const Words ints = {(uint64_t{1} << 53) + 1, 3, 0, ~uint64_t{0}, uint64_t{1} << 63, 7, 8, 9};
    struct Case {
        int mode;
        Words to_int;   // of halves: -2^63, and the words out of range or NaN, give the lowest word
        double first;   // ints[0] to double
    };
    constexpr auto low = uint64_t{1} << 63;
    const auto w = [](int64_t x) { return static_cast<uint64_t>(x); };
    const Case cases[] = {
        {FE_TONEAREST, {2, w(-2), 4, 0, uint64_t{1} << 62, low, low, low}, 0x1p53},
        {FE_DOWNWARD, {2, w(-3), 3, w(-1), uint64_t{1} << 62, low, low, low}, 0x1p53},
        {FE_UPWARD, {3, w(-2), 4, 0, uint64_t{1} << 62, low, low, low}, 0x1p53 + 2},
        {FE_TOWARDZERO, {2, w(-2), 3, 0, uint64_t{1} << 62, low, low, low}, 0x1p53},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::fesetround(c.mode), 0);
        const Words got = words(_mm512_cvtpd_epi64(vec(halves)));
        const Doubles back = doubles(_mm512_cvtepi64_pd(vec(ints)));
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(got, c.to_int) << "mode " << c.mode;
        EXPECT_EQ(back[0], c.first) << "mode " << c.mode;
        EXPECT_EQ(back[3], -1.0);
        EXPECT_EQ(back[4], -0x1p63);
    }
}

// The masked load reads only its lanes (AddressSanitizer sees any other read of the short array), and
// the scatter writes lane after lane, so that of lanes with one address the last one's word stays.
TEST(Avx512Emulation, MaskedLoadAndScatterTouchOnlyTheirWords) {
    const std::vector<int64_t> three = {11, 12, 13};
    EXPECT_EQ(words(_mm512_maskz_loadu_epi64(0x07, three.data())), (Words{11, 12, 13, 0, 0, 0, 0, 0}));
    std::vector<int64_t> out(6, -1);
    const int index[8] = {5, 0, 5, 2, 0, 3, 3, 1};
    const __m256i to = _mm256_loadu_si256(index);
    _mm512_i32scatter_epi64(out.data(), to, vec(Words{100, 101, 102, 103, 104, 105, 106, 107}), 8);
    EXPECT_EQ(out, (std::vector<int64_t>{104, 107, 103, 106, -1, 102}));
}

}  // namespace
}  // namespace ostrel::fhe
