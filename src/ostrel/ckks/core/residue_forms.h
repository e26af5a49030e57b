// The two form changes that the key, encryption and decryption bodies apply to whole polynomials of a
// flat basis: into NTT form (Montgomery entry, then the forward NTT) and back (inverse NTT, then the
// exit that also applies N^-1).
#pragma once

#include <cstdint>

#include "ostrel/ckks/core/ckks_engine_core.h"

namespace ostrel::fhe {

// out = NTT(in R) over the first `rows` rows of basis `id`; in and out may be the same polynomial.
inline void enter_ntt_form(CKKSEngineCore& core, const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                           int32_t rows) {
    core.to_ntt_form(in, nullptr, out, id, rows);
}

// out = INTT(in) N^-1 R^-1 over the first `rows` rows, in [0, q].
inline void leave_ntt_form(CKKSEngineCore& core, const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                           int32_t rows) {
    core.from_ntt_form(in, nullptr, out, id, rows);
}

// A signed row written into the first `rows` rows of `out` as residues, then into NTT form in place.
inline void lift_into_ntt_form(CKKSEngineCore& core, const ResiduePolynomial* row, ResiduePolynomial* out, int32_t id,
                               int32_t rows) {
    core.tile_unsigned(row, out, id, 0, rows, 0, 0);
    enter_ntt_form(core, out, out, id, rows);
}

}  // namespace ostrel::fhe
