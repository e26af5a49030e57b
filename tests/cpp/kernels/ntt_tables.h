// Test helper: the NTT tables of one prime, built directly from a primitive 2N-th root psi the way the
// parameter tables are (Montgomery form without the final subtraction, so entries may lie in [q, 2q)).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/primality.h"

namespace ostrel::fhe {

inline constexpr int64_t kTestR = int64_t{1} << 62;

// The largest prime q = 1 (mod 2N) below 2^bits.
inline int64_t ntt_prime(int bits, int n) {
    const int64_t m = 2 * static_cast<int64_t>(n);
    for (int64_t q = ((int64_t{1} << bits) - 1) / m * m + 1;; q -= m)
        if (is_prime(static_cast<uint64_t>(q))) return q;
}

struct NttTables {
    int log_n;
    int n;
    int64_t q, q_prime, two_q, psi;
    std::vector<uint64_t> forward, inverse;

    NttTables(int bits, int log_n_) : log_n(log_n_), n(1 << log_n_) {
        q = ntt_prime(bits, n);
        two_q = 2 * q;
        q_prime = montgomery_constant(kTestR, q);
        psi = find_primitive_root(q, n);
        const int64_t psi_inv = mod_inverse(psi, q);
        std::vector<int> brv(n);
        bit_reverse_table(brv.data(), n);
        forward.resize(n - 1);
        inverse.resize(n - 1);
        for (int k = 1; k < n; ++k) forward[k - 1] = static_cast<uint64_t>(pow_mod(psi, brv[k], q));
        for (int blocks = n / 2; blocks >= 1; blocks /= 2)
            for (int i = 0; i < blocks; ++i)
                inverse[n - 2 * blocks + i] = static_cast<uint64_t>(pow_mod(psi_inv, brv[blocks + i], q));
        const int64_t r = mul_mod(kTestR, 1, q);
        const auto r2 = static_cast<uint64_t>(mul_mod(r, r, q));
        mont_enter(forward.data(), forward.data(), r2, static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime), n - 1);
        mont_enter(inverse.data(), inverse.data(), r2, static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime), n - 1);
    }

    std::vector<int64_t> random_row(std::mt19937_64& rng, int64_t bound) const {
        std::uniform_int_distribution<int64_t> dist(0, bound - 1);
        std::vector<int64_t> row(n);
        for (auto& v : row) v = dist(rng);
        return row;
    }
};

}  // namespace ostrel::fhe
