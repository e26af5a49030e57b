// The unit steps of bootstrapping on small rings that have no bootstrap preset: modular reduction
// and the lossy and sign slot functions against their double models and level costs, CoeffToSlot
// then SlotToCoeff against b / 28 times the slots (and the single-text SlotToCoeff then the real
// CoeffToSlot against the real part over 28), the deferred CoeffToSlot's level, the sparse slot sum,
// and that a step interrupted by a failing allocation gives back every buffer it took.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#include "bootstrap_test_support.h"
#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/data/host_buffer_pool.h"

namespace ostrel::fhe {
namespace {

using Owned = std::unique_ptr<UnitCiphertext>;
using Complex = std::complex<double>;

using test::expect_no_leak_on_failure;
using test::uniform;

// 28 x minus the sine that the cosine tables and three double-angle steps give, in doubles.
double reduction_model(double x) {
    const CosinePolynomialTables& c = cosine_polynomial_tables();
    std::vector<double> t(50);
    t[0] = 1;
    t[1] = x;
    for (size_t k = 2; k < t.size(); ++k) t[k] = 2 * x * t[k - 1] - t[k - 2];
    const auto ws = [&](const double(&row)[8]) {
        double s = row[0];
        for (int i = 1; i < 8; ++i) s += row[i] * t[static_cast<size_t>(i)];
        return s;
    };
    double y = (ws(c.v) + t[28]) * ((t[14] + ws(c.a[0])) * ws(c.a[1]) + ws(c.a[2])) +
               (t[14] + ws(c.c[0])) * ws(c.c[1]) + ws(c.c[2]) - t[49];
    for (int i = 1; i <= 3; ++i) y = 2 * y * y - std::pow(6.283185307179586, -std::pow(2.0, i - 3));
    return 28 * x - y;
}

// log N 15 with max level 12.
std::unique_ptr<CKKSEngine> twelve_level_engine() { return engine_from_max_level(12, "cpu", false, false); }

class ModularReduction : public test::KeyedEngineSuite<&twelve_level_engine> {
protected:
    static void SetUpTestSuite() {
        KeyedEngineSuite::SetUpTestSuite();
        relinearization_key_ = engine_->create_relinearization_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete relinearization_key_;
        KeyedEngineSuite::TearDownTestSuite();
    }
    static inline RelinearizationKey* relinearization_key_ = nullptr;
};

TEST_F(ModularReduction, TakesNineLevelsAndMatchesTheDoubleModel) {
    ASSERT_EQ(engine_->parameters().log_coeff_count(), 15);
    ASSERT_EQ(engine_->max_level(), 12);
    const auto x = uniform(static_cast<size_t>(engine_->slot_count()), 1.0, 1);
    const Owned c(engine_->encode_to_unit_ciphertext(x, public_key_, 12));
    const Owned r(engine_->modular_reduction(c.get(), relinearization_key_));
    EXPECT_EQ(r->level(), 3);
    const auto got = engine_->decrypt_unit_to_values(r.get(), secret_key_);
    std::vector<double> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = reduction_model(x[i]);
    // Typically 2^-16.8 to 2^-17.8 over 2^14 slots, one run in about fifteen at 2^-15.9: the encryption
    // noise of terms up to T_49, amplified by three double-angle steps. Hence 2^-15.
    EXPECT_LT(test::max_error(got, want), 0x1p-15);
}

// The degree-4 slot functions of the lossy and sign bootstraps, in doubles: the tables' polynomial
// then four double-angle steps, 2 y^2 - (2 pi)^(-2^(i - 4)) for lossy and 2 y^2 - 1 for sign.
double quartic_model(const QuarticPolynomialTables& c, bool sign, double x) {
    std::vector<double> t(29);
    t[0] = 1;
    t[1] = x;
    for (size_t k = 2; k < t.size(); ++k) t[k] = 2 * x * t[k - 1] - t[k - 2];
    const auto ws = [&](const double(&row)[5]) {
        double s = row[0];
        for (int i = 1; i < 5; ++i) s += row[i] * t[static_cast<size_t>(i)];
        return s;
    };
    double y = (ws(c.v) + t[16]) * ((t[8] + ws(c.a[0])) * ws(c.a[1]) + ws(c.a[2])) + (t[8] + ws(c.c[0])) * ws(c.c[1]) +
               ws(c.c[2]) - t[28];
    for (int i = 1; i <= 4; ++i) y = 2 * y * y - (sign ? 1.0 : std::pow(6.283185307179586, -std::pow(2.0, i - 4)));
    return y;
}

TEST_F(ModularReduction, LossyAndSignSlotFunctionsTakeNineLevelsAndMatchTheirModels) {
    const auto x = uniform(static_cast<size_t>(engine_->slot_count()), 1.0, 4);
    const Owned c(engine_->encode_to_unit_ciphertext(x, secret_key_, 12));
    for (const bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "sign" : "lossy");
        Owned r;
        if (sign) {
            r.reset(engine_->evaluate_sign_polynomial(c.get(), relinearization_key_));
        } else {
            const Owned p(engine_->evaluate_lossy_polynomial(c.get(), relinearization_key_));
            r.reset(engine_->scaled_double_angle_iterations(p.get(), relinearization_key_, 4));
        }
        EXPECT_EQ(r->level(), 3);
        const auto got = engine_->decrypt_unit_to_values(r.get(), secret_key_);
        std::vector<double> want(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            want[i] = quartic_model(sign ? sign_polynomial_tables() : lossy_polynomial_tables(), sign, x[i]);
        // The C0 rows weigh T_2 by 287, so the polynomial alone is off by about 2^-16 on this ring (its
        // scale is far below a bootstrap preset's), and the four steps multiply that by up to 28. Over
        // 120 runs: lossy 2^-11.5 to 2^-10.0 (median 2^-10.9), sign (2 pi times the values) 2^-9.0 to
        // 2^-7.6 (median 2^-8.4); the tail is long, so each bound sits a bit above the largest seen. A
        // wrong row or step constant errs by far more.
        EXPECT_LT(test::max_error(got, want), sign ? std::exp2(-6.5) : 0x1p-9);
    }
    EXPECT_EQ(engine_->double_angle_iterations(c.get(), relinearization_key_, 0), c.get());
}

TEST_F(ModularReduction, ZeroDoubleAngleStepsReturnTheInputItself) {
    const Owned c(engine_->encode_to_unit_ciphertext(std::vector<double>{0.5}, public_key_, 4));
    EXPECT_EQ(engine_->scaled_double_angle_iterations(c.get(), relinearization_key_, 0), c.get());
}

TEST_F(ModularReduction, AFailingAllocationLeavesNoIntermediate) {
    const Owned c(engine_->encode_to_unit_ciphertext(std::vector<double>{0.25, -0.5}, public_key_, 12));
    expect_no_leak_on_failure({1, 40, 400, 1500},
                              [&] { const Owned r(engine_->modular_reduction(c.get(), relinearization_key_)); });
}

// log N 14 with 8 slots: every power of two below N / 2 has a rotation key.
std::unique_ptr<CKKSEngine> transform_engine() { return engine_from_log_sizes(14, 1, "cpu", 3, false, false); }

class Transforms : public test::KeyedEngineSuite<&transform_engine> {
protected:
    static void SetUpTestSuite() {
        KeyedEngineSuite::SetUpTestSuite();
        conjugation_key_ = engine_->create_conjugation_key(secret_key_);
        rotation_key_ = engine_->create_rotation_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete rotation_key_;
        delete conjugation_key_;
        KeyedEngineSuite::TearDownTestSuite();
    }
    static std::vector<Complex> values() {
        const auto re = uniform(static_cast<size_t>(engine_->slot_count()), 1.0, 2);
        const auto im = uniform(re.size(), 1.0, 3);
        std::vector<Complex> v(re.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = {re[i], im[i]};
        return v;
    }
    static inline ConjugationKey* conjugation_key_ = nullptr;
    static inline RotationKey* rotation_key_ = nullptr;
};

TEST_F(Transforms, CoeffToSlotThenSlotToCoeffScaleTheSlotsByBOver28) {
    const int top = engine_->max_level();
    const double b = engine_->core().base_prime_scale_ratio();
    const auto v = values();
    for (int stages = 1; stages <= 3 && 2 * stages <= top; ++stages) {
        SCOPED_TRACE(std::to_string(stages) + " stages");
        const Owned c(engine_->encode_to_unit_ciphertext(v, public_key_, top));
        const auto parts = engine_->coeff_to_slot(c.get(), conjugation_key_, rotation_key_, stages);
        const Owned re(parts.first), im(parts.second);
        EXPECT_EQ(re->level(), top - stages);
        const Owned y(engine_->slot_to_coeff(re.get(), im.get(), conjugation_key_, rotation_key_, stages, false));
        EXPECT_EQ(y->level(), top - 2 * stages);
        const auto got = engine_->decrypt_unit_to_complex_values(y.get(), secret_key_);
        double worst = 0, largest = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - b / 28 * v[i]));
            largest = std::max(largest, std::abs(b / 28 * v[i]));
        }
        EXPECT_LT(worst / largest, 0x1p-20);
    }
}

