// Encryption and decryption of one unit of the CKKS engine core: with a public or the secret key, by the
// secret key for two- and three-polynomial ciphertexts, and multiparty decryption by shares. Texts are in
// coefficient form (three-polynomial ciphertexts in NTT form); keys in NTT form. Flat layouts only: the
// context refuses the compact presets.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/ckks/core/residue_forms.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

// A decryption keeps only the complex and rescaled bits of the ciphertext's flags.
DataFlags decrypted_flags(DataFlags flags) { return flags_and(flags, data_flag::complex | data_flag::rescaled); }

}  // namespace

std::unique_ptr<UnitCiphertext> CKKSEngineCore::encrypt(const UnitPlaintext& plaintext, const PublicKey& public_key) {
    const int32_t id = plaintext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    DataFlags flags = plaintext.flags();
    if (is_multiparty(public_key.flags()) != 0) flags_or_assign(flags, data_flag::multiparty);

    auto ciphertext = new_unit_ciphertext(flags, id, 2);
    auto e0 = sample_gaussian();
    auto e1 = sample_gaussian();
    auto u = sample_binary();
    auto error0 = new_basis_polynomial(id);
    auto error1 = new_basis_polynomial(id);
    ResiduePolynomial* c0 = polynomial_of(*ciphertext, 0);
    ResiduePolynomial* c1 = polynomial_of(*ciphertext, 1);

    tile_unsigned_reduce(e0.get(), error0.get(), id);
    tile_unsigned_reduce(e1.get(), error1.get(), id);
    mont_add_reduce(view(plaintext, 0), error0.get(), error0.get(), id, rows, 0, 0, 0);
    auto mask = new_basis_polynomial(id);
    tile_unsigned_reduce(u.get(), mask.get(), id);
    enter_ntt_form(*this, mask.get(), mask.get(), id, rows);
    mont_mult(mask.get(), view_at(public_key, 0, id), c0, id, rows, 0, 0);
    mont_mult(mask.get(), view_at(public_key, 1, id), c1, id, rows, 0, 0);
    leave_ntt_form(*this, c0, c0, id, rows);
    leave_ntt_form(*this, c1, c1, id, rows);
    release(std::move(mask));
    mont_add_reduce(c0, error0.get(), c0, id, rows, 0, 0, 0);
    mont_add_reduce(c1, error1.get(), c1, id, rows, 0, 0, 0);

    release(std::move(e0));
    release(std::move(e1));
    release(std::move(u));
    release(std::move(error0));
    release(std::move(error1));
    return ciphertext;
}

std::unique_ptr<UnitCiphertext> CKKSEngineCore::encrypt_with_secret_key(const UnitPlaintext& plaintext,
                                                                        const SecretKey& secret_key) {
    const int32_t id = plaintext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto ciphertext = new_unit_ciphertext(plaintext.flags(), id, 2);
    auto e = sample_gaussian();
    auto error = new_basis_polynomial(id);
    ResiduePolynomial* c0 = polynomial_of(*ciphertext, 0);
    ResiduePolynomial* c1 = polynomial_of(*ciphertext, 1);

    tile_unsigned_reduce(e.get(), error.get(), id);
    mont_add_reduce(view(plaintext, 0), error.get(), error.get(), id, rows, 0, 0, 0);
    // a is uniform, so its draw serves directly as the NTT form of the mask.
    sample_uniform_residues(c1, id, false);
    mont_mult(c1, view_at(secret_key, 0, id), c0, id, rows, 0, 0);
    leave_ntt_form(*this, c0, c0, id, rows);
    leave_ntt_form(*this, c1, c1, id, rows);
    mont_sub_reduce(error.get(), c0, c0, id, rows);

    release(std::move(e));
    release(std::move(error));
    return ciphertext;
}

std::unique_ptr<UnitPlaintext> CKKSEngineCore::decrypt(const UnitCiphertext& ciphertext, const SecretKey& secret_key) {
    const int32_t id = ciphertext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto plaintext = new_unit_plaintext(decrypted_flags(ciphertext.flags()), id, 1);
    ResiduePolynomial* m = polynomial_of(*plaintext, 0);
    enter_ntt_form(*this, view(ciphertext, 1), m, id, rows);
    mont_mult(m, view_at(secret_key, 0, id), m, id, rows, 0, 0);
    leave_ntt_form(*this, m, m, id, rows);
    mont_add_reduce(view(ciphertext, 0), m, m, id, rows, 0, 0, 0);
    return plaintext;
}

