// Modulus-chain layouts: for every level of a CKKS parameter set, the bit lengths of the NTT
// primes its modulus holds above the base prime and the exponent of its power-of-two (Flex)
// modulus. Flat presets spend the modulus bit budget; compact presets read a fixed table.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

// One level of a layout.
struct LevelLayout {
    int32_t level = 0;
    // Bit lengths of the level's primes above the base prime: the highest (first dropped by a
    // rescale) first, the one next to the base prime last. Base and special primes are not listed.
    std::vector<int> prime_bit_lengths;
    int32_t flex_bit_length = 0;  // exponent of the level's Flex modulus 2^k; 0: none
    bool extra_level = false;     // the copy of the top level added under one_more_level

    LevelLayout() = default;
    LevelLayout(int level, const std::deque<int>& bit_lengths, int flex_bit_length, bool extra_level);

    // Listed primes + the base prime + the extra prime of an extra level.
    int modulus_count() const;
    // modulus_count() + the Flex modulus when there is one.
    int modulus_count_with_flex() const;

    bool operator==(const LevelLayout&) const = default;
};

// Every level's layout of one parameter set, keyed by level.
struct ChainLayout {
    std::map<int, LevelLayout> levels;
    int32_t top_level = 0;  // level of the last entry given: the highest level

    // Throws std::invalid_argument when `entries` is empty.
    explicit ChainLayout(const std::vector<LevelLayout>& entries);

    // The entry of the top level; std::out_of_range "map::at" when it is missing.
    const LevelLayout& top() const;
};

// The stored rows (levels 0, 1, 2, ... = table rows) of the compact table for the key
// (preset, log N, special prime count) of `config`; empty for a key without rows.
std::vector<LevelLayout> compact_chain_layouts(const CKKSConfig& config);

// The layout of `config`: from the bit budget for flat presets (lowest level -1, or -2 under
// multiparty), from the compact table otherwise, plus the extra top level under
// one_more_level. Throws std::invalid_argument "CKKS Parameters: unsupported config." for log N
// outside 13 .. 17 and for a compact key without rows; also refuses, with std::invalid_argument,
// a preset without properties and a flat configuration whose budget is negative.
ChainLayout build_chain_layout(const CKKSConfig& config);

}  // namespace ostrel::fhe
