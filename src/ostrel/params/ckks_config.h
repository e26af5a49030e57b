// CKKSConfig: the plain record with which a CKKS engine is requested, its effective
// settings and its one-time validation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

// Values of CKKSConfig::mode.
namespace ckks_mode {
inline constexpr int32_t cpu = 1;
inline constexpr int32_t parallel = 2;
inline constexpr int32_t gpu = 3;
inline constexpr int32_t async_gpu = 4;
}  // namespace ckks_mode

// Bounds that validation enforces; fixed-size arrays further up (key switching keeps one entry per
// special prime on the stack) are sized from these and static_assert against them.
inline constexpr int32_t max_special_prime_count = 16;
inline constexpr int32_t max_max_level = 77;

struct CKKSConfig {
    int32_t log_coeff_count = 14;
    std::optional<int32_t> log_slot_count;  // absent: log_coeff_count - 1
    int32_t special_prime_count = 1;
    std::optional<int32_t> max_level;  // absent: the computed maximum level
    SchemePreset scheme_preset = SchemePreset::P6;
    int32_t mode = ckks_mode::cpu;
    int32_t lane_count = 1;               // device lanes in the GPU modes
    std::optional<int32_t> thread_count;  // pool size ("parallel") or CUDA block size (GPU modes)
    std::optional<int32_t> cuda_ntt_thread_count;
    std::optional<int32_t> cuda_random_thread_count;
    std::optional<int32_t> cuda_grid_size_multiplier;
    std::vector<int32_t> device_ids{0};  // the GPU modes use the first

    // Derived values; meaningful for a record that passes validate().
    int64_t coeff_count() const;  // N = 2^log_coeff_count
    int32_t effective_log_slot_count() const;
    int64_t slot_count() const;
    int32_t effective_thread_count() const;
    int32_t effective_random_thread_count() const;
    int32_t effective_ntt_thread_count() const;
    int32_t effective_grid_size_multiplier() const;

    // Throws std::invalid_argument with the first failing rule's message; changes nothing.
    void validate() const;

    bool operator==(const CKKSConfig&) const = default;
};

}  // namespace ostrel::fhe
