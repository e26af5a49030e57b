// link: ostrel_kernels ostrel_kernels_emulated
#include "ostrel/kernels/rns_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"
#include "kernels/emulated_bodies.h"

namespace ostrel::fhe {
namespace {

// Checks the conversions of doubles and integers into scaled integers and into rows of residues,
// one row per modulus. Expected values come from exact 128-bit arithmetic or from
// reference_floor_mod, which works bit by bit and shares no step with the kernels' interface. The
// scaled conversions are run one row at a time and for all rows together, and the two must agree.
// The last test goes below them to the residue bodies: the portable ones are first compared with
// plain %, and then serve as the reference for the vector ones.
constexpr int64_t kQ1 = 1152921504606584833;  // 60-bit prime
constexpr int64_t kQ2 = 1000003;

// The added q and second % move a negative remainder into 0..q-1, and turn the q obtained from an
// exact multiple into 0.
int64_t pmod(__int128 x, int64_t q) { return static_cast<int64_t>(((x % q) + q) % q); }

// Doubles and reduces at each step, so r stays below q and r * 2 fits easily in 128 bits. For
// example, 2^20 mod 1000003 is 1048576 - 1000003 = 48573.
int64_t pow2_mod(int e, int64_t q) {
    __int128 r = 1;
    for (int i = 0; i < e; ++i) r = r * 2 % q;
    return static_cast<int64_t>(r);
}

TEST(DoubleToRns, RoundsHalfUpTowardZeroForNegativesAndHandlesHugeValues) {
    struct Case {
        double x;
        __int128 want;  // the integer the value rounds to
    };
    // 2^70 does not fit in 64 bits, so a conversion that went through int64_t could not produce
    // its residues.
    const __int128 two70 = static_cast<__int128>(1) << 70;
    // The wanted integers follow from adding 0.5 and truncating toward zero: 2.5 becomes 3.0 and
    // gives 3, -1.7 becomes -1.2 and gives -1, and -1.2 becomes -0.7 and gives 0, although -1 is
    // nearer.
    const Case cases[] = {{2.5, 3},
                          {-2.5, -2},
                          {-0.4, 0},
                          {-1.2, 0},
                          {-1.7, -1},
                          {0.49, 0},
                          {1e15, 1000000000000000},
                          {std::ldexp(1.0, 70), two70},
                          {-std::ldexp(1.0, 70), -two70}};
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<double> values(n);
    for (int j = 0; j < n; ++j) values[j] = cases[j].x;
    std::vector<int64_t> r1(n), r2(n);
    int64_t* rows[] = {r1.data(), r2.data()};
    const int64_t q[] = {kQ1, kQ2};
    double_to_rns(values.data(), rows, q, 2, 0, n);
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(r1[j], pmod(cases[j].want, kQ1)) << cases[j].x;
        EXPECT_EQ(r2[j], pmod(cases[j].want, kQ2)) << cases[j].x;
    }
    // 2^70 on every row, through the significand-and-doublings path.
    EXPECT_EQ(r1[7], pow2_mod(70, kQ1));
    EXPECT_EQ(r2[7], pow2_mod(70, kQ2));
}

TEST(DoubleToRns, NonFiniteValuesWriteZero) {
    const double values[] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    // Starting from -1 proves that the zeros are written and not merely left over.
    std::vector<int64_t> r(2, -1);
    int64_t* rows[] = {r.data()};
    const int64_t q[] = {kQ2};
    double_to_rns(values, rows, q, 1, 0, 2);
    EXPECT_EQ(r, (std::vector<int64_t>{0, 0}));
}

TEST(ScaledConversions, TruncateTowardZeroInExtendedPrecision) {
    const double values[] = {2.7, -2.7, 1.0 / 3.0};
    int64_t out[3];
    cast_double_to_int_with_scale(values, out, 0, 3, 1.0L);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 0);
    // (1/3 as a double) x 3 x 2^62 is exactly 2^62 - 2^8, which has 54 significant bits: a double product
    // would round it to 2^62, the extended-precision one keeps it.
    cast_double_to_int_with_scale(values, out, 2, 3, 3.0L * std::ldexp(1.0L, 62));
    // The range 2 to 3 touches only the last element. The expected value relies on a long double
    // with more than 53 significant bits.
    EXPECT_EQ(out[2], (int64_t{1} << 62) - 256);

