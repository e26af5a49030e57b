// The lossy and sign bootstraps and their merges with a stored lossy bootstrap key, on preset 7 at 8
// slots with one stage: each unit's function of its values and kind, the merges' order, the messages
// of the key form, and that a key creation that fails part-way gives back every buffer. One key
// (about 4 GB) for the suite, never beside a rotation key set.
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

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::max_bits;
using test::SlotFunction;
using test::slot_function_cases;
using test::SlotFunctionCase;
using test::uniform;

using LossyKeySet = test::StoredKeySet<LossyBootstrapKey>;

// The allocations of the suite's key creation, by which the creation failure case sets its failures.
size_t lossy_key_allocations = 0;

std::unique_ptr<LossyKeySet> lossy_keys() {
    auto keys = std::make_unique<LossyKeySet>(test::preset_seven(), 1);
    lossy_key_allocations = keys->key_allocations;
    return keys;
}

// The suite's keys under short names.
class LossyKeyBootstrap : public test::KeySetSuite<LossyKeySet, &lossy_keys> {
protected:
    CKKSEngine& e() { return *keys_->engine; }
    SecretKey* sk() { return keys_->secret_key.get(); }
    RelinearizationKey* rk() { return keys_->relinearization_key.get(); }
    ConjugationKey* ck() { return keys_->conjugation_key.get(); }
    LossyBootstrapKey* lossy_key() { return keys_->key.get(); }
    template <class T>
    std::unique_ptr<Ciphertext> at_level(const std::vector<T>& values, int level) {
        return keys_->at_level(values, level);
    }
};

// A complex unit then a real one: each keeps its kind and goes through its own member.
TEST_F(LossyKeyBootstrap, EachUnitThroughItsFunction) {
    ASSERT_EQ(e().parameters().scheme_preset(), SchemePreset::P7);
    const std::vector<double> re = {-1.0, -0.8, -0.35, 0.0, 0.15, 0.5, 0.9, 1.0};
    const auto im = uniform(8, 1.0, 51), second = uniform(8, 1.0, 52);
    std::vector<Complex> values(16);
    for (size_t i = 0; i < 8; ++i) values[i] = {re[i], im[i]}, values[8 + i] = second[i];
    for (const SlotFunctionCase& c : slot_function_cases) {
        SCOPED_TRACE(c.name);
        const auto x = at_level(values, 1);
        test::clear_complex(x->unit(1));
        const std::unique_ptr<Ciphertext> y(c.kind == SlotFunction::sign
                                                ? e().sign_bootstrap(x.get(), rk(), ck(), lossy_key())
                                                : e().lossy_bootstrap(x.get(), rk(), ck(), lossy_key()));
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
        EXPECT_GT(max_bits(e().decrypt_unit_to_complex_values(y->unit(0), sk()), want), c.bits);
        EXPECT_GT(max_bits(e().decrypt_unit_to_values(y->unit(1), sk()), want_real), c.bits);
    }
    EXPECT_EQ(e().temporary_count(), 0u);
}

TEST_F(LossyKeyBootstrap, MergesRefreshEachInputInItsPlace) {
    const auto a = uniform(8, 1.0, 53), b = uniform(8, 1.0, 54);
    const auto xa = at_level(a, 1), xb = at_level(b, 1);
    for (const SlotFunctionCase& c : slot_function_cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.kind == SlotFunction::sign
                           ? e().sign_merge_bootstrap(xa.get(), xb.get(), rk(), ck(), lossy_key())
                           : e().lossy_merge_bootstrap(xa.get(), xb.get(), rk(), ck(), lossy_key());
        const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
        for (const auto& [y, m] : {std::pair{first.get(), &a}, std::pair{second.get(), &b}}) {
            EXPECT_EQ(y->level(), 15);
            EXPECT_EQ(is_complex(y->flags()), 0);
            std::vector<double> want(8);
            for (size_t i = 0; i < 8; ++i) want[i] = c.function((*m)[i]);
            EXPECT_GT(max_bits(e().decrypt(y, sk()), want), c.bits);
        }
    }
}

// The lossy-key bootstraps in "parallel" mode with four workers, on the key of "cpu": the same words.
TEST_F(LossyKeyBootstrap, ParallelModeGivesTheWordsOfCpu) {
    if (!test::heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto parallel = test::parallel_bootstrap_engine();
    const auto x = at_level(std::vector<double>{0.5, -0.25, 0.75, -1.0, 0.125, 0.0, 1.0, -0.5}, 1);
    const std::unique_ptr<Ciphertext> want(e().lossy_bootstrap(x.get(), rk(), ck(), lossy_key()));
    const std::unique_ptr<Ciphertext> got(parallel->lossy_bootstrap(x.get(), rk(), ck(), lossy_key()));
    EXPECT_TRUE(test::words_of(e(), got.get()) == test::words_of(e(), want.get()));
}

TEST_F(LossyKeyBootstrap, Messages) {
    const auto low = at_level(uniform(8, 1.0, 55), 0);
    test::expect_message(
        [&] { delete e().lossy_bootstrap(low.get(), rk(), ck(), lossy_key()); },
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
                const auto r = e().sign_merge_bootstrap(real.get(), second, rk(), ck(), lossy_key());
                delete r.first;
                delete r.second;
            },
            std::string("Sign Merge Bootstrap Ciphertexts With Lossy Bootstrap Key") + message);
    }
    const std::unique_ptr<RelinearizationKey> low_key(e().create_relinearization_key(sk(), 23));
    test::expect_message(
        [&] { delete e().sign_bootstrap(real.get(), low_key.get(), ck(), lossy_key()); },
        "Sign Bootstrap Ciphertext With Lossy Bootstrap Key: the level of the input relinearization key is too low.");
    EXPECT_EQ(e().temporary_count(), 0u);
}

// A creation that fails part-way (in the stage matrices, in the contexts, in the small key) gives
// back every buffer it took. The count of a whole creation is the suite's above (the same on a fresh
// engine), else, when this case runs alone, made here. Run after that suite has freed its key, so
// that one stored key exists at a time.
TEST(StoredKeyCreationFailure, GivesBackEveryBuffer) {
    const auto e = test::preset_seven();
    const std::unique_ptr<SecretKey> sk(e->create_secret_key());
    const auto create = [&] { delete e->create_lossy_bootstrap_key(sk.get(), 1, "medium"); };
    const size_t total = lossy_key_allocations != 0 ? lossy_key_allocations : test::count_allocations(create);
    SCOPED_TRACE(std::to_string(total) + " allocations");
    test::expect_no_leak_on_failure({5, total / 2, total - 40}, create);
}

}  // namespace
}  // namespace ostrel::fhe
