// The regular bootstrap end to end on presets 7 (plain) and 22 (deferred) at 8 slots: levels,
// precision, real and complex messages, unit counts, the modulus raise, the messages of its checks,
// and that the small bootstrap key's sparse secret is wiped and every buffer given back when key
// creation fails. With the same rotation key: the merge, lossy and sign bootstraps, their results
// against the functions they compute, and the units already refreshed freed when a later one fails; in
// "parallel" mode, the words of "cpu". Each log N 16 key set is made once per suite, and a refresh
// that two cases check (its values in one, the words of "parallel" mode in the other) once per key set;
// OSTREL_HEAVY_TESTS=1 adds full slots, the other bootstrap presets and the lossy and sign forms in
// "parallel" mode.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bootstrap_test_support.h"
#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::heavy;
using test::Precision;
using test::precision;
using test::RotationKeySet;
using test::SlotFunction;
using test::slot_function_cases;
using test::SlotFunctionCase;
using test::uniform;

// The rotation-key bootstrap with `stages` stages.
void expect_refreshed(RotationKeySet& keys, int stages, int level, double small_bits = 15.0) {
    test::expect_refreshed(keys, [&](Ciphertext* x) { return keys.bootstrap(x, stages); }, level, small_bits);
}

// ---- Preset 7, 8 slots ----

// The key set of preset 7 and the refreshes that two cases check: each is made on its first use, so
// that either case also runs alone. A log N 16 bootstrap takes about 15 CPU seconds a unit.
struct PlainKeySet : RotationKeySet {
    using RotationKeySet::RotationKeySet;

    struct Refreshed {
        std::vector<Complex> values;
        std::unique_ptr<Ciphertext> input, output;
    };
    struct Merged {
        std::vector<double> a, b;
        std::unique_ptr<Ciphertext> xa, xb, first, second;
    };

    // A complex message at level 0 and its refresh.
    const Refreshed& complex_refresh() {
        if (!complex_) {
            auto r = std::make_unique<Refreshed>();
            const auto re = uniform(8, 1.0, 11), im = uniform(8, 1.0, 12);
            for (size_t i = 0; i < re.size(); ++i) r->values.emplace_back(re[i], im[i]);
            r->input = at_level_zero(r->values);
            r->output = bootstrap(r->input.get(), 1);
            complex_ = std::move(r);
        }
        return *complex_;
    }

    // Two real messages at level 0 and their merge bootstrap, in this order.
    const Merged& merge_in_order() {
        if (!merged_) {
            auto m = std::make_unique<Merged>();
            m->a = uniform(8, 1.0, 31), m->b = uniform(8, 1.0, 32);
            m->xa = at_level_zero(m->a), m->xb = at_level_zero(m->b);
            std::tie(m->first, m->second) = merge(m->xa.get(), m->xb.get(), 1);
            merged_ = std::move(m);
        }
        return *merged_;
    }

private:
    std::unique_ptr<Refreshed> complex_;
    std::unique_ptr<Merged> merged_;
};

std::unique_ptr<PlainKeySet> plain_keys() { return std::make_unique<PlainKeySet>(test::preset_seven()); }

using PlainBootstrap = test::KeySetSuite<PlainKeySet, &plain_keys>;

TEST_F(PlainBootstrap, ComesBackAtLevelFourteenWithTheValues) {
    ASSERT_EQ(keys_->engine->parameters().scheme_preset(), SchemePreset::P7);
    ASSERT_EQ(keys_->engine->key_level(), 25);
    expect_refreshed(*keys_, 1, 14);
}

TEST_F(PlainBootstrap, ComplexMessages) {
    CKKSEngine& e = *keys_->engine;
    const auto& r = keys_->complex_refresh();
    EXPECT_EQ(r.output->level(), 14);
    EXPECT_NE(is_complex(r.output->flags()), 0);
    EXPECT_GT(precision(e.decrypt_complex(r.output.get(), keys_->secret_key.get()), r.values).max_bits, 10.0);
}

