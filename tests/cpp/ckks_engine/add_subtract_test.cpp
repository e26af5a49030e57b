/*
 * Exercises the engine's addition, subtraction and negation by decrypting results and comparing
 * them with the same arithmetic on plain vectors. Several tests share one scheme: a table pairs a
 * deferred call with its expected values, and a loop runs each entry under its name and checks the
 * outcome. The shared fixture holds the same two vectors encrypted and encoded in several forms,
 * because calls that return a new object accept operands of differing level or NTT state, while
 * in-place calls want them matched more closely. Raw pointers returned by the engine belong to the
 * caller.
 */
#include <gtest/gtest.h>

#include <complex>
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
using test::kPrecision;
using test::max_error;

// Range construction turns each double into a complex number with a zero imaginary part, so real
// and complex inputs can share one table of expected values.
std::vector<Complex> as_complex(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// Works out a + sign * b slot by slot, so -1 gives a - b and the operand order matters. The length
// comes from a; b must hold at least as many elements, since it is indexed up to a's size. With a
// = 1, b = -0.5 and sign = -1 the result is 1.5.
std::vector<Complex> plus(const std::vector<Complex>& a, const std::vector<Complex>& b, double sign) {
    std::vector<Complex> out(a);
    for (size_t i = 0; i < out.size(); ++i) out[i] += sign * b[i];
    return out;
}

// GoogleTest builds a new fixture and runs SetUp for each test, so whatever a test does to these
// members does not reach the next one.
class AddSubtract : public test::ArithmeticSuite {
protected:
    void SetUp() override {
        va = test::ramp(n());
        // A factor of -0.5 keeps the possible answers apart: for a ramp value of 1 the sum is 0.5,
        // va - vb is 1.5 and vb - va is -1.5. Swapped operands or a wrong sign therefore show up
        // in the decrypted values.
        vb = test::scaled(test::ramp(n()), -0.5);
        cb = test::complex_ramp(n());
        for (Complex& z : cb) z *= 0.5;
        a = encrypt(va, a_form);
        // Differs from a twice, at level 3 instead of 4 and outside NTT form, so combining the two
        // also exercises operand alignment. b_aligned holds the same values in a's form for the
        // in-place calls, which refuse such differences.
        b = encrypt(vb, {3, true, false});
        b_aligned = encrypt(vb, a_form);
        p = encode(vb, {3, true, false});
        // Takes a's level and rescaled state but stays out of NTT form. The in-place plaintext
        // cases expect this to work on an NTT target, so only the first two properties have to
        // agree there.
        p_aligned = encode(vb, {a_form.level, a_form.rescaled, false});
        // Encoded at level 2, below a's 4, yet results with it are expected at level 4: unlike an
        // ordinary plaintext of a lower level, it must not pull the result down.
        light.reset(e().encode_to_light_plaintext(vb, 2));
    }

    // The fields are level, rescaled state and NTT state. ChecksNameTheOperation relies on that
    // order when it changes a single field of this form to provoke one particular mismatch.
    const Form a_form{4, true, true};
    std::vector<double> va, vb;
    std::vector<Complex> cb;
    std::unique_ptr<Ciphertext> a, b, b_aligned;
    std::unique_ptr<Plaintext> p, p_aligned;
    std::unique_ptr<LightPlaintext> light;
};

// Every new form in both operand orders: the result is a new ciphertext holding the sum or the
// difference in the stated order; the inputs keep their state.
TEST_F(AddSubtract, EveryOperandKindInEitherOrder) {
    const std::vector<Complex> ca = as_complex(va), cvb = as_complex(vb);
    const double s = 0.75;
    const std::vector<Complex> cs(n(), Complex(s));
    Ciphertext* x = a.get();
    const int count = static_cast<int>(n());
    // Wrapping each call in a lambda delays it until the loop, where the trace names the case. The
    // lambdas capture by reference, so x, s, count and the fixture must outlive the table.
    // Expected levels follow one rule: operands at levels 4 and 3 meet at the lower, 3, while
    // light plaintexts, values and scalars adapt to the ciphertext and leave it at 4. Negation is
    // expected as zeros minus a.
    const struct {
        const char* name;
        std::function<Ciphertext*()> run;
        std::vector<Complex> expected;
        int level;
    } cases[] = {
        {"ciphertexts", [&] { return e().add(x, b.get()); }, plus(ca, cvb, 1), 3},
        {"ciphertext + plaintext", [&] { return e().add(x, p.get()); }, plus(ca, cvb, 1), 3},
        {"plaintext + ciphertext", [&] { return e().add(p.get(), x); }, plus(ca, cvb, 1), 3},
        {"ciphertext + light", [&] { return e().add(x, light.get()); }, plus(ca, cvb, 1), 4},
        {"light + ciphertext", [&] { return e().add(light.get(), x); }, plus(ca, cvb, 1), 4},
        {"ciphertext + vector", [&] { return e().add(x, vb); }, plus(ca, cvb, 1), 4},
        {"vector + ciphertext", [&] { return e().add(vb, x); }, plus(ca, cvb, 1), 4},
        {"ciphertext + complex vector", [&] { return e().add(x, cb); }, plus(ca, cb, 1), 4},
        {"complex vector + ciphertext", [&] { return e().add(cb, x); }, plus(ca, cb, 1), 4},
        {"ciphertext + buffer", [&] { return e().add(x, vb.data(), count); }, plus(ca, cvb, 1), 4},
        {"buffer + ciphertext", [&] { return e().add(vb.data(), x, count); }, plus(ca, cvb, 1), 4},
        {"ciphertext + complex buffer", [&] { return e().add(x, cb.data(), count); }, plus(ca, cb, 1), 4},
        {"complex buffer + ciphertext", [&] { return e().add(cb.data(), x, count); }, plus(ca, cb, 1), 4},
        {"ciphertext + scalar", [&] { return e().add(x, s); }, plus(ca, cs, 1), 4},
        {"scalar + ciphertext", [&] { return e().add(s, x); }, plus(ca, cs, 1), 4},
        {"ciphertext - ciphertext", [&] { return e().subtract(x, b.get()); }, plus(ca, cvb, -1), 3},
        {"ciphertext - plaintext", [&] { return e().subtract(x, p.get()); }, plus(ca, cvb, -1), 3},
        {"plaintext - ciphertext", [&] { return e().subtract(p.get(), x); }, plus(cvb, ca, -1), 3},
        {"ciphertext - light", [&] { return e().subtract(x, light.get()); }, plus(ca, cvb, -1), 4},
        {"light - ciphertext", [&] { return e().subtract(light.get(), x); }, plus(cvb, ca, -1), 4},
        {"ciphertext - vector", [&] { return e().subtract(x, vb); }, plus(ca, cvb, -1), 4},
        {"vector - ciphertext", [&] { return e().subtract(vb, x); }, plus(cvb, ca, -1), 4},
        {"ciphertext - complex vector", [&] { return e().subtract(x, cb); }, plus(ca, cb, -1), 4},
        {"complex vector - ciphertext", [&] { return e().subtract(cb, x); }, plus(cb, ca, -1), 4},
        {"ciphertext - buffer", [&] { return e().subtract(x, vb.data(), count); }, plus(ca, cvb, -1), 4},
        {"buffer - ciphertext", [&] { return e().subtract(vb.data(), x, count); }, plus(cvb, ca, -1), 4},
        {"ciphertext - complex buffer", [&] { return e().subtract(x, cb.data(), count); }, plus(ca, cb, -1), 4},
        {"complex buffer - ciphertext", [&] { return e().subtract(cb.data(), x, count); }, plus(cb, ca, -1), 4},
        {"ciphertext - scalar", [&] { return e().subtract(x, s); }, plus(ca, cs, -1), 4},
        {"scalar - ciphertext", [&] { return e().subtract(s, x); }, plus(cs, ca, -1), 4},
        {"negation", [&] { return e().negate(x); }, plus(std::vector<Complex>(n()), ca, -1), 4},
    };
    // Taken once before the loop because all cases share a. Comparing after each case pins a
    // change to the call that made it, before it can distort the following ones.
    const TextState a_state = text_state(*a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer takes ownership at once. The check against x guards that ownership: if a
        // call returned its own operand, the fixture and this pointer would both delete it.
        std::unique_ptr<Ciphertext> result(c.run());
        EXPECT_NE(result.get(), x);
        EXPECT_EQ(result->level(), c.level);
        // Expected even where the other operand is b or p, which are not in NTT form: the result
        // keeps a's form.
        EXPECT_TRUE(is_ntt(result->flags()));
        EXPECT_EQ(result->polynomial_count(), 2);
        EXPECT_LT(max_error(decrypt_complex(result.get()), c.expected), kPrecision);
        EXPECT_EQ(text_state(*a), a_state);
        test::expect_idle(e());
    }
    // A complex operand gives a complex sum whether it is a ciphertext or values; real values keep it real.
    auto complex_ciphertext = encrypt(cb, {3, true, false});
    // Only flags matter from here on; the values of x + cb and x + vb were already compared in the
    // table.
    std::unique_ptr<Ciphertext> flagged(e().add(x, complex_ciphertext.get()));
    EXPECT_TRUE(is_complex(flagged->flags()));
    std::unique_ptr<Ciphertext> with_values(e().add(x, cb));
    EXPECT_TRUE(is_complex(with_values->flags()));
    std::unique_ptr<Ciphertext> unflagged(e().add(x, vb));
    EXPECT_FALSE(is_complex(unflagged->flags()));
}

// A result is real only when every operand is: a real ciphertext with a complex plaintext, light
// plaintext, values or ciphertext gives a complex ciphertext in every sum and difference, new or in
// place, so its imaginary parts are not lost; the words are those of the real-flagged result.
class RealWithComplex : public test::SmallEngineSuite {};

TEST_F(RealWithComplex, SumsAndDifferencesAreComplex) {
    CKKSEngine& e = *engine_;
    const size_t n = static_cast<size_t>(e.slot_count());
    // One level for all operands, since the in-place forms further down refuse ciphertexts or
    // plaintexts of another level and reuse these same objects.
    const int level = 2;
    const std::vector<double> v = test::ramp(n);
    const std::vector<Complex> cv = as_complex(v), z = test::complex_ramp(n);
    const int count = static_cast<int>(n);
    std::unique_ptr<Ciphertext> x(e.encrypt(v, public_key_, level));
    std::unique_ptr<Ciphertext> cz(e.encrypt(z, public_key_, level));
    std::unique_ptr<Plaintext> pz(e.encode(z, level));
    std::unique_ptr<LightPlaintext> lz(e.encode_to_light_plaintext(z, level));
    // These two assertions stop the test early because the rest depends on them: if x were already
    // flagged complex, each later flag check could pass without the operands' flags being combined
    // at all.
    ASSERT_FALSE(is_complex(x->flags()));
    ASSERT_TRUE(is_complex(pz->flags()) && is_complex(lz->flags()) && is_complex(cz->flags()));
    // Only z has imaginary parts, and their sign reveals the order. For v = 1 and z = 0.5 + 0.25i
    // the sum is 1.5 + 0.25i, the difference 0.5 - 0.25i and the reversed difference -0.5 + 0.25i.
    const auto sum = plus(cv, z, 1), difference = plus(cv, z, -1), reversed = plus(z, cv, -1);
    // 20 bits: a fresh encryption of values of magnitude at most 1 keeps more.
    const double bound = kPrecision;
    const struct {
        const char* name;
        std::function<Ciphertext*()> run;
        std::vector<Complex> expected;
    } cases[] = {
        {"ciphertext + plaintext", [&] { return e.add(x.get(), pz.get()); }, sum},
        {"plaintext + ciphertext", [&] { return e.add(pz.get(), x.get()); }, sum},
        {"ciphertext - plaintext", [&] { return e.subtract(x.get(), pz.get()); }, difference},
        {"plaintext - ciphertext", [&] { return e.subtract(pz.get(), x.get()); }, reversed},
        {"ciphertext + light", [&] { return e.add(x.get(), lz.get()); }, sum},
        {"light + ciphertext", [&] { return e.add(lz.get(), x.get()); }, sum},
        {"ciphertext - light", [&] { return e.subtract(x.get(), lz.get()); }, difference},
        {"light - ciphertext", [&] { return e.subtract(lz.get(), x.get()); }, reversed},
        {"ciphertext + vector", [&] { return e.add(x.get(), z); }, sum},
        {"vector + ciphertext", [&] { return e.add(z, x.get()); }, sum},
        {"ciphertext - vector", [&] { return e.subtract(x.get(), z); }, difference},
        {"vector - ciphertext", [&] { return e.subtract(z, x.get()); }, reversed},
        {"ciphertext + buffer", [&] { return e.add(x.get(), z.data(), count); }, sum},
        {"buffer - ciphertext", [&] { return e.subtract(z.data(), x.get(), count); }, reversed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Ciphertext> result(c.run());
        EXPECT_TRUE(is_complex(result->flags()));
        EXPECT_LT(max_error(e.decrypt_complex(result.get(), secret_key_), c.expected), bound);
        // x is shared by all cases. A call that set the flag on x as well as on its result would
        // turn the remaining cases into complex with complex.
        EXPECT_FALSE(is_complex(x->flags()));
    }

    const struct {
        const char* name;
        std::function<void(Ciphertext*)> run;
        std::vector<Complex> expected;
    } in_place[] = {
        {"add plaintext", [&](Ciphertext* t) { e.add_inplace(t, pz.get()); }, sum},
        {"from plaintext", [&](Ciphertext* t) { e.subtract_inplace(pz.get(), t); }, reversed},
        {"subtract light", [&](Ciphertext* t) { e.subtract_inplace(t, lz.get()); }, difference},
        {"add light first", [&](Ciphertext* t) { e.add_inplace(lz.get(), t); }, sum},
        {"add ciphertext", [&](Ciphertext* t) { e.add_inplace(t, cz.get()); }, sum},
        {"subtract ciphertext", [&](Ciphertext* t) { e.subtract_inplace(t, cz.get()); }, difference},
    };
    for (const auto& c : in_place) {
        SCOPED_TRACE(c.name);
        // Each case needs its own clone: the first call already makes its target complex, so a
        // reused target would satisfy the flag check whatever the next call did.
        std::unique_ptr<Ciphertext> target(e.clone(x.get()));
        c.run(target.get());
        EXPECT_TRUE(is_complex(target->flags()));
        EXPECT_LT(max_error(e.decrypt_complex(target.get(), secret_key_), c.expected), bound);
    }

    // Products already combine the operands' flags.
    for (Ciphertext* r : {e.multiply(x.get(), z), e.multiply(x.get(), pz.get()), e.multiply(lz.get(), x.get())}) {
        const std::unique_ptr<Ciphertext> product(r);
        EXPECT_TRUE(is_complex(product->flags()));
    }

    // Real operands keep a real result.
    std::unique_ptr<Plaintext> pv(e.encode(v, level));
    std::unique_ptr<LightPlaintext> lv(e.encode_to_light_plaintext(v, level));
    // One case for each kind of real operand: plaintext, light plaintext, vector, buffer and
    // scalar. Ownership passes as in the product loop above.
    for (Ciphertext* r : {e.add(x.get(), pv.get()), e.subtract(lv.get(), x.get()), e.add(v, x.get()),
                          e.subtract(x.get(), v.data(), count), e.add(x.get(), 0.5)}) {
        const std::unique_ptr<Ciphertext> result(r);
        EXPECT_FALSE(is_complex(result->flags()));
    }
    std::unique_ptr<Ciphertext> target(e.clone(x.get()));
    // Adding v and then subtracting x brings the target back to v. The flag has to stay real
    // through both a plaintext and a ciphertext operand.
    e.add_inplace(target.get(), pv.get());
    e.subtract_inplace(target.get(), x.get());
    EXPECT_FALSE(is_complex(target->flags()));
    test::expect_idle(e);
}

// The in-place forms write into their ciphertext operand, keep its state and leave the other
// operand as it was; the forms named From compute the other operand minus the target.
TEST_F(AddSubtract, InPlaceFormsWriteIntoTheTarget) {
    // Uses the aligned operands because b and p, at level 3, would be rejected against a target at
    // level 4. The light plaintext needs no aligned twin. The result goes into t whichever
    // position it takes: subtract_inplace(p, t) stores p - t in t, so a ramp value of 1 gives -0.5
    // - 1 = -1.5.
    const struct {
        const char* name;
        std::function<void(Ciphertext*)> run;
        std::vector<double> expected;
    } cases[] = {
        {"add ciphertexts", [&](Ciphertext* t) { e().add_inplace(t, b_aligned.get()); }, test::combined(va, vb, 1)},
        {"add plaintext", [&](Ciphertext* t) { e().add_inplace(t, p_aligned.get()); }, test::combined(va, vb, 1)},
        {"add plaintext first", [&](Ciphertext* t) { e().add_inplace(p_aligned.get(), t); }, test::combined(va, vb, 1)},
        {"add light", [&](Ciphertext* t) { e().add_inplace(t, light.get()); }, test::combined(va, vb, 1)},
        {"add light first", [&](Ciphertext* t) { e().add_inplace(light.get(), t); }, test::combined(va, vb, 1)},
        {"subtract ciphertexts", [&](Ciphertext* t) { e().subtract_inplace(t, b_aligned.get()); },
         test::combined(va, vb, -1)},
        {"subtract plaintext", [&](Ciphertext* t) { e().subtract_inplace(t, p_aligned.get()); },
         test::combined(va, vb, -1)},
        {"from plaintext", [&](Ciphertext* t) { e().subtract_inplace(p_aligned.get(), t); },
         test::combined(vb, va, -1)},
        {"subtract light", [&](Ciphertext* t) { e().subtract_inplace(t, light.get()); }, test::combined(va, vb, -1)},
        {"from light", [&](Ciphertext* t) { e().subtract_inplace(light.get(), t); }, test::combined(vb, va, -1)},
    };
    const TextState p_state = text_state(*p_aligned);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Ciphertext> target(e().clone(a.get()));
        c.run(target.get());
        expect_form(*target, a_form);
        EXPECT_LT(max_error(decrypt(target.get()), c.expected), kPrecision);
        // Both aligned operands are checked in every pass, even when the case did not use them, so
        // a call that wrote to the wrong side is caught under its own name.
        EXPECT_LT(max_error(decrypt(b_aligned.get()), vb), kPrecision);
        EXPECT_EQ(text_state(*p_aligned), p_state);
        test::expect_idle(e());
    }
}

// A light plaintext of any level follows the target's level; the target may be in any state.
TEST_F(AddSubtract, LightPlaintextFollowsTheCiphertextsLevel) {
    // Levels 5, 1 and 2 lie above, below and at the light plaintext's own level, and the forms
    // also vary the rescaled and NTT states. One light object serves all passes, so its level must
    // still be 2 after each.
    for (const Form& f : {Form{5, false, false}, Form{1, true, true}, Form{2, false, true}}) {
        SCOPED_TRACE(test::describe(f));
        auto target = encrypt(va, f);
        e().add_inplace(target.get(), light.get());
        expect_form(*target, f);
        EXPECT_LT(max_error(decrypt(target.get()), test::combined(va, vb, 1)), kPrecision);
        EXPECT_EQ(light->level(), 2);
    }
    // The public level change moves it either way and copies it at its own level.
    std::unique_ptr<LightPlaintext> up(e().change_level(light.get(), 5));
    EXPECT_EQ(up->level(), 5);
    std::unique_ptr<LightPlaintext> back(e().change_level(up.get(), 2));
    // Even with no level to change, the call must return a separate object: same and light each
    // own what they point to, and a shared pointer would be deleted twice.
    std::unique_ptr<LightPlaintext> same(e().change_level(light.get(), 2));
    EXPECT_NE(same.get(), light.get());
    for (LightPlaintext* l : {up.get(), back.get(), same.get()}) {
        std::unique_ptr<Ciphertext> sum(e().add(a.get(), l));
        EXPECT_LT(max_error(decrypt(sum.get()), test::combined(va, vb, 1)), kPrecision);
    }
    // The delete releases the result if the call returns one after all, so a failed expectation
    // does not leak. The later message checks follow the same pattern.
    expect_message([&] { delete e().change_level(light.get(), 0); },
                   "Change Level Of Light Plaintext: the target level cannot be reached with the current engine "
                   "parameters.");
    test::expect_idle(e());
}

// A three-polynomial product with a two-polynomial ciphertext in either order keeps three
// polynomials; a difference keeps the operand order.
TEST_F(AddSubtract, UnrelinearizedOperandsInEitherOrder) {
    auto x = encrypt(va, {3, true, true});
    // The product is not relinearized and so keeps a third polynomial, the one that decryption
    // pairs with the square of the secret key. The cases below are meaningful only with it, hence
    // the assertion.
    std::unique_ptr<Ciphertext> product(e().multiply(x.get(), x.get()));
    ASSERT_EQ(product->polynomial_count(), 3);
    auto y = encrypt(vb, {2, true, false});
    std::vector<double> square(va);
    // Multiplication works slot by slot, so the expected product is each value squared. A value of
    // 0.5 gives 0.25 against -0.25 in vb: the sum is 0, product - y is 0.5 and y - product is
    // -0.5.
    for (double& v : square) v *= v;
    // The reversed differences are the delicate ones. y and the scalar have no third polynomial,
    // so the result's third must be the product's negated. Copying it unchanged would still pass
    // the count check but fail the value check.
    const struct {
        const char* name;
        std::function<Ciphertext*()> run;
        std::vector<double> expected;
    } cases[] = {
        {"product + ciphertext", [&] { return e().add(product.get(), y.get()); }, test::combined(square, vb, 1)},
        {"ciphertext + product", [&] { return e().add(y.get(), product.get()); }, test::combined(square, vb, 1)},
        {"product - ciphertext", [&] { return e().subtract(product.get(), y.get()); }, test::combined(square, vb, -1)},
        {"ciphertext - product", [&] { return e().subtract(y.get(), product.get()); }, test::combined(vb, square, -1)},
        {"scalar - product", [&] { return e().subtract(0.5, product.get()); },
         test::combined(std::vector<double>(n(), 0.5), square, -1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Ciphertext> result(c.run());
        EXPECT_EQ(result->polynomial_count(), 3);
        EXPECT_LT(max_error(decrypt(result.get()), c.expected), kPrecision);
    }
    // Negating twice gives the input's values and state in a new object.
    std::unique_ptr<Ciphertext> once(e().negate(product.get()));
    std::unique_ptr<Ciphertext> twice(e().negate(once.get()));
    EXPECT_EQ(text_state(*twice), text_state(*product));
    EXPECT_LT(max_error(decrypt(twice.get()), square), kPrecision);
}

// Values spread over the units of a long ciphertext: more than (u - 1) n and at most u n values.
TEST_F(AddSubtract, LongCiphertextsTakeValuesOfTheirLength) {
    // The shortest length that needs three units: with n = 4, nine values fill two units and one
    // slot of a third.
    const std::vector<double> values = test::ramp(2 * n() + 1);
    auto long_ct = encrypt(values, {3, true, false});
    ASSERT_EQ(long_ct->unit_count(), 3);
    std::unique_ptr<Ciphertext> sum(e().add(long_ct.get(), values));
    EXPECT_EQ(sum->unit_count(), 3);
    EXPECT_LT(max_error(decrypt(sum.get()), test::scaled(values, 2)), kPrecision);
    // Subtracting the ciphertext from its own values should leave zeros in all 3n slots, including
    // the n - 1 slots of the last unit that no value fills.
    std::unique_ptr<Ciphertext> difference(e().subtract(values.data(), long_ct.get(), static_cast<int>(values.size())));
    EXPECT_LT(max_error(decrypt(difference.get()), std::vector<double>(3 * n(), 0.0)), kPrecision);

    // Both lengths sit just outside the range accepted for three units, 2n + 1 to 3n. With n = 4,
    // lengths 9 to 12 fit, 8 is too short and 13 is too long.
    const std::vector<double> two_units = test::ramp(2 * n()), four_units = test::ramp(3 * n() + 1);
    expect_message([&] { delete e().add(long_ct.get(), two_units); },
                   "Add Ciphertext And Double Vector: the given input is too short to be processed.");
    expect_message([&] { delete e().add(four_units, long_ct.get()); },
                   "Add Double Vector And Ciphertext: the given input is too long to be processed.");
    expect_message([&] { delete e().subtract(long_ct.get(), two_units.data(), static_cast<int>(two_units.size())); },
                   "Subtract Ciphertext By Double Buffer: the given input is too short to be processed.");
    // a and p hold n values and thus one unit against three. Such operands are refused; the single
    // unit is not repeated across the longer ciphertext.
    expect_message([&] { delete e().add(long_ct.get(), a.get()); },
                   "Add Ciphertexts: the size of the input ciphertexts does not match.");
    expect_message([&] { delete e().subtract(p.get(), long_ct.get()); },
                   "Subtract Plaintext By Ciphertext: the size of the input ciphertext and plaintext does not match.");
    test::expect_idle(e());
}

// Operand checks report the form's own name, before anything is made.
TEST_F(AddSubtract, ChecksNameTheOperation) {
    const CKKSParameters& params = e().parameters();
    auto four = test::make_ciphertext(params, 3, 4);
    auto foreign_engine = test::small_engine();
    auto foreign = test::make_ciphertext(foreign_engine->parameters(), 1);
    // New-object forms reject a wrong polynomial count or a foreign engine; in-place forms also
    // reject differing level, NTT or rescaled state. b differs from a in both level and NTT state,
    // and the level is what gets reported. Scalar minus ciphertext fails under the name of
    // negation, because the ciphertext is negated on the way and that step's check reports it.
    const struct {
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {[&] { delete e().add(a.get(), four.get()); },
         "Add Ciphertexts: the second input ciphertext should have either 2 or 3 polynomials."},
        {[&] { delete e().subtract(foreign.get(), a.get()); },
         "Subtract Ciphertexts: the first input ciphertext is not compatible with this engine."},
        {[&] { e().add_inplace(a.get(), b.get()); },
         "Add Inplace Ciphertexts: the level of the input ciphertexts does not match."},
        {[&] {
             // Differs from a in NTT state only, so no other check can fire first. The temporary
             // lives until the end of the full expression, which keeps the pointer valid during
             // the call.
             e().subtract_inplace(a.get(), encrypt(vb, {4, true, false}).get());
         },
         "Subtract Inplace Ciphertexts: the NTT state of the input ciphertexts does not match."},
        {[&] {
             e().add_inplace(a.get(), encode(vb, {4, false, true}).get());
         },
         "Add Inplace Ciphertext And Plaintext: the rescaled state of the input ciphertext and plaintext does not "
         "match."},
        {[&] { e().add_inplace(p.get(), a.get()); },
         "Add Inplace Plaintext And Ciphertext: the level of the input ciphertext and plaintext does not match."},
        {[&] { delete e().add_unit(a->unit(0), test::ramp(n() + 1)); },
         "Add Unit Ciphertext And Double Vector: the given input is too long to be processed."},
        {[&] { delete e().subtract(0.5, four.get()); },
         "Negate Ciphertext: the input ciphertext should have either 2 or 3 polynomials."},
    };
    const TextState a_state = text_state(*a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_message(c.run, c.message);
        // A refused in-place call must leave its target as it was, and the following cases rely on
        // a being intact.
        EXPECT_EQ(text_state(*a), a_state);
        test::expect_idle(e());
    }
}

// The unit forms other operations compose.
TEST_F(AddSubtract, UnitForms) {
    // These pointers are borrowed from a, b and p and must not be deleted, whereas the results of
    // the unit calls below are new objects that the loop takes over. With n values each operand
    // has a single unit, so unit 0 covers the whole vector.
    UnitCiphertext* x = a->unit(0);
    UnitCiphertext* y = b->unit(0);
    UnitPlaintext* q = p->unit(0);
    const struct {
        const char* name;
        std::function<UnitCiphertext*()> run;
        std::vector<double> expected;
    } cases[] = {
        {"add units", [&] { return e().add_unit(x, y); }, test::combined(va, vb, 1)},
        {"add plaintext", [&] { return e().add_unit(x, q); }, test::combined(va, vb, 1)},
        {"plaintext + unit", [&] { return e().add_unit(q, x); }, test::combined(va, vb, 1)},
        {"vector + unit", [&] { return e().add_unit(vb, x); }, test::combined(va, vb, 1)},
        {"unit + scalar", [&] { return e().add_unit(x, 0.25); }, test::combined(va, std::vector<double>(n(), 0.25), 1)},
        {"subtract units", [&] { return e().subtract_unit(x, y); }, test::combined(va, vb, -1)},
        {"plaintext - unit", [&] { return e().subtract_unit(q, x); }, test::combined(vb, va, -1)},
        {"vector - unit", [&] { return e().subtract_unit(vb, x); }, test::combined(vb, va, -1)},
        {"scalar - unit", [&] { return e().subtract_unit(0.25, x); },
         test::combined(std::vector<double>(n(), 0.25), va, -1)},
        {"negate unit", [&] { return e().negate_unit(x); }, test::scaled(va, -1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UnitCiphertext> result(c.run());
        EXPECT_LT(max_error(e().decrypt_unit_to_values(result.get(), secret_key_), c.expected), kPrecision);
        test::expect_idle(e());
    }
    // Writing through the clone's unit changes the clone itself, so decrypting the whole target
    // shows the outcome. For a ramp value of 1 the target goes from 1 to 1 - 0.5 = 0.5, then to
    // -0.5 - 0.5 = -1, which is -va.
    std::unique_ptr<Ciphertext> target(e().clone(a.get()));
    e().add_unit_inplace(target->unit(0), b_aligned->unit(0));
    e().subtract_unit_inplace(p_aligned->unit(0), target->unit(0));
    EXPECT_LT(max_error(decrypt(target.get()), test::scaled(va, -1)), kPrecision);
}

}  // namespace
}  // namespace ostrel::fhe
