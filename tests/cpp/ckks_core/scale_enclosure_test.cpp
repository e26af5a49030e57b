// link: ostrel_ckks_core
#include "ostrel/ckks/core/scale_enclosure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace ostrel::fhe {
namespace {

// One operation on exact operands is rounded once, so it must agree with the x87 unit.
TEST(ScaleEnclosure, SingleOperationsMatchTheFloatingPointUnit) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t a = rng() | 1, b = (rng() >> (rng() % 63)) | 1;
        const long double la = static_cast<long double>(a), lb = static_cast<long double>(b);
        EXPECT_EQ(ScaleEnclosure::of(a).to_long_double(), la);
        EXPECT_EQ(ScaleEnclosure::of(a).times(b).to_long_double(), la * lb) << a << " " << b;
        EXPECT_EQ(ScaleEnclosure::of(a).divided_by(b).to_long_double(), la / lb) << a << " " << b;
        EXPECT_EQ(ScaleEnclosure::of(a).squared().to_long_double(), la * la) << a;
        EXPECT_EQ(ScaleEnclosure::of(a).times(ScaleEnclosure::of(b)).to_long_double(), la * lb);
    }
}

TEST(ScaleEnclosure, HalfwayCasesRoundToEven) {
    // 2^64 + 1 = 274177 x 67280421310721 lies halfway between 2^64 and 2^64 + 2.
    EXPECT_EQ(ScaleEnclosure::of(274177).times(67280421310721).to_long_double(), 0x1p64L);
    // 3 x (2^63 + 1) = 3 x 2^63 + 3 lies halfway between 3 x 2^63 + 2 and 3 x 2^63 + 4.
    const long double up = 3 * 0x1p63L + 4;
    EXPECT_EQ(ScaleEnclosure::of((uint64_t{1} << 63) + 1).times(3).to_long_double(), up);
}

TEST(ScaleEnclosure, ChainsAreRoundedOnce) {
    // 1/3 x 3 is 1 exactly although the quotient is not.
    EXPECT_EQ(ScaleEnclosure::of(1).divided_by(3).times(3).to_long_double(), 1.0L);

    // Exponents far beyond the double range.
    EXPECT_EQ(ScaleEnclosure::power_of_two(5000).to_long_double(), std::ldexp(1.0L, 5000));
    EXPECT_EQ(ScaleEnclosure::of_double(0x1p40).times_power_of_two(-100).to_long_double(), 0x1p-60L);
    EXPECT_EQ(ScaleEnclosure::of_double(3.5).to_long_double(), 3.5L);
}

TEST(ScaleEnclosure, RefusesToRoundWhenTooWide) {
    // Every squaring doubles the relative width of 1/3 x 3; after 200 the bounds straddle 1.
    ScaleEnclosure x = ScaleEnclosure::of(1).divided_by(3).times(3);
    for (int i = 0; i < 200; ++i) x = x.squared();
    EXPECT_THROW(x.to_long_double(), std::logic_error);
}

TEST(ScaleEnclosure, RejectsZero) {
    EXPECT_THROW(ScaleEnclosure::of(0), std::invalid_argument);
    EXPECT_THROW(ScaleEnclosure::of(5).divided_by(0), std::invalid_argument);
    EXPECT_THROW(ScaleEnclosure::of(5).times(uint64_t{0}), std::invalid_argument);
    EXPECT_THROW(ScaleEnclosure::of_double(0.0), std::invalid_argument);
    EXPECT_THROW(ScaleEnclosure::of_double(INFINITY), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::fhe
