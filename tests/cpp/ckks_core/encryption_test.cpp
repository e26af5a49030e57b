// link: ostrel_ckks_core
// Encryption and decryption of the engine core: round trips of real and complex vectors with the public
// and the secret key, the exact noise of a secret-key encryption, the flags of every result, three-
// polynomial decryption, and multiparty decryption by the shares of every party.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using test::centred_row;
using test::core13;
using test::core_for;
using test::max_abs_error;

// The bound the engine's vector encryptions meet: they encode unflagged, at the unrescaled scale of the
// level (2^80 and above for this preset), where the noise of a fresh encryption is negligible (about
// 2^-50 is observed).
constexpr double kFreshBound = 0x1p-20;
// At the rescaled scale 2^40 a public-key encryption's noise e0 + u e + e1 s decodes to far more: the
// binary mask u has mean 1/2, so its evaluation near the root 1 reaches about 2N / pi, and about 2^-19
// is observed at N = 2^14 (2^-30 with the secret key, whose noise is e alone). 2^-16 bounds both.
constexpr double kRescaledBound = 0x1p-16;

struct EncryptionCase {
    int log_n;
};

class RoundTrip : public ::testing::TestWithParam<EncryptionCase> {
protected:
    CKKSEngineCore& core() { return core_for(SchemePreset::P6, GetParam().log_n); }
    size_t slots() { return static_cast<size_t>(core().context().slot_count()); }
};

// Encode, encrypt with either key, decrypt and decode, at the top, a middle and the lowest level, for
// |x| <= 1.
TEST_P(RoundTrip, RealAndComplexVectors) {
    CKKSEngineCore& c = core();
    const int top = c.parameters().max_level();
    auto secret = c.create_secret_key(top);
    uint64_t seed = 10;
    for (int level : {top, top / 2, 0}) {
        auto public_key = c.create_public_key(*secret, level);
        for (bool rescaled : {false, true}) {
            const double bound = rescaled ? kRescaledBound : kFreshBound;
            const std::string where = "level " + std::to_string(level) + (rescaled ? " rescaled" : "");

            const auto reals = test::random_reals(slots(), 1.0, seed++);
            auto pt = c.encode(reals, level, false, rescaled);
            auto by_public = c.decrypt(*c.encrypt(*pt, *public_key), *secret);
            EXPECT_LE(max_abs_error(reals, c.decode(*by_public)), bound) << where;
            auto by_secret = c.decrypt(*c.encrypt_with_secret_key(*pt, *secret), *secret);
            EXPECT_LE(max_abs_error(reals, c.decode(*by_secret)), bound) << where;

            const auto complexes = test::random_complexes(slots(), std::sqrt(0.5), seed++);
            auto cpt = c.encode_complex(complexes, level, false, rescaled);
            auto cby_public = c.decrypt(*c.encrypt(*cpt, *public_key), *secret);
            EXPECT_LE(max_abs_error(complexes, c.decode_complex(*cby_public)), bound) << where;
            auto cby_secret = c.decrypt(*c.encrypt_with_secret_key(*cpt, *secret), *secret);
            EXPECT_LE(max_abs_error(complexes, c.decode_complex(*cby_secret)), bound) << where;
        }
    }
}

// log N 14 is the default ring of the preset; 13 keeps a second ring cheap.
INSTANTIATE_TEST_SUITE_P(Preset6, RoundTrip, ::testing::Values(EncryptionCase{13}, EncryptionCase{14}),
                         [](const auto& info) { return "LogN" + std::to_string(info.param.log_n); });

// A secret-key encryption decrypts to pt + e exactly: the difference is a Gaussian row, the same on every
// prime. A public-key encryption's difference is larger but still small against the moduli.
TEST(Encryption, DecryptionDiffersByTheNoise) {
    CKKSEngineCore& c = core13();
    const int level = c.parameters().max_level();
    auto secret = c.create_secret_key(level);
    auto public_key = c.create_public_key(*secret, level);
    auto pt = c.encode(test::random_reals(c.context().slot_count(), 1.0, 3), level, false, true);
    const int32_t id = pt->moduli_id();
    const int32_t rows = c.parameters().chain_count(id, false);

    const auto difference = [&](const UnitPlaintext& decrypted) {
        auto d = c.new_basis_polynomial(id);
        c.mont_sub_reduce(decrypted.polynomial(0), pt->polynomial(0), d.get(), id, rows);
        std::vector<std::vector<int64_t>> out;
        for (int32_t r = 0; r < rows; ++r) out.push_back(centred_row(c, d.get(), id, r));
        return out;
    };
    const auto magnitude = [](const std::vector<int64_t>& v) {
        int64_t m = 0;
        for (int64_t x : v) m = std::max<int64_t>(m, std::llabs(x));
        return m;
    };

    const auto secret_noise = difference(*c.decrypt(*c.encrypt_with_secret_key(*pt, *secret), *secret));
    EXPECT_LE(magnitude(secret_noise[0]), 31);
    EXPECT_GT(magnitude(secret_noise[0]), 0);
    for (int32_t r = 1; r < rows; ++r) EXPECT_EQ(secret_noise[r], secret_noise[0]) << r;

    // |e0 + u e + e1 s| <= 31 (1 + 2N) coefficient-wise.
    const auto public_noise = difference(*c.decrypt(*c.encrypt(*pt, *public_key), *secret));
    EXPECT_LE(magnitude(public_noise[0]), 31 * (1 + 2 * int64_t{c.context().coeff_count()}));
    for (int32_t r = 1; r < rows; ++r) EXPECT_EQ(public_noise[r], public_noise[0]) << r;
}

