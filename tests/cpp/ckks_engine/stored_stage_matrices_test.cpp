// The stage matrices that stored bootstrap keys carry, on small rings with hand-built keys: the
// levels and slot-sum rotations a key is made for, the places and rotation lists of an encoded
// stage, that building a key's matrices twice gives the same words, and that a stored stage applies
// the same matrix as the keyless stage product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "bootstrap_test_support.h"
#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {
namespace {

using Owned = std::unique_ptr<UnitCiphertext>;
using Complex = std::complex<double>;

std::vector<Complex> random_slots(size_t count, unsigned seed, double bound = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-bound, bound);
    std::vector<Complex> v(count);
    for (auto& x : v) x = {d(rng), d(rng)};
    return v;
}

bool same_words(const UnitPlaintext& a, const UnitPlaintext& b) {
    if (a.flags() != b.flags() || a.moduli_id() != b.moduli_id() || a.polynomial_count() != b.polynomial_count())
        return false;
    for (size_t i = 0; i < a.host_polynomials().size(); ++i) {
        const Polynomial& pa = *a.host_polynomials()[i];
        const Polynomial& pb = *b.host_polynomials()[i];
        if (pa.row_count() != pb.row_count()) return false;
        for (size_t r = 0; r < pa.row_count(); ++r)
            if (std::memcmp(*pa.row_slot(r), *pb.row_slot(r), sizeof(int64_t) * pa.coeff_count()) != 0) return false;
    }
    return true;
}

// The places (giant, baby) that hold a unit.
std::vector<std::pair<int, int>> places(const PlainMatrix& m) {
    std::vector<std::pair<int, int>> out;
    for (const auto& [g, babies] : m.diagonals())
        for (const auto& [b, unit] : babies) out.emplace_back(g, b);
    return out;
}

TEST(StoredKeyLevels, PresetsSevenAndTwentyTwo) {
    const auto plain = engine_from_flags("cpu", 8, true, false, false, false, false);
    ASSERT_EQ(plain->parameters().scheme_preset(), SchemePreset::P7);
    EXPECT_EQ(plain->bootstrap_key_levels(3), std::make_pair(25, 13));
    EXPECT_EQ(plain->lossy_bootstrap_key_levels(3), std::make_pair(25, 3));
    std::vector<int> deltas;
    for (int d = 8; d < 32768; d *= 2) deltas.push_back(d);
    EXPECT_EQ(plain->slot_sum_deltas(), deltas);
    const auto deferred = engine_from_flags("cpu", 8, false, false, false, true, false);
    ASSERT_EQ(deferred->parameters().scheme_preset(), SchemePreset::P22);
    EXPECT_EQ(deferred->bootstrap_key_levels(3), std::make_pair(31, 21));
    const auto full = engine_from_flags("cpu", 1 << 15, true, false, false, false, false);
    EXPECT_TRUE(full->slot_sum_deltas().empty());
}

// Refusals come before any part is made, so these cost one secret key each.
TEST(StoredKeyCreation, Refusals) {
    const auto plain = engine_from_flags("cpu", 8, true, false, false, false, false);
    const std::unique_ptr<SecretKey> sk(plain->create_secret_key());
    test::expect_message([&] { delete plain->create_bootstrap_key(sk.get(), 1, "huge"); },
                         "Create Bootstrap Key: invalid size.");
    // A capitalised size word passes the size check and meets the stage count check.
    test::expect_message([&] { delete plain->create_merge_bootstrap_key(sk.get(), 9, "MEDIUM"); },
                         "Create Merge Bootstrap Key: invalid stage count.");
    const std::unique_ptr<SecretKey> low(plain->create_secret_key(3));
    test::expect_message([&] { delete plain->create_bootstrap_key(low.get(), 1, "medium"); },
                         "Create Bootstrap Key: the target level cannot be reached with the provided keys.");

    const auto extended = engine_from_flags("cpu", 8, false, false, true, false, false);
    ASSERT_EQ(extended->parameters().scheme_preset(), SchemePreset::P21);
    const std::unique_ptr<SecretKey> sk21(extended->create_secret_key());
    test::expect_message([&] { delete extended->create_lossy_bootstrap_key(sk21.get(), 3, "medium"); },
                         "Create Lossy Bootstrap Key: this engine does not support this operation.");
    const auto deferred = engine_from_flags("cpu", 8, false, false, false, true, false);
    const std::unique_ptr<SecretKey> sk22(deferred->create_secret_key());
    test::expect_message([&] { delete deferred->create_merge_bootstrap_key(sk22.get(), 3, "medium"); },
                         "Create Merge Bootstrap Key: this engine does not support this operation.");

    const auto small = test::small_engine();
    const std::unique_ptr<SecretKey> sk_small(small->create_secret_key());
    test::expect_message([&] { delete small->create_bootstrap_key(sk_small.get(), 3, "medium"); },
                         "Create Bootstrap Key: this engine does not support the bootstrap operation.");
}

