// MorvoConfig: the plain record from which a GL engine is built (ring dimensions, special primes,
// level limit, preset, mode and GPU settings), its builders from a block shape or a tier name, and
// its one-time validation.
//
// A GL block has the shape (depth count, n, n), n = 2^(log_width - 1); a polynomial limb is width x
// height x depth length words with width = 2^log_width, height = width / 2, depth length = depth
// count + 1 (5, 17 or 257).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

// Values of MorvoConfig::mode.
namespace morvo_mode {
inline constexpr int32_t cpu = 1;
inline constexpr int32_t parallel = 2;
inline constexpr int32_t gpu = 3;
inline constexpr int32_t async_gpu = 4;
}  // namespace morvo_mode

struct MorvoConfig {
    int32_t log_width = 6;
    int32_t log_depth_count = 8;           // 2, 4 or 8
    int32_t depth_cyclotomic_index = 257;  // a multiple of 3 selects the by-index bit budgets
    int32_t special_prime_count = 1;
    int32_t max_level = -1;  // -1: the maximum the chain allows
    SchemePreset scheme_preset = SchemePreset::P13;
    int32_t mode = morvo_mode::cpu;
    int32_t lane_count = 1;
    int32_t thread_count = 0;                // CPU threads (mode 2) or CUDA threads per block (3, 4)
    int32_t cuda_grid_size_multiplier = -1;  // -1: 32
    std::vector<int32_t> device_ids{0};      // the GPU lanes all use the first

    // Throws std::invalid_argument with the first failing rule's message; changes nothing.
    void validate() const;

    // Bounds of log_width + log_depth_count: 5..6 for a small-ring preset, 9..12 for preset 26,
    // 13..16 otherwise.
    int32_t min_log_coeff_count() const;
    int32_t max_log_coeff_count() const;

    // The configuration for the block shape (depth count, n, n), or std::invalid_argument
    // "Not supported shape.".
    static MorvoConfig from_shape(const std::array<int32_t, 3>& shape);
    // The configuration of a named tier (any letter case), or std::invalid_argument
    // "Not supported tier name.".
    static MorvoConfig from_tier_name(std::string_view name);

    // The number a of 40-bit scale primes of the chain: (bit budget - 60 (S + 1)) / small prime bit
    // length. std::invalid_argument "Morvo Parameters: unsupported config." for a missing budget or a
    // preset whose small primes are not 40 bits.
    int32_t scale_prime_count() const;
    int32_t small_prime_bit_length() const;
    int32_t large_prime_count() const { return special_prime_count + 1; }

    // Derived sizes.
    int32_t log_coeff_count() const { return log_width + log_depth_count; }
    int32_t width() const { return int32_t{1} << log_width; }
    int32_t height() const { return int32_t{1} << (log_width - 1); }
    int32_t depth_count() const { return int32_t{1} << log_depth_count; }
    int32_t depth_length() const { return depth_count() + 1; }
    int64_t slot_count() const { return int64_t{height()} * height() * depth_count(); }

    bool operator==(const MorvoConfig&) const = default;
};

// Total modulus bits of a GL chain: by log coeff count, or (index a multiple of 3) by log width and
// cyclotomic index. std::invalid_argument "Morvo Parameters: unsupported config." for a missing key.
int32_t modulus_bit_budget(int32_t log_coeff_count);
int32_t modulus_bit_budget_by_index(int32_t log_width, int32_t depth_cyclotomic_index);

}  // namespace ostrel::fhe
