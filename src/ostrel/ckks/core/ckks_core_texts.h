// CKKSCoreTexts: the operations of the CKKS core (ckks_engine_core.h) on keys and texts that need no key
// switching: key generation, encryption and decryption, arithmetic, additions, rescale and level
// changes, transform form and automorphisms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_core_codec.h"

namespace ostrel::fhe {

class CKKSCoreTexts : public CKKSCoreCodec {
public:
    // ---- Key generation ----
    // Sampling: new rows of N signed integers (or the given polynomial filled with residues).
    // offset + floor(bound X / 2^128) per value, X uniform 128-bit.
    std::unique_ptr<Polynomial> sample_uniform_polynomial(uint64_t bound, int64_t offset);
    std::unique_ptr<Polynomial> sample_binary();   // {0, 1}
    std::unique_ptr<Polynomial> sample_ternary();  // {-1, 0, 1}
    // Row i < chain_count(id, extended) of `polynomial` uniform in [0, q_i).
    void sample_uniform_residues(ResiduePolynomial* polynomial, int32_t id, bool extended);
    // h + 1 values uniform in [0, N), in a row long enough to hold them.
    std::unique_ptr<Polynomial> sample_positions(int32_t h);
    // Exactly h nonzero coefficients, each -1 or +1 (1 <= h <= N).
    std::unique_ptr<Polynomial> sample_sparse_ternary(int32_t h);
    // Discrete Gaussian of standard deviation 3.2, magnitude at most 31.
    std::unique_ptr<Polynomial> sample_gaussian();

    // Keys in NTT form. Secret keys hold the special-prime rows (flags 0x22; 0x2A sparse).
    std::unique_ptr<SecretKey> create_secret_key(int32_t level);
    // From N given coefficients, each in (-q, q) for every prime q of the key basis.
    std::unique_ptr<SecretKey> create_custom_secret_key(const int64_t* values, int32_t level);
    // Throws std::runtime_error "Create Sparse Secret Key: the given hamming weight is bigger than the
    // coefficient count." for h > N, and "Create Sparse Secret Key: the given hamming weight must be at
    // least 1." for h < 1.
    std::unique_ptr<SecretKey> create_sparse_secret_key(int32_t h, int32_t level);
    // (b, a) = (e - a s, a) at the level basis; compact layouts: formed in the full key basis and stored
    // in the rows of its NTT form (the slim basis), without the special primes.
    std::unique_ptr<PublicKey> create_public_key(const SecretKey& secret_key, int32_t level);
    // Multiparty: the shared a (with the special-prime rows), one party's b_i = e_i - a s_i, and the joint
    // key (sum of the b_i, a), flagged multiparty. `shares` is not empty.
    std::unique_ptr<PublicKeyA> create_public_key_a(int32_t level);
    std::unique_ptr<PublicKeyB> create_public_key_b(const SecretKey& secret_key, const PublicKeyA& a, int32_t level);
    std::unique_ptr<PublicKey> create_multiparty_public_key(const std::vector<const PublicKeyB*>& shares,
                                                            const PublicKeyA& a, int32_t level);

    // ---- Encryption and decryption ----
    // Texts in coefficient form, at the plaintext's or ciphertext's moduli id. Decryption results keep the
    // complex and rescaled bits of the ciphertext's flags.
    // (u p0 + e0 + pt, u p1 + e1), multiparty when the key is.
    std::unique_ptr<UnitCiphertext> encrypt(const UnitPlaintext& plaintext, const PublicKey& public_key);
    // (pt + e - a s, a).
    std::unique_ptr<UnitCiphertext> encrypt_with_secret_key(const UnitPlaintext& plaintext,
                                                            const SecretKey& secret_key);
    // c0 + c1 s, for a two-polynomial ciphertext.
    std::unique_ptr<UnitPlaintext> decrypt(const UnitCiphertext& ciphertext, const SecretKey& secret_key);
    // c0 + the sum of every party's share; `shares` is not empty.
    std::unique_ptr<UnitPlaintext> multiparty_decrypt(const UnitCiphertext& ciphertext,
                                                      const std::vector<const UnitDecryptedShare*>& shares);
    // c0 + c1 s + c2 s^2, for a three-polynomial ciphertext in NTT form; the plaintext is in the
    // coefficient-form basis of the ciphertext's.
    std::unique_ptr<UnitPlaintext> decrypt_unrelinearized(const UnitCiphertext& ciphertext,
                                                          const SecretKey& secret_key);
    // One party's share c1 s_i + E_i, with smudging noise E_i uniform in [-(2^76 - 1), 2^76 - 1], times
    // 2^100 for a ciphertext not flagged rescaled.
    std::unique_ptr<UnitDecryptedShare> individual_decrypt(const UnitCiphertext& ciphertext,
                                                           const SecretKey& secret_key);

