// CKKSCoreKeySwitching: key switching in the CKKS core (ckks_engine_core.h), the switching keys and the
// operations built on a switch (relinearization, rotation, conjugation), with bootstrap support.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_core_texts.h"

namespace ostrel::fhe {

class ConjugationKey;
class FixedRotationKey;
class RelinearizationKey;
class RotationKey;

class CKKSCoreKeySwitching : public CKKSCoreTexts {
public:
    // Hybrid key switching over the flat layouts, whose key basis is the text basis plus the special-
    // prime rows: the rows of a polynomial are cut into digits (partition_cache), each digit is extended
    // exactly to the key basis from its mixed-radix form, multiplied with the key's pair of that digit
    // and summed in NTT form, and the sums are divided by the special-prime product P. A KeySwitchingKey
    // holds (b_j, a_j) of digit j in its polynomials 2j and 2j + 1, NTT form over the key basis.
    // The flat layouts switch through the row-fused backend primitives (SerialBackend::switching_products
    // and SerialBackend::divide_by_special_primes), which reuse an input's known NTT rows and fold the
    // text's own polynomials into the division; the compact layouts through the whole-polynomial steps.
    PartitionCache& partition_cache() { return partition_cache_; }
    // The digit or lifted row written in coefficient basis view w (power-of-two row plain, ordinary rows in
    // Montgomery form) into the layout of NTT basis ntt_basis, and transformed.
    void finish_compact_extension(ResiduePolynomial* w, ResiduePolynomial* t, int32_t ntt_basis);

