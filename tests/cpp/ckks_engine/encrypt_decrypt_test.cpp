/*
 * Encrypts values, plaintexts and single units with the public or the secret key and checks that
 * decryption returns the values within kPrecision. The engine and both keys come from the suite's
 * base class, and the tests add keys of their own where they need a lower level or another
 * configuration. Besides the round trip they follow how level, NTT form and polynomial count pass
 * from input to result. The last test collects refusals and their exact messages, some of which
 * come from a nested encoding step.
 */
#include <gtest/gtest.h>

#include <complex>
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

// Adds nothing of its own; it gives these tests their suite name on top of the shared engine_,
// public_key_ and secret_key_.
class EncryptDecrypt : public test::SmallEngineSuite {};

// Every value form with either key: 0, n, n + 1 and 3n values give 1, 1, 2 and 3 units, at the
// user's max level, not in multiparty state, and decrypt (to vectors, and buffers) to the values
// followed by zeros.
TEST_F(EncryptDecrypt, ValueFormsSplitIntoUnitsAndDecrypt) {
    CKKSEngine& e = *engine_;
    const size_t n = static_cast<size_t>(e.slot_count());
    for (const test::SplitCase& c : test::split_cases(n)) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // Four ciphertexts of each kind per length: vector or buffer, each with the public and the
        // secret key. All go through the same checks, so the key used to encrypt makes no
        // difference to the result.
        std::vector<std::unique_ptr<Ciphertext>> real, complex;
        real.emplace_back(e.encrypt(c.values, public_key_));
        real.emplace_back(e.encrypt(c.values, secret_key_));
        // In the buffer form the count follows the key, unlike encode(), where it follows the
        // pointer directly.
        real.emplace_back(e.encrypt(c.values.data(), public_key_, c.count));
        real.emplace_back(e.encrypt(c.values.data(), secret_key_, c.count));
        complex.emplace_back(e.encrypt(c.complex_values, public_key_));
        complex.emplace_back(e.encrypt(c.complex_values, secret_key_));
        complex.emplace_back(e.encrypt(c.complex_values.data(), public_key_, c.count));
        complex.emplace_back(e.encrypt(c.complex_values.data(), secret_key_, c.count));
        for (const auto& ct : real) {
            EXPECT_EQ(ct->unit_count(), c.units);
            EXPECT_EQ(ct->level(), e.max_level());
            // A fresh encryption has two polynomials with either key; only the unrelinearized
            // product further down has three.
            EXPECT_EQ(ct->polynomial_count(), 2);
            EXPECT_FALSE(is_multiparty(ct->flags()));
            EXPECT_FALSE(is_complex(ct->flags()));
            // The secret key decrypts in each case, also what the public key encrypted.
            EXPECT_LT(max_error(e.decrypt(ct.get(), secret_key_), c.values), kPrecision);
            // Room for whole units, filled with 99.0 so that a slot decryption does not write
            // shows up as an error where zero is expected.
            std::vector<double> buffer(static_cast<size_t>(c.units) * n, 99.0);
            e.decrypt(ct.get(), buffer.data(), secret_key_);
            EXPECT_LT(max_error(buffer, c.values), kPrecision);
        }
        for (const auto& ct : complex) {
            EXPECT_EQ(ct->unit_count(), c.units);
            // This flag records that the values were complex; the real ciphertexts above must not
            // have it.
            EXPECT_TRUE(is_complex(ct->flags()));
            EXPECT_LT(max_error(e.decrypt_complex(ct.get(), secret_key_), c.complex_values), kPrecision);
            std::vector<std::complex<double>> buffer(static_cast<size_t>(c.units) * n, 99.0);
            e.decrypt(ct.get(), buffer.data(), secret_key_);
            EXPECT_LT(max_error(buffer, c.complex_values), kPrecision);
        }
        expect_idle(e);
    }
}

