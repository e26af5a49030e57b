// The lossy and sign bootstraps and their merges with a stored lossy bootstrap key, on preset 7 at 8
// slots with one stage: each unit's function of its values and kind, the merges' order, and the
// messages of the key form. One key (about 4 GB) for the suite, never beside a rotation key set.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/data/bootstrap_keys.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;

std::vector<double> uniform(size_t count, double bound, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-bound, bound);
    std::vector<double> v(count);
    for (auto& x : v) x = d(rng);
    return v;
}

// -log2 of the largest error.
template <class T>
double precision_bits(const std::vector<T>& got, const std::vector<T>& want) {
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    return -std::log2(worst);
}

void clear_complex(UnitCiphertext* unit) { unit->set_flags(flags_and(unit->flags(), flags_not(data_flag::complex))); }

class LossyKeyBootstrap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine_ = engine_from_flags("cpu", 8, true, false, false, false, false).release();
        secret_key_ = engine_->create_secret_key();
        public_key_ = engine_->create_public_key(secret_key_);
        relinearization_key_ = engine_->create_relinearization_key(secret_key_);
        conjugation_key_ = engine_->create_conjugation_key(secret_key_);
        lossy_key_ = engine_->create_lossy_bootstrap_key(secret_key_, 1, "medium");
    }
    static void TearDownTestSuite() {
        delete lossy_key_;
        delete conjugation_key_;
        delete relinearization_key_;
        delete public_key_;
        delete secret_key_;
        delete engine_;
    }
    template <class T>
    static std::unique_ptr<Ciphertext> at_level(const std::vector<T>& values, int level) {
        const std::unique_ptr<Ciphertext> c(engine_->encrypt(values, public_key_));
        return std::unique_ptr<Ciphertext>(engine_->level_down(c.get(), level));
    }
    static inline CKKSEngine* engine_ = nullptr;
    static inline SecretKey* secret_key_ = nullptr;
    static inline PublicKey* public_key_ = nullptr;
    static inline RelinearizationKey* relinearization_key_ = nullptr;
    static inline ConjugationKey* conjugation_key_ = nullptr;
    static inline LossyBootstrapKey* lossy_key_ = nullptr;
};

struct SlotFunctionCase {
    const char* name;
    bool sign;
    double (*function)(double);
    double bits;
};

// Lossy keeps w sin(2 pi m / w) / (2 pi) with w = 64; sign gives sin(pi m / 2).
const SlotFunctionCase cases[] = {
    {"lossy", false, [](double m) { return 32 / std::numbers::pi * std::sin(std::numbers::pi * m / 32); }, 16.0},
    {"sign", true, [](double m) { return std::sin(std::numbers::pi * m / 2); }, 18.0},
};

// A complex unit then a real one: each keeps its kind and goes through its own member.
TEST_F(LossyKeyBootstrap, EachUnitThroughItsFunction) {
    ASSERT_EQ(engine_->parameters().scheme_preset(), SchemePreset::P7);
    const std::vector<double> re = {-1.0, -0.8, -0.35, 0.0, 0.15, 0.5, 0.9, 1.0};
    const auto im = uniform(8, 1.0, 51), second = uniform(8, 1.0, 52);
    std::vector<Complex> values(16);
    for (size_t i = 0; i < 8; ++i) values[i] = {re[i], im[i]}, values[8 + i] = second[i];
    for (const SlotFunctionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = at_level(values, 1);
        clear_complex(x->unit(1));
        const std::unique_ptr<Ciphertext> y(
            c.sign ? engine_->sign_bootstrap(x.get(), relinearization_key_, conjugation_key_, lossy_key_)
                   : engine_->lossy_bootstrap(x.get(), relinearization_key_, conjugation_key_, lossy_key_));
        ASSERT_EQ(y->unit_count(), 2);
        EXPECT_EQ(y->level(), 15);
        EXPECT_NE(is_complex(y->unit(0)->flags()), 0);
        EXPECT_EQ(is_complex(y->unit(1)->flags()), 0);
        std::vector<Complex> want(8);
        std::vector<double> want_real(8);
        for (size_t i = 0; i < 8; ++i) {
            want[i] = {c.function(re[i]), c.function(im[i])};
            want_real[i] = c.function(second[i]);
        }
        EXPECT_GT(precision_bits(engine_->decrypt_unit_to_complex_values(y->unit(0), secret_key_), want), c.bits);
        EXPECT_GT(precision_bits(engine_->decrypt_unit_to_values(y->unit(1), secret_key_), want_real), c.bits);
    }
    EXPECT_EQ(engine_->temporary_count(), 0u);
}

