// Moduli-id queries of CKKSParameters: one or two ordered-map lookups each.
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

namespace {

// The mapped id, or the id itself when the map has no entry.
int32_t id_or_self(const std::map<int32_t, int32_t>& map, int32_t id) {
    auto it = map.find(id);
    return it == map.end() ? id : it->second;
}

}  // namespace

int32_t CKKSParameters::level_moduli_id(int32_t level) const { return level_moduli_ids_.at(level); }

int32_t CKKSParameters::level_of_moduli_id(int32_t id, bool after_rescale) const {
    // Key, full-key and NTT bases take the level of their level basis. A basis made by rescaling
    // level 5 to level 4 ends as the basis of level 4: it gives 5 with after_rescale and 4
    // without.
    id = id_or_self(mod_down_moduli_ids_, id);
    return after_rescale ? rescale_levels_.at(id) : moduli_levels_.at(id);
}

int32_t CKKSParameters::chain_count(int32_t id, bool with_special) const {
    return chain_counts_.at(id) + (with_special ? config_.special_prime_count : 0);
}

// Also the row where id2 starts inside id1 when id2 is its tail: counts 10 and 7 give 3.
int32_t CKKSParameters::chain_offset(int32_t id1, int32_t id2) const {
    return chain_counts_.at(id1) - chain_counts_.at(id2);
}

ModuliType CKKSParameters::moduli_type(int32_t id) const { return moduli_types_.at(id); }

// Follows one step, not the whole rescale, and throws for an id that is_rescale_source rejects.
int32_t CKKSParameters::rescale_moduli_id(int32_t id) const { return rescale_moduli_ids_.at(id); }

bool CKKSParameters::is_rescale_source(int32_t id) const { return rescale_sources_.contains(id); }

int32_t CKKSParameters::mod_down_moduli_id(int32_t id) const { return id_or_self(mod_down_moduli_ids_, id); }
int32_t CKKSParameters::ntt_moduli_id(int32_t id) const { return id_or_self(ntt_moduli_ids_, id); }
// In compact presets the slim full-key form has no coefficient form, so it comes back unchanged.
int32_t CKKSParameters::intt_moduli_id(int32_t id) const { return id_or_self(intt_moduli_ids_, id); }
int32_t CKKSParameters::key_moduli_id(int32_t id) const { return id_or_self(key_moduli_ids_, id); }
int32_t CKKSParameters::full_key_moduli_id(int32_t id) const { return id_or_self(full_key_moduli_ids_, id); }
int32_t CKKSParameters::full_key_slim_moduli_id(int32_t id) const { return id_or_self(full_key_slim_moduli_ids_, id); }

// A compact coefficient basis with a separate NTT form has no entry, so map it through
// ntt_moduli_id first.
int32_t CKKSParameters::extension_prime_count(int32_t id) const { return extension_prime_counts_.at(id); }

bool CKKSParameters::is_flex(int32_t id) const { return compact() && flex_bit_lengths_.at(id) > 0; }

int32_t CKKSParameters::flex_bit_length(int32_t id) const { return compact() ? flex_bit_lengths_.at(id) : 0; }

bool CKKSParameters::is_prime_step(int32_t step_id) const { return compact() && step_prime_indices_.contains(step_id); }

int32_t CKKSParameters::step_prime_index(int32_t step_id) const { return step_prime_indices_.at(step_id); }

// The signed exponent change of a rescale step: going from 30 to 50 gives 20, and a prime step
// gives 0.
int32_t CKKSParameters::step_power_of_two(int32_t step_id) const {
    return compact() ? step_powers_of_two_.at(step_id) : 0;
}

std::vector<int32_t> CKKSParameters::rescale_steps(int32_t id) const {
    if (!compact()) return {};
    return rescale_step_lists_.at(id);
}

// The compact table holds only pairs whose source level is above the target level; other pairs
// throw.
std::vector<int32_t> CKKSParameters::level_down_steps(int32_t source_id, int32_t target_id) const {
    if (!compact()) return {};
    return level_down_step_lists_.at({source_id, target_id});
}

int32_t CKKSParameters::level_down_moduli_id(int32_t source_id, int32_t target_id) const {
    return level_down_moduli_ids_.at({source_id, target_id});
}

int32_t CKKSParameters::level_down_kind(int32_t level, int32_t target_level) const {
    if (!compact()) return 1;
    // The source is compared one level down, as it stands after its rescale. With exponent 25 at
    // level - 1 and 50 at the target the kind is 3, the case where level_down_moduli_id has an
    // entry for those two bases.
    const int32_t from = flex_bit_lengths_.at(level_moduli_ids_.at(level - 1));
    const int32_t to = flex_bit_lengths_.at(level_moduli_ids_.at(target_level));
    return from < to ? 3 : 1;
}

}  // namespace ostrel::fhe
