// Helpers of the engine suites that run real keys and values: small engines, a suite-wide engine
// with its keys, value ramps and the lengths that split into units, the largest decryption error
// and the engine's between-operations state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"

namespace ostrel::fhe::test {

// The serialized words of a ciphertext: what two modes must agree on.
inline std::vector<std::byte> words_of(CKKSEngine& e, Ciphertext* c) {
    std::vector<std::byte> bytes(static_cast<size_t>(c->serialized_nbytes()));
    e.serialize_ciphertext(c, bytes);
    return bytes;
}

// Preset 6 on the smallest ring it allows (N = 2^13), 8 slots; max level 2, key level 1.
inline std::unique_ptr<CKKSEngine> small_engine() { return engine_from_log_sizes(13, 1, "cpu", 3, false, false); }

// Preset 8 (multiparty, 100-bit scale) on N = 2^14, 8 slots; max level 1.
inline std::unique_ptr<CKKSEngine> multiparty_engine() { return engine_from_log_sizes(14, 1, "cpu", 3, true, false); }

// One engine from `make` with a secret key and its public key, made once for a whole suite.
template <std::unique_ptr<CKKSEngine> (*make)()>
class KeyedEngineSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine_ = make().release();
        secret_key_ = engine_->create_secret_key();
        public_key_ = engine_->create_public_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete public_key_;
        delete secret_key_;
        delete engine_;
    }

    static inline CKKSEngine* engine_ = nullptr;
    static inline SecretKey* secret_key_ = nullptr;
    static inline PublicKey* public_key_ = nullptr;
};

using SmallEngineSuite = KeyedEngineSuite<&small_engine>;

// `count` values spread over [-1, 1].
inline std::vector<double> ramp(size_t count) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = count == 1 ? 0.5 : -1.0 + 2.0 * double(i) / double(count - 1);
    return values;
}

inline std::vector<std::complex<double>> complex_ramp(size_t count) {
    std::vector<std::complex<double>> values(count);
    const std::vector<double> re = ramp(count);
    for (size_t i = 0; i < count; ++i) values[i] = {re[i], -0.5 * re[i]};
    return values;
}

// A length of values that splits into `units` units, with ramps of that length.
struct SplitCase {
    size_t length;
    int count;  // the length as a buffer count
    int units;
    std::vector<double> values;
    std::vector<std::complex<double>> complex_values;
};

// The lengths 0, n, n + 1 and 3n for n slots: 1, 1, 2 and 3 units.
inline std::vector<SplitCase> split_cases(size_t slots) {
    std::vector<SplitCase> cases;
    for (const auto& [length, units] : {std::pair<size_t, int>{0, 1}, {slots, 1}, {slots + 1, 2}, {3 * slots, 3}})
        cases.push_back({length, static_cast<int>(length), units, ramp(length), complex_ramp(length)});
    return cases;
}

// The largest |actual[i] - expected[i]|, `expected` read as zero past its end; infinity when
// `actual` is shorter than `expected`; NaN when any difference is NaN, so that no bound accepts it.
template <class T>
double max_error(const std::vector<T>& actual, const std::vector<T>& expected) {
    if (actual.size() < expected.size()) return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const double d = std::abs(actual[i] - (i < expected.size() ? expected[i] : T{}));
        if (std::isnan(d)) return d;
        worst = std::max(worst, d);
    }
    return worst;
}

// Fresh values of magnitude <= 1 decrypt far more precisely than this at every preset the suites use.
inline constexpr double kPrecision = 0x1p-20;

// Between two operations an engine lists no temporary and is back on lane 0.
inline void expect_idle(const CKKSEngine& engine) {
    EXPECT_EQ(engine.temporary_count(), 0u);
    EXPECT_EQ(engine.core().lane(), 0);
}

}  // namespace ostrel::fhe::test
