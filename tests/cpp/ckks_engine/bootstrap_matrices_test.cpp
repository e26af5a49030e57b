// link: ostrel_ckks_engine
// The bootstrap transforms in doubles: the SlotToCoeff stages compose to S and CoeffToSlot undoes them
// for every slot count and stage count, the stage split and strides, and the polynomial tables of
// modular reduction and of the lossy and sign bootstraps against the functions they approximate.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "ostrel/ckks/engine/bootstrap_matrices.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;

// (M v)[r] = sum over offsets k of D_k[r] v[r - k stride].
ComplexVector apply_stage(const StageDiagonals& stage, int stride, const ComplexVector& v) {
    // A stage holds an odd number m of diagonals, offsets -reach to reach, so m = 7 gives reach 3
    // and m = 3 gives reach 1.
    const int n = static_cast<int>(v.size());
    const int m = static_cast<int>(stage.size());
    const int reach = (m + 1) / 2 - 1;
    ComplexVector out(v.size());
    for (int k = -reach; k <= reach; ++k) {
        // Negative offsets sit at the end of the stage: with m = 3, offset 0 is entry 0, offset 1
        // is entry 1 and offset -1 is entry 2.
        const ComplexVector& d = stage[static_cast<size_t>((k + m) % m)];
        for (int r = 0; r < n; ++r) {
            // In C++ the remainder of a negative number is negative, so n is added and the
            // remainder taken again. For n = 8, stride 4, r = 0, k = 1: -4 % 8 = -4, then 4. Two
            // offsets may reach the same source, as 1 and -1 do for n = 2, which is why the
            // products accumulate in out.
            const long source = ((static_cast<long>(r) - static_cast<long>(k) * stride) % n + n) % n;
            out[static_cast<size_t>(r)] += d[static_cast<size_t>(r)] * v[static_cast<size_t>(source)];
        }
    }
    return out;
}

// Bit i moves to position bits - 1 - i, so with 3 bits 1 becomes 4 and 3 becomes 6. k must fit in
// the given bits, since higher ones are dropped.
int bit_reverse(int k, int bits) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r |= ((k >> i) & 1) << (bits - 1 - i);
    return r;
}

TEST(BootstrapMatrices, RootsAndTheTwoSlotLevel) {
    EXPECT_LT(std::abs(roots_of_unity(8)[1] - std::polar(1.0, std::numbers::pi / 4)), 1e-15);
    EXPECT_LT(std::abs(inverse_roots_of_unity(8)[1] - std::polar(1.0, -std::numbers::pi / 4)), 1e-15);
    EXPECT_TRUE(roots_of_unity(0).empty());
    const Complex w = std::polar(1.0, std::numbers::pi / 4);
    const auto stages = slot_to_coeff_stage_diagonals(2, 1, 1, 1.0);
    ASSERT_EQ(stages.size(), 1u);
    ASSERT_EQ(stages[0].size(), 3u);
    // With offset 0 = (1, -w), offset 1 = (0, 1) and offset -1 = (w, 0), the stage is the matrix
    // with rows (1, w) and (1, -w). The comparison is exact, so a change in how the roots are
    // computed can fail here even when it is only a rounding difference.
    EXPECT_EQ(stages[0][0], (ComplexVector{1.0, -w}));
    EXPECT_EQ(stages[0][1], (ComplexVector{0.0, 1.0}));
    EXPECT_EQ(stages[0][2], (ComplexVector{w, 0.0}));
    const auto inverse = coeff_to_slot_level_factors(2, 1);
    const Complex w_bar = std::conj(w);
    // The inverse direction uses conjugate roots. Rows (1, 1) and (w_bar, -w_bar) times the
    // forward matrix give 2 on the diagonal and 0 elsewhere, that is n times the identity, not the
    // identity itself.
    EXPECT_LT(std::abs(inverse.main_diagonals[0][1] + w_bar), 1e-15);
    EXPECT_EQ(inverse.plus_diagonals[0], (ComplexVector{1.0, 0.0}));
    EXPECT_LT(std::abs(inverse.minus_diagonals[0][1] - w_bar), 1e-15);
}

