/*
 * Checks polynomial evaluation on ciphertexts by decrypting each result and comparing it with the
 * same function computed on plain doubles. The tests climb from the index closure and the level
 * check, through power, Chebyshev and baby-giant bases, to weighted sums and whole polynomials,
 * which combine such a basis with coefficients. Levels are asserted next to values: degree k costs
 * ceil(log2 k) levels, and double weights cost one more where integer weights cost none. The
 * engine, its keys and the relinearization key are shared by the whole suite, while the input
 * vector x is rebuilt for each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;
using test::Form;
using test::max_error;

// Products of values in [-1, 1] at this preset keep about 30 bits; Chebyshev terms stay in [-1, 1].
constexpr double kTermBound = 0x1p-18;

using Units = std::vector<std::unique_ptr<UnitCiphertext>>;

// Takes ownership of the raw pointers the engine returns. The range constructor builds one
// unique_ptr per element, so each pointer must appear once in the list.
Units own(const std::vector<UnitCiphertext*>& raw) { return Units(raw.begin(), raw.end()); }

// Reference values from the closed form T_k(x) = cos(k acos x), independent of any recurrence. It
// holds for x in [-1, 1]; outside that range acos gives NaN. For k = 2 and x = 0.5 it gives cos(2
// pi / 3) = -0.5, the same as 2 * 0.25 - 1.
std::vector<double> chebyshev(const std::vector<double>& x, int k) {
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = std::cos(k * std::acos(x[i]));
    return out;
}

// Adds a relinearization key to the shared fixture, along with helpers that work on single unit
// ciphertexts and check a Chebyshev term's level and values together.
class Polynomials : public test::ArithmeticSuite {
protected:
    static void SetUpTestSuite() {
        // The base set-up has to run first, because the key is made from the suite's engine and
        // secret key.
        ArithmeticSuite::SetUpTestSuite();
        key_ = engine_->create_relinearization_key(secret_key_);
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of the set-up: the key goes before the base tears down
        // what it was made with.
        delete key_;
        ArithmeticSuite::TearDownTestSuite();
    }
    void SetUp() override { x = test::ramp(n()); }

    std::unique_ptr<UnitCiphertext> unit_at(int level) {
        return std::unique_ptr<UnitCiphertext>(engine_->encode_to_unit_ciphertext(x, public_key_, level));
    }
    // A product that has not been relinearized has three polynomials and is brought back with the
    // key before decryption. This lets expect_term check the top term of the baby-giant basis like
    // any other term.
    std::vector<double> decrypt_unit(UnitCiphertext* c) {
        if (c->polynomial_count() == 3) {
            std::unique_ptr<UnitCiphertext> r(e().relinearize_unit(c, key_));
            return e().decrypt_unit_to_values(r.get(), secret_key_);
        }
        return e().decrypt_unit_to_values(c, secret_key_);
    }
    // Checks one term against T_k of the fixture's x, so the ciphertext must descend from unit_at
    // or another encryption of x.
    void expect_term(UnitCiphertext* c, int k, int level) {
        SCOPED_TRACE("T_" + std::to_string(k));
        EXPECT_EQ(c->level(), level);
        EXPECT_LT(max_error(decrypt_unit(c), chebyshev(x, k)), kTermBound);
    }

    std::vector<double> x;
    static RelinearizationKey* key_;
};

RelinearizationKey* Polynomials::key_ = nullptr;

TEST(ChebyshevClosure, AddsTheIntermediateTerms) {
    // The closure is a list of flags indexed by degree; this turns it into the ascending list of
    // set degrees for comparison.
    const auto set_of = [](const std::vector<bool>& needed) {
        std::vector<int> out;
        for (size_t k = 0; k < needed.size(); ++k)
            if (needed[k]) out.push_back(static_cast<int>(k));
        return out;
    };
    // The expected sets fit T_(a+b) = 2 T_a T_b - T_(a-b), with a the largest power of two below
    // the index. T_7 takes 4 and 3 with difference 1, and T_5 takes 4 and 1 with difference 3. T_6
    // is needed by none of them and stays out.
    EXPECT_EQ(set_of(chebyshev_index_closure({1, 3, 5, 7, 8})), (std::vector<int>{1, 2, 3, 4, 5, 7, 8}));
    EXPECT_EQ(set_of(chebyshev_index_closure({6})), (std::vector<int>{1, 2, 4, 6}));
    // 12 splits into 8 and 4 with difference 4, and the powers of two halve down to 1, so 3 and 6
    // are not needed.
    EXPECT_EQ(set_of(chebyshev_index_closure({12})), (std::vector<int>{1, 2, 4, 8, 12}));
    EXPECT_EQ(set_of(chebyshev_index_closure({1})), (std::vector<int>{1}));
    EXPECT_TRUE(chebyshev_index_closure({}).empty());
}

// The basis level check asks for ceil(log2 m); m below 1 fails as an unreachable target.
TEST_F(Polynomials, BasisLevelsNeeded) {
    const std::string name = "Make Power Basis With Ciphertext";
    const std::string unreachable = name + ": the target level cannot be reached with the current engine parameters.";
    const std::string too_low = name + ": the level of the input ciphertext is less than the target level.";
    // The pairs sit on both sides of the powers of two: m = 4 still needs 2 levels, while m = 5
    // needs 3. An input exactly at the needed level must pass, and one level lower must fail.
    for (const auto& [m, needed] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}}) {
        SCOPED_TRACE("m = " + std::to_string(m));
        auto at_needed = encrypt(x, Form{needed, false, false});
        EXPECT_NO_THROW(e().check_basis_inputs(name, at_needed.get(), m, key_));
        // m = 1 needs no level, and there is no level below 0 to try.
        if (needed > 0) {
            auto below = encrypt(x, Form{needed - 1, false, false});
            expect_message([&] { e().check_basis_inputs(name, below.get(), m, key_); }, too_low);
        }
    }
    auto top = encrypt(x, Form{5, false, false});
    // The smallest int is the value for which m - 1 would overflow. 1 << 20 needs 20 levels and
    // must be reported as unreachable, not as an input whose level is too low.
    for (int m : {0, -3, std::numeric_limits<int>::min(), 1 << 20})
        expect_message([&] { e().make_power_basis(top.get(), m, key_); }, unreachable);
    // The third field of Form selects NTT form, which the basis functions refuse. The Chebyshev
    // variant must put its own operation name in front of the sentence.
    auto ntt = encrypt(x, Form{5, false, true});
    expect_message([&] { e().make_chebyshev_basis(ntt.get(), 2, key_); },
                   "Make Chebyshev Basis With Ciphertext: the input ciphertext should not be in NTT form.");
}

// m = 1 is a copy at the input's level; m = 6 squares to x^2 and x^4 and multiplies the rest.
TEST_F(Polynomials, PowerBasis) {
    auto c = encrypt(x, Form{4, false, false});
    std::vector<std::unique_ptr<Ciphertext>> one;
    for (Ciphertext* t : e().make_power_basis(c.get(), 1, key_)) one.emplace_back(t);
    ASSERT_EQ(one.size(), 1u);
    // Even the first power is a new object, so the caller can own the whole returned list without
    // freeing the input twice.
    EXPECT_NE(one[0].get(), c.get());
    EXPECT_EQ(one[0]->level(), 4);

    // Twice n() values fill two units, so this also checks that each power is formed unit by unit
    // across the whole ciphertext.
    auto two_units = encrypt(test::ramp(2 * n()), Form{4, false, false});
    std::vector<std::unique_ptr<Ciphertext>> powers;
    for (Ciphertext* t : e().make_power_basis(two_units.get(), 6, key_)) powers.emplace_back(t);
    ASSERT_EQ(powers.size(), 6u);
    const std::vector<double> v = test::ramp(2 * n());
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE("x^" + std::to_string(k));
        Ciphertext* p = powers[static_cast<size_t>(k - 1)].get();
        EXPECT_EQ(p->unit_count(), 2);
        // From level 4 the powers 1 to 6 are expected at levels 4, 3, 2, 2, 1, 1. A chain that
        // multiplied by x each time would already be at level 1 for x^4.
        EXPECT_EQ(p->level(), 4 - static_cast<int>(std::ceil(std::log2(k))));
        std::vector<double> expected(v);
        for (double& value : expected) value = std::pow(value, k);
        EXPECT_LT(max_error(decrypt(p), expected), kTermBound);
    }
    test::expect_idle(e());
}

// (1, 3, 5, 7, 8) builds T_2 and T_4 on the way and returns only what was asked, in order.
TEST_F(Polynomials, ChebyshevTermsOfARequest) {
    auto c = unit_at(5);
    Units terms = own(e().chebyshev_terms_unit(c.get(), {1, 3, 5, 7, 8}, key_, false));
    ASSERT_EQ(terms.size(), 5u);
    const int k[] = {1, 3, 5, 7, 8};
    // Each level is 5 - ceil(log2 k): T_3 costs two levels, while T_5, T_7 and T_8 cost three. The
    // added T_2 and T_4 must not show up in the result.
    const int level[] = {5, 3, 2, 2, 2};
    for (size_t i = 0; i < terms.size(); ++i) expect_term(terms[i].get(), k[i], level[i]);
    test::expect_idle(e());
}

// With align every term of 1..7 lies three levels below x; without it T_1 keeps x's level.
TEST_F(Polynomials, AlignedChebyshevTermsShareOneLevel) {
    auto c = unit_at(5);
    const std::vector<int> request{1, 2, 3, 4, 5, 6, 7};
    Units aligned = own(e().chebyshev_terms_unit(c.get(), request, key_, true));
    // The deepest term sets the common level: ceil(log2 7) = 3, and 5 - 3 = 2.
    for (size_t i = 0; i < aligned.size(); ++i) expect_term(aligned[i].get(), request[i], 2);
    Units plain = own(e().chebyshev_terms_unit(c.get(), request, key_, false));
    expect_term(plain[0].get(), 1, 5);
    expect_term(plain[1].get(), 2, 4);
    test::expect_idle(e());
}

TEST_F(Polynomials, ChebyshevBasisOfACiphertext) {
    // Level 3 is the lowest input level that works for five terms, since T_5 costs three levels
    // and ends at level 0.
    auto c = encrypt(x, Form{3, false, false});
    std::vector<std::unique_ptr<Ciphertext>> basis;
    for (Ciphertext* t : e().make_chebyshev_basis(c.get(), 5, key_)) basis.emplace_back(t);
    ASSERT_EQ(basis.size(), 5u);
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE("T_" + std::to_string(k));
        EXPECT_EQ(basis[static_cast<size_t>(k - 1)]->level(), 3 - static_cast<int>(std::ceil(std::log2(k))));
        EXPECT_LT(max_error(decrypt(basis[static_cast<size_t>(k - 1)].get()), chebyshev(x, k)), kTermBound);
    }
    test::expect_idle(e());
}

// d = 4: babies T_1..T_4 two levels down, giants T_8 and T_16, and T_28 left with three polynomials.
TEST_F(Polynomials, BabyGiantBasis) {
    auto c = unit_at(5);
    BabyGiantChebyshevBasis basis = e().make_baby_giant_chebyshev_basis_unit(c.get(), 4, key_);
    ASSERT_EQ(basis.babies.size(), 4u);
    for (int k = 1; k <= 4; ++k) expect_term(basis.babies[static_cast<size_t>(k - 1)].get(), k, 3);
    ASSERT_EQ(basis.giants.size(), 2u);
    // Each giant doubles the degree for one level: T_4 at level 3 gives T_8 at level 2, and that
    // gives T_16 at level 1.
    expect_term(basis.giants[0].get(), 8, 2);
    expect_term(basis.giants[1].get(), 16, 1);
    EXPECT_EQ(basis.top_term->polynomial_count(), 3);
    // The degree 28 is 4 + 8 + 16, the last baby plus both giants. The term sits at level 0, so
    // all five levels of the input are used.
    expect_term(basis.top_term.get(), 28, 0);
    test::expect_idle(e());
    // The expected prefix here is the qualified function name, not an operation title as in the
    // other refusals.
    for (int d : {0, -1})
        expect_message([&] { e().make_baby_giant_chebyshev_basis_unit(c.get(), d, key_); },
                       "CKKSEngine::make_baby_giant_chebyshev_basis_unit: the given baby degree must be greater than "
                       "zero.");
}

TEST_F(Polynomials, OddBabyGiantBasis) {
    const std::string name = "Make Odd Baby Giant Chebyshev Basis With Unit Ciphertext";
    auto c = unit_at(5);
    // The even baby degree is refused first. Below, -1 passes the odd test and is refused as an
    // unreachable target instead.
    expect_message([&] { e().make_odd_baby_giant_chebyshev_basis_unit(c.get(), 4, 1, key_); },
                   name + ": the given max odd baby degree is not odd.");
    expect_message([&] { e().make_odd_baby_giant_chebyshev_basis_unit(c.get(), 7, 0, key_); },
                   name + ": the given giant depth must be greater than zero.");
    expect_message([&] { e().make_odd_baby_giant_chebyshev_basis_unit(c.get(), -1, 1, key_); },
                   name + ": the target level cannot be reached with the current engine parameters.");
    // Degree 7 with depth 3 needs five levels: three to reach T_8 and one each for T_16 and T_32.
    // An input at level 4 is one short.
    auto c4 = unit_at(4);
    expect_message([&] { e().make_odd_baby_giant_chebyshev_basis_unit(c4.get(), 7, 3, key_); },
                   name + ": the level of the input unit ciphertext is less than the target level.");
    OddBabyGiantChebyshevBasis basis = e().make_odd_baby_giant_chebyshev_basis_unit(c.get(), 7, 3, key_);
    ASSERT_EQ(basis.babies.size(), 4u);
    // Only odd babies are returned and they are not aligned: each keeps the level 5 - ceil(log2
    // k).
    const int babies[] = {1, 3, 5, 7}, baby_levels[] = {5, 3, 2, 2};
    for (size_t i = 0; i < 4; ++i) expect_term(basis.babies[i].get(), babies[i], baby_levels[i]);
    ASSERT_EQ(basis.giants.size(), 3u);
    expect_term(basis.giants[0].get(), 8, 2);
    expect_term(basis.giants[1].get(), 16, 1);
    expect_term(basis.giants[2].get(), 32, 0);
    test::expect_idle(e());
}

// (3, 0, 2) over (b_0, b_1) is 2 b_1 + 3: b_0, two levels below b_1, is never multiplied, so the
// result keeps b_1's level.
TEST_F(Polynomials, WeightedSums) {
    auto b0 = encrypt(x, Form{1, false, false});
    auto b1 = encrypt(test::scaled(x, -0.5), Form{3, false, false});
    const std::vector<Ciphertext*> basis{b0.get(), b1.get()};
    std::vector<double> expected(n());
    for (size_t i = 0; i < n(); ++i) expected[i] = 2 * (-0.5 * x[i]) + 3;
    // Weight 0 is the constant and weight i belongs to basis[i - 1]. Integer weights use no level,
    // so the sum stays at level 3, while the same weights as doubles below end at level 2.
    std::unique_ptr<Ciphertext> integer(e().weighted_sum(basis, std::vector<int64_t>{3, 0, 2}));
    EXPECT_EQ(integer->level(), 3);
    EXPECT_LT(max_error(decrypt(integer.get()), expected), test::kPrecision);
    std::unique_ptr<Ciphertext> real(e().weighted_sum(basis, std::vector<double>{3, 0, 2}));
    EXPECT_EQ(real->level(), 2);
    EXPECT_LT(max_error(decrypt(real.get()), expected), kTermBound);
    test::expect_idle(e());

    const std::string name = "Weighted Sum Ciphertexts";
    expect_message([&] { e().weighted_sum(basis, std::vector<int64_t>{3}); },
                   name + ": the input weight is too short.");
    expect_message(
        [&] {
            e().weighted_sum(basis, std::vector<int64_t>{3, 0, 0});
        },
        name + ": the input weights have only a constant weight.");
    expect_message(
        [&] {
            // Four weights mean degree 3, but the basis has two ciphertexts.
            e().weighted_sum(basis, std::vector<double>{1, 2, 3, 4});
        },
        name + ": the size of basis is smaller than the degree of polynomial.");
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
        expect_message(
            [&] {
                e().weighted_sum(basis, std::vector<double>{1, bad});
            },
            name + ": the input weights must be finite.");
    auto at_zero = encrypt(x, Form{0, false, false});
    expect_message(
        [&] {
            // Double weights need a level to spend, and none is left at level 0. The same input
            // with integer weights is accepted further down and stays at level 0.
            e().weighted_sum({at_zero.get()}, std::vector<double>{1, 2});
        },
        name + ": the input ciphertext should have a positive level.");
    std::unique_ptr<Ciphertext> kept(e().weighted_sum({at_zero.get()}, std::vector<int64_t>{1, 2}));
    EXPECT_EQ(kept->level(), 0);
}

// Coefficients build the whole basis up to their count: (1, 2, 0, 0) is 1 + 2x but needs level 2
// (integer) or 3 (double).
TEST_F(Polynomials, PowerFormEvaluation) {
    const std::string name = "Evaluate Polynomial With Ciphertext";
    std::vector<double> expected(n());
    for (size_t i = 0; i < n(); ++i) expected[i] = 1 + 2 * x[i];
    auto at2 = encrypt(x, Form{2, false, false});
    auto at3 = encrypt(x, Form{3, false, false});
    // Four coefficients mean degree 3 and so ceil(log2 3) = 2 levels for the basis. The result
    // still has level 2, because x is the only basis term with a nonzero coefficient and it keeps
    // the input's level.
    std::unique_ptr<Ciphertext> integer(e().evaluate_polynomial(at2.get(), std::vector<int64_t>{1, 2, 0, 0}, key_));
    EXPECT_EQ(integer->level(), 2);
    EXPECT_LT(max_error(decrypt(integer.get()), expected), test::kPrecision);
    expect_message(
        [&] {
            e().evaluate_polynomial(at2.get(), std::vector<double>{1, 2, 0, 0}, key_);
        },
        name + ": the level of the input ciphertext is less than the target level.");
    std::unique_ptr<Ciphertext> real(e().evaluate_polynomial(at3.get(), std::vector<double>{1, 2, 0, 0}, key_));
    EXPECT_EQ(real->level(), 2);
    EXPECT_LT(max_error(decrypt(real.get()), expected), kTermBound);
    auto at1 = encrypt(x, Form{1, false, false});
    expect_message(
        [&] {
            e().evaluate_polynomial(at1.get(), std::vector<int64_t>{1, 2, 0, 0}, key_);
        },
        name + ": the level of the input ciphertext is less than the target level.");

    expect_message([&] { e().evaluate_polynomial(at3.get(), std::vector<int64_t>{5}, key_); },
                   name + ": the input coefficient is too short.");
    expect_message(
        [&] {
            // Zeros above the constant count as no coefficients at all, so a list of sufficient
            // length is still refused.
            e().evaluate_polynomial(at3.get(), std::vector<int64_t>{5, 0, 0}, key_);
        },
        name + ": the input coefficients have only a constant coefficient.");
    for (double bad : {std::nan(""), double(INFINITY)})
        expect_message(
            [&] {
                e().evaluate_polynomial(at3.get(), std::vector<double>{0.5, bad, 1}, key_);
            },
            name + ": the input coefficients must be finite.");
    // 2^32 is not zero: the integer product by it is made.
    std::unique_ptr<Ciphertext> big(
        e().evaluate_polynomial(at3.get(), std::vector<int64_t>{0, int64_t{1} << 32}, key_));
    // The low 32 bits of this coefficient are zero, so a zero test on a narrowed value would take
    // the polynomial for a constant and refuse it.
    EXPECT_EQ(big->level(), 3);
    test::expect_idle(e());
}

TEST_F(Polynomials, ChebyshevFormEvaluation) {
    auto c = encrypt(test::ramp(2 * n()), Form{3, false, false});
    const std::vector<double> v = test::ramp(2 * n());
    // The integer coefficients pick out T_2 = 2x^2 - 1 alone, which costs the one level of the
    // squaring and nothing for the weights.
    std::unique_ptr<Ciphertext> t2(e().evaluate_chebyshev_polynomial(c.get(), std::vector<int64_t>{0, 0, 1}, key_));
    EXPECT_EQ(t2->level(), 2);
    EXPECT_EQ(t2->unit_count(), 2);
    std::vector<double> expected(v);
    for (double& value : expected) value = 2 * value * value - 1;
    EXPECT_LT(max_error(decrypt(t2.get()), expected), kTermBound);

    // 0.5 + 0.25 T_1 - 0.125 T_3 + 0.0625 T_4 with double coefficients, one level more.
    const std::vector<double> coefficients{0.5, 0.25, 0.0, -0.125, 0.0625};
    std::unique_ptr<Ciphertext> p(e().evaluate_chebyshev_polynomial(c.get(), coefficients, key_));
    // T_3 and T_4 cost two levels from 3 and the double coefficients a third, which ends exactly
    // at level 0.
    EXPECT_EQ(p->level(), 0);
    for (size_t i = 0; i < v.size(); ++i)
        expected[i] =
            0.5 + 0.25 * v[i] - 0.125 * std::cos(3 * std::acos(v[i])) + 0.0625 * std::cos(4 * std::acos(v[i]));
    EXPECT_LT(max_error(decrypt(p.get()), expected), kTermBound);
    expect_message(
        [&] {
            e().evaluate_chebyshev_polynomial(c.get(), std::vector<double>{0.0, std::nan("")}, key_);
        },
        "Evaluate Chebyshev Polynomial With Ciphertext: the input coefficients must be finite.");
    test::expect_idle(e());
}

}  // namespace
}  // namespace ostrel::fhe
