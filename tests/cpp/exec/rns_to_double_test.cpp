// link: ostrel_exec
#include "ostrel/exec/rns_to_double.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

constexpr int64_t kPrimes[] = {1099511627689, 1099511627581, 1099511627531};  // below 2^40

int64_t pmod(__int128 x, int64_t q) { return static_cast<int64_t>(((x % q) + q) % q); }

// The decoding constants of a list of primes: product, CRT multipliers and -P^-1 mod 2^62.
struct Constants {
    WideUInt product;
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
        for (int i = 0; i < 6; ++i) inv *= 2 - low * inv;
        m_prime = (0 - inv) & ((uint64_t{1} << 62) - 1);
    }
};

TEST(RnsToDouble, CentredChineseRemainderValue) {
    const std::vector<int64_t> primes(std::begin(kPrimes), std::end(kPrimes));
    const Constants c(primes);
    const WideUInt half = WideUInt::divide(c.product, 2);
    const __int128 p = static_cast<__int128>(kPrimes[0]) * kPrimes[1] * kPrimes[2];
    std::mt19937_64 rng(1);
    // The exact half is left out: which side it falls on depends on how the caller rounds H.
    std::vector<__int128> values{0, 1, -1, -(p / 2), p / 2 - 1};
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
    const std::vector<int64_t> moduli{int64_t{1} << k, kPrimes[0], kPrimes[1]};
    const Constants c({kPrimes[0], kPrimes[1]});
    const __int128 u = (static_cast<__int128>(kPrimes[0]) * kPrimes[1]) << k;
    std::mt19937_64 rng(2);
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

}  // namespace
}  // namespace ostrel::fhe