// Bootstrapping's chained form: CoeffToSlot leaves its giants' rotation owed (the parts rotated by
// it are the settled parts), and SlotToCoeff settles the debt it is handed.
TEST_F(Transforms, TheRotationCoeffToSlotOwesIsSettledBySlotToCoeff) {
    const int top = engine_->max_level();
    const int n = engine_->slot_count();
    const double b = engine_->core().base_prime_scale_ratio();
    const auto v = values();
    bool owed_some = false;
    for (int stages = 1; stages <= 3 && 2 * stages <= top; ++stages) {
        SCOPED_TRACE(std::to_string(stages) + " stages");
        const Owned c(engine_->encode_to_unit_ciphertext(v, public_key_, top));
        const auto settled = engine_->coeff_to_slot(c.get(), conjugation_key_, rotation_key_, stages);
        const Owned sre(settled.first), sim(settled.second);
        int owed = -1;
        const auto parts = engine_->coeff_to_slot_owing(c.get(), conjugation_key_, rotation_key_, stages, &owed);
        const Owned re(parts.first), im(parts.second);
        ASSERT_GE(owed, 0);
        ASSERT_LT(owed, n);
        owed_some = owed_some || owed != 0;
        EXPECT_EQ(re->level(), sre->level());
        for (const auto& [owing, plain] : {std::pair{re.get(), sre.get()}, std::pair{im.get(), sim.get()}}) {
            const auto got = engine_->decrypt_unit_to_complex_values(owing, secret_key_);
            const auto want = engine_->decrypt_unit_to_complex_values(plain, secret_key_);
            double worst = 0;
            for (int i = 0; i < n; ++i)
                worst =
                    std::max(worst, std::abs(got[static_cast<size_t>(i)] - want[static_cast<size_t>((i + owed) % n)]));
            EXPECT_LT(worst, 0x1p-20);
        }
        const Owned y(engine_->slot_to_coeff_owed(re.get(), im.get(), rotation_key_, stages, false, owed));
        EXPECT_EQ(y->level(), top - 2 * stages);
        const auto got = engine_->decrypt_unit_to_complex_values(y.get(), secret_key_);
        double worst = 0, largest = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - b / 28 * v[i]));
            largest = std::max(largest, std::abs(b / 28 * v[i]));
        }
        EXPECT_LT(worst / largest, 0x1p-20);
    }
    EXPECT_TRUE(owed_some);
}

