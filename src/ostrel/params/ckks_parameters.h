// CKKSParameters: the immutable parameter set derived from a validated CKKSConfig: the prime
// chain and the moduli ids of every residue basis with their roles, levels, counts and the
// ids that rescaling, level-down, NTT conversion and key switching lead to.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ostrel/params/basis_rows.h"
#include "ostrel/params/chain_layout.h"
#include "ostrel/params/ckks_config.h"
#include "ostrel/params/moduli_type.h"

namespace ostrel::fhe {

// Queries by level or moduli id that find no entry throw std::out_of_range "map::at"; the
// id-to-id queries answer the id itself; the compact-only queries answer a fixed default for
// flat presets.
class CKKSParameters {
public:
    // `config` must have passed CKKSConfig::validate. Throws std::invalid_argument
    // "CKKS Parameters: unsupported config." for a configuration without a layout.
    explicit CKKSParameters(const CKKSConfig& config);

    // The layout of this parameter set's configuration, built afresh.
    ChainLayout build_chain_layout() const;

    // Configuration and preset.
    const CKKSConfig& config() const { return config_; }
    int32_t log_coeff_count() const { return config_.log_coeff_count; }
    int64_t coeff_count() const { return int64_t{1} << config_.log_coeff_count; }
    int32_t log_slot_count() const { return config_.effective_log_slot_count(); }
    int64_t slot_count() const { return int64_t{1} << log_slot_count(); }
    int32_t log_double_slot_count() const { return log_slot_count() + 1; }
    int64_t double_slot_count() const { return 2 * slot_count(); }
    int32_t special_prime_count() const { return config_.special_prime_count; }
    SchemePreset scheme_preset() const { return config_.scheme_preset; }
    int32_t mode() const { return config_.mode; }
    int32_t lane_count() const { return config_.lane_count; }
    int32_t device_id(size_t index) const { return config_.device_ids.at(index); }
    int32_t scale_bit_length() const;
    int32_t small_prime_bit_length() const;
    bool bootstrap() const;
    bool one_more_level() const;
    bool compact() const;
    bool multiparty() const;
    bool small_ring() const;
    bool extended_bootstrap() const;
    bool deferred_rescale() const;  // presets 22, 27 and 28
    double default_scale() const { return default_scale_; }

    // The prime chain: [extra top prime] + level primes from the top down + base + specials.
    const std::vector<uint64_t>& primes() const { return primes_; }
    // Compact presets: the primes of the largest extension group (smaller groups use a prefix).
    const std::vector<uint64_t>& extension_primes() const { return extension_primes_; }
    int32_t max_extension_group() const { return max_extension_group_; }
    // Primes listed by the top layout level (the one_more_level prime excluded).
    int32_t top_prime_count() const { return top_prime_count_; }

    // Levels.
    int32_t computed_max_level() const { return computed_max_level_; }
    int32_t max_level() const;
    int32_t key_level() const;
    int32_t user_max_level() const;
    uint64_t base_prime() const;
    int32_t top_chain_count() const;
    int32_t top_key_chain_count() const;

    // Moduli ids.
    int32_t level_moduli_id(int32_t level) const;
    int32_t level_of_moduli_id(int32_t id, bool after_rescale) const;
    int32_t chain_count(int32_t id, bool with_special) const;
    int32_t chain_offset(int32_t id1, int32_t id2) const;  // rows of id2 start here inside id1
    ModuliType moduli_type(int32_t id) const;
    int32_t rescale_moduli_id(int32_t id) const;
    bool is_rescale_source(int32_t id) const;
    int32_t mod_down_moduli_id(int32_t id) const;
    int32_t ntt_moduli_id(int32_t id) const;
    int32_t intt_moduli_id(int32_t id) const;
    int32_t key_moduli_id(int32_t id) const;
    int32_t full_key_moduli_id(int32_t id) const;
    int32_t full_key_slim_moduli_id(int32_t id) const;
    int32_t extension_prime_count(int32_t id) const;
    bool is_flex(int32_t id) const;
    int32_t flex_bit_length(int32_t id) const;
    bool is_prime_step(int32_t step_id) const;
    int32_t step_prime_index(int32_t step_id) const;
    // > 0: multiply by 2^v; < 0: divide by 2^-v; 0: drop the next prime of the chain.
    int32_t step_power_of_two(int32_t step_id) const;
    std::vector<int32_t> rescale_steps(int32_t id) const;
    std::vector<int32_t> level_down_steps(int32_t source_id, int32_t target_id) const;
    int32_t level_down_moduli_id(int32_t source_id, int32_t target_id) const;
    // 3 when a level-down from `level` to `target_level` goes through level_down_moduli_id, else 1.
    int32_t level_down_kind(int32_t level, int32_t target_level) const;

