// Preconditions of the core primitives, for OSTREL_DCHECK: the rows a primitive reads constants for
// lie inside its basis.
#pragma once

#include <cstdint>

#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

// Rows first .. first + count - 1 of basis `id` (special primes and extension rows included) exist.
// An unknown id throws what the parameters throw for it.
inline bool basis_has_rows(const CKKSParameters& parameters, int32_t id, int32_t first, int32_t count) {
    return first >= 0 && count >= 0 && int64_t{first} + count <= parameters.row_count(id, true);
}

// The modulus of a power-of-two row of a compact basis (it has no Montgomery form).
inline bool is_power_of_two_modulus(uint64_t m) { return m != 0 && (m & (m - 1)) == 0; }

}  // namespace ostrel::fhe