// "parallel" mode with four workers, on the key set of "cpu": the bootstrap of a complex message and the
// merge bootstrap give the same words (the conjugation, the modulus raise and the weighted sums of the
// modular reduction run on its workers). The results of "cpu" are those whose values other cases check.
TEST_F(PlainBootstrap, ParallelModeGivesTheWordsOfCpu) {
    CKKSEngine& cpu = *keys_->engine;
    const auto parallel = test::parallel_bootstrap_engine();
    const auto bytes = [&](Ciphertext* c) { return test::words_of(cpu, c); };
    PlainKeySet& k = *keys_;
    const auto& want = k.complex_refresh();
    const std::unique_ptr<Ciphertext> got(parallel->bootstrap(want.input.get(), k.relinearization_key.get(),
                                                              k.conjugation_key.get(), k.rotation_key.get(),
                                                              k.small_bootstrap_key.get(), 1));
    EXPECT_TRUE(bytes(got.get()) == bytes(want.output.get()));
    const auto& merged = k.merge_in_order();
    const auto r =
        parallel->merge_bootstrap(merged.xa.get(), merged.xb.get(), k.relinearization_key.get(),
                                  k.conjugation_key.get(), k.rotation_key.get(), k.small_bootstrap_key.get(), 1);
    const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
    EXPECT_TRUE(bytes(first.get()) == bytes(merged.first.get()));
    EXPECT_TRUE(bytes(second.get()) == bytes(merged.second.get()));
}

// The lossy and sign bootstraps and their merge forms in "parallel" mode: the words of "cpu".
TEST_F(PlainBootstrap, ParallelModeGivesTheWordsOfCpuForLossyAndSign) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    CKKSEngine& cpu = *keys_->engine;
    const auto parallel = test::parallel_bootstrap_engine();
    RotationKeySet& k = *keys_;
    const auto a = k.at_level(uniform(8, 1.0, 23), 1), b = k.at_level(uniform(8, 1.0, 24), 1);
    using Run = std::function<std::vector<Ciphertext*>(CKKSEngine&)>;
    const std::pair<const char*, Run> variants[] = {
        {"lossy", [&](CKKSEngine& e) -> std::vector<Ciphertext*> {
             return {e.lossy_bootstrap(a.get(), k.relinearization_key.get(), k.conjugation_key.get(),
                                       k.rotation_key.get(), k.small_bootstrap_key.get(), 1)};
         }},
        {"sign", [&](CKKSEngine& e) -> std::vector<Ciphertext*> {
             return {e.sign_bootstrap(a.get(), k.relinearization_key.get(), k.conjugation_key.get(),
                                      k.rotation_key.get(), k.small_bootstrap_key.get(), 1)};
         }},
        {"lossy merge", [&](CKKSEngine& e) -> std::vector<Ciphertext*> {
             const auto r = e.lossy_merge_bootstrap(a.get(), b.get(), k.relinearization_key.get(),
                                                    k.conjugation_key.get(), k.rotation_key.get(),
                                                    k.small_bootstrap_key.get(), 1);
             return {r.first, r.second};
         }},
        {"sign merge", [&](CKKSEngine& e) -> std::vector<Ciphertext*> {
             const auto r = e.sign_merge_bootstrap(a.get(), b.get(), k.relinearization_key.get(),
                                                   k.conjugation_key.get(), k.rotation_key.get(),
                                                   k.small_bootstrap_key.get(), 1);
             return {r.first, r.second};
         }},
    };
    for (const auto& [name, run] : variants) {
        SCOPED_TRACE(name);
        const auto own = [](std::vector<Ciphertext*> v) {
            std::vector<std::unique_ptr<Ciphertext>> owned;
            for (Ciphertext* c : v) owned.emplace_back(c);
            return owned;
        };
        const auto want = own(run(cpu));
        const auto got = own(run(*parallel));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(test::words_of(cpu, got[i].get()) == test::words_of(cpu, want[i].get()));
    }
}