    // Garner's mixed-radix digits of the digit's rows of coefficient-form x (basis digit.moduli_id) into
    // v (d rows): the digit's value X = v0 + v1 q0 + v2 q0 q1 + ...
    void mixed_radix_digits(const ResiduePolynomial* x, ResiduePolynomial* v, const ModuliPartition& digit,
                            const CKKSPartitionParameters2D& parameters);
    // The same for every digit, v[j] for digits[j]: on the flat layouts step by step across the digits,
    // so a staged route runs each step of all digits in one stage (the same words as digit after digit).
    void mixed_radix_all_digits(const ResiduePolynomial* x, ResiduePolynomial* const* v,
                                const std::vector<ModuliPartition>& digits,
                                const std::vector<CKKSPartitionParameters2D>& parameters);
    // t = the NTT form of X mod p on every row p of ntt_basis, special primes included, from v.
    void extend_digit(const ResiduePolynomial* v, ResiduePolynomial* t, const ModuliPartition& digit,
                      const CKKSPartitionParameters2D& parameters, int32_t ntt_basis);
    // t = the NTT form of row `row` of coefficient-form x on every row of ntt_basis; the second form copies
    // row `row` of t from x_ntt, whose transform is known.
    void lift_row(const ResiduePolynomial* x, int32_t row, ResiduePolynomial* t, int32_t ntt_basis);
    void lift_row_with_ntt_row(const ResiduePolynomial* x, const ResiduePolynomial* x_ntt, int32_t row,
                               ResiduePolynomial* t, int32_t ntt_basis);
    // z (the level rows of y's basis, coefficient form, in [0, q)) = Y / P rounded down, Y the integer of
    // the extended NTT-form y: the special primes go one at a time, the last first, each residue
    // subtracted as it stands. tables = CKKSContext::mod_down_inverses of y's basis. In place, y's rows
    // are the work area; otherwise y is left as it is. A coefficient-form addend on z's rows joins the
    // quotient (the flat layouts only), the same canonical words as P addend added to y before.
    void divide_by_special_primes(ResiduePolynomial* y, ResiduePolynomial* z,
                                  const std::vector<const uint64_t*>& tables, bool in_place,
                                  const ResiduePolynomial* addend = nullptr);
    // (k0, k1) at the text's basis in coefficient form with k0 + k1 s_to = x s_from + small, for a key from
    // s_from to s_to; x is a coefficient-form (key_switch) or NTT-form (key_switch_ntt) polynomial of that
    // basis.
    std::unique_ptr<KeySwitcher> key_switch(const ResiduePolynomial* x, const KeySwitchingKey& key, int32_t text_basis);
    std::unique_ptr<KeySwitcher> key_switch_ntt(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                int32_t ntt_basis);
    // Whole-polynomial switches at a key basis with its digits and mod-down tables (the compact layouts'
    // route): digits of any size from coefficient-form y; single-row digits from coefficient-form x;
    // single-row digits with x's NTT form known (not in "parallel" mode: std::runtime_error; `rows` is
    // implied by the basis and ignored).
    std::unique_ptr<KeySwitcher> create_key_switcher(const ResiduePolynomial* y, const KeySwitchingKey& key,
                                                     const std::vector<ModuliPartition>& digits,
                                                     const std::vector<CKKSPartitionParameters2D>& parameters,
                                                     const std::vector<const uint64_t*>& tables, int32_t key_basis);
    std::unique_ptr<KeySwitcher> create_key_switcher_rows(const ResiduePolynomial* x, const KeySwitchingKey& key,
                                                          const std::vector<ModuliPartition>& digits,
                                                          const std::vector<const uint64_t*>& tables,
                                                          int32_t key_basis);
    std::unique_ptr<KeySwitcher> create_key_switcher_single(const ResiduePolynomial* x_ntt,
                                                            const ResiduePolynomial* x_intt, const KeySwitchingKey& key,
                                                            const std::vector<ModuliPartition>& digits, int32_t basis,
                                                            const std::vector<const uint64_t*>& tables, int32_t rows);
    // Hoisting: polynomial 1 of a coefficient-form ciphertext (decompose) or of a key-basis NTT-form one
    // (decompose_ntt) cut into digits once, one NTT-form polynomial per digit over the key basis; its
    // inner product with a key, left undivided in the key basis; and that product plus the NTT form of
    // P x0 in k0, the undivided switch of a rotation.
    std::unique_ptr<DecomposedUnitCiphertext> decompose(const UnitCiphertext& x);
    std::unique_ptr<DecomposedUnitCiphertext> decompose_ntt(const UnitCiphertext& x);
    std::unique_ptr<KeySwitcher> key_inner_product(const DecomposedUnitCiphertext& decomposition,
                                                   const KeySwitchingKey& key);
    std::unique_ptr<KeySwitcher> key_switch_decomposed(const UnitCiphertext& x,
                                                       const DecomposedUnitCiphertext& decomposition,
                                                       const FixedRotationKey& key);

    // Relinearization: a 3-polynomial NTT-form product to 2 polynomials in coefficient form at the
    // coefficient basis of its id, flags without 0x2.
    std::unique_ptr<UnitCiphertext> relinearize(const UnitCiphertext& x, const RelinearizationKey& key);
    // Coefficient-form 2-polynomial ciphertexts, same flags and id: conjugation applies the automorphism
    // and then switches; a rotation switches, divides by P and then applies the automorphism.
    std::unique_ptr<UnitCiphertext> conjugate(const UnitCiphertext& x, const ConjugationKey& key);
    std::unique_ptr<UnitCiphertext> rotate(const UnitCiphertext& x, const FixedRotationKey& key);
    // The rotation of an NTT-form x (flat layouts), with the words of rotate() on its coefficient form: x1's
    // own NTT rows join the key products and P x0 the sums before the division, so neither polynomial's
    // inverse transform is made apart. The result is in coefficient form at x's coefficient basis.
    std::unique_ptr<UnitCiphertext> rotate_from_ntt(const UnitCiphertext& x, const FixedRotationKey& key);
    std::unique_ptr<UnitCiphertext> rotate_decomposed(const UnitCiphertext& x,
                                                      const DecomposedUnitCiphertext& decomposition,
                                                      const FixedRotationKey& key);
    // Both polynomials of the undivided switch k divided by P, at x's id with x's flags; k's rows are the
    // work area.
    std::unique_ptr<UnitCiphertext> mod_down_switched(const UnitCiphertext& x, KeySwitcher& k);
    // The hoisted rotation in the key basis: c (a key-basis NTT-form ciphertext) plus the decomposition's
    // inner product with the key, permuted by the NTT-domain table; nothing is divided.
    std::unique_ptr<UnitCiphertext> rotate_ntt_decomposed(const UnitCiphertext& c,
                                                          const DecomposedUnitCiphertext& decomposition,
                                                          const FixedRotationKey& key, PermutationParameters2D& table);
    // Every polynomial times P into the key basis in NTT form (flags | 0x2 | 0x20), and back: divided by P
    // into coefficient form (flags without 0x2 and 0x20).
    std::unique_ptr<UnitCiphertext> scale_up_to_key_basis(const UnitCiphertext& x);
    std::unique_ptr<UnitCiphertext> reduce_from_key_basis(const UnitCiphertext& x);

