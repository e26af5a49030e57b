// link: ostrel_params
#include "ostrel/params/ntt_modulus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

// Checks the modulus constants and twiddle tables filled in by build_ntt_tables, mostly by
// computing with them. Tables are built with R = 2^62, and twiddle_mul multiplies by an entry and
// removes the factor R again. The plain forward and inverse transforms read the entries in table
// order, so a misplaced or wrong twiddle changes their output. The parameterised suite draws
// primes from ntt_primes and compares entries with powers of the root, sampled outputs with direct
// evaluation, and the round trip with its input. Smaller tests cover a 16-coefficient ring, custom
// inverse index lists, a ring of one coefficient and bit_reverse_permute.
constexpr uint64_t kR = uint64_t{1} << 62;

uint64_t mul(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

// Takes the bits of i from the lowest up and pushes them in from the right, so the first one read
// ends highest: with 4 bits, 3 = 0011 becomes 1100 = 12. Bits of i at or above the given width are
// dropped.
uint64_t reverse_bits(uint64_t i, int bits) {
    uint64_t r = 0;
    for (int b = 0; b < bits; ++b) r = (r << 1) | ((i >> b) & 1);
    return r;
}

// The inverse index list of the CKKS context: N/2 .. N-1, N/4 .. N/2-1, ..., 1.
std::vector<int32_t> ckks_inverse_indices(int log_n) {
    std::vector<int32_t> idx;
    // Each pass appends the 2^b indices from 2^b up, largest group first, which is the order in
    // which inverse_ntt uses up its twiddles. Index 0 never appears, so the list has 2^log_n - 1
    // entries.
    for (int b = log_n - 1; b >= 0; --b) {
        for (int32_t i = int32_t{1} << b; i < (int32_t{2} << b); ++i) idx.push_back(i);
    }
    return idx;
}

NTTModulus build(uint64_t q, int log_n) {
    NTTModulus m;
    build_ntt_tables(m, q, kR, log_n, 1 << log_n, ckks_inverse_indices(log_n));
    return m;
}

// A Montgomery-form twiddle t applied to x: x t R^-1 mod q, fully reduced.
uint64_t twiddle_mul(uint64_t x, uint64_t t, const NTTModulus& m) {
    const auto prod = static_cast<unsigned __int128>(x) * t;
    // u is chosen so that prod + u q is a multiple of 2^62. The 64-bit product may wrap, which
    // does no harm because only its low 62 bits are kept.
    const uint64_t u = (static_cast<uint64_t>(prod) * m.montgomery_q_prime) & (kR - 1);
    const auto v = static_cast<uint64_t>((prod + static_cast<unsigned __int128>(u) * m.modulus) >> 62);
    // For x < q, t < 2q and q < 2^61 the shifted value is below 2q, not below q, so this last
    // reduction is needed for exact comparisons.
    return v % m.modulus;
}

// Textbook negacyclic transforms reading the tables: Cooley-Tukey forward (natural order in,
// bit-reversed out), Gentleman-Sande inverse without the final 1/N.
void forward_ntt(std::vector<uint64_t>& a, const NTTModulus& m) {
    const uint64_t q = m.modulus;
    const size_t n = a.size();
    // blocks * t stays n / 2 from stage to stage, so n must be a power of two. For n = 1 the loop
    // does not run.
    for (size_t blocks = 1, t = n / 2; blocks < n; blocks *= 2, t /= 2) {
        for (size_t i = 0; i < blocks; ++i) {
            // The table leaves out index 0, so the twiddle of index k is stored at k - 1. The
            // stage with 4 blocks reads entries 3 to 6.
            const uint64_t s = m.forward_twiddles[blocks + i - 1];
            for (size_t j = 2 * i * t; j < 2 * i * t + t; ++j) {
                const uint64_t u = a[j];
                const uint64_t v = twiddle_mul(a[j + t], s, m);
                a[j] = (u + v) % q;
                // Adding q before subtracting keeps the unsigned difference from wrapping; it
                // relies on v being below q.
                a[j + t] = (u + q - v) % q;
            }
        }
    }
}

void inverse_ntt(std::vector<uint64_t>& a, const NTTModulus& m) {
    const uint64_t q = m.modulus;
    const size_t n = a.size();
    // The unsigned division takes blocks from 1 to 0, which ends the loop.
    for (size_t blocks = n / 2, t = 1; blocks >= 1; blocks /= 2, t *= 2) {
        for (size_t i = 0; i < blocks; ++i) {
            // Stages read consecutive stretches of the table: for n = 8 these are entries 0 to 3,
            // then 4 and 5, then 6.
            const uint64_t s = m.inverse_twiddles[n - 2 * blocks + i];
            for (size_t j = 2 * i * t; j < 2 * i * t + t; ++j) {
                const uint64_t u = a[j];
                const uint64_t v = a[j + t];
                a[j] = (u + v) % q;
                // The twiddle is applied after the subtraction, which undoes a forward butterfly
                // up to a factor 2. Over the log2(n) stages these factors multiply to n.
                a[j + t] = twiddle_mul((u + q - v) % q, s, m);
            }
        }
    }
}

struct ChainKey {
    int log_n;
    uint32_t bits;
    int count;
};

// Primes as CKKS chains draw them, from the stored tables and from generation.
const ChainKey kChainKeys[] = {
    {13, 60, 3}, {13, 40, 4}, {13, 50, 2}, {14, 60, 1}, {13, 45, 1}, {16, 54, 1}, {16, 29, 1}, {16, 42, 1},
};

// Holds no state of its own; it only carries the ChainKey to the test body.
class NttTablesOfChainPrimes : public testing::TestWithParam<ChainKey> {};

TEST_P(NttTablesOfChainPrimes, ConstantsTwiddlesAndRoundTrip) {
    const ChainKey key = GetParam();
    const int n = 1 << key.log_n;
    // The seed depends only on the key, so a failing case can be repeated with the same input.
    std::mt19937_64 rng(key.log_n * 100 + key.bits);
    for (const uint64_t q : ntt_primes(key.log_n, key.bits, key.count)) {
        SCOPED_TRACE("q = " + std::to_string(q));
        const NTTModulus m = build(q, key.log_n);

        EXPECT_EQ(m.modulus, q);
        EXPECT_EQ(m.twice_modulus, 2 * q);
        EXPECT_EQ(m.half_modulus, q / 2);
        EXPECT_EQ(m.montgomery_r, kR);
        EXPECT_EQ(m.log_size, key.log_n);
        EXPECT_EQ(m.size, n);
        EXPECT_EQ((m.montgomery_q_prime * q + 1) & (kR - 1), 0u);
        EXPECT_LT(m.montgomery_q_prime, kR);
        EXPECT_EQ(m.r_squared, mul(kR % q, kR % q, q));
        // inverse_size_r is N^-1 in Montgomery form, so multiplying it by N must leave R mod q.
        EXPECT_EQ(mul(m.inverse_size_r, static_cast<uint64_t>(n), q), kR % q);

        // Twiddles: below 2q, and out of Montgomery form the powers of the primitive 2N-th root
        // (and of its inverse) that their bit-reversed positions call for.
        const auto w = static_cast<uint64_t>(find_primitive_root(static_cast<int64_t>(q), n));
        ASSERT_EQ(pow_mod(w, n, static_cast<int64_t>(q)), static_cast<int64_t>(q - 1));
        const auto w_inv = static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(w), static_cast<int64_t>(q)));
        const std::vector<uint64_t> powers = power_table(w, static_cast<int64_t>(q), n);
        const std::vector<uint64_t> inverse_powers = power_table(w_inv, static_cast<int64_t>(q), n);
        const std::vector<int32_t> idx = ckks_inverse_indices(key.log_n);
        ASSERT_EQ(m.forward_twiddles.size(), static_cast<size_t>(n - 1));
        ASSERT_EQ(m.inverse_twiddles.size(), static_cast<size_t>(n - 1));
        // Multiplying by 1 through twiddle_mul strips the factor R from an entry. Reversed
        // positions stay below n, so power tables of n entries are long enough. The fatal
        // assertions stop at the first mismatch instead of reporting thousands.
        for (int k = 1; k < n; ++k) {
            const uint64_t f = m.forward_twiddles[k - 1];
            const uint64_t g = m.inverse_twiddles[k - 1];
            ASSERT_LT(f, 2 * q);
            ASSERT_LT(g, 2 * q);
            ASSERT_EQ(twiddle_mul(f, 1, m), powers[reverse_bits(k, key.log_n)]) << "forward " << k - 1;
            ASSERT_EQ(twiddle_mul(g, 1, m), inverse_powers[reverse_bits(idx[k - 1], key.log_n)]) << "inverse " << k - 1;
        }
        // Index 1 reversed in log_n bits is n / 2, so the first forward entry is w^(n/2). The
        // inverse list starts with n / 2, which reverses to 1 and gives w^-1.
        EXPECT_EQ(twiddle_mul(m.forward_twiddles[0], 1, m), powers[n / 2]);
        EXPECT_EQ(twiddle_mul(m.inverse_twiddles[0], 1, m), w_inv);

        // Forward then inverse gives N times the input; N^-1 R scales it back.
        std::vector<uint64_t> x(n);
        for (uint64_t& v : x) v = rng() % q;
        std::vector<uint64_t> y = x;
        forward_ntt(y, m);
        // Output k is the input polynomial evaluated at w^(2 r(k) + 1); spot-check a few.
        for (int k : {0, 1, n / 2, n - 1}) {
            // The power is squared rather than looked up at twice the index, since 2 r(k) can lie
            // past the end of the table.
            const uint64_t point = mul(powers[reverse_bits(k, key.log_n)], powers[reverse_bits(k, key.log_n)], q);
            uint64_t z = mul(point, w, q);  // w^(2 r(k) + 1)
            uint64_t value = 0;
            // Horner's rule from the highest coefficient down, independent of the twiddle tables.
            for (int j = n - 1; j >= 0; --j) value = (mul(value, z, q) + x[j]) % q;
            EXPECT_EQ(y[k], value) << "evaluation " << k;
        }
        inverse_ntt(y, m);
        for (int j = 0; j < n; ++j) {
            ASSERT_EQ(y[j], mul(x[j], static_cast<uint64_t>(n), q)) << "coefficient " << j;
            ASSERT_EQ(twiddle_mul(y[j], m.inverse_size_r, m), x[j]) << "coefficient " << j;
        }
    }
}

