// Switching-key generation of the engine core: key-switching keys between two secrets, and the
// relinearization, conjugation, fixed rotation and rotation keys built on them; one party's individual
// keys from the joint public key, and their combination into the common multiparty keys.
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/residue_forms.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"

namespace ostrel::fhe {

namespace {

// Builds key-switching keys as one pair of polynomials per digit, each pair hiding P times the
// source secret on the rows of that digit. The public creators choose the source and target
// secrets, let a shared routine form the pairs, and wrap the result with the tables its
// automorphism needs. A single party masks with the target secret; in the multiparty case each
// party masks with the joint public key, and adding the parties' pairs gives the common key.
// Ownership passes through unique pointers, which are released only once the wrapping key exists.
constexpr DataFlags kKeyFlags = data_flag::ntt | data_flag::extended;
// The multiparty flag goes on combined keys only; the parties' individual keys carry kKeyFlags
// like single-party ones.
constexpr DataFlags kCombinedKeyFlags = data_flag::ntt | data_flag::extended | data_flag::multiparty;

// A RotationKey over the fixed keys, which it takes over once it exists.
std::unique_ptr<RotationKey> rotation_key_of(std::vector<std::unique_ptr<FixedRotationKey>> keys) {
    std::vector<FixedRotationKey*> list;
    for (const auto& k : keys) list.push_back(k.get());
    // The unique pointers still own the keys while the list is wrapped, so a failed allocation
    // leaks nothing. Releasing them afterwards keeps each key from being deleted twice.
    auto rotation = std::make_unique<RotationKey>(std::move(list));
    for (auto& k : keys) k.release();
    return rotation;
}

template <class Key>
std::unique_ptr<Key> automorphism_key_of(std::unique_ptr<KeySwitchingKey> key, AutomorphismTables tables) {
    // The key is built from raw pointers first and the owners let go after it exists, the same
    // order as in rotation_key_of().
    auto made = std::make_unique<Key>(key.get(), tables.index.get(), tables.sign.get());
    key.release();
    tables.index.release();
    tables.sign.release();
    return made;
}

std::unique_ptr<RelinearizationKey> relinearization_key_of(std::unique_ptr<KeySwitchingKey> key) {
    auto made = std::make_unique<RelinearizationKey>(key.get());
    key.release();
    return made;
}

// target += scaled (P s_from) on the rows of the digit, reduced to [0, q).
void add_on_digit_rows(CKKSEngineCore& core, const ResiduePolynomial* scaled, ResiduePolynomial* target, int32_t basis,
                       const ModuliPartition& digit) {
    // Scaled, target and the moduli share one row numbering, so a single offset serves all three:
    // a digit with first_index 2 and count 2 touches rows 2 and 3 and leaves the others alone.
    const int32_t row = digit.first_index;
    core.mont_add_reduce(target, scaled, target, basis, row, digit.count, row, row, row);
}

// Copies of a key's two coefficient tables.
AutomorphismTables copy_tables(const AutomorphismKeyParts& key) {
    // The combined key takes ownership of its tables, while the party's key keeps its own, hence
    // copies and not shared pointers.
    AutomorphismTables tables;
    tables.index = std::make_unique<PermutationParameters2D>(*key.index_map());
    tables.sign = std::make_unique<PermutationParameters2D>(*key.sign_map());
    return tables;
}

}  // namespace

std::unique_ptr<FixedRotationKey> CKKSCoreKeySwitching::fixed_rotation_key_from(std::unique_ptr<KeySwitchingKey> key,
                                                                                AutomorphismTables tables,
                                                                                int32_t delta) {
    auto made = std::make_unique<FixedRotationKey>(key.get(), tables.index.get(), tables.sign.get(), delta);
    key.release();
    tables.index.release();
    tables.sign.release();
    return made;
}

// ---- Single-party keys ----

// Compact layouts: every pair formed in the full key NTT basis, whose extension rows carry each power of
// two of the levels below as an integer, brought back to its residues after every product, and stored
// in the rows of the slim basis.
std::unique_ptr<KeySwitchingKey> CKKSCoreKeySwitching::create_compact_key_switching_key(const SecretKey& from,
                                                                                        const SecretKey& to,
                                                                                        int32_t level) {
    // Three bases are in play: the full key basis for coefficients, its NTT basis for the
    // products, and the slim basis for what is stored. Their row counts differ, so each loop bound
    // below belongs to one of them.
    const int32_t full_key_basis = level_full_key_moduli_id(level);
    const int32_t ntt_basis = level_full_key_ntt_moduli_id(level);
    const int32_t slim_basis = level_full_key_ntt_slim_moduli_id(level);
    const int32_t levels = parameters_.chain_count(ntt_basis, false);
    const int32_t rows = parameters_.chain_count(ntt_basis, true);
    const int32_t stored = parameters_.chain_count(slim_basis, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(ntt_basis, ntt_basis);
    auto scaled_owner = scratch(new_basis_polynomial(ntt_basis));
    ResiduePolynomial* scaled = view_at(scaled_owner.get(), ntt_basis);
    mont_enter(view_at(from, 0, ntt_basis), scaled, limbs().table_at(BasisTable::extension_products, {ntt_basis}),
               ntt_basis, 0, levels, 0, 0);
    // The product has grown in the extension rows. It is reduced once here, because every digit
    // below adds rows of it.
    reduce_polynomial(scaled, ntt_basis);
    auto key = new_key_switching_key(kKeyFlags, slim_basis, 2 * static_cast<int32_t>(digits.size()));
    const ResiduePolynomial* s = view_at(to, 0, ntt_basis);
    for (const ModuliPartition& digit : digits) {
        auto b = scratch(new_extended_polynomial(ntt_basis));
        auto a = scratch(new_extended_polynomial(ntt_basis));
        auto e = scratch(sample_gaussian());
        auto error = scratch(new_extended_polynomial(ntt_basis));
        ResiduePolynomial* error_full = view_at(error.get(), full_key_basis);
        tile_unsigned(e.get(), error_full, full_key_basis, 0, parameters_.chain_count(full_key_basis, true), 0, 0);
        ntt_polynomial(error_full, error.get(), ntt_basis);
        ResiduePolynomial* mask = view_at(a.get(), full_key_basis);
        // The mask is drawn as coefficients and then transformed. The extension rows must all
        // carry the same integer of a power-of-two row, which independent draws in the NTT basis
        // wouldn't give.
        sample_uniform_residues(mask, full_key_basis, true);
        ntt_polynomial(mask, a.get(), ntt_basis);
        ResiduePolynomial* a_ntt = view_at(a.get(), ntt_basis);
        ResiduePolynomial* b_ntt = view_at(b.get(), ntt_basis);
        mont_mult(a_ntt, s, b_ntt, ntt_basis, rows, 0, 0);
        // a s must be back at its exact residues before the error and P s_from are added. This
        // needs all the extension rows, so the cut to the stored rows waits until the end.
        reduce_polynomial(b_ntt, ntt_basis);
        mont_sub_reduce(view_at(error.get(), ntt_basis), b_ntt, b_ntt, ntt_basis, rows);
        add_on_digit_rows(*this, scaled, b_ntt, ntt_basis, digit);
        // Copying from row 0 relies on the slim basis being the leading rows of the NTT basis. The
        // rows beyond `stored` served the reductions and are dropped.
        copy_rows(b_ntt, view(*key, key_part_index(digit, 0)), stored, 0, 0);
        copy_rows(a_ntt, view(*key, key_part_index(digit, 1)), stored, 0, 0);
    }
    return key;
}

std::unique_ptr<KeySwitchingKey> CKKSCoreKeySwitching::create_key_switching_key(const SecretKey& from,
                                                                                const SecretKey& to, int32_t level) {
    // Compact layouts need the longer route only where the full key basis of the level differs
    // from its plain basis; otherwise the pairs can be formed directly in the level basis.
    if (parameters_.compact() && level_full_key_moduli_id(level) != level_moduli_id(level))
        return create_compact_key_switching_key(from, to, level);
    const int32_t level_basis = level_moduli_id(level);
    const int32_t levels = parameters_.chain_count(level_basis, false);
    const int32_t rows = parameters_.chain_count(level_basis, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(level_basis, level_basis);
    // P s_from on the level rows.
    auto scaled = scratch(new_basis_polynomial(level_basis));
    mont_enter(view_at(from, 0, level_basis), scaled.get(),
               limbs().table_at(BasisTable::extension_products, {level_basis}), level_basis, 0, levels, 0, 0);
    // Each digit takes two polynomials, b at component 0 and a at component 1, so three digits
    // give a key of six.
    auto key = new_key_switching_key(kKeyFlags, level_basis, 2 * static_cast<int32_t>(digits.size()));
    const ResiduePolynomial* s = view_at(to, 0, level_basis);
    for (const ModuliPartition& digit : digits) {
        ResiduePolynomial* b = polynomial_of(*key, key_part_index(digit, 0));
        ResiduePolynomial* a = polynomial_of(*key, key_part_index(digit, 1));
        {
            auto e = scratch(sample_gaussian());
            auto error = scratch(new_extended_polynomial(level_basis));
            lift_into_ntt_form(*this, e.get(), error.get(), level_basis, rows);
            // The mask is drawn straight into the key as NTT values. The transform is one-to-one
            // on each row, so uniform values stand for a uniform polynomial and no transform is
            // needed.
            sample_uniform_residues(a, level_basis, true);
            mont_mult(a, s, b, level_basis, rows, 0, 0);
            // b holds a s before this line and e - a s after it. With the digit rows added below,
            // b + a s = e + P s_from there, and just e on the other rows, which is what the key
            // switch relies on.
            mont_sub_reduce(error.get(), b, b, level_basis, rows);
        }
        add_on_digit_rows(*this, scaled.get(), b, level_basis, digit);
    }
    return key;
}

std::unique_ptr<RelinearizationKey> CKKSCoreKeySwitching::create_relinearization_key(const SecretKey& s,
                                                                                     int32_t level) {
    const int32_t id = s.moduli_id();
    auto square = scratch(new_secret_key(s.flags(), id, 1));
    mont_mult(view(s, 0), view(s, 0), view(*square, 0), id, parameters_.chain_count(id, true), 0, 0);
    // Squaring in NTT form is a pointwise product, which in compact layouts outgrows the exact
    // value in the extension rows; the square must be exact before it serves as a source secret.
    if (parameters_.compact()) reduce_polynomial(view(*square, 0), id);
    auto key = create_key_switching_key(*square, s, level);
    return relinearization_key_of(std::move(key));
}

CKKSEngineCore::PermutedSecret CKKSCoreKeySwitching::permuted_secret_key(const SecretKey& s, int32_t amount,
                                                                         bool inverse) {
    // The tables are made for `amount` itself, even when the secret is permuted the inverse way:
    // they act on ciphertexts, while the permuted secret only goes into the key.
    PermutedSecret result;
    result.tables = new_rotation_tables(amount);
    const auto half = static_cast<int32_t>(context_.coeff_count() / 2);
    // The inverse of a rotation is the rest of a full turn. With 16 coefficients, half is 8, and
    // amount 2 permutes by 6, since 6 + 2 = 8 brings each slot home. Conjugation passes -1 with
    // inverse false, as it is its own inverse.
    auto permutation = scratch(new_permutation_parameters(inverse ? half - amount : amount));
    const int32_t id = s.moduli_id();
    const int32_t rows = chain_count_of(s);
    result.secret = new_secret_key(s.flags(), id, s.polynomial_count());
    for (int32_t i = 0; i < s.polynomial_count(); ++i)
        permute_polynomial(view(s, i), view(*result.secret, i), tables().indices(*permutation), rows);
    return result;
}

std::unique_ptr<ConjugationKey> CKKSCoreKeySwitching::create_conjugation_key(const SecretKey& s, int32_t level) {
    PermutedSecret conjugate = permuted_secret_key(s, -1, false);
    // Conjugated secret to plain secret, matching conjugate(), which permutes before it switches.
    // The scratch temporary keeps the conjugated secret alive until the call has returned.
    auto key = create_key_switching_key(*scratch(std::move(conjugate.secret)), s, level);
    return automorphism_key_of<ConjugationKey>(std::move(key), std::move(conjugate.tables));
}

std::unique_ptr<FixedRotationKey> CKKSCoreKeySwitching::create_fixed_rotation_key(const SecretKey& s, int32_t level,
                                                                                  int32_t delta) {
    PermutedSecret rotated = permuted_secret_key(s, delta, true);
    // Here the permuted secret is the target, not the source: rotate() switches from s first, and
    // its final rotation by delta turns the inversely rotated secret back into s.
    auto key = create_key_switching_key(s, *scratch(std::move(rotated.secret)), level);
    return fixed_rotation_key_from(std::move(key), std::move(rotated.tables), delta);
}

std::unique_ptr<RotationKey> CKKSCoreKeySwitching::create_rotation_key(const SecretKey& s, int32_t level) {
    const int32_t degree = context_.coeff_count();
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    // Powers of two are enough to compose other rotations, such as 5 = 4 + 1. A degree of 16 gives
    // the deltas 1, 2 and 4, since 8 would be a full turn.
    if (degree > 3)
        for (int32_t delta = 1; delta < degree / 2; delta *= 2)
            keys.push_back(create_fixed_rotation_key(s, level, delta));
    return rotation_key_of(std::move(keys));
}

// ---- One party's keys ----

std::unique_ptr<KeySwitchingKey> CKKSCoreKeySwitching::create_individual_key_switching_key(const SecretKey& from,
                                                                                           const PublicKey& public_key,
                                                                                           int32_t level,
                                                                                           bool into_second) {
    const int32_t level_basis = level_moduli_id(level);
    const int32_t levels = parameters_.chain_count(level_basis, false);
    const int32_t rows = parameters_.chain_count(level_basis, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(level_basis, level_basis);
    auto scaled = scratch(new_basis_polynomial(level_basis));
    mont_enter(view_at(from, 0, level_basis), scaled.get(),
               limbs().table_at(BasisTable::extension_products, {level_basis}), level_basis, 0, levels, 0, 0);
    auto key = new_key_switching_key(kKeyFlags, level_basis, 2 * static_cast<int32_t>(digits.size()));
    const ResiduePolynomial* p0 = view_at(public_key, 0, level_basis);
    const ResiduePolynomial* p1 = view_at(public_key, 1, level_basis);
    // Each digit gets a fresh encryption of zero under the public key, k0 = u p0 - e0 and k1 = u
    // p1 - e1, with P s_from then added to one half. The party never needs the joint secret.
    for (const ModuliPartition& digit : digits) {
        ResiduePolynomial* k0 = polynomial_of(*key, key_part_index(digit, 0));
        ResiduePolynomial* k1 = polynomial_of(*key, key_part_index(digit, 1));
        {
            auto u = scratch(sample_ternary());
            lift_into_ntt_form(*this, u.get(), k0, level_basis, rows);
            // Both halves must be multiplied by the same u, or the public key's mask wouldn't
            // cancel on decryption. The copy has to come before the products, which overwrite k0
            // and k1 in place.
            copy_rows(k0, k1, rows, 0, 0);
            auto e0 = scratch(sample_gaussian());
            auto e1 = scratch(sample_gaussian());
            auto error0 = scratch(new_extended_polynomial(level_basis));
            auto error1 = scratch(new_extended_polynomial(level_basis));
            lift_into_ntt_form(*this, e0.get(), error0.get(), level_basis, rows);
            lift_into_ntt_form(*this, e1.get(), error1.get(), level_basis, rows);
            raise_floor();
            mont_mult(k0, p0, k0, level_basis, rows, 0, 0);
            mont_mult(k1, p1, k1, level_basis, rows, 0, 0);
            mont_sub_reduce(k0, error0.get(), k0, level_basis, rows);
            mont_sub_reduce(k1, error1.get(), k1, level_basis, rows);
        }
        // Decryption multiplies k1 by the joint secret s. P s_i placed in k1 therefore counts as P
        // s_i s, and the sum over the parties becomes P s s, the source a relinearization key
        // needs, though no party can form that square alone. In k0 the term counts as it is, which
        // suits conjugation and rotation.
        ResiduePolynomial* target = into_second ? k1 : k0;
        add_on_digit_rows(*this, scaled.get(), target, level_basis, digit);
    }
    return key;
}

std::unique_ptr<RelinearizationKey> CKKSCoreKeySwitching::create_individual_relinearization_key(
    const SecretKey& s, const PublicKey& public_key, int32_t level) {
    return relinearization_key_of(create_individual_key_switching_key(s, public_key, level, true));
}

std::unique_ptr<ConjugationKey> CKKSCoreKeySwitching::create_individual_conjugation_key(const SecretKey& s,
                                                                                        const PublicKey& public_key,
                                                                                        int32_t level) {
    PermutedSecret conjugate = permuted_secret_key(s, -1, false);
    // The conjugated share goes into the first half under the unchanged public key, since
    // conjugation keys lead to the plain joint secret.
    auto key = create_individual_key_switching_key(*scratch(std::move(conjugate.secret)), public_key, level, false);
    return automorphism_key_of<ConjugationKey>(std::move(key), std::move(conjugate.tables));
}

std::unique_ptr<FixedRotationKey> CKKSCoreKeySwitching::create_individual_fixed_rotation_key(
    const SecretKey& s, const PublicKey& public_key, int32_t level, int32_t delta) {
    AutomorphismTables rotation = new_rotation_tables(delta);
    const auto half = static_cast<int32_t>(context_.coeff_count() / 2);
    // The target should be the inversely rotated joint secret, which no party holds. Permuting
    // both halves of the public key by half - delta gives a public key for exactly that secret, so
    // the party's own s can stay unrotated as the source.
    auto permutation = scratch(new_permutation_parameters(half - delta));
    const int32_t id = public_key.moduli_id();
    const int32_t rows = chain_count_of(public_key);
    auto rotated = scratch(new_public_key(public_key.flags(), id, public_key.polynomial_count()));
    for (int32_t i = 0; i < public_key.polynomial_count(); ++i)
        permute_polynomial(view(public_key, i), view(*rotated, i), tables().indices(*permutation), rows);
    // The permutation has done its work and goes back before the key generation takes its own
    // working polynomials.
    permutation.reset();
    auto key = create_individual_key_switching_key(s, *rotated, level, false);
    return fixed_rotation_key_from(std::move(key), std::move(rotation), delta);
}

std::unique_ptr<RotationKey> CKKSCoreKeySwitching::create_individual_rotation_key(const SecretKey& s,
                                                                                  const PublicKey& public_key,
                                                                                  int32_t level) {
    const int32_t slots = context_.slot_count();
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    // The keys are stored in order of rising delta, and create_multiparty_rotation_key() pairs the
    // parties' keys by that position, so the order must stay the same in both loops.
    for (int32_t delta = 1; delta < slots; delta *= 2)
        keys.push_back(create_individual_fixed_rotation_key(s, public_key, level, delta));
    return rotation_key_of(std::move(keys));
}

// ---- Combined multiparty keys ----

std::unique_ptr<KeySwitchingKey> CKKSCoreKeySwitching::combine_key_switching_keys(
    const std::vector<const KeySwitchingKey*>& keys, int32_t level) {
    const int32_t level_basis = level_moduli_id(level);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(level_basis, level_basis);
    auto key = new_key_switching_key(kCombinedKeyFlags, level_basis, 2 * static_cast<int32_t>(digits.size()));
    const int32_t rows = chain_count_of(*key);
    for (const ModuliPartition& digit : digits) {
        for (int component = 0; component < 2; ++component) {
            const int index = key_part_index(digit, component);
            ResiduePolynomial* sum = polynomial_of(*key, index);
            // The first party's pair starts the sum, so `keys` must hold at least one key. With a
            // single party the result is simply a copy of it.
            copy_rows(view_at(*keys.front(), index, level_basis), sum, rows, 0, 0);
        }
        raise_floor();
        for (size_t party = 1; party < keys.size(); ++party)
            for (int component = 0; component < 2; ++component) {
                const int index = key_part_index(digit, component);
                ResiduePolynomial* sum = polynomial_of(*key, index);
                // Reducing after each addition keeps the sum below its modulus whatever the number
                // of parties. Adding the halves separately is valid because all parties encrypted
                // under the same public key.
                mont_add_reduce(sum, view_at(*keys[party], index, level_basis), sum, level_basis, rows, 0, 0, 0);
            }
    }
    return key;
}

std::unique_ptr<RelinearizationKey> CKKSCoreKeySwitching::create_multiparty_relinearization_key(
    const std::vector<const RelinearizationKey*>& keys, int32_t level) {
    std::vector<const KeySwitchingKey*> parts;
    for (const RelinearizationKey* k : keys) parts.push_back(k->key());
    return relinearization_key_of(combine_key_switching_keys(parts, level));
}

std::unique_ptr<ConjugationKey> CKKSCoreKeySwitching::create_multiparty_conjugation_key(
    const std::vector<const ConjugationKey*>& keys, int32_t level) {
    std::vector<const KeySwitchingKey*> parts;
    for (const ConjugationKey* k : keys) parts.push_back(k->key());
    auto key = combine_key_switching_keys(parts, level);
    // The tables depend on the automorphism and not on any secret, so the first party's copies
    // serve for the combined key.
    return automorphism_key_of<ConjugationKey>(std::move(key), copy_tables(*keys.front()));
}

std::unique_ptr<FixedRotationKey> CKKSCoreKeySwitching::create_multiparty_fixed_rotation_key(
    const std::vector<const FixedRotationKey*>& keys, int32_t level) {
    std::vector<const KeySwitchingKey*> parts;
    for (const FixedRotationKey* k : keys) parts.push_back(k->key());
    auto key = combine_key_switching_keys(parts, level);
    // The delta is read from the first party, so all keys passed in must be for the same rotation.
    return fixed_rotation_key_from(std::move(key), copy_tables(*keys.front()), keys.front()->delta());
}

std::unique_ptr<RotationKey> CKKSCoreKeySwitching::create_multiparty_rotation_key(
    const std::vector<const RotationKey*>& keys, int32_t level) {
    const int32_t slots = context_.slot_count();
    std::vector<std::unique_ptr<FixedRotationKey>> combined;
    size_t i = 0;
    // Position i and delta move together: i = 0 is delta 1, i = 2 is delta 4. A party with fewer
    // fixed keys than this loop visits makes at() throw.
    for (int32_t delta = 1; delta < slots; delta *= 2, ++i) {
        std::vector<const KeySwitchingKey*> parts;
        for (const RotationKey* k : keys) parts.push_back(k->fixed_keys().at(i)->key());
        auto key = combine_key_switching_keys(parts, level);
        combined.push_back(
            fixed_rotation_key_from(std::move(key), copy_tables(*keys.front()->fixed_keys().at(i)), delta));
    }
    return rotation_key_of(std::move(combined));
}

}  // namespace ostrel::fhe
