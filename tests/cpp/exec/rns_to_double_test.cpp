// link: ostrel_exec
#include "ostrel/exec/rns_to_double.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "ostrel/params/modular.h"
#include "ostrel/params/primality.h"
#include "exec/rns_to_double_reference.h"

namespace ostrel::fhe {
namespace {

// Checks the conversion of residue columns to centred doubles, with and without a leading
// power-of-two modulus. Two tests start from known 128-bit integers, reduce them by each modulus
// and expect the same numbers back as doubles. The last one builds chains of growing length, fills
// columns with test_columns and demands the very bits of the WideUInt reference. Constants
// supplies the product, factors and reduction constant for all of them.
constexpr int64_t kPrimes[] = {1099511627689, 1099511627581, 1099511627531};  // below 2^40

// The % operator keeps the sign of x, so q is added before a second reduction: for x = -1 and q =
// 7 this gives (-1 + 7) % 7 = 6.
int64_t pmod(__int128 x, int64_t q) { return static_cast<int64_t>(((x % q) + q) % q); }

// The decoding constants of a list of primes: product, CRT multipliers and -P^-1 mod 2^62.
struct Constants {
    // Product of the odd primes only; a power-of-two modulus must stay out, because an even
    // product has no inverse modulo 2^62.
    WideUInt product;
    // factors[i] is 1 modulo prime i and 0 modulo the others. For the primes 3 and 5 the factors
    // are 5 * 2 = 10 and 3 * 2 = 6.
    std::vector<WideUInt> factors;
    uint64_t m_prime = 0;

    explicit Constants(const std::vector<int64_t>& primes) {
        product = WideUInt::normalize({1});
        for (int64_t q : primes) product = WideUInt::multiply(product, static_cast<uint64_t>(q));
        for (int64_t q : primes) {
            const WideUInt others = WideUInt::divide(product, static_cast<uint64_t>(q));
            const int64_t inverse =
                mod_inverse(static_cast<int64_t>(WideUInt::mod(others, static_cast<uint64_t>(q))), q);
            factors.push_back(WideUInt::multiply(others, static_cast<uint64_t>(inverse)));
        }
        const auto low = static_cast<uint64_t>(product.cells()[0]);
        uint64_t inv = low;
        // Newton's iteration for the inverse modulo 2^64. An odd number is its own inverse modulo
        // 8, so the start has 3 correct bits and each step doubles them: 6, 12, 24, 48, 96. Five
        // steps would do; the sixth changes nothing.
        for (int i = 0; i < 6; ++i) inv *= 2 - low * inv;
        // Negating and then keeping 62 bits gives -P^-1 modulo 2^62, the form that fits a
        // Montgomery radix of 2^62.
        m_prime = (0 - inv) & ((uint64_t{1} << 62) - 1);
    }
};

TEST(RnsToDouble, CentredChineseRemainderValue) {
    const std::vector<int64_t> primes(std::begin(kPrimes), std::end(kPrimes));
    const Constants c(primes);
    const WideUInt half = WideUInt::divide(c.product, 2);
    // Three primes below 2^40 give a product below 2^120, which a signed __int128 holds.
    const __int128 p = static_cast<__int128>(kPrimes[0]) * kPrimes[1] * kPrimes[2];
    std::mt19937_64 rng(1);
    // The exact half is left out: which side it falls on depends on how the caller rounds H.
    std::vector<__int128> values{0, 1, -1, -(p / 2), p / 2 - 1};
    // A 63-bit factor times a 64-bit one stays below 2^127, so the product does not overflow. The
    // remainder keeps the magnitude below p / 2, and the sign is applied last.
    while (values.size() < 40)
        values.push_back(static_cast<__int128>(rng() >> 1) * static_cast<__int128>(rng()) % (p / 2) *
                         (rng() & 1 ? 1 : -1));
    const int n = static_cast<int>(values.size());
    std::vector<std::vector<int64_t>> rows(3, std::vector<int64_t>(n));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < n; ++j) rows[i][j] = pmod(values[j], primes[i]);
    const int64_t* row_list[] = {rows[0].data(), rows[1].data(), rows[2].data()};
    std::vector<double> out(n);
    rns_to_double(row_list, out.data(), primes.data(), c.product, half, c.factors.data(), c.m_prime, 3, 0, n);
    for (int j = 0; j < n; ++j) EXPECT_DOUBLE_EQ(out[j], static_cast<double>(values[j])) << j;
}

TEST(RnsToDouble, WithALeadingPowerOfTwoModulus) {
    const int k = 20;
    // The power of two has to be modulus 0, since the conversion treats the first row apart from
    // the others.
    const std::vector<int64_t> moduli{int64_t{1} << k, kPrimes[0], kPrimes[1]};
    // The constants cover the two primes only, while the values range over the product of all
    // three moduli, u.
    const Constants c({kPrimes[0], kPrimes[1]});
    const __int128 u = (static_cast<__int128>(kPrimes[0]) * kPrimes[1]) << k;
    std::mt19937_64 rng(2);
    // The range is -(u / 2) to u / 2 - 1. u is even, so both ends are exact and can be tested,
    // unlike the half of an odd product.
    std::vector<__int128> values{0, 5, -5, u / 2 - 1, -(u / 2)};
    while (values.size() < 30)
        values.push_back(static_cast<__int128>(rng()) * static_cast<__int128>(rng() >> 8) % (u / 2) *
                         (rng() & 1 ? 1 : -1));
    const int n = static_cast<int>(values.size());
    std::vector<std::vector<int64_t>> rows(3, std::vector<int64_t>(n));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < n; ++j) rows[i][j] = pmod(values[j], moduli[i]);
    const int64_t* row_list[] = {rows[0].data(), rows[1].data(), rows[2].data()};
    std::vector<double> out(n);
    rns_to_double_with_power_of_two(row_list, out.data(), moduli.data(), c.product, c.factors.data(), c.m_prime, 3, 0,
                                    n);
    for (int j = 0; j < n; ++j) EXPECT_DOUBLE_EQ(out[j], static_cast<double>(values[j])) << j;
}

