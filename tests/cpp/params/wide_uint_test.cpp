// link: ostrel_params
#include "ostrel/params/wide_uint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

using u128 = unsigned __int128;
using Cells = std::vector<WideUInt::Cell>;

constexpr u128 kTwo64 = u128{1} << 64;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

WideUInt wide(Cells cells) { return WideUInt::normalize(std::move(cells)); }

// A value below 2^128 as its two base-2^64 digits.
WideUInt wide128(u128 v) { return wide({static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)}); }

// Rebuilds the number from its highest digit down; an empty value gives 0. More than two cells
// would push the top digits out of 128 bits, hence the size check, and a non-zero upper half would
// be lost in the OR.
u128 value128(const WideUInt& a) {
    EXPECT_LE(a.cells().size(), 2u);
    u128 v = 0;
    for (size_t i = a.cells().size(); i-- > 0;) {
        EXPECT_EQ(a.cells()[i] >> 64, 0u) << "cell " << i << " has a non-zero upper half";
        v = (v << 64) | a.cells()[i];
    }
    return v;
}

TEST(WideUIntTest, FromRealNumbers) {
    const long double two64 = std::ldexp(1.0L, 64);
    EXPECT_TRUE(WideUInt::from_long_double(0).cells().empty());
    EXPECT_TRUE(WideUInt::from_long_double(-3.5L).cells().empty());
    // A positive value below one becomes a single zero cell, while zero itself becomes an empty
    // value. The two forms of zero stay distinct throughout these tests.
    EXPECT_EQ(WideUInt::from_long_double(0.5L).cells(), Cells{0});
    EXPECT_EQ(WideUInt::from_long_double(two64).cells(), (Cells{0, 1}));
    EXPECT_EQ(WideUInt::from_long_double(two64 + 2048).cells(), (Cells{2048, 1}));
    // A 64-bit significand carries every digit of 2^64 - 1 and of 2^100 + 2^40.
    EXPECT_EQ(WideUInt::from_long_double(two64 - 1).cells(), Cells{kMax64});
    // With a 64-bit significand the spacing at 2^100 is 2^37, so the 0.75 already disappears in
    // the sum while 2^40 survives. The high digit is 2^100 / 2^64 = 2^36.
    EXPECT_EQ(WideUInt::from_long_double(std::ldexp(1.0L, 100) + std::ldexp(1.0L, 40) + 0.75L).cells(),
              (Cells{uint64_t{1} << 40, uint64_t{1} << 36}));
    // 200 = 3 x 64 + 8, so the top digit is 2^8 = 256 at position 3.
    EXPECT_EQ(WideUInt::from_double(std::ldexp(1.0, 200)).cells(), (Cells{0, 0, 0, 256}));
    EXPECT_EQ(WideUInt::from_double(12345.99).cells(), Cells{12345});
    EXPECT_TRUE(WideUInt::from_double(-0.0).cells().empty());
    // Largest finite values end with a bounded number of digits.
    EXPECT_EQ(WideUInt::from_long_double(std::numeric_limits<long double>::max()).cells().size(), 256u);
    // The largest double is just below 2^1024, which takes 1024 / 64 = 16 digits; the long double
    // above, just below 2^16384, takes 256.
    EXPECT_EQ(WideUInt::from_double(std::numeric_limits<double>::max()).cells().size(), 16u);
}

TEST(WideUIntTest, NanIsEmptyAndInfinityIsRefused) {
    // NaN fails every ordered comparison, so a test for x <= 0 would not catch it by itself.
    EXPECT_TRUE(WideUInt::from_long_double(std::numeric_limits<long double>::quiet_NaN()).cells().empty());
    EXPECT_TRUE(WideUInt::from_double(std::numeric_limits<double>::quiet_NaN()).cells().empty());
    EXPECT_TRUE(WideUInt::from_double(-std::numeric_limits<double>::quiet_NaN()).cells().empty());
    // Infinity divided by 2^64 is still infinity, so peeling off digits by division would never
    // finish.
    EXPECT_THROW(WideUInt::from_long_double(std::numeric_limits<long double>::infinity()), std::invalid_argument);
    EXPECT_THROW(WideUInt::from_double(std::numeric_limits<double>::infinity()), std::invalid_argument);
    // Negative infinity is <= 0 and so empty like every other negative value.
    EXPECT_TRUE(WideUInt::from_double(-std::numeric_limits<double>::infinity()).cells().empty());
}

