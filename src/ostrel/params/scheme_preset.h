// Parameter presets: the code that fixes a parameter set's scale, prime bit lengths and
// capability flags, and the read-only table of their properties.
#pragma once

#include <cstdint>
#include <map>

namespace ostrel::fhe {

// Only the listed values have properties; any other value reads as all zero / false.
enum class SchemePreset : uint8_t {
    P1 = 1,
    P3 = 3,
    P6 = 6,
    P7 = 7,
    P8 = 8,
    P9 = 9,
    P10 = 10,
    P11 = 11,
    P12 = 12,
    P13 = 13,
    P14 = 14,
    P21 = 21,
    P22 = 22,
    P23 = 23,
    P24 = 24,
    P25 = 25,
    P26 = 26,
    P27 = 27,
    P28 = 28,
};

struct SchemePresetProperties {
    int32_t scale_bit_length = 0;        // log2 of the default scale
    int32_t small_prime_bit_length = 0;  // per-level primes
    int32_t large_prime_bit_length = 0;  // base prime and special primes
    bool bootstrap = false;              // bootstrapping supported; ring fixed at log N 16
    bool one_more_level = false;         // extra top level unused by default texts and keys
    bool compact = false;                // power-of-two Flex factors in the modulus layout
    bool multiparty = false;
    bool small_ring = false;          // test-size ring, log N 3..4
    bool extended_bootstrap = false;  // bootstrapping levels lie below the user's levels

    bool operator==(const SchemePresetProperties&) const = default;
};

// The 19 presets with entries, built once on first use and never modified.
const std::map<SchemePreset, SchemePresetProperties>& scheme_preset_properties();

// The entry of `preset`, or an all-zero record when it has none (the table is not written).
SchemePresetProperties preset_properties(SchemePreset preset);

int32_t preset_scale_bit_length(SchemePreset preset);
int32_t preset_small_prime_bit_length(SchemePreset preset);
int32_t preset_large_prime_bit_length(SchemePreset preset);
bool preset_bootstrap(SchemePreset preset);
bool preset_one_more_level(SchemePreset preset);
bool preset_compact(SchemePreset preset);
bool preset_multiparty(SchemePreset preset);
bool preset_small_ring(SchemePreset preset);
bool preset_extended_bootstrap(SchemePreset preset);

}  // namespace ostrel::fhe