// log N 14 at 32 slots, with rotation and conjugation keys for the keyless transforms.
std::unique_ptr<CKKSEngine> stage_engine() { return engine_from_log_sizes(14, 1, "cpu", 5, false, false); }

class StoredStages : public test::KeyedEngineSuite<&stage_engine> {
protected:
    static void SetUpTestSuite() {
        KeyedEngineSuite::SetUpTestSuite();
        rotation_key_ = engine_->create_rotation_key(secret_key_);
        conjugation_key_ = engine_->create_conjugation_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete conjugation_key_;
        delete rotation_key_;
        KeyedEngineSuite::TearDownTestSuite();
    }
    static inline RotationKey* rotation_key_ = nullptr;
    static inline ConjugationKey* conjugation_key_ = nullptr;
};

TEST_F(StoredStages, SevenDiagonalStageLayout) {
    const int n = engine_->slot_count();
    const int log_n = engine_->parameters().log_slot_count();
    // Stage 1 of three at 32 slots holds two levels: 7 diagonals with stride 4.
    const StageDiagonals stage = coeff_to_slot_stage_diagonals(n, log_n, 3, 1.0)[1];
    ASSERT_EQ(stage.size(), 7u);
    const int level = engine_->max_level();
    const auto medium = engine_->encode_stage_matrix(stage, 4, level, 0);
    EXPECT_EQ(medium->level(), level);
    EXPECT_EQ(medium->baby_count(), 4);
    EXPECT_EQ(medium->giant_count(), 2);
    EXPECT_EQ(places(*medium),
              (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
    EXPECT_EQ(medium->baby_rotations(), (std::vector<int32_t>{0, 4, 8, 12}));
    EXPECT_EQ(medium->giant_rotations(), (std::vector<int32_t>{n - 16, 0}));
    EXPECT_EQ(medium->giant_groups(), (std::vector<GiantGroup>{{n - 16, {0}}, {0, {1}}}));
    const UnitPlaintext* unit = medium->diagonal(1, 0);
    EXPECT_NE(is_ntt(unit->flags()), 0);
    EXPECT_NE(is_extended(unit->flags()), 0);
    EXPECT_NE(is_rescaled(unit->flags()), 0);

    const auto large = engine_->encode_stage_matrix(stage, 4, level, 1);
    EXPECT_EQ(large->baby_count(), 8);
    EXPECT_EQ(large->giant_count(), 1);
    EXPECT_EQ(places(*large),
              (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}));
    // One giant, centred: offsets -3 .. 3 come from babies 1 .. 7 and the giant rotation -4 x stride.
    EXPECT_EQ(large->giant_rotations(), (std::vector<int32_t>{n - 16}));

    const auto deferred = engine_->encode_stage_matrix_deferred(stage, 4, level, 0);
    EXPECT_EQ(places(*deferred), places(*medium));
    EXPECT_EQ(is_rescaled(deferred->diagonal(1, 0)->flags()), 0);
    EXPECT_NE(is_extended(deferred->diagonal(1, 0)->flags()), 0);
}

// A 15-diagonal stage has four giants whose rotations repeat modulo 8 slots' worth of stride:
// giants with one rotation form one group, in order of first appearance.
TEST_F(StoredStages, GiantsOfOneRotationShareAGroup) {
    const int n = engine_->slot_count();
    const StageDiagonals stage = slot_to_coeff_stage_diagonals(n, 5, 1, 1.0)[0];
    ASSERT_EQ(stage.size(), 63u);
    // Stride n / 4: the giant rotations (g - 4) x 8 x n / 4 are all multiples of n.
    const auto m = engine_->encode_stage_matrix(stage, n / 4, engine_->max_level(), 0);
    ASSERT_EQ(m->giant_count(), 8);
    EXPECT_EQ(m->giant_rotations(), std::vector<int32_t>(8, 0));
    EXPECT_EQ(m->giant_groups(), (std::vector<GiantGroup>{{0, {0, 1, 2, 3, 4, 5, 6, 7}}}));
}

TEST_F(StoredStages, MatricesBuiltTwiceAreEqualWordForWord) {
    const int top = engine_->max_level();
    const double b = engine_->core().base_prime_scale_ratio();
    for (int offset : {0, 1}) {
        SCOPED_TRACE("baby offset " + std::to_string(offset));
        const OwnedStageMatrices a = engine_->encode_slot_to_coeff_matrices(3, offset, top - 1, b);
        const OwnedStageMatrices c = engine_->encode_slot_to_coeff_matrices(3, offset, top - 1, b);
        ASSERT_EQ(a.size(), 3u);
        ASSERT_EQ(c.size(), 3u);
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i]->level(), top - 1 - static_cast<int>(i));
            EXPECT_EQ(places(*a[i]), places(*c[i]));
            for (const auto& [g, babies] : a[i]->diagonals())
                for (const auto& [j, unit] : babies) EXPECT_TRUE(same_words(*unit, *c[i]->diagonal(g, j)));
        }
        const OwnedStageMatrices cts = engine_->encode_coeff_to_slot_matrices(3, offset, top, 1.0);
        ASSERT_EQ(cts.size(), 3u);
        for (size_t i = 0; i < cts.size(); ++i) EXPECT_EQ(cts[i]->level(), top - static_cast<int>(i));
    }
}