TEST(WideUIntTest, PowersOfTwo) {
    EXPECT_EQ(WideUInt::power_of_two(0).cells(), Cells{1});
    EXPECT_EQ(WideUInt::power_of_two(63).cells(), Cells{uint64_t{1} << 63});
    EXPECT_EQ(WideUInt::power_of_two(64).cells(), (Cells{0, 1}));
    EXPECT_EQ(WideUInt::power_of_two(200).cells(), (Cells{0, 0, 0, 256}));
    EXPECT_THROW(WideUInt::power_of_two(-1), std::invalid_argument);
}

TEST(WideUIntTest, NormalForm) {
    // Normal form drops zero cells from the top but keeps the last one, so {0, 0} becomes {0} and
    // not empty. Zeros below a non-zero cell are digits and stay.
    EXPECT_EQ(wide({5, 0, 0}).cells(), Cells{5});
    EXPECT_EQ(wide({0, 0}).cells(), Cells{0});
    EXPECT_TRUE(wide({}).cells().empty());
    EXPECT_EQ(wide({0, 7, 0}).cells(), (Cells{0, 7}));
}

TEST(WideUIntTest, ArithmeticEdgeCases) {
    const WideUInt empty;
    EXPECT_EQ(WideUInt::multiply(wide({3, 4}), 0).cells(), Cells{0});
    EXPECT_TRUE(WideUInt::multiply(empty, 5).cells().empty());
    EXPECT_EQ(WideUInt::multiply(wide({uint64_t{1} << 63}), 4).cells(), (Cells{0, 2}));
    // (2^128 - 1)(2^64 - 1) = 2^192 - 2^128 - 2^64 + 1, which has the digits 1, 2^64 - 1 and 2^64
    // - 2 from the lowest up.
    EXPECT_EQ(WideUInt::multiply(wide({kMax64, kMax64}), kMax64).cells(), (Cells{1, kMax64, kMax64 - 1}));
    EXPECT_EQ(WideUInt::add(wide({kMax64}), wide({1})).cells(), (Cells{0, 1}));
    EXPECT_EQ(WideUInt::add(wide({kMax64, kMax64}), wide({1})).cells(), (Cells{0, 0, 1}));
    EXPECT_TRUE(WideUInt::add(empty, empty).cells().empty());
    EXPECT_EQ(WideUInt::add(empty, wide({0})).cells(), Cells{0});
    EXPECT_EQ(WideUInt::subtract(wide({0, 1}), wide({1})).cells(), Cells{kMax64});
    // The borrow has to pass through the zero middle cell, and the emptied top cell is dropped:
    // 2^128 - 1 has two cells.
    EXPECT_EQ(WideUInt::subtract(wide({0, 0, 1}), wide({1})).cells(), (Cells{kMax64, kMax64}));
    EXPECT_EQ(WideUInt::subtract(wide({5, 3}), wide({5, 3})).cells(), Cells{0});
    // The top digit 1 gives quotient 0 and remainder 1, which moves down as 2^64, and 2^64 / 2 =
    // 2^63.
    EXPECT_EQ(WideUInt::divide(wide({0, 1}), 2).cells(), Cells{uint64_t{1} << 63});
    EXPECT_TRUE(WideUInt::divide(empty, 3).cells().empty());
    // 2^64 is 2 mod 7 because 2^3 is 1 and 64 = 3 x 21 + 1, so the remainder is (2 + 5) mod 7 = 0.
    EXPECT_EQ(WideUInt::mod(wide({5, 1}), 7), static_cast<uint64_t>((kTwo64 + 5) % 7));
    EXPECT_EQ(WideUInt::mod(empty, 7), 0u);

    WideUInt a = wide({kMax64});
    WideUInt::multiply_in_place(a, 3);
    // 3 x (2^64 - 1) = 2 x 2^64 + (2^64 - 3).
    EXPECT_EQ(a.cells(), (Cells{kMax64 - 2, 2}));

    // Upper halves are carries into the next position: [2^64 + 1] holds the value 2^64 + 1.
    const WideUInt carried = wide({kTwo64 + 1});
    EXPECT_EQ(WideUInt::add(carried, wide({0})).cells(), (Cells{1, 1}));
    EXPECT_EQ(WideUInt::mod(carried, 1000), static_cast<uint64_t>((kTwo64 + 1) % 1000));
}