// `count` primes = 1 mod 2^17 below 2^bits, the largest first.
std::vector<int64_t> chain_primes(int bits, int count) {
    std::vector<int64_t> primes;
    const int64_t step = int64_t{1} << 17;
    // Starts at the largest number that is 1 modulo 2^17 and below 2^bits, then goes down in steps
    // of 2^17, which keeps that remainder. For 40 bits the first candidate is 2^40 - 2^17 + 1.
    for (int64_t q = ((int64_t{1} << bits) - 1) / step * step + 1; static_cast<int>(primes.size()) < count; q -= step)
        if (is_prime(static_cast<uint64_t>(q))) primes.push_back(q);
    return primes;
}

// Columns of residues: small centred values (what a decoded text holds, up to 2^120 in size, signs mixed),
// the extremes 0, 1, -1, wide values of up to 15 words (finite doubles whose sum rounds at every word), and
// columns of independent random residues (any value modulo the product, up to ones whose double is infinite).
std::vector<std::vector<int64_t>> test_columns(const std::vector<int64_t>& moduli, std::mt19937_64& rng) {
    const int n = 64;
    std::vector<std::vector<int64_t>> rows(moduli.size(), std::vector<int64_t>(n));
    for (int j = 0; j < n; ++j) {
        __int128 value = 0;
        if (j == 1) value = 1;
        if (j == 2) value = -1;
        // Columns 0 to 31 hold the small values: 0, 1 and -1 first, then random magnitudes cut to
        // between 1 and 120 bits.
        if (j >= 3 && j < 32) {
            const int bits = static_cast<int>(rng() % 120) + 1;
            const __int128 magnitude = ((static_cast<__int128>(rng()) << 64) | rng()) & ((__int128{1} << bits) - 1);
            value = rng() & 1 ? magnitude : -magnitude;
        }
        // The length runs from 1 to 15 cells with j. The wide value is drawn for every column,
        // though only columns 32 to 47 use it.
        std::vector<WideUInt::Cell> cells(1 + j % 15);
        for (auto& cell : cells) cell = rng();
        const WideUInt wide = WideUInt::normalize(cells);
        const bool negative = rng() & 1;
        for (size_t i = 0; i < moduli.size(); ++i) {
            const auto q = static_cast<uint64_t>(moduli[i]);
            if (j < 32) {
                rows[i][j] = pmod(value, moduli[i]);
            } else if (j < 48) {
                const uint64_t r = WideUInt::mod(wide, q);
                // A negative value has the residue q - r, but r = 0 must stay 0, because q itself
                // is not a reduced residue.
                rows[i][j] = static_cast<int64_t>(negative && r != 0 ? q - r : r);
            } else {
                // Residues chosen independently still name exactly one value modulo the product,
                // so these columns cover its whole range.
                rows[i][j] = static_cast<int64_t>(rng() % q);
            }
        }
    }
    return rows;
}

