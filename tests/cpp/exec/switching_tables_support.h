// The key-switching job suites' basis: `levels + specials` NTT-friendly 50-bit primes at 2^log_n
// coefficients with every per-prime constant the fused steps read, a random special-prime product, and
// random rows over the primes.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ostrel/data/polynomial.h"
#include "ostrel/exec/key_switch_jobs.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe::testing {

struct SwitchingTables {
    SwitchingTables(int log_n, int levels, int specials, std::mt19937_64& rng)
        : log_n(log_n), n(1 << log_n), levels(levels), specials(specials) {
        for (uint64_t p : ntt_primes(log_n, 50, levels + specials)) {
            NTTModulus m;
            build_ntt_tables(m, p, uint64_t{1} << 62, log_n, n, inverse_twiddle_order(log_n));
            q.push_back(m.modulus), q_prime.push_back(m.montgomery_q_prime), two_q.push_back(m.twice_modulus);
            r2.push_back(m.r_squared), inverse_n.push_back(m.inverse_size_r);
            forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
            inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
            const auto qs = static_cast<int64_t>(m.modulus);
            plain_inverse_n.push_back(static_cast<uint64_t>(mod_inverse(n % qs, qs)));
            shifts.push_back(qs * ((int64_t{1} << 61) / qs + 1));
        }
        for (size_t i = 0; i < q.size(); ++i) special_product.push_back(rng() % q[i]);
    }

    // The constants over these host tables.
    SwitchingBasisConstants host_basis() const {
        return {q.data(),       q_prime.data(),   two_q.data(),           r2.data(), forward.data(),
                inverse.data(), inverse_n.data(), special_product.data(), levels,    specials};
    }

    // Rows of random residues, in [0, 2q) when lazy, else in [0, q).
    std::unique_ptr<Polynomial> random_rows(int rows, bool lazy, std::mt19937_64& rng) const {
        auto p = std::make_unique<Polynomial>(rows, n, 0, 0, true);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < n; ++j) p->row(r)[j] = static_cast<int64_t>(rng() % (lazy ? two_q[r] : q[r]));
        return p;
    }

    int log_n, n, levels, specials;
    std::vector<uint64_t> q, q_prime, two_q, r2, inverse_n, forward, inverse, special_product, plain_inverse_n;
    std::vector<int64_t> shifts;
};

}  // namespace ostrel::fhe::testing