TEST(WideUIntTest, DivisionByZeroIsRefused) {
    for (const WideUInt& a : {WideUInt{}, wide({0}), wide({5, 1})}) {
        // EXPECT_THROW would check only the type, so the exception is caught here to compare its
        // text as well. ADD_FAILURE is reached only when nothing was thrown. The three dividends
        // show that zero and empty values are refused too.
        try {
            WideUInt::divide(a, 0);
            ADD_FAILURE() << "divide";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Divide: can not divide with 0.");
        }
        try {
            WideUInt::mod(a, 0);
            ADD_FAILURE() << "mod";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Divide: can not divide with 0.");
        }
    }
}

TEST(WideUIntTest, ComparisonCountsCellsFirst) {
    const WideUInt empty;
    EXPECT_TRUE(WideUInt::greater_equal(empty, empty));
    EXPECT_TRUE(WideUInt::greater_equal(wide({0}), empty));
    // Both sides are worth zero, yet the one with fewer cells ranks lower. Comparing by cell count
    // first matches numeric order only for operands without zero cells on top.
    EXPECT_FALSE(WideUInt::greater_equal(empty, wide({0})));
    EXPECT_FALSE(WideUInt::equals(empty, wide({0})));
    EXPECT_TRUE(WideUInt::equals(wide({3, 1}), wide({3, 1})));
    EXPECT_FALSE(WideUInt::equals(wide({3, 1}), wide({3, 2})));
    EXPECT_TRUE(WideUInt::greater_equal(wide({0, 1}), wide({kMax64})));
    // With equal cell counts the highest differing digit decides: 1 < 2, however large the lower
    // digit is.
    EXPECT_FALSE(WideUInt::greater_equal(wide({kMax64, 1}), wide({0, 2})));
    EXPECT_TRUE(WideUInt::greater_equal(wide({1, 2}), wide({0, 2})));
}

TEST(WideUIntTest, OperationsAgreeWith128BitArithmetic) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) {
        // Operands of 0 to 127 bits, so that one and two cells and carries out of both occur.
        const int bits_a = static_cast<int>(rng() % 128);
        const int bits_b = static_cast<int>(rng() % 128);
        // Shifting right by 127 - bits_a keeps the top bits_a + 1 random bits, from a single bit
        // up to the full 128.
        const u128 a = ((u128{rng()} << 64) | rng()) >> (127 - bits_a);
        const u128 b = ((u128{rng()} << 64) | rng()) >> (127 - bits_b);
        // k may be 0, which the quotient check below has to skip; d has its lowest bit set so that
        // it is never a zero divisor.
        const uint64_t k = rng() >> (rng() % 64);
        const uint64_t d = (rng() >> (rng() % 64)) | 1;
        const WideUInt wa = wide128(a);
        const WideUInt wb = wide128(b);

        ASSERT_EQ(WideUInt::greater_equal(wa, wb), a >= b);
        ASSERT_EQ(WideUInt::equals(wa, wb), a == b);
        // The operands are ordered first because the values are unsigned and the difference must
        // not be negative.
        const u128 hi = a >= b ? a : b;
        const u128 lo = a >= b ? b : a;
        ASSERT_EQ(value128(WideUInt::subtract(wide128(hi), wide128(lo))), hi - lo);
        // Halving keeps each operand below 2^127, so the reference sum fits in 128 bits.
        const u128 half_a = a >> 1;
        const u128 half_b = b >> 1;
        ASSERT_EQ(value128(WideUInt::add(wide128(half_a), wide128(half_b))), half_a + half_b);
        ASSERT_EQ(value128(WideUInt::divide(wa, d)), a / d);
        ASSERT_EQ(WideUInt::mod(wa, d), static_cast<uint64_t>(a % d));
        // A x k may need three cells: check it through its quotient and remainder by k.
        const WideUInt product = WideUInt::multiply(wa, k);
        if (k != 0) {
            ASSERT_EQ(value128(WideUInt::divide(product, k)), a);
            ASSERT_EQ(WideUInt::mod(product, k), 0u);
        }
        // With a below 2^64 the product stays below 2^128, so it can be compared directly as well.
        if (a >> 64 == 0) {
            ASSERT_EQ(value128(product), a * k);
        }
        // A value too long for the significand must round exactly as the compiler's own conversion
        // does.
        ASSERT_EQ(WideUInt::to_long_double(wa), static_cast<long double>(a));
    }
}

