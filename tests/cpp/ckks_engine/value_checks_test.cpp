// Values an operation encodes are refused up front when one is not finite or is too large for the
// level it is encoded at: every scalar, vector and buffer form of the sums, differences and
// products, the encoders and the encryptions, with the operation's own name, and nothing left
// behind by the refused call.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "arithmetic_test_support.h"

namespace ostrel::fhe::test {
namespace {

using Complex = std::complex<double>;

class ValueChecksTest : public ArithmeticSuite {
protected:
    // `call` fails with exactly "<name>: <sentence>" and lists no temporary afterwards.
    void expect_refused(const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error; expected " << message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_EQ(e().temporary_count(), 0u) << message;
    }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST_F(ValueChecksTest, NonFiniteScalarsVectorsAndBuffersAreRefusedByEveryForm) {
    const auto c = encrypt(ramp(n()), {3, false, false});
    Ciphertext* ct = c.get();
    const std::string scalar = ": the input scalar must be finite.";
    const std::string values = ": the input values must be finite.";
    for (const double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        std::vector<double> real = ramp(n());
        real[n() - 1] = bad;
        std::vector<Complex> complex = complex_ramp(n());
        complex[2] = {0.5, bad};
        const double* buffer = real.data();
        const Complex* complex_buffer = complex.data();
        const int count = static_cast<int>(n());
        auto own = [](Ciphertext* result) { std::unique_ptr<Ciphertext> owned(result); };
        const std::vector<std::pair<std::function<void()>, std::string>> cases = {
            {[&] { own(e().add(ct, bad)); }, "Add Ciphertext And Double Scalar" + scalar},
            {[&] { own(e().add(bad, ct)); }, "Add Double Scalar And Ciphertext" + scalar},
            {[&] { own(e().subtract(ct, bad)); }, "Subtract Ciphertext By Double Scalar" + scalar},
            {[&] { own(e().subtract(bad, ct)); }, "Subtract Double Scalar By Ciphertext" + scalar},
            {[&] { own(e().multiply(ct, bad)); }, "Multiply Ciphertext And Double Scalar" + scalar},
            {[&] { own(e().multiply(bad, ct)); }, "Multiply Double Scalar And Ciphertext" + scalar},
            {[&] { own(e().add(ct, real)); }, "Add Ciphertext And Double Vector" + values},
            {[&] { own(e().add(real, ct)); }, "Add Double Vector And Ciphertext" + values},
            {[&] { own(e().add(ct, complex)); }, "Add Ciphertext And Complex Double Vector" + values},
            {[&] { own(e().subtract(real, ct)); }, "Subtract Double Vector By Ciphertext" + values},
            {[&] { own(e().subtract(ct, complex)); }, "Subtract Ciphertext By Complex Double Vector" + values},
            {[&] { own(e().multiply(ct, real)); }, "Multiply Ciphertext And Double Vector" + values},
            {[&] { own(e().multiply(complex, ct)); }, "Multiply Complex Double Vector And Ciphertext" + values},
            {[&] { own(e().add(ct, buffer, count)); }, "Add Ciphertext And Double Buffer" + values},
            {[&] { own(e().add(complex_buffer, ct, count)); }, "Add Complex Double Buffer And Ciphertext" + values},
            {[&] { own(e().subtract(ct, buffer, count)); }, "Subtract Ciphertext By Double Buffer" + values},
            {[&] { own(e().multiply(buffer, ct, count)); }, "Multiply Double Buffer And Ciphertext" + values},
            {[&] { own(e().multiply(ct, complex_buffer, count)); },
             "Multiply Ciphertext And Complex Double Buffer" + values},
            {[&] { std::unique_ptr<Plaintext> p(e().encode(real, 3)); }, "Encode Double Vector" + values},
            {[&] { std::unique_ptr<Plaintext> p(e().encode(complex_buffer, count, 3)); },
             "Encode Complex Double Buffer" + values},
            {[&] { std::unique_ptr<LightPlaintext> p(e().encode_to_light_plaintext(real, 3)); },
             "Encode Double Vector To Light Plaintext" + values},
            {[&] { std::unique_ptr<LightPlaintext> p(e().encode_to_light_plaintext(complex_buffer, count, 3)); },
             "Encode Complex Double Buffer To Light Plaintext" + values},
            {[&] { own(e().encrypt(real, public_key_, 3)); }, "Encrypt Double Vector" + values},
            {[&] { own(e().encrypt(complex_buffer, secret_key_, count, 3)); },
             "Encrypt Complex Double Buffer With Secret Key" + values},
        };
        for (const auto& [call, message] : cases) expect_refused(call, message);
    }
    // The refused calls left the operand as it was.
    const std::vector<double> back = decrypt(ct);
    for (size_t i = 0; i < n(); ++i) EXPECT_NEAR(back[i], ramp(n())[i], 1e-6);
}

// A real vector is refused wherever its non-finite or too large value stands; the largest magnitude counts
// whatever its sign.
TEST_F(ValueChecksTest, RealVectorsAreRefusedWhereverTheBadValueStands) {
    for (size_t position = 0; position < n(); ++position)
        for (const double bad : {kNaN, kInf, -kInf, 1e300, -1e300}) {
            SCOPED_TRACE(std::to_string(position) + " " + std::to_string(bad));
            std::vector<double> values = ramp(n());
            values[position] = bad;
            expect_refused([&] { std::unique_ptr<Plaintext> p(e().encode(values, 0)); },
                           std::isfinite(bad) ? "Encode Double Vector: the input values are too large to be encoded at "
                                                "this level."
                                              : "Encode Double Vector: the input values must be finite.");
        }
}

// A value is refused when it times the scale of its text leaves the centred range of the level's
// basis; just inside, it comes back. The bound shrinks with the level.
TEST_F(ValueChecksTest, ValuesTooLargeForTheLevelAreRefused) {
    const std::string too_large = ": the input values are too large to be encoded at this level.";
    for (const double value : {1e30, -1e300, 1e308}) {
        expect_refused([&] { std::unique_ptr<Plaintext> p(e().encode(std::vector<double>(n(), value), 0)); },
                       "Encode Double Vector" + too_large);
    }
    expect_refused(
        [&] {
            std::unique_ptr<Plaintext> p(e().encode(std::vector<Complex>{{0.0, 1e300}}, 5));
        },
        "Encode Complex Double Vector" + too_large);
    const auto c = encrypt(ramp(n()), {0, false, false});
    expect_refused([&] { std::unique_ptr<Ciphertext> r(e().add(c.get(), 1e30)); },
                   "Add Ciphertext And Double Scalar: the input scalar is too large to be encoded at this level.");
    expect_refused([&] { std::unique_ptr<Ciphertext> r(e().subtract(std::vector<double>{1e30}, c.get())); },
                   "Subtract Double Vector By Ciphertext" + too_large);
    // Largest accepted value at level 0, found by halving: it decodes to itself, and twice it is refused.
    double largest = 1;
    while (true) {
        try {
            std::unique_ptr<Plaintext> p(e().encode(std::vector<double>(n(), 2 * largest), 0));
            largest *= 2;
        } catch (const std::runtime_error&) {
            break;
        }
    }
    ASSERT_GT(largest, 1e3);
    for (const double value : {largest, -largest}) {
        std::unique_ptr<Plaintext> p(e().encode(std::vector<double>(n(), value), 0));
        for (const double back : e().decode(p.get())) EXPECT_NEAR(back / value, 1.0, 1e-9);
    }
}

// Light plaintexts hold coefficients times the scale in one signed row, within 2^62 so that a change
// of level cannot wrap them: a value whose product would leave that is refused; one inside it comes
// back.
TEST_F(ValueChecksTest, LightPlaintextsKeepTheirSignedRow) {
    const double scale = static_cast<double>(e().core().context().rescaled_level_scale(3));
    const double limit = std::ldexp(1.0, 62) / scale;
    expect_refused(
        [&] {
            std::unique_ptr<LightPlaintext> p(
                e().encode_to_light_plaintext(std::vector<double>(n(), limit * (1 + 1e-9)), 3));
        },
        "Encode Double Vector To Light Plaintext: the input values are too large to be encoded at this "
        "level.");
    const auto c = encrypt(std::vector<double>(n(), 1.0), {3, false, false});
    std::unique_ptr<LightPlaintext> light(e().encode_to_light_plaintext(std::vector<double>(n(), -limit), 3));
    std::unique_ptr<Ciphertext> sum(e().add(c.get(), light.get()));
    for (const double back : decrypt(sum.get())) EXPECT_NEAR(back / (1 - limit), 1.0, 1e-9);
}

// Matrices given as numbers are values like any other: every encoder form and the products that
// encode them refuse what vectors refuse, under their own names.
TEST_F(ValueChecksTest, MatrixValuesAreCheckedAsVectorsAre) {
    std::unique_ptr<RotationKey> key(e().create_rotation_key(secret_key_));
    const auto c = encrypt(ramp(n()), {3, false, false});
    for (const double bad : {kNaN, -kInf, 1e300}) {
        SCOPED_TRACE(bad);
        const std::string sentence = std::isfinite(bad)
                                         ? ": the input values are too large to be encoded at this level."
                                         : ": the input values must be finite.";
        std::vector<double> m(n() * n(), 0.25);
        m[n() + 1] = bad;
        std::vector<Complex> z(m.begin(), m.end());
        const std::vector<int> indices{1};
        const std::vector<std::pair<std::function<void()>, std::string>> cases = {
            {[&] { delete e().encode_to_plain_matrix(m.data(), 3, true); }, "Encode Double Matrix Buffer"},
            {[&] { delete e().encode_to_plain_matrix(z.data(), 3, indices); },
             "Encode Complex Double Matrix Buffer With Given Diagonal Indices"},
            {[&] { delete e().encode_to_light_plain_matrix(m, 3); },
             "Encode Double Matrix Vector To Light Plain Matrix"},
            {[&] { delete e().encode_to_light_plain_matrix(z.data(), 2, indices); },
             "Encode Complex Double Matrix Buffer To Light Plain Matrix With Given Diagonal Indices"},
            {[&] { delete e().multiply_matrix(m.data(), c.get(), key.get()); },
             "Multiply Double Matrix And Ciphertext"},
            {[&] { delete e().multiply_matrix(z, c.get(), key.get()); },
             "Multiply Complex Double Matrix Vector And Ciphertext"},
            {[&] { delete e().multiply_matrix_unit(m, c->unit(0), key.get()); },
             "Multiply Double Matrix Vector And Unit Ciphertext"},
            {[&] { delete e().multiply_matrix_unit(z.data(), c->unit(0), key.get()); },
             "Multiply Complex Double Matrix And Unit Ciphertext"},
        };
        for (const auto& [call, name] : cases) expect_refused(call, name + sentence);
    }
}

}  // namespace
}  // namespace ostrel::fhe::test
