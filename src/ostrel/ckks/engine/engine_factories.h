// The factories behind the four Engine(...) constructor forms: each turns its arguments into a
// CKKSConfig (preset from the flags or from the requested max level, slot count or ring size,
// then the mode and its execution settings), validates it and builds the engine. The *_config
// builders stop before construction and return the validated configuration.
//
// Configuration errors are std::invalid_argument with the fixed sentences of the configuration
// rules; an unknown mode string is std::runtime_error "Not supported mode".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

// The execution settings every form ends with. Which of them a mode keeps: "cpu" none,
// "parallel" the thread count, "gpu" the thread count, the grid size multiplier and the device,
// "async gpu" all of them.
struct EngineTail {
    std::optional<int32_t> thread_count{};
    std::optional<int32_t> cuda_ntt_thread_count{};
    std::optional<int32_t> cuda_random_thread_count{};
    std::optional<int32_t> cuda_grid_size_multiplier{};
    int32_t device_id = 0;
};

// The capability flags of the first form, named so that a run of five bools cannot be given out of order.
struct CapabilityFlags {
    bool use_bootstrap = false;
    bool use_multiparty = false;
    bool use_bootstrap_to_14_levels = false;
    bool use_bootstrap_to_17_levels = false;
    bool compact = false;
};

// First form: capability flags, optionally a slot count.
CKKSConfig flags_config(std::string_view mode, std::optional<int64_t> slot_count, const CapabilityFlags& flags,
                        const EngineTail& tail = {});
// Second form: a max level.
CKKSConfig max_level_engine_config(int32_t max_level, std::string_view mode, bool use_multiparty, bool compact,
                                   const EngineTail& tail = {});
// Third form: a slot count and a max level.
CKKSConfig slot_count_and_max_level_config(int64_t slot_count, int32_t max_level, std::string_view mode,
                                           bool use_multiparty, bool compact, const EngineTail& tail = {});
// Fourth form: the ring size and special prime count directly.
CKKSConfig log_sizes_config(int32_t log_coeff_count, int32_t special_prime_count, std::string_view mode,
                            std::optional<int32_t> log_slot_count, bool use_multiparty, bool compact,
                            const EngineTail& tail = {});
// The last step of every form: stores the mode and the settings it keeps, then validates.
CKKSConfig mode_config(CKKSConfig config, std::string_view mode, const EngineTail& tail = {});

std::unique_ptr<CKKSEngine> engine_from_flags(std::string_view mode, std::optional<int64_t> slot_count,
                                              bool use_bootstrap, bool use_multiparty, bool use_bootstrap_to_14_levels,
                                              bool use_bootstrap_to_17_levels, bool compact,
                                              const EngineTail& tail = {});
std::unique_ptr<CKKSEngine> engine_from_max_level(int32_t max_level, std::string_view mode, bool use_multiparty,
                                                  bool compact, const EngineTail& tail = {});
std::unique_ptr<CKKSEngine> engine_from_slot_count_and_max_level(int64_t slot_count, int32_t max_level,
                                                                 std::string_view mode, bool use_multiparty,
                                                                 bool compact, const EngineTail& tail = {});
std::unique_ptr<CKKSEngine> engine_from_log_sizes(int32_t log_coeff_count, int32_t special_prime_count,
                                                  std::string_view mode, std::optional<int32_t> log_slot_count,
                                                  bool use_multiparty, bool compact, const EngineTail& tail = {});
std::unique_ptr<CKKSEngine> engine_from_mode(CKKSConfig config, std::string_view mode, const EngineTail& tail = {});
// Validates and constructs.
std::unique_ptr<CKKSEngine> engine_from_config(const CKKSConfig& config);
// "ckks" in any letter case: the starting configuration, constructed without validation.
std::unique_ptr<CKKSEngine> engine_from_scheme_name(std::string_view scheme_name);

}  // namespace ostrel::fhe
