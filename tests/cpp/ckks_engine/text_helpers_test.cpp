/*
 * Checks the operations that change how a ciphertext or plaintext is held but not the values in
 * it: cloning, entering and leaving NTT form, lowering the level, rescaling, relinearizing and
 * reducing coefficients. Decryption or decoding shows that values survive, text_state and the
 * flags show the form, and pointer comparisons show whether a result is the input, a copy or a
 * temporary listed by the engine. The fixture's tests share one small engine and a relinearization
 * key, while the growth counter needs a compact engine built in its own test. Refused calls are
 * matched against their exact messages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/ckks/engine/text_state.h"

namespace ostrel::fhe {
namespace {

using test::expect_idle;
using test::expect_message;
using test::kPrecision;
using test::max_error;

// Adds a suite-wide relinearization key to the small engine, and helpers to decrypt and to build
// three-polynomial products. The key is created after the base set-up, whose engine and secret key
// it needs, and deleted before the base tear-down.
class TextHelpers : public test::SmallEngineSuite {
protected:
    static void SetUpTestSuite() {
        test::SmallEngineSuite::SetUpTestSuite();
        relinearization_key_ = engine_->create_relinearization_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete relinearization_key_;
        test::SmallEngineSuite::TearDownTestSuite();
    }

    static std::vector<double> decrypted(Ciphertext* ct) { return engine_->decrypt(ct, secret_key_); }

    // The product of the encryptions of a and b at level 2: three polynomials, level 1, in NTT
    // form and not rescaled.
    static std::unique_ptr<Ciphertext> product(const std::vector<double>& a, const std::vector<double>& b) {
        CKKSEngine& e = *engine_;
        std::unique_ptr<Ciphertext> x(e.encrypt(a, public_key_, 2)), y(e.encrypt(b, public_key_, 2));
        // Both factors are rescaled while still in coefficient form and only then taken to NTT
        // form, which is the form the core multiplies here.
        std::unique_ptr<Ciphertext> xr(e.rescale(x.get())), yr(e.rescale(y.get()));
        std::unique_ptr<Ciphertext> xn(e.ntt(xr.get())), yn(e.ntt(yr.get()));
        // Only the first unit of each factor is multiplied. A unit has 8 slots, so of a 12-value
        // input the last four never reach the product.
        auto unit = e.core().multiply(*xn->unit(0), *yn->unit(0));
        // The multiplication goes straight to the core instead of through an engine method, so the
        // operation is closed by hand; the growth counter test does the same after its addition.
        e.core().finish_operation();
        // The ciphertext is built from raw unit pointers. Releasing the unique_ptr keeps it from
        // deleting the unit that the ciphertext now holds.
        return std::make_unique<Ciphertext>(std::vector<UnitCiphertext*>{unit.release()});
    }

    static inline RelinearizationKey* relinearization_key_ = nullptr;
};

// With the keep flag set an unchanged input comes back itself and a made text is listed as a
// temporary; with it clear the caller always owns a new text.
TEST_F(TextHelpers, KeepFlag) {
    CKKSEngine& e = *engine_;
    // Twelve values over 8 slots give two units, the second partly filled, so the helpers have
    // more than one unit to handle.
    std::unique_ptr<Ciphertext> ct(e.encrypt(test::ramp(12), public_key_));
    // A fresh encryption is already in coefficient form, so there is nothing to change and the
    // input pointer comes back. Wrapping this result in a unique_ptr would delete ct twice.
    EXPECT_EQ(e.leave_ntt_form(ct.get(), true), ct.get());
    std::unique_ptr<Ciphertext> owned(e.rescale_core(ct.get(), false));
    EXPECT_TRUE(is_rescaled(owned->flags()));
    EXPECT_EQ(owned->level(), ct->level());

    // Kept as a plain pointer because the engine lists this text as a temporary; it must not be
    // deleted here, nor used after release_temporaries().
    Ciphertext* listed = e.enter_ntt_form(ct.get(), true);
    EXPECT_NE(listed, ct.get());
    EXPECT_TRUE(is_ntt(listed->flags()));
    EXPECT_EQ(listed->unit_count(), 2);
    EXPECT_EQ(e.temporary_count(), 1u);
    // The target equals the current level, so the listed text itself comes back and the count of
    // temporaries stays at 1.
    EXPECT_EQ(e.level_down_core(listed, listed->level(), true), listed);
    EXPECT_EQ(e.temporary_count(), 1u);
    e.release_temporaries();

    // The same no-op as at the start, but with the flag clear: the caller now gets a copy that it
    // must delete.
    std::unique_ptr<Ciphertext> copy(e.leave_ntt_form(ct.get(), false));
    EXPECT_NE(copy.get(), ct.get());
    EXPECT_EQ(text_state(*copy), text_state(*ct));
    std::unique_ptr<UnitCiphertext> unit_copy(e.enter_ntt_form(ct->unit(1), false));
    EXPECT_TRUE(is_ntt(unit_copy->flags()));
    // Coefficient reduction does nothing outside the compact presets.
    EXPECT_EQ(e.reduce_coefficients(unit_copy.get(), false), unit_copy.get());
    EXPECT_EQ(e.reduce_coefficients(ct.get(), true), ct.get());
    expect_idle(e);
}

TEST_F(TextHelpers, CloneAndNttForms) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(12);
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key_));
    std::unique_ptr<Ciphertext> copy(e.clone(ct.get()));
    // Distinct unit pointers show that the units themselves were copied, not just the object that
    // holds them.
    EXPECT_NE(copy->unit(0), ct->unit(0));
    EXPECT_EQ(text_state(*copy), text_state(*ct));
    EXPECT_EQ(copy->unit_count(), 2);
    EXPECT_LT(max_error(decrypted(copy.get()), values), kPrecision);

    std::unique_ptr<Ciphertext> ntt(e.ntt(ct.get()));
    EXPECT_TRUE(is_ntt(ntt->flags()));
    // The conversion works on a new text and leaves its input in coefficient form.
    EXPECT_FALSE(is_ntt(ct->flags()));
    // Each operation returns an independent copy when the form is already right.
    std::unique_ptr<Ciphertext> ntt_again(e.ntt(ntt.get()));
    std::unique_ptr<Ciphertext> coefficient(e.intt(ntt.get()));
    std::unique_ptr<Ciphertext> coefficient_again(e.intt(ct.get()));
    EXPECT_NE(ntt_again->unit(0), ntt->unit(0));
    EXPECT_NE(coefficient_again->unit(0), ct->unit(0));
    for (Ciphertext* c : {ntt_again.get(), coefficient.get(), coefficient_again.get()})
        EXPECT_LT(max_error(decrypted(c), values), kPrecision);

    std::unique_ptr<Plaintext> plaintext(e.encode(values, 1));
    std::unique_ptr<Plaintext> ntt_plaintext(e.ntt(plaintext.get()));
    std::unique_ptr<Plaintext> back(e.intt(ntt_plaintext.get()));
    std::unique_ptr<Plaintext> plaintext_copy(e.clone(ntt_plaintext.get()));
    EXPECT_TRUE(is_ntt(plaintext_copy->flags()));
    EXPECT_LT(max_error(e.decode(back.get()), values), kPrecision);
    EXPECT_LT(max_error(e.decode(plaintext_copy.get()), values), kPrecision);

    // Unit 1 holds the values from index 8 on, so the unit forms are compared with the last 12 - 8
    // = 4 values.
    std::unique_ptr<UnitPlaintext> unit_ntt(e.ntt_unit(plaintext->unit(1)));
    std::unique_ptr<UnitPlaintext> unit_back(e.intt_unit(unit_ntt.get()));
    std::unique_ptr<UnitPlaintext> unit_copy(e.clone_unit(unit_back.get()));
    EXPECT_LT(max_error(e.decode_unit(unit_copy.get()), std::vector<double>(values.begin() + 8, values.end())),
              kPrecision);

    // Light plaintexts are compared by state and unit count only; their values are not decoded
    // here.
    std::unique_ptr<LightPlaintext> light(e.encode_to_light_plaintext(values));
    std::unique_ptr<LightPlaintext> light_copy(e.clone(light.get()));
    EXPECT_EQ(text_state(*light_copy), text_state(*light));
    EXPECT_EQ(light_copy->unit_count(), 2);

    // A three-polynomial product is cloned whole.
    std::unique_ptr<Ciphertext> three = product(values, values);
    std::unique_ptr<Ciphertext> three_copy(e.clone(three.get()));
    EXPECT_EQ(text_state(*three_copy), text_state(*three));
    EXPECT_EQ(three_copy->polynomial_count(), 3);
    expect_idle(e);

    // An engine with different parameters supplies a text that this engine has to refuse, under
    // the name of the operation called.
    const auto other = engine_from_log_sizes(13, 1, "cpu", 4, false, false);
    std::unique_ptr<SecretKey> other_key(other->create_secret_key());
    std::unique_ptr<Ciphertext> foreign(other->encrypt(values, other_key.get()));
    // The delete only matters if the call wrongly succeeds: the returned copy is then freed
    // instead of leaked.
    expect_message([&] { delete e.clone(foreign.get()); },
                   "Clone Ciphertext: the input ciphertext is not compatible with this engine.");
    expect_message([&] { delete e.ntt_unit(foreign->unit(0)); },
                   "NTT Unit Ciphertext: the input unit ciphertext is not compatible with this engine.");
}

TEST_F(TextHelpers, LevelDown) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(6);
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key_, 2));
    std::unique_ptr<Ciphertext> rescaled(e.rescale(ct.get()));
    std::unique_ptr<Ciphertext> rescaled_ntt(e.ntt(rescaled.get()));
    std::unique_ptr<Ciphertext> ntt(e.ntt(ct.get()));

    // One case for each mix of rescaled and NTT form, all at level 2. Only the input that is both
    // rescaled and in NTT form keeps NTT form when lowered; an NTT text that is not rescaled comes
    // out in coefficient form.
    const struct {
        Ciphertext* input;
        bool result_in_ntt_form;
    } cases[] = {{ct.get(), false}, {rescaled.get(), false}, {rescaled_ntt.get(), true}, {ntt.get(), false}};
    for (const auto& c : cases) {
        // Adds the input's flags to a failure message, which tells which of the cases failed.
        SCOPED_TRACE(c.input->flags());
        // Lowering to the level the text already has changes nothing, not even a rescaled flag,
        // but still returns separate units.
        std::unique_ptr<Ciphertext> same(e.level_down(c.input, 2));
        EXPECT_EQ(text_state(*same), text_state(*c.input));
        EXPECT_NE(same->unit(0), c.input->unit(0));
        // Covers a drop of one level and of two in a single call.
        for (int target : {1, 0}) {
            std::unique_ptr<Ciphertext> lowered(e.level_down(c.input, target));
            EXPECT_EQ(lowered->level(), target);
            // A lowered text is never left rescaled in these cases, whatever its input was, so it
            // can be rescaled again at its new level.
            EXPECT_FALSE(is_rescaled(lowered->flags()));
            EXPECT_EQ(is_ntt(lowered->flags()) != 0, c.result_in_ntt_form);
            EXPECT_LT(max_error(decrypted(lowered.get()), values), kPrecision);
        }
        expect_idle(e);
    }

    std::unique_ptr<Plaintext> plaintext(e.encode(values, 2));
    std::unique_ptr<Plaintext> lowered_plaintext(e.level_down(plaintext.get(), 0));
    EXPECT_EQ(lowered_plaintext->level(), 0);
    EXPECT_LT(max_error(e.decode(lowered_plaintext.get()), values), kPrecision);
    // The unit forms take one unit of a larger text; here the ciphertext unit is in NTT form and
    // the plaintext unit below comes straight from encoding.
    std::unique_ptr<UnitCiphertext> lowered_unit(e.level_down_unit(ntt->unit(0), 1));
    EXPECT_EQ(lowered_unit->level(), 1);
    std::unique_ptr<UnitPlaintext> lowered_unit_plaintext(e.level_down_unit(plaintext->unit(0), 1));
    EXPECT_EQ(lowered_unit_plaintext->level(), 1);
    expect_idle(e);

    std::unique_ptr<Ciphertext> low(e.encrypt(values, public_key_, 1));
    // Levels only go down: a level 1 text cannot be brought to 2, although the engine has that
    // level.
    expect_message([&] { delete e.level_down(low.get(), 2); },
                   "Level Down Ciphertext: the level of the input ciphertext is less than the target level.");
    expect_message([&] { delete e.level_down(low.get(), -1); },
                   "Level Down Ciphertext: the target level cannot be reached with the current engine parameters.");
    // Level 3 is both above the plaintext's level 2 and out of the engine's reach. The message
    // names the second reason, so reach is checked before the input's own level.
    expect_message([&] { delete e.level_down_unit(plaintext->unit(0), 3); },
                   "Level Down Unit Plaintext: the target level cannot be reached with the current engine "
                   "parameters.");
    expect_idle(e);
}

TEST_F(TextHelpers, RescaleAndRelinearize) {
    CKKSEngine& e = *engine_;
    const std::vector<double> a = test::ramp(8), b = test::ramp(3);
    std::vector<double> expected(8);
    // b has three values and its other slots encrypt zero, so expected[3] to expected[7] are 0.
    for (size_t i = 0; i < 8; ++i) expected[i] = a[i] * (i < b.size() ? b[i] : 0.0);

    // A fresh text is rescaled at its level; a rescaled one comes back as an equal copy.
    std::unique_ptr<Ciphertext> ct(e.encrypt(a, public_key_, 2));
    std::unique_ptr<Ciphertext> rescaled(e.rescale(ct.get()));
    EXPECT_TRUE(is_rescaled(rescaled->flags()));
    // Rescaling sets the flag and keeps the level number; moving to a lower level is the work of
    // level_down.
    EXPECT_EQ(rescaled->level(), 2);
    EXPECT_LT(max_error(decrypted(rescaled.get()), a), kPrecision);
    std::unique_ptr<Ciphertext> again(e.rescale(rescaled.get()));
    EXPECT_EQ(text_state(*again), text_state(*rescaled));
    EXPECT_NE(again->unit(0), rescaled->unit(0));

    // A product is rescaled with its three polynomials, into coefficient form.
    std::unique_ptr<Ciphertext> three = product(a, b);
    std::unique_ptr<Ciphertext> three_rescaled(e.rescale(three.get()));
    EXPECT_EQ(three_rescaled->polynomial_count(), 3);
    EXPECT_EQ(three_rescaled->level(), three->level());
    EXPECT_TRUE(is_rescaled(three_rescaled->flags()));
    EXPECT_FALSE(is_ntt(three_rescaled->flags()));
    EXPECT_LT(max_error(decrypted(three_rescaled.get()), expected), kPrecision);

    // Relinearization from NTT or coefficient form gives a coefficient-form pair.
    std::unique_ptr<Ciphertext> three_coefficients(e.intt(three.get()));
    // The inputs are the product in NTT form, the same in coefficient form, and the rescaled one,
    // which is in coefficient form too.
    for (Ciphertext* input : {three.get(), three_coefficients.get(), three_rescaled.get()}) {
        std::unique_ptr<Ciphertext> relinearized(e.relinearize(input, relinearization_key_));
        EXPECT_EQ(relinearized->polynomial_count(), 2);
        EXPECT_FALSE(is_ntt(relinearized->flags()));
        // Relinearization neither rescales nor undoes it, so the flag has to match the input's.
        EXPECT_EQ(is_rescaled(relinearized->flags()), is_rescaled(input->flags()));
        EXPECT_LT(max_error(decrypted(relinearized.get()), expected), kPrecision);
    }
    // Takes the steps in the other order from three_rescaled: first down to two polynomials, then
    // rescaled.
    std::unique_ptr<UnitCiphertext> relinearized_unit(e.relinearize_unit(three->unit(0), relinearization_key_));
    std::unique_ptr<UnitCiphertext> rescaled_unit(e.rescale_unit(relinearized_unit.get()));
    EXPECT_TRUE(is_rescaled(rescaled_unit->flags()));
    expect_idle(e);

    // A fresh encryption has two polynomials, so there is no third one to remove.
    expect_message([&] { delete e.relinearize(ct.get(), relinearization_key_); },
                   "Relinearize Ciphertext: the input ciphertext should have 3 polynomials.");
    // The key reaches only level 0 while the product is at level 1, so the key is too low for it.
    std::unique_ptr<RelinearizationKey> low_key(e.create_relinearization_key(secret_key_, 0));
    expect_message([&] { delete e.relinearize(three.get(), low_key.get()); },
                   "Relinearize Ciphertext: the level of the input ciphertext is greater than that of the input "
                   "relinearization key.");
    std::unique_ptr<Plaintext> plaintext(e.encode(a));
    // This unit was relinearized above and has two polynomials left, so a second pass is refused.
    expect_message([&] { delete e.relinearize_unit(relinearized_unit.get(), relinearization_key_); },
                   "Relinearize Unit Ciphertext: the input unit ciphertext should have 3 polynomials.");
    std::unique_ptr<Plaintext> rescaled_plaintext(e.rescale(plaintext.get()));
    EXPECT_TRUE(is_rescaled(rescaled_plaintext->flags()));
    EXPECT_LT(max_error(e.decode(rescaled_plaintext.get()), a), kPrecision);
    expect_idle(e);
}

// Under a compact preset NTT-form texts carry a growth counter: 1 on entering NTT form, 0 on
// leaving it, summed by additions, and back to 1 after coefficient reduction.
TEST(CompactTexts, GrowthCounterAndReduction) {
    const auto e = engine_from_log_sizes(13, 1, "cpu", 3, false, true);
    ASSERT_TRUE(e->parameters().compact());
    // The texts below are encrypted at level 1 and one is lowered to 0, so the preset must have at
    // least these two levels.
    ASSERT_GE(e->max_level(), 1);
    std::unique_ptr<SecretKey> secret_key(e->create_secret_key());
    std::unique_ptr<PublicKey> public_key(e->create_public_key(secret_key.get()));
    const std::vector<double> values = test::ramp(8);
    std::unique_ptr<Ciphertext> ct(e->encrypt(values, public_key.get(), 1));
    std::unique_ptr<Ciphertext> ntt(e->ntt(ct.get()));
    EXPECT_EQ(ntt->extra_value(), 1);
    std::unique_ptr<Ciphertext> back(e->intt(ntt.get()));
    EXPECT_EQ(back->extra_value(), 0);

    // Added on the core, so that the counter is the plain sum 1 + 1 = 2 and a reduction has
    // something to do. The ciphertext takes over the released unit.
    Ciphertext sum({e->core().add(*ntt->unit(0), *ntt->unit(0)).release()});
    e->core().finish_operation();
    ASSERT_EQ(sum.extra_value(), 2);
    std::vector<double> doubled(values);
    for (double& v : doubled) v *= 2;

    // Not in place: a reduced clone, listed as a temporary; the input keeps its counter.
    Ciphertext* reduced = e->reduce_coefficients(&sum, false);
    // The reduced clone is listed by the engine, so it is checked and decrypted before
    // release_temporaries() and never deleted here.
    EXPECT_NE(reduced, &sum);
    EXPECT_EQ(reduced->extra_value(), 1);
    EXPECT_EQ(sum.extra_value(), 2);
    EXPECT_EQ(e->temporary_count(), 1u);
    EXPECT_LT(max_error(e->decrypt(reduced, secret_key.get()), doubled), kPrecision);
    e->release_temporaries();
    // In place, the same object comes back with its own counter brought from 2 to 1; it stays in
    // NTT form and still decrypts to the doubled values.
    EXPECT_EQ(e->reduce_coefficients(&sum, true), &sum);
    EXPECT_EQ(sum.extra_value(), 1);
    EXPECT_TRUE(is_ntt(sum.flags()));
    EXPECT_LT(max_error(e->decrypt(&sum, secret_key.get()), doubled), kPrecision);
    // Coefficient-form texts are left as they are.
    EXPECT_EQ(e->reduce_coefficients(back.get(), false), back.get());

    // A rescaled NTT-form text leaves NTT form before a level down.
    std::unique_ptr<Ciphertext> rescaled(e->rescale(ct.get()));
    std::unique_ptr<Ciphertext> rescaled_ntt(e->ntt(rescaled.get()));
    // The result differs from the LevelDown test, where the same kind of input stays in NTT form:
    // under a compact preset it comes out in coefficient form.
    std::unique_ptr<Ciphertext> lowered(e->level_down(rescaled_ntt.get(), 0));
    EXPECT_FALSE(is_ntt(lowered->flags()));
    EXPECT_FALSE(is_rescaled(lowered->flags()));
    EXPECT_LT(max_error(e->decrypt(lowered.get(), secret_key.get()), values), kPrecision);

    // Building a secret key from given coefficients is refused on this engine, and the check after
    // it confirms that the failed call leaves the engine idle.
    expect_message(
        [&] {
            delete e->create_secret_key(std::vector<int64_t>{1, 0, -1});
        },
        "Create Custom Secret Key: this engine does not support this operation yet.");
    expect_idle(*e);
}

}  // namespace
}  // namespace ostrel::fhe