    const int64_t ints[] = {7, -7};
    int64_t scaled[2];
    apply_scale(ints, scaled, 0, 2, 0.5L);
    // 3.5 and -3.5 both lose their fraction toward zero; a floor would give -4 for the second.
    EXPECT_EQ(scaled[0], 3);
    EXPECT_EQ(scaled[1], -3);
}

TEST(ScaledConversions, DoubleToRnsWithScaleFloorsTheMagnitude) {
    const long double s = std::ldexp(1.0L, 40);
    // Dividing kQ2 by 2^40 only changes the exponent, so scaling by s restores exactly -kQ2. The
    // last value scales to 2^120, beyond a 64-bit integer.
    const double values[] = {1.5, -1.5, 0.0, -static_cast<double>(kQ2) / std::ldexp(1.0, 40), std::ldexp(1.0, 80)};
    const int n = 5;
    std::vector<int64_t> out(n);
    double_to_rns_with_scale(values, out.data(), kQ2, 0, n, s);
    const __int128 m = static_cast<__int128>(3) << 39;  // 1.5 x 2^40
    EXPECT_EQ(out[0], pmod(m, kQ2));
    // The sign is applied after the reduction, as q minus the residue of the magnitude. That is
    // also why a zero residue of a negative value comes out as q, and why readers of these rows
    // must accept the closed range 0..q.
    EXPECT_EQ(out[1], kQ2 - pmod(m, kQ2));
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], kQ2);  // a negative multiple of q writes q, not 0
    EXPECT_EQ(out[4], pow2_mod(120, kQ2));

    std::vector<int64_t> r1(n), r2(n);
    int64_t* rows[] = {r1.data(), r2.data()};
    // kQ2 comes first here, so that r1 can be compared directly with the single-row result in out.
    const int64_t q[] = {kQ2, kQ1};
    double_to_rns_with_scale_all_rows(values, rows, q, 2, 0, n, s);
    EXPECT_EQ(r1, out);
    EXPECT_EQ(r2[1], kQ1 - pmod(m, kQ1));
    EXPECT_EQ(r2[4], pow2_mod(120, kQ1));
}

// floor(|c|) mod q the long way: the integer floor(|c|) as a wide value reduced bit by bit.
int64_t reference_floor_mod(long double c, int64_t q) {
    const long double a = std::fabs(c);
    // Written as a negated comparison so that NaN also returns 0, along with magnitudes below 1.
    if (!(a >= 1.0L)) return 0;
    int e = 0;
    // frexp gives a = f * 2^e with f in [0.5, 1), so f * 2^64 holds the significand as an integer
    // whose top bit is set. For a = 5.5, e is 3 and the top bits are 1011; the loop reads 101,
    // which is 5, and leaves the fraction bit behind.
    const long double f = std::frexp(a, &e);
    const auto m = static_cast<uint64_t>(std::ldexp(f, 64));
    __int128 r = 0;
    // floor(a) = the top e bits of the 64-bit significand m, then zeros.
    for (int bit = 0; bit < e; ++bit) {
        // Past the 64th bit from_top is negative. Shifting by it would be undefined, so those
        // positions count as zeros.
        const int from_top = 63 - bit;
        const int b = from_top >= 0 ? static_cast<int>((m >> from_top) & 1) : 0;
        // Horner's scheme in base 2, reduced at each step. For 5 mod 3, r goes 1, 2, then (4 + 1)
        // % 3 = 2.
        r = (2 * r + b) % q;
    }
    return static_cast<int64_t>(r);
}

