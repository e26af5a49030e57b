// Encryption and decryption of one unit of the CKKS engine core: with a public or the secret key, by the
// secret key for two- and three-polynomial ciphertexts, and multiparty decryption by shares. Texts are in
// coefficient form (three-polynomial ciphertexts in NTT form); keys in NTT form. Under the compact
// layouts the products with a key are formed in the NTT form of the text's key basis and brought back
// by a mod down.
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

// A compact text basis with its row count, its key basis and that basis in NTT form.
struct KeyBases {
    int32_t text_basis;
    int32_t rows;
    int32_t key_basis;
    int32_t key_ntt_basis;
};

KeyBases key_bases(const CKKSParameters& parameters, int32_t text_basis) {
    const int32_t key_basis = parameters.key_moduli_id(text_basis);
    return {text_basis, parameters.chain_count(text_basis, false), key_basis, parameters.ntt_moduli_id(key_basis)};
}

// NTT-form x (the key NTT basis) back to coefficient form in the key basis, then down to the text basis,
// in x's own storage; returns the view at the text basis.
ResiduePolynomial* key_product_to_text(CKKSEngineCore& core, ResiduePolynomial* x, const KeyBases& bases,
                                       int32_t text_basis) {
    ResiduePolynomial* coefficients = core.view_at(x, bases.key_basis);
    core.intt_polynomial(core.view_at(x, bases.key_ntt_basis), coefficients, bases.key_basis);
    ResiduePolynomial* text = core.view_at(x, text_basis);
    core.mod_down_polynomial(coefficients, text);
    return text;
}

std::unique_ptr<UnitCiphertext> encrypt_compact(CKKSEngineCore& core, const UnitPlaintext& plaintext,
                                                const PublicKey& public_key, DataFlags flags) {
    const CKKSParameters& parameters = core.parameters();
    const KeyBases bases = key_bases(parameters, plaintext.moduli_id());
    const auto [text_basis, rows, key_basis, key_ntt_basis] = bases;
    auto ciphertext = core.scratch(core.new_unit_ciphertext(flags, text_basis, 2));
    auto e0 = core.scratch(core.sample_gaussian());
    auto e1 = core.scratch(core.sample_gaussian());
    auto u = core.scratch(core.sample_binary());
    auto error0 = core.scratch(core.new_basis_polynomial(text_basis));
    auto error1 = core.scratch(core.new_basis_polynomial(text_basis));
    ResiduePolynomial* E0 = core.view_at(error0.get(), text_basis);
    ResiduePolynomial* E1 = core.view_at(error1.get(), text_basis);
    core.tile_unsigned_reduce(e0.get(), E0, text_basis);
    core.tile_unsigned_reduce(e1.get(), E1, text_basis);
    core.mont_add_reduce(core.view(plaintext, 0), E0, E0, text_basis, rows, 0, 0, 0);

    // u enters NTT form through the key basis, where the power-of-two row holds its residue.
    auto w = core.scratch(core.new_basis_polynomial(text_basis));
    ResiduePolynomial* lifted = core.view_at(w.get(), key_basis);
    core.tile_unsigned(u.get(), lifted, key_basis, 0, parameters.chain_count(key_basis, false), 0, 0);
    ResiduePolynomial* U = core.view_at(w.get(), key_ntt_basis);
    core.ntt_polynomial(lifted, U, key_ntt_basis);

    const int32_t key_rows = parameters.chain_count(key_ntt_basis, false);
    for (int32_t i = 0; i < 2; ++i) {
        ResiduePolynomial* c = core.view_at(*ciphertext, i, key_ntt_basis);
        core.mont_mult(U, core.view_at(public_key, i, key_ntt_basis), c, key_ntt_basis, key_rows, 0, 0);
        ResiduePolynomial* text = key_product_to_text(core, c, bases, text_basis);
        core.mont_add_reduce(text, i == 0 ? E0 : E1, text, text_basis, rows, 0, 0, 0);
    }
    // The products with the key were formed in the ciphertext's own rows of wider bases: exact
    // products over the extension primes would give u (and so the message) away.
    core.clear_rows_outside_basis(*ciphertext);
    return ciphertext.take();
}

