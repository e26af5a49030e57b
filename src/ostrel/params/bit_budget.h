// The security bound on a ring's total modulus bits, the bits left for level primes, and
// the rules that turn a chain's computed top level into the levels an engine uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

// Total modulus bits allowed for log N = 13 .. 17, indexed by log N - 13.
inline constexpr std::array<int32_t, 5> kModulusBitLimit{214, 430, 868, 1747, 3523};

// Bits the layout may spend on level primes: the security limit minus one large prime for
// the base prime and one per special prime. Throws std::invalid_argument
// "CKKS Parameters: unsupported config." when log N is outside 13 .. 17.
int64_t modulus_bit_budget(const CKKSConfig& config);

// The configured max level when given, else the computed one.
int32_t resolved_max_level(std::optional<int32_t> max_level, int32_t computed_max_level);

// Default level of keys and fresh texts: the max level, one lower under one_more_level when
// no max level was configured or the configured one equals the computed one.
int32_t key_level_for(SchemePreset preset, std::optional<int32_t> max_level, int32_t computed_max_level);

// Max level offered to the user: the levels extended-bootstrap presets keep for
// bootstrapping (15 for presets 21 and 24, 14 for 22, 27 and 28) removed.
int32_t user_max_level_for(SchemePreset preset, std::optional<int32_t> max_level, int32_t computed_max_level);

}  // namespace ostrel::fhe
