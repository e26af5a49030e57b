#include "ostrel/params/ntt_primes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

// Beyond this the primality test and the 64-bit candidate arithmetic no longer hold.
constexpr uint32_t kMaxBitLength = 61;

void check_count(int32_t count) {
    // The same failure a vector of a negative size reports.
    if (count < 0) throw std::length_error("cannot create std::vector larger than max_size()");
}

void check_generator_arguments(uint32_t b, uint64_t m) {
    if (b == 0 || b > kMaxBitLength) {
        throw std::invalid_argument("Prime generation: the bit length must lie in 1 .. 61.");
    }
    if (m == 0) throw std::invalid_argument("Prime generation: the modulus must be positive.");
}

[[noreturn]] void throw_exhausted() {
    throw std::invalid_argument("Prime generation: too few admissible primes below the bound.");
}

// Appends admissible primes to `primes` until it holds `count`, testing `next` (= 1 mod m) and
// every m-th number beyond it.
void extend_one_way(std::vector<uint64_t>& primes, uint64_t next, uint64_t m, size_t count, bool upward) {
    while (primes.size() < count) {
        if (is_prime(next)) {
            primes.push_back(next);
            if (primes.size() == count) break;
        }
        if (upward) {
            next += m;
        } else {
            if (next <= m) throw_exhausted();
            next -= m;
        }
    }
}

std::vector<uint64_t> one_way(uint32_t b, uint64_t m, int32_t count, bool upward) {
    check_count(count);
    check_generator_arguments(b, m);
    const uint64_t c = uint64_t{1} << b;
    std::vector<uint64_t> primes;
    primes.reserve(static_cast<size_t>(count));
    extend_one_way(primes, m * (c / m) + 1, m, static_cast<size_t>(count), upward);
    return primes;
}

// Continues a one-way list from its last prime (or from its start when it is empty).
void extend_list(std::vector<uint64_t>& primes, uint64_t start, uint64_t m, size_t count, bool upward) {
    if (primes.empty()) return extend_one_way(primes, start, m, count, upward);
    if (!upward && primes.back() <= m) throw_exhausted();
    extend_one_way(primes, upward ? primes.back() + m : primes.back() - m, m, count, upward);
}

// Admissible primes are odd and = 1 (mod m): steps of m for even m, 2m for odd m.
uint64_t admissible_step(uint64_t m) { return m % 2 == 0 ? m : 2 * m; }

// The next admissible prime from `from` (inclusive), outward in steps of s (from = 1 mod s).
uint64_t next_admissible(uint64_t from, uint64_t s, bool upward) {
    for (uint64_t p = from;;) {
        if (is_prime(p)) return p;
        if (upward) {
            p += s;
        } else {
            if (p <= s) throw_exhausted();
            p -= s;
        }
    }
}

std::vector<uint64_t> alternating(uint32_t b, uint64_t m, int32_t count) {
    check_count(count);
    check_generator_arguments(b, m);
    std::vector<uint64_t> primes;
    if (count == 0) return primes;
    primes.reserve(static_cast<size_t>(count));
    const uint64_t c = uint64_t{1} << b;
    const uint64_t s = admissible_step(m);
    // The smallest candidate above c and the largest below it (candidates are = 1 mod s).
    const uint64_t first_up = c + 1 + (s - c % s) % s;
    const uint64_t first_down = c - 1 - (c - 2) % s;
    uint64_t up = next_admissible(first_up, s, true);
    uint64_t down = next_admissible(first_down, s, false);
    bool upper = up - c >= c - down;
    while (true) {
        primes.push_back(upper ? up : down);
        if (primes.size() == static_cast<size_t>(count)) break;
        if (upper) {
            up = next_admissible(up + s, s, true);
        } else {
            if (down <= s) throw_exhausted();
            down = next_admissible(down - s, s, false);
        }
        upper = !upper;
    }
    return primes;
}

// T starts at c^(2g); a candidate p is chosen when T / p lies on the far side of the running
// target, and T becomes T / p. Within a group of g primes the target after the j-th is c^(2g - j);
// after the last of a group T is squared, as a level's scale is squared by a product. With g = 1
// this is the rule of the stored GL tables: T / p is compared with c and T becomes (T / p)^2.
// Every step rounds to the 64-bit significand of long double, and that rounding decides which
// candidates pass, so the stored GL tables depend on it.
std::vector<uint64_t> closest_product(uint32_t b, uint64_t m, int32_t count, int32_t group) {
    check_count(count);
    check_generator_arguments(b, m);
    if (group < 1) throw std::invalid_argument("Prime generation: the group size must be positive.");
    std::vector<uint64_t> chosen;
    if (count == 0) return chosen;
    chosen.reserve(static_cast<size_t>(count));
    const uint64_t c = uint64_t{1} << b;
    const long double big_c = static_cast<long double>(c);
    // Powers of c = 2^b are exact in extended precision.
    auto power_of_c = [&](int32_t k) { return std::ldexp(1.0L, static_cast<int>(b) * k); };
    const uint64_t start = m * (c / m) + 1;
    size_t length = 4 * static_cast<size_t>(count);
    std::vector<uint64_t> upper_list, lower_list;
    extend_list(upper_list, start, m, length, true);
    extend_list(lower_list, start, m, length, false);
    long double t = group == 1 ? big_c * big_c : power_of_c(2 * group);
    int32_t in_group = 0;  // primes of the current group chosen so far
    bool upper = upper_list[0] - c < c - lower_list[0];
    size_t i = 0, j = 0;
    auto choose = [&](uint64_t p, long double q) {
        chosen.push_back(p);
        if (++in_group == group) {
            t = q * q;
            in_group = 0;
        } else {
            t = q;
        }
        upper = !upper;
    };
    while (chosen.size() < static_cast<size_t>(count)) {
        if (std::max(i, j) >= length) {
            // Doubling continues both lists; the longer lists begin with the shorter ones.
            length *= 2;
            extend_list(upper_list, start, m, length, true);
            extend_list(lower_list, start, m, length, false);
        }
        const long double target = group == 1 ? big_c : power_of_c(2 * group - in_group - 1);
        if (upper) {
            const long double q = t / static_cast<long double>(upper_list[i]);
            ++i;
            if (q < target) choose(upper_list[i - 1], q);
        } else {
            const long double q = t / static_cast<long double>(lower_list[j]);
            ++j;
            if (q > target) choose(lower_list[j - 1], q);
        }
    }
    return chosen;
}