// The GPU modes on device 0, with copies of the key set of "cpu" (its bytes): the device encodes the
// stage matrices with its own rounding of the scale, so the refreshed values are compared, within 2^-20
// of "cpu"'s, far below the bootstrap's own error of about 2^-13. About 16 GB: host and device copies.
TEST_F(PlainBootstrap, GpuModesGiveTheValuesOfCpu) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    CKKSEngine& cpu = *keys_->engine;
    RotationKeySet& k = *keys_;
    const auto x = k.at_level_zero(uniform(8, 1.0, 25));
    const std::unique_ptr<Ciphertext> want(k.bootstrap(x.get(), 1));
    const std::vector<double> want_values = cpu.decrypt(want.get(), k.secret_key.get());
    for (const char* mode : {"gpu", "async gpu"}) {
        SCOPED_TRACE(mode);
        const auto e = test::bootstrap_engine(8, false, false, false, mode);
        const auto copy = [&](auto* key, auto serialize, auto deserialize) {
            std::vector<std::byte> bytes(static_cast<size_t>(key->serialized_nbytes()));
            (cpu.*serialize)(key, bytes);
            return std::unique_ptr<std::remove_pointer_t<decltype(key)>>((e.get()->*deserialize)(bytes));
        };
        const auto rk = copy(k.relinearization_key.get(), &CKKSEngine::serialize_relinearization_key,
                             &CKKSEngine::deserialize_relinearization_key);
        const auto ck = copy(k.conjugation_key.get(), &CKKSEngine::serialize_conjugation_key,
                             &CKKSEngine::deserialize_conjugation_key);
        const auto rot =
            copy(k.rotation_key.get(), &CKKSEngine::serialize_rotation_key, &CKKSEngine::deserialize_rotation_key);
        const auto sbk = copy(k.small_bootstrap_key.get(), &CKKSEngine::serialize_small_bootstrap_key,
                              &CKKSEngine::deserialize_small_bootstrap_key);
        const std::unique_ptr<Ciphertext> got(e->bootstrap(x.get(), rk.get(), ck.get(), rot.get(), sbk.get(), 1));
        if (std::string(mode) == "async gpu") e->sync();
        const std::vector<double> got_values = cpu.decrypt(got.get(), k.secret_key.get());
        EXPECT_GT(precision(got_values, want_values).max_bits, 20.0);
    }
}

TEST_F(PlainBootstrap, ModRaiseOfTwoUnits) {
    CKKSEngine& e = *keys_->engine;
    const auto x = keys_->at_level_zero(uniform(16, 1.0, 13));
    const std::unique_ptr<Ciphertext> y(e.mod_raise(x.get(), keys_->small_bootstrap_key.get()));
    EXPECT_EQ(y->unit_count(), 2);
    EXPECT_EQ(y->level(), 25);
    EXPECT_EQ(y->unit(1)->level(), 25);
    EXPECT_EQ(e.temporary_count(), 0u);
}

TEST_F(PlainBootstrap, Messages) {
    CKKSEngine& e = *keys_->engine;
    RotationKeySet& k = *keys_;
    const auto x = k.at_level_zero(uniform(8, 1.0, 14));
    const std::string name = "Bootstrap Ciphertext With Rotation Key";
    test::expect_message([&] { k.bootstrap(x.get(), 3); }, name + ": invalid stage count.");
    const std::unique_ptr<Ciphertext> transformed(e.ntt(x.get()));
    test::expect_message([&] { k.bootstrap(transformed.get(), 1); },
                         name + ": the input ciphertext should not be in NTT form.");
    const std::unique_ptr<RotationKey> low(e.create_rotation_key(k.secret_key.get(), 0));
    test::expect_message(
        [&] {
            delete e.bootstrap(x.get(), k.relinearization_key.get(), k.conjugation_key.get(), low.get(),
                               k.small_bootstrap_key.get(), 1);
        },
        name + ": the level of the input rotation key is too low.");
}

// Each row of the sparse secret is a buffer of N words, and the key creation gives them back last,
// so the pool (emptied first, so that none is refused for room) hands them out next: they must hold
// zeros. A failure at any allocation gives back every buffer.
TEST_F(PlainBootstrap, SmallBootstrapKeyWipesTheSparseSecretOnEveryPath) {
    CKKSEngine& e = *keys_->engine;
    HostBufferPool& pool = HostBufferPool::instance();
    int rows = 0;
    {
        const std::unique_ptr<SecretKey> probe(e.create_sparse_secret_key());
        rows = probe->polynomial(0)->row_count();
    }
    const size_t row_bytes = static_cast<size_t>(e.parameters().coeff_count()) * sizeof(int64_t);
    pool.trim();
    {
        const std::unique_ptr<SmallBootstrapKey> key(e.create_small_bootstrap_key(keys_->secret_key.get()));
        std::vector<int64_t*> handed_out;
        bool zero = true;
        for (int r = 0; r < rows; ++r) {
            handed_out.push_back(static_cast<int64_t*>(pool.allocate(row_bytes)));
            for (size_t i = 0; i < row_bytes / sizeof(int64_t); ++i) zero &= handed_out.back()[i] == 0;
        }
        for (int64_t* words : handed_out) pool.release(words, row_bytes);
        EXPECT_TRUE(zero);
    }
    test::expect_no_leak_on_failure({1, 3, 40},
                                    [&] { delete e.create_small_bootstrap_key(keys_->secret_key.get()); });
}

