/*
 * Checks slot rotation and complex conjugation on ciphertexts, plaintexts and single units against
 * the same change made on plain vectors. Each test takes the shared engine and secret key from the
 * base suite, encrypts or encodes known values, runs one operation and decodes the result to
 * compare within kPrecision. Rotation and conjugation keys are made once for the suite and shared
 * by its tests, while the input values are rebuilt before each test. Alongside the numbers, tests
 * look at form, level, object identity and refusal messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::expect_form;
using test::expect_message;
using test::Form;
using test::kPrecision;
using test::max_error;

// Slot k of the result holds slot k - d of the input.
std::vector<double> roll(const std::vector<double>& v, int d) {
    const int n = static_cast<int>(v.size());
    std::vector<double> out(v.size());
    // C++ % keeps the sign of its left side, so n is added before the second %. With n = 8, k = 0,
    // d = 3: -3 % 8 is -3, plus 8 is 5, so slot 0 takes slot 5. An empty v never enters the loop,
    // so there is no division by zero.
    for (int k = 0; k < n; ++k) out[static_cast<size_t>(k)] = v[static_cast<size_t>((((k - d) % n) + n) % n)];
    return out;
}

class RotateConjugate : public test::ArithmeticSuite {
protected:
    static void SetUpTestSuite() {
        // The base set-up must run first: both keys below are made with engine_ and secret_key_.
        ArithmeticSuite::SetUpTestSuite();
        rotation_key_ = engine_->create_rotation_key(secret_key_);
        conjugation_key_ = engine_->create_conjugation_key(secret_key_);
    }
    static void TearDownTestSuite() {
        // Reverse of set-up: the suite's own keys go before the base suite is torn down.
        delete conjugation_key_;
        delete rotation_key_;
        ArithmeticSuite::TearDownTestSuite();
    }
    void SetUp() override { values = test::ramp(n()); }

    // Makes a key for one amount only; the caller owns it, unlike the suite's static keys.
    std::unique_ptr<FixedRotationKey> fixed_key(int delta) {
        return std::unique_ptr<FixedRotationKey>(e().create_fixed_rotation_key(secret_key_, delta));
    }

    std::vector<double> values;
    static RotationKey* rotation_key_;
    static ConjugationKey* conjugation_key_;
};

RotationKey* RotateConjugate::rotation_key_ = nullptr;
ConjugationKey* RotateConjugate::conjugation_key_ = nullptr;

// Any amount through a rotation key equals rolling the values; 0 and the slot count give a new
// copy out of NTT form at the input's level.
TEST_F(RotateConjugate, RotationKeyRollsTheSlots) {
    const int s = static_cast<int>(n());
    // The last field selects NTT form, so both inputs start in it and the results below must have
    // left it.
    const Form below_top{e().key_level(), true, true};
    const Form top{e().max_level(), false, true};
    for (const Form& f : {below_top, top}) {
        auto x = encrypt(values, f);
        // Snapshot of the input, compared after each amount to show that rotating leaves x as it
        // was.
        const TextState state = text_state(*x);
        // Covers both directions and wrap-around: s and 0 move nothing, and with s = 8 the last
        // amount is 21, the same as 5.
        for (int d : {-1, 1, 3, s - 1, s, 0, 2 * s + 5}) {
            SCOPED_TRACE(test::describe(f) + ", delta " + std::to_string(d));
            std::unique_ptr<Ciphertext> rotated(e().rotate(x.get(), rotation_key_, d));
            EXPECT_NE(rotated.get(), x.get());
            EXPECT_FALSE(is_ntt(rotated->flags()));
            // A level is lost only by a real rotation of an input at moduli id 0 on an engine with
            // one more level. A negative amount counts as real, since -1 % s is -1, while s % s is
            // 0 and keeps the level.
            const bool drops = d % s != 0 && e().parameters().one_more_level() && x->moduli_id() == 0;
            EXPECT_EQ(rotated->level(), drops ? f.level - 1 : f.level);
            EXPECT_LT(max_error(decrypt(rotated.get()), roll(values, d)), kPrecision);
            EXPECT_EQ(text_state(*x), state);
            test::expect_idle(e());
        }
    }
    // The unit form, also over the whole ring: N / 2 - 1 is -1 on the packed slots.
    auto x = encrypt(values, below_top);
    // The slot count divides N / 2, so one less than N / 2 is one less than a multiple of it: with
    // N / 2 = 16 and 4 slots, 15 leaves 3, the same as -1.
    std::unique_ptr<UnitCiphertext> unit(e().rotate_by_fixed_keys(
        x->unit(0), rotation_key_, static_cast<int>(e().parameters().coeff_count() / 2 - 1), false));
    EXPECT_LT(max_error(e().decrypt_unit_to_values(unit.get(), secret_key_), roll(values, -1)), kPrecision);
    const std::unique_ptr<FixedRotationKey> key3 = fixed_key(3);
    // Guards the comparison further down: if this unit were already in coefficient form, both
    // rotations would start from the same form.
    ASSERT_TRUE(is_ntt(x->unit(0)->flags()));
    std::unique_ptr<UnitCiphertext> fixed(e().rotate_unit(x->unit(0), key3.get()));
    EXPECT_LT(max_error(e().decrypt_unit_to_values(fixed.get(), secret_key_), roll(values, 3)), kPrecision);
    // The NTT-form unit switches from its NTT rows; its coefficient form gives the same words.
    std::unique_ptr<UnitCiphertext> coefficients(e().intt_unit(x->unit(0)));
    // Must use the same key3 as above: another key for the same amount would decrypt alike but
    // give different words.
    std::unique_ptr<UnitCiphertext> from_coefficients(e().rotate_unit(coefficients.get(), key3.get()));
    // Fatal on mismatch, because the row loop takes its row count from the first result and reads
    // the second by it.
    ASSERT_EQ(fixed->moduli_id(), from_coefficients->moduli_id());
    EXPECT_EQ(fixed->flags(), from_coefficients->flags());
    for (int i = 0; i < 2; ++i) {
        const ResiduePolynomial* a = e().core().view(*fixed, i);
        const ResiduePolynomial* b = e().core().view(*from_coefficients, i);
        for (size_t r = 0; r < a->row_count(); ++r)
            ASSERT_TRUE(std::equal(a->row(r), a->row(r) + a->coeff_count(), b->row(r)))
                << "polynomial " << i << " row " << r;
    }
    test::expect_idle(e());
}

// A fixed key rotates a long ciphertext unit by unit; plaintexts are permuted in either form.
TEST_F(RotateConjugate, FixedKeysAndPlaintexts) {
    const std::vector<double> long_values = test::ramp(2 * n());
    auto x = encrypt(long_values, {e().key_level(), true, false});
    // The temporary key lives until the end of this statement, so it is gone by the time the
    // result is decrypted.
    std::unique_ptr<Ciphertext> rotated(e().rotate(x.get(), fixed_key(2).get()));
    ASSERT_EQ(rotated->unit_count(), 2);
    // Each unit rolls within itself and no value crosses over. With n = 4 and values 0 to 7, an
    // amount of 2 gives 2 3 0 1 6 7 4 5, not 6 7 0 1 2 3 4 5.
    const std::vector<double> first(long_values.begin(), long_values.begin() + long(n()));
    const std::vector<double> second(long_values.begin() + long(n()), long_values.end());
    std::vector<double> expected = roll(first, 2);
    const std::vector<double> tail = roll(second, 2);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_LT(max_error(decrypt(rotated.get()), expected), kPrecision);

    for (bool ntt : {false, true}) {
        SCOPED_TRACE(ntt ? "ntt" : "coefficient");
        auto p = encode(values, {3, true, ntt});
        std::unique_ptr<Plaintext> moved(e().rotate(p.get(), -3));
        EXPECT_EQ(is_ntt(moved->flags()) != 0, ntt);
        EXPECT_LT(max_error(e().decode(moved.get()), roll(values, -3)), kPrecision);
        std::unique_ptr<UnitPlaintext> unit(e().rotate_unit(p->unit(0), 1));
        // Decoding here takes a whole Plaintext, so the unit is wrapped in one; release() leaves
        // the holder in charge of it.
        std::unique_ptr<Plaintext> holder(new Plaintext({unit.release()}));
        EXPECT_LT(max_error(e().decode(holder.get()), roll(values, 1)), kPrecision);
    }
    test::expect_idle(e());
}

// Batches keep list order, give distinct objects for repeated amounts and zeros, and refuse an
// empty list.
TEST_F(RotateConjugate, Batches) {
    const int s = static_cast<int>(n());
    auto x = encrypt(values, {e().key_level(), true, true});
    // Unsorted on purpose of the order check, with 5 and 0 repeated, and 1 + s and 1 being the
    // same rotation under two numbers.
    const std::vector<int> deltas = {3, 7, 5, 5, 0, 0, 1 + s, 1, -2};
    const std::vector<Ciphertext*> batch = e().rotate_batch(x.get(), rotation_key_, deltas);
    // Takes ownership before the first ASSERT, which could otherwise return early and leak the
    // batch. It also needs distinct pointers, as a shared one would be deleted twice.
    std::vector<std::unique_ptr<Ciphertext>> owned(batch.begin(), batch.end());
    ASSERT_EQ(owned.size(), deltas.size());
    std::set<Ciphertext*> distinct(batch.begin(), batch.end());
    EXPECT_EQ(distinct.size(), deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        SCOPED_TRACE(deltas[i]);
        EXPECT_FALSE(is_ntt(owned[i]->flags()));
        EXPECT_LT(max_error(decrypt(owned[i].get()), roll(values, deltas[i])), kPrecision);
    }
    test::expect_idle(e());

    const std::vector<UnitCiphertext*> units = e().rotate_batch_unit(x->unit(0), rotation_key_, deltas);
    std::vector<std::unique_ptr<UnitCiphertext>> owned_units(units.begin(), units.end());
    EXPECT_EQ(std::set<UnitCiphertext*>(units.begin(), units.end()).size(), deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        SCOPED_TRACE(deltas[i]);
        EXPECT_LT(max_error(e().decrypt_unit_to_values(owned_units[i].get(), secret_key_), roll(values, deltas[i])),
                  kPrecision);
    }
    test::expect_idle(e());

    auto two = fixed_key(2);
    auto one = fixed_key(1);
    // The same key pointer is listed twice, and each entry must still give its own result.
    const std::vector<Ciphertext*> by_keys = e().rotate_batch(x.get(), {two.get(), two.get(), one.get()});
    std::vector<std::unique_ptr<Ciphertext>> owned_by_keys(by_keys.begin(), by_keys.end());
    ASSERT_EQ(owned_by_keys.size(), 3u);
    EXPECT_NE(by_keys[0], by_keys[1]);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_LT(max_error(decrypt(owned_by_keys[i].get()), roll(values, i < 2 ? 2 : 1)), kPrecision);
    test::expect_idle(e());

    expect_message([&] { e().rotate_batch(x.get(), rotation_key_, {}); },
                   "Batch Rotate Ciphertext With Rotation Key: the input delta vector is empty.");
    expect_message([&] { e().rotate_batch_unit(x->unit(0), rotation_key_, {}); },
                   "Batch Rotate Unit Ciphertext With Rotation Key: the input delta vector is empty.");
    expect_message([&] { e().rotate_batch(x.get(), std::vector<FixedRotationKey*>{}); },
                   "Batch Rotate Ciphertext With Fixed Rotation Keys: the input fixed rotation key vector is empty.");
    test::expect_idle(e());
}

// Conjugation through the key; plaintexts keep their form and come back after two conjugations.
TEST_F(RotateConjugate, Conjugation) {
    // Complex input is needed, since conjugation leaves real values unchanged and would prove
    // nothing.
    const std::vector<Complex> z = test::complex_ramp(n());
    std::vector<Complex> conj(z);
    for (Complex& c : conj) c = std::conj(c);
    auto x = encrypt(z, {e().key_level(), true, true});
    std::unique_ptr<Ciphertext> conjugated(e().conjugate(x.get(), conjugation_key_));
    EXPECT_FALSE(is_ntt(conjugated->flags()));
    EXPECT_EQ(conjugated->level(), e().key_level());
    EXPECT_LT(max_error(decrypt_complex(conjugated.get()), conj), kPrecision);
    std::unique_ptr<UnitCiphertext> unit(e().conjugate(x->unit(0), conjugation_key_));
    EXPECT_LT(max_error(e().decrypt_unit_to_complex_values(unit.get(), secret_key_), conj), kPrecision);

    auto p = encode(z, {3, true, true});
    std::unique_ptr<Plaintext> once(e().conjugate(p.get()));
    EXPECT_TRUE(is_ntt(once->flags()));
    EXPECT_LT(max_error(e().decode_complex(once.get()), conj), kPrecision);
    // Conjugating twice is the identity, so this is compared with z itself rather than conj.
    std::unique_ptr<Plaintext> twice(e().conjugate(once.get()));
    EXPECT_LT(max_error(e().decode_complex(twice.get()), z), kPrecision);
    test::expect_idle(e());
}

// Key checks name the operation; a rotation key that cannot compose an amount is refused.
TEST_F(RotateConjugate, ChecksNameTheOperation) {
    auto x = encrypt(values, {3, true, true});
    // Multiplied without a relinearization key, so the product does not have the 2 polynomials
    // that rotation and conjugation ask for.
    std::unique_ptr<Ciphertext> product(e().multiply(x.get(), x.get()));
    // Made for level 1 while x is at level 3, which triggers the level check.
    auto low_key = test::make_conjugation_key(e().parameters(), 1);
    auto foreign_engine = test::small_engine();
    auto foreign_key = test::make_fixed_rotation_key(foreign_engine->parameters(), 1, 1);
    // Holds only the step of 1. The request for 2 below must be refused, not built by applying
    // that step twice.
    std::vector<FixedRotationKey*> only_one{fixed_key(1).release()};
    RotationKey partial(std::move(only_one));
    const struct {
        // Each call deletes its result, so a call that wrongly succeeds fails the message check
        // without also leaking.
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {[&] { delete e().conjugate(product.get(), conjugation_key_); },
         "Conjugate Ciphertext: the input ciphertext should have 2 polynomials."},
        {[&] { delete e().conjugate(x.get(), low_key.get()); },
         "Conjugate Ciphertext: the level of the input ciphertext is greater than that of the input conjugation key."},
        {[&] { delete e().rotate(x.get(), foreign_key.get()); },
         "Rotate Ciphertext With Fixed Rotation Key: the input fixed rotation key is not compatible with this engine."},
        {[&] { delete e().rotate(product.get(), rotation_key_, 1); },
         "Rotate Ciphertext With Rotation Key: the input ciphertext should have 2 polynomials."},
        {[&] { delete e().rotate(x.get(), &partial, 2); },
         "Rotate Ciphertext With Rotation Key: the input rotation key cannot compose the requested rotation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_message(c.run, c.message);
        // Checked after each refusal, so work left behind is reported under the case that caused
        // it.
        test::expect_idle(e());
    }
}

}  // namespace
}  // namespace ostrel::fhe