// A bootstrap key made by hand on a ring without a bootstrap preset: contexts for the given
// matrices' rotations (keys one level below each matrix, or at its level when `wide`), the slot
// sum's contexts, and a small key of two trivial switches. The matrices stay with the caller.
std::unique_ptr<BootstrapKey> hand_key(CKKSEngine& e, SecretKey* sk, const std::vector<const PlainMatrix*>& matrices,
                                       bool wide, OwnedStageMatrices coeff_to_slot = {},
                                       OwnedStageMatrices slot_to_coeff = {}) {
    std::set<int> done;
    std::vector<RotationContext> contexts;
    e.add_rotation_contexts(sk, e.slot_sum_deltas(), e.key_level(), done, contexts, true);
    std::vector<const PlainMatrix*> all = matrices;
    for (const auto& m : coeff_to_slot) all.push_back(m.get());
    for (const auto& m : slot_to_coeff) all.push_back(m.get());
    for (const PlainMatrix* m : all) {
        e.add_rotation_contexts(sk, m->baby_rotations(), m->level(), done, contexts, wide);
        e.add_rotation_contexts(sk, m->giant_rotations(), m->level(), done, contexts, wide);
    }
    auto to = e.core().create_key_switching_key(*sk, *sk, 0);
    auto from = e.core().create_key_switching_key(*sk, *sk, e.key_level());
    e.core().finish_operation();
    auto small = std::make_unique<SmallBootstrapKey>(to.release(), from.release());
    StageMatrices cts, stc;
    for (auto& m : coeff_to_slot) cts.push_back(m.release());
    for (auto& m : slot_to_coeff) stc.push_back(m.release());
    const int stages = static_cast<int>(cts.size());
    return std::make_unique<BootstrapKey>(stages, 0, contexts, std::move(cts), std::move(stc), small.release());
}

double relative_error(const std::vector<Complex>& got, const std::vector<Complex>& want) {
    double worst = 0, largest = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - want[i]));
        largest = std::max(largest, std::abs(want[i]));
    }
    return worst / largest;
}