TEST(RnsToDouble, EqualsTheWideIntegerFormulasBitForBitAtEveryChainLength) {
    // A flat chain (a 60-bit prime and 40-bit primes) and a compact one (a power of two and 50-bit primes), at
    // every length a text of either can have.
    struct Chain {
        int power_of_two_bits;  // 0: none
        std::vector<int64_t> primes;
    };
    std::vector<int64_t> flat = chain_primes(60, 1);
    // The flat chain has 39 primes: the 60-bit one comes first and is part of every prefix.
    for (int64_t q : chain_primes(40, 38)) flat.push_back(q);
    const std::vector<Chain> chains{{0, flat}, {30, chain_primes(50, 24)}};
    std::mt19937_64 rng(5);
    for (const Chain& chain : chains) {
        // Each length takes a prefix of the chain and needs constants of its own, since the
        // product and all factors change with every added prime.
        for (size_t count = 1; count <= chain.primes.size(); ++count) {
            const std::vector<int64_t> primes(chain.primes.begin(), chain.primes.begin() + static_cast<int64_t>(count));
            const Constants c(primes);
            std::vector<int64_t> moduli;
            if (chain.power_of_two_bits > 0) moduli.push_back(int64_t{1} << chain.power_of_two_bits);
            moduli.insert(moduli.end(), primes.begin(), primes.end());
            const auto rows = test_columns(moduli, rng);
            // These pointers refer into rows, which has to stay alive and unchanged until the
            // reference has read it too.
            std::vector<const int64_t*> row_list;
            for (const auto& r : rows) row_list.push_back(r.data());
            const auto n = static_cast<int64_t>(rows[0].size());
            const int rows_count = static_cast<int>(moduli.size());
            std::vector<double> out(n);
            // The usual threshold, and one that leaves every value positive.
            const WideUInt half = count % 2 ? WideUInt::divide(c.product, 2) : c.product;
            // This variant takes no threshold argument, so the alternating half affects the flat
            // chain only.
            if (chain.power_of_two_bits > 0)
                rns_to_double_with_power_of_two(row_list.data(), out.data(), moduli.data(), c.product, c.factors.data(),
                                                c.m_prime, rows_count, 0, n);
            else
                rns_to_double(row_list.data(), out.data(), moduli.data(), c.product, half, c.factors.data(), c.m_prime,
                              rows_count, 0, n);
            for (int64_t j = 0; j < n; ++j) {
                const double want =
                    chain.power_of_two_bits > 0
                        ? test::reference_value_with_power_of_two(row_list.data(), j, moduli.data(), c.product,
                                                                  c.factors.data(), c.m_prime, rows_count)
                        : test::reference_value(row_list.data(), j, moduli.data(), c.product, half, c.factors.data(),
                                                c.m_prime, rows_count);
                // Comparing bits is stricter than comparing doubles: 0.0 and -0.0 differ, no
                // rounding slack is allowed, and infinite results are compared like the rest.
                ASSERT_EQ(std::bit_cast<uint64_t>(out[j]), std::bit_cast<uint64_t>(want))
                    << "rows " << rows_count << " position " << j << ": " << out[j] << " vs " << want;
            }
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