// SlotToCoeff with the factor 1 gives S v; CoeffToSlot with the factor 1 gives S^-1 / 56 of it, and
// the real form adds the conjugate: twice the real part over 56, flagged real.
TEST_F(Transforms, SingleSlotToCoeffThenRealCoeffToSlotGiveTheRealPartOver28) {
    const int top = engine_->max_level();
    const auto v = values();
    for (int stages = 1; stages <= 3 && 2 * stages <= top; ++stages) {
        SCOPED_TRACE(std::to_string(stages) + " stages");
        const Owned c(engine_->encode_to_unit_ciphertext(v, public_key_, top));
        const Owned y(engine_->slot_to_coeff_single(c.get(), conjugation_key_, rotation_key_, stages));
        EXPECT_EQ(y->level(), top - stages);
        const Owned r(engine_->coeff_to_slot_real(y.get(), conjugation_key_, rotation_key_, stages));
        EXPECT_EQ(r->level(), top - 2 * stages);
        EXPECT_EQ(is_complex(r->flags()), 0);
        const auto got = engine_->decrypt_unit_to_complex_values(r.get(), secret_key_);
        double worst = 0;
        for (size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::abs(got[i] - v[i].real() / 28));
        EXPECT_LT(worst, 0x1p-20);
    }
}

