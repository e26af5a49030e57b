/*
 * Turns the argument sets that describe an engine into a CKKSConfig and builds a CKKSEngine from
 * it. The config builders first refuse combinations that cannot go together, then pick a scheme
 * configuration, and finish in mode_config, which writes the execution mode and its settings and
 * validates the result. Most engine functions are thin wrappers that pass such a config to the
 * constructor. The exceptions are engine_from_config, which validates a ready config itself, and
 * engine_from_scheme_name, which uses a default one. No state is kept between calls.
 */
#include "ostrel/ckks/engine/engine_factories.h"

#include <stdexcept>

#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

namespace {

// Every refusal of arguments in this code goes out as std::invalid_argument; the unknown mode in
// mode_config is the one case that throws std::runtime_error.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Each builder calls this before choosing a config. Later branches rely on it: multiparty_config
// is never told about `compact`, so without the refusal the flag would be dropped silently.
void refuse_compact_multiparty(bool use_multiparty, bool compact) {
    if (use_multiparty && compact) fail("Multiparty cannot compactly be represented yet.");
}

// Shared by the second and third forms.
CKKSConfig level_config(std::optional<int64_t> slot_count, int32_t max_level, bool use_multiparty, bool compact) {
    refuse_compact_multiparty(use_multiparty, compact);
    // Level 36 passes and 37 is refused, but only for the compact form; without `compact` no upper
    // limit is applied here.
    if (compact && max_level > 36) fail("Compact representation only supports up to level 36.");
    // An absent slot count selects the overload that takes none. The test is for presence, not
    // value, so a slot count of 0 counts as given and is passed on.
    if (use_multiparty) return slot_count ? multiparty_config(*slot_count, max_level) : multiparty_config(max_level);
    return slot_count ? max_level_config(*slot_count, max_level, compact) : max_level_config(max_level, compact);
}

}  // namespace

CKKSConfig flags_config(std::string_view mode, std::optional<int64_t> slot_count, const CapabilityFlags& flags,
                        const EngineTail& tail) {
    const bool use_bootstrap = flags.use_bootstrap;
    const bool use_multiparty = flags.use_multiparty;
    const bool use_bootstrap_to_14_levels = flags.use_bootstrap_to_14_levels;
    const bool use_bootstrap_to_17_levels = flags.use_bootstrap_to_17_levels;
    const bool compact = flags.compact;
    // Counting the flags lets one comparison cover every pair: the first and third set give 1 + 0
    // + 1 = 2, which is refused below.
    const int bootstrap_flags = int{use_bootstrap} + int{use_bootstrap_to_14_levels} + int{use_bootstrap_to_17_levels};
    // Tested before the check for several bootstrap flags, so a call that breaks both rules gets
    // the multiparty message.
    if (use_multiparty && bootstrap_flags > 0) fail("Bootstrap and multiparty cannot be used together yet.");
    refuse_compact_multiparty(use_multiparty, compact);
    if (bootstrap_flags > 1)
        fail("Only one of use_bootstrap, use_bootstrap_to_14_levels, use_bootstrap_to_17_levels can be used.");

    CKKSConfig config;
    // At most one of the four conditions can hold after the checks above, so the order of the
    // branches does not affect the result.
    if (use_bootstrap_to_17_levels) {
        config = slot_count ? bootstrap_to_17_config(*slot_count, compact) : bootstrap_to_17_config(compact);
    } else if (use_bootstrap_to_14_levels) {
        config = slot_count ? bootstrap_to_14_config(*slot_count, compact) : bootstrap_to_14_config(compact);
    } else if (use_bootstrap) {
        config = slot_count ? bootstrap_config(*slot_count, compact) : bootstrap_config(compact);
    } else if (use_multiparty) {
        // This form takes no max level, so fixed ones are used: 4 for multiparty, and 7 in the
        // last branch when no capability is asked for.
        config = slot_count ? multiparty_config(*slot_count, 4) : multiparty_config(4);
    } else {
        config = slot_count ? max_level_config(*slot_count, 7, compact) : max_level_config(7, compact);
    }
    return mode_config(std::move(config), mode, tail);
}

CKKSConfig max_level_engine_config(int32_t max_level, std::string_view mode, bool use_multiparty, bool compact,
                                   const EngineTail& tail) {
    // nullopt makes level_config use the overloads without a slot count.
    return mode_config(level_config(std::nullopt, max_level, use_multiparty, compact), mode, tail);
}

CKKSConfig slot_count_and_max_level_config(int64_t slot_count, int32_t max_level, std::string_view mode,
                                           bool use_multiparty, bool compact, const EngineTail& tail) {
    // The plain integer turns into a filled optional, so the slot count is always used, unlike in
    // the form above.
    return mode_config(level_config(slot_count, max_level, use_multiparty, compact), mode, tail);
}