TEST_F(EncryptDecrypt, PlaintextsAndLevels) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(5);
    std::unique_ptr<Plaintext> plaintext(e.encode(values, 1));
    // Gives a separate plaintext, so the loop below can encrypt the same values from both forms.
    std::unique_ptr<Plaintext> ntt_plaintext(e.ntt(plaintext.get()));
    for (Plaintext* p : {plaintext.get(), ntt_plaintext.get()}) {
        std::unique_ptr<Ciphertext> with_public(e.encrypt(p, public_key_));
        std::unique_ptr<Ciphertext> with_secret(e.encrypt(p, secret_key_));
        for (Ciphertext* ct : {with_public.get(), with_secret.get()}) {
            // The level follows the plaintext's 1 and not the engine's maximum, which applies when
            // values are encrypted without a level.
            EXPECT_EQ(ct->level(), 1);
            // The ciphertext is in coefficient form whichever form the plaintext had.
            EXPECT_FALSE(is_ntt(ct->flags()));
            EXPECT_LT(max_error(e.decrypt(ct, secret_key_), values), kPrecision);
            // The longer way round, through a plaintext that keeps level 1 and is then decoded,
            // must agree with direct decryption.
            std::unique_ptr<Plaintext> decrypted(e.decrypt_to_plaintext(ct, secret_key_));
            EXPECT_EQ(decrypted->level(), 1);
            EXPECT_LT(max_error(e.decode(decrypted.get()), values), kPrecision);
        }
        expect_idle(e);
    }
    // The plaintext encrypted from its coefficient-form copy keeps its NTT form.
    EXPECT_TRUE(is_ntt(ntt_plaintext->flags()));

    // A ciphertext in NTT form decrypts like its coefficient-form twin and keeps its form.
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key_, 2));
    std::unique_ptr<Ciphertext> ntt_ct(e.ntt(ct.get()));
    EXPECT_LT(max_error(e.decrypt(ntt_ct.get(), secret_key_), values), kPrecision);
    // Checked after decrypting: the input must not have been converted in place.
    EXPECT_TRUE(is_ntt(ntt_ct->flags()));
    expect_idle(e);
}

// A product not yet relinearized has three polynomials; decryption takes it as it is.
TEST_F(EncryptDecrypt, ThreePolynomialProductDecryptsWithoutRelinearizationKey) {
    CKKSEngine& e = *engine_;
    // The lengths differ on purpose: b leaves the eighth slot empty, so the product there must
    // come out as zero.
    const std::vector<double> a = test::ramp(8), b = test::ramp(7);
    // Both factors start at the same level, 2, and then take the same steps, so they still match
    // when multiplied.
    std::unique_ptr<Ciphertext> x(e.encrypt(a, public_key_, 2)), y(e.encrypt(b, public_key_, 2));
    // Factors are multiplied in their rescaled form, in NTT form.
    std::unique_ptr<Ciphertext> xr(e.rescale(x.get())), yr(e.rescale(y.get()));
    // The order is rescale, then NTT, then multiply; the core is handed units that are already in
    // the form it works on.
    std::unique_ptr<Ciphertext> xn(e.ntt(xr.get())), yn(e.ntt(yr.get()));
    // The core works on single units and returns the product without relinearizing it.
    auto product = e.core().multiply(*xn->unit(0), *yn->unit(0));
    // The core is called directly here, so the test closes the operation itself; the engine calls
    // above ask nothing like this of their caller.
    e.core().finish_operation();
    // Fatal on purpose: with any other count the decryptions below would not be testing a
    // three-polynomial input.
    ASSERT_EQ(product->polynomial_count(), 3);
    // The ciphertext is built from a raw unit pointer, so the owning pointer has to let go of the
    // product first.
    Ciphertext ct({product.release()});
    std::vector<double> expected(8);
    // The guard keeps index 7 from reading past the end of b, which has 7 values, and puts 0 there
    // instead.
    for (size_t i = 0; i < 8; ++i) expected[i] = a[i] * (i < b.size() ? b[i] : 0.0);
    EXPECT_LT(max_error(e.decrypt(&ct, secret_key_), expected), kPrecision);
    // The same product is decrypted once more in coefficient form, as both forms have to work with
    // three polynomials.
    std::unique_ptr<Ciphertext> coefficient_form(e.intt(&ct));
    EXPECT_LT(max_error(e.decrypt(coefficient_form.get(), secret_key_), expected), kPrecision);
    expect_idle(e);
}