// For every n = 2 .. 64 and stage count: the SlotToCoeff stages (b = 1) map e_k to column k of S,
// and CoeffToSlot with x = 56 n after them gives n e_k.
TEST(BootstrapMatrices, StagesComposeToSAndBack) {
    for (int log_n = 1; log_n <= 6; ++log_n) {
        const int n = 1 << log_n;
        for (int c = 1; c <= log_n; ++c) {
            SCOPED_TRACE("n " + std::to_string(n) + ", " + std::to_string(c) + " stages");
            const auto forward = slot_to_coeff_stage_diagonals(n, log_n, c, 1.0);
            const auto forward_strides = slot_to_coeff_stage_strides(n, log_n, c);
            const auto backward = coeff_to_slot_stage_diagonals(n, log_n, c, 56.0 * n);
            const auto backward_strides = coeff_to_slot_stage_strides(n, log_n, c);
            double worst_s = 0, worst_back = 0;
            for (int k = 0; k < n; ++k) {
                // Each unit vector starts from zeros and picks out one column, so running k over
                // all n slots checks the whole matrix.
                ComplexVector v(static_cast<size_t>(n));
                v[static_cast<size_t>(k)] = 1.0;
                // Stages apply in index order, each on the output of the one before. The column
                // must be compared before the backward stages run, because they continue from this
                // same v and overwrite it.
                for (int i = 0; i < c; ++i)
                    v = apply_stage(forward[static_cast<size_t>(i)], forward_strides[static_cast<size_t>(i)], v);
                int power = 1;  // 5^j mod 4n
                for (int j = 0; j < n; ++j) {
                    // For n = 4, k = 1, j = 1: the reversed index is 2 and the power is 5, so the
                    // angle is 2 pi * 10 / 16 = 5 pi / 4.
                    const double angle = 2 * std::numbers::pi * power * bit_reverse(k, log_n) / (4.0 * n);
                    worst_s = std::max(worst_s, std::abs(v[static_cast<size_t>(j)] - std::polar(1.0, angle)));
                    // A multiple of 4n in the power only adds whole turns to the angle, so
                    // reducing changes nothing in the result and keeps the int from overflowing at
                    // larger j. For n = 4 the powers run 1, 5, 9, 13.
                    power = power * 5 % (4 * n);
                }
                for (int i = 0; i < c; ++i)
                    v = apply_stage(backward[static_cast<size_t>(i)], backward_strides[static_cast<size_t>(i)], v);
                for (int j = 0; j < n; ++j)
                    worst_back = std::max(worst_back, std::abs(v[static_cast<size_t>(j)] - (j == k ? double(n) : 0.0)));
            }
            EXPECT_LT(worst_s, 1e-12);
            EXPECT_LT(worst_back, 1e-12);
        }
    }
}

TEST(BootstrapMatrices, StageSplitStridesAndDiagonalCounts) {
    // Levels that do not divide evenly leave the shorter stage last in SlotToCoeff and first in
    // CoeffToSlot, whose order is the mirror image.
    EXPECT_EQ(slot_to_coeff_stage_levels(5, 3), (std::vector<int>{2, 2, 1}));
    EXPECT_EQ(coeff_to_slot_stage_levels(5, 3), (std::vector<int>{1, 2, 2}));
    // Each stride is the previous one times 2 to the levels already merged: 1, then 1 * 4, then 4
    // * 4.
    EXPECT_EQ(slot_to_coeff_stage_strides(32, 5, 3), (std::vector<int>{1, 4, 16}));
    EXPECT_EQ(coeff_to_slot_stage_strides(32, 5, 3), (std::vector<int>{16, 4, 1}));
    std::vector<size_t> counts;
    for (const auto& stage : slot_to_coeff_stage_diagonals(32, 5, 3, 1.0)) counts.push_back(stage.size());
    // Merging L levels gives 2^(L + 1) - 1 diagonals: two levels reach offsets -3 to 3, hence 7,
    // and one level reaches -1 to 1, hence 3.
    EXPECT_EQ(counts, (std::vector<size_t>{7, 7, 3}));
    counts.clear();
    for (const auto& stage : coeff_to_slot_stage_diagonals(32, 5, 3, 1.0)) counts.push_back(stage.size());
    EXPECT_EQ(counts, (std::vector<size_t>{3, 7, 7}));
    // n = 8, two stages: CoeffToSlot strides 4 then 1; the scale factor is taken per stage.
    EXPECT_EQ(coeff_to_slot_stage_strides(8, 3, 2), (std::vector<int>{4, 1}));
    EXPECT_EQ(slot_to_coeff_stage_strides(8, 3, 2), (std::vector<int>{1, 4}));
    const auto halved = slot_to_coeff_stage_diagonals(8, 3, 2, 0.5);
    const auto whole = slot_to_coeff_stage_diagonals(8, 3, 2, 1.0);
    // A factor of 0.5 over two stages puts 0.5^(1/2), about 0.7071, into each, so that their
    // product carries 0.5. The entry read is offset 0, row 0 of the second stage.
    EXPECT_EQ(halved[1][0][0], whole[1][0][0] * std::pow(0.5, 0.5));
}

