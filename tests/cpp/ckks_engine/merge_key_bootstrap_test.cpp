// The merge bootstrap with a stored merge bootstrap key, on preset 7 at 8 slots with one stage: both
// inputs refreshed in their places and real, swapped inputs swap the results, and the messages of
// the key form. One key (about 4 GB) for the suite, never beside a rotation key set; OSTREL_HEAVY_TESTS=1
// adds the deferred preset 22, where the rotation-key form and the bootstrap-key form must agree.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap_test_support.h"
#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::uniform;

using MergeKeySet = test::StoredKeySet<MergeBootstrapKey>;

std::unique_ptr<MergeKeySet> merge_keys() { return std::make_unique<MergeKeySet>(test::preset_seven(), 1); }

// The suite's keys under short names, and the merge through the stored key.
class MergeKeyBootstrap : public test::KeySetSuite<MergeKeySet, &merge_keys> {
protected:
    CKKSEngine& e() { return *keys_->engine; }
    SecretKey* sk() { return keys_->secret_key.get(); }
    RelinearizationKey* rk() { return keys_->relinearization_key.get(); }
    ConjugationKey* ck() { return keys_->conjugation_key.get(); }
    MergeBootstrapKey* merge_key() { return keys_->key.get(); }
    template <class T>
    std::unique_ptr<Ciphertext> at_level_zero(const std::vector<T>& values) {
        return keys_->at_level_zero(values);
    }
    std::pair<std::unique_ptr<Ciphertext>, std::unique_ptr<Ciphertext>> merge(Ciphertext* a, Ciphertext* b) {
        const auto r = e().merge_bootstrap(a, b, rk(), ck(), merge_key());
        return {std::unique_ptr<Ciphertext>(r.first), std::unique_ptr<Ciphertext>(r.second)};
    }
};

TEST_F(MergeKeyBootstrap, RefreshesEachInputInItsPlace) {
    ASSERT_EQ(e().parameters().scheme_preset(), SchemePreset::P7);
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
            EXPECT_LT(test::max_error(e().decrypt(y, sk()), *want), 0x1p-10);
        }
    }
    EXPECT_EQ(e().temporary_count(), 0u);
}

// The merge-key bootstrap in "parallel" mode with four workers, on the key of "cpu": the same words.
TEST_F(MergeKeyBootstrap, ParallelModeGivesTheWordsOfCpu) {
    if (!test::heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto parallel = test::parallel_bootstrap_engine();
    const auto a = at_level_zero(std::vector<double>{0.5, -0.25, 0.75, -1.0});
    const auto b = at_level_zero(std::vector<double>{-0.125, 0.0, 1.0, -0.5});
    const auto want = merge(a.get(), b.get());
    const auto r = parallel->merge_bootstrap(a.get(), b.get(), rk(), ck(), merge_key());
    const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
    EXPECT_TRUE(test::words_of(e(), first.get()) == test::words_of(e(), want.first.get()));
    EXPECT_TRUE(test::words_of(e(), second.get()) == test::words_of(e(), want.second.get()));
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
    const std::unique_ptr<ConjugationKey> low(e().create_conjugation_key(sk(), 23));
    test::expect_message(
        [&] {
            const auto r = e().merge_bootstrap(real.get(), real.get(), rk(), low.get(), merge_key());
            delete r.first;
            delete r.second;
        },
        name + ": the level of the input conjugation key is too low.");
}

// The two forms halve in different places (SlotToCoeff and the final factor, against one final
// 1/32768): their results differ only by noise. One key set at a time.
TEST(HeavyMergeBootstrap, DeferredFormsAgree) {
    if (!test::heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    test::BootstrapKeySet keys(test::preset_twenty_two());
    CKKSEngine& e = *keys.engine;
    ASSERT_EQ(e.parameters().scheme_preset(), SchemePreset::P22);
    SecretKey* sk = keys.secret_key.get();
    RelinearizationKey* rk = keys.relinearization_key.get();
    ConjugationKey* ck = keys.conjugation_key.get();
    const auto a = uniform(8, 1.0, 66), b = uniform(8, 1.0, 67);
    const auto xa = keys.at_level_zero(a), xb = keys.at_level_zero(b);
    std::vector<std::vector<double>> rotation_form;
    {
        const std::unique_ptr<RotationKey> rot(e.create_rotation_key(sk));
        const std::unique_ptr<SmallBootstrapKey> sbk(e.create_small_bootstrap_key(sk));
        const auto r = e.merge_bootstrap(xa.get(), xb.get(), rk, ck, rot.get(), sbk.get(), 3);
        const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
        rotation_form = {e.decrypt(first.get(), sk), e.decrypt(second.get(), sk)};
    }
    const std::unique_ptr<BootstrapKey> key(e.create_bootstrap_key(sk, 3, "medium"));
    const auto r = e.merge_bootstrap(xa.get(), xb.get(), rk, ck, key.get());
    const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
    const std::vector<double> got[] = {e.decrypt(first.get(), sk), e.decrypt(second.get(), sk)};
    for (int i = 0; i < 2; ++i) {
        EXPECT_LT(test::max_error(got[i], i == 0 ? a : b), 0x1p-10);
        EXPECT_LT(test::max_error(got[i], rotation_form[static_cast<size_t>(i)]), 0x1p-12);
    }
}

}  // namespace
}  // namespace ostrel::fhe