    // Row layouts: power-of-two rows, level primes from the top down, extension rows (NTT
    // forms), the base prime, then the special primes when asked for.
    std::vector<int32_t> flex_moduli(int32_t id) const;
    std::vector<int32_t> extension_groups(int32_t id) const;
    int32_t row_count(int32_t id, bool with_special) const;
    std::vector<uint64_t> moduli_values(int32_t id) const;  // special primes always included
    std::vector<int32_t> extension_prime_indices(int32_t id) const;
    std::vector<int32_t> inner_basis_rows(int32_t outer_id, int32_t inner_id, bool with_special) const;
    std::vector<FlexSegment> flex_segments(int32_t id) const;
    int32_t digit_count(int32_t id) const;
    std::vector<ModuliPartition> key_switch_partitions(int32_t input_id, int32_t key_id) const;
    // Writes the compact moduli layout to standard output; nothing for flat presets.
    void print_moduli_layout() const;

private:
    class CompactIdBuilder;  // the steps of assign_compact_moduli_ids

    void assign_flat_moduli_ids(const ChainLayout& layout);
    void assign_compact_moduli_ids(const ChainLayout& layout);
    std::vector<ModuliPartition> compact_key_switch_partitions(int32_t input_id, int32_t key_id) const;

    CKKSConfig config_;
    double default_scale_ = 0;
    int32_t top_prime_count_ = 0;
    int32_t computed_max_level_ = 0;
    int32_t max_extension_group_ = 0;
    std::vector<uint64_t> primes_;
    std::vector<uint64_t> extension_primes_;
    std::map<int32_t, int32_t> level_moduli_ids_;
    std::map<int32_t, int32_t> rescale_moduli_ids_;
    std::map<int32_t, int32_t> moduli_levels_;
    std::map<int32_t, int32_t> rescale_levels_;
    std::map<int32_t, int32_t> chain_counts_;
    std::map<int32_t, int32_t> flex_bit_lengths_;
    std::map<int32_t, std::vector<int32_t>> flex_moduli_lists_;
    std::map<int32_t, int32_t> step_prime_indices_;
    std::map<int32_t, int32_t> step_powers_of_two_;
    std::map<int32_t, std::vector<int32_t>> rescale_step_lists_;
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> level_down_step_lists_;
    std::map<std::pair<int32_t, int32_t>, int32_t> level_down_moduli_ids_;
    std::set<int32_t> rescale_sources_;
    std::map<int32_t, ModuliType> moduli_types_;
    std::map<int32_t, int32_t> mod_down_moduli_ids_;
    std::map<int32_t, int32_t> ntt_moduli_ids_;
    std::map<int32_t, int32_t> full_key_moduli_ids_;
    std::map<int32_t, int32_t> key_moduli_ids_;
    std::map<int32_t, int32_t> intt_moduli_ids_;
    std::map<int32_t, int32_t> full_key_slim_moduli_ids_;
    std::map<int32_t, int32_t> extension_prime_counts_;
    std::map<int32_t, int32_t> max_flex_by_group_;
    std::map<int32_t, std::set<int32_t>> extension_group_sets_;
};

// One line: "CKKSConfig(log_coeff_count: 14 special_prime_count: 1 small_prime_bit_length: 40
// bootstrap: 0 multiparty: 0 one_more_level: 1)", without a newline.
std::ostream& operator<<(std::ostream& os, const CKKSConfig& config);

}  // namespace ostrel::fhe
