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

constexpr DataFlags kKeyFlags = data_flag::ntt | data_flag::extended;
constexpr DataFlags kCombinedKeyFlags = data_flag::ntt | data_flag::extended | data_flag::multiparty;

// A RotationKey over the fixed keys, which it takes over once it exists.
std::unique_ptr<RotationKey> rotation_key_of(std::vector<std::unique_ptr<FixedRotationKey>> keys) {
    std::vector<FixedRotationKey*> list;
    for (const auto& k : keys) list.push_back(k.get());
    auto rotation = std::make_unique<RotationKey>(std::move(list));
    for (auto& k : keys) k.release();
    return rotation;
}

template <class Key>
std::unique_ptr<Key> automorphism_key_of(std::unique_ptr<KeySwitchingKey> key, AutomorphismTables tables) {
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

// Copies of a key's two coefficient tables.
AutomorphismTables copy_tables(const AutomorphismKeyParts& key) {
    AutomorphismTables tables;
    tables.index = std::make_unique<PermutationParameters2D>(*key.index_map());
    tables.sign = std::make_unique<PermutationParameters2D>(*key.sign_map());
    return tables;
}

}  // namespace

std::unique_ptr<FixedRotationKey> CKKSEngineCore::fixed_rotation_key_from(std::unique_ptr<KeySwitchingKey> key,
                                                                          AutomorphismTables tables, int32_t delta) {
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
std::unique_ptr<KeySwitchingKey> CKKSEngineCore::create_compact_key_switching_key(const SecretKey& from,
                                                                                  const SecretKey& to, int32_t level) {
    const int32_t f = level_full_key_moduli_id(level);
    const int32_t n = level_full_key_ntt_moduli_id(level);
    const int32_t k = level_full_key_ntt_slim_moduli_id(level);
    const int32_t levels = parameters_.chain_count(n, false);
    const int32_t rows = parameters_.chain_count(n, true);
    const int32_t stored = parameters_.chain_count(k, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(n, n);
    auto scaled_owner = scratch(new_basis_polynomial(n));
    ResiduePolynomial* scaled = view_at(scaled_owner.get(), n);
    mont_enter(view_at(from, 0, n), scaled, context_.extension_products(n, is_gpu_), n, 0, levels, 0, 0);
    reduce_polynomial(scaled, n);
    auto key = new_key_switching_key(kKeyFlags, k, 2 * static_cast<int32_t>(digits.size()));
    const ResiduePolynomial* s = view_at(to, 0, n);
    for (const ModuliPartition& digit : digits) {
        auto b = scratch(new_extended_polynomial(n));
        auto a = scratch(new_extended_polynomial(n));
        auto e = scratch(sample_gaussian());
        auto error = scratch(new_extended_polynomial(n));
        ResiduePolynomial* error_f = view_at(error.get(), f);
        tile_unsigned(e.get(), error_f, f, 0, parameters_.chain_count(f, true), 0, 0);
        ntt_polynomial(error_f, error.get(), n);
        ResiduePolynomial* mask = view_at(a.get(), f);
        sample_uniform_residues(mask, f, true);
        ntt_polynomial(mask, a.get(), n);
        ResiduePolynomial* a_n = view_at(a.get(), n);
        ResiduePolynomial* b_n = view_at(b.get(), n);
        mont_mult(a_n, s, b_n, n, rows, 0, 0);
        reduce_polynomial(b_n, n);
        mont_sub_reduce(view_at(error.get(), n), b_n, b_n, n, rows);
        mont_add_reduce(b_n, scaled, b_n, n, digit.first_index, digit.count, digit.first_index,
                        digit.first_index, digit.first_index);
        copy_rows(b_n, view(*key, key_part_index(digit, 0)), stored, 0, 0);
        copy_rows(a_n, view(*key, key_part_index(digit, 1)), stored, 0, 0);
    }
    return key;
}

std::unique_ptr<KeySwitchingKey> CKKSEngineCore::create_key_switching_key(const SecretKey& from, const SecretKey& to,
                                                                          int32_t level) {
    if (parameters_.compact() && level_full_key_moduli_id(level) != level_moduli_id(level))
        return create_compact_key_switching_key(from, to, level);
    const int32_t m = level_moduli_id(level);
    const int32_t levels = parameters_.chain_count(m, false);
    const int32_t rows = parameters_.chain_count(m, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(m, m);
    // P s_from on the level rows.
    auto scaled = scratch(new_basis_polynomial(m));
    mont_enter(view_at(from, 0, m), scaled.get(), context_.extension_products(m, is_gpu_), m, 0, levels, 0, 0);
    auto key = new_key_switching_key(kKeyFlags, m, 2 * static_cast<int32_t>(digits.size()));
    const ResiduePolynomial* s = view_at(to, 0, m);
    for (const ModuliPartition& digit : digits) {
        ResiduePolynomial* b = polynomial_of(*key, key_part_index(digit, 0));
        ResiduePolynomial* a = polynomial_of(*key, key_part_index(digit, 1));
        {
            auto e = scratch(sample_gaussian());
            auto error = scratch(new_extended_polynomial(m));
            lift_into_ntt_form(*this, e.get(), error.get(), m, rows);
            sample_uniform_residues(a, m, true);
            mont_mult(a, s, b, m, rows, 0, 0);
            mont_sub_reduce(error.get(), b, b, m, rows);
        }
        mont_add_reduce(b, scaled.get(), b, m, digit.first_index, digit.count, digit.first_index, digit.first_index,
                        digit.first_index);
    }
    return key;
}

std::unique_ptr<RelinearizationKey> CKKSEngineCore::create_relinearization_key(const SecretKey& s, int32_t level) {
    const int32_t id = s.moduli_id();
    auto square = scratch(new_secret_key(s.flags(), id, 1));
    mont_mult(view(s, 0), view(s, 0), view(*square, 0), id, parameters_.chain_count(id, true), 0, 0);
    if (parameters_.compact()) reduce_polynomial(view(*square, 0), id);
    auto key = create_key_switching_key(*square, s, level);
    return relinearization_key_of(std::move(key));
}

CKKSEngineCore::PermutedSecret CKKSEngineCore::permuted_secret_key(const SecretKey& s, int32_t amount, bool inverse) {
    PermutedSecret result;
    result.tables = new_rotation_tables(amount);
    const auto half = static_cast<int32_t>(context_.coeff_count() / 2);
    auto permutation = scratch(new_permutation_parameters(inverse ? half - amount : amount));
    const int32_t id = s.moduli_id();
    const int32_t rows = chain_count_of(s);
    result.secret = new_secret_key(s.flags(), id, s.polynomial_count());
    for (int32_t i = 0; i < s.polynomial_count(); ++i)
        permute_polynomial(view(s, i), view(*result.secret, i), permutation->indices(is_gpu_), rows);
    return result;
}

std::unique_ptr<ConjugationKey> CKKSEngineCore::create_conjugation_key(const SecretKey& s, int32_t level) {
    PermutedSecret conjugate = permuted_secret_key(s, -1, false);
    auto key = create_key_switching_key(*scratch(std::move(conjugate.secret)), s, level);
    return automorphism_key_of<ConjugationKey>(std::move(key), std::move(conjugate.tables));
}

std::unique_ptr<FixedRotationKey> CKKSEngineCore::create_fixed_rotation_key(const SecretKey& s, int32_t level,
                                                                            int32_t delta) {
    PermutedSecret rotated = permuted_secret_key(s, delta, true);
    auto key = create_key_switching_key(s, *scratch(std::move(rotated.secret)), level);
    return fixed_rotation_key_from(std::move(key), std::move(rotated.tables), delta);
}

std::unique_ptr<RotationKey> CKKSEngineCore::create_rotation_key(const SecretKey& s, int32_t level) {
    const int32_t n = context_.coeff_count();
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    if (n > 3)
        for (int32_t delta = 1; delta < n / 2; delta *= 2) keys.push_back(create_fixed_rotation_key(s, level, delta));
    return rotation_key_of(std::move(keys));
}

// ---- One party's keys ----

std::unique_ptr<KeySwitchingKey> CKKSEngineCore::create_individual_key_switching_key(const SecretKey& from,
                                                                                     const PublicKey& public_key,
                                                                                     int32_t level, bool into_second) {
    const int32_t m = level_moduli_id(level);
    const int32_t levels = parameters_.chain_count(m, false);
    const int32_t rows = parameters_.chain_count(m, true);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(m, m);
    auto scaled = scratch(new_basis_polynomial(m));
    mont_enter(view_at(from, 0, m), scaled.get(), context_.extension_products(m, is_gpu_), m, 0, levels, 0, 0);
    auto key = new_key_switching_key(kKeyFlags, m, 2 * static_cast<int32_t>(digits.size()));
    const ResiduePolynomial* p0 = view_at(public_key, 0, m);
    const ResiduePolynomial* p1 = view_at(public_key, 1, m);
    for (const ModuliPartition& digit : digits) {
        ResiduePolynomial* k0 = polynomial_of(*key, key_part_index(digit, 0));
        ResiduePolynomial* k1 = polynomial_of(*key, key_part_index(digit, 1));
        {
            auto u = scratch(sample_ternary());
            lift_into_ntt_form(*this, u.get(), k0, m, rows);
            copy_rows(k0, k1, rows, 0, 0);
            auto e0 = scratch(sample_gaussian());
            auto e1 = scratch(sample_gaussian());
            auto error0 = scratch(new_extended_polynomial(m));
            auto error1 = scratch(new_extended_polynomial(m));
            lift_into_ntt_form(*this, e0.get(), error0.get(), m, rows);
            lift_into_ntt_form(*this, e1.get(), error1.get(), m, rows);
            raise_floor();
            mont_mult(k0, p0, k0, m, rows, 0, 0);
            mont_mult(k1, p1, k1, m, rows, 0, 0);
            mont_sub_reduce(k0, error0.get(), k0, m, rows);
            mont_sub_reduce(k1, error1.get(), k1, m, rows);
        }
        ResiduePolynomial* target = into_second ? k1 : k0;
        mont_add_reduce(target, scaled.get(), target, m, digit.first_index, digit.count, digit.first_index,
                        digit.first_index, digit.first_index);
    }
    return key;
}

std::unique_ptr<RelinearizationKey> CKKSEngineCore::create_individual_relinearization_key(const SecretKey& s,
                                                                                          const PublicKey& public_key,
                                                                                          int32_t level) {
    return relinearization_key_of(create_individual_key_switching_key(s, public_key, level, true));
}

std::unique_ptr<ConjugationKey> CKKSEngineCore::create_individual_conjugation_key(const SecretKey& s,
                                                                                  const PublicKey& public_key,
                                                                                  int32_t level) {
    PermutedSecret conjugate = permuted_secret_key(s, -1, false);
    auto key = create_individual_key_switching_key(*scratch(std::move(conjugate.secret)), public_key, level, false);
    return automorphism_key_of<ConjugationKey>(std::move(key), std::move(conjugate.tables));
}

std::unique_ptr<FixedRotationKey> CKKSEngineCore::create_individual_fixed_rotation_key(const SecretKey& s,
                                                                                       const PublicKey& public_key,
                                                                                       int32_t level, int32_t delta) {
    AutomorphismTables tables = new_rotation_tables(delta);
    const auto half = static_cast<int32_t>(context_.coeff_count() / 2);
    auto permutation = scratch(new_permutation_parameters(half - delta));
    const int32_t id = public_key.moduli_id();
    const int32_t rows = chain_count_of(public_key);
    auto rotated = scratch(new_public_key(public_key.flags(), id, public_key.polynomial_count()));
    for (int32_t i = 0; i < public_key.polynomial_count(); ++i)
        permute_polynomial(view(public_key, i), view(*rotated, i), permutation->indices(is_gpu_), rows);
    permutation.reset();
    auto key = create_individual_key_switching_key(s, *rotated, level, false);
    return fixed_rotation_key_from(std::move(key), std::move(tables), delta);
}

std::unique_ptr<RotationKey> CKKSEngineCore::create_individual_rotation_key(const SecretKey& s,
                                                                            const PublicKey& public_key,
                                                                            int32_t level) {
    const int32_t slots = context_.slot_count();
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    for (int32_t delta = 1; delta < slots; delta *= 2)
        keys.push_back(create_individual_fixed_rotation_key(s, public_key, level, delta));
    return rotation_key_of(std::move(keys));
}

// ---- Combined multiparty keys ----

std::unique_ptr<KeySwitchingKey> CKKSEngineCore::combine_key_switching_keys(
    const std::vector<const KeySwitchingKey*>& keys, int32_t level) {
    const int32_t m = level_moduli_id(level);
    const std::vector<ModuliPartition> digits = partition_cache_.partition_indices(m, m);
    auto key = new_key_switching_key(kCombinedKeyFlags, m, 2 * static_cast<int32_t>(digits.size()));
    const int32_t rows = chain_count_of(*key);
    for (const ModuliPartition& digit : digits) {
        for (int component = 0; component < 2; ++component) {
            const int index = key_part_index(digit, component);
            ResiduePolynomial* sum = polynomial_of(*key, index);
            copy_rows(view_at(*keys.front(), index, m), sum, rows, 0, 0);
        }
        raise_floor();
        for (size_t party = 1; party < keys.size(); ++party)
            for (int component = 0; component < 2; ++component) {
                const int index = key_part_index(digit, component);
                ResiduePolynomial* sum = polynomial_of(*key, index);
                mont_add_reduce(sum, view_at(*keys[party], index, m), sum, m, rows, 0, 0, 0);
            }
    }
    return key;
}

std::unique_ptr<RelinearizationKey> CKKSEngineCore::create_multiparty_relinearization_key(
    const std::vector<const RelinearizationKey*>& keys, int32_t level) {
    std::vector<const KeySwitchingKey*> parts;
    for (const RelinearizationKey* k : keys) parts.push_back(k->key());
    return relinearization_key_of(combine_key_switching_keys(parts, level));
}

std::unique_ptr<ConjugationKey> CKKSEngineCore::create_multiparty_conjugation_key(
    const std::vector<const ConjugationKey*>& keys, int32_t level) {
    std::vector<const KeySwitchingKey*> parts;
    for (const ConjugationKey* k : keys) parts.push_back(k->key());
    auto key = combine_key_switching_keys(parts, level);
    return automorphism_key_of<ConjugationKey>(std::move(key), copy_tables(*keys.front()));
}

std::unique_ptr<FixedRotationKey> CKKSEngineCore::create_multiparty_fixed_rotation_key(
    const std::vector<const FixedRotationKey*>& keys, int32_t level) {
    std::vector<const KeySwitchingKey*> parts;
    for (const FixedRotationKey* k : keys) parts.push_back(k->key());
    auto key = combine_key_switching_keys(parts, level);
    return fixed_rotation_key_from(std::move(key), copy_tables(*keys.front()), keys.front()->delta());
}

std::unique_ptr<RotationKey> CKKSEngineCore::create_multiparty_rotation_key(const std::vector<const RotationKey*>& keys,
                                                                            int32_t level) {
    const int32_t slots = context_.slot_count();
    std::vector<std::unique_ptr<FixedRotationKey>> combined;
    size_t i = 0;
    for (int32_t delta = 1; delta < slots; delta *= 2, ++i) {
        std::vector<const KeySwitchingKey*> parts;
        for (const RotationKey* k : keys) parts.push_back(k->fixed_keys().at(i)->key());
        auto key = combine_key_switching_keys(parts, level);
        combined.push_back(fixed_rotation_key_from(std::move(key), copy_tables(*keys.front()->fixed_keys().at(i)), delta));
    }
    return rotation_key_of(std::move(combined));
}

}  // namespace ostrel::fhe
