// link: ostrel_gl
// MorvoEngine input checks: one table of refused inputs, each with the exact text it must raise and no
// temporary left behind; the inputs the same checks must let through; the code semantics of the
// generic requirement check; the shift normalisation and the matrix-shape rule.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "gl_engine_test_support.h"

namespace ostrel::fhe {
namespace {

using gl_test::Complex;
using R = InputRequirement4D;

MorvoEngine& E() { return gl_test::engine(); }
const SecretKey4D& S() { return gl_test::secret_key(); }

// Shape (4, 4, 4) under preset 14: every object of it is foreign to E.
MorvoEngine& other() {
    // Built on the first call and returned again afterwards, so the three foreign objects come
    // from one and the same engine.
    static const std::unique_ptr<MorvoEngine> e = create_morvo_engine(gl_test::config_p5());
    return *e;
}

// The texts and keys that the checks are tried on. The digit in a name is the level, so a case can
// be read from its operands: against t4, c3 is below the key, c5 one level above it and c6 two.
// Members are initialised in the order of their declaration, so v has to stand before the texts
// made from it, c3 and p5 before their rescaled forms, and foreign_key before foreign_rotation.
struct Objects {
    const int64_t slots = E().parameters().slot_count();
    const int32_t top = E().max_level();
    std::vector<double> v = gl_test::random_reals(slots, 1, 0.5);
    std::unique_ptr<Ciphertext4D> c5 = E().encrypt(v, S(), 5);
    std::unique_ptr<Ciphertext4D> c3 = E().encrypt(v, S(), 3);
    std::unique_ptr<Ciphertext4D> c6 = E().encrypt(v, S(), 6);
    std::unique_ptr<Ciphertext4D> c0 = E().encrypt(v, S(), 0);
    // A rescaled text still counts at the level of its source when it is levelled down: the tests
    // below refuse target 3 for this one and accept target 2.
    std::unique_ptr<Ciphertext4D> rescaled3 = E().rescale(*c3);
    std::unique_ptr<Plaintext4D> p5 = E().encode(v, 5);
    std::unique_ptr<Plaintext4D> rescaled_p5 = E().rescale(*p5);
    std::unique_ptr<Plaintext4D> p_ntt4 = E().ntt_4d(*p5);
    std::unique_ptr<Plaintext4D> p_ntt2 = E().ntt_2d(*p5);
    std::unique_ptr<Plaintext4D> p_top = E().encode(v);
    std::unique_ptr<SecretKey4D> s2 = E().create_secret_key(2);
    std::unique_ptr<SecretKey4D> s3 = E().create_secret_key(3);
    std::unique_ptr<TrioToDuoKey4D> t4 = E().create_trio_to_duo_key(S(), 4);
    std::unique_ptr<QuadToDuoKey4D> q2 = E().create_quad_to_duo_key(S(), 2);
    std::unique_ptr<ConjugationKey4D> k2 = E().create_conjugation_key(S(), 2);
    std::unique_ptr<RotationKey4D> rotation = E().create_rotation_key(S(), 5);
    std::unique_ptr<SecretKey4D> foreign_key = other().create_secret_key();
    // An empty vector can be encoded: it counts as zero whole matrices.
    std::unique_ptr<Plaintext4D> foreign_plaintext = other().encode(std::vector<double>{}, 1);
    std::unique_ptr<RotationKey4D> foreign_rotation = other().create_rotation_key(*foreign_key);
};

Objects& O() {
    // Built on the first call and shared by the tests that use it, so a test must not alter what
    // it holds. The static in other() is completed while this one is still being built, and
    // statics are destroyed in reverse order, so the foreign objects go before the engine that
    // made them.
    static Objects o;
    return o;
}

// One row of the table: call has to raise a std::runtime_error whose text equals message. The work
// is wrapped in a function, so building the table does not run it.
struct Refusal {
    const char* case_name;
    std::function<void()> call;
    std::string message;
};

std::vector<Refusal> refusals() {
    Objects& o = O();
    // Statics: the calls run after this function has returned.
    static const double nan = std::numeric_limits<double>::quiet_NaN();
    static const double inf = std::numeric_limits<double>::infinity();
    // One matrix has width / 2 x height values, 16 x 16 = 256 for this engine, and 16 matrices,
    // 4096 values, fill the slots.
    static const int64_t matrix = int64_t{E().parameters().width() / 2} * E().parameters().height();
    // 256 x 3 / 2 = 384 values: few enough for the slots but no whole number of matrices, so the
    // length rule passes and the shape rule refuses.
    static const std::vector<double> one_and_a_half(static_cast<size_t>(matrix * 3 / 2), 0.25);
    // 4097 values, one more than the slots hold. That is no multiple of 256 either, and the
    // expected texts speak of the length, so the length is checked before the shape.
    static const std::vector<double> too_long(static_cast<size_t>(o.slots + 1), 0.25);
    static const std::vector<double> with_nan = [&] {
        std::vector<double> v = o.v;
        v[7] = nan;
        return v;
    }();
    static const std::vector<double> with_inf = [&] {
        std::vector<double> v = o.v;
        // The bad value sits in the last slot, so a scan that ended one entry early would miss it.
        v[o.slots - 1] = -inf;
        return v;
    }();
    static const std::vector<Complex> complex_nan = [] {
        std::vector<Complex> v(static_cast<size_t>(matrix), Complex(0.5, 0.5));
        // The real part is finite and the imaginary part is NaN, so the check has to look at both.
        v[3] = Complex(0.5, nan);
        return v;
    }();
    // Some rows break two rules and so fix the order of the checks. c5 against q2 is refused for
    // its level although 1.5 matrices are wrong too. c3 is one level above q2, which is allowed,
    // so there the shape rule speaks, with the name of the encode step inside the product as
    // prefix. Prefixes also keep the operand order: multiply(inf, c3) reports Double Scalar And
    // Ciphertext, multiply(c0, 0.5) Ciphertext And Double Scalar.
    return {
        // sums and products
        {"rescaled second addend", [&] { E().add(*o.c5, *o.rescaled3); },
         "Add Ciphertexts: the second input ciphertext should not be rescaled."},
        {"Hadamard at level 0", [&] { E().hadamard_multiply(*o.c0, *o.c5, *o.t4); },
         "Hadamard Multiply Ciphertexts Then Relinearize: the first input ciphertext should have a positive level."},
        {"Hadamard two levels above the key", [&] { E().hadamard_multiply(*o.c6, *o.c3, *o.t4); },
         "Hadamard Multiply Ciphertexts Then Relinearize: the level of the input ciphertext is greater than that of "
         "the input trio to duo key."},
        {"swapped sum, rescaled plaintext", [&] { E().add(*o.rescaled_p5, *o.c5); },
         "Add Plaintext And Ciphertext: the input plaintext should not be rescaled."},
        {"plaintext minus rescaled ciphertext", [&] { E().subtract(*o.p5, *o.rescaled3); },
         "Subtract Plaintext By Ciphertext: the input ciphertext should not be rescaled."},
        {"matrix vector of 1.5 matrices", [&] { E().matrix_multiply(*o.c5, one_and_a_half, *o.q2); },
         "Matrix Multiply Ciphertext And Double Vector: the level of the input ciphertext is greater than that of "
         "the input quad to duo key."},
        {"matrix vector of 1.5 matrices, one level above the key",
         [&] { E().matrix_multiply(*o.c3, one_and_a_half, *o.q2); },
         "Encode Double Vector To Plaintext: the given matrix is not in the required shape."},
        {"matrix vector too long", [&] { E().matrix_multiply(*o.c3, too_long, *o.q2); },
         "Matrix Multiply Ciphertext And Double Vector: the given input is too long to be processed."},
        {"matrix plaintext above the unused key", [&] { E().matrix_multiply(*o.c5, *o.p5, *o.q2); },
         "Matrix Multiply Ciphertext And Plaintext Then Relinearize: the level of the input ciphertext is greater "
         "than that of the input quad to duo key."},
        // keys and levels
        {"rotation key from a key at 3", [&] { E().create_rotation_key(*o.s3); },
         "Create Rotation Key: the target level cannot be reached with the provided keys."},
        {"secret key at -1", [&] { E().create_secret_key(-1); },
         "Create Secret Key: the target level cannot be reached with the current engine parameters."},
        {"secret key above the top", [&] { E().create_secret_key(o.top + 1); },
         "Create Secret Key: the target level cannot be reached with the current engine parameters."},
        {"foreign secret key", [&] { E().create_conjugation_key(*o.foreign_key); },
         "Create Conjugation Key: the input secret key is not compatible with this engine."},
        {"foreign plaintext", [&] { E().level_down(*o.foreign_plaintext, 0); },
         "Level Down Plaintext: the input plaintext is not compatible with this engine."},
        {"foreign rotation key", [&] { E().width_rotate(*o.c3, *o.foreign_rotation, 1); },
         "Width Rotate Ciphertext With Rotation Key: the input rotation key is not compatible with this engine."},
        {"conjugation above the key", [&] { E().conjugate(*o.c3, *o.k2); },
         "Conjugate Ciphertext: the level of the input ciphertext is greater than that of the input conjugation key."},
        {"level down upwards", [&] { E().level_down(*o.c3, 4); },
         "Level Down Ciphertext: the target level cannot be reached."},
        {"level down to -1", [&] { E().level_down(*o.c3, -1); },
         "Level Down Ciphertext: the target level cannot be reached."},
        {"rescaled ciphertext to its own level", [&] { E().level_down(*o.rescaled3, 3); },
         "Level Down Ciphertext: the target level cannot be reached."},
        {"rescaled plaintext to its own level", [&] { E().level_down(*o.rescaled_p5, 5); },
         "Level Down Plaintext: the target level cannot be reached."},
        {"rescale at level 0", [&] { E().rescale(*o.c0); },
         "Rescale Ciphertext: the input ciphertext should have a positive level."},
        {"double scalar at level 0", [&] { E().multiply(*o.c0, 0.5); },
         "Multiply Ciphertext And Double Scalar: the input ciphertext should have a positive level."},
        // codec and encryption
        {"encode 1.5 matrices", [&] { E().encode(one_and_a_half); },
         "Encode Double Vector To Plaintext: the given matrix is not in the required shape."},
        {"encode too long", [&] { E().encode(too_long); },
         "Encode Double Vector To Plaintext: the given input is too long to be processed."},
        {"encrypt at the default level with a key at 2", [&] { E().encrypt(o.v, *o.s2); },
         "Encode Double Vector To Ciphertext With Secret Key: the target level cannot be reached with the provided "
         "keys."},
        {"plaintext above the secret key", [&] { E().encrypt(*o.p_top, *o.s2); },
         "Encrypt Plaintext With Secret Key: the level of the input plaintext is greater than that of the input "
         "secret key."},
        {"encrypt a plaintext in NTT form", [&] { E().encrypt(*o.p_ntt4, S()); },
         "Encrypt Plaintext With Secret Key: the input plaintext should not be in NTT form."},
        {"decode a plaintext in NTT form", [&] { E().decode(*o.p_ntt4); },
         "Decode Plaintext To Double Vector: the input plaintext should not be in NTT form."},
        {"decode a plaintext in NTT 2D form", [&] { E().decode_complex(*o.p_ntt2); },
         "Decode Plaintext To Complex Vector: the input plaintext should not be in NTT form."},
        {"decode a rescaled plaintext", [&] { E().decode(*o.rescaled_p5); },
         "Decode Plaintext To Double Vector: the input plaintext should not be rescaled."},
        {"decrypt a rescaled ciphertext", [&] { E().decrypt(*o.rescaled3, S()); },
         "Decrypt Ciphertext To Double Vector: the input ciphertext should not be rescaled."},
        // transform forms
        {"INTT 4D of coefficients", [&] { E().intt_4d(*o.c3); },
         "INTT 4D Ciphertext: the input ciphertext should be in NTT 4D form."},
        {"NTT 2D twice", [&] { E().ntt_2d(*o.p_ntt2); },
         "NTT 2D Plaintext: the input plaintext should not be in NTT form."},
        // polynomial evaluation
        {"one coefficient", [&] { E().evaluate_polynomial(*o.c3, {1.0}, *o.t4); },
         "Evaluate Polynomial With Ciphertext: the input coefficient is too short."},
        {"constant polynomial",
         [&] {
             // Two coefficients pass the length rule that refuses {1.0}, but the coefficient of x
             // is 0, so the polynomial is constant.
             E().evaluate_polynomial(*o.c3, {1.0, 0.0}, *o.t4);
         },
         "Evaluate Polynomial With Ciphertext: the input coefficients have only a constant coefficient."},
        {"degree 8 at level 3", [&] { E().evaluate_polynomial(*o.c3, std::vector<double>(9, 0.1), *o.t4); },
         "Evaluate Polynomial With Ciphertext: the target level cannot be reached."},
        {"constant weights",
         [&] {
             // The first weight is the constant term, and the following ones belong to the basis
             // texts in order. Both texts have weight 0 here, so the constant alone is left.
             E().weighted_sum({o.c3.get(), o.c5.get()}, {1.0, 0.0, 0.0});
         },
         "Weighted Sum With Ciphertexts: the input weights have only a constant weight."},
        {"basis shorter than the weights",
         [&] {
             // Four weights stand for a constant and three texts, but the basis has two.
             E().weighted_sum({o.c3.get(), o.c5.get()}, {1, 2, 3, 4});
         },
         "Weighted Sum With Ciphertexts: the size of basis is smaller than the degree of polynomial."},
        {"basis at level 0",
         [&] {
             // c3 has a positive level, so the message has to point at the second text of the
             // basis.
             E().weighted_sum({o.c3.get(), o.c0.get()}, {1, 2, 3});
         },
         "Weighted Sum With Ciphertexts: the second input ciphertext should have a positive level."},
        {"power basis of 0", [&] { E().make_power_basis(*o.c3, 0, *o.t4); },
         "Make Power Basis With Ciphertext: the target level cannot be reached."},
        {"power basis of 9 at level 3", [&] { E().make_power_basis(*o.c3, 9, *o.t4); },
         "Make Power Basis With Ciphertext: the target level cannot be reached."},
        // values that have no encoding
        {"NaN in a vector", [&] { E().encode(with_nan); },
         "Encode Double Vector To Plaintext: the given input contains a value that is not finite."},
        {"NaN in a complex vector", [&] { E().encrypt(complex_nan, S()); },
         "Encode Complex Double Vector To Ciphertext With Secret Key: the given input contains a value that is not "
         "finite."},
        {"-inf added", [&] { E().add(*o.c3, with_inf); },
         "Add Ciphertext And Double Vector: the given input contains a value that is not finite."},
        {"NaN Hadamard vector", [&] { E().hadamard_multiply(with_nan, *o.c3); },
         "Hadamard Multiply Double Vector And Ciphertext: the given input contains a value that is not finite."},
        {"infinite scalar", [&] { E().multiply(inf, *o.c3); },
         "Multiply Double Scalar And Ciphertext: the given input contains a value that is not finite."},
        {"NaN weight",
         [&] {
             // The NaN belongs to c3, while the weight of c5 is an ordinary 1.0: one bad weight
             // among good ones is enough for a refusal.
             E().weighted_sum({o.c3.get(), o.c5.get()}, {0.0, nan, 1.0});
         },
         "Weighted Sum With Ciphertexts: the given input contains a value that is not finite."},
        {"NaN coefficient",
         [&] {
             // The coefficient 2.0 already makes the polynomial non-constant, so the constant-only
             // rule does not apply and the NaN has to be caught by its own check.
             E().evaluate_polynomial(*o.c3, {1.0, 2.0, nan}, *o.t4);
         },
         "Evaluate Polynomial With Ciphertext: the given input contains a value that is not finite."},
    };
}

// Runs the table against the shared engine. What O() holds does not count as temporary, so both
// counters must read 0 after each refusal, even when the check that refused comes after an
// intermediate object was made. A wrong text or a missing exception is recorded and the loop goes
// on; an exception that is not a std::runtime_error ends the test.
TEST(MorvoEngineChecks, RefusalsNameTheOperationAndLeaveNothing) {
    for (const Refusal& r : refusals()) {
        // Adds the row's name to each failure in this pass, including those of the counter checks,
        // which do not say which call came before.
        SCOPED_TRACE(r.case_name);
        try {
            r.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
        EXPECT_EQ(E().text_temporary_count(), 0u);
        EXPECT_EQ(E().polynomial_temporary_count(), 0u);
    }
}

// The neighbours of the refusals above are let through.
TEST(MorvoEngineChecks, BoundaryInputsPass) {
    Objects& o = O();
    // One level above the Hadamard key is allowed (the product drops it first): levels 4 and 2 against 3.
    auto t3 = E().create_trio_to_duo_key(S(), 3);
    auto c4 = E().encrypt(o.v, S(), 4);
    auto c2 = E().encrypt(o.v, S(), 2);
    // The factors meet at the lower level, 2, and the product uses up one more, which gives 1.
    EXPECT_EQ(E().hadamard_multiply(*c4, *c2, *t3)->level(), 1);
    // Without the second argument the same key is refused in the table, because the default target
    // cannot be reached from level 3.
    EXPECT_EQ(E().create_rotation_key(*o.s3, 3)->level(), 3);
    EXPECT_EQ(E().create_secret_key(o.top)->level(), o.top);
    // Nine coefficients make degree 8. The table refuses this at level 3; level 4 is enough, and
    // the result has two polynomials again.
    EXPECT_EQ(E().evaluate_polynomial(*c4, std::vector<double>(9, 0.1), *o.t4)->polynomial_count(), 2);
    // Level down refuses no rescaled text as such, only its own level.
    EXPECT_EQ(E().level_down(*o.rescaled3, 2)->level(), 2);
    EXPECT_EQ(E().level_down(*o.rescaled_p5, 4)->level(), 4);
    // A NaN weight counts as a term: the NaN check, not the constant-only one, refuses it (above).
    EXPECT_EQ(E().text_temporary_count(), 0u);
}

// Calls the check functions directly with Op as the operation name, so what follows the prefix
// depends on the requirement codes and on the number, kind and position of the inputs.
TEST(MorvoEngineChecks, RequirementCodes) {
    Objects& o = O();
    // The core product is not relinearised, so two texts of 2 polynomials give one of 3, which the
    // polynomial count codes below need. Both factors are brought to NTT 4D form first.
    auto trio =
        E().core().hadamard_multiply(*E().core().ntt_4d_ciphertext(*o.c3), *E().core().ntt_4d_ciphertext(*o.c3));
    ASSERT_EQ(trio->polynomial_count(), 3);
    // Takes the call as a function, because it has to run inside the try block. The whole text is
    // compared, not a part of it.
    auto expect = [](const std::function<void()>& f, const std::string& message) {
        try {
            f();
            ADD_FAILURE() << "no exception for " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    expect(
        [&] {
            E().check_requirements("Op", {o.c5.get(), o.c3.get()}, {R::same_level});
        },
        "Op: the level of the input ciphertexts does not match.");
    // trio stands first and has 3 polynomials, so the message names the first input; c3 has the
    // required 2.
    expect(
        [&] {
            E().check_requirements("Op", {trio.get(), o.c3.get()}, {R::two_polynomials, R::same_level});
        },
        "Op: the first input ciphertext should have 2 polynomials.");
    // This code allows 2 polynomials as well as 3; what it refuses here is that c3 has 2 and trio
    // has 3.
    expect(
        [&] {
            E().check_requirements("Op", {o.c3.get(), trio.get()}, {R::two_or_three_polynomials_matching});
        },
        "Op: the polynomial count of the input ciphertexts does not match.");
    // The levels are 3 and 5. The pair form of the check words the mismatch for a ciphertext and a
    // plaintext instead of two ciphertexts.
    expect([&] { E().check_pair_consistency("Op", *o.c3, *o.p5, {R::same_level}); },
           "Op: the level of the input ciphertext and plaintext does not match.");
    expect([&] { E().check_requirements("Op", *o.c0, {R::positive_level}); },
           "Op: the input ciphertext should have a positive level.");
    // Level 0 and flagged rescaled: made by the core, which leaves one prime.
    auto rescaled0 = E().core().rescale_ciphertext(*o.c0);
    // It is the combination that is refused: c0, at level 0 but not rescaled, passes the same code
    // further down.
    expect([&] { E().check_requirements("Op", *rescaled0, {R::not_rescaled_at_level_zero}); },
           "Op: the input ciphertext should not be rescaled at level 0.");
    // Decryption to a plaintext refuses with the level 0 rule, while the table shows decrypt()
    // refusing a rescaled text at level 3 already.
    expect([&] { E().decrypt_to_plaintext(*rescaled0, S()); },
           "Decrypt Ciphertext To Plaintext: the input ciphertext should not be rescaled at level 0.");
    expect([&] { E().check_requirements("Op", *o.p5, {R::ntt_2d_form}); },
           "Op: the input plaintext should be in NTT 2D form.");
    // Codes without a GL meaning check nothing, even on a text that fails everything else.
    EXPECT_NO_THROW(E().check_requirements("Op", *o.c0, {R::not_rescaled_at_level_zero}));
    for (int32_t code : {0, 10, 14, 21, 26, 40})
        EXPECT_NO_THROW(E().check_requirements("Op", {rescaled0.get(), trio.get()}, {static_cast<R>(code)})) << code;
    // The pair check acts on its four codes only.
    EXPECT_NO_THROW(E().check_pair_consistency("Op", *o.c3, *o.p5, {R::two_polynomials, R::positive_level}));
}

// Shifts are brought into the range 0 to 15. -17 gives 15, since -17 + 32 = 15; the C++ remainder
// alone would leave -1.
TEST(MorvoEngineChecks, ShiftsAndShapes) {
    // width / 2 = height = depth count = 16.
    EXPECT_EQ(E().normalize_width_delta(-1), 15);
    EXPECT_EQ(E().normalize_width_delta(16), 0);
    EXPECT_EQ(E().normalize_height_delta(17), 1);
    EXPECT_EQ(E().normalize_depth_delta(-17), 15);
    const int64_t m = 256;
    // Each whole number of matrices from 0 to 16 is accepted, and the first member of the result
    // is that number; k = 0 is the empty vector.
    for (int64_t k = 0; k <= 16; ++k)
        EXPECT_EQ(E().check_matrix_shape("Op", std::vector<double>(static_cast<size_t>(m * k))).first, k);
    // 1000 = 3 x 256 + 232, so the fourth matrix would be incomplete.
    EXPECT_THROW(E().check_matrix_shape("Op", std::vector<double>(1000)), std::runtime_error);
    // 17 x 256 = 4352 values are whole matrices, but more than the 4096 slots.
    EXPECT_THROW(E().check_matrix_shape("Op", std::vector<double>(static_cast<size_t>(m * 17))), std::runtime_error);
    // The length check compares the number of values with the slots: 4096 pass and 4097 are
    // refused.
    EXPECT_NO_THROW(E().check_input_length("Op", std::vector<Complex>(static_cast<size_t>(m * 16))));
    EXPECT_THROW(E().check_input_length("Op", std::vector<Complex>(static_cast<size_t>(m * 16 + 1))),
                 std::runtime_error);
}

}  // namespace
}  // namespace ostrel::fhe
