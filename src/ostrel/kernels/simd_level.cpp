/*
 * Settles which kernel tier runs. cpu_tier() probes the processor, setting() combines that with
 * the environment word through parse_simd_setting(), and the public queries read one or the other.
 * Both results sit in function-local statics, so they are computed at first use and a later change
 * of the environment has no effect.
 */
#include "ostrel/kernels/simd_level.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace ostrel::fhe {

namespace {

// Puts the tiers in one order, 0 to 3, used both to compare them and to index the name table; IFMA
// ranks above plain avx512.
int rank(SimdTier tier) { return tier.ifma ? 3 : static_cast<int>(tier.level); }

SimdTier cpu_tier() {
    static const SimdTier tier = [] {
        __builtin_cpu_init();
        SimdTier t;
        // Both extensions are required; a CPU with F alone falls through to the AVX2 test.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
            t.level = SimdLevel::avx512;
            t.ifma = __builtin_cpu_supports("avx512ifma");
        } else if (__builtin_cpu_supports("avx2")) {
            t.level = SimdLevel::avx2;
        }
        return t;
    }();
    return tier;
}

// The setting is resolved once; a refusal is kept and thrown at every call.
struct Setting {
    SimdTier tier;
    std::optional<std::string> refusal;
};

const Setting& setting() {
    static const Setting s = [] {
        Setting r;
        try {
            r.tier = parse_simd_setting(std::getenv("OSTREL_SIMD"), cpu_tier());
        } catch (const std::runtime_error& e) {
            // An exception leaving the initialiser would leave the static uninitialised, and the
            // next call would read the environment again. Keeping the text makes the first outcome
            // final.
            r.refusal = e.what();
        }
        return r;
    }();
    if (s.refusal) throw std::runtime_error(*s.refusal);
    return s;
}

}  // namespace

std::string simd_tier_name(SimdTier tier) {
    static const char* const names[] = {"portable", "avx2", "avx512", "ifma"};
    return names[rank(tier)];
}

SimdTier parse_simd_setting(const char* word, SimdTier cpu) {
    if (word == nullptr || *word == '\0') return cpu;
    SimdTier asked;
    if (std::strcmp(word, "portable") == 0) {
        asked = {SimdLevel::portable, false};
    } else if (std::strcmp(word, "avx2") == 0) {
        asked = {SimdLevel::avx2, false};
    } else if (std::strcmp(word, "avx512") == 0) {
        asked = {SimdLevel::avx512, false};
    } else if (std::strcmp(word, "ifma") == 0) {
        asked = {SimdLevel::avx512, true};
    } else {
        throw std::runtime_error("OSTREL_SIMD='" + std::string(word) +
                                 "' is not a kernel tier (portable, avx2, avx512 or ifma)");
    }
    // A lower tier than the CPU's best is accepted, and a higher one is refused.
    if (rank(asked) > rank(cpu))
        throw std::runtime_error("OSTREL_SIMD=" + std::string(word) + " asks for a tier this CPU lacks (its best is " +
                                 simd_tier_name(cpu) + ")");
    return asked;
}

SimdLevel cpu_simd_level() { return cpu_tier().level; }

bool cpu_has_avx512_ifma() { return cpu_tier().ifma; }

SimdLevel supported_simd_level() { return setting().tier.level; }

bool supports_avx512_ifma() { return setting().tier.ifma; }

}  // namespace ostrel::fhe
