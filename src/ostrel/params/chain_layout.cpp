#include "ostrel/params/chain_layout.h"

#include <optional>
#include <stdexcept>

#include "ostrel/params/bit_budget.h"

namespace ostrel::fhe {

LevelLayout::LevelLayout(int level_, const std::deque<int>& bit_lengths, int flex, bool extra)
    : level(level_),
      prime_bit_lengths(bit_lengths.begin(), bit_lengths.end()),
      flex_bit_length(flex),
      extra_level(extra) {}

int LevelLayout::modulus_count() const {
    return static_cast<int>(prime_bit_lengths.size()) + 1 + (extra_level ? 1 : 0);
}

int LevelLayout::modulus_count_with_flex() const { return modulus_count() + (flex_bit_length != 0 ? 1 : 0); }

ChainLayout::ChainLayout(const std::vector<LevelLayout>& entries) {
    if (entries.empty()) throw std::invalid_argument("ChainLayout: no levels.");
    for (const auto& e : entries) levels[e.level] = e;
    top_level = entries.back().level;
}

const LevelLayout& ChainLayout::top() const { return levels.at(top_level); }

namespace {

// The 60-bit primes that carry the bits of a Flex stage.
constexpr int kCarrierPrimeBits = 60;
// Scale steps of the compact chains: the ordinary levels add 40 bits; the bootstrapping levels
// above the user's maximum level (and every level of preset 23) add 54; presets 27 and 28 step
// from one to the other with 29 bits and end with 42 bits held as a power of two.
constexpr int kLevelScaleBits = 40;
constexpr int kBootstrapScaleBits = 54;
constexpr int kBridgeBits = 29;
constexpr int kDeferredRescaleFlexBits = 42;
// A growth step that keeps the Flex exponent of the row below.
constexpr int kKeepFlex = -1;

// Row t of Flex stage d: d x t bits as carrier primes and a power-of-two remainder.
LevelLayout flex_stage_row(int t, int d) {
    const int bits = d * t;
    const int primes = bits / kCarrierPrimeBits;
    return LevelLayout(t, std::deque<int>(primes, kCarrierPrimeBits), bits - kCarrierPrimeBits * primes, false);
}

// `rows` rows above the last one, each putting a prime of `prime_bits` in front of the row below
// (none when 0) and taking the Flex exponent `flex` (kKeepFlex: that of the row below).
struct GrowthStep {
    int rows = 1;
    int prime_bits = 0;
    int flex = kKeepFlex;
};

// A compact chain: rows 0 .. stage_rows - 1 of Flex stage `stage_bits`, then the growth steps.
struct CompactChain {
    int stage_bits = 0;
    int stage_rows = 0;
    std::vector<GrowthStep> steps;
};

std::vector<LevelLayout> chain_rows(const CompactChain& chain) {
    std::vector<LevelLayout> rows;
    for (int t = 0; t < chain.stage_rows; ++t) rows.push_back(flex_stage_row(t, chain.stage_bits));
    for (const GrowthStep& step : chain.steps) {
        for (int i = 0; i < step.rows; ++i) {
            LevelLayout row = rows.back();
            row.level += 1;
            if (step.prime_bits > 0) {
                row.prime_bit_lengths.insert(row.prime_bit_lengths.begin(), step.prime_bits);
            }
            if (step.flex != kKeepFlex) row.flex_bit_length = step.flex;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// The chain stored for (preset, log N, special prime count); nullopt for a key without one.
std::optional<CompactChain> stored_chain(SchemePreset preset, int log_n, int special) {
    constexpr int kLevel = kLevelScaleBits;
    constexpr int kBootstrap = kBootstrapScaleBits;
    // Presets 27 and 28: the bridge step, twelve bootstrapping levels, then the top level with
    // its power of two.
    const std::vector<GrowthStep> deferred_rescale_steps = {
        {1, kBridgeBits, 0}, {12, kBootstrap, 0}, {1, 0, kDeferredRescaleFlexBits}};
    switch (preset) {
        case SchemePreset::P9:
            // The smallest ring has no power of two: two 40-bit primes above row 0.
            if (log_n == 13 && special == 1) return CompactChain{kLevel, 1, {{2, kLevel, 0}}};
            if (log_n == 14 && special == 1) return CompactChain{kLevel, 8, {}};
            if (log_n == 15 && special == 2) return CompactChain{kLevel, 17, {{1, kLevel, kKeepFlex}}};
            // The top row widens the power of two from 20 to 60 bits.
            if (log_n == 16 && special == 4) return CompactChain{kLevel, 36, {{1, 0, 60}}};
            break;
        case SchemePreset::P23:
            if (log_n == 16 && special == 4) {
                return CompactChain{kBootstrap, 23, {{4, kBootstrap, kKeepFlex}}};
            }
            break;
        case SchemePreset::P24:
            if (log_n == 16 && special == 4) {
                return CompactChain{kLevel, 16, {{14, kBootstrap, 0}, {1, 0, kBootstrap}}};
            }
            break;
        case SchemePreset::P27:
            if (log_n == 16 && special == 4) return CompactChain{kLevel, 19, deferred_rescale_steps};
            break;
        case SchemePreset::P28:
            if (log_n == 16 && special >= 4 && special <= 6) {
                return CompactChain{kLevel, 16, deferred_rescale_steps};
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::vector<LevelLayout> compact_chain_layouts(const CKKSConfig& config) {
    const auto chain = stored_chain(config.scheme_preset, config.log_coeff_count, config.special_prime_count);
    return chain ? chain_rows(*chain) : std::vector<LevelLayout>{};
}

namespace {

// Bit length of this step's primes and the scale the next level adds, for the step that
// starts at level i.
std::pair<int, int> flat_step(SchemePreset preset, int i, int scale, int small) {
    switch (preset) {
        case SchemePreset::P21: {
            const int b = i <= 13 ? small : scale;
            return {b, b};
        }
        case SchemePreset::P22: {
            int b = 40;
            if (i == 17)
                b = 29;
            else if (i >= 18 && i <= 29)
                b = 54;
            else if (i == 30)
                b = 42;
            return {b, b};
        }
        default:
            return {small, scale};
    }
}

}  // namespace

ChainLayout build_chain_layout(const CKKSConfig& config) {
    const int64_t budget = modulus_bit_budget(config);
    const SchemePreset preset = config.scheme_preset;
    // An unknown preset reads as all zeros; its zero scale would never end the level loop.
    if (!scheme_preset_properties().contains(preset)) {
        throw std::invalid_argument("CKKS Parameters: unknown scheme preset.");
    }
    const SchemePresetProperties props = preset_properties(preset);
    const int start_level = props.multiparty ? -2 : -1;

    std::vector<LevelLayout> entries;
    if (props.compact) {
        std::vector<LevelLayout> rows = compact_chain_layouts(config);
        if (rows.empty()) throw std::invalid_argument("CKKS Parameters: unsupported config.");
        for (auto& row : rows) {
            row.level += start_level;
            row.extra_level = false;
            entries.push_back(std::move(row));
        }
    } else {
        // With a negative budget not even the lowest level fits; refuse rather than return a
        // layout without levels.
        if (budget < 0) {
            throw std::invalid_argument("CKKS Parameters: the special primes exceed the modulus bit budget.");
        }
        std::deque<int> working;
        int64_t remaining = budget;
        for (int i = start_level;; ++i) {
            entries.emplace_back(i, working, 0, false);
            const auto [bits, scale] = flat_step(preset, i, props.scale_bit_length, props.small_prime_bit_length);
            if (scale > remaining) break;
            for (int added = 0; added < scale; added += bits) {
                working.push_front(bits);
                remaining -= bits;
            }
        }
    }

    if (props.one_more_level) {
        LevelLayout extra = entries.back();
        extra.level += 1;
        extra.extra_level = true;
        entries.push_back(std::move(extra));
    }
    return ChainLayout(entries);
}

}  // namespace ostrel::fhe