TEST_F(Transforms, DeferredCoeffToSlotEndsOneLevelLower) {
    const int top = engine_->max_level();
    const Owned c(engine_->encode_to_unit_ciphertext(values(), public_key_, top));
    const Owned stage(engine_->apply_stage_matrix_deferred(c.get(), coeff_to_slot_stage_diagonals(32, 5, 3, 1.0)[0],
                                                           rotation_key_, 32 >> 1));
    EXPECT_FALSE(is_rescaled(stage->flags()));
    EXPECT_FALSE(is_multiplied(stage->flags()));
    const auto parts = engine_->coeff_to_slot_deferred(c.get(), conjugation_key_, rotation_key_, 3);
    const Owned re(parts.first), im(parts.second);
    // The babies' rotations take the unrescaled input one level down, the single rescale one more:
    // one level below a one-stage plain CoeffToSlot, whatever the stage count.
    EXPECT_EQ(re->level(), top - 2);
    EXPECT_EQ(im->level(), top - 2);
    EXPECT_FALSE(is_multiplied(re->flags()));
    test::expect_message(
        [&] { delete engine_->rescale_after_multiply(c.get()); },
        "Rescale After Multiply Unit Ciphertext: the input unit ciphertext should be multiplied before rescale.");
}

// The babies' rotations move a text on the top basis one level down, and the diagonals are encoded on the
// babies' basis: the parts equal those of the same text moved down first.
TEST_F(Transforms, DeferredCoeffToSlotFromTheTopLevelMatchesTheLevelBelow) {
    const int top = engine_->max_level();
    const Owned c(engine_->encode_to_unit_ciphertext(values(), public_key_, top));
    const Owned lower(engine_->level_down_unit(c.get(), top - 1));
    for (int stages = 1; stages <= 3; ++stages) {
        SCOPED_TRACE(std::to_string(stages) + " stages");
        const auto from_top = engine_->coeff_to_slot_deferred(c.get(), conjugation_key_, rotation_key_, stages);
        const Owned re(from_top.first), im(from_top.second);
        const auto from_lower = engine_->coeff_to_slot_deferred(lower.get(), conjugation_key_, rotation_key_, stages);
        const Owned lre(from_lower.first), lim(from_lower.second);
        for (const auto& [want, got] : {std::pair{lre.get(), re.get()}, std::pair{lim.get(), im.get()}}) {
            const auto w = engine_->decrypt_unit_to_complex_values(want, secret_key_);
            const auto g = engine_->decrypt_unit_to_complex_values(got, secret_key_);
            double worst = 0, largest = 0;
            for (size_t i = 0; i < w.size(); ++i) {
                worst = std::max(worst, std::abs(g[i] - w[i]));
                largest = std::max(largest, std::abs(w[i]));
            }
            EXPECT_LT(worst / largest, 0x1p-20);
        }
    }
}

// Rotations by multiples of the slot count leave a sparse message as it is, so the sum multiplies
// it by N / 2n.
TEST_F(Transforms, SparseSlotSumAddsTheRingsCopies) {
    const auto v = values();
    const Owned c(engine_->encode_to_unit_ciphertext(v, public_key_, 3));
    engine_->sum_sparse_slots(c.get(), rotation_key_);
    const auto got = engine_->decrypt_unit_to_complex_values(c.get(), secret_key_);
    const double copies = static_cast<double>(engine_->parameters().coeff_count()) / (2 * engine_->slot_count());
    double worst = 0;
    for (size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::abs(got[i] - copies * v[i]));
    EXPECT_LT(worst, 0x1p-20);
}

TEST_F(Transforms, AFailingAllocationLeavesNoIntermediate) {
    const int top = engine_->max_level();
    const Owned c(engine_->encode_to_unit_ciphertext(values(), public_key_, top));
    expect_no_leak_on_failure({1, 30, 200, 600}, [&] {
        const auto parts = engine_->coeff_to_slot(c.get(), conjugation_key_, rotation_key_, 2);
        const Owned re(parts.first), im(parts.second);
        const Owned y(engine_->slot_to_coeff(re.get(), im.get(), conjugation_key_, rotation_key_, 2, false));
    });
}

}  // namespace
}  // namespace ostrel::fhe
