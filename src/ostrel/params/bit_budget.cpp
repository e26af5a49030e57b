/*
 * Works out the modulus bits left for level primes, which build_chain_layout spends, and turns the
 * computed top level into the max, key and user levels, the last two both starting from
 * resolved_max_level.
 */
#include "ostrel/params/bit_budget.h"

#include <stdexcept>

namespace ostrel::fhe {

int64_t modulus_bit_budget(const CKKSConfig& config) {
    // A log N below 13 wraps to a huge unsigned value, so the one comparison below rejects both
    // sides: 12 becomes 2^64 - 1 and 18 becomes 5.
    const auto index = static_cast<uint64_t>(int64_t{config.log_coeff_count} - 13);
    if (index >= kModulusBitLimit.size()) {
        throw std::invalid_argument("CKKS Parameters: unsupported config.");
    }
    const int64_t reserved =
        (int64_t{config.special_prime_count} + 1) * preset_large_prime_bit_length(config.scheme_preset);
    return kModulusBitLimit[index] - reserved;
}

int32_t resolved_max_level(std::optional<int32_t> max_level, int32_t computed_max_level) {
    return max_level.value_or(computed_max_level);
}

int32_t key_level_for(SchemePreset preset, std::optional<int32_t> max_level, int32_t computed_max_level) {
    const int32_t m = resolved_max_level(max_level, computed_max_level);
    // A configured level below the computed one already leaves the top level out, so nothing more
    // is taken off.
    const bool top_unused = !max_level || *max_level == computed_max_level;
    return (top_unused && preset_one_more_level(preset)) ? m - 1 : m;
}

int32_t user_max_level_for(SchemePreset preset, std::optional<int32_t> max_level, int32_t computed_max_level) {
    const int32_t m = resolved_max_level(max_level, computed_max_level);
    switch (preset) {
        case SchemePreset::P21:
        case SchemePreset::P24:
            return m - 15;
        case SchemePreset::P22:
        case SchemePreset::P27:
        case SchemePreset::P28:
            return m - 14;
        default:
            return m;
    }
}

}  // namespace ostrel::fhe
