/*
 * Checks which levels, coefficients and rotation amounts the engine accepts when it makes keys,
 * and the texts with which it refuses the others. A test takes the fixture's own engine, makes a
 * secret key, derives public or switching keys from it and reads back their level or rotation
 * amount; two tests also encrypt and decrypt, to show that the keys work. The creators return raw
 * pointers that the caller owns, hence the unique_ptr around each result and the delete inside the
 * refusal lambdas. Each test ends with expect_idle while its keys are still alive, so that check
 * is about what the calls left behind, not about the keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_idle;
using test::expect_message;
using test::kPrecision;
using test::max_error;

// Every residue row of polynomial 0 of two keys, word for word.
bool same_rows(const Data& a, const Data& b) {
    const auto* pa = a.polynomial(0);
    const auto* pb = b.polynomial(0);
    // Leaving here on a different basis or row count keeps r within the rows of both keys in the
    // loops below.
    if (a.moduli_id() != b.moduli_id() || pa->row_count() != pb->row_count()) return false;
    for (size_t r = 0; r < pa->row_count(); ++r)
        for (size_t j = 0; j < pa->coeff_count(); ++j)
            if (pa->row(r)[j] != pb->row(r)[j]) return false;
    return true;
}

// GoogleTest builds a new fixture object for each test, so no test sees keys or temporaries of
// another. The keys are locals of the test body and are therefore freed before engine_, which is a
// member.
class Keys : public ::testing::Test {
protected:
    void SetUp() override { engine_ = test::small_engine(); }
    std::unique_ptr<CKKSEngine> engine_;
};

TEST_F(Keys, SecretKeyLevels) {
    CKKSEngine& e = *engine_;
    std::unique_ptr<SecretKey> top(e.create_secret_key());
    EXPECT_EQ(top->level(), e.parameters_max_level());
    std::unique_ptr<SecretKey> low(e.create_secret_key(0));
    EXPECT_EQ(low->level(), 0);
    // The two levels sit just outside the valid range 0 to parameters_max_level(), whose ends were
    // accepted above. The delete frees the key should the call return one instead of throwing.
    for (int level : {-1, e.parameters_max_level() + 1})
        expect_message([&] { delete e.create_secret_key(level); },
                       "Create Secret Key: the target level cannot be reached with the current engine parameters.");
    expect_idle(e);
}

TEST_F(Keys, CustomSecretKey) {
    CKKSEngine& e = *engine_;
    const auto n = static_cast<size_t>(e.parameters().coeff_count());
    // The length test comes before the level test.
    expect_message([&] { delete e.create_secret_key(std::vector<int64_t>(n + 1, 1), -1); },
                   "Create Custom Secret Key: the given input is too long to be processed.");
    // The same level error with a list of acceptable length, so here the level is the one thing
    // left to refuse.
    expect_message([&] { delete e.create_secret_key(std::vector<int64_t>{1}, e.parameters_max_level() + 1); },
                   "Create Custom Secret Key: the target level cannot be reached with the current engine parameters.");

    // A short list is completed with zeros.
    std::vector<int64_t> coefficients(n, 0);
    // The bound j + 2 < n keeps the last two coefficients zero. With n = 8192 the last index set
    // is 8187; index 8190 is also a multiple of 3 and would be set without the bound. The resize
    // to n - 2 below then drops only zeros, which is what makes the two keys comparable.
    for (size_t j = 0; j + 2 < n; j += 3) coefficients[j] = (j % 2 == 0) ? 1 : -1;
    std::unique_ptr<SecretKey> full(e.create_secret_key(coefficients));
    coefficients.resize(n - 2);
    std::unique_ptr<SecretKey> short_list(e.create_secret_key(coefficients));
    EXPECT_TRUE(same_rows(*full, *short_list));
    // A leading zero and a negative coefficient are both fine: one nonzero entry anywhere in the
    // list is enough.
    std::unique_ptr<SecretKey> low(e.create_secret_key(std::vector<int64_t>{0, -1}, 1));
    EXPECT_EQ(low->level(), 1);
    // No secret at all, or coefficients that some modulus of the key cannot hold, are refused.
    for (const auto& zeros : {std::vector<int64_t>{}, std::vector<int64_t>(n, 0)})
        expect_message([&] { delete e.create_secret_key(zeros, 1); },
                       "Create Custom Secret Key: the secret must have a nonzero coefficient.");
    // The leading 1 is valid and makes the secret nonzero, so only c can cause the refusal. The
    // minimum of int64_t is a case of its own because its magnitude, 2^63, does not fit in
    // int64_t: a range test that negates the coefficient or takes its absolute value would
    // overflow.
    for (const int64_t c : {int64_t{1} << 62, -(int64_t{1} << 62), std::numeric_limits<int64_t>::min()})
        expect_message(
            [&] {
                delete e.create_secret_key(std::vector<int64_t>{1, c});
            },
            "Create Custom Secret Key: the secret coefficients must lie strictly between -q and q for "
            "every modulus q of the key.");

    // A given key serves like a sampled one.
    std::unique_ptr<PublicKey> public_key(e.create_public_key(full.get()));
    std::unique_ptr<Ciphertext> ct(e.encrypt(test::ramp(8), public_key.get()));
    EXPECT_LT(max_error(e.decrypt(ct.get(), full.get()), test::ramp(8)), kPrecision);
    expect_idle(e);
}

// Without a level argument the public key takes the level of its secret key. The two level
// messages tell the causes apart: level 2 exists on this engine but lies above the secret key's
// level 1, while -1 is out of range whatever the key.
TEST_F(Keys, PublicKeyLevels) {
    CKKSEngine& e = *engine_;
    std::unique_ptr<SecretKey> low(e.create_secret_key(1));
    std::unique_ptr<PublicKey> by_default(e.create_public_key(low.get()));
    EXPECT_EQ(by_default->level(), 1);
    expect_message([&] { delete e.create_public_key(low.get(), 2); },
                   "Create Public Key: the target level cannot be reached with the provided keys.");
    expect_message([&] { delete e.create_public_key(low.get(), -1); },
                   "Create Public Key: the target level cannot be reached with the current engine parameters.");
    // The key comes from a second engine with other parameters and no level is given, so the
    // compatibility of the key is what gets refused.
    const auto other = engine_from_log_sizes(13, 1, "cpu", 4, false, false);
    std::unique_ptr<SecretKey> foreign(other->create_secret_key());
    expect_message([&] { delete e.create_public_key(foreign.get()); },
                   "Create Public Key: the input secret key is not compatible with this engine.");
    expect_idle(e);
}

TEST_F(Keys, SparseSecretKey) {
    std::unique_ptr<SecretKey> key(engine_->create_sparse_secret_key());
    EXPECT_EQ(key->level(), engine_->parameters_max_level());
    EXPECT_TRUE(is_sparse(key->flags()));
    expect_idle(*engine_);
}

// The default level of a switching key is the lower of the engine's key level and the secret key's
// level: the full secret key gives key_level(), the level 0 one gives 0.
TEST_F(Keys, SwitchingKeyLevels) {
    CKKSEngine& e = *engine_;
    std::unique_ptr<SecretKey> secret_key(e.create_secret_key());
    std::unique_ptr<SecretKey> low(e.create_secret_key(0));
    // The refusals below rely on this gap of one level: key_level() + 1 is then still a level that
    // secret_key reaches, so the refusal must come from the key level and not from the secret key.
    ASSERT_EQ(e.key_level(), e.parameters_max_level() - 1);
    std::unique_ptr<RelinearizationKey> relinearization(e.create_relinearization_key(secret_key.get()));
    EXPECT_EQ(relinearization->level(), e.key_level());
    std::unique_ptr<ConjugationKey> conjugation(e.create_conjugation_key(low.get()));
    EXPECT_EQ(conjugation->level(), 0);
    // The key level bounds a switching key even where the secret key reaches further.
    const int above = e.key_level() + 1;
    const std::string unreachable = ": the target level cannot be reached with the current engine parameters.";
    expect_message([&] { delete e.create_relinearization_key(secret_key.get(), above); },
                   "Create Relinearization Key" + unreachable);
    expect_message([&] { delete e.create_conjugation_key(secret_key.get(), above); },
                   "Create Conjugation Key" + unreachable);
    expect_message([&] { delete e.create_fixed_rotation_key(secret_key.get(), 1, above); },
                   "Create Fixed Rotation Key" + unreachable);
    expect_message([&] { delete e.create_rotation_key(secret_key.get(), -1); }, "Create Rotation Key" + unreachable);
    // Level 1 is within the key level here, but the secret key stops at level 0, so the message
    // blames the provided keys instead of the engine parameters.
    expect_message([&] { delete e.create_relinearization_key(low.get(), 1); },
                   "Create Relinearization Key: the target level cannot be reached with the provided keys.");
    expect_idle(e);
}

TEST_F(Keys, RotationAmounts) {
    CKKSEngine& e = *engine_;
    std::unique_ptr<SecretKey> secret_key(e.create_secret_key());
    // The recorded amount is delta reduced to a non-negative remainder, modulo the 8 slots or,
    // with use_slot_count false, modulo N / 2 = 4096. So -1 becomes 7 or 4095, 9 becomes 1 and
    // 4097 becomes 1. A full turn of 8 is accepted and recorded as 0.
    const struct {
        int delta;
        bool use_slot_count;
        int recorded;
    } cases[] = {{-1, true, 7}, {8, true, 0}, {9, true, 1}, {-1, false, 4095}, {4097, false, 1}};
    for (const auto& c : cases) {
        std::unique_ptr<FixedRotationKey> key(
            e.create_fixed_rotation_key(secret_key.get(), c.delta, 0, c.use_slot_count));
        EXPECT_EQ(key->delta(), c.recorded) << c.delta;
        EXPECT_EQ(key->level(), 0);
    }
    std::unique_ptr<FixedRotationKey> by_default(e.create_fixed_rotation_key(secret_key.get(), -1));
    EXPECT_EQ(by_default->delta(), 7);
    EXPECT_EQ(by_default->level(), e.key_level());

    // Rotating by -1 moves the value of slot i to slot i - 1.
    std::unique_ptr<PublicKey> public_key(e.create_public_key(secret_key.get(), e.key_level()));
    const std::vector<double> values = test::ramp(8);
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key.get(), e.key_level()));
    // The rotation goes straight to the core with the fixed key, one unit at a time. release()
    // hands the resulting unit to the Ciphertext, and the test itself then calls
    // finish_operation() before it decrypts.
    Ciphertext rotated({e.core().rotate(*ct->unit(0), *by_default).release()});
    e.core().finish_operation();
    std::vector<double> expected(8);
    // The rotation is cyclic: slot 7 receives the value of slot 0.
    for (size_t i = 0; i < 8; ++i) expected[i] = values[(i + 1) % 8];
    EXPECT_LT(max_error(e.decrypt(&rotated, secret_key.get()), expected), kPrecision);

    // One key for every power of two below N / 2, ascending.
    std::unique_ptr<RotationKey> rotation(e.create_rotation_key(secret_key.get(), 0));
    ASSERT_EQ(rotation->fixed_keys().size(), 12u);  // N = 2^13: deltas 1 .. 2048
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(rotation->fixed_keys()[i]->delta(), 1 << i);
    expect_idle(e);
}

}  // namespace
}  // namespace ostrel::fhe
