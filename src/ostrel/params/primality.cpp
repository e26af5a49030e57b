#include "ostrel/params/primality.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

using u128 = unsigned __int128;

// is_prime reads this copy, so that it works even from other objects' static initialisers.
constexpr std::array<uint64_t, 15> kSmallPrimes = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};

constexpr uint64_t kTrialDivisionLimit = uint64_t{1} << 20;

uint64_t mul_mod_u(uint64_t a, uint64_t b, uint64_t n) { return static_cast<uint64_t>(static_cast<u128>(a) * b % n); }

// (a + b) mod n for a, b in [0, n), without leaving 64 bits.
uint64_t add_mod_u(uint64_t a, uint64_t b, uint64_t n) { return a >= n - b ? a - (n - b) : a + b; }

// x / 2 mod n for odd n: an odd x is first raised by n; (x + n) / 2 is formed without overflow.
uint64_t half_mod_u(uint64_t x, uint64_t n) { return (x & 1) ? (x >> 1) + (n >> 1) + 1 : x >> 1; }

bool is_perfect_square(uint64_t n) {
    auto r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(n)));
    while (r > 0 && static_cast<u128>(r) * r > n) --r;
    while (static_cast<u128>(r + 1) * (r + 1) <= n) ++r;
    return static_cast<u128>(r) * r == n;
}

}  // namespace

const std::vector<uint64_t> small_primes(kSmallPrimes.begin(), kSmallPrimes.end());

bool is_prime(uint64_t n) {
    if (n <= kTrialDivisionLimit) {
        if (n == 2) return true;
        if (n < 2 || n % 2 == 0) return false;
        for (uint64_t i = 3; n / i >= i; i += 2) {
            if (n % i == 0) return false;
        }
        return true;
    }
    // Cheap divisibility before each round; the costlier Lucas test only for survivors.
    for (const uint64_t p : kSmallPrimes) {
        if (!miller_rabin_checked(n, p)) return false;
    }
    return lucas_probable_prime(n);
}

bool miller_rabin(uint64_t n, uint64_t b) {
    // n - 1 = 0 has no odd part; n = 0 has no residues.
    if (n < 2) return false;
    uint64_t d = n - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    const uint64_t x = pow_mod_unsigned(b, d, n);
    if (x == 1 || x == n - 1) return true;
    if (s < 2) return false;
    uint64_t y = mul_mod_u(x, x, n);
    int squarings = 1;
    while (y != n - 1) {
        if (y == 1) return false;
        if (squarings == s - 1) return false;
        y = mul_mod_u(y, y, n);
        ++squarings;
    }
    return true;
}

bool miller_rabin_checked(uint64_t n, uint64_t b) {
    if (b != 0 && n % b == 0) return false;
    return miller_rabin(n, b);
}

bool lucas_probable_prime(uint64_t n) {
    if (n <= 1) return false;
    if (n == 2 || n == 3) return true;
    if (n % 2 == 0) return false;
    // A square has Jacobi symbol 1 or 0 against every D, so the search below would never end;
    // squares above 1 are composite.
    if (is_perfect_square(n)) return false;

    int64_t d = 5;
    while (jacobi_symbol(static_cast<uint64_t>(d), n) != -1) d = d > 0 ? -(d + 2) : -d + 2;
    const auto d_mod = static_cast<uint64_t>(positive_mod_128(d, static_cast<__int128>(n)));

    // U_(n+1) by the binary method from U_1 = V_1 = 1 (P = 1, Q = (1 - D) / 4).
    const u128 target = static_cast<u128>(n) + 1;
    int top = 127;
    while (((target >> top) & 1) == 0) --top;
    uint64_t u = 1;
    uint64_t v = 1;
    for (int bit = top - 1; bit >= 0; --bit) {
        const uint64_t u2 = mul_mod_u(u, v, n);
        const uint64_t du2 = mul_mod_u(d_mod, mul_mod_u(u, u, n), n);
        const uint64_t v2 = half_mod_u(add_mod_u(mul_mod_u(v, v, n), du2, n), n);
        u = u2;
        v = v2;
        if ((target >> bit) & 1) {
            const uint64_t u1 = half_mod_u(add_mod_u(u, v, n), n);
            const uint64_t v1 = half_mod_u(add_mod_u(mul_mod_u(d_mod, u, n), v, n), n);
            u = u1;
            v = v1;
        }
    }
    return u == 0;
}

int jacobi_symbol(uint64_t a, uint64_t n) {
    if (n == 0) return 0;
    // a is read as signed: a negative D stands for n - |D|.
    auto x = static_cast<uint64_t>(positive_mod_128(static_cast<int64_t>(a), static_cast<__int128>(n)));
    uint64_t y = n;
    if (x == 0) return y == 1 ? 1 : 0;
    int sign = 1;
    while (x != 0) {
        while ((x & 3) == 0) x >>= 2;
        if ((x & 1) == 0) {
            x >>= 1;
            const uint64_t r = y & 7;
            if (r == 3 || r == 5) sign = -sign;
        }
        if ((x & 3) == 3 && (y & 3) == 3) sign = -sign;
        const uint64_t t = x;
        x = y % t;
        y = t;
    }
    return y == 1 ? sign : 0;
}

int jacobi_symbol_odd(uint64_t a, uint64_t n) { return (n & 1) ? jacobi_symbol(a, n) : 0; }

bool is_ntt_prime(uint64_t p, uint64_t m) {
    if (m == 0) return false;
    return (p - 1) % m == 0 && is_prime(p);
}

uint64_t next_ntt_prime(uint64_t p, uint64_t m, bool upward) {
    if (is_ntt_prime(p, m)) return p;
    // Steps of 2 keep the parity: from an even start only 2 could ever be prime.
    if (m == 0 || p % 2 == 0) {
        throw std::invalid_argument("next_ntt_prime: the start must be odd and the modulus step non-zero.");
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (true) {
        if (upward ? p > kMax - 2 : p < 4) {
            throw std::runtime_error("next_ntt_prime: no NTT prime left in the search direction.");
        }
        p = upward ? p + 2 : p - 2;
        if (is_ntt_prime(p, m)) return p;
    }
}

}  // namespace ostrel::fhe
