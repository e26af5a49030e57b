// A sampler's keystream replaced by one from a fixed key and nonce, for the suites that record or
// compare words drawn from it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "ostrel/exec/random_sampler.h"

namespace ostrel::fhe::test {

// Keys and positions every stream of `sampler` as a sampler made from `key` and `nonce` would be: the
// states are all there is to a sampler that has not drawn yet.
inline void rekey(RandomSampler& sampler, const std::array<uint32_t, 8>& key, const std::array<uint8_t, 2>& nonce) {
    RandomSampler fixed(sampler.stream_count(), sampler.default_count(), key, nonce);
    std::copy(fixed.states(), fixed.states() + 16 * sampler.stream_count(), sampler.states());
}

}  // namespace ostrel::fhe::test