    // Switching keys, in NTT form over the level basis with the special-prime rows (flags 0x22, combined
    // multiparty keys 0x32): per digit j, (e_j - a_j s_to + P s_from on the digit's rows, a_j).
    std::unique_ptr<KeySwitchingKey> create_key_switching_key(const SecretKey& from, const SecretKey& to,
                                                              int32_t level);
    // Compact layouts with power-of-two rows: formed in the full key NTT basis, stored in the slim basis.
    std::unique_ptr<KeySwitchingKey> create_compact_key_switching_key(const SecretKey& from, const SecretKey& to,
                                                                      int32_t level);
    // From s^2 to s.
    std::unique_ptr<RelinearizationKey> create_relinearization_key(const SecretKey& s, int32_t level);
    // The coefficient tables of rotation amount k (-1: conjugation), and s moved by the NTT-domain
    // permutation of amount N / 2 - k (inverse) or k.
    struct PermutedSecret {
        AutomorphismTables tables;
        std::unique_ptr<SecretKey> secret;
    };
    PermutedSecret permuted_secret_key(const SecretKey& s, int32_t amount, bool inverse);
    // From conj(s) to s: the automorphism goes first, the switch second.
    std::unique_ptr<ConjugationKey> create_conjugation_key(const SecretKey& s, int32_t level);
    // From s to s rotated by -delta: the switch goes first, the rotation by delta second.
    std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(const SecretKey& s, int32_t level, int32_t delta);
    // Fixed rotation keys for delta = 1, 2, 4, ... below N / 2, in that order.
    std::unique_ptr<RotationKey> create_rotation_key(const SecretKey& s, int32_t level);
    // One party's keys, from its secret and the joint public key (whose rows include the special primes):
    // per digit (u p0 - e0, u p1 - e1) with P s_from added on the digit's rows to the second polynomial
    // (into_second) or the first. Rotation keys cover delta = 1, 2, 4, ... below the slot count.
    std::unique_ptr<KeySwitchingKey> create_individual_key_switching_key(const SecretKey& from,
                                                                         const PublicKey& public_key, int32_t level,
                                                                         bool into_second);
    std::unique_ptr<RelinearizationKey> create_individual_relinearization_key(const SecretKey& s,
                                                                              const PublicKey& public_key,
                                                                              int32_t level);
    std::unique_ptr<ConjugationKey> create_individual_conjugation_key(const SecretKey& s, const PublicKey& public_key,
                                                                      int32_t level);
    std::unique_ptr<FixedRotationKey> create_individual_fixed_rotation_key(const SecretKey& s,
                                                                           const PublicKey& public_key, int32_t level,
                                                                           int32_t delta);
    std::unique_ptr<RotationKey> create_individual_rotation_key(const SecretKey& s, const PublicKey& public_key,
                                                                int32_t level);
    // The parties' keys summed digit by digit (flags 0x32); the tables and delta are the first key's.
    // Every list is non-empty; a party's rotation key must hold every amount below the slot count.
    std::unique_ptr<KeySwitchingKey> combine_key_switching_keys(const std::vector<const KeySwitchingKey*>& keys,
                                                                int32_t level);
    std::unique_ptr<RelinearizationKey> create_multiparty_relinearization_key(
        const std::vector<const RelinearizationKey*>& keys, int32_t level);
    std::unique_ptr<ConjugationKey> create_multiparty_conjugation_key(const std::vector<const ConjugationKey*>& keys,
                                                                      int32_t level);
    std::unique_ptr<FixedRotationKey> create_multiparty_fixed_rotation_key(
        const std::vector<const FixedRotationKey*>& keys, int32_t level);
    std::unique_ptr<RotationKey> create_multiparty_rotation_key(const std::vector<const RotationKey*>& keys,
                                                                int32_t level);