std::unique_ptr<UnitCiphertext> encrypt_with_secret_key_compact(CKKSEngineCore& core, const UnitPlaintext& plaintext,
                                                                const SecretKey& secret_key) {
    const CKKSParameters& parameters = core.parameters();
    const KeyBases bases = key_bases(parameters, plaintext.moduli_id());
    const auto [text_basis, rows, key_basis, key_ntt_basis] = bases;
    auto ciphertext = core.scratch(core.new_unit_ciphertext(plaintext.flags(), text_basis, 2));
    auto e = core.scratch(core.sample_gaussian());
    auto error = core.scratch(core.new_basis_polynomial(text_basis));
    ResiduePolynomial* E = core.view_at(error.get(), text_basis);
    core.tile_unsigned_reduce(e.get(), E, text_basis);
    core.mont_add_reduce(core.view(plaintext, 0), E, E, text_basis, rows, 0, 0, 0);

    ResiduePolynomial* a = core.view_at(*ciphertext, 1, key_basis);
    core.sample_uniform_residues(a, key_basis, false);
    ResiduePolynomial* A = core.view_at(*ciphertext, 1, key_ntt_basis);
    core.ntt_polynomial(a, A, key_ntt_basis);
    ResiduePolynomial* c0 = core.view_at(*ciphertext, 0, key_ntt_basis);
    core.mont_mult(A, core.view_at(secret_key, 0, key_ntt_basis), c0, key_ntt_basis,
                   parameters.chain_count(key_ntt_basis, false), 0, 0);
    ResiduePolynomial* product = key_product_to_text(core, c0, bases, text_basis);
    key_product_to_text(core, A, bases, text_basis);
    core.mont_sub_reduce(E, product, product, text_basis, rows);
    // The extension rows hold a s exactly, from which s would follow.
    core.clear_rows_outside_basis(*ciphertext);
    return ciphertext.take();
}

std::unique_ptr<UnitPlaintext> decrypt_compact(CKKSEngineCore& core, const UnitCiphertext& ciphertext,
                                               const SecretKey& secret_key) {
    const CKKSParameters& parameters = core.parameters();
    const KeyBases bases = key_bases(parameters, ciphertext.moduli_id());
    const auto [text_basis, rows, key_basis, key_ntt_basis] = bases;
    auto plaintext = core.scratch(core.new_unit_plaintext(decrypted_flags(ciphertext.flags()), text_basis, 1));
    ResiduePolynomial* p = CKKSEngineCore::polynomial_of(*plaintext, 0);
    ResiduePolynomial* raised = core.view_at(p, key_basis);
    core.mod_up_polynomial(core.view(ciphertext, 1), raised);
    ResiduePolynomial* P = core.view_at(p, key_ntt_basis);
    core.ntt_polynomial(raised, P, key_ntt_basis);
    core.mont_mult(P, core.view_at(secret_key, 0, key_ntt_basis), P, key_ntt_basis,
                   parameters.chain_count(key_ntt_basis, false), 0, 0);
    ResiduePolynomial* text = key_product_to_text(core, P, bases, text_basis);
    core.mont_add_reduce(core.view(ciphertext, 0), text, text, text_basis, rows, 0, 0, 0);
    // The extension rows hold c1 s exactly, from which s would follow.
    core.clear_rows_outside_basis(*plaintext);
    return plaintext.take();
}

