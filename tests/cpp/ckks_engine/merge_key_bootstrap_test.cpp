// The merge bootstrap with a stored merge bootstrap key, on preset 7 at 8 slots with one stage: both
// inputs refreshed in their places and real, swapped inputs swap the results, and the messages of
// the key form. One key (about 4 GB) for the suite, never beside a rotation key set; OSTREL_HEAVY_TESTS=1
// adds the deferred preset 22, where the rotation-key form and the bootstrap-key form must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"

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

class MergeKeyBootstrap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine_ = engine_from_flags("cpu", 8, true, false, false, false, false).release();
        secret_key_ = engine_->create_secret_key();
        public_key_ = engine_->create_public_key(secret_key_);
        relinearization_key_ = engine_->create_relinearization_key(secret_key_);
        conjugation_key_ = engine_->create_conjugation_key(secret_key_);
        merge_key_ = engine_->create_merge_bootstrap_key(secret_key_, 1, "medium");
    }
    static void TearDownTestSuite() {
        delete merge_key_;
        delete conjugation_key_;
        delete relinearization_key_;
        delete public_key_;
        delete secret_key_;
        delete engine_;
    }
    template <class T>
    static std::unique_ptr<Ciphertext> at_level_zero(const std::vector<T>& values) {
        const std::unique_ptr<Ciphertext> c(engine_->encrypt(values, public_key_));
        return std::unique_ptr<Ciphertext>(engine_->level_down(c.get(), 0));
    }
    static std::pair<std::unique_ptr<Ciphertext>, std::unique_ptr<Ciphertext>> merge(Ciphertext* a, Ciphertext* b) {
        const auto r = engine_->merge_bootstrap(a, b, relinearization_key_, conjugation_key_, merge_key_);
        return {std::unique_ptr<Ciphertext>(r.first), std::unique_ptr<Ciphertext>(r.second)};
    }
    static inline CKKSEngine* engine_ = nullptr;
    static inline SecretKey* secret_key_ = nullptr;
    static inline PublicKey* public_key_ = nullptr;
    static inline RelinearizationKey* relinearization_key_ = nullptr;
    static inline ConjugationKey* conjugation_key_ = nullptr;
    static inline MergeBootstrapKey* merge_key_ = nullptr;
};

TEST_F(MergeKeyBootstrap, RefreshesEachInputInItsPlace) {
    ASSERT_EQ(engine_->parameters().scheme_preset(), SchemePreset::P7);
    const auto a = uniform(8, 1.0, 61), b = uniform(8, 1.0, 62);
    const auto xa = at_level_zero(a), xb = at_level_zero(b);
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "in order");
        const auto [first, second] = merge(swapped ? xb.get() : xa.get(), swapped ? xa.get() : xb.get());
        for (const auto& [y, want] :
             {std::pair{first.get(), swapped ? &b : &a}, std::pair{second.get(), swapped ? &a : &b}}) {
            EXPECT_EQ(y->level(), 14);
            EXPECT_EQ(is_complex(y->flags()), 0);
            // The regular bound at 8 slots, where the sine's cubic term dominates.
            EXPECT_LT(test::max_error(engine_->decrypt(y, secret_key_), *want), 0x1p-10);
        }
    }
    EXPECT_EQ(engine_->temporary_count(), 0u);
}

// The merge-key bootstrap in "parallel" mode with four workers, on the key of "cpu": the same words.
TEST_F(MergeKeyBootstrap, ParallelModeGivesTheWordsOfCpu) {
    if (std::getenv("OSTREL_HEAVY_TESTS") == nullptr || std::string(std::getenv("OSTREL_HEAVY_TESTS")) != "1")
        GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto parallel = test::parallel_bootstrap_engine();
    const auto a = at_level_zero(std::vector<double>{0.5, -0.25, 0.75, -1.0});
    const auto b = at_level_zero(std::vector<double>{-0.125, 0.0, 1.0, -0.5});
    const auto want = merge(a.get(), b.get());
    const auto r = parallel->merge_bootstrap(a.get(), b.get(), relinearization_key_, conjugation_key_, merge_key_);
    const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
    EXPECT_TRUE(test::words_of(*engine_, first.get()) == test::words_of(*engine_, want.first.get()));
    EXPECT_TRUE(test::words_of(*engine_, second.get()) == test::words_of(*engine_, want.second.get()));
}

