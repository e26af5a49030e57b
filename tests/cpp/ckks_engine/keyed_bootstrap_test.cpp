// The regular bootstrap with a stored BootstrapKey on preset 7 at 8 slots, one stage: the key's
// contexts and matrices, the refreshed level and values for real and complex messages, rotations
// and the modulus raise through the key, the messages of the checks, and that a bootstrap that fails
// part-way gives back every buffer. The key (about 4.2 GB) is made once for the suite and is the only
// large key set of this binary; OSTREL_HEAVY_TESTS=1 adds full slots.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bootstrap_test_support.h"
#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/host_buffer_pool.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::heavy;
using test::max_bits;
using test::uniform;

// The stored-key bootstrap: the stage count is the key's. The first bootstrap of two units counts its
// allocations, by which the failure case below fails inside a second unit without a bootstrap of its
// own to count them (a log N 16 bootstrap takes about 15 CPU seconds a unit).
struct KeyedSet : test::StoredKeySet<BootstrapKey> {
    using StoredKeySet::StoredKeySet;
    std::unique_ptr<Ciphertext> bootstrap(Ciphertext* c) {
        const auto run = [&] {
            return std::unique_ptr<Ciphertext>(
                engine->bootstrap(c, relinearization_key.get(), conjugation_key.get(), key.get()));
        };
        if (two_unit_allocations != 0 || c->unit_count() != 2) return run();
        std::unique_ptr<Ciphertext> out;
        two_unit_allocations = test::count_allocations([&] { out = run(); });
        return out;
    }
    size_t two_unit_allocations = 0;
};

std::unique_ptr<KeyedSet> one_stage_keys() { return std::make_unique<KeyedSet>(test::preset_seven(), 1); }

using KeyedBootstrap = test::KeySetSuite<KeyedSet, &one_stage_keys>;

TEST_F(KeyedBootstrap, KeyHoldsTheContextsAndMatricesOfOneStage) {
    const BootstrapKey& key = *keys_->key;
    std::vector<int> deltas;
    for (const auto& [delta, context] : key.rotation_contexts()) deltas.push_back(delta);
    std::vector<int> want = {1, 2, 3, 4};
    for (int d = 8; d <= 16384; d *= 2) want.push_back(d);
    EXPECT_EQ(deltas, want);
    // The slot sum's keys sit at the key level, the transforms' one level below their matrices.
    EXPECT_EQ(key.rotation_contexts().at(8).key->level(), 25);
    EXPECT_EQ(key.rotation_contexts().at(1).key->level(), 24);
    ASSERT_EQ(key.coeff_to_slot_matrices().size(), 1u);
    ASSERT_EQ(key.slot_to_coeff_matrices().size(), 1u);
    const PlainMatrix& cts = *key.coeff_to_slot_matrices()[0];
    EXPECT_EQ(cts.level(), 25);
    EXPECT_EQ(cts.giant_rotations(), (std::vector<int32_t>{0, 4, 0, 4}));
    EXPECT_EQ(cts.giant_groups(), (std::vector<GiantGroup>{{0, {0, 2}}, {4, {1, 3}}}));
    EXPECT_EQ(key.slot_to_coeff_matrices()[0]->level(), 15);
    EXPECT_EQ(key.stage_count(), 1);
    EXPECT_EQ(key.size(), 0);
}

// The bounds of the rotation-key bootstrap on this preset: [-1, 1] within 2^-10, [-0.25, 0.25]
// within 2^-15, at level 25 - 2 - 9 = 14, each unit keeping its kind.
TEST_F(KeyedBootstrap, RefreshesRealAndComplexUnits) {
    CKKSEngine& e = *keys_->engine;
    test::expect_refreshed(*keys_, [&](Ciphertext* x) { return keys_->bootstrap(x); }, 14);
    EXPECT_EQ(e.temporary_count(), 0u);

    const auto re = uniform(8, 1.0, 11), im = uniform(8, 1.0, 12);
    std::vector<Complex> z(8);
    for (size_t i = 0; i < z.size(); ++i) z[i] = {re[i], im[i]};
    const auto zc = keys_->at_level_zero(z);
    const auto zy = keys_->bootstrap(zc.get());
    EXPECT_NE(is_complex(zy->flags()), 0);
    EXPECT_GT(max_bits(e.decrypt_complex(zy.get(), keys_->secret_key.get()), z), 10.0);
}

TEST_F(KeyedBootstrap, RotateAndModRaiseThroughTheKey) {
    CKKSEngine& e = *keys_->engine;
    const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8};
    // The transforms' keys lie one level below the key level.
    const std::unique_ptr<Ciphertext> c(e.encrypt(v, keys_->public_key.get(), 10));
    for (int delta : {1, 3, 5, -2}) {
        SCOPED_TRACE("delta " + std::to_string(delta));
        const std::unique_ptr<Ciphertext> r(e.rotate(c.get(), keys_->key.get(), delta));
        const auto got = e.decrypt(r.get(), keys_->secret_key.get());
        std::vector<double> want(8);
        for (int i = 0; i < 8; ++i) want[static_cast<size_t>(((i + delta) % 8 + 8) % 8)] = v[static_cast<size_t>(i)];
        EXPECT_GT(max_bits(got, want), 16.0);
    }
    const auto x = keys_->at_level_zero(uniform(16, 1.0, 13));
    const std::unique_ptr<Ciphertext> raised(e.mod_raise(x.get(), keys_->key.get()));
    EXPECT_EQ(raised->unit_count(), 2);
    EXPECT_EQ(raised->level(), 25);
    EXPECT_EQ(e.temporary_count(), 0u);
}

