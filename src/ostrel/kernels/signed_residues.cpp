/*
 * Reduces signed words of arbitrary size by division, then corrects the sign.
 */
#include "ostrel/kernels/signed_residues.h"

namespace ostrel::fhe {

void reduce_signed(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        // The remainder takes the dividend's sign: -7 % 5 is -2, lifted to 3.
        const int64_t r = in[j] % q;
        out[j] = r < 0 ? r + q : r;
    }
}

}  // namespace ostrel::fhe
