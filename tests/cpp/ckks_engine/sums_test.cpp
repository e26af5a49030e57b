/*
 * Checks the engine's slot sum, unit sum, full sum and vertical stacking by encrypting known
 * values, running one operation and comparing the decrypted result with a total worked out in
 * plain doubles. The fixture adds a rotation key to the engine and keys of the arithmetic suite,
 * and its tests share that one key. The one-slot and compact cases build engines of their own,
 * because they need other parameters. Results come back as raw pointers that the tests own, so
 * each is wrapped in a unique_ptr at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;
using test::Form;
using test::kPrecision;
using test::max_error;

class Sums : public test::ArithmeticSuite {
protected:
    // The rotation key is made from engine_ and secret_key_, so the base set-up has to run first;
    // tear-down goes in the reverse order.
    static void SetUpTestSuite() {
        ArithmeticSuite::SetUpTestSuite();
        rotation_key_ = engine_->create_rotation_key(secret_key_);
    }
    static void TearDownTestSuite() {
        delete rotation_key_;
        ArithmeticSuite::TearDownTestSuite();
    }

    // Units of `per_unit` values each; unit u holds per_unit[u].
    std::unique_ptr<Ciphertext> encrypt_units(const std::vector<std::vector<double>>& per_unit, const Form& f) {
        std::vector<double> values;
        for (const auto& unit : per_unit) {
            std::vector<double> padded(unit);
            // Fills a short unit with zeros so that unit u starts at index u * n(): with 8 slots,
            // unit 2 starts at 16. Without the padding, the next unit's values would slide into
            // this one. A vector longer than n() would be cut here.
            padded.resize(n(), 0.0);
            values.insert(values.end(), padded.begin(), padded.end());
        }
        return encrypt(values, f);
    }

    static RotationKey* rotation_key_;
};

RotationKey* Sums::rotation_key_ = nullptr;

std::vector<double> repeated(double value, size_t count) { return std::vector<double>(count, value); }

// Slots 1..n sum to n(n + 1)/2 in every slot of every unit, at the input's level (every user level
// lies below the top basis that the sum would first bring down).
TEST_F(Sums, AlongAxis1SumsTheSlotsOfEachUnit) {
    ASSERT_TRUE(e().parameters().one_more_level());
    std::vector<double> ones_to_n(n()), twice(n());
    // The second unit holds twice the first, so a sum that mixed units could not match both
    // totals. With 8 slots the totals are 36 and 72.
    for (size_t i = 0; i < n(); ++i) ones_to_n[i] = double(i + 1), twice[i] = 2.0 * double(i + 1);
    // The integer division is exact, since one of n() and n() + 1 is even.
    const double total = double(n() * (n() + 1) / 2);
    auto x = encrypt_units({ones_to_n, twice}, Form{e().key_level(), false, false});
    std::unique_ptr<Ciphertext> summed(e().sum(x.get(), rotation_key_));
    EXPECT_EQ(summed->unit_count(), 2);
    EXPECT_EQ(summed->level(), e().key_level());
    std::vector<double> expected = repeated(total, n());
    const std::vector<double> second = repeated(2 * total, n());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_LT(max_error(decrypt(summed.get()), expected), 1e-6);
    test::expect_idle(e());

    // The second flag of Form asks for a rescaled text, the one property that makes this input
    // unacceptable to the sum.
    auto rescaled = encrypt(repeated(1.0, n()), Form{3, true, false});
    expect_message([&] { e().sum(rescaled.get(), rotation_key_); },
                   "Sum Ciphertext Along Axis 1: the input ciphertext should not be rescaled.");
}

TEST_F(Sums, AlongAxis0AddsTheUnits) {
    const std::vector<double> a = test::ramp(n()), b = repeated(0.25, n()), c = repeated(-0.5, n());
    auto one = encrypt(a, Form{3, false, false});
    // A single unit leaves nothing to add, yet the result must be a new object: if the input
    // itself came back, both unique_ptrs would delete it.
    std::unique_ptr<Ciphertext> copy(e().sum_units(one.get()));
    EXPECT_NE(copy.get(), one.get());
    EXPECT_EQ(copy->unit_count(), 1);
    EXPECT_LT(max_error(decrypt(copy.get()), a), kPrecision);

    auto three = encrypt_units({a, b, c}, Form{3, false, false});
    std::unique_ptr<Ciphertext> summed(e().sum_units(three.get()));
    EXPECT_EQ(summed->unit_count(), 1);
    std::vector<double> expected(n());
    // The units are added slot by slot, so slot i holds a[i] + 0.25 - 0.5, which is a[i] - 0.25.
    for (size_t i = 0; i < n(); ++i) expected[i] = a[i] + b[i] + c[i];
    EXPECT_LT(max_error(decrypt(summed.get()), expected), kPrecision);
    test::expect_idle(e());
}

TEST_F(Sums, AlongAllAxesGivesOneUnit) {
    // 3 * n() values fill three units, so both directions of the sum matter: with 8 slots every
    // slot must hold 24, not 8 or 3.
    auto ones = encrypt(repeated(1.0, 3 * n()), Form{3, false, false});
    std::unique_ptr<Ciphertext> summed(e().sum_all(ones.get(), rotation_key_));
    EXPECT_EQ(summed->unit_count(), 1);
    EXPECT_LT(max_error(decrypt(summed.get()), repeated(3.0 * double(n()), n())), 1e-6);
    test::expect_idle(e());
}

TEST_F(Sums, VstackConcatenatesUnitsInOrder) {
    std::vector<std::vector<double>> rows;
    // Each row has its own constant, 0.1 up to 0.5, so units stacked in the wrong order would show
    // in the decrypted values.
    for (int u = 0; u < 5; ++u) rows.push_back(repeated(0.1 * (u + 1), n()));
    auto first = encrypt_units({rows[0], rows[1]}, Form{3, false, false});
    auto second = encrypt_units({rows[2], rows[3], rows[4]}, Form{3, false, false});
    // The inputs stay owned by first and second, and first is stacked again below, so the call
    // must leave its arguments usable.
    std::unique_ptr<Ciphertext> stacked(e().vstack({first.get(), second.get()}));
    EXPECT_EQ(stacked->unit_count(), 5);
    std::vector<double> expected;
    for (const auto& row : rows) expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_LT(max_error(decrypt(stacked.get()), expected), kPrecision);
    // A list of one is accepted and gives a separate ciphertext with the same two units.
    std::unique_ptr<Ciphertext> copy(e().vstack({first.get()}));
    EXPECT_EQ(copy->unit_count(), 2);
    test::expect_idle(e());

    // Level 2 against the level 3 of first; the units of one ciphertext have to share a level.
    auto lower = encrypt(rows[0], Form{2, false, false});
    expect_message(
        [&] {
            e().vstack({first.get(), lower.get()});
        },
        "Stack Ciphertexts Vertically: the level of the input ciphertexts does not match.");
    expect_message([&] { e().vstack({}); }, "Stack Ciphertexts Vertically: the input ciphertext vector is empty.");
}

// The slot count 1: the sum is a copy, with no rotation.
TEST(SumsOneSlot, SumIsACopy) {
    auto engine = engine_from_log_sizes(13, 1, "cpu", 0, false, false);
    ASSERT_EQ(engine->slot_count(), 1);
    std::unique_ptr<SecretKey> secret(engine->create_secret_key());
    std::unique_ptr<PublicKey> public_key(engine->create_public_key(secret.get()));
    std::unique_ptr<RotationKey> rotation(engine->create_rotation_key(secret.get()));
    // With one slot per unit, these two values make two units.
    std::unique_ptr<Ciphertext> x(engine->encrypt(std::vector<double>{0.75, -0.25}, public_key.get(), 0));
    std::unique_ptr<Ciphertext> summed(engine->sum(x.get(), rotation.get()));
    EXPECT_NE(summed.get(), x.get());
    // Two units must remain: adding across them would give 0.5 instead of 0.75 and -0.25.
    EXPECT_EQ(summed->unit_count(), 2);
    EXPECT_EQ(summed->level(), 0);
    EXPECT_LT(max_error(engine->decrypt(summed.get(), secret.get()), std::vector<double>{0.75, -0.25}), kPrecision);
}

// Later additions read only the first unit's growth counter, so no stacked unit may carry more.
TEST(SumsCompact, VstackKeepsNoCounterAboveTheFirstUnits) {
    auto engine = engine_from_slot_count_and_max_level(8, 5, "cpu", false, true);
    ASSERT_TRUE(engine->parameters().compact());
    std::unique_ptr<SecretKey> secret(engine->create_secret_key());
    std::unique_ptr<PublicKey> public_key(engine->create_public_key(secret.get()));
    const std::vector<double> values = test::ramp(8);
    std::unique_ptr<Ciphertext> fresh_plain(engine->encrypt(values, public_key.get(), 3));
    std::unique_ptr<Ciphertext> fresh(engine->ntt(fresh_plain.get()));
    std::unique_ptr<Ciphertext> grown(engine->ntt(fresh_plain.get()));
    for (int i = 0; i < 3; ++i) engine->add_inplace(grown.get(), grown.get());  // 8 x values
    // Without a real difference between the counters, the loop below would pass without testing
    // anything.
    ASSERT_GT(grown->unit(0)->extra_value(), fresh->unit(0)->extra_value());
    // The text with the smaller counter goes first on purpose. In the other order the grown unit
    // would set the bound and the condition would hold with no work by vstack.
    std::unique_ptr<Ciphertext> stacked(engine->vstack({fresh.get(), grown.get()}));
    for (UnitCiphertext* unit : stacked->units()) EXPECT_LE(unit->extra_value(), stacked->unit(0)->extra_value());
    std::vector<double> expected(values);
    // Bringing the counter down must not change what the unit encrypts, so the second half still
    // decrypts to eight times the values.
    for (double v : values) expected.push_back(8.0 * v);
    EXPECT_LT(max_error(engine->decrypt(stacked.get(), secret.get()), expected), 1e-6);
    test::expect_idle(*engine);
}

}  // namespace
}  // namespace ostrel::fhe
