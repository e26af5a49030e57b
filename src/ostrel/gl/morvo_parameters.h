// MorvoParameters: the immutable parameter object of the GL engine, derived once from a validated
// MorvoConfig: the prime chain, levels and their moduli ids, the default scale, the per-level scale
// factors and the key-switching digits.
//
// Chain layout (a scale primes, S special primes): positions 0 .. a-1 are the 40-bit scale primes,
// position a the 60-bit base prime, a+1 .. a+S the 60-bit special primes. Moduli id k (0 <= k <= a) is
// the basis prime_chain[k .. a] at level a - 1 - k; id a is level -1, the base prime alone.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ostrel/gl/morvo_config.h"
#include "ostrel/params/basis_rows.h"

namespace ostrel::fhe {

class MorvoParameters {
public:
    // From a validated configuration. std::invalid_argument "Morvo Parameters: unsupported config."
    // for a missing bit budget, fewer than two scale primes, small primes that are not 40 bits, or a
    // prime supply that falls short.
    explicit MorvoParameters(const MorvoConfig& config);

    const MorvoConfig& config() const { return config_; }

    int32_t log_width() const { return config_.log_width; }
    int32_t width() const { return width_; }
    int32_t log_height() const { return config_.log_width - 1; }
    int32_t height() const { return int32_t{1} << (config_.log_width - 1); }
    int32_t log_depth_count() const { return log_depth_count_; }
    int32_t depth_count() const { return int32_t{1} << log_depth_count_; }
    int32_t depth_length() const { return depth_count() + 1; }
    // width x height x depth length: the words of one full row.
    int64_t limb_size() const { return int64_t{width()} * height() * depth_length(); }
    int64_t slot_count() const { return int64_t{height()} * height() * depth_count(); }

    int32_t special_prime_count() const { return config_.special_prime_count; }
    SchemePreset scheme_preset() const { return config_.scheme_preset; }
    int32_t mode() const { return config_.mode; }
    int32_t lane_count() const { return config_.lane_count; }
    int32_t thread_count() const { return config_.thread_count; }
    // The configured multiplier, 32 when it is -1.
    int32_t cuda_grid_size_multiplier() const;
    std::vector<int32_t> device_ids() const { return config_.device_ids; }
    int32_t device_id(int index) const { return config_.device_ids[index]; }

    int32_t scale_bit_length() const;
    double default_scale() const { return default_scale_; }
    int32_t scale_prime_count() const { return scale_prime_count_; }
    int32_t computed_max_level() const { return computed_max_level_; }
    // The configured max level, or the computed one when it is -1.
    int32_t max_level() const;

    const std::vector<uint64_t>& prime_chain() const { return prime_chain_; }

    // The queries below go through the id and level maps: out-of-range values throw
    // std::out_of_range.
    int32_t chain_count(int32_t moduli_id, bool with_special = false) const;
    int32_t top_chain_count() const { return scale_prime_count_ + 1; }
    int32_t total_prime_count() const { return scale_prime_count_ + 1 + special_prime_count(); }
    int32_t chain_offset(int32_t moduli_id_1, int32_t moduli_id_2) const;
    int32_t level_moduli_id(int32_t level) const;
    int32_t rescale_moduli_id(int32_t moduli_id) const;
    // a - 1 - id, or a - id for a text flagged rescaled (ids 1 .. a).
    int32_t level_of_moduli_id(int32_t moduli_id, bool rescaled = false) const;
    // ceil(chain count / S).
    int32_t digit_count(int32_t moduli_id) const;
    // prime_chain[id .. a + S]: the basis of the id followed by the special primes.
    std::vector<uint64_t> moduli_values(int32_t moduli_id) const;
    // Rounded to double, indexed by level.
    std::vector<double> level_scale_factors() const;
    const std::vector<long double>& level_scale_factors_extended() const { return level_scale_factors_; }
    // The key-switching digits of moduli id `moduli_id` against a key at `key_moduli_id`: groups of S
    // positions counted from the end of the basis (the first holds the remainder), numbered so that the
    // digits of a lower basis line up with the last digits of the key basis.
    std::vector<ModuliPartition> moduli_partitions(int32_t moduli_id, int32_t key_moduli_id) const;

private:
    MorvoConfig config_;
    int32_t width_ = 0;
    int32_t log_depth_count_ = 0;
    double default_scale_ = 0;
    int32_t scale_prime_count_ = 0;
    int32_t computed_max_level_ = 0;
    std::vector<uint64_t> prime_chain_;
    std::vector<long double> level_scale_factors_;
    std::map<int32_t, int32_t> level_to_moduli_id_;
    std::map<int32_t, int32_t> rescaled_moduli_id_;
    std::map<int32_t, int32_t> moduli_id_to_level_;
    std::map<int32_t, int32_t> rescaled_moduli_id_to_level_;
    std::map<int32_t, int32_t> chain_counts_;
};

}  // namespace ostrel::fhe
