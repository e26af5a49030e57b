// Primitives on the power-of-two rows of compact bases. Their modulus is a single value read from the host
// table whatever the mode.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/row_checks.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

// Handles rows whose modulus is a power of two with plain products, masks and shifts in place of
// Montgomery steps. The methods that need the modulus read it from the basis and check its shape
// first, and the two subtracting ones also pass on twice its value. The mask, the rounder and the
// right shift take a bit count directly and know no basis. mont_enter calls the entering step for
// the leading even rows of its range.
void CKKSCorePrimitives::power_of_two_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w,
                                            int32_t id, int32_t n, int32_t in_row, int32_t out_row) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, out_row, 1));
    OSTREL_DCHECK(is_power_of_two_modulus(*context_.moduli(id, false, out_row)));
    // out_row selects both the row written and the modulus, so the output must be stored at its
    // own basis index. in_row has no such tie.
    const auto m = static_cast<int64_t>(*context_.moduli(id, false, out_row));
    limbs().add_power_of_two_enter(in, out, w, m, n, in_row, out_row);
}

void CKKSCorePrimitives::power_of_two_enter(const ResiduePolynomial* in, ResiduePolynomial* out, const uint64_t* w,
                                            int32_t id) {
    power_of_two_enter(in, out, w, id, context_.coeff_count(), 0, 0);
}

// The modulus is that of basis row 0 whatever acc_row is, so acc_row only says where the sum is
// kept. acc must hold a valid value beforehand.
void CKKSCorePrimitives::power_of_two_enter_add(const ResiduePolynomial* in, ResiduePolynomial* acc, const uint64_t* w,
                                                int32_t id, int32_t in_row, int32_t acc_row) {
    OSTREL_DCHECK(is_power_of_two_modulus(*context_.moduli(id, false)));
    const auto m = static_cast<int64_t>(*context_.moduli(id, false));
    limbs().add_power_of_two_enter_add(in, acc, w, m, in_row, acc_row);
}

void CKKSCorePrimitives::power_of_two_subtract(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                               ResiduePolynomial* out, int32_t id, int32_t b_row) {
    OSTREL_DCHECK(is_power_of_two_modulus(*context_.moduli(id, false)));
    const auto m = static_cast<int64_t>(*context_.moduli(id, false));
    // 2 * m is computed in int64_t, so m may be at most 2^61; doubling 2^62 would overflow.
    limbs().add_power_of_two_subtract(a, b, out, m, 2 * m, b_row);
}

// Also uses the modulus of basis row 0, while all three data rows can be placed freely.
void CKKSCorePrimitives::power_of_two_subtract_enter(const ResiduePolynomial* a, const ResiduePolynomial* b,
                                                     ResiduePolynomial* out, const uint64_t* w, int32_t id,
                                                     int32_t a_row, int32_t b_row, int32_t out_row) {
    OSTREL_DCHECK(is_power_of_two_modulus(*context_.moduli(id, false)));
    const auto m = static_cast<int64_t>(*context_.moduli(id, false));
    limbs().add_power_of_two_subtract_enter(a, b, out, w, m, 2 * m, a_row, b_row, out_row);
}

// k comes from the caller and is not compared with any basis, so it has to match the data in the
// row.
void CKKSCorePrimitives::power_of_two_mask(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k,
                                           int32_t in_row, int32_t out_row) {
    limbs().add_power_of_two_mask(in, out, k, in_row, out_row);
}

void CKKSCorePrimitives::power_of_two_get_rounder(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t k) {
    limbs().add_power_of_two_get_rounder(in, out, k);
}

void CKKSCorePrimitives::power_of_two_left_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                                 int32_t s, int32_t n) {
    // Shifting a k-bit value by k or more places leaves nothing; the shift kernel only covers s < k.
    const int32_t k = parameters_.flex_bit_length(id);
    // With k = 20, a shift by 19 still keeps the lowest bit of the input, while a shift by 20
    // moves every bit past the modulus and the result is 0.
    if (s >= k) {
        // Clears one row of n coefficients at row 0 and does not read the input. The four-argument
        // form is needed to respect n; the shorter one would clear the full coefficient count.
        zero_fill(out, 1, n, 0);
        return;
    }
    limbs().add_power_of_two_left_shift(in, out, k, s, n);
}

void CKKSCorePrimitives::power_of_two_left_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id,
                                                 int32_t s) {
    power_of_two_left_shift(in, out, id, s, context_.coeff_count());
}

// Needs no k: shifting right cannot push a nonnegative value past its modulus.
void CKKSCorePrimitives::power_of_two_right_shift(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t s) {
    limbs().add_power_of_two_right_shift(in, out, s);
}

}  // namespace ostrel::fhe