std::unique_ptr<UnitPlaintext> CKKSEngineCore::decrypt_unrelinearized(const UnitCiphertext& ciphertext,
                                                                      const SecretKey& secret_key) {
    const int32_t id = ciphertext.moduli_id();
    const int32_t coefficient_id = parameters_.intt_moduli_id(id);
    // Only the level rows reach the plaintext, whatever rows the ciphertext carries.
    const int32_t rows = parameters_.chain_count(id, false);
    auto plaintext = new_unit_plaintext(decrypted_flags(ciphertext.flags()), coefficient_id, 1);
    auto t1 = new_basis_polynomial(id);
    auto t2 = new_basis_polynomial(id);
    auto s2 = new_basis_polynomial(id);
    ResiduePolynomial* s = view_at(secret_key, 0, id);
    ResiduePolynomial* m = polynomial_of(*plaintext, 0);

    mont_mult(s, s, s2.get(), id, rows, 0, 0);
    mont_mult(view(ciphertext, 1), s, m, id, rows, 0, 0);
    leave_ntt_form(*this, m, m, id, rows);
    leave_ntt_form(*this, view(ciphertext, 0), t1.get(), id, rows);
    mont_add_reduce(t1.get(), m, m, id, rows, 0, 0, 0);
    mont_mult(view(ciphertext, 2), s2.get(), t2.get(), id, rows, 0, 0);
    leave_ntt_form(*this, t2.get(), t2.get(), id, rows);
    mont_add_reduce(m, t2.get(), m, id, rows, 0, 0, 0);

    release(std::move(t1));
    release(std::move(t2));
    release(std::move(s2));
    return plaintext;
}

std::unique_ptr<UnitPlaintext> CKKSEngineCore::multiparty_decrypt(const UnitCiphertext& ciphertext,
                                                                  const std::vector<const UnitDecryptedShare*>& shares) {
    const int32_t id = ciphertext.moduli_id();
    // Plaintext and shares hold the level rows only, whatever rows the ciphertext carries.
    const int32_t rows = parameters_.chain_count(id, false);
    auto plaintext = new_unit_plaintext(decrypted_flags(ciphertext.flags()), id, 1);
    ResiduePolynomial* m = polynomial_of(*plaintext, 0);
    copy_rows(view_at(*shares.front(), 0, id), m, rows, 0, 0);
    for (size_t i = 1; i < shares.size(); ++i) mont_add_reduce(m, view_at(*shares[i], 0, id), m, id, rows, 0, 0, 0);
    mont_add_reduce(m, view(ciphertext, 0), m, id, rows, 0, 0, 0);
    return plaintext;
}

std::unique_ptr<UnitDecryptedShare> CKKSEngineCore::individual_decrypt(const UnitCiphertext& ciphertext,
                                                                       const SecretKey& secret_key) {
    const int32_t id = ciphertext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto share = new_unit_decrypted_share(decrypted_flags(ciphertext.flags()), id, 1);
    ResiduePolynomial* d = polynomial_of(*share, 0);
    enter_ntt_form(*this, view(ciphertext, 1), d, id, rows);
    mont_mult(d, view_at(secret_key, 0, id), d, id, rows, 0, 0);
    leave_ntt_form(*this, d, d, id, rows);

    // Smudging noise: a 76-bit signed value per coefficient from two 63-bit draws, so that the shares
    // reveal nothing of the parties' secrets beyond the decrypted value.
    auto noise = new_basis_polynomial(id);
    auto high = sample_uniform_polynomial(uint64_t{1} << 63, 0);
    auto low = sample_uniform_polynomial(uint64_t{1} << 63, 0);
    concatenate_tile_unsigned(high.get(), low.get(), noise.get(), id);
    reduce_2q_to_q(noise.get(), noise.get(), id);
    if (is_rescaled(ciphertext.flags()) == 0) {
        // An unrescaled text carries the square of the scale; the noise grows with it.
        auto factor = context_.noise_scale_multiplier(id);
        mont_enter(noise.get(), noise.get(), factor->values(is_gpu_), id, 0, rows, 0, 0);
        release(std::move(factor));
    }
    mont_add_reduce(d, noise.get(), d, id, rows, 0, 0, 0);

    release(std::move(noise));
    release(std::move(high));
    release(std::move(low));
    return share;
}

}  // namespace ostrel::fhe