TEST(Encryption, ResultFlags) {
    CKKSEngineCore& c = core13();
    const int level = c.parameters().max_level();
    auto secret = c.create_secret_key(level);
    auto public_key = c.create_public_key(*secret, level);
    const auto values = test::random_complexes(c.context().slot_count(), 0.5, 4);
    auto pt = c.encode_complex(values, level, false, true);

    auto ct = c.encrypt(*pt, *public_key);
    EXPECT_EQ(ct->flags(), data_flag::complex | data_flag::rescaled);
    EXPECT_EQ(ct->moduli_id(), pt->moduli_id());
    EXPECT_EQ(ct->level(), level);
    EXPECT_EQ(ct->polynomial_count(), 2);
    EXPECT_EQ(c.encrypt_with_secret_key(*pt, *secret)->flags(), data_flag::complex | data_flag::rescaled);

    // Decryption keeps only the complex and rescaled bits.
    ct->set_flags(flags_or(ct->flags(), data_flag::multiplied | data_flag::multiparty));
    auto decrypted = c.decrypt(*ct, *secret);
    EXPECT_EQ(decrypted->flags(), data_flag::complex | data_flag::rescaled);
    EXPECT_EQ(decrypted->moduli_id(), ct->moduli_id());
    EXPECT_EQ(decrypted->level(), level);
}

// With c0' = c0 - c2 s^2 in NTT form, (c0', c1, c2) decrypts to exactly what (c0, c1) does.
TEST(Encryption, ThreePolynomialDecryption) {
    CKKSEngineCore& c = core13();
    const int level = c.parameters().max_level();
    auto secret = c.create_secret_key(level);
    auto pt = c.encode(test::random_reals(c.context().slot_count(), 1.0, 5), level, false, false);
    auto ct = c.encrypt_with_secret_key(*pt, *secret);
    const int32_t id = ct->moduli_id();
    const int32_t rows = c.parameters().chain_count(id, false);
    ResiduePolynomial* s = c.view_at(*secret, 0, id);

    auto three = c.new_unit_ciphertext(flags_or(ct->flags(), data_flag::ntt), id, 3);
    enter_ntt_form(c, ct->polynomial(0), three->polynomial(0), id, rows);
    enter_ntt_form(c, ct->polynomial(1), three->polynomial(1), id, rows);
    c.sample_uniform_residues(three->polynomial(2), id, false);
    auto c2_s2 = c.new_basis_polynomial(id);
    c.mont_mult(three->polynomial(2), s, c2_s2.get(), id, rows, 0, 0);
    c.mont_mult(c2_s2.get(), s, c2_s2.get(), id, rows, 0, 0);
    c.mont_sub_reduce(three->polynomial(0), c2_s2.get(), three->polynomial(0), id, rows);

    auto expected = c.decrypt(*ct, *secret);
    auto decrypted = c.decrypt_unrelinearized(*three, *secret);
    EXPECT_EQ(decrypted->flags(), 0);
    EXPECT_EQ(decrypted->moduli_id(), c.parameters().intt_moduli_id(id));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < c.context().coeff_count(); ++j)
            ASSERT_EQ(decrypted->polynomial(0)->row(r)[j], expected->polynomial(0)->row(r)[j]) << r << " " << j;
}

// Three parties with a joint public key; each decrypts its share, and the shares together decrypt.
class Multiparty : public ::testing::Test {
protected:
    static constexpr int kParties = 3;

    void SetUp() override {
        CKKSEngineCore& c = core();
        const int level = c.parameters().max_level();
        auto a = c.create_public_key_a(level);
        std::vector<std::unique_ptr<PublicKeyB>> shares;
        std::vector<const PublicKeyB*> share_list;
        for (int i = 0; i < kParties; ++i) {
            secrets_.push_back(c.create_secret_key(level));
            shares.push_back(c.create_public_key_b(*secrets_.back(), *a, level));
            share_list.push_back(shares.back().get());
        }
        joint_ = c.create_multiparty_public_key(share_list, *a, level);
    }

