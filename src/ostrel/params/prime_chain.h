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
std::vector<uint64_t> build_prime_chain(const CKKSConfig& config, const ChainLayout& layout);

}  // namespace ostrel::fhe
