// Helpers of the arithmetic suites: one engine with six levels (preset 6, N = 2^14, 8 slots) and
// its keys, shared by a suite, and ciphertexts and plaintexts made in a chosen state.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/engine/text_state.h"

namespace ostrel::fhe::test {

// Where a text stands: its level, whether it is flagged rescaled, whether it is in NTT form.
struct Form {
    int level;
    bool rescaled;
    bool ntt;
};

inline std::string describe(const Form& f) {
    return "level " + std::to_string(f.level) + (f.rescaled ? " rescaled" : " unrescaled") +
           (f.ntt ? " ntt" : " coefficient");
}

inline void expect_form(const TextInterface& text, const Form& f) {
    EXPECT_EQ(text.level(), f.level);
    EXPECT_EQ(is_rescaled(text.flags()) != 0, f.rescaled);
    EXPECT_EQ(is_ntt(text.flags()) != 0, f.ntt);
}

inline std::unique_ptr<CKKSEngine> six_level_engine() {
    return engine_from_slot_count_and_max_level(8, 5, "cpu", false, false);
}

class ArithmeticSuite : public KeyedEngineSuite<&six_level_engine> {
protected:
    CKKSEngine& e() { return *engine_; }
    size_t n() { return static_cast<size_t>(engine_->slot_count()); }

    // An encryption (encoding) of `values` in form `f`: fresh texts are unrescaled in coefficient
    // form; a rescale keeps the level number.
    template <class T>
    std::unique_ptr<Ciphertext> encrypt(const std::vector<T>& values, const Form& f) {
        std::unique_ptr<Ciphertext> c(engine_->encrypt(values, public_key_, f.level));
        if (f.rescaled) c.reset(engine_->rescale(c.get()));
        if (f.ntt) c.reset(engine_->ntt(c.get()));
        return c;
    }

    template <class T>
    std::unique_ptr<Plaintext> encode(const std::vector<T>& values, const Form& f) {
        std::unique_ptr<Plaintext> p(engine_->encode(values, f.level));
        if (f.rescaled) p.reset(engine_->rescale(p.get()));
        if (f.ntt) p.reset(engine_->ntt(p.get()));
        return p;
    }

    std::vector<double> decrypt(Ciphertext* c) { return engine_->decrypt(c, secret_key_); }
    std::vector<std::complex<double>> decrypt_complex(Ciphertext* c) {
        return engine_->decrypt_complex(c, secret_key_);
    }
};

inline std::vector<double> scaled(const std::vector<double>& v, double factor) {
    std::vector<double> out(v);
    for (double& x : out) x *= factor;
    return out;
}

inline std::vector<double> combined(const std::vector<double>& a, const std::vector<double>& b, double sign) {
    std::vector<double> out(std::max(a.size(), b.size()), 0.0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (i < a.size() ? a[i] : 0.0) + sign * (i < b.size() ? b[i] : 0.0);
    return out;
}

}  // namespace ostrel::fhe::test