// c0 + c1 s + c2 s^2 for an NTT-form three-polynomial ciphertext: c1 and c2 leave NTT form, are raised
// to the key basis and enter its NTT form for their products, which come back by a mod down. Scratch
// rows are allocated at the coefficient basis, whose rows hold each of its forms.
std::unique_ptr<UnitPlaintext> decrypt_unrelinearized_compact(CKKSEngineCore& core, const UnitCiphertext& ciphertext,
                                                              const SecretKey& secret_key) {
    const CKKSParameters& parameters = core.parameters();
    const KeyBases bases = key_bases(parameters, parameters.intt_moduli_id(ciphertext.moduli_id()));
    const auto [coefficient_basis, rows, key_basis, key_ntt_basis] = bases;
    const int32_t key_rows = parameters.chain_count(key_ntt_basis, false);
    auto plaintext = core.scratch(core.new_unit_plaintext(decrypted_flags(ciphertext.flags()), coefficient_basis, 1));
    ResiduePolynomial* p = CKKSEngineCore::polynomial_of(*plaintext, 0);
    ResiduePolynomial* s = core.view_at(secret_key, 0, key_ntt_basis);
    auto square = core.scratch(core.new_basis_polynomial(coefficient_basis));
    ResiduePolynomial* s2 = core.view_at(square.get(), key_ntt_basis);
    core.mont_mult(s, s, s2, key_ntt_basis, key_rows, 0, 0);
    // The square's extension rows grew: back to the power-of-two residues before the next product.
    core.reduce_polynomial(s2, key_ntt_basis);

    // c_i (i = 1, 2) times its key factor into `out`, back at the text basis; returns that view.
    auto times_key = [&](int32_t i, const ResiduePolynomial* factor, ResiduePolynomial* out) {
        ResiduePolynomial* coefficients = core.view_at(out, coefficient_basis);
        core.intt_polynomial(core.view(ciphertext, i), coefficients, coefficient_basis);
        ResiduePolynomial* raised = core.view_at(out, key_basis);
        core.mod_up_polynomial(coefficients, raised);
        ResiduePolynomial* transformed = core.view_at(out, key_ntt_basis);
        core.ntt_polynomial(raised, transformed, key_ntt_basis);
        core.mont_mult(transformed, factor, transformed, key_ntt_basis, key_rows, 0, 0);
        return key_product_to_text(core, transformed, bases, coefficient_basis);
    };
    ResiduePolynomial* text = times_key(1, s, p);
    auto first = core.scratch(core.new_basis_polynomial(coefficient_basis));
    ResiduePolynomial* c0 = core.view_at(first.get(), coefficient_basis);
    core.intt_polynomial(core.view(ciphertext, 0), c0, coefficient_basis);
    core.mont_add_reduce(c0, text, text, coefficient_basis, rows, 0, 0, 0);
    auto second = core.scratch(core.new_basis_polynomial(coefficient_basis));
    ResiduePolynomial* c2 = times_key(2, s2, second.get());
    core.mont_add_reduce(text, c2, text, coefficient_basis, rows, 0, 0, 0);
    // The extension rows hold the products with s and s^2 exactly.
    core.clear_rows_outside_basis(*plaintext);
    return plaintext.take();
}

}  // namespace

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::encrypt(const UnitPlaintext& plaintext, const PublicKey& public_key) {
    const int32_t id = plaintext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    DataFlags flags = plaintext.flags();
    if (is_multiparty(public_key.flags()) != 0) flags_or_assign(flags, data_flag::multiparty);
    if (parameters_.compact()) return encrypt_compact(*this, plaintext, public_key, flags);

    auto ciphertext = scratch(new_unit_ciphertext(flags, id, 2));
    auto e0 = scratch(sample_gaussian());
    auto e1 = scratch(sample_gaussian());
    auto u = scratch(sample_binary());
    auto error0 = scratch(new_basis_polynomial(id));
    auto error1 = scratch(new_basis_polynomial(id));
    ResiduePolynomial* c0 = polynomial_of(*ciphertext, 0);
    ResiduePolynomial* c1 = polynomial_of(*ciphertext, 1);

    tile_unsigned_reduce(e0.get(), error0.get(), id);
    tile_unsigned_reduce(e1.get(), error1.get(), id);
    mont_add_reduce(view(plaintext, 0), error0.get(), error0.get(), id, rows, 0, 0, 0);
    auto mask = scratch(new_basis_polynomial(id));
    tile_unsigned_reduce(u.get(), mask.get(), id);
    enter_ntt_form(*this, mask.get(), mask.get(), id, rows);
    mont_mult(mask.get(), view_at(public_key, 0, id), c0, id, rows, 0, 0);
    mont_mult(mask.get(), view_at(public_key, 1, id), c1, id, rows, 0, 0);
    // The errors join each product as it leaves NTT form (a sum: the same words in either order).
    from_ntt_form(c0, error0.get(), c0, id, rows);
    from_ntt_form(c1, error1.get(), c1, id, rows);
    return ciphertext.take();
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::encrypt_with_secret_key(const UnitPlaintext& plaintext,
                                                                       const SecretKey& secret_key) {
    if (parameters_.compact()) return encrypt_with_secret_key_compact(*this, plaintext, secret_key);
    const int32_t id = plaintext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto ciphertext = scratch(new_unit_ciphertext(plaintext.flags(), id, 2));
    auto e = scratch(sample_gaussian());
    auto error = scratch(new_basis_polynomial(id));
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
    return ciphertext.take();
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::decrypt(const UnitCiphertext& ciphertext, const SecretKey& secret_key) {
    if (parameters_.compact()) return decrypt_compact(*this, ciphertext, secret_key);
    const int32_t id = ciphertext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto plaintext = scratch(new_unit_plaintext(decrypted_flags(ciphertext.flags()), id, 1));
    ResiduePolynomial* m = polynomial_of(*plaintext, 0);
    to_ntt_form(view(ciphertext, 1), view_at(secret_key, 0, id), m, id, rows);
    from_ntt_form(m, view(ciphertext, 0), m, id, rows);
    return plaintext.take();
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::decrypt_unrelinearized(const UnitCiphertext& ciphertext,
                                                                     const SecretKey& secret_key) {
    if (parameters_.compact()) return decrypt_unrelinearized_compact(*this, ciphertext, secret_key);
    const int32_t id = ciphertext.moduli_id();
    const int32_t coefficient_id = parameters_.intt_moduli_id(id);
    // Only the level rows reach the plaintext, whatever rows the ciphertext carries.
    const int32_t rows = parameters_.chain_count(id, false);
    auto plaintext = scratch(new_unit_plaintext(decrypted_flags(ciphertext.flags()), coefficient_id, 1));
    auto t1 = scratch(new_basis_polynomial(id));
    auto t2 = scratch(new_basis_polynomial(id));
    auto s2 = scratch(new_basis_polynomial(id));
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
    return plaintext.take();
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::multiparty_decrypt(const UnitCiphertext& ciphertext,
                                                                 const std::vector<const UnitDecryptedShare*>& shares) {
    const int32_t id = ciphertext.moduli_id();
    // Plaintext and shares hold the level rows only, whatever rows the ciphertext carries.
    const int32_t rows = parameters_.chain_count(id, false);
    auto plaintext = scratch(new_unit_plaintext(decrypted_flags(ciphertext.flags()), id, 1));
    ResiduePolynomial* m = polynomial_of(*plaintext, 0);
    copy_rows(view_at(*shares.front(), 0, id), m, rows, 0, 0);
    for (size_t i = 1; i < shares.size(); ++i) mont_add_reduce(m, view_at(*shares[i], 0, id), m, id, rows, 0, 0, 0);
    mont_add_reduce(m, view(ciphertext, 0), m, id, rows, 0, 0, 0);
    return plaintext.take();
}

std::unique_ptr<UnitDecryptedShare> CKKSCoreTexts::individual_decrypt(const UnitCiphertext& ciphertext,
                                                                      const SecretKey& secret_key) {
    const int32_t id = ciphertext.moduli_id();
    const int32_t rows = parameters_.chain_count(id, false);
    auto share = scratch(new_unit_decrypted_share(decrypted_flags(ciphertext.flags()), id, 1));
    ResiduePolynomial* d = polynomial_of(*share, 0);
    enter_ntt_form(*this, view(ciphertext, 1), d, id, rows);
    mont_mult(d, view_at(secret_key, 0, id), d, id, rows, 0, 0);
    leave_ntt_form(*this, d, d, id, rows);

    // Smudging noise: a 76-bit signed value per coefficient from two 63-bit draws, so that the shares
    // reveal nothing of the parties' secrets beyond the decrypted value.
    auto noise = scratch(new_basis_polynomial(id));
    auto high = scratch(sample_uniform_polynomial(uint64_t{1} << 63, 0));
    auto low = scratch(sample_uniform_polynomial(uint64_t{1} << 63, 0));
    concatenate_tile_unsigned(high.get(), low.get(), noise.get(), id);
    reduce_2q_to_q(noise.get(), noise.get(), id);
    if (is_rescaled(ciphertext.flags()) == 0) {
        // An unrescaled text carries the square of the scale; the noise grows with it.
        auto factor = scratch(context_.noise_scale_multiplier(id));
        mont_enter(noise.get(), noise.get(), multiplier_values(*factor), id, 0, rows, 0, 0);
    }
    mont_add_reduce(d, noise.get(), d, id, rows, 0, 0, 0);
    return share.take();
}

}  // namespace ostrel::fhe