// ---- Merge, lossy and sign bootstrapping with the rotation key ----

TEST_F(PlainBootstrap, MergeRefreshesEachInputInItsPlace) {
    CKKSEngine& e = *keys_->engine;
    const auto& m = keys_->merge_in_order();
    const auto [swapped_first, swapped_second] = keys_->merge(m.xb.get(), m.xa.get(), 1);
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "in order");
        Ciphertext* first = swapped ? swapped_first.get() : m.first.get();
        Ciphertext* second = swapped ? swapped_second.get() : m.second.get();
        for (const Ciphertext* y : {first, second}) {
            EXPECT_EQ(y->level(), 14);
            EXPECT_EQ(is_complex(y->flags()), 0);
        }
        // The regular bound: the sine's cubic term dominates at 8 slots.
        EXPECT_GT(precision(e.decrypt(first, keys_->secret_key.get()), swapped ? m.b : m.a).max_bits, 10.0);
        EXPECT_GT(precision(e.decrypt(second, keys_->secret_key.get()), swapped ? m.a : m.b).max_bits, 10.0);
    }
    EXPECT_EQ(e.temporary_count(), 0u);
}

std::unique_ptr<Ciphertext> lossy_or_sign(RotationKeySet& k, SlotFunction variant, Ciphertext* x, int stages) {
    CKKSEngine& e = *k.engine;
    auto* rk = k.relinearization_key.get();
    auto* ck = k.conjugation_key.get();
    auto* rot = k.rotation_key.get();
    auto* sbk = k.small_bootstrap_key.get();
    return std::unique_ptr<Ciphertext>(variant == SlotFunction::lossy ? e.lossy_bootstrap(x, rk, ck, rot, sbk, stages)
                                                               : e.sign_bootstrap(x, rk, ck, rot, sbk, stages));
}

// A two-unit input whose first unit is complex and second real (a mix the plain forms produce):
// each unit goes through its own member and keeps its kind, the real one without an imaginary part.
TEST_F(PlainBootstrap, LossyAndSignMapEachUnitThroughTheirFunction) {
    CKKSEngine& e = *keys_->engine;
    const std::vector<double> re = {-1.0, -0.8, -0.35, 0.0, 0.15, 0.5, 0.9, 1.0};
    const auto im = uniform(8, 1.0, 33), second = uniform(8, 1.0, 34);
    std::vector<Complex> values(16);
    for (size_t i = 0; i < 8; ++i) values[i] = {re[i], im[i]}, values[8 + i] = second[i];
    for (const SlotFunctionCase& c : slot_function_cases) {
        SCOPED_TRACE(c.name);
        // At level s = 1 the input is used without a level change.
        const auto x = keys_->at_level(values, 1);
        test::clear_complex(x->unit(1));
        const auto y = lossy_or_sign(*keys_, c.kind, x.get(), 1);
        ASSERT_EQ(y->unit_count(), 2);
        EXPECT_EQ(y->level(), 15);
        EXPECT_NE(is_complex(y->unit(0)->flags()), 0);
        EXPECT_EQ(is_complex(y->unit(1)->flags()), 0);
        std::vector<Complex> want(8);
        for (size_t i = 0; i < 8; ++i) want[i] = {c.function(re[i]), c.function(im[i])};
        EXPECT_GT(precision(e.decrypt_unit_to_complex_values(y->unit(0), keys_->secret_key.get()), want).max_bits,
                  c.bits);
        std::vector<double> want_real(8);
        for (size_t i = 0; i < 8; ++i) want_real[i] = c.function(second[i]);
        EXPECT_GT(precision(e.decrypt_unit_to_values(y->unit(1), keys_->secret_key.get()), want_real).max_bits, c.bits);
    }
    EXPECT_EQ(e.temporary_count(), 0u);
}