// The stored product and the keyless one apply the same stage: CoeffToSlot stage 1 (7 diagonals,
// stride 4) and SlotToCoeff stage 0 (3 diagonals, stride 1) with baby offsets 0 and 1. Each lies
// about 2^-28 of the largest value from the exact product for messages in [-1, 1] (the noise of
// this ring's primes), so the messages are taken 64 times larger: a wrong diagonal or rotation
// would show as an error of the order of the values themselves.
TEST_F(StoredStages, StoredProductEqualsTheKeylessProduct) {
    const int n = engine_->slot_count();
    const int log_n = engine_->parameters().log_slot_count();
    const int top = engine_->max_level();
    const auto v = random_slots(static_cast<size_t>(n), 5, 64.0);
    const Owned x(engine_->encode_to_unit_ciphertext(v, public_key_, top));
    const Owned r(engine_->rescale_unit(x.get()));
    struct Case {
        StageDiagonals stage;
        int stride;
        int offset;
    };
    const std::vector<Case> cases = {{coeff_to_slot_stage_diagonals(n, log_n, 3, 1.0)[1], 4, 0},
                                     {coeff_to_slot_stage_diagonals(n, log_n, 3, 1.0)[1], 4, 1},
                                     {slot_to_coeff_stage_diagonals(n, log_n, 3, 1.0)[0], 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stride " + std::to_string(c.stride) + ", offset " + std::to_string(c.offset));
        const auto matrix = engine_->encode_stage_matrix(c.stage, c.stride, r->level(), c.offset);
        const auto key = hand_key(*engine_, secret_key_, {matrix.get()}, false);
        const Owned keyed(engine_->apply_stored_stage_matrix(r.get(), key.get(), matrix.get()));
        const Owned keyless(engine_->apply_stage_matrix(r.get(), c.stage, rotation_key_, c.stride));
        EXPECT_EQ(keyed->level(), keyless->level());
        EXPECT_EQ(keyed->flags(), keyless->flags());
        EXPECT_LT(relative_error(engine_->decrypt_unit_to_complex_values(keyed.get(), secret_key_),
                                 engine_->decrypt_unit_to_complex_values(keyless.get(), secret_key_)),
                  0x1p-30);
        EXPECT_EQ(engine_->temporary_count(), 0u);
    }
}

// The deferred stage: unrescaled input, diagonals at 2^30 in the level's own basis, the product
// waiting for one rescale.
TEST_F(StoredStages, StoredDeferredProductEqualsTheKeylessProduct) {
    const int n = engine_->slot_count();
    const int top = engine_->key_level();
    const auto v = random_slots(static_cast<size_t>(n), 6, 64.0);
    const Owned x(engine_->encode_to_unit_ciphertext(v, public_key_, top));
    const StageDiagonals stage = coeff_to_slot_stage_diagonals(n, engine_->parameters().log_slot_count(), 3, 1.0)[1];
    const auto matrix = engine_->encode_stage_matrix_deferred(stage, 4, top, 0);
    const auto key = hand_key(*engine_, secret_key_, {matrix.get()}, true);
    const auto finish = [&](UnitCiphertext* product) {
        product->set_flags(flags_or(product->flags(), data_flag::multiplied));
        const Owned owned(product);
        const Owned rescaled(engine_->rescale_after_multiply(owned.get()));
        return engine_->decrypt_unit_to_complex_values(rescaled.get(), secret_key_);
    };
    const auto keyed = finish(engine_->apply_stored_stage_matrix(x.get(), key.get(), matrix.get()));
    const auto keyless = finish(engine_->apply_stage_matrix_deferred(x.get(), stage, rotation_key_, 4));
    EXPECT_LT(relative_error(keyed, keyless), 0x1p-30);
}

// The whole keyed CoeffToSlot then SlotToCoeff scales the slots by b / 28, as the keyless pair does.
TEST_F(StoredStages, KeyedTransformsScaleTheSlotsByBOver28) {
    const int top = engine_->max_level();
    const double b = engine_->core().base_prime_scale_ratio();
    const int stages = 2;
    OwnedStageMatrices cts = engine_->encode_coeff_to_slot_matrices(stages, 0, top, 1.0);
    OwnedStageMatrices stc = engine_->encode_slot_to_coeff_matrices(stages, 0, top - stages, b);
    const auto key = hand_key(*engine_, secret_key_, {}, false, std::move(cts), std::move(stc));
    const auto v = random_slots(static_cast<size_t>(engine_->slot_count()), 7);
    const Owned c(engine_->encode_to_unit_ciphertext(v, public_key_, top));
    const auto parts = engine_->coeff_to_slot_with_key(c.get(), conjugation_key_, key.get());
    const Owned re(parts.first), im(parts.second);
    EXPECT_EQ(re->level(), top - stages);
    const Owned y(engine_->slot_to_coeff_with_key(re.get(), im.get(), nullptr, key.get()));
    EXPECT_EQ(y->level(), top - 2 * stages);
    std::vector<Complex> want(v.size());
    for (size_t i = 0; i < v.size(); ++i) want[i] = b / 28 * v[i];
    EXPECT_LT(relative_error(engine_->decrypt_unit_to_complex_values(y.get(), secret_key_), want), 0x1p-20);
}

// A keyed transform interrupted by a failing allocation gives back every buffer it took.
TEST_F(StoredStages, AFailingAllocationLeavesNoIntermediate) {
    const int top = engine_->max_level();
    OwnedStageMatrices cts = engine_->encode_coeff_to_slot_matrices(2, 0, top, 1.0);
    const auto key = hand_key(*engine_, secret_key_, {}, false, std::move(cts));
    const Owned c(engine_->encode_to_unit_ciphertext(random_slots(8, 8), public_key_, top));
    test::expect_no_leak_on_failure({1, 20, 120, 400}, [&] {
        const auto parts = engine_->coeff_to_slot_with_key(c.get(), conjugation_key_, key.get());
        const Owned re(parts.first), im(parts.second);
    });
}

}  // namespace
}  // namespace ostrel::fhe