CKKSConfig log_sizes_config(int32_t log_coeff_count, int32_t special_prime_count, std::string_view mode,
                            std::optional<int32_t> log_slot_count, bool use_multiparty, bool compact,
                            const EngineTail& tail) {
    refuse_compact_multiparty(use_multiparty, compact);
    CKKSConfig config;
    // Multiparty is tested first, but the order does not matter, as both flags together were
    // refused above.
    config.scheme_preset = use_multiparty ? SchemePreset::P8 : compact ? SchemePreset::P9 : SchemePreset::P6;
    config.log_coeff_count = log_coeff_count;
    config.special_prime_count = special_prime_count;
    // An absent value stays absent in the config and is left to the validation in mode_config.
    config.log_slot_count = log_slot_count;
    return mode_config(std::move(config), mode, tail);
}

// The mode is compared exactly, so "GPU" is refused, whereas the scheme name below is lowercased
// first. The config is taken by value and changed as a local copy.
CKKSConfig mode_config(CKKSConfig config, std::string_view mode, const EngineTail& tail) {
    if (mode == "cpu") {
        // Nothing is taken from the tail in this mode; a thread count already in the config stays
        // as it was.
        config.mode = ckks_mode::cpu;
    } else if (mode == "parallel") {
        config.mode = ckks_mode::parallel;
        config.thread_count = tail.thread_count;
    } else if (mode == "gpu") {
        config.mode = ckks_mode::gpu;
        config.thread_count = tail.thread_count;
        config.cuda_grid_size_multiplier = tail.cuda_grid_size_multiplier;
        // The list is replaced, not extended, so the engine gets exactly one device even if the
        // incoming config named others.
        config.device_ids = {tail.device_id};
    } else if (mode == "async gpu") {
        config.mode = ckks_mode::async_gpu;
        config.thread_count = tail.thread_count;
        // The NTT and random thread counts are copied in this mode only; in the others, tail
        // values for them have no effect.
        config.cuda_ntt_thread_count = tail.cuda_ntt_thread_count;
        config.cuda_random_thread_count = tail.cuda_random_thread_count;
        config.cuda_grid_size_multiplier = tail.cuda_grid_size_multiplier;
        config.device_ids = {tail.device_id};
    } else {
        throw std::runtime_error("Not supported mode");
    }
    // Validation comes last so that it sees the mode fields together with the scheme fields;
    // earlier, it would judge a config that is still going to change.
    config.validate();
    return config;
}

std::unique_ptr<CKKSEngine> engine_from_flags(std::string_view mode, std::optional<int64_t> slot_count,
                                              bool use_bootstrap, bool use_multiparty, bool use_bootstrap_to_14_levels,
                                              bool use_bootstrap_to_17_levels, bool compact, const EngineTail& tail) {
    // The flags are named one by one because all are bools, and a positional list in the wrong
    // order would compile unnoticed.
    return std::make_unique<CKKSEngine>(flags_config(mode, slot_count,
                                                     {.use_bootstrap = use_bootstrap,
                                                      .use_multiparty = use_multiparty,
                                                      .use_bootstrap_to_14_levels = use_bootstrap_to_14_levels,
                                                      .use_bootstrap_to_17_levels = use_bootstrap_to_17_levels,
                                                      .compact = compact},
                                                     tail));
}

std::unique_ptr<CKKSEngine> engine_from_max_level(int32_t max_level, std::string_view mode, bool use_multiparty,
                                                  bool compact, const EngineTail& tail) {
    return std::make_unique<CKKSEngine>(max_level_engine_config(max_level, mode, use_multiparty, compact, tail));
}

std::unique_ptr<CKKSEngine> engine_from_slot_count_and_max_level(int64_t slot_count, int32_t max_level,
                                                                 std::string_view mode, bool use_multiparty,
                                                                 bool compact, const EngineTail& tail) {
    return std::make_unique<CKKSEngine>(
        slot_count_and_max_level_config(slot_count, max_level, mode, use_multiparty, compact, tail));
}

std::unique_ptr<CKKSEngine> engine_from_log_sizes(int32_t log_coeff_count, int32_t special_prime_count,
                                                  std::string_view mode, std::optional<int32_t> log_slot_count,
                                                  bool use_multiparty, bool compact, const EngineTail& tail) {
    // The builder takes the arguments in the same order; an exception from it leaves before any
    // engine is constructed.
    return std::make_unique<CKKSEngine>(
        log_sizes_config(log_coeff_count, special_prime_count, mode, log_slot_count, use_multiparty, compact, tail));
}

// The caller's scheme fields are kept, but its mode, and whatever settings that mode takes from
// the tail, are overwritten.
std::unique_ptr<CKKSEngine> engine_from_mode(CKKSConfig config, std::string_view mode, const EngineTail& tail) {
    return std::make_unique<CKKSEngine>(mode_config(std::move(config), mode, tail));
}

std::unique_ptr<CKKSEngine> engine_from_config(const CKKSConfig& config) {
    // This path skips mode_config, which validates for the other builders, so the check is made
    // here before construction.
    config.validate();
    return std::make_unique<CKKSEngine>(config);
}

std::unique_ptr<CKKSEngine> engine_from_scheme_name(std::string_view scheme_name) {
    // Case is ignored: "CKKS" and "ckks" both pass. The engine then gets a default-constructed
    // config, with neither mode nor tail applied.
    if (to_lower(scheme_name) != "ckks") fail("The given scheme is not supported.");
    return std::make_unique<CKKSEngine>(CKKSConfig{});
}

}  // namespace ostrel::fhe