TEST(WideUIntTest, ConversionToReals) {
    EXPECT_EQ(WideUInt::to_double(WideUInt{}), 0.0);
    EXPECT_EQ(WideUInt::to_double(wide({0, 1})), std::ldexp(1.0, 64));
    EXPECT_EQ(WideUInt::to_double(WideUInt::power_of_two(200)), std::ldexp(1.0, 200));
    EXPECT_EQ(WideUInt::to_long_double(wide({3, 5})), 5 * std::ldexp(1.0L, 64) + 3);
    // Near 2^150 a 64-bit significand has its last bit at 2^86, so x is an integer and the round
    // trip must be exact.
    const long double x = std::ldexp(0.8123456789123456789L, 150);
    EXPECT_EQ(WideUInt::to_long_double(WideUInt::from_long_double(x)), std::trunc(x));
}

// -Q^-1 mod 2^62 for an odd Q, from its lowest word (Newton iteration on the inverse mod 2^64).
uint64_t minus_inverse_mod_r(const WideUInt& q) {
    const uint64_t q0 = static_cast<uint64_t>(q.cells()[0]);
    // An odd q0 satisfies q0 x q0 = 1 mod 8, so it is its own inverse to 3 bits. Each step doubles
    // that: 6, 12, 24, 48, 96, so five steps already cover 64 bits and the sixth changes nothing.
    // An even q0 has no inverse, and q must have at least one cell.
    uint64_t inv = q0;
    for (int i = 0; i < 6; ++i) inv *= 2 - q0 * inv;
    // Masking after the negation is valid because 2^62 divides 2^64.
    return (0 - inv) & ((uint64_t{1} << 62) - 1);
}

TEST(WideUIntTest, MontgomeryReduceOfOneWordModulus) {
    constexpr uint64_t R = uint64_t{1} << 62;
    const uint64_t q = (uint64_t{1} << 61) - 1;
    // R mod q is 2 here, and its inverse is 2^60, since 2 x 2^60 = 2^61 = 1 mod q.
    const auto r_inverse = static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(R % q), static_cast<int64_t>(q)));
    const uint64_t q_prime =
        static_cast<uint64_t>(montgomery_constant(static_cast<int64_t>(R), static_cast<int64_t>(q)));
    // Two separate computations must agree. For this q the constant is 2^61 + 1, because (2^61 -
    // 1)(2^61 + 1) = 2^122 - 1, which is -1 mod 2^62.
    ASSERT_EQ(q_prime, minus_inverse_mod_r(wide({q})));
    std::mt19937_64 rng(5);
    for (int i = 0; i < 500; ++i) {
        // Below Q x 2^62 (< 2^123), and far beyond it (up to 2^127, reduced first).
        const int bits = i % 2 == 0 ? 122 : 127;
        const u128 x = ((u128{rng()} << 64) | rng()) >> (127 - bits);
        // x is reduced before the multiplication so that both factors are below 2^61 and the
        // product fits in 128 bits.
        const uint64_t expected =
            static_cast<uint64_t>(static_cast<u128>(static_cast<uint64_t>(x % q)) * r_inverse % q);
        ASSERT_EQ(WideUInt::montgomery_reduce(wide128(x), wide({q}), q_prime).cells(), Cells{expected});
    }
}

