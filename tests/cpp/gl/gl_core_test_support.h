// Helpers of the GL core suites: cores of the small shapes, random rows, and row comparisons modulo
// the row's prime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>

#include "gl_test_support.h"
#include "ostrel/gl/morvo_engine_core.h"

namespace ostrel::fhe::gl_test {

inline MorvoEngineCore& core_p5() {
    static MorvoEngineCore c(config_p5());
    return c;
}
inline MorvoEngineCore& core_p17() {
    static MorvoEngineCore c(config_p17());
    return c;
}
inline MorvoEngineCore& core_h2() {
    static MorvoEngineCore c(config_h2());
    return c;
}

inline int64_t prime(const MorvoEngineCore& core, int64_t position) {
    return static_cast<int64_t>(core.parameters().prime_chain()[position]);
}

// Rows of residues in [0, bound x q) for the rows of moduli id m (row i: chain position m + i).
inline void fill_random(const MorvoEngineCore& core, const Poly4& p, int32_t m, int rows, int64_t words, unsigned seed,
                        int64_t bound = 1) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < rows; ++i) {
        const auto q = static_cast<uint64_t>(prime(core, m + i));
        for (int64_t j = 0; j < words; ++j) p.row(i)[j] = static_cast<int64_t>(rng() % (q * bound));
    }
}

inline int64_t mod(int64_t x, int64_t q) {
    const int64_t r = x % q;
    return r < 0 ? r + q : r;
}

// Every word of a's rows congruent to factor x b's word modulo the row's prime.
inline ::testing::AssertionResult rows_congruent(const MorvoEngineCore& core, const Poly4& a, const Poly4& b, int32_t m,
                                                 int rows, int64_t words, int64_t factor = 1) {
    for (int i = 0; i < rows; ++i) {
        const int64_t q = prime(core, m + i);
        for (int64_t j = 0; j < words; ++j) {
            const int64_t want = static_cast<int64_t>(static_cast<__int128>(mod(b.row(i)[j], q)) * mod(factor, q) % q);
            if (mod(a.row(i)[j], q) != want)
                return ::testing::AssertionFailure()
                       << "row " << i << " word " << j << ": " << a.row(i)[j] << " vs " << want;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ostrel::fhe::gl_test