// GoogleTest needs unique test names. The count is not part of the name, so two keys that differ
// only in count would clash.
INSTANTIATE_TEST_SUITE_P(Primes, NttTablesOfChainPrimes, testing::ValuesIn(kChainKeys),
                         [](const testing::TestParamInfo<ChainKey>& info) {
                             return "N" + std::to_string(info.param.log_n) + "_" + std::to_string(info.param.bits) +
                                    "bits";
                         });

TEST(NttTables, SmallRingKnownAnswerAndDeterminism) {
    // N = 16, q = 2^40 + k 32 + 1: the transform equals the evaluation at every odd power of w.
    const uint64_t q = generate_primes_alternating(40, 32, 1)[0];
    const NTTModulus m = build(q, 4);
    const auto w = static_cast<uint64_t>(find_primitive_root(static_cast<int64_t>(q), 16));
    std::vector<uint64_t> x(16);
    for (int j = 0; j < 16; ++j) x[j] = (uint64_t{1} << 39) + 977 * static_cast<uint64_t>(j * j);
    std::vector<uint64_t> y = x;
    forward_ntt(y, m);
    for (int k = 0; k < 16; ++k) {
        uint64_t z = 1;
        // The evaluation point is reached by repeated multiplication, without power_table. For k =
        // 1 the reversed index is 8 and the exponent 17.
        for (uint64_t e = 0; e < 2 * reverse_bits(k, 4) + 1; ++e) z = mul(z, w, q);
        uint64_t value = 0;
        for (int j = 15; j >= 0; --j) value = (mul(value, z, q) + x[j]) % q;
        EXPECT_EQ(y[k], value) << k;
    }
    const NTTModulus again = build(q, 4);
    EXPECT_EQ(again.forward_twiddles, m.forward_twiddles);
    EXPECT_EQ(again.inverse_twiddles, m.inverse_twiddles);
    EXPECT_EQ(again.montgomery_q_prime, m.montgomery_q_prime);
}