TEST(WideUIntTest, MontgomeryReduceOfWideModulus) {
    // Q = q1 x q2 (two cells); the result r < Q satisfies r x 2^62 = X modulo both factors.
    const uint64_t q1 = (uint64_t{1} << 61) - 1;
    const uint64_t q2 = 1152921504606584833ULL;  // 2^60 - 2^18 + 1, a prime
    const WideUInt q = WideUInt::multiply(wide({q1}), q2);
    const uint64_t q_prime = minus_inverse_mod_r(q);
    std::mt19937_64 rng(9);
    // Q x 2^62 is close to 2^183, so two cells stay below it, while three cells can exceed it and
    // five normally do.
    for (int cells : {2, 3, 5}) {
        for (int i = 0; i < 50; ++i) {
            Cells c;
            for (int j = 0; j < cells; ++j) c.push_back(rng());
            const WideUInt x = wide(c);
            const WideUInt r = WideUInt::montgomery_reduce(x, q, q_prime);
            // The congruences below fix r only up to multiples of Q, so this bound is what makes
            // the result unique.
            ASSERT_FALSE(WideUInt::greater_equal(r, q));
            const WideUInt back = WideUInt::multiply(r, uint64_t{1} << 62);
            // q1 and q2 are distinct primes, so agreement modulo both means agreement modulo Q,
            // without needing a 128-bit modulus here.
            for (const uint64_t p : {q1, q2}) ASSERT_EQ(WideUInt::mod(back, p), WideUInt::mod(x, p));
        }
    }
    EXPECT_THROW(WideUInt::montgomery_reduce(wide({5}), wide({0}), 1), std::runtime_error);
    EXPECT_THROW(WideUInt::montgomery_reduce(wide({5}), WideUInt{}, 1), std::runtime_error);
}

class ScaledValueTest : public ::testing::Test {
protected:
    static constexpr long double kScale = 1099511627776.0L;  // 2^40
    // The list mixes a tiny modulus, larger odd ones and the even 2^20, because the factor is
    // treated differently for even moduli.
    const std::vector<uint64_t> moduli{97, 1099511922689ULL, (uint64_t{1} << 61) - 1, uint64_t{1} << 20};
    // The filler makes unwritten entries visible. Each test gets a fresh fixture, but later calls
    // within one test see the results of earlier ones.
    std::vector<uint64_t> out = std::vector<uint64_t>(moduli.size(), 12345);
    int count() const { return static_cast<int>(moduli.size()); }
};

TEST_F(ScaledValueTest, RoundedResiduesAndSigns) {
    const uint64_t m = 3 * (uint64_t{1} << 39);  // 1.5 x 2^40
    rounded_value_to_rns(out.data(), moduli.data(), count(), 1.5, kScale);
    for (size_t i = 0; i < moduli.size(); ++i) EXPECT_EQ(out[i], m % moduli[i]);

    // Dividing by the scale cancels it again, so the scaled value is -2.3, which rounds to -2 and
    // is stored as modulus - 2.
    rounded_value_to_rns(out.data(), moduli.data(), count(), -2.3 / 1099511627776.0, kScale);
    for (size_t i = 0; i < moduli.size(); ++i) EXPECT_EQ(out[i], moduli[i] - 2);

    // A negative value that rounds to zero is written as the modulus itself.
    rounded_value_to_rns(out.data(), moduli.data(), count(), -0.25 / 1099511627776.0, kScale);
    EXPECT_EQ(out, moduli);

    // Halves round away from zero.
    rounded_value_to_rns(out.data(), moduli.data(), count(), 2.5 / 1099511627776.0, kScale);
    // Rounding halves to even would give 2 here.
    for (size_t i = 0; i < moduli.size(); ++i) EXPECT_EQ(out[i], 3u);
    rounded_value_to_rns(out.data(), moduli.data(), count(), -2.5 / 1099511627776.0, kScale);
    for (size_t i = 0; i < moduli.size(); ++i) EXPECT_EQ(out[i], moduli[i] - 3);

    // 2^70 x 2^40 = 2^110 spans two cells.
    rounded_value_to_rns(out.data(), moduli.data(), count(), -std::ldexp(1.0, 70), kScale);
    for (size_t i = 0; i < moduli.size(); ++i) {
        // For the modulus 2^20 the power is 0, so the expected entry is the modulus itself.
        EXPECT_EQ(out[i], moduli[i] - pow_mod_unsigned(2, 110, moduli[i])) << i;
    }
}