TEST_F(PlainBootstrap, LossyAndSignMergesRefreshEachInputInItsPlace) {
    CKKSEngine& e = *keys_->engine;
    RotationKeySet& k = *keys_;
    const auto a = uniform(8, 1.0, 35), b = uniform(8, 1.0, 36);
    const auto xa = k.at_level(a, 1), xb = k.at_level(b, 1);
    for (const SlotFunctionCase& c : slot_function_cases) {
        SCOPED_TRACE(c.name);
        auto* rk = k.relinearization_key.get();
        auto* ck = k.conjugation_key.get();
        auto* rot = k.rotation_key.get();
        auto* sbk = k.small_bootstrap_key.get();
        const auto r = c.kind == SlotFunction::lossy ? e.lossy_merge_bootstrap(xa.get(), xb.get(), rk, ck, rot, sbk, 1)
                                                 : e.sign_merge_bootstrap(xa.get(), xb.get(), rk, ck, rot, sbk, 1);
        const std::unique_ptr<Ciphertext> first(r.first), second(r.second);
        for (const auto& [y, m] : {std::pair{first.get(), &a}, std::pair{second.get(), &b}}) {
            EXPECT_EQ(y->level(), 15);
            EXPECT_EQ(is_complex(y->flags()), 0);
            std::vector<double> want(8);
            for (size_t i = 0; i < 8; ++i) want[i] = c.function((*m)[i]);
            EXPECT_GT(precision(e.decrypt(y, k.secret_key.get()), want).max_bits, c.bits);
        }
    }
}

