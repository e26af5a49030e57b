// Shared by the engine-core suites of factories, encoding, keys and encryption: "cpu" cores kept per
// configuration for the whole binary, random slot vectors, and the centred view of residue rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/residue_forms.h"
#include "ostrel/data/data.h"
#include "ostrel/data/polynomial.h"

namespace ostrel::fhe::test {

// A "cpu" core of the preset and ring size (log slot count -1: the full N / 2 slots), built once per
// binary: building the tables is the expensive part of a core.
inline CKKSEngineCore& core_for(SchemePreset preset, int log_n, int log_slots = -1) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<CKKSEngineCore>> cores;
    auto& slot = cores[{static_cast<int>(preset), log_n, log_slots}];
    if (!slot) {
        CKKSConfig config;
        config.scheme_preset = preset;
        config.log_coeff_count = log_n;
        if (log_slots >= 0) config.log_slot_count = log_slots;
        config.validate();
        slot = std::make_unique<CKKSEngineCore>(config);
    }
    return *slot;
}

// Preset 6 on its smallest ring, the suites' cheap core.
inline CKKSEngineCore& core13() { return core_for(SchemePreset::P6, 13); }

// A compact-layout configuration: preset, ring size and number of special primes.
struct CompactCase {
    SchemePreset preset;
    int log_n;
    int special;
};

// A new "cpu" core of the configuration.
inline std::unique_ptr<CKKSEngineCore> new_core(const CompactCase& c) {
    CKKSConfig config;
    config.scheme_preset = c.preset;
    config.log_coeff_count = c.log_n;
    config.special_prime_count = c.special;
    config.validate();
    return std::make_unique<CKKSEngineCore>(config);
}

inline std::vector<double> random_reals(size_t n, double bound, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-bound, bound);
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    return v;
}

inline std::vector<std::complex<double>> random_complexes(size_t n, double bound, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-bound, bound);
    std::vector<std::complex<double>> v(n);
    for (auto& x : v) x = {d(rng), d(rng)};
    return v;
}

template <class T>
double max_abs_error(const std::vector<T>& want, const std::vector<T>& have) {
    double e = 0;
    for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::abs(want[i] - have[i]));
    return e;
}

template <class T>
double max_abs(const std::vector<T>& v) {
    double m = 0;
    for (const T& x : v) m = std::max(m, std::abs(x));
    return m;
}

// Row `row` of a residue polynomial of basis `id`, each value in [0, q] taken as the representative in
// (-q/2, q/2].
inline std::vector<int64_t> centred_row(const CKKSEngineCore& core, const ResiduePolynomial* p, int32_t id,
                                        int32_t row) {
    const auto q = static_cast<int64_t>(core.context().moduli(id, false)[row]);
    const int32_t n = core.context().coeff_count();
    std::vector<int64_t> values(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
        int64_t v = p->row(row)[j] % q;
        if (v < 0) v += q;
        values[j] = v > q / 2 ? v - q : v;
    }
    return values;
}

// The coefficient form of the first `rows` rows of an NTT-form polynomial of basis `id`, in a new
// polynomial.
inline std::unique_ptr<Polynomial> coefficient_form(CKKSEngineCore& core, const ResiduePolynomial* p, int32_t id,
                                                    int32_t rows) {
    auto out = core.new_polynomial(id, rows, 0, core.context().coeff_count());
    leave_ntt_form(core, p, out.get(), id, rows);
    return out;
}

}  // namespace ostrel::fhe::test