TEST_F(MergeKeyBootstrap, Messages) {
    const auto two = at_level_zero(uniform(16, 1.0, 63)), three = at_level_zero(uniform(24, 1.0, 64));
    const auto real = at_level_zero(uniform(8, 1.0, 65));
    const auto complex = at_level_zero(std::vector<Complex>(8, Complex{0.5, 0.25}));
    const std::string name = "Merge Bootstrap Ciphertexts With Merge Bootstrap Key";
    test::expect_message([&] { merge(two.get(), three.get()); },
                         name + ": the size of the input ciphertexts does not match.");
    test::expect_message([&] { merge(real.get(), complex.get()); },
                         name + ": the second input ciphertext contains a complex message.");
    const std::unique_ptr<ConjugationKey> low(engine_->create_conjugation_key(secret_key_, 23));
    test::expect_message(
        [&] {
            const auto r =
                engine_->merge_bootstrap(real.get(), real.get(), relinearization_key_, low.get(), merge_key_);
            delete r.first;
            delete r.second;
        },
        name + ": the level of the input conjugation key is too low.");
}

// The two forms halve in different places (SlotToCoeff and the final factor, against one final
// 1/32768): their results differ only by noise. One key set at a time.
TEST(HeavyMergeBootstrap, DeferredFormsAgree) {
    const char* flag = std::getenv("OSTREL_HEAVY_TESTS");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto engine = engine_from_flags("cpu", 8, false, false, false, true, false);
    CKKSEngine& e = *engine;
    ASSERT_EQ(e.parameters().scheme_preset(), SchemePreset::P22);
    const std::unique_ptr<SecretKey> sk(e.create_secret_key());
    const std::unique_ptr<PublicKey> pk(e.create_public_key(sk.get()));
    const std::unique_ptr<RelinearizationKey> rk(e.create_relinearization_key(sk.get()));
    const std::unique_ptr<ConjugationKey> ck(e.create_conjugation_key(sk.get()));
    const auto a = uniform(8, 1.0, 66), b = uniform(8, 1.0, 67);
    const auto encrypted = [&](const std::vector<double>& v) {
        const std::unique_ptr<Ciphertext> c(e.encrypt(v, pk.get()));
        return std::unique_ptr<Ciphertext>(e.level_down(c.get(), 0));
    };
    const auto xa = encrypted(a), xb = encrypted(b);
    std::vector<std::vector<double>> rotation_form;
    {
        const std::unique_ptr<RotationKey> rot(e.create_rotation_key(sk.get()));
        const std::unique_ptr<SmallBootstrapKey> sbk(e.create_small_bootstrap_key(sk.get()));
        const auto r = e.merge_bootstrap(xa.get(), xb.get(), rk.get(), ck.get(), rot.get(), sbk.get(), 3);
        const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
        rotation_form = {e.decrypt(first.get(), sk.get()), e.decrypt(second.get(), sk.get())};
    }
    const std::unique_ptr<BootstrapKey> key(e.create_bootstrap_key(sk.get(), 3, "medium"));
    const auto r = e.merge_bootstrap(xa.get(), xb.get(), rk.get(), ck.get(), key.get());
    const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
    const std::vector<double> got[] = {e.decrypt(first.get(), sk.get()), e.decrypt(second.get(), sk.get())};
    for (int i = 0; i < 2; ++i) {
        EXPECT_LT(test::max_error(got[i], i == 0 ? a : b), 0x1p-10);
        EXPECT_LT(test::max_error(got[i], rotation_form[static_cast<size_t>(i)]), 0x1p-12);
    }
}

}  // namespace
}  // namespace ostrel::fhe
