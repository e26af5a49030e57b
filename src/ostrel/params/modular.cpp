#include "ostrel/params/modular.h"

#include <stdexcept>

namespace ostrel::fhe {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Extended Euclid keeping the coefficient of a: returns (gcd, x) with a x x = gcd (mod m).
// The loop stops on the first remainder that is not positive, so a negative a ends at once.
std::pair<int64_t, int64_t> euclid_coefficient(int64_t a, int64_t m) {
    int64_t u = a;
    int64_t v = m;
    int64_t x0 = 1;
    int64_t x1 = 0;
    while (true) {
        const int64_t q = u / v;
        const int64_t r = u % v;
        if (r <= 0) break;
        const int64_t x2 = x0 - q * x1;
        x0 = x1;
        x1 = x2;
        u = v;
        v = r;
    }
    return {v, x1};
}

}  // namespace

int64_t pow_mod(uint64_t base, int64_t exponent, int64_t m) {
    if (exponent <= 0) return 1;
    // Reducing the base first keeps every square inside the signed 128-bit range; the
    // result is the same as squaring the unreduced base.
    i128 b = static_cast<i128>(base) % m;
    i128 result = 1;
    while (true) {
        if (exponent & 1) result = result * b % m;
        exponent >>= 1;
        if (exponent == 0) break;
        b = b * b % m;
    }
    return static_cast<int64_t>(result);
}

uint64_t pow_mod_unsigned(uint64_t base, uint64_t exponent, uint64_t m) {
    u128 b = base % m;
    u128 result = 1;
    if (exponent == 0) return 1;
    while (exponent != 0) {
        if (exponent & 1) result = result * b % m;
        b = b * b % m;
        exponent >>= 1;
    }
    return static_cast<uint64_t>(result);
}

uint32_t pow_mod_32(uint32_t base, int32_t exponent, uint32_t m) {
    if (exponent <= 0) return 1;
    uint64_t b = base % m;
    uint64_t result = 1;
    while (exponent > 0) {
        if (exponent & 1) result = result * b % m;
        b = b * b % m;
        exponent >>= 1;
    }
    return static_cast<uint32_t>(result);
}

int64_t mod_inverse(int64_t a, int64_t m) {
    if (m <= 0) return a == 1 ? 1 : 0;
    const auto [gcd, x] = euclid_coefficient(a, m);
    if (gcd != 1) return 0;
    return x < 0 ? x + m : x;
}

int64_t montgomery_constant(int64_t R, int64_t q) {
    if (q <= 0) return 0;
    const auto [gcd, x] = euclid_coefficient(R, q);
    if (gcd != 1) return 0;
    const int64_t r = x < 0 ? x + q : x;
    return static_cast<int64_t>((static_cast<i128>(R) * r - 1) / q);
}

int64_t find_primitive_root(int64_t q, int32_t n) {
    if (q <= 2 || n <= 0) return 0;
    const int64_t e = (q - 1) / (2 * static_cast<int64_t>(n));
    int64_t w = 0;
    for (int64_t g = 2; g < q; ++g) {
        w = pow_mod(static_cast<uint64_t>(g), e, q);
        if (pow_mod(static_cast<uint64_t>(w), n, q) != 1) return w;
    }
    return w;
}

int64_t find_root_of_unity(int64_t q, int32_t n) {
    if (q <= 2 || n <= 0) return 0;
    const int64_t e1 = (q - 1) / n;
    const int64_t e2 = (q - 1) / (2 * static_cast<int64_t>(n));
    for (int64_t g = 2; g < q; ++g) {
        if (pow_mod(static_cast<uint64_t>(g), e2, q) != 1) return pow_mod(static_cast<uint64_t>(g), e1, q);
    }
    return 0;
}

int64_t find_root_of_unity_with_factor(int64_t q, int32_t n, int32_t k) {
    if (k != 3) throw std::invalid_argument("The given log coeff count is too small.");
    if (n <= 0) return 0;
    const int64_t e = (q - 1) / n;
    int64_t w = 0;
    for (int64_t g = 2; g < q; ++g) {
        w = pow_mod(static_cast<uint64_t>(g), e, q);
        if (pow_mod(static_cast<uint64_t>(w), n / g, q) != 1) return w;
    }
    return w;
}

int64_t find_quadratic_non_residue(int64_t q) {
    for (int64_t g = 2; g < q; ++g) {
        if (pow_mod(static_cast<uint64_t>(g), q / 2, q) == q - 1) return g;
    }
    return 0;
}

std::vector<uint64_t> power_table(uint64_t a, int64_t m, int32_t n) {
    std::vector<uint64_t> table;
    table.reserve(n > 1 ? static_cast<size_t>(n) : 1);
    table.push_back(1);
    const u128 mod = static_cast<uint64_t>(m);
    for (int32_t i = 1; i < n; ++i) table.push_back(static_cast<uint64_t>(table.back() * static_cast<u128>(a) % mod));
    return table;
}

// Formed one size wider, so that neither b + (a mod b) near the top of the range nor the
// most negative a with b = -1 overflows.
int32_t positive_mod(int32_t a, int32_t b) {
    const int64_t wide_b = b;
    return static_cast<int32_t>((wide_b + static_cast<int64_t>(a) % wide_b) % wide_b);
}

int64_t positive_mod(int64_t a, int64_t b) {
    const i128 wide_b = b;
    return static_cast<int64_t>((wide_b + static_cast<i128>(a) % wide_b) % wide_b);
}

i128 positive_mod_128(i128 x, i128 m) {
    const i128 r = x % m;
    return (r + m) % m;
}

std::pair<int32_t, int32_t> ceil_div(int32_t a, int32_t b) {
    // a + b - 1 in 64 bits: both results fit in 32 bits whenever b > 0.
    const int64_t t = static_cast<int64_t>(a) + b - 1;
    return {static_cast<int32_t>(t / b), static_cast<int32_t>(t % b)};
}

}  // namespace ostrel::fhe