TEST(ScaledConversions, ScaledResiduesEqualTheLongWayForEveryMagnitudeAndModulus) {
    // Moduli of several sizes, a power of two (the compact chains' first row) and 1; magnitudes from below 1 to
    // far beyond 2^64 (long double scales reach 2^16000), both signs, and the non-finite.
    const std::vector<int64_t> moduli{kQ1, kQ2, int64_t{1} << 40, 1, 1099511627689, (int64_t{1} << 50) - 27, 3};
    std::vector<double> values;
    std::vector<long double> scales{std::ldexp(1.0L, 40), std::ldexp(1.0L, 60) * 3, std::ldexp(1.0L, 200),
                                    std::ldexp(1.0L, 16000), 1.0L};
    // Odd k gives a negative value, even k a positive one, and the factor 1 + k / 64 adds low
    // significand bits so that most values are not pure powers of two.
    for (int k = -3; k < 40; ++k) values.push_back(std::ldexp(k % 2 ? -1.0 : 1.0, k) * (1.0 + k / 64.0));
    values.push_back(0.0);
    values.push_back(std::numeric_limits<double>::infinity());
    values.push_back(std::numeric_limits<double>::quiet_NaN());
    const auto n = static_cast<int64_t>(values.size());
    const int count = static_cast<int>(moduli.size());
    for (const long double s : scales) {
        std::vector<std::vector<int64_t>> all(count, std::vector<int64_t>(n, -1));
        std::vector<int64_t*> rows;
        for (auto& r : all) rows.push_back(r.data());
        double_to_rns_with_scale_all_rows(values.data(), rows.data(), moduli.data(), count, 0, n, s);
        // Each row is converted again on its own, which ties the single-row function to the same
        // reference as the joint one.
        for (int i = 0; i < count; ++i) {
            std::vector<int64_t> one(n, -1);
            double_to_rns_with_scale(values.data(), one.data(), moduli[i], 0, n, s);
            EXPECT_EQ(one, all[i]) << "modulus " << moduli[i];
            for (int64_t j = 0; j < n; ++j) {
                const long double c = s * static_cast<long double>(values[j]);
                const int64_t r = reference_floor_mod(c, moduli[i]);
                // The sign test uses the product, not its floor: -0.49 at scale 1 has residue 0
                // but is negative, so q is wanted, while 0.0 wants 0. With modulus 1, negative
                // products want 1.
                const int64_t want = !std::isfinite(c) ? 0 : (c < 0 ? moduli[i] - r : r);
                ASSERT_EQ(all[i][j], want)
                    << "modulus " << moduli[i] << " value " << values[j] << " scale 2^" << std::log2(s);
            }
        }
    }
}

// Thousands of products below 2^64 in magnitude and below 2^128 (the blocks that take the vector
// remainders of one or two words), with a product from 2^128 (its block goes word by word), a non-finite
// one and a negative multiple of q in some blocks, against the long way.
TEST(ScaledConversions, VectorBlocksEqualTheLongWay) {
    const std::vector<int64_t> moduli{kQ1, kQ2, int64_t{1} << 40, 1, (int64_t{1} << 50) - 27, 3};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> values(3000);
    for (auto& v : values) v = d(rng);
    values[10] = std::ldexp(1.0, 30);   // 2^70 to 2^156 by the scale
    values[300] = std::ldexp(1.0, 70);  // 2^110 to 2^196: its block goes word by word at every scale
    values[700] = std::numeric_limits<double>::quiet_NaN();
    // The product is a whole multiple of kQ2 at each scale in the list, so the row for kQ2 must
    // hold q here and not 0.
    values[1500] = -static_cast<double>(kQ2) / std::ldexp(1.0, 40);
    // At the scale 2^63 this value is 2^64 - 2^11 in magnitude, just inside what one word can
    // hold.
    values[2000] = -1.9999999999999998;  // just below 2^127 at the scale 2^126
    const auto n = static_cast<int64_t>(values.size());
    const int count = static_cast<int>(moduli.size());
    for (const long double s : {std::ldexp(1.0L, 40), std::ldexp(1.0L, 60) * 3, std::ldexp(1.0L, 63),
                                std::ldexp(1.0L, 100), std::ldexp(1.0L, 90) * 3, std::ldexp(1.0L, 126)}) {
        std::vector<std::vector<int64_t>> all(count, std::vector<int64_t>(n, -1));
        std::vector<int64_t*> rows;
        for (auto& r : all) rows.push_back(r.data());
        // An offset start, so blocks do not begin at 0.
        double_to_rns_with_scale_all_rows(values.data(), rows.data(), moduli.data(), count, 3, n, s);
        for (int i = 0; i < count; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                const long double c = s * static_cast<long double>(values[j]);
                const int64_t r = reference_floor_mod(c, moduli[i]);
                // Positions 0 to 2 lie before the start of the range and must keep their -1.
                const int64_t want = j < 3 ? -1 : !std::isfinite(c) ? 0 : (c < 0 ? moduli[i] - r : r);
                ASSERT_EQ(all[i][j], want) << "modulus " << moduli[i] << " position " << j << " scale 2^" << std::log2(s);
            }
        }
    }
}

