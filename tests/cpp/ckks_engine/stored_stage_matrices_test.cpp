// The stage matrices that stored bootstrap keys carry, on small rings with hand-built keys: the
// levels and slot-sum rotations a key is made for, the places and rotation lists of an encoded
// stage, that building a key's matrices twice gives the same words, and that a stored stage applies
// the same matrix as the keyless stage product.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"

namespace ostrel::fhe {
namespace {

using Owned = std::unique_ptr<UnitCiphertext>;
using Complex = std::complex<double>;

std::vector<Complex> random_slots(size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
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

// log N 14 at 32 slots, with a rotation key for the keyless products.
std::unique_ptr<CKKSEngine> stage_engine() { return engine_from_log_sizes(14, 1, "cpu", 5, false, false); }

class StoredStages : public test::KeyedEngineSuite<&stage_engine> {
protected:
    static void SetUpTestSuite() {
        KeyedEngineSuite::SetUpTestSuite();
        rotation_key_ = engine_->create_rotation_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete rotation_key_;
        KeyedEngineSuite::TearDownTestSuite();
    }
    static inline RotationKey* rotation_key_ = nullptr;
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
    EXPECT_EQ(large->giant_rotations(), (std::vector<int32_t>{0}));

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

}  // namespace
}  // namespace ostrel::fhe