    // ---- Ciphertext arithmetic ----
    // Operands are aligned by the caller (same moduli id, form and rescaled state); nothing is checked.
    // Results are new texts owned by the caller; the in-place forms update their ciphertext operand.
    // Products take NTT-form operands and keep NTT form; the product of two texts of level l is an
    // unrescaled text of level l - 1 in the same basis.
    std::unique_ptr<UnitCiphertext> multiply(const UnitCiphertext& a, const UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> square(const UnitCiphertext& a);
    // Every polynomial of c times the plaintext; the rescaled bit survives only with keep_rescaled.
    std::unique_ptr<UnitCiphertext> multiply_plaintext(const UnitCiphertext& c, const UnitPlaintext& p,
                                                       bool keep_rescaled);
    // sum += c x p (NTT form, c at sum's basis) without storing the product: the sum stays lazy, in
    // [0, 2q), until reduce_sum brings it to the words that a product and in-place additions leave.
    void multiply_plaintext_accumulate(UnitCiphertext& sum, const UnitCiphertext& c, const UnitPlaintext& p);
    void reduce_sum(UnitCiphertext& sum);
    // Every polynomial of c times the light plaintext's integers, unscaled.
    std::unique_ptr<UnitCiphertext> multiply_light_plaintext(const UnitCiphertext& c, const UnitLightPlaintext& l);
    // c times round(value x the rescaled scale of c's level): an unrescaled text one level lower. An
    // unrescaled c is rescaled at once, dropping the top prime(s).
    std::unique_ptr<UnitCiphertext> multiply_double_scalar(const UnitCiphertext& c, double value);
    // The sum of terms[k] times values[k] as multiply_double_scalar makes each, for terms of one
    // level, basis, rescaled state and polynomial count under a flat layout: the products share
    // their scale, so they are summed before the one rescale the sum needs.
    std::unique_ptr<UnitCiphertext> multiply_double_scalars_and_add(const std::vector<const UnitCiphertext*>& terms,
                                                                    const std::vector<double>& values);
    // c times k (taken unsigned) in either form; level, flags and id stay.
    std::unique_ptr<UnitCiphertext> multiply_integer_scalar(const UnitCiphertext& c, uint64_t k);
    // Differences reduced to [0, q); a negation gives q - x (a zero becomes q).
    std::unique_ptr<UnitCiphertext> subtract(const UnitCiphertext& a, const UnitCiphertext& b);
    // (a0 - b0, a1 - b1, a2) for a three-polynomial a; (a0 - b0, a1 - b1, -b2) for a three-polynomial b.
    std::unique_ptr<UnitCiphertext> subtract_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> subtract_from_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b);
    // (c0 - p0, c1, ...) and (p0 - c0, -c1, ...), with c's flags (complex also when p is) and id.
    std::unique_ptr<UnitCiphertext> subtract_plaintext(const UnitCiphertext& c, const UnitPlaintext& p);
    std::unique_ptr<UnitCiphertext> subtract_from_plaintext(const UnitPlaintext& p, const UnitCiphertext& c);
    std::unique_ptr<UnitCiphertext> subtract_light_plaintext(const UnitCiphertext& c, const UnitLightPlaintext& l);
    std::unique_ptr<UnitCiphertext> subtract_from_light_plaintext(const UnitLightPlaintext& l, const UnitCiphertext& c);
    void subtract_in_place(UnitCiphertext& a, const UnitCiphertext& b);
    void subtract_plaintext_in_place(UnitCiphertext& c, const UnitPlaintext& p);
    void subtract_from_plaintext_in_place(const UnitPlaintext& p, UnitCiphertext& c);
    void subtract_light_plaintext_in_place(UnitCiphertext& c, const UnitLightPlaintext& l);
    void subtract_from_light_plaintext_in_place(const UnitLightPlaintext& l, UnitCiphertext& c);
    // The light plaintext's integers as residues of c's basis in c's form, times the integer ratio of
    // the unrescaled to the rescaled scale of c's level when c is not rescaled; written into
    // `destination` (a polynomial of c's basis).
    void light_to_text_polynomial(const UnitCiphertext& c, const UnitLightPlaintext& l, ResiduePolynomial* destination);

