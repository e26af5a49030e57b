/*
 * Turns a tier name or a requested level into a CKKSConfig. The tier table supplies log N and the
 * special prime count, and a flag picks the scheme preset. The capability builders start from the
 * gold tier or choose a tier by level, then overwrite what differs. Each slot-count overload runs
 * its plain counterpart first, because the slot check needs the log_coeff_count set there. Input
 * outside the supported ranges ends in std::invalid_argument.
 */
#include "ostrel/params/config_tiers.h"

#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace ostrel::fhe {

namespace {

struct Tier {
    std::string_view name;
    int32_t log_coeff_count;
    int32_t special_prime_count;
};

// Names must be stored in lowercase: the lookup lowercases only the requested name and then
// compares exactly.
constexpr std::array<Tier, 5> kTiers{{
    {"iron", 13, 1},
    {"bronze", 14, 1},
    {"silver", 15, 2},
    {"gold", 16, 4},
    {"platinum", 17, 6},
}};

// Being noreturn lets tier_config end in this call without returning a value.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

CKKSConfig with_preset(CKKSConfig config, SchemePreset preset) {
    config.scheme_preset = preset;
    return config;
}

CKKSConfig with_slots(CKKSConfig config, int64_t slot_count) {
    config.log_slot_count = log_slot_count_for(slot_count, config.log_coeff_count);
    return config;
}

// The bootstrap-to-14/17 stages need at least 8 slots.
CKKSConfig with_bootstrap_slots(CKKSConfig config, int64_t slot_count) {
    config = with_slots(std::move(config), slot_count);
    // The test is on the rounded-up logarithm, so 5 slots give 3 and pass while 4 give 2 and fail.
    // with_slots has just set the value that is dereferenced.
    if (*config.log_slot_count < 3) fail("The given slot count is too small.");
    return config;
}

}  // namespace

CKKSConfig tier_config(std::string_view tier_name, bool compact) {
    const std::string name = to_lower(tier_name);
    for (const Tier& tier : kTiers) {
        if (name == tier.name) {
            CKKSConfig config;
            config.log_coeff_count = tier.log_coeff_count;
            config.special_prime_count = tier.special_prime_count;
            config.scheme_preset = compact ? SchemePreset::P9 : SchemePreset::P6;
            return config;
        }
    }
    fail("Not supported tier name.");
}

CKKSConfig bootstrap_config(bool compact) {
    // The false only selects a preset that with_preset replaces at once; log N 16 and 4 special
    // primes are what remains of the gold tier.
    return with_preset(tier_config("gold", false), compact ? SchemePreset::P23 : SchemePreset::P7);
}

CKKSConfig bootstrap_to_14_config(bool compact) {
    CKKSConfig config = tier_config("gold", false);
    if (compact) {
        config.scheme_preset = SchemePreset::P28;
        // The one builder that departs from its tier's special prime count: 5 in place of gold's
        // 4.
        config.special_prime_count = 5;
    } else {
        config.scheme_preset = SchemePreset::P21;
    }
    return config;
}

CKKSConfig bootstrap_to_17_config(bool compact) {
    return with_preset(tier_config("gold", false), compact ? SchemePreset::P27 : SchemePreset::P22);
}

CKKSConfig multiparty_config(int32_t max_level) {
    // Each bound is the first level its tier no longer takes, so the tests must stay in ascending
    // order: level 4 gets silver, 5 gets gold, and 29 is the last one accepted.
    const char* tier = max_level < 0    ? nullptr
                       : max_level < 2  ? "bronze"
                       : max_level < 5  ? "silver"
                       : max_level < 13 ? "gold"
                       : max_level < 30 ? "platinum"
                                        : nullptr;
    if (!tier) fail("Not supported max level.");
    CKKSConfig config = with_preset(tier_config(tier, false), SchemePreset::P8);
    config.max_level = max_level;
    return config;
}

CKKSConfig max_level_config(int32_t max_level, bool compact) {
    // The ranges are wider than the multiparty ones: level 5 gets bronze here but gold there. The
    // last bound is inclusive, so 77 is accepted and 78 is refused.
    const char* tier = max_level < 0     ? nullptr
                       : max_level < 3   ? "iron"
                       : max_level < 8   ? "bronze"
                       : max_level < 18  ? "silver"
                       : max_level < 37  ? "gold"
                       : max_level <= 77 ? "platinum"
                                         : nullptr;
    if (!tier) fail("Not supported max level.");
    CKKSConfig config = tier_config(tier, compact);
    config.max_level = max_level;
    return config;
}

CKKSConfig bootstrap_config(int64_t slot_count, bool compact) {
    // The inner call has one argument and so resolves to the overload without a slot count, not
    // back to this function.
    return with_slots(bootstrap_config(compact), slot_count);
}

CKKSConfig bootstrap_to_14_config(int64_t slot_count, bool compact) {
    return with_bootstrap_slots(bootstrap_to_14_config(compact), slot_count);
}

CKKSConfig bootstrap_to_17_config(int64_t slot_count, bool compact) {
    return with_bootstrap_slots(bootstrap_to_17_config(compact), slot_count);
}

CKKSConfig multiparty_config(int64_t slot_count, int32_t max_level) {
    return with_slots(multiparty_config(max_level), slot_count);
}

CKKSConfig max_level_config(int64_t slot_count, int32_t max_level, bool compact) {
    return with_slots(max_level_config(max_level, compact), slot_count);
}

int32_t log_slot_count_for(int64_t slot_count, int32_t log_coeff_count) {
    // Rejected before the logarithm: log2 of zero or a negative number has no integer value.
    if (slot_count <= 0) fail("The given slot count is too small.");
    // Rounds up to the next power of two: 1000 and 1024 slots both give 10, 1025 gives 11.
    const auto r = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(slot_count))));
    // One slot has logarithm 0 and is refused, which makes 2 the smallest accepted count.
    if (r <= 0) fail("The given slot count is too small.");
    // The result stays below log N: with log N 16 the largest accepted count is 2^15 = 32768.
    if (r >= log_coeff_count) fail("The given slot count is too large.");
    return r;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, which bytes from 0x80 up would
    // become where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string with_ordinal(std::string_view text, int32_t count, int32_t index) {
    if (count < 1) fail("Count must be greater than or equal to 1.");
    std::string out(text);
    if (count == 1) return out;
    out += ' ';
    switch (index) {
        case 0:
            out += "first";
            break;
        case 1:
            out += "second";
            break;
        case 2:
            out += "third";
            break;
        default:
            // Adding 1 in 64 bits keeps the largest int32_t index from overflowing; index 3 gives
            // "4th".
            out += std::to_string(int64_t{index} + 1) + "th";
            break;
    }
    return out;
}

}  // namespace ostrel::fhe
