/*
 * Checks multiplication in the CKKS engine, from ciphertext products and squares to plaintext,
 * vector, buffer and scalar factors, unit calls and products relinearized in one step. The tests
 * encrypt known values in a chosen form, multiply, compare the resulting level and state with the
 * expected ones, and decrypt to compare with a plain slotwise product. A product of two
 * ciphertexts ends one level below the lower factor with its rescale pending, while integer
 * factors cost no level. Refused calls are compared by their exact message.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;
using test::expect_form;
using test::expect_message;
using test::Form;
using test::max_error;

// Products of values of magnitude <= 1 after one multiplication.
constexpr double kProductPrecision = 0x1p-18;

// Slotwise reference product. b must have at least as many entries as a, whose length the result
// takes.
std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
    return out;
}

class Multiply : public test::ArithmeticSuite {
protected:
    // Runs before each test, so each starts with new vectors. Both fill the n() slots of one unit.
    // A slot with v in va has -0.75 v in vb, so their product is -0.75 v * v and, unless v is
    // zero, has the opposite sign of a square.
    void SetUp() override {
        va = test::ramp(n());
        vb = test::scaled(test::ramp(n()), -0.75);
    }
    std::vector<double> va, vb;
};

// Factors in any state are prepared to the lower level; the product is three polynomials in NTT
// form one level lower, its rescale pending, and the factors are unchanged.
TEST_F(Multiply, CiphertextProductsAreOneLevelLowerAndUnrescaled) {
    // A Form lists level, rescaled state and NTT state, in that order. The expected level is the
    // lower factor's minus one: 5 and 3 meet at 3 and give 2, while 1 and 1 give 0, the lowest
    // level.
    const struct {
        Form first, second;
        int level;
    } cases[] = {
        {{5, true, true}, {3, true, false}, 2},
        {{4, false, false}, {4, true, true}, 3},
        {{2, false, true}, {5, false, false}, 1},
        {{1, true, false}, {1, true, false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::describe(c.first) + " x " + test::describe(c.second));
        auto x = encrypt(va, c.first);
        auto y = encrypt(vb, c.second);
        // Taken before the multiplication and compared after the rescale and both decryptions, so
        // a preparation step that worked in place on x would show.
        const TextState x_state = text_state(*x);
        std::unique_ptr<Ciphertext> product(e().multiply(x.get(), y.get()));
        EXPECT_EQ(product->polynomial_count(), 3);
        expect_form(*product, {c.level, false, true});
        EXPECT_LT(max_error(decrypt(product.get()), times(va, vb)), kProductPrecision);
        // The level is the same before and after: the multiplication has already accounted for it,
        // and rescale settles the pending state and returns coefficient form.
        std::unique_ptr<Ciphertext> rescaled(e().rescale(product.get()));
        expect_form(*rescaled, {c.level, true, false});
        EXPECT_LT(max_error(decrypt(rescaled.get()), times(va, vb)), kProductPrecision);
        EXPECT_EQ(text_state(*x), x_state);
        test::expect_idle(e());
    }
}

// The flags and words of a unit text.
std::vector<int64_t> words_of(const UnitCiphertext& u) {
    // Flags and level come first, then the rows polynomial by polynomial, so equal vectors mean
    // equal state as well as equal coefficients.
    std::vector<int64_t> words{static_cast<int64_t>(u.flags()), u.level()};
    for (size_t i = 0; i < u.host_polynomials().size(); ++i)
        for (size_t j = 0; j < u.row_count(); ++j) {
            const int64_t* row = u.polynomial_row(i, j);
            words.insert(words.end(), row, row + u.coeff_count());
        }
    return words;
}

// A text times itself is prepared once: the product's words equal those of the text times a copy of
// itself, relinearized or not and as a unit, in every form the preparation changes; the text is unchanged.
TEST_F(Multiply, TextTimesItselfEqualsTextTimesItsCopy) {
    // Level 4 matches the highest factor in the list below, so one key serves all the forms.
    std::unique_ptr<RelinearizationKey> key(e().create_relinearization_key(secret_key_, 4));
    // The four forms cover each combination of rescaled and NTT state at levels 4 to 1, so the
    // products land at levels 3 to 0.
    for (const Form& form : {Form{4, false, false}, Form{3, true, false}, Form{2, false, true}, Form{1, true, true}}) {
        SCOPED_TRACE(test::describe(form));
        auto x = encrypt(va, form);
        // Same content in a different object, so the engine cannot recognize the second product as
        // a text times itself.
        std::unique_ptr<Ciphertext> copy(e().clone(x.get()));
        const auto x_bytes = test::words_of(e(), x.get());
        // The null entry selects the plain product and the other the relinearizing overload. The
        // cast is needed because a braced list in a range-for must have one element type.
        for (RelinearizationKey* k : {static_cast<RelinearizationKey*>(nullptr), key.get()}) {
            std::unique_ptr<Ciphertext> square(k ? e().multiply(x.get(), x.get(), k) : e().multiply(x.get(), x.get()));
            std::unique_ptr<Ciphertext> with_copy(k ? e().multiply(x.get(), copy.get(), k)
                                                    : e().multiply(x.get(), copy.get()));
            EXPECT_EQ(test::words_of(e(), square.get()), test::words_of(e(), with_copy.get()));
            // Word equality would also hold if both products were wrong in the same way, so the
            // values are checked too.
            EXPECT_LT(max_error(decrypt(square.get()), times(va, va)), kProductPrecision);
        }
        std::unique_ptr<UnitCiphertext> unit_square(e().multiply_unit(x->unit(0), x->unit(0)));
        std::unique_ptr<UnitCiphertext> unit_with_copy(e().multiply_unit(x->unit(0), copy->unit(0)));
        EXPECT_EQ(words_of(*unit_square), words_of(*unit_with_copy));
        EXPECT_EQ(test::words_of(e(), x.get()), x_bytes);
        test::expect_idle(e());
    }
}

// Two pending products at levels 4 and 2 are rescaled during preparation: the product of
// products lands at level 1; a square of a pending product is one level lower still.
TEST_F(Multiply, PendingProductsAreRescaledFirst) {
    auto x = encrypt(va, {5, true, true});
    auto y = encrypt(vb, {3, true, true});
    // x at level 5 gives 4 and y at level 3 gives 2. Both products have three polynomials and a
    // pending rescale, the state the next checks build on.
    std::unique_ptr<Ciphertext> high(e().multiply(x.get(), x.get()));
    std::unique_ptr<Ciphertext> low(e().multiply(y.get(), y.get()));
    ASSERT_EQ(high->level(), 4);
    ASSERT_EQ(low->level(), 2);
    // Three-polynomial factors must be relinearized first.
    expect_message([&] { delete e().multiply(high.get(), low.get()); },
                   "Multiply Ciphertexts: the first input ciphertext should have 2 polynomials.");
    // Plaintext and scalar products take them as they are.
    std::unique_ptr<Ciphertext> scaled(e().multiply(high.get(), 0.5));
    // Level 4 drops to 3. The third polynomial stays, since a scalar multiplies each polynomial on
    // its own.
    expect_form(*scaled, {3, false, false});
    EXPECT_EQ(scaled->polynomial_count(), 3);
    EXPECT_LT(max_error(decrypt(scaled.get()), test::scaled(times(va, va), 0.5)), kProductPrecision);
    // low holds vb squared at level 2, so another factor vb gives the cube at level 1.
    std::unique_ptr<Ciphertext> by_vector(e().multiply(low.get(), vb));
    expect_form(*by_vector, {1, false, true});
    EXPECT_LT(max_error(decrypt(by_vector.get()), times(times(vb, vb), vb)), kProductPrecision);

    auto z = encrypt(va, {4, false, false});
    std::unique_ptr<Ciphertext> square(e().square(z.get()));
    expect_form(*square, {3, false, true});
    EXPECT_LT(max_error(decrypt(square.get()), times(va, va)), kProductPrecision);
    std::unique_ptr<Ciphertext> halved(e().multiply(z.get(), 0.5));
    expect_form(*halved, {3, false, false});
    // halved is itself a pending product at level 3, so squaring it settles that rescale first and
    // lands at level 2. The values are (0.5 v) * (0.5 v) = 0.25 v * v.
    std::unique_ptr<Ciphertext> halved_square(e().square(halved.get()));
    expect_form(*halved_square, {2, false, true});
    EXPECT_LT(max_error(decrypt(halved_square.get()), test::scaled(times(va, va), 0.25)), kProductPrecision);
    test::expect_idle(e());
}

// Plaintexts, light plaintexts, vectors and buffers in either order.
TEST_F(Multiply, EveryFactorKindInEitherOrder) {
    auto x = encrypt(va, {4, true, false});
    auto p = encode(vb, {3, true, true});
    // Made at level 2, yet the cases below expect level 3 from a level 4 ciphertext: a light
    // plaintext does not pull the product down as the level 3 plaintext p does.
    std::unique_ptr<LightPlaintext> light(e().encode_to_light_plaintext(vb, 2));
    const std::vector<Complex> cb = test::complex_ramp(n());
    std::vector<Complex> expected_complex(n());
    for (size_t i = 0; i < n(); ++i) expected_complex[i] = va[i] * cb[i];
    const int count = static_cast<int>(n());
    // Levels are worked out from x at 4. With p at 3 the lower level is 3 and the product is at 2;
    // vectors and buffers bring no level of their own and give 4 - 1 = 3. The lambdas hold
    // references, so x, p and light must outlive the loop.
    const struct {
        const char* name;
        std::function<Ciphertext*()> run;
        int level;
        bool complex;
    } cases[] = {
        {"ciphertext x plaintext", [&] { return e().multiply(x.get(), p.get()); }, 2, false},
        {"plaintext x ciphertext", [&] { return e().multiply(p.get(), x.get()); }, 2, false},
        {"ciphertext x light", [&] { return e().multiply(x.get(), light.get()); }, 3, false},
        {"light x ciphertext", [&] { return e().multiply(light.get(), x.get()); }, 3, false},
        {"ciphertext x vector", [&] { return e().multiply(x.get(), vb); }, 3, false},
        {"vector x ciphertext", [&] { return e().multiply(vb, x.get()); }, 3, false},
        {"ciphertext x buffer", [&] { return e().multiply(x.get(), vb.data(), count); }, 3, false},
        {"buffer x ciphertext", [&] { return e().multiply(vb.data(), x.get(), count); }, 3, false},
        {"ciphertext x complex vector", [&] { return e().multiply(x.get(), cb); }, 3, true},
        {"complex vector x ciphertext", [&] { return e().multiply(cb, x.get()); }, 3, true},
        {"ciphertext x complex buffer", [&] { return e().multiply(x.get(), cb.data(), count); }, 3, true},
        {"complex buffer x ciphertext", [&] { return e().multiply(cb.data(), x.get(), count); }, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Ciphertext> product(c.run());
        // Only one factor is a ciphertext, so no third polynomial arises and there is nothing to
        // relinearize.
        EXPECT_EQ(product->polynomial_count(), 2);
        expect_form(*product, {c.level, false, true});
        if (c.complex)
            EXPECT_LT(max_error(decrypt_complex(product.get()), expected_complex), kProductPrecision);
        else
            EXPECT_LT(max_error(decrypt(product.get()), times(va, vb)), kProductPrecision);
        test::expect_idle(e());
    }
}

// Double scalars consume a level and need a positive one; integers keep the level (signs
// included) and accept level 0; each comes back in coefficient form.
TEST_F(Multiply, Scalars) {
    // Level 1 is the lowest that a double scalar accepts: the product ends at level 0, where the
    // next such product is refused.
    auto top = encrypt(va, {1, true, true});
    std::unique_ptr<Ciphertext> halved(e().multiply(top.get(), 0.5));
    expect_form(*halved, {0, false, false});
    EXPECT_LT(max_error(decrypt(halved.get()), test::scaled(va, 0.5)), kProductPrecision);
    std::unique_ptr<Ciphertext> reversed(e().multiply(-2.0, top.get()));
    EXPECT_LT(max_error(decrypt(reversed.get()), test::scaled(va, -2)), kProductPrecision);

    std::unique_ptr<Ciphertext> bottom(e().level_down(top.get(), 0));
    expect_message([&] { delete e().multiply(bottom.get(), 0.5); },
                   "Multiply Ciphertext And Double Scalar: the input ciphertext should have a positive level.");
    expect_message([&] { delete e().multiply(0.5, bottom.get()); },
                   "Multiply Double Scalar And Ciphertext: the input ciphertext should have a positive level.");

    auto x = encrypt(va, {3, true, true});
    // Covers both signs and zero; a zero factor still gives an ordinary text in the expected form,
    // whose slots decrypt to zero.
    for (const int64_t k : {int64_t{3}, int64_t{-2}, int64_t{0}}) {
        SCOPED_TRACE(k);
        std::unique_ptr<Ciphertext> product(e().multiply(x.get(), k));
        expect_form(*product, {3, true, false});
        EXPECT_LT(max_error(decrypt(product.get()), test::scaled(va, double(k))), kProductPrecision);
        std::unique_ptr<Ciphertext> at_zero(e().multiply(k, bottom.get()));
        expect_form(*at_zero, {0, false, false});
        EXPECT_LT(max_error(decrypt(at_zero.get()), test::scaled(va, double(k))), kProductPrecision);
    }
    test::expect_idle(e());
}

// Multiplying by the imaginary integer 1 twice negates every slot; each product keeps the input's
// form, level and rescaled state and is flagged complex.
TEST_F(Multiply, ImaginaryIntegers) {
    const std::vector<Complex> values = test::complex_ramp(n());
    for (const Form& f : {Form{3, true, true}, Form{2, false, false}, Form{0, true, false}}) {
        SCOPED_TRACE(test::describe(f));
        auto x = encrypt(values, f);
        std::unique_ptr<Ciphertext> once(e().multiply_imaginary_integer(x.get(), 1));
        // Unlike the integer scalars above, this product stays in NTT form when the input is in
        // it. Level 0 is accepted because no level is spent.
        expect_form(*once, f);
        EXPECT_TRUE(is_complex(once->flags()));
        std::unique_ptr<Ciphertext> twice(e().multiply_imaginary_integer(1, once.get()));
        expect_form(*twice, f);
        std::vector<Complex> negated(values);
        for (Complex& z : negated) z = -z;
        EXPECT_LT(max_error(decrypt_complex(twice.get()), negated), kProductPrecision);
        std::unique_ptr<Ciphertext> three(e().multiply_imaginary_integer(x.get(), -3));
        std::vector<Complex> expected(values);
        // The factor is -3i: a slot 1 + 2i, for example, becomes 6 - 3i.
        for (Complex& z : expected) z *= Complex(0, -3);
        EXPECT_LT(max_error(decrypt_complex(three.get()), expected), kProductPrecision);
        test::expect_idle(e());
    }
    // Any signed 64-bit k, also beyond the moduli: i k x equals (i x) k word for word, so their
    // difference decrypts to exactly zero.
    auto y = encrypt(values, {3, true, false});
    std::unique_ptr<Ciphertext> i_y(e().multiply_imaginary_integer(y.get(), 1));
    // INT64_MIN is the edge case: its magnitude does not fit in int64_t, so code that negated k
    // before reducing it would overflow.
    for (const int64_t k : {(int64_t{1} << 62) + 12345, -(int64_t{1} << 62) - 7, INT64_MIN}) {
        SCOPED_TRACE(k);
        std::unique_ptr<Ciphertext> direct(e().multiply_imaginary_integer(y.get(), k));
        std::unique_ptr<Ciphertext> stepwise(e().multiply(i_y.get(), k));
        std::unique_ptr<Ciphertext> difference(e().subtract(direct.get(), stepwise.get()));
        EXPECT_LT(max_error(decrypt_complex(difference.get()), std::vector<Complex>(n())), kProductPrecision);
    }
    // The unit form likewise.
    auto x = encrypt(values, {2, true, false});
    std::unique_ptr<UnitCiphertext> unit(e().multiply_unit_imaginary_integer(x->unit(0), 2));
    std::vector<Complex> expected(values);
    for (Complex& z : expected) z *= Complex(0, 2);
    EXPECT_LT(max_error(e().decrypt_unit_to_complex_values(unit.get(), secret_key_), expected), kProductPrecision);
    EXPECT_FALSE(is_ntt(unit->flags()));
}

// Unit products mirror the long ones.
TEST_F(Multiply, UnitForms) {
    auto x = encrypt(va, {4, true, true});
    auto y = encrypt(vb, {3, false, false});
    auto p = encode(vb, {4, true, false});
    // Borrowed from x, which keeps owning the unit and must stay alive while the cases run.
    UnitCiphertext* u = x->unit(0);
    // Units at levels 4 and 3 give 2, the double scalar takes 4 to 3, and the integer leaves 4 as
    // it is. The expected vectors are computed when the table is built, the products only when run
    // is called.
    const struct {
        const char* name;
        std::function<UnitCiphertext*()> run;
        std::vector<double> expected;
        int level;
    } cases[] = {
        {"units", [&] { return e().multiply_unit(u, y->unit(0)); }, times(va, vb), 2},
        {"square", [&] { return e().square_unit(u); }, times(va, va), 3},
        {"plaintext", [&] { return e().multiply_unit(p->unit(0), u); }, times(va, vb), 3},
        {"vector", [&] { return e().multiply_unit(vb, u); }, times(va, vb), 3},
        {"double", [&] { return e().multiply_unit(u, 0.5); }, test::scaled(va, 0.5), 3},
        {"integer", [&] { return e().multiply_unit(int64_t{-4}, u); }, test::scaled(va, -4), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UnitCiphertext> product(c.run());
        EXPECT_EQ(product->level(), c.level);
        EXPECT_LT(max_error(e().decrypt_unit_to_values(product.get(), secret_key_), c.expected), kProductPrecision);
        test::expect_idle(e());
    }
}

// The then-relinearize forms give two polynomials in coefficient form one level lower, and accept
// factors one level above the key.
TEST_F(Multiply, ThenRelinearize) {
    auto x = encrypt(va, {4, true, true});
    auto y = encrypt(vb, {4, false, false});
    // The factors meet at level 4 and their product is at level 3, so a key of level 3 is enough.
    // A key of level 4 has to give the same values and the same form.
    for (int key_level : {4, 3}) {
        SCOPED_TRACE("key level " + std::to_string(key_level));
        std::unique_ptr<RelinearizationKey> key(e().create_relinearization_key(secret_key_, key_level));
        std::unique_ptr<Ciphertext> product(e().multiply(x.get(), y.get(), key.get()));
        EXPECT_EQ(product->polynomial_count(), 2);
        expect_form(*product, {3, false, false});
        EXPECT_LT(max_error(decrypt(product.get()), times(va, vb)), kProductPrecision);
        std::unique_ptr<Ciphertext> square(e().square(x.get(), key.get()));
        EXPECT_EQ(square->polynomial_count(), 2);
        EXPECT_LT(max_error(decrypt(square.get()), times(va, va)), kProductPrecision);
        std::unique_ptr<UnitCiphertext> unit(e().multiply_unit_then_relinearize(x->unit(0), y->unit(0), key.get()));
        EXPECT_EQ(unit->polynomial_count(), 2);
        EXPECT_LT(max_error(e().decrypt_unit_to_values(unit.get(), secret_key_), times(va, vb)), kProductPrecision);
        std::unique_ptr<UnitCiphertext> unit_square(e().square_unit_then_relinearize(y->unit(0), key.get()));
        EXPECT_LT(max_error(e().decrypt_unit_to_values(unit_square.get(), secret_key_), times(vb, vb)),
                  kProductPrecision);
        test::expect_idle(e());
    }
    // One level below the product's level 3, so this key no longer suffices.
    std::unique_ptr<RelinearizationKey> low(e().create_relinearization_key(secret_key_, 2));
    expect_message([&] { delete e().multiply_unit_then_relinearize(x->unit(0), y->unit(0), low.get()); },
                   "Multiply Unit Ciphertexts Then Relinearize: the level of the input unit ciphertext is greater than "
                   "that of the input relinearization key.");
    test::expect_idle(e());
}

// Validators report the form's own name, the reversed forms included.
TEST_F(Multiply, ChecksNameTheOperation) {
    const CKKSParameters& params = e().parameters();
    auto x = encrypt(va, {4, true, true});
    // Has two units, so it matches neither a one-unit ciphertext nor a buffer of n() values.
    auto long_x = encrypt(test::ramp(2 * n()), {4, true, true});
    auto bottom = encrypt(va, {0, true, false});
    // Built from the parameters at level 2. The rows that use it are refused by the checks, so its
    // contents play no part in the outcome.
    auto key = test::make_relinearization_key(params, 2);
    auto p = encode(vb, {4, true, false});
    // The first row offers one value too many for the single unit of x, the second only n() values
    // for the two units of long_x. The key at level 2 falls short of x at 4, whose square is at 3.
    // In the last row the key is high enough and the text's level 0 is the reason. The temporary
    // vector behind data() lives until its whole delete expression ends.
    const struct {
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {[&] { delete e().multiply(test::ramp(n() + 1), x.get()); },
         "Multiply Double Vector And Ciphertext: the given input is too long to be processed."},
        {[&] { delete e().multiply(long_x.get(), test::ramp(n()).data(), static_cast<int>(n())); },
         "Multiply Ciphertext And Double Buffer: the given input is too short to be processed."},
        {[&] { delete e().multiply(x.get(), bottom.get()); },
         "Multiply Ciphertexts: the second input ciphertext should have a positive level."},
        {[&] { delete e().multiply(long_x.get(), x.get()); },
         "Multiply Ciphertexts: the size of the input ciphertexts does not match."},
        {[&] { delete e().multiply(p.get(), bottom.get()); },
         "Multiply Plaintext And Ciphertext: the input ciphertext should have a positive level."},
        {[&] { delete e().multiply(x.get(), x.get(), key.get()); },
         "Multiply Ciphertexts Then Relinearize: the level of the input ciphertext is greater than that of the "
         "input relinearization key."},
        {[&] { delete e().square(bottom.get(), key.get()); },
         "Square Ciphertext Then Relinearize: the input ciphertext should have a positive level."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_message(c.run, c.message);
        // Checked after each row, so that a refusal that left work open is reported under the
        // trace of the row that caused it.
        test::expect_idle(e());
    }
}

}  // namespace
}  // namespace ostrel::fhe