TEST(ScaledConversions, VectorMagnitudeResiduesMatchThePortableWords) {
    std::mt19937_64 rng(8);
    // The modulus 1 is absent because its quotient, 2^64, would not fit in the 64-bit constant
    // below.
    for (const int64_t q : {kQ1, kQ2, int64_t{1} << 40, int64_t{3}, int64_t{2}, (int64_t{1} << 62) - 57}) {
        const auto uq = static_cast<uint64_t>(q);
        // floor(2^64 / q). The high word of m * quotient is the true quotient of m by q or one
        // less, so the remainder it leaves is below 2q. For q = 3 and m = 6 the high word is 1,
        // the remainder 3, and one subtraction of q gives 0.
        const auto quotient = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / uq);
        // k folds the high word into the low one, since high * 2^64 + low is congruent to high * k
        // + low. For a power of two such as 2^40, k is 0 and the high word drops out.
        const auto k = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) % uq);
        // The same kind of precomputed quotient for multiplying by k; it fits in 64 bits because k
        // is below q.
        const auto k_quotient = static_cast<uint64_t>((static_cast<unsigned __int128>(k) << 64) / uq);
        // Words around 0, q, 2q and 2^64, where an estimated quotient is most likely to be off by
        // one. The list is filled up to 203 = 25 * 8 + 3 words, so neither four nor eight lanes
        // divide it evenly.
        std::vector<uint64_t> m{0, 1, uq - 1, uq, uq + 1, 2 * uq - 1, 2 * uq, ~uint64_t{0}, ~uint64_t{0} - uq};
        while (m.size() < 203) m.push_back(rng());
        // High words: the same edge words in another order, so the pairs mix them.
        std::vector<uint64_t> high(m.rbegin(), m.rend());
        std::vector<uint64_t> neg(m.size());
        // Signs alternate in runs of nine, out of step with vectors of four or eight lanes, so
        // some vectors mix both signs.
        for (size_t j = 0; j < m.size(); ++j) neg[j] = (j / 9) % 2;
        const auto n = static_cast<int64_t>(m.size());
        std::vector<int64_t> portable(m.size()), wide(m.size());
        kernel_paths::magnitude_residues_portable(m.data(), neg.data(), portable.data(), uq, quotient, n);
        const kernel_paths::WideShoupConstants shoup{.q = uq, .quotient = quotient, .k = k, .k_quotient = k_quotient};
        kernel_paths::wide_magnitude_residues_portable(high.data(), m.data(), neg.data(), wide.data(), shoup, n);
        for (size_t j = 0; j < m.size(); ++j) {
            const auto r = static_cast<int64_t>(m[j] % uq);
            ASSERT_EQ(portable[j], neg[j] ? q - r : r) << "q " << q << " m " << m[j];
            const auto value = (static_cast<unsigned __int128>(high[j]) << 64) | m[j];
            const auto w = static_cast<int64_t>(value % uq);
            ASSERT_EQ(wide[j], neg[j] ? q - w : w) << "q " << q << " high " << high[j] << " low " << m[j];
        }
        struct Bodies {
            const char* name;
            // The pointer types are taken from the portable bodies, so a vector body has to keep
            // the same signature to be listed.
            decltype(&kernel_paths::magnitude_residues_portable) narrow;
            decltype(&kernel_paths::wide_magnitude_residues_portable) wide;
        };
        std::vector<Bodies> bodies;
        // The vector bodies are called only when the processor reports their level, as their
        // instructions would fault elsewhere.
        if (cpu_simd_level() >= SimdLevel::avx2)
            bodies.push_back(
                {"avx2", kernel_paths::magnitude_residues_avx2, kernel_paths::wide_magnitude_residues_avx2});
        if (cpu_simd_level() >= SimdLevel::avx512)
            bodies.push_back(
                {"avx512", kernel_paths::magnitude_residues_avx512, kernel_paths::wide_magnitude_residues_avx512});
        // The emulated bodies are listed without a processor check, so they are compared on
        // machines that lack AVX-512 too.
        bodies.push_back({"avx512 emulated", kernel_paths::magnitude_residues_avx512_emulated,
                          kernel_paths::wide_magnitude_residues_avx512_emulated});
        for (const Bodies& body : bodies) {
            std::vector<int64_t> vector_narrow(m.size()), vector_wide(m.size());
            body.narrow(m.data(), neg.data(), vector_narrow.data(), uq, quotient, n);
            body.wide(high.data(), m.data(), neg.data(), vector_wide.data(), shoup, n);
            EXPECT_EQ(vector_narrow, portable) << "q " << q << " " << body.name;
            EXPECT_EQ(vector_wide, wide) << "q " << q << " " << body.name;
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