uint64_t checked_modulus(int32_t m) {
    if (m <= 0) throw std::invalid_argument("Prime generation: the modulus must be positive.");
    return static_cast<uint64_t>(m);
}

std::vector<uint64_t> table_prefix(const PrimeTable& table, int32_t count) {
    return std::vector<uint64_t>(table.primes, table.primes + count);
}

// A tabulated bit length: the table prefix when the table is long enough, else the whole
// list generated (the table is not extended).
template <typename Generate>
std::vector<uint64_t> from_table_or(const PrimeTable& table, int32_t count, Generate generate) {
    check_count(count);
    if (table.count < count) return generate();
    return table_prefix(table, count);
}

// 2N, or 0 (refused by the generators) for a ring degree that is not positive.
uint64_t twice(int32_t ring_degree) { return ring_degree > 0 ? 2 * static_cast<uint64_t>(ring_degree) : 0; }

std::vector<uint64_t> supply_alternating(uint32_t b, PrimeTable table, uint64_t two_n, int32_t count) {
    return from_table_or(table, count, [&] { return alternating(b, two_n, count); });
}

}  // namespace

std::vector<uint64_t> generate_primes_alternating(uint32_t b, int32_t m, int32_t count) {
    return alternating(b, checked_modulus(m), count);
}

std::vector<uint64_t> generate_primes_upward(uint32_t b, int32_t m, int32_t count) {
    return one_way(b, checked_modulus(m), count, true);
}

std::vector<uint64_t> generate_primes_downward(uint32_t b, int32_t m, int32_t count) {
    return one_way(b, checked_modulus(m), count, false);
}

std::vector<uint64_t> generate_primes_closest_product(uint32_t b, int32_t m, int32_t count, int32_t group) {
    return closest_product(b, checked_modulus(m), count, group);
}

std::vector<uint64_t> supply_primes_40(int32_t ring_degree, int32_t count) {
    return supply_alternating(40, prime_table_40(ring_degree), twice(ring_degree), count);
}

std::vector<uint64_t> supply_primes_50(int32_t ring_degree, int32_t count) {
    return supply_alternating(50, prime_table_50(ring_degree), twice(ring_degree), count);
}

std::vector<uint64_t> supply_primes_60(int32_t ring_degree, int32_t count) {
    return from_table_or(prime_table_60(ring_degree), count,
                         [&] { return one_way(60, twice(ring_degree), count, false); });
}

std::vector<uint64_t> supply_primes_54(int32_t ring_degree, int32_t count) {
    return supply_alternating(54, prime_table_54(ring_degree), twice(ring_degree), count);
}

std::vector<uint64_t> supply_primes_29(int32_t ring_degree, int32_t count) {
    return supply_alternating(29, prime_table_29(ring_degree), twice(ring_degree), count);
}

std::vector<uint64_t> supply_primes_42(int32_t ring_degree, int32_t count) {
    return supply_alternating(42, prime_table_42(ring_degree), twice(ring_degree), count);
}

std::vector<uint64_t> ntt_primes(uint32_t log_ring_degree, uint32_t bit_length, int32_t count) {
    const uint32_t log_n = log_ring_degree % 32;
    const uint64_t two_n = uint64_t{2} << log_n;
    // Ring degrees beyond int32 have no table; they go straight to the generator.
    const int32_t ring_degree = log_n < 31 ? (int32_t{1} << log_n) : 0;
    switch (bit_length) {
        case 40:
            return supply_alternating(40, prime_table_40(ring_degree), two_n, count);
        case 50:
            return supply_alternating(50, prime_table_50(ring_degree), two_n, count);
        case 54:
            return supply_alternating(54, prime_table_54(ring_degree), two_n, count);
        case 29:
            return supply_alternating(29, prime_table_29(ring_degree), two_n, count);
        case 42:
            return supply_alternating(42, prime_table_42(ring_degree), two_n, count);
        case 60:
            return from_table_or(prime_table_60(ring_degree), count, [&] { return one_way(60, two_n, count, false); });
        default:
            return alternating(bit_length, two_n, count);
    }
}

uint64_t gl_prime_modulus(int32_t size, int32_t a) {
    switch (a) {
        case 6:
        case 18:
        case 54:
        case 162:
        case 486:
        case 1458:
            return 3 * static_cast<uint64_t>(a) * static_cast<uint64_t>(size);
        default:
            return static_cast<uint64_t>(a) * static_cast<uint64_t>(std::max<int64_t>(a - 1, 2 * int64_t{size}));
    }
}

std::vector<uint64_t> gl_primes_40(int32_t size, int32_t a, int32_t count) {
    return from_table_or(gl_prime_table_40(size, a), count,
                         [&] { return closest_product(40, gl_prime_modulus(size, a), count, 1); });
}

std::vector<uint64_t> gl_primes_60(int32_t size, int32_t a, int32_t count) {
    return from_table_or(gl_prime_table_60(size, a), count,
                         [&] { return one_way(60, gl_prime_modulus(size, a), count, false); });
}

}  // namespace ostrel::fhe