TEST_F(ScaledValueTest, NanGivesZerosAndInfinityIsRefused) {
    rounded_value_to_rns(out.data(), moduli.data(), count(), std::nan(""), kScale);
    EXPECT_EQ(out, std::vector<uint64_t>(moduli.size(), 0));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(rounded_value_to_rns(out.data(), moduli.data(), count(), inf, kScale), std::invalid_argument);
    // Negative infinity is refused here, although WideUInt::from_double turns it into an empty
    // value.
    EXPECT_THROW(scaled_value_to_rns(out.data(), 3, moduli.data(), count(), -inf, kScale), std::invalid_argument);
    EXPECT_THROW(scaled_value_to_rns_with_power_of_two(out.data(), 3, moduli.data(), count(), 10, {0, 1}, inf, kScale),
                 std::invalid_argument);
}

TEST_F(ScaledValueTest, FactorSkipsEvenModuli) {
    const uint64_t k = (uint64_t{1} << 62) + 12345;
    const u128 m = 7 * (u128{1} << 38);  // 1.75 x 2^40
    scaled_value_to_rns(out.data(), k, moduli.data(), count(), 1.75, kScale);
    for (size_t i = 0; i < moduli.size(); ++i) {
        // k applies to odd moduli only. The product stays below 2^104 and so fits in 128 bits.
        const u128 expected = moduli[i] % 2 ? m * k % moduli[i] : m % moduli[i];
        EXPECT_EQ(out[i], static_cast<uint64_t>(expected)) << i;
    }
    scaled_value_to_rns(out.data(), k, moduli.data(), count(), -1.75, kScale);
    for (size_t i = 0; i < moduli.size(); ++i) {
        const u128 expected = moduli[i] % 2 ? m * k % moduli[i] : m % moduli[i];
        EXPECT_EQ(out[i], moduli[i] - static_cast<uint64_t>(expected)) << i;
    }
}

TEST_F(ScaledValueTest, PowerOfTwoReductionInsideTheIndexRange) {
    const uint64_t k = 1000003;
    const uint32_t b = 10;
    // 3 + 2^-40 is exact in a double, so the scaled value is exactly 3 x 2^40 + 1. Its lowest bit
    // survives the reduction modulo 2^10.
    const u128 m = (u128{1} << 40) * 3 + 1;  // x = 3 + 2^-40
    const double x = 3.0 + std::ldexp(1.0, -40);
    struct Case {
        std::vector<int> range;
        int first, last;
    };
    // Only the first and last elements of the range count: {0, 5, 3} covers 0 to 3 and the 5 is
    // ignored. An empty range is modelled as 0 to -1, which matches no index.
    for (const Case& c : {Case{{1, 2}, 1, 2}, Case{{0, 5, 3}, 0, 3}, Case{{2}, 2, 2}, Case{{}, 0, -1}}) {
        scaled_value_to_rns_with_power_of_two(out.data(), k, moduli.data(), count(), b, c.range, x, kScale);
        for (int i = 0; i < count(); ++i) {
            // Inside the range m mod 1024 is 1, so v is just k; outside it is m x k. Unlike in
            // scaled_value_to_rns, the factor applies to the even modulus too.
            const u128 v = (c.first <= i && i <= c.last) ? (m % (1u << b)) * k : m * k;
            EXPECT_EQ(out[i], static_cast<uint64_t>(v % moduli[i])) << "index " << i;
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