    // ---- Unit additions and copies ----
    // Sums reduced to [0, q). Results take the flags of A | B for two ciphertexts and A's flags with a
    // plaintext (complex also when the plaintext is), and A's moduli id and polynomial count. In place,
    // A's flags stay but for the complex bit, which it takes from either operand.
    std::unique_ptr<UnitCiphertext> add(const UnitCiphertext& a, const UnitCiphertext& b);
    // (a0 + b0, a1 + b1, a2) for a three-polynomial a and a two-polynomial b.
    std::unique_ptr<UnitCiphertext> add_unrelinearized(const UnitCiphertext& a, const UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> add_plaintext(const UnitCiphertext& a, const UnitPlaintext& p);
    std::unique_ptr<UnitCiphertext> add_light_plaintext(const UnitCiphertext& a, const UnitLightPlaintext& l);
    // value at the scale of A's level added to coefficient 0 of each row (coefficient form) or to every
    // value (NTT form) of polynomial 0.
    std::unique_ptr<UnitCiphertext> add_double_scalar(const UnitCiphertext& a, double value);
    void add_plaintext_in_place(UnitCiphertext& a, const UnitPlaintext& p);
    void add_light_plaintext_in_place(UnitCiphertext& a, const UnitLightPlaintext& l);
    void add_in_place(UnitCiphertext& a, const UnitCiphertext& b);
    // acc += c x p, both NTT form in acc's basis, without a product text: the sums of diagonal products of
    // the plain-matrix product (matrix_products.cpp).
    void multiply_plaintext_add(UnitCiphertext& acc, const UnitCiphertext& c, const UnitPlaintext& p);
    std::unique_ptr<UnitCiphertext> clone_ciphertext(const UnitCiphertext& a);
    std::unique_ptr<UnitPlaintext> clone_plaintext(const UnitPlaintext& p);
    std::unique_ptr<UnitLightPlaintext> clone_light_plaintext(const UnitLightPlaintext& l);

    // ---- Rescale and level changes ----
    // A rescale divides by the top prime (two primes under multiparty presets) with rounding and keeps
    // the level number: the result is flagged rescaled in the basis of level l - 1. NTT-form ciphertexts
    // are rescaled through coefficient form and come back in NTT form.
    std::unique_ptr<UnitCiphertext> rescale(const UnitCiphertext& c);
    std::unique_ptr<UnitPlaintext> rescale_plaintext(const UnitPlaintext& p);
    // The same for a product waiting for its rescale: the multiplied bit goes, the rescaled bit stays.
    std::unique_ptr<UnitCiphertext> rescale_multiplied(const UnitCiphertext& c);
    // y := round(x / removed prime(s)) from basis `source_id` into the next basis, rows with the special
    // primes when `extended`; x is read at `source_id`, y written from its row 0.
    void rescale_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    void rescale_drop_prime(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    void rescale_drop_two_primes(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    // Compact layouts: a rescale walks CKKSParameters::rescale_steps of the source; each step divides
    // by one prime (drop_prime_flex), divides by a power of two or multiplies by one, from the source basis
    // to the target basis.
    void rescale_compact(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_id, bool extended);
    void rescale_drop_prime_flex(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                 int32_t target_basis, bool extended);
    void rescale_divide_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                     int32_t target_basis, bool extended);
    void rescale_multiply_power_of_two(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t source_basis,
                                       int32_t target_basis, bool extended);

    // The kind of a Flex level down by the signed difference l of the power-of-two exponents of the
    // source and target bases: 1 (0 .. 39), 3 (above 39), 4 (-20 .. -1), 5 (below -20).
    static int32_t flex_level_down_kind(int32_t l);
    // A rescaled text of level b to an unrescaled text of level a < b: the dropped rows are not read and
    // the values are multiplied by round(U(a) / S(b)).
    std::unique_ptr<UnitCiphertext> level_down(const UnitCiphertext& x, int32_t target_level);
    std::unique_ptr<UnitPlaintext> level_down_plaintext(const UnitPlaintext& x, int32_t target_level);
    // An unrescaled coefficient-form text of level b to an unrescaled text of level a < b.
    std::unique_ptr<UnitCiphertext> level_down_unrescaled(const UnitCiphertext& x, int32_t target_level);
    std::unique_ptr<UnitPlaintext> level_down_unrescaled_plaintext(const UnitPlaintext& x, int32_t target_level);
    // The light plaintext at level t: its integers times S(t) / S(its level), truncated.
    std::unique_ptr<UnitLightPlaintext> change_level_light_plaintext(const UnitLightPlaintext& l, int32_t target_level);
    // The text in its key basis / its mod-down basis (flat layouts: the same basis, copied).
    std::unique_ptr<UnitCiphertext> mod_up(const UnitCiphertext& x);
    std::unique_ptr<UnitCiphertext> mod_down(const UnitCiphertext& x);
    void mod_up_polynomial(ResiduePolynomial* x, ResiduePolynomial* y);
    ResiduePolynomial* mod_up_polynomial(ResiduePolynomial* x);
    void mod_down_polynomial(ResiduePolynomial* x, ResiduePolynomial* y);
    ResiduePolynomial* mod_down_polynomial(ResiduePolynomial* x);

    // ---- Transform form, negation and automorphisms ----
    // Into NTT form (Montgomery entry, then the forward NTT) and back (inverse NTT, then the exit that
    // applies N^-1; rows in [0, q]).
    std::unique_ptr<UnitCiphertext> ntt_ciphertext(const UnitCiphertext& x);
    std::unique_ptr<UnitPlaintext> ntt_plaintext(const UnitPlaintext& x);
    std::unique_ptr<UnitCiphertext> intt_ciphertext(const UnitCiphertext& x);
    std::unique_ptr<UnitPlaintext> intt_plaintext(const UnitPlaintext& x);
    // y viewed at `ntt_id` := NTT of x; the one-argument form works in place and returns x's view.
    void ntt_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t ntt_id);
    ResiduePolynomial* ntt_polynomial(ResiduePolynomial* x);
    void intt_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t coefficient_id);
    ResiduePolynomial* intt_polynomial(ResiduePolynomial* x);
    // Compact layouts: every power-of-two row of coefficient-form x (basis intt(ntt_basis)) copied into
    // the extension rows of y at the NTT basis, and with `copy` the ordinary rows moved to their NTT places
    // (callers pass copy = false when x and y share their storage); gather is the reverse, each
    // power-of-two row rebuilt by CRT from its extension rows and reduced modulo its power of two.
    void scatter_ntt_rows(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t ntt_basis, bool copy);
    void gather_coefficient_rows(const ResiduePolynomial* w, ResiduePolynomial* y, int32_t ntt_basis, bool copy);
    // The power-of-two rows of y (coefficient basis of the NTT basis) rebuilt from the extension rows of w.
    void power_of_two_from_rns_chains(const ResiduePolynomial* w, ResiduePolynomial* y, int32_t ntt_basis);
    // Compact layouts: the extension rows of an NTT-form text brought back to the exact value of their
    // power-of-two row (the other rows keep their NTT values); the growth counter becomes 1. Nothing
    // else changes when the text's NTT basis is its coefficient basis.
    void reduce_coefficients(UnitCiphertext& x);
    void reduce_coefficients(UnitPlaintext& x);
    void reduce_polynomial(ResiduePolynomial* p, int32_t ntt_basis);