TEST(NttTables, InverseIndexListIsReadInItsOwnOrder) {
    const uint64_t q = generate_primes_alternating(40, 16, 1)[0];
    const NTTModulus natural = build(q, 3);
    NTTModulus picked;
    // The inverse table takes its length and order from the list, so a repeated position and
    // position 0 are both allowed.
    build_ntt_tables(picked, q, kR, 3, 8, {3, 0, 3});
    ASSERT_EQ(picked.inverse_twiddles.size(), 3u);
    // Bit-reversed inverse powers: position 3 holds w^-6, position 0 holds w^0 = 1. The CKKS list
    // is 4, 5, 6, 7, 2, 3, 1, so position 3 is its sixth entry.
    EXPECT_EQ(picked.inverse_twiddles[0], natural.inverse_twiddles[5]);
    EXPECT_EQ(twiddle_mul(picked.inverse_twiddles[1], 1, picked), 1u);
    EXPECT_EQ(picked.inverse_twiddles[2], picked.inverse_twiddles[0]);
    EXPECT_EQ(picked.forward_twiddles, natural.forward_twiddles);
    // A position outside the table is refused, not read.
    NTTModulus bad;
    // With 8 coefficients the valid positions are 0 to 7, so 8 is the first one refused.
    EXPECT_THROW(build_ntt_tables(bad, q, kR, 3, 8, {8}), std::out_of_range);
}

TEST(NttTables, OneCoefficientRingHasNoTwiddles) {
    NTTModulus m;
    build_ntt_tables(m, 97, kR, 0, 1, {});
    EXPECT_TRUE(m.forward_twiddles.empty());
    EXPECT_TRUE(m.inverse_twiddles.empty());
    // N^-1 is 1 here, which leaves just R mod q.
    EXPECT_EQ(m.inverse_size_r, kR % 97);
}

TEST(BitReversePermute, MovesEachEntryToItsReversedPosition) {
    // Positions 01 and 10 swap, while 00 and 11 read the same both ways. With 8 entries, positions
    // 1 and 4 swap, and so do 3 and 6.
    EXPECT_EQ(bit_reverse_permute({10, 11, 12, 13}), (std::vector<uint64_t>{10, 12, 11, 13}));
    EXPECT_EQ(bit_reverse_permute({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<uint64_t>{1, 5, 3, 7, 2, 6, 4, 8}));
    EXPECT_EQ(bit_reverse_permute({7}), std::vector<uint64_t>{7});
    EXPECT_TRUE(bit_reverse_permute({}).empty());
}

}  // namespace
}  // namespace ostrel::fhe
