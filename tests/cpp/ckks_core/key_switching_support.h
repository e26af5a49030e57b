// Shared by the key-switching, switching-key and bootstrap-support suites: "cpu" cores per preset, ring
// size and special prime count kept for the whole binary, fresh ciphertexts of low noise, and word-for-word
// comparison of the objects that two routes of one operation produce.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/data.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe::test {

inline CKKSEngineCore& switching_core(SchemePreset preset, int log_n, int specials, int log_slots = -1) {
    static std::map<std::tuple<int, int, int, int>, std::unique_ptr<CKKSEngineCore>> cores;
    auto& slot = cores[{static_cast<int>(preset), log_n, specials, log_slots}];
    if (!slot) {
        CKKSConfig config;
        config.scheme_preset = preset;
        config.log_coeff_count = log_n;
        config.special_prime_count = specials;
        if (log_slots >= 0) config.log_slot_count = log_slots;
        config.validate();
        slot = std::make_unique<CKKSEngineCore>(config);
    }
    return *slot;
}

// A coefficient-form ciphertext of the values, flagged rescaled at `level`: encoded at the unrescaled scale
// and rescaled once, so that the public-key noise is divided by the removed prime (at the rescaled scale
// itself it would decode to about 2^-20 at log N 15).
template <class Value>
std::unique_ptr<UnitCiphertext> fresh_ciphertext(CKKSEngineCore& core, const PublicKey& key,
                                                 const std::vector<Value>& values, int level) {
    std::unique_ptr<UnitPlaintext> pt;
    if constexpr (std::is_same_v<Value, double>)
        pt = core.encode(values, level, false, false);
    else
        pt = core.encode_complex(values, level, false, false);
    return core.rescale(*core.encrypt(*pt, key));
}

// Every word of every polynomial, over the rows of the objects' moduli ids.
inline void expect_same_words(CKKSEngineCore& core, const Data& want, const Data& have, const std::string& what) {
    ASSERT_EQ(want.polynomial_count(), have.polynomial_count()) << what;
    ASSERT_EQ(want.moduli_id(), have.moduli_id()) << what;
    ASSERT_EQ(want.flags(), have.flags()) << what;
    const int rows = core.chain_count_of(want);
    const int n = core.context().coeff_count();
    for (int i = 0; i < want.polynomial_count(); ++i)
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(want.polynomial(i)->row(r)[j], have.polynomial(i)->row(r)[j])
                    << what << ": polynomial " << i << " row " << r << " word " << j;
}

// The largest |want[i] - have[i]|; NaN when any difference is NaN, so that no bound accepts it.
template <class T>
double max_error(const std::vector<T>& want, const std::vector<T>& have) {
    double e = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = std::abs(want[i] - have[i]);
        if (std::isnan(d)) return d;
        e = std::max(e, d);
    }
    return e;
}

}  // namespace ostrel::fhe::test