    std::unique_ptr<UnitCiphertext> negate(const UnitCiphertext& x);
    // Plaintext automorphisms: rotation by `amount` slots, conjugation (amount -1), in coefficient form
    // through the index and sign tables and in NTT form through a gather table.
    std::unique_ptr<UnitPlaintext> rotate_plaintext(const UnitPlaintext& p, int32_t amount);
    std::unique_ptr<UnitPlaintext> conjugate_plaintext(const UnitPlaintext& p);
    std::unique_ptr<UnitPlaintext> rotate_plaintext_ntt(const UnitPlaintext& p, int32_t amount);
    std::unique_ptr<UnitPlaintext> conjugate_plaintext_ntt(const UnitPlaintext& p);
    // The coefficient-form automorphism of the tables applied to every polynomial of x.
    std::unique_ptr<UnitCiphertext> automorphism(const UnitCiphertext& x, PermutationParameters2D& index,
                                                 PermutationParameters2D& sign);
    // The tables of a rotation amount (-1: conjugation), on the current lane's device in the GPU modes.
    std::unique_ptr<PermutationParameters2D> new_permutation_parameters(int32_t amount);
    AutomorphismTables new_rotation_tables(int32_t amount);

protected:
    using CKKSCoreCodec::CKKSCoreCodec;
};

}  // namespace ostrel::fhe
