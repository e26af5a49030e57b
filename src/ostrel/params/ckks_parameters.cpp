/*
 * Derives the parameter set once, in the constructor: the configuration gives a chain layout, the
 * layout gives the primes, and the id assignment, flat or compact, fills the maps keyed by level
 * and moduli id. The preset getters look their answer up from config_ on each call, while the
 * level getters combine the configured max level with computed_max_level_.
 */
#include "ostrel/params/ckks_parameters.h"

#include <cmath>
#include <ostream>

#include "ostrel/params/bit_budget.h"
#include "ostrel/params/prime_chain.h"

namespace ostrel::fhe {

CKKSParameters::CKKSParameters(const CKKSConfig& config) : config_(config) {
    const ChainLayout layout = fhe::build_chain_layout(config_);
    primes_ = build_prime_chain(config_, layout);
    const LevelLayout& top = layout.top();
    top_prime_count_ = static_cast<int32_t>(top.prime_bit_lengths.size());
    // Must be set before the ids are assigned, because assign_flat_moduli_ids starts its walk at
    // this level.
    computed_max_level_ = top.level;
    default_scale_ = std::ldexp(1.0, scale_bit_length());
    if (compact()) {
        assign_compact_moduli_ids(layout);
    } else {
        assign_flat_moduli_ids(layout);
    }
}

// The fhe:: qualifier reaches the free function; unqualified, the name would find this member
// instead.
ChainLayout CKKSParameters::build_chain_layout() const { return fhe::build_chain_layout(config_); }

// Id 0 is the top level and each lower level takes the next id. Under multiparty every level
// from 0 up has an intermediate Rescale basis with one prime fewer, so a rescale walks two
// steps, dropping one of the level's two primes each time.
void CKKSParameters::assign_flat_moduli_ids(const ChainLayout& layout) {
    // With top level 1 under multiparty, levels 1, 0 and -1 get ids 0, 2 and 4, and ids 1 and 3
    // are the intermediate bases; otherwise the ids are 0, 1 and 2.
    const int32_t steps = multiparty() ? 2 : 1;
    int32_t id = 0;
    for (int32_t l = computed_max_level_; l >= -1; --l) {
        const int32_t c = layout.levels.at(l).modulus_count_with_flex();
        chain_counts_[id] = c;
        if (steps == 2 && l >= 0) chain_counts_[id + 1] = c - 1;
        level_moduli_ids_[l] = id;
        moduli_levels_[id] = l;
        moduli_types_[id] = ModuliType::Level;
        if (l != -1) {
            for (int32_t k = 1; k <= steps; ++k) {
                // An id reached by a rescale is filed under the level it came from, not its own:
                // in the multiparty example id 2 is level 0 in moduli_levels_ but level 1 here.
                rescale_levels_[id + k] = l;
                rescale_moduli_ids_[id + k - 1] = id + k;
                rescale_sources_.insert(id + k - 1);
                if (k == 2) moduli_types_[id + 1] = ModuliType::Rescale;
            }
        }
        id += steps;
    }
}

int32_t CKKSParameters::scale_bit_length() const { return preset_scale_bit_length(config_.scheme_preset); }
int32_t CKKSParameters::small_prime_bit_length() const { return preset_small_prime_bit_length(config_.scheme_preset); }
bool CKKSParameters::bootstrap() const { return preset_bootstrap(config_.scheme_preset); }
bool CKKSParameters::one_more_level() const { return preset_one_more_level(config_.scheme_preset); }
bool CKKSParameters::compact() const { return preset_compact(config_.scheme_preset); }
bool CKKSParameters::multiparty() const { return preset_multiparty(config_.scheme_preset); }
bool CKKSParameters::small_ring() const { return preset_small_ring(config_.scheme_preset); }
bool CKKSParameters::extended_bootstrap() const { return preset_extended_bootstrap(config_.scheme_preset); }
bool CKKSParameters::deferred_rescale() const {
    const SchemePreset p = config_.scheme_preset;
    return p == SchemePreset::P22 || p == SchemePreset::P27 || p == SchemePreset::P28;
}

int32_t CKKSParameters::max_level() const { return resolved_max_level(config_.max_level, computed_max_level_); }
int32_t CKKSParameters::key_level() const {
    return key_level_for(config_.scheme_preset, config_.max_level, computed_max_level_);
}
int32_t CKKSParameters::user_max_level() const {
    return user_max_level_for(config_.scheme_preset, config_.max_level, computed_max_level_);
}

uint64_t CKKSParameters::base_prime() const {
    if (extended_bootstrap()) return primes_.at(chain_counts_.at(0) - 1);
    // The extra top prime, when there is one, and the listed primes come first: with 8 listed
    // primes and an extra one, the base prime is at index 9.
    return primes_.at(top_prime_count_ + (one_more_level() ? 1 : 0));
}

int32_t CKKSParameters::top_chain_count() const { return chain_counts_.at(0); }
int32_t CKKSParameters::top_key_chain_count() const { return chain_counts_.at(0) + config_.special_prime_count; }

std::ostream& operator<<(std::ostream& os, const CKKSConfig& config) {
    const SchemePreset p = config.scheme_preset;
    // Flags are written as the integers 1 and 0, so a boolalpha setting on the stream does not
    // change the line.
    return os << "CKKSConfig(log_coeff_count: " << config.log_coeff_count
              << " special_prime_count: " << config.special_prime_count
              << " small_prime_bit_length: " << preset_small_prime_bit_length(p)
              << " bootstrap: " << (preset_bootstrap(p) ? 1 : 0) << " multiparty: " << (preset_multiparty(p) ? 1 : 0)
              << " one_more_level: " << (preset_one_more_level(p) ? 1 : 0) << ")";
}

}  // namespace ostrel::fhe
