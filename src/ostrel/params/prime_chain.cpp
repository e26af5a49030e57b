/*
 * Turns a chain layout into the ordered list of primes that a parameter set computes with. The
 * builder first counts how many primes of each bit length it needs, requests each length once,
 * then hands them out from the front of one queue per length, so the order of taking decides which
 * prime gets which role. The deep-chain test picks the source of the level primes: the ordinary
 * supply or the closest-product generator. Its second form checks raw header values, builds a
 * layout from them and asks the first.
 */
#include "ostrel/params/prime_chain.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>

#include "ostrel/params/ntt_primes.h"
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

namespace {

// How many entries of the stored table of (bit length, log N) a chain may take in table order.
int32_t balanced_table_length(int bits, int32_t log_coeff_count) {
    // The int32 maximum means no limit: no count can exceed it, so the deep-chain test stays
    // false.
    if (log_coeff_count != 17) return std::numeric_limits<int32_t>::max();
    if (bits == 40) return 64;
    if (bits == 50) return 54;
    return std::numeric_limits<int32_t>::max();
}

int32_t level_prime_count(const LevelLayout& top, int bits) {
    return static_cast<int32_t>(std::count(top.prime_bit_lengths.begin(), top.prime_bit_lengths.end(), bits));
}

}  // namespace

bool deep_chain_primes(const CKKSConfig& config, const ChainLayout& layout) {
    const SchemePresetProperties props = preset_properties(config.scheme_preset);
    // A preset without an entry reads as all zeros, so its two equal lengths of 0 end here too.
    if (props.compact || props.bootstrap || props.small_prime_bit_length == props.large_prime_bit_length) return false;
    const int bits = props.small_prime_bit_length;
    const auto top = layout.levels.find(layout.top_level);
    if (top == layout.levels.end()) return false;
    // The limit itself still fits: 64 level primes of 40 bits keep table order, 65 do not.
    return level_prime_count(top->second, bits) > balanced_table_length(bits, config.log_coeff_count);
}

bool deep_chain_primes(SchemePreset preset, int32_t log_coeff_count, int32_t special_prime_count) {
    // Only these presets have flat chains at log N 17; asking the properties of another value
    // would add an entry for it to the preset table.
    switch (preset) {
        case SchemePreset::P1:
        case SchemePreset::P6:
        case SchemePreset::P8:
        case SchemePreset::P13:
        case SchemePreset::P26:
            break;
        default:
            return false;
    }
    // Bounds the header values before a layout is built from them.
    if (log_coeff_count != 17 || special_prime_count < 0 || special_prime_count > max_special_prime_count) return false;
    CKKSConfig config;
    config.scheme_preset = preset;
    config.log_coeff_count = log_coeff_count;
    config.special_prime_count = special_prime_count;
    return deep_chain_primes(config, build_chain_layout(config));
}

std::vector<uint64_t> build_prime_chain(const CKKSConfig& config, const ChainLayout& layout) {
    const LevelLayout& top = layout.levels.at(layout.top_level);
    const SchemePresetProperties props = preset_properties(config.scheme_preset);
    const int large = props.large_prime_bit_length;
    const int special = config.special_prime_count;
    const bool one_more = props.one_more_level;
    const bool compact = props.compact;
    // A flat chain reuses the first special prime below, and front() on an empty vector is
    // undefined.
    if (one_more && !compact && special < 1) {
        throw std::invalid_argument("CKKS Parameters: one more level needs at least one special prime.");
    }

    std::map<int, int32_t> need;
    // The extra one is the base prime. Level primes of the same length add to this entry: two
    // special and three 60-bit level primes give need[60] = 3 + 3 = 6.
    need[large] += special + 1;
    for (int bits : top.prime_bit_lengths) need[bits] += 1;
    if (one_more && compact) need[props.scale_bit_length] += 1;

    const bool deep = deep_chain_primes(config, layout);
    const int level_bits = props.small_prime_bit_length;
    std::map<int, std::deque<uint64_t>> supply;
    for (const auto& [bits, count] : need) {
        const auto log_n = static_cast<uint32_t>(config.log_coeff_count);
        std::vector<uint64_t> primes;
        if (deep && bits == level_bits) {
            // In groups of the primes one level drops: two 50-bit primes for a 100-bit scale.
            const int32_t per_level = std::max(1, props.scale_bit_length / level_bits);
            // The step 2 << 17 = 262144 is 2N, the congruence NTT primes need. A deep chain has
            // distinct small and large lengths, so this count holds level primes only.
            primes = generate_primes_closest_product(static_cast<uint32_t>(bits), static_cast<int32_t>(2 << log_n),
                                                     count, per_level);
        } else {
            primes = ntt_primes(log_n, static_cast<uint32_t>(bits), count);
        }
        supply[bits].assign(primes.begin(), primes.end());
    }
    // Front and pop require a non-empty queue, so each take must have been counted in need.
    auto take = [&supply](int bits) {
        auto& queue = supply.at(bits);
        const uint64_t p = queue.front();
        queue.pop_front();
        return p;
    };

    // When level and large primes share a length, the base gets the first, the specials the next
    // and the levels the rest; reordering these takes would change stored residues' moduli.
    const uint64_t base = take(large);
    std::vector<uint64_t> specials;
    for (int i = 0; i < special; ++i) specials.push_back(take(large));
    std::vector<uint64_t> level_primes;
    for (int bits : top.prime_bit_lengths) level_primes.push_back(take(bits));

    std::vector<uint64_t> chain;
    chain.reserve(level_primes.size() + specials.size() + 2);
    if (one_more) chain.push_back(compact ? take(props.scale_bit_length) : specials.front());
    chain.insert(chain.end(), level_primes.begin(), level_primes.end());
    chain.push_back(base);
    chain.insert(chain.end(), specials.begin(), specials.end());
    return chain;
}

}  // namespace ostrel::fhe