TEST(BootstrapMatrices, RotateComplexVector) {
    const ComplexVector v{1.0, 2.0, 3.0};
    EXPECT_EQ(rotate_complex_vector(v, 0), v);
    // Entry i of the result is v[i - a], so a negative amount moves values to the front and a
    // positive one to the back.
    EXPECT_EQ(rotate_complex_vector(v, -1), (ComplexVector{2.0, 3.0, 1.0}));
    EXPECT_EQ(rotate_complex_vector(v, 1), (ComplexVector{3.0, 1.0, 2.0}));
    // Six is two whole turns of a length of three, so amounts beyond the length must be reduced;
    // the empty vector below has no length to reduce by.
    EXPECT_EQ(rotate_complex_vector(v, -6), v);
    EXPECT_TRUE(rotate_complex_vector({}, 3).empty());
}

// A compact diagonal rotates to the bits of the full diagonal rotated, keeps all values unless they repeat bit
// for bit, and finds the period the stages encode by.
TEST(BootstrapMatrices, CompactDiagonalRotatesLikeTheFullOne) {
    const auto repeat = [](const ComplexVector& period, size_t size) {
        ComplexVector v(size);
        for (size_t j = 0; j < size; ++j) v[j] = period[j % period.size()];
        return v;
    };
    const ComplexVector zero_signs = [] {
        ComplexVector v(8, Complex{0.0, 1.0});
        v[5] = Complex{-0.0, 1.0};  // equal to the rest, not the same bits
        return v;
    }();
    // Entry 13 would be 3 + 4i in the repeating pattern; changing that one value must be enough to
    // lose the period.
    ComplexVector spoiled = repeat({{1, 2}, {3, 4}}, 16);
    spoiled[13] = {5, 6};
    struct Case {
        const char* name;
        ComplexVector v;
        // Zero stands for no period found.
        int period;
        // The number of values stored, which can exceed the period: the signed-zero row has period
        // 1 by value, yet keeps all 8 because the bits differ.
        size_t kept;
    };
    const std::vector<Case> cases = {
        {"constant", ComplexVector(16, Complex{0.5, -0.25}), 1, 1},
        {"period 4", repeat({{1, 0}, {2, 1}, {3, 2}, {4, 3}}, 32), 4, 4},
        {"no period", spoiled, 0, 16},
        {"signed zeros", zero_signs, 1, 8},
        {"length not a power of two", ComplexVector(6, Complex{1, 1}), 0, 6},
        {"nan", ComplexVector(8, Complex{std::nan(""), 0}), 0, 8},
        {"one value", ComplexVector{{7, 7}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompactDiagonal d = compact_diagonal(c.v);
        EXPECT_EQ(d.period, c.period);
        EXPECT_EQ(d.size, c.v.size());
        EXPECT_EQ(d.values.size(), c.kept);
        ComplexVector got{{9, 9}};  // storage reused from an earlier diagonal
        // The amounts cover both directions and more than one turn: 17 is a rotation by 1 for
        // length 16, while 64 is 4 for length 6.
        for (const int a : {0, 1, -1, 3, -5, 17, -32, 64}) {
            rotate_compact_into(d, a, got);
            const ComplexVector want = rotate_complex_vector(c.v, a);
            // The size must match before the bytes are compared, or memcmp would read past the end
            // of got.
            ASSERT_EQ(got.size(), want.size());
            // Comparing bytes lets a NaN match itself and tells -0.0 from 0.0, neither of which ==
            // would do.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(Complex)), 0) << "rotation " << a;
        }
    }
}

// The cosine tables in double arithmetic, as modular reduction evaluates them.
double weighted(const double (&row)[8], const std::vector<double>& t) {
    double sum = row[0];
    for (int i = 1; i < 8; ++i) sum += row[i] * t[static_cast<size_t>(i)];
    return sum;
}

double cosine_polynomial(double x) {
    const CosinePolynomialTables& c = cosine_polynomial_tables();
    // Chebyshev values T_0 to T_49, built by T_k = 2 x T_(k-1) - T_(k-2).
    std::vector<double> t(50);
    t[0] = 1;
    t[1] = x;
    for (size_t k = 2; k < t.size(); ++k) t[k] = 2 * x * t[k - 1] - t[k - 2];
    // f and g each reach degree 14 + 7 = 21, and multiplying f by the factor led by T_28 brings
    // the total to 49, so few products cover a high degree.
    const double f = (t[14] + weighted(c.a[0], t)) * weighted(c.a[1], t) + weighted(c.a[2], t);
    const double g = (t[14] + weighted(c.c[0], t)) * weighted(c.c[1], t) + weighted(c.c[2], t);
    return (weighted(c.v, t) + t[28]) * f + g - t[49];
}

double sine_model(double x) {
    double y = cosine_polynomial(x);
    // Doubling the angle of s cos(u) takes 2 y^2 - s^2. The start has s = (2 pi)^(-1/8), so the
    // constants are (2 pi)^(-1/4), (2 pi)^(-1/2) and (2 pi)^(-1). Eight times the angle is 2 pi 28
    // x - pi / 2, whose cosine is the sine.
    for (int i = 1; i <= 3; ++i) y = 2 * y * y - std::pow(6.283185307179586, -std::pow(2.0, i - 3));
    return y;
}

TEST(CosineTables, ApproximateTheScaledCosineAndSine) {
    const double two_pi = 2 * std::numbers::pi;
    double worst_cos = 0, worst_sin = 0;
    for (int i = 0; i <= 20000; ++i) {
        const double x = -1.0 + i / 10000.0;
        worst_cos = std::max(worst_cos, std::abs(cosine_polynomial(x) -
                                                 std::pow(two_pi, -1.0 / 8) * std::cos(two_pi * (28 * x - 0.25) / 8)));
        worst_sin = std::max(worst_sin, std::abs(sine_model(x) - std::sin(two_pi * 28 * x) / two_pi));
    }
    EXPECT_LT(worst_cos, 5e-11);
    // The sine bound is looser because each doubling step multiplies an error in y by about 4 |y|.
    EXPECT_LT(worst_sin, 6e-10);
    // With t = 28 x, t - sin(2 pi t) / (2 pi) is flat at integers: t = 7 stays 7. At t = 0.28 the
    // sine term is about 0.1563, leaving 0.1237, so only values near an integer are pulled onto
    // it.
    EXPECT_NEAR(28 * 0.25 - sine_model(0.25), 7.0, 1e-8);
    EXPECT_NEAR(28 * 0.01 - sine_model(0.01), 0.1237, 5e-5);
}

// The degree-4 tables as the lossy and sign bootstraps evaluate them: babies T_1 .. T_4, giants T_8
// and T_16, top term T_28.
double quartic_polynomial(const QuarticPolynomialTables& c, double x) {
    std::vector<double> t(29);
    t[0] = 1;
    t[1] = x;
    for (size_t k = 2; k < t.size(); ++k) t[k] = 2 * x * t[k - 1] - t[k - 2];
    const auto ws = [&](const double(&row)[5]) {
        double sum = row[0];
        for (int i = 1; i < 5; ++i) sum += row[i] * t[static_cast<size_t>(i)];
        return sum;
    };
    // f and g reach degree 8 + 4 = 12, and the factor led by T_16 lifts the total to 28, the last
    // entry of t.
    const double f = (t[8] + ws(c.a[0])) * ws(c.a[1]) + ws(c.a[2]);
    const double g = (t[8] + ws(c.c[0])) * ws(c.c[1]) + ws(c.c[2]);
    return (ws(c.v) + t[16]) * f + g - t[28];
}

TEST(QuarticTables, LossyAndSignApproximateTheirCosinesAndSines) {
    const double two_pi = 2 * std::numbers::pi;
    struct Case {
        const char* name;
        const QuarticPolynomialTables& tables;
        double sign;   // of the cosine
        double scale;  // of the cosine: (2 pi)^(-1/16) for lossy, 1 for sign
        bool scaled;   // double-angle steps with the constants (2 pi)^(-2^(i - 4)), or 2 y^2 - 1
        double sine;   // the sine's factor after four steps
        double cos_bound, sin_bound;
    };
    // The lossy table's minus sign vanishes at the first squaring, so both rows end on a positive
    // sine. Four steps raise the scale (2 pi)^(-1/16) to its 16th power, 1 / (2 pi), while a scale
    // of 1 stays 1.
    const Case cases[] = {
        {"lossy", lossy_polynomial_tables(), -1.0, std::pow(two_pi, -1.0 / 16), true, 1 / two_pi, 2e-9, 6e-8},
        {"sign", sign_polynomial_tables(), 1.0, 1.0, false, 1.0, 2e-9, 4e-7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double worst_cos = 0, worst_sin = 0;
        for (int i = 0; i <= 20000; ++i) {
            const double x = -1.0 + i / 10000.0;
            double y = quartic_polynomial(c.tables, x);
            // The cosine is measured before the doubling loop, which overwrites y.
            worst_cos = std::max(worst_cos, std::abs(y - c.sign * c.scale * std::cos(two_pi * (28 * x - 0.25) / 16)));
            for (int k = 1; k <= 4; ++k)
                y = 2 * y * y - (c.scaled ? std::pow(6.283185307179586, -std::pow(2.0, k - 4)) : 1.0);
            worst_sin = std::max(worst_sin, std::abs(y - c.sine * std::sin(two_pi * 28 * x)));
        }
        EXPECT_LT(worst_cos, c.cos_bound);
        // The sign row allows a larger sine error since its y reaches 1, where every step can
        // multiply an error by about 4.
        EXPECT_LT(worst_sin, c.sin_bound);
    }
}

}  // namespace
}  // namespace ostrel::fhe