    static CKKSEngineCore& core() { return core_for(SchemePreset::P8, 14); }

    std::vector<std::unique_ptr<UnitDecryptedShare>> decrypt_shares(const UnitCiphertext& ct) {
        std::vector<std::unique_ptr<UnitDecryptedShare>> out;
        for (const auto& s : secrets_) out.push_back(core().individual_decrypt(ct, *s));
        return out;
    }

    static std::vector<const UnitDecryptedShare*> list(const std::vector<std::unique_ptr<UnitDecryptedShare>>& v) {
        std::vector<const UnitDecryptedShare*> out;
        for (const auto& x : v) out.push_back(x.get());
        return out;
    }

    std::vector<std::unique_ptr<SecretKey>> secrets_;
    std::unique_ptr<PublicKey> joint_;
};

// The smudging noise of every share is below 2^76 in magnitude, so three shares add at most 2^77.6 to
// the coefficients; decoding at the preset's scale 2^100 (squared for an unrescaled text, with the noise
// scaled by 2^100 alike) turns that into about 2^-15 per slot: 2^-12 bounds it.
TEST_F(Multiparty, SharesOfAllPartiesDecrypt) {
    CKKSEngineCore& c = core();
    const int level = c.parameters().max_level();
    for (bool rescaled : {true, false}) {
        const auto values = test::random_reals(c.context().slot_count(), 1.0, rescaled ? 21 : 22);
        auto pt = c.encode(values, level, false, rescaled);
        auto ct = c.encrypt(*pt, *joint_);
        EXPECT_EQ(ct->flags() & data_flag::multiparty, data_flag::multiparty);
        const auto shares = decrypt_shares(*ct);
        EXPECT_EQ(shares[0]->flags(), rescaled ? data_flag::rescaled : 0);
        EXPECT_EQ(shares[0]->moduli_id(), ct->moduli_id());
        auto decrypted = c.multiparty_decrypt(*ct, list(shares));
        EXPECT_EQ(decrypted->flags(), pt->flags());
        EXPECT_LE(max_abs_error(values, c.decode(*decrypted)), 0x1p-12) << (rescaled ? "rescaled" : "unrescaled");
    }
}

// Against the joint secret s = sum s_i, the combination is c0 + c1 s plus the shares' smudging noise,
// which for a rescaled text is below 3 (2^76 - 1) on every prime.
TEST_F(Multiparty, CombinationIsTheDecryptionPlusTheSmudgingNoise) {
    CKKSEngineCore& c = core();
    const int level = c.parameters().max_level();
    auto pt = c.encode(test::random_reals(c.context().slot_count(), 1.0, 23), level, false, true);
    auto ct = c.encrypt(*pt, *joint_);
    const int32_t id = ct->moduli_id();
    const int32_t rows = c.parameters().chain_count(id, false);

    auto joint_secret = c.new_secret_key(secrets_[0]->flags(), secrets_[0]->moduli_id(), 1);
    const int32_t secret_rows = joint_secret->row_count();
    c.copy_rows(secrets_[0]->polynomial(0), joint_secret->polynomial(0), secret_rows, 0, 0);
    for (int i = 1; i < kParties; ++i)
        c.mont_add_reduce(joint_secret->polynomial(0), secrets_[i]->polynomial(0), joint_secret->polynomial(0),
                          secrets_[i]->moduli_id(), secret_rows, 0, 0, 0);
    auto direct = c.decrypt(*ct, *joint_secret);
    auto combined = c.multiparty_decrypt(*ct, list(decrypt_shares(*ct)));

    // The noise is wider than one prime, so the per-prime differences are compared as one integer by
    // the decoder's own reconstruction: both texts decode within the noise of each other.
    auto d = c.new_basis_polynomial(id);
    c.mont_sub_reduce(combined->polynomial(0), direct->polynomial(0), d.get(), id, rows);
    auto difference = c.new_unit_plaintext(0, id, 1);
    c.copy_rows(d.get(), difference->polynomial(0), rows, 0, 0);
    auto prepared = c.prepare_decode(*difference);
    const double* coefficients = prepared.coefficients->data();
    const double bound = kParties * std::ldexp(1.0, 76);
    double largest = 0;
    for (int32_t k = 0; k < c.context().fft_length(); ++k) largest = std::max(largest, std::fabs(coefficients[k]));
    EXPECT_LE(largest, bound);
    // Uniform noise of this width is not small: it really is there.
    EXPECT_GT(largest, std::ldexp(1.0, 70));
}

}  // namespace
}  // namespace ostrel::fhe
