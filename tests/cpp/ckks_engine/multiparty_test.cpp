/*
 * Takes joint-key encryption through its whole life on small engines whose units hold eight slots.
 * Each secret key and the shared part A yield a part B, the parts combine into one public key, and
 * what that key encrypts is opened by merging one decrypted share per secret key. The fixture
 * builds this key material once and its tests share it, so they must leave it unchanged. Other
 * tests cover the merging of switching keys, the exact messages of refused calls, an engine
 * without joint-key support and a setup with a single party.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_idle;
using test::expect_message;
using test::kPrecision;
using test::max_error;

// Collects the plain pointers that the engine's merging calls take, in the order of their owners.
// Nothing is transferred, so the result is valid only while the owning vector keeps its elements.
template <class T>
std::vector<T*> raw(const std::vector<std::unique_ptr<T>>& owned) {
    std::vector<T*> out;
    for (const auto& p : owned) out.push_back(p.get());
    return out;
}

// Three parties on preset 8: the shared part A, one part B per party, the common public key,
// and the joint decryption of what it encrypts.
class ThreeParties : public ::testing::Test {
protected:
    // Runs once for the suite. The order matters: part A comes first because each part B is made
    // from it and one secret key, and the common public key needs the three parts B together with
    // that same part A.
    static void SetUpTestSuite() {
        engine_ = test::multiparty_engine().release();
        public_key_a_ = engine_->create_public_key_a();
        for (int i = 0; i < 3; ++i) {
            secret_keys_.emplace_back(engine_->create_secret_key());
            // back() is the secret key added just above, so index i in both vectors belongs to the
            // same party.
            public_key_bs_.emplace_back(engine_->create_public_key_b(secret_keys_.back().get(), public_key_a_));
        }
        public_key_ = engine_->create_multiparty_public_key(raw(public_key_bs_), public_key_a_);
    }
    // Frees in reverse order of creation, with the engine last because it made the keys. The two
    // vectors are static and, if not cleared here, would hold their keys until program exit, after
    // the engine is gone.
    static void TearDownTestSuite() {
        delete public_key_;
        public_key_bs_.clear();
        secret_keys_.clear();
        delete public_key_a_;
        delete engine_;
    }

    // Makes one share of ct per secret key, in key order, and hands ownership to the caller.
    // Merging compares unit count, level and rescaled state with the text, so a text that changes
    // in one of these needs new shares.
    static std::vector<std::unique_ptr<DecryptedShare>> shares_of(Ciphertext* ct) {
        std::vector<std::unique_ptr<DecryptedShare>> shares;
        for (const auto& key : secret_keys_) shares.emplace_back(engine_->individual_decrypt(ct, key.get()));
        return shares;
    }

    // Static because GoogleTest constructs a new fixture object for each test, while these keys
    // are to be made once.
    static CKKSEngine* engine_;
    static PublicKeyA* public_key_a_;
    static std::vector<std::unique_ptr<SecretKey>> secret_keys_;
    static std::vector<std::unique_ptr<PublicKeyB>> public_key_bs_;
    static PublicKey* public_key_;
};

CKKSEngine* ThreeParties::engine_ = nullptr;
PublicKeyA* ThreeParties::public_key_a_ = nullptr;
std::vector<std::unique_ptr<SecretKey>> ThreeParties::secret_keys_;
std::vector<std::unique_ptr<PublicKeyB>> ThreeParties::public_key_bs_;
PublicKey* ThreeParties::public_key_ = nullptr;

TEST_F(ThreeParties, JointDecryptionRecoversTheValues) {
    CKKSEngine& e = *engine_;
    EXPECT_TRUE(is_multiparty(public_key_->flags()));
    EXPECT_EQ(public_key_->level(), e.parameters_max_level());

    const std::vector<double> values = test::ramp(11);  // two units
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key_));
    // Eleven values over eight slots give one full unit and one with three values. A failure here
    // stops the test, because unit(1) is read further down.
    ASSERT_EQ(ct->unit_count(), 2);
    EXPECT_TRUE(is_multiparty(ct->flags()));
    auto shares = shares_of(ct.get());
    EXPECT_EQ(shares[0]->unit_count(), 2);
    EXPECT_LT(max_error(e.multiparty_decrypt(ct.get(), raw(shares)), values), kPrecision);
    std::unique_ptr<Plaintext> plaintext(e.multiparty_decrypt_to_plaintext(ct.get(), raw(shares)));
    EXPECT_LT(max_error(e.decode(plaintext.get()), values), kPrecision);
    expect_idle(e);

    // Complex values, a lower level, and the ciphertext in NTT form.
    const std::vector<std::complex<double>> complex_values = test::complex_ramp(5);
    std::unique_ptr<Ciphertext> cc(e.encrypt(complex_values, public_key_, 0));
    std::unique_ptr<Ciphertext> cc_ntt(e.ntt(cc.get()));
    auto complex_shares = shares_of(cc_ntt.get());
    EXPECT_LT(max_error(e.multiparty_decrypt_complex(cc_ntt.get(), raw(complex_shares)), complex_values), kPrecision);
    expect_idle(e);

    // The unit members.
    std::vector<std::unique_ptr<UnitDecryptedShare>> unit_shares;
    // Unit 1 holds values 8 to 10, which is why the expected vector below starts at begin() + 8.
    // Each party makes a share of that unit alone.
    for (const auto& key : secret_keys_) unit_shares.emplace_back(e.individual_decrypt_unit(ct->unit(1), key.get()));
    EXPECT_LT(max_error(e.multiparty_decrypt_unit_to_values(ct->unit(1), raw(unit_shares)),
                        std::vector<double>(values.begin() + 8, values.end())),
              kPrecision);
    expect_idle(e);
}

TEST_F(ThreeParties, Refusals) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(4);
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key_));
    std::unique_ptr<Ciphertext> single(e.encrypt(values, secret_keys_[0].get()));
    EXPECT_FALSE(is_multiparty(single->flags()));

    expect_message([&] { e.decrypt(ct.get(), secret_keys_[0].get()); },
                   "Decrypt To Double Vector: the input ciphertext should not be in multiparty state.");
    expect_message([&] { e.multiparty_decrypt(ct.get(), {}); },
                   "Multiparty Decrypt To Double Vector: the input decrypted share vector is empty.");
    expect_message([&] { delete e.individual_decrypt(single.get(), secret_keys_[0].get()); },
                   "Individual Decrypt: the input ciphertext should be in multiparty state.");
    expect_message([&] { delete e.create_multiparty_public_key({}, public_key_a_); },
                   "Create Multiparty Public Key: the input public key b vector is empty.");
    expect_message([&] { delete e.create_public_key_b(secret_keys_[0].get(), public_key_a_, -1); },
                   "Create Public Key B: the target level cannot be reached with the current engine parameters.");
    // Level -1 above is outside what the engine can reach. Level 1 is within its range but above
    // this level 0 key, so the refusal names the keys instead of the engine parameters.
    std::unique_ptr<SecretKey> low_key(e.create_secret_key(0));
    expect_message([&] { delete e.create_public_key_b(low_key.get(), public_key_a_, 1); },
                   "Create Public Key B: the target level cannot be reached with the provided keys.");

    // Shares that do not belong to a ciphertext of this shape are refused before any row is read.
    std::unique_ptr<Ciphertext> two_units(e.encrypt(test::ramp(9), public_key_));
    // ct has one unit. Nine values need a second one (8 + 1), and this text differs from ct by its
    // level 0, so the share sets made below do not fit each other's texts.
    std::unique_ptr<Ciphertext> lower(e.encrypt(values, public_key_, 0));
    auto shares = shares_of(ct.get());
    auto long_shares = shares_of(two_units.get());
    auto lower_shares = shares_of(lower.get());
    expect_message(
        [&] {
            // The first share fits and the second, made from a one-unit text, does not: the check
            // has to look past the first share.
            e.multiparty_decrypt(two_units.get(), {long_shares[0].get(), shares[1].get()});
        },
        "Multiparty Decrypt To Double Vector: the size of the input ciphertext and decrypted share does "
        "not match.");
    expect_message(
        [&] {
            delete e.multiparty_decrypt_to_plaintext(ct.get(), {shares[0].get(), long_shares[1].get()});
        },
        "Multiparty Decrypt To Plaintext: the size of the input ciphertext and decrypted share does not "
        "match.");
    expect_message(
        [&] {
            // Both shares have one unit like the text, so the size check passes and the level 0 of
            // the second share decides.
            e.multiparty_decrypt(ct.get(), {shares[0].get(), lower_shares[1].get()});
        },
        "Multiparty Decrypt To Double Vector: the level of the input ciphertext and decrypted share does "
        "not match.");
    // Rescaling keeps the unit count and level and changes the rescaled state, so shares taken
    // before it pass the size and level checks and fail on that state.
    std::unique_ptr<Ciphertext> rescaled(e.rescale(ct.get()));
    expect_message([&] { e.multiparty_decrypt(rescaled.get(), raw(shares)); },
                   "Multiparty Decrypt To Double Vector: the rescaled state of the input ciphertext and decrypted "
                   "share does not match.");
    std::unique_ptr<UnitDecryptedShare> lower_unit_share(
        e.individual_decrypt_unit(lower->unit(0), secret_keys_[0].get()));
    expect_message([&] { delete e.multiparty_decrypt_unit(ct->unit(0), {lower_unit_share.get()}); },
                   "Multiparty Decrypt Unit Ciphertext To Unit Plaintext: the level of the input unit ciphertext and "
                   "decrypted share does not match.");
    expect_idle(e);
}

// A product of two texts of the common key, not yet relinearized (three polynomials, level 0).
std::unique_ptr<Ciphertext> product_of(CKKSEngine& e, Ciphertext* a, Ciphertext* b) {
    // Works on unit 0 alone, so a and b must each have a single unit. Both are rescaled first and
    // then brought to NTT form, where a product of polynomials is computed word by word.
    std::unique_ptr<Ciphertext> ar(e.rescale(a)), br(e.rescale(b));
    std::unique_ptr<Ciphertext> an(e.ntt(ar.get())), bn(e.ntt(br.get()));
    // Multiplying two pairs of polynomials gives a third one, which belongs to the square of the
    // secret key; a share made for two polynomials cannot cover it.
    auto product = e.core().multiply(*an->unit(0), *bn->unit(0));
    e.core().finish_operation();
    return std::make_unique<Ciphertext>(std::vector<UnitCiphertext*>{product.release()});
}

TEST_F(ThreeParties, CommonSwitchingKeys) {
    // Each party makes its own contribution from its secret key and the common public key. The
    // contributions of one kind are then merged into one key that works on texts of the joint key.
    CKKSEngine& e = *engine_;
    std::vector<std::unique_ptr<RelinearizationKey>> relinearization;
    std::vector<std::unique_ptr<RotationKey>> rotation;
    std::vector<std::unique_ptr<FixedRotationKey>> fixed;
    std::vector<std::unique_ptr<ConjugationKey>> conjugation;
    for (const auto& key : secret_keys_) {
        relinearization.emplace_back(e.create_individual_relinearization_key(key.get(), public_key_));
        rotation.emplace_back(e.create_individual_rotation_key(key.get(), public_key_));
        // A delta of -1 is stored modulo the eight slots, as 7, and the merged key must report the
        // same value.
        fixed.emplace_back(e.create_individual_fixed_rotation_key(key.get(), public_key_, -1));
        conjugation.emplace_back(e.create_individual_conjugation_key(key.get(), public_key_));
    }
    EXPECT_EQ(relinearization[0]->level(), e.key_level());
    EXPECT_EQ(fixed[0]->delta(), 7);
    ASSERT_EQ(rotation[0]->fixed_keys().size(), 3u);  // 1, 2, 4: below the slot count
    std::unique_ptr<RelinearizationKey> common_relinearization(
        e.create_multiparty_relinearization_key(raw(relinearization)));
    std::unique_ptr<RotationKey> common_rotation(e.create_multiparty_rotation_key(raw(rotation)));
    std::unique_ptr<FixedRotationKey> common_fixed(e.create_multiparty_fixed_rotation_key(raw(fixed)));
    std::unique_ptr<ConjugationKey> common_conjugation(e.create_multiparty_conjugation_key(raw(conjugation)));
    EXPECT_TRUE(is_multiparty(common_relinearization->key()->flags()));
    ASSERT_EQ(common_rotation->fixed_keys().size(), 3u);
    // Parts are ordered by power of two: index 0 has delta 1, index 1 delta 2 and index 2 delta 4.
    // The size assertion above keeps the indexing in range.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(common_rotation->fixed_keys()[i]->delta(), 1 << i);
    EXPECT_EQ(common_fixed->delta(), 7);
    expect_idle(e);

    // The common keys serve the joint key's ciphertexts.
    const std::vector<double> a = test::ramp(8), b = test::ramp(5);
    std::unique_ptr<Ciphertext> x(e.encrypt(a, public_key_)), y(e.encrypt(b, public_key_));
    std::unique_ptr<Ciphertext> product = product_of(e, x.get(), y.get());
    expect_message([&] { delete e.individual_decrypt(product.get(), secret_keys_[0].get()); },
                   "Individual Decrypt: the input ciphertext should have 2 polynomials.");
    std::unique_ptr<Ciphertext> relinearized(e.relinearize(product.get(), common_relinearization.get()));
    EXPECT_EQ(relinearized->polynomial_count(), 2);
    std::vector<double> expected(8);
    // b has five values, so slots 5 to 7 of its text count as zero and so do the products there.
    for (size_t i = 0; i < 8; ++i) expected[i] = a[i] * (i < b.size() ? b[i] : 0.0);
    auto shares = shares_of(relinearized.get());
    EXPECT_LT(max_error(e.multiparty_decrypt(relinearized.get(), raw(shares)), expected), kPrecision);

    Ciphertext rotated({e.core().rotate(*x->unit(0), *common_fixed).release()});
    e.core().finish_operation();
    std::vector<double> shifted(8);
    // Delta 7 is a rotation by -1 around eight slots: slot 0 receives a[1], and slot 7 wraps
    // around to a[0].
    for (size_t i = 0; i < 8; ++i) shifted[i] = a[(i + 1) % 8];
    auto rotated_shares = shares_of(&rotated);
    EXPECT_LT(max_error(e.multiparty_decrypt(&rotated, raw(rotated_shares)), shifted), kPrecision);
    expect_idle(e);
}

TEST_F(ThreeParties, CombinationRefusals) {
    CKKSEngine& e = *engine_;
    SecretKey* s0 = secret_keys_[0].get();
    SecretKey* s1 = secret_keys_[1].get();
    std::unique_ptr<FixedRotationKey> one(e.create_individual_fixed_rotation_key(s0, public_key_, 1));
    std::unique_ptr<FixedRotationKey> two(e.create_individual_fixed_rotation_key(s1, public_key_, 2));
    std::unique_ptr<FixedRotationKey> four(e.create_individual_fixed_rotation_key(s1, public_key_, 4));
    expect_message(
        [&] {
            delete e.create_multiparty_fixed_rotation_key({one.get(), two.get()});
        },
        "Create Multiparty Fixed Rotation Key: the delta of the input fixed rotation keys does not match.");
    expect_message([&] { delete e.create_multiparty_relinearization_key({}); },
                   "Create Multiparty Relinearization Key: the input relinearization key vector is empty.");

    // Without a level argument the key is made at the engine's key level; the second key is made
    // at level 0 and so cannot supply the target level 1 below.
    std::unique_ptr<RelinearizationKey> top(e.create_individual_relinearization_key(s0, public_key_));
    std::unique_ptr<RelinearizationKey> bottom(e.create_individual_relinearization_key(s1, public_key_, 0));
    expect_message(
        [&] {
            delete e.create_multiparty_relinearization_key({top.get(), bottom.get()}, 1);
        },
        "Create Multiparty Relinearization Key: the target level cannot be reached with the provided keys.");
    // This target is above both the engine's limit and the key's own level; the expected text
    // shows that the engine's limit is tested first.
    expect_message([&] { delete e.create_multiparty_relinearization_key({top.get()}, e.key_level() + 1); },
                   "Create Multiparty Relinearization Key: the target level cannot be reached with the current engine "
                   "parameters.");
    // Keys of different levels hold different digits; they are not summed.
    expect_message(
        [&] {
            delete e.create_multiparty_relinearization_key({top.get(), bottom.get()});
        },
        "Create Multiparty Relinearization Key: the level of the input relinearization keys does not "
        "match.");
    // Keys of a higher level hold other digits than the target level's; they are not summed into it.
    if (e.key_level() > 0) {
        // Both keys are at the key level, so they agree with each other and only the target 0
        // differs. With a key level of 0 the target would match and there would be nothing to
        // refuse, hence the condition.
        std::unique_ptr<RelinearizationKey> other(e.create_individual_relinearization_key(s1, public_key_));
        expect_message(
            [&] {
                delete e.create_multiparty_relinearization_key({top.get(), other.get()}, 0);
            },
            "Create Multiparty Relinearization Key: the level of the input relinearization keys does not "
            "match the target level.");
    }
    // Has the same delta as `one`, so the delta check passes. Target 0 is within reach of both
    // keys, yet they are refused because their own levels differ.
    std::unique_ptr<FixedRotationKey> low_one(e.create_individual_fixed_rotation_key(s1, public_key_, 1, 0));
    expect_message(
        [&] {
            delete e.create_multiparty_fixed_rotation_key({one.get(), low_one.get()}, 0);
        },
        "Create Multiparty Fixed Rotation Key: the level of the input fixed rotation keys does not match.");

    // A rotation key without every power of two below the slot count.
    std::unique_ptr<RotationKey> full(e.create_individual_rotation_key(s0, public_key_));
    // Holds deltas 1 and 4 and lacks 2. release() gives both parts up to this key, so `one` and
    // `four` are null from here on.
    RotationKey gapped(std::vector<FixedRotationKey*>{one.release(), four.release()});
    expect_message(
        [&] {
            delete e.create_multiparty_rotation_key({full.get(), &gapped});
        },
        "Create Multiparty Rotation Key: the second input rotation key is malformed.");

    // Single-party switching keys only on a multiparty engine's own inputs.
    const auto single = test::small_engine();
    // s0 and the public key come from the multiparty engine. The refusal names that mismatch, not
    // the missing multiparty support, so compatibility is tested first.
    expect_message([&] { delete single->create_individual_relinearization_key(s0, public_key_); },
                   "Create Individual Relinearization Key: the input public key is not compatible with this engine.");
    expect_idle(e);
}

TEST(MultipartyKeys, SinglePartyEngineRefuses) {
    const auto e = test::small_engine();
    // The capability is tested before anything else, even an invalid level.
    expect_message([&] { delete e->create_public_key_a(); },
                   "Create Public Key A: this engine does not support multiparty operations.");
    expect_message([&] { delete e->create_public_key_a(-1); },
                   "Create Public Key A: this engine does not support multiparty operations.");
    std::unique_ptr<SecretKey> secret_key(e->create_secret_key());
    std::unique_ptr<PublicKey> public_key(e->create_public_key(secret_key.get()));
    std::unique_ptr<Ciphertext> ct(e->encrypt(test::ramp(3), public_key.get()));
    EXPECT_FALSE(is_multiparty(ct->flags()));
    // After the compatibility checks, every multiparty key operation refuses.
    expect_message([&] { delete e->create_individual_relinearization_key(secret_key.get(), public_key.get()); },
                   "Create Individual Relinearization Key: this engine does not support multiparty operations.");
    std::unique_ptr<RelinearizationKey> relinearization(e->create_relinearization_key(secret_key.get()));
    expect_message([&] { delete e->create_multiparty_relinearization_key({relinearization.get()}); },
                   "Create Multiparty Relinearization Key: this engine does not support multiparty operations.");
    // Here the refusal concerns the text: it was encrypted under an ordinary public key and lacks
    // the multiparty flag, which is tested before the engine's capability.
    expect_message([&] { delete e->individual_decrypt(ct.get(), secret_key.get()); },
                   "Individual Decrypt: the input ciphertext should be in multiparty state.");
    expect_idle(*e);
}

// A single part B: the common public key's second polynomial is that part's.
TEST(MultipartyKeys, OnePartyCommonKeyDecrypts) {
    // The smallest joint setup: the merging calls must accept vectors with one element, and the
    // one share made from s completes the decryption.
    const auto e = test::multiparty_engine();
    std::unique_ptr<PublicKeyA> a(e->create_public_key_a());
    std::unique_ptr<SecretKey> s(e->create_secret_key());
    std::unique_ptr<PublicKeyB> b(e->create_public_key_b(s.get(), a.get()));
    std::unique_ptr<PublicKey> pk(e->create_multiparty_public_key({b.get()}, a.get()));
    std::unique_ptr<Ciphertext> ct(e->encrypt(test::ramp(3), pk.get()));
    std::unique_ptr<DecryptedShare> share(e->individual_decrypt(ct.get(), s.get()));
    EXPECT_LT(max_error(e->multiparty_decrypt(ct.get(), {share.get()}), test::ramp(3)), kPrecision);
    expect_idle(*e);
}

}  // namespace
}  // namespace ostrel::fhe