TEST_F(LossyKeyBootstrap, MergesRefreshEachInputInItsPlace) {
    const auto a = uniform(8, 1.0, 53), b = uniform(8, 1.0, 54);
    const auto xa = at_level(a, 1), xb = at_level(b, 1);
    for (const SlotFunctionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.sign ? engine_->sign_merge_bootstrap(xa.get(), xb.get(), relinearization_key_,
                                                              conjugation_key_, lossy_key_)
                              : engine_->lossy_merge_bootstrap(xa.get(), xb.get(), relinearization_key_,
                                                               conjugation_key_, lossy_key_);
        const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
        for (const auto& [y, m] : {std::pair{first.get(), &a}, std::pair{second.get(), &b}}) {
            EXPECT_EQ(y->level(), 15);
            EXPECT_EQ(is_complex(y->flags()), 0);
            std::vector<double> want(8);
            for (size_t i = 0; i < 8; ++i) want[i] = c.function((*m)[i]);
            EXPECT_GT(precision_bits(engine_->decrypt(y, secret_key_), want), c.bits);
        }
    }
}

// The lossy-key bootstraps in "parallel" mode with four workers, on the key of "cpu": the same words.
TEST_F(LossyKeyBootstrap, ParallelModeGivesTheWordsOfCpu) {
    if (std::getenv("OSTREL_HEAVY_TESTS") == nullptr || std::string(std::getenv("OSTREL_HEAVY_TESTS")) != "1")
        GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto parallel = test::parallel_bootstrap_engine();
    const auto x = at_level(std::vector<double>{0.5, -0.25, 0.75, -1.0, 0.125, 0.0, 1.0, -0.5}, 1);
    const std::unique_ptr<Ciphertext> want(
        engine_->lossy_bootstrap(x.get(), relinearization_key_, conjugation_key_, lossy_key_));
    const std::unique_ptr<Ciphertext> got(
        parallel->lossy_bootstrap(x.get(), relinearization_key_, conjugation_key_, lossy_key_));
    EXPECT_TRUE(test::words_of(*engine_, got.get()) == test::words_of(*engine_, want.get()));
}

TEST_F(LossyKeyBootstrap, Messages) {
    const auto low = at_level(uniform(8, 1.0, 55), 0);
    test::expect_message(
        [&] { delete engine_->lossy_bootstrap(low.get(), relinearization_key_, conjugation_key_, lossy_key_); },
        "Lossy Bootstrap Ciphertext With Lossy Bootstrap Key: the level of the input ciphertext is less than the "
        "target level.");
    const auto real = at_level(uniform(8, 1.0, 56), 1);
    const auto complex = at_level(std::vector<Complex>(8, Complex{0.5, 0.25}), 1);
    const auto two = at_level(uniform(16, 1.0, 57), 1);
    for (const auto& [second, message] :
         {std::pair{complex.get(), ": the second input ciphertext contains a complex message."},
          std::pair{two.get(), ": the size of the input ciphertexts does not match."}}) {
        test::expect_message(
            [&] {
                const auto r = engine_->sign_merge_bootstrap(real.get(), second, relinearization_key_, conjugation_key_,
                                                             lossy_key_);
                delete r.first;
                delete r.second;
            },
            std::string("Sign Merge Bootstrap Ciphertexts With Lossy Bootstrap Key") + message);
    }
    const std::unique_ptr<RelinearizationKey> low_key(engine_->create_relinearization_key(secret_key_, 23));
    test::expect_message(
        [&] { delete engine_->sign_bootstrap(real.get(), low_key.get(), conjugation_key_, lossy_key_); },
        "Sign Bootstrap Ciphertext With Lossy Bootstrap Key: the level of the input relinearization key is too low.");
    EXPECT_EQ(engine_->temporary_count(), 0u);
}

}  // namespace
}  // namespace ostrel::fhe
