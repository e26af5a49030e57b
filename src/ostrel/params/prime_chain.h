// Assembly of the prime chain from a layout: the extra top prime (one_more_level presets),
// the level primes from the top level down, the base prime, then the special primes.
// Stored keys and texts hold residues modulo these primes in this order.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/params/chain_layout.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

// The chain of `config` for its `layout`. Each bit length is requested from the prime supply
// once, so no prime is taken twice; the one exception is the extra top prime of a flat
// one_more_level chain, which is the first special prime again. Throws std::out_of_range
// "map::at" when the layout lacks its top entry, and std::invalid_argument for a flat
// one_more_level configuration without special primes (it has no prime to reuse).
//
// The level primes of a deep flat chain at log N 17 are chosen by the closest-product rule (see
// deep_chain_primes) instead of being taken in table order.
std::vector<uint64_t> build_prime_chain(const CKKSConfig& config, const ChainLayout& layout);

// The scale of level l - 1 is the square of the scale of level l divided by the primes level l
// drops, so a deviation of the scale from the default doubles at every level unless the next
// primes cancel it. The stored tables of 2^17 are ordered to cancel it over their first 64
// (40-bit) and 54 (50-bit) entries; a flat chain that takes more of them in table order ends with
// levels whose scale is off by more than a bit (up to scales that overflow). Such a chain takes
// its level primes from generate_primes_closest_product on the same candidates instead, in groups
// of the primes one level drops, which keeps every scale within a hundredth of a bit. Every other
// chain keeps its table primes. True for the configurations whose chain is built so.
bool deep_chain_primes(const CKKSConfig& config, const ChainLayout& layout);

// The same for the preset, ring and special prime count of a stored object's header, which may
// hold any bytes: false for everything that is not a flat preset at log N 17.
bool deep_chain_primes(SchemePreset preset, int32_t log_coeff_count, int32_t special_prime_count);

}  // namespace ostrel::fhe