// The interface checks a ciphertext by its first unit; a complex later unit fails in its unit member,
// after the pairs before it were refreshed: their results are freed, nothing stays behind.
TEST_F(PlainBootstrap, AMergeFailingOnALaterUnitFreesTheEarlierResults) {
    CKKSEngine& e = *keys_->engine;
    RotationKeySet& k = *keys_;
    HostBufferPool& pool = HostBufferPool::instance();
    struct Case {
        const char* name;
        int level;
        std::function<void(Ciphertext*, Ciphertext*)> run;
        std::string message;
    };
    const Case cases[] = {
        {"merge", 0, [&](Ciphertext* a, Ciphertext* b) { k.merge(a, b, 1); },
         "Merge Bootstrap Unit Ciphertexts With Rotation Key: the first input unit ciphertext contains a complex "
         "message."},
        {"lossy merge", 1,
         [&](Ciphertext* a, Ciphertext* b) {
             const auto r = e.lossy_merge_bootstrap(a, b, k.relinearization_key.get(), k.conjugation_key.get(),
                                                    k.rotation_key.get(), k.small_bootstrap_key.get(), 1);
             delete r.first;
             delete r.second;
         },
         "Lossy Merge Bootstrap Unit Ciphertexts With Rotation Key: the first input unit ciphertext contains a "
         "complex message."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = k.at_level(std::vector<Complex>(16, Complex{0.5, 0.25}), c.level);
        test::clear_complex(a->unit(0));
        const auto b = k.at_level(uniform(16, 1.0, 37), c.level);
        const size_t before = pool.outstanding_buffers();
        test::expect_message([&] { c.run(a.get(), b.get()); }, c.message);
        EXPECT_EQ(pool.outstanding_buffers(), before);
        EXPECT_EQ(e.temporary_count(), 0u);
    }
}

TEST_F(PlainBootstrap, MergeLossyAndSignMessages) {
    CKKSEngine& e = *keys_->engine;
    RotationKeySet& k = *keys_;
    const auto two = k.at_level_zero(uniform(16, 1.0, 38));
    const auto three = k.at_level_zero(uniform(24, 1.0, 39));
    const auto complex = k.at_level_zero(std::vector<Complex>(8, Complex{0.5, 0.25}));
    const auto real = k.at_level_zero(uniform(8, 1.0, 40));
    const std::string merge = "Merge Bootstrap Ciphertexts With Rotation Key";
    test::expect_message([&] { k.merge(two.get(), three.get(), 1); },
                         merge + ": the size of the input ciphertexts does not match.");
    test::expect_message([&] { k.merge(real.get(), complex.get(), 1); },
                         merge + ": the second input ciphertext contains a complex message.");
    test::expect_message([&] { k.merge(complex.get(), real.get(), 1); },
                         merge + ": the first input ciphertext contains a complex message.");
    test::expect_message(
        [&] {
            const auto real1 = k.at_level(uniform(8, 1.0, 40), 1);
            const auto complex1 = k.at_level(std::vector<Complex>(8, Complex{0.5, 0.25}), 1);
            const auto r =
                e.sign_merge_bootstrap(real1.get(), complex1.get(), k.relinearization_key.get(),
                                       k.conjugation_key.get(), k.rotation_key.get(), k.small_bootstrap_key.get(), 1);
            delete r.first;
            delete r.second;
        },
        "Sign Merge Bootstrap Ciphertexts With Rotation Key: the second input ciphertext contains a complex message.");
    // Level s - 1 fails before any work; the level is checked before the stage count.
    test::expect_message([&] { lossy_or_sign(k, SlotFunction::lossy, real.get(), 1); },
                         "Lossy Bootstrap Ciphertext With Rotation Key: the level of the input ciphertext is less "
                         "than the target level.");
    const auto high = k.at_level(uniform(8, 1.0, 41), 3);
    test::expect_message([&] { lossy_or_sign(k, SlotFunction::sign, high.get(), 3); },
                         "Sign Bootstrap Ciphertext With Rotation Key: invalid stage count.");
    EXPECT_EQ(e.temporary_count(), 0u);
}

TEST_F(PlainBootstrap, BootstrapKeyMergeIsRefused) {
    RotationKeySet& k = *keys_;
    const auto x = k.at_level_zero(uniform(8, 1.0, 43));
    test::expect_message(
        [&] {
            const auto r = k.engine->merge_bootstrap(x.get(), x.get(), k.relinearization_key.get(),
                                                     k.conjugation_key.get(), static_cast<BootstrapKey*>(nullptr));
            delete r.first;
            delete r.second;
        },
        "Merge Bootstrap Ciphertexts With Bootstrap Key: this engine does not support this operation.");
}

TEST(BootstrapSupport, PresetWithoutBootstrap) {
    const auto e = test::small_engine();
    const std::unique_ptr<SecretKey> sk(e->create_secret_key());
    test::expect_message([&] { delete e->create_small_bootstrap_key(sk.get()); },
                         "Create Small Bootstrap Key: this engine does not support the bootstrap operation.");
}

// ---- Preset 22 (deferred), 8 slots: three stages ----

std::unique_ptr<RotationKeySet> deferred_keys() {
    return std::make_unique<RotationKeySet>(test::preset_twenty_two());
}

using DeferredBootstrap = test::KeySetSuite<RotationKeySet, &deferred_keys>;

// The preset check comes first, before any key is read (none is made here).
TEST_F(DeferredBootstrap, LossySignAndMergeKeyFormsAreRefused) {
    CKKSEngine& e = *keys_->engine;
    RotationKeySet& k = *keys_;
    const auto x = k.at_level(uniform(8, 1.0, 42), 3);
    for (const auto& [variant, name] : {std::pair{SlotFunction::lossy, "Lossy Bootstrap Ciphertext With Rotation Key"},
                                        std::pair{SlotFunction::sign, "Sign Bootstrap Ciphertext With Rotation Key"}})
        test::expect_message([&] { lossy_or_sign(k, variant, x.get(), 3); },
                             std::string(name) + ": this engine does not support this operation.");
    test::expect_message(
        [&] {
            const auto r = e.merge_bootstrap(x.get(), x.get(), k.relinearization_key.get(), k.conjugation_key.get(),
                                             static_cast<MergeBootstrapKey*>(nullptr));
            delete r.first;
            delete r.second;
        },
        "Merge Bootstrap Ciphertexts With Merge Bootstrap Key: this engine does not support this operation.");
}

TEST_F(DeferredBootstrap, ComesBackAtLevelSeventeenWithTheValues) {
    ASSERT_EQ(keys_->engine->parameters().scheme_preset(), SchemePreset::P22);
    const int top = keys_->engine->key_level();
    EXPECT_EQ(top - 3 - 11, 17);
    // The small values reach the noise floor of this group (40-bit primes, CoeffToSlot diagonals
    // encoded at 2^30): 14.3 to 15.4 bits over five runs, so 2^-13.5 here; [-1, 1] stays near 2^-12.
    expect_refreshed(*keys_, 3, 17, 13.5);
}

// ---- Heavy cases (OSTREL_HEAVY_TESTS=1): one key set at a time ----

// Full slots, three stages: 2^15 values uniform in [-1, 1] at level 25 - 6 - 9 = 10, at least 20 bits
// mean and 17 bits max (a double model of the pipeline gives 21.9 and 19.5 before noise).
TEST(HeavyBootstrap, FullSlotsOnPresetSeven) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    RotationKeySet keys(test::bootstrap_engine(1 << 15, false, false, false));
    const auto values = uniform(1 << 15, 1.0, 21);
    const auto x = keys.at_level_zero(values);
    const auto y = keys.bootstrap(x.get(), 3);
    EXPECT_EQ(y->level(), 10);
    const Precision p = precision(keys.engine->decrypt(y.get(), keys.secret_key.get()), values);
    EXPECT_GT(p.mean_bits, 20.0);
    EXPECT_GT(p.max_bits, 17.0);
}

