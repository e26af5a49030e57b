// Reduction of signed integers of any size to residues, for values that may lie far outside the lazy
// range of the modulus (a coefficient centred modulo one prime and written modulo a smaller one).
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// out = in mod q in [0, q), for any signed in and any modulus q >= 1.
void reduce_signed(const int64_t* in, int64_t* out, int64_t q, int64_t n);

}  // namespace ostrel::fhe
