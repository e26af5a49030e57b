#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_form;
using test::Form;
using test::kPrecision;
using test::max_error;

class Alignment : public test::ArithmeticSuite {};

// Two ciphertexts in any pair of states: the sum takes the lower level, the first operand's NTT
// form, and is rescaled when, at equal levels, either operand was, or at different levels, the
// lower operand was; it decrypts to a + b and neither input changes.
TEST_F(Alignment, CiphertextPairsTakeTheStatedState) {
    const struct {
        Form first, second, sum;
    } cases[] = {
        {{3, true, true}, {3, true, true}, {3, true, true}},
        {{5, false, true}, {3, true, false}, {3, true, true}},
        {{4, true, false}, {4, true, true}, {4, true, false}},
        {{4, true, true}, {4, true, false}, {4, true, true}},
        {{3, true, true}, {5, true, true}, {3, true, true}},
        {{4, false, false}, {4, false, false}, {4, false, false}},
        {{5, true, false}, {3, false, false}, {3, false, false}},
        {{5, true, false}, {3, true, false}, {3, true, false}},
        {{3, false, true}, {3, true, false}, {3, true, true}},
        {{2, true, false}, {5, false, true}, {2, true, false}},
        {{5, false, false}, {5, true, true}, {5, true, false}},
    };
    const std::vector<double> a = test::ramp(n());
    const std::vector<double> b = test::scaled(test::ramp(n()), -0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(test::describe(c.first) + " + " + test::describe(c.second));
        auto x = encrypt(a, c.first);
        auto y = encrypt(b, c.second);
        const TextState x_state = text_state(*x), y_state = text_state(*y);
        std::unique_ptr<Ciphertext> sum(e().add(x.get(), y.get()));
        expect_form(*sum, c.sum);
        EXPECT_LT(max_error(decrypt(sum.get()), test::combined(a, b, 1)), kPrecision);
        std::unique_ptr<Ciphertext> difference(e().subtract(x.get(), y.get()));
        expect_form(*difference, c.sum);
        EXPECT_LT(max_error(decrypt(difference.get()), test::combined(a, b, -1)), kPrecision);
        EXPECT_EQ(text_state(*x), x_state);
        EXPECT_EQ(text_state(*y), y_state);
        EXPECT_LT(max_error(decrypt(x.get()), a), kPrecision);
        EXPECT_LT(max_error(decrypt(y.get()), b), kPrecision);
        test::expect_idle(e());
    }
}

// A ciphertext and a plaintext: the plaintext always goes through coefficient form; the result has
// the ciphertext's form, the lower level, and the rescaled state by the same rule.
TEST_F(Alignment, CiphertextAndPlaintextTakeTheCiphertextsForm) {
    const struct {
        Form ciphertext, plaintext, sum;
    } cases[] = {
        {{4, true, false}, {4, true, true}, {4, true, false}},
        {{5, true, true}, {3, true, false}, {3, true, true}},
        {{3, true, true}, {5, false, true}, {3, true, true}},
        {{4, false, true}, {4, true, true}, {4, true, true}},
        {{4, true, false}, {4, false, false}, {4, true, false}},
        {{5, false, false}, {3, true, false}, {3, true, false}},
        {{3, false, true}, {5, true, false}, {3, false, true}},
    };
    const std::vector<double> a = test::ramp(n());
    const std::vector<double> b = test::scaled(test::ramp(n()), 0.25);
    for (const auto& c : cases) {
        SCOPED_TRACE(test::describe(c.ciphertext) + " + plaintext " + test::describe(c.plaintext));
        auto x = encrypt(a, c.ciphertext);
        auto p = encode(b, c.plaintext);
        const TextState p_state = text_state(*p);
        std::unique_ptr<Ciphertext> sum(e().add(x.get(), p.get()));
        expect_form(*sum, c.sum);
        EXPECT_LT(max_error(decrypt(sum.get()), test::combined(a, b, 1)), kPrecision);
        std::unique_ptr<Ciphertext> reversed(e().add(p.get(), x.get()));
        expect_form(*reversed, c.sum);
        std::unique_ptr<Ciphertext> from(e().subtract(p.get(), x.get()));
        expect_form(*from, c.sum);
        EXPECT_LT(max_error(decrypt(from.get()), test::combined(b, a, -1)), kPrecision);
        EXPECT_EQ(text_state(*p), p_state);
        test::expect_idle(e());
    }
}

// Operands already in one state are handed back as they are: nothing is made or listed.
TEST_F(Alignment, AlignedOperandsAreUsedAsTheyAre) {
    auto x = encrypt(test::ramp(n()), {3, true, true});
    auto y = encrypt(test::ramp(n()), {3, true, true});
    auto [first, second] = e().align_for_add(x.get(), y.get());
    EXPECT_EQ(first, x.get());
    EXPECT_EQ(second, y.get());
    EXPECT_EQ(e().temporary_count(), 0u);

    // Of two NTT-form operands only the one that goes down leaves NTT form; its stand-in is listed.
    auto z = encrypt(test::ramp(n()), {5, true, true});
    auto [low, lowered] = e().align_for_add(x.get(), z.get());
    EXPECT_EQ(low, x.get());
    EXPECT_NE(lowered, z.get());
    expect_form(*lowered, {3, true, true});
    EXPECT_GT(e().temporary_count(), 0u);
    e().release_temporaries();

    // The in-place forms match only the plaintext's NTT form.
    auto p = encode(test::ramp(n()), {3, true, false});
    Plaintext* matched = e().match_ntt_form(x.get(), p.get());
    EXPECT_NE(matched, p.get());
    expect_form(*matched, {3, true, true});
    EXPECT_EQ(e().match_ntt_form(x.get(), matched), matched);
    e().release_temporaries();
}

}  // namespace
}  // namespace ostrel::fhe