TEST_F(EncryptDecrypt, UnitMembers) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(8);
    // No level is given, so the unit is made at the engine's maximum, as the next line checks.
    std::unique_ptr<UnitCiphertext> u(e.encode_to_unit_ciphertext(values, public_key_));
    EXPECT_EQ(u->level(), e.max_level());
    EXPECT_LT(max_error(e.decrypt_unit_to_values(u.get(), secret_key_), values), kPrecision);
    // Three values in a unit of 8: the other slots must decrypt to zero.
    std::unique_ptr<UnitCiphertext> v(e.encode_to_unit_ciphertext(test::complex_ramp(3), secret_key_, 1));
    EXPECT_LT(max_error(e.decrypt_unit_to_complex_values(v.get(), secret_key_), test::complex_ramp(3)), kPrecision);

    std::unique_ptr<UnitPlaintext> p(e.encode_to_unit_plaintext(values, 1, data_flag::ntt));
    // An NTT-form unit plaintext gives a unit ciphertext in coefficient form, as with whole
    // plaintexts.
    std::unique_ptr<UnitCiphertext> w(e.encrypt_unit(p.get(), public_key_));
    EXPECT_FALSE(is_ntt(w->flags()));
    std::unique_ptr<UnitPlaintext> decrypted(e.decrypt_unit(w.get(), secret_key_));
    EXPECT_LT(max_error(e.decode_unit(decrypted.get()), values), kPrecision);
    expect_idle(e);

    // A unit takes at most 8 values, and there is no second unit to put the ninth in.
    expect_message([&] { delete e.encode_to_unit_ciphertext(test::ramp(9), public_key_); },
                   "Encode Double Vector To Unit Ciphertext: the given input is too long to be processed.");
    // With a secret key the operation reports a longer name, so the two variants can be told apart
    // by message.
    expect_message([&] { delete e.encode_to_unit_ciphertext(values, secret_key_, -1); },
                   "Encode Double Vector To Unit Ciphertext With Secret Key: the target level cannot be reached with "
                   "the current engine parameters.");
}

TEST_F(EncryptDecrypt, Refusals) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(3);
    // Both low keys are at level 1 and the plaintext and ciphertext at level 2, so each pairing
    // below fails by one level.
    std::unique_ptr<PublicKey> low_public_key(e.create_public_key(secret_key_, 1));
    std::unique_ptr<SecretKey> low_secret_key(e.create_secret_key(1));
    std::unique_ptr<Plaintext> plaintext(e.encode(values, 2));
    std::unique_ptr<Ciphertext> ct(e.encrypt(values, public_key_, 2));

    // Without a level the target is the engine's maximum, which a level 1 key cannot reach. The
    // message blames the keys; the next case, beyond the engine's own range, blames the engine
    // parameters.
    expect_message([&] { delete e.encrypt(values, low_public_key.get()); },
                   "Encrypt Double Vector: the target level cannot be reached with the provided keys.");
    expect_message([&] { delete e.encrypt(values, public_key_, e.max_level() + 1); },
                   "Encrypt Double Vector: the target level cannot be reached with the current engine parameters.");
    // Here the level is fixed by the plaintext, so the message compares 2 with the key's 1 instead
    // of naming a target.
    expect_message([&] { delete e.encrypt(plaintext.get(), low_public_key.get()); },
                   "Encrypt Plaintext: the level of the input plaintext is greater than that of the input public key.");
    expect_message([&] { delete e.encrypt(plaintext.get(), low_secret_key.get()); },
                   "Encrypt Plaintext With Secret Key: the level of the input plaintext is greater than that of the "
                   "input secret key.");
    expect_message([&] { delete e.decrypt_to_plaintext(ct.get(), low_secret_key.get()); },
                   "Decrypt To Plaintext: the level of the input ciphertext is greater than that of the input secret "
                   "key.");
    // A negative count is refused by the nested encoder before any value is read.
    expect_message([&] { delete e.encrypt(values.data(), public_key_, -1); },
                   "Encode Double Buffer: the given value count should not be negative.");
    // The level 1 given here is valid, which leaves the count as the only reason to refuse.
    expect_message([&] { delete e.encrypt(test::complex_ramp(2).data(), secret_key_, -5, 1); },
                   "Encode Complex Double Buffer: the given value count should not be negative.");
    // Joint decryption needs a multiparty engine and a multiparty ciphertext.
    expect_message([&] { delete e.individual_decrypt(ct.get(), secret_key_); },
                   "Individual Decrypt: the input ciphertext should be in multiparty state.");
    // Checked before the second engine appears, so it covers the refusals above, including those
    // raised in the nested encoder.
    expect_idle(e);

    // A ciphertext from another configuration.
    const auto other = engine_from_log_sizes(13, 1, "cpu", 4, false, false);
    std::unique_ptr<SecretKey> other_key(other->create_secret_key());
    // The engine's own ciphertext with another engine's key: the message names the key.
    expect_message([&] { e.decrypt(ct.get(), other_key.get()); },
                   "Decrypt To Double Vector: the input secret key is not compatible with this engine.");
    // The same two objects on the other engine, where the key is at home and the ciphertext is the
    // foreign one, so the message names the ciphertext.
    expect_message([&] { other->decrypt(ct.get(), other_key.get()); },
                   "Decrypt To Double Vector: the input ciphertext is not compatible with this engine.");
}

}  // namespace
}  // namespace ostrel::fhe