    // Bootstrap support. (c0 + k0, k1) with (k0, k1) the switch of c1; c's flags and id.
    std::unique_ptr<UnitCiphertext> switch_key(const UnitCiphertext& c, const KeySwitchingKey& key);
    // A level-0 coefficient-form ciphertext raised to the key level's basis: every coefficient centred
    // modulo the base prime and written in [0, p) for every prime p of that basis; flags without 0x4.
    std::unique_ptr<UnitCiphertext> raise_modulus(const UnitCiphertext& c);
    // The integer factor of the extended presets' modulus raise: 2^14.
    static constexpr int64_t mod_raise_factor() { return 16384; }
    // round(U(L_key) / 2^g / p_base), g = log N - log slot count - 1.
    int64_t slot_scale_multiplier() const;
    // 1 unless deferred; else U(L_key - 1) / (p_base 2^90 / 4398052147201) / 2^g. A deferred preset with
    // key level 0 throws std::invalid_argument.
    double deferred_rescale_correction() const;
    // p_base / (S(0) F): F = 1, 2^28 (extended and deferred) or 2^42 (extended, not deferred).
    double base_prime_scale_ratio() const;
    // base_prime_scale_ratio, times slot_scale_multiplier when deferred.
    double mod_raise_scale_ratio() const;
    // round(p_base / (4 x default scale)).
    int64_t lossy_bootstrap_multiplier() const;

protected:
    using CKKSCoreTexts::CKKSCoreTexts;

private:
    // The polynomial a switch starts from: its coefficient form, or (null) its NTT form, whose known rows
    // then serve the digits' own rows. At least one is given; both may be.
    struct SwitchInput {
        const ResiduePolynomial* coefficients;
        const ResiduePolynomial* ntt;
    };
    // What joins a switch on the way: P times the NTT-form ntt0, ntt1 into k0, k1 before the division, and
    // the coefficient-form coefficients0 into k0 after it. Any may be null.
    struct SwitchAddends {
        const ResiduePolynomial* ntt0 = nullptr;
        const ResiduePolynomial* ntt1 = nullptr;
        const ResiduePolynomial* coefficients0 = nullptr;
    };
    // The row-fused switch of the flat layouts: the input's digits multiplied with the key and divided by P
    // into z0, z1 (level rows of key_basis), with the addends.
    void switch_rows(const SwitchInput& input, const KeySwitchingKey& key, int32_t key_basis,
                     const SwitchAddends& addends, ResiduePolynomial* z0, ResiduePolynomial* z1);
    // The host or device constants of an NTT basis for the row-fused primitives.
    SwitchingBasisConstants switching_constants(int32_t ntt_basis) const;
    std::unique_ptr<FixedRotationKey> fixed_rotation_key_from(std::unique_ptr<KeySwitchingKey> key,
                                                              AutomorphismTables tables, int32_t delta);
};

}  // namespace ostrel::fhe