struct PresetCase {
    const char* name;
    bool to_14;
    bool to_17;
    bool compact;
    SchemePreset preset;
    int stages;
};

class HeavyPresets : public ::testing::TestWithParam<PresetCase> {};

// Levels L - 2s - 9, or L - s - 11 where rescaling is deferred (preset 21: 14).
TEST_P(HeavyPresets, RefreshEightSlots) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const PresetCase& c = GetParam();
    RotationKeySet keys(test::bootstrap_engine(8, c.to_14, c.to_17, c.compact));
    ASSERT_EQ(keys.engine->parameters().scheme_preset(), c.preset);
    const int top = keys.engine->key_level();
    const int level = keys.engine->parameters().deferred_rescale() ? top - c.stages - 11 : top - 2 * c.stages - 9;
    if (c.preset == SchemePreset::P21) {
        EXPECT_EQ(level, 14);
    }
    expect_refreshed(keys, c.stages, level);
}

INSTANTIATE_TEST_SUITE_P(Presets, HeavyPresets,
                         ::testing::Values(PresetCase{"P21", true, false, false, SchemePreset::P21, 3},
                                           PresetCase{"P23", false, false, true, SchemePreset::P23, 1},
                                           PresetCase{"P27", false, true, true, SchemePreset::P27, 3},
                                           PresetCase{"P28", true, false, true, SchemePreset::P28, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lossy, sign and merge on the compact plain preset at 8 slots, and lossy at full slots on preset 7
// with three stages. On preset 23 the sign multiplier 16 matches the level-0 scale only to 4.4e-5,
// so sign values away from -1 and 1 are off by up to 2^-15 there.
TEST(HeavyBootstrap, LossySignAndMergeOnPresetTwentyThree) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    RotationKeySet keys(test::bootstrap_engine(8, false, false, true));
    ASSERT_EQ(keys.engine->parameters().scheme_preset(), SchemePreset::P23);
    CKKSEngine& e = *keys.engine;
    const auto m = uniform(8, 1.0, 71);
    const auto x = keys.at_level(m, 1);
    for (const SlotFunctionCase& c : slot_function_cases) {
        SCOPED_TRACE(c.name);
        const auto y = lossy_or_sign(keys, c.kind, x.get(), 1);
        std::vector<double> want(8);
        for (size_t i = 0; i < 8; ++i) want[i] = c.function(m[i]);
        // Lossy came within 2^-15.0 in a run (the compact preset's noise), so both at 2^-14.
        EXPECT_GT(precision(e.decrypt(y.get(), keys.secret_key.get()), want).max_bits, 14.0);
    }
    const auto other = uniform(8, 1.0, 72);
    const auto a = keys.at_level_zero(m), b = keys.at_level_zero(other);
    const auto [first, second] = keys.merge(a.get(), b.get(), 1);
    EXPECT_GT(precision(e.decrypt(first.get(), keys.secret_key.get()), m).max_bits, 10.0);
    EXPECT_GT(precision(e.decrypt(second.get(), keys.secret_key.get()), other).max_bits, 10.0);
}

TEST(HeavyBootstrap, LossyAtFullSlotsOnPresetSeven) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    RotationKeySet keys(test::bootstrap_engine(1 << 15, false, false, false));
    const auto m = uniform(1 << 15, 1.0, 73);
    const auto x = keys.at_level(m, 3);
    const auto y = lossy_or_sign(keys, SlotFunction::lossy, x.get(), 3);
    std::vector<double> want(m.size());
    for (size_t i = 0; i < m.size(); ++i) want[i] = slot_function_cases[0].function(m[i]);
    EXPECT_GT(precision(keys.engine->decrypt(y.get(), keys.secret_key.get()), want).max_bits, 16.0);
}

}  // namespace
}  // namespace ostrel::fhe