TEST_F(KeyedBootstrap, Messages) {
    CKKSEngine& e = *keys_->engine;
    KeyedSet& k = *keys_;
    const auto x = k.at_level_zero(uniform(8, 1.0, 14));
    const std::string name = "Bootstrap Ciphertext With Bootstrap Key";
    const std::unique_ptr<Ciphertext> transformed(e.ntt(x.get()));
    test::expect_message([&] { k.bootstrap(transformed.get()); },
                         name + ": the input ciphertext should not be in NTT form.");
    const std::unique_ptr<RelinearizationKey> low(e.create_relinearization_key(k.secret_key.get(), 23));
    test::expect_message(
        [&] { delete e.bootstrap(x.get(), low.get(), k.conjugation_key.get(), k.key.get()); },
        name + ": the level of the input relinearization key is too low.");
    test::expect_message([&] { delete e.mod_raise(transformed.get(), k.key.get()); },
                         "Mod Raise With Bootstrap Key: the input ciphertext should not be in NTT form.");
}

// A failure in the second unit frees the first unit's result and every intermediate: the
// allocations of a two-unit bootstrap are counted first (by the case above where it ran), then the
// failure is set half-way into the second unit.
TEST_F(KeyedBootstrap, AFailureInALaterUnitGivesBackTheEarlierResults) {
    HostBufferPool& pool = HostBufferPool::instance();
    const auto two = keys_->at_level_zero(uniform(16, 1.0, 16));
    if (keys_->two_unit_allocations == 0) keys_->bootstrap(two.get());
    const size_t per_unit = keys_->two_unit_allocations / 2;
    ASSERT_GT(per_unit, 10u);

    const size_t before = pool.outstanding_buffers();
    pool.fail_allocation_after(per_unit + per_unit / 2);
    EXPECT_THROW(keys_->bootstrap(two.get()), std::bad_alloc);
    pool.fail_allocation_after(0);
    EXPECT_EQ(pool.outstanding_buffers(), before);
    EXPECT_EQ(keys_->engine->temporary_count(), 0u);
}

// The stored-key bootstrap in "parallel" mode with four workers, on the key of "cpu": the same words.
TEST_F(KeyedBootstrap, ParallelModeGivesTheWordsOfCpu) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    const auto parallel = test::parallel_bootstrap_engine();
    KeyedSet& k = *keys_;
    const auto x = k.at_level_zero(std::vector<double>{0.5, -0.25, 0.75, -1.0, 0.125, 0.0, 1.0, -0.5});
    const auto want = k.bootstrap(x.get());
    const std::unique_ptr<Ciphertext> got(
        parallel->bootstrap(x.get(), k.relinearization_key.get(), k.conjugation_key.get(), k.key.get()));
    EXPECT_TRUE(test::words_of(*k.engine, got.get()) == test::words_of(*k.engine, want.get()));
}

// Full slots, three stages (OSTREL_HEAVY_TESTS=1): the bounds of the rotation-key bootstrap there,
// 20 bits mean and 17 bits max at level 25 - 6 - 9 = 10.
TEST(HeavyKeyedBootstrap, FullSlotsOnPresetSeven) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    KeyedSet keys(test::preset_seven(1 << 15), 3);
    const auto values = uniform(1 << 15, 1.0, 21);
    const auto x = keys.at_level_zero(values);
    const auto y = keys.bootstrap(x.get());
    EXPECT_EQ(y->level(), 10);
    const test::Precision p = test::precision(keys.engine->decrypt(y.get(), keys.secret_key.get()), values);
    EXPECT_GT(p.mean_bits, 20.0);
    EXPECT_GT(p.max_bits, 17.0);
}

// Preset 22 (deferred rescaling), 8 slots, three stages (OSTREL_HEAVY_TESTS=1): the deferred keyed
// CoeffToSlot end to end, at the level and within the bounds of that preset's rotation-key bootstrap
// (31 - 3 - 11 = 17; [-1, 1] within 2^-10, [-0.25, 0.25] within 2^-13.5).
TEST(HeavyKeyedBootstrap, DeferredPresetTwentyTwo) {
    if (!heavy()) GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    KeyedSet keys(test::preset_twenty_two(), 3);
    ASSERT_EQ(keys.engine->parameters().scheme_preset(), SchemePreset::P22);
    test::expect_refreshed(keys, [&](Ciphertext* x) { return keys.bootstrap(x); }, 17, 13.5, 31);
}

}  // namespace
}  // namespace ostrel::fhe
