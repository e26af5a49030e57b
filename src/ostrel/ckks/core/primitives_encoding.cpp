// Encoding-side primitives: the FFT steps over the 2 x slot count complex values of a polynomial of doubles,
// and the conversions between doubles and residue or integer rows.
#include <numbers>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/row_checks.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

// Queues the floating-point side of encoding and decoding, mostly on the limb executor. The
// forward and inverse FFT share one job shape but take separate root tables. The twister and
// skewer allocate their own result and give it to the caller, while the other steps write into
// polynomials that the caller owns. The conversion to residues is the one step that needs a basis,
// and it runs on the steps() executor.
void CKKSCorePrimitives::bit_reversal_permute(RealPolynomial* values) { limbs().add_bit_reversal_permute(values); }

void CKKSCorePrimitives::fft(const RealPolynomial* in, RealPolynomial* out) {
    limbs().add_fft(in, out, tables().fft_roots());
}

void CKKSCorePrimitives::inverse_fft(const RealPolynomial* in, RealPolynomial* out) {
    limbs().add_inverse_fft(in, out, tables().inverse_fft_roots());
}

void CKKSCorePrimitives::normalize(const RealPolynomial* in, RealPolynomial* out) { limbs().add_normalize(in, out); }

// The result holds 2 * length doubles, and the angle step is negative. For length = 8 that is 16
// doubles and a step of -pi / 16.
std::unique_ptr<DoublePolynomial> CKKSCorePrimitives::apply_twister(const RealPolynomial* in) {
    const int32_t length = context_.fft_length();
    auto out = scratch(new_double_polynomial(2 * length));
    limbs().add_apply_twister(in, out.get(), -std::numbers::pi / (2.0 * length));
    // take() passes ownership out of the scratch holder, so the result outlives this call and
    // belongs to the caller.
    return out.take();
}

// Mirrors apply_twister with the opposite sign of the angle: length = 8 gives a step of +pi / 16.
std::unique_ptr<DoublePolynomial> CKKSCorePrimitives::apply_skewer(const RealPolynomial* in) {
    const int32_t length = context_.fft_length();
    auto out = scratch(new_double_polynomial(2 * length));
    limbs().add_apply_skewer(in, out.get(), std::numbers::pi / (2.0 * length));
    return out.take();
}

void CKKSCorePrimitives::double_to_rns_with_scale(const RealPolynomial* in, ResiduePolynomial* out, int32_t id,
                                                  int32_t count, long double scale) {
    OSTREL_DCHECK(basis_has_rows(parameters_, id, 0, count));
    steps().add_double_to_rns_with_scale(in, out, {id}, count, scale);
}

// Takes no basis id, so the scaled integers are not reduced by any row modulus, unlike those of
// double_to_rns_with_scale.
void CKKSCorePrimitives::cast_double_to_int_with_scale(const RealPolynomial* in, ResiduePolynomial* out,
                                                       long double scale) {
    limbs().add_cast_double_to_int_with_scale(in, out, scale);
}

void CKKSCorePrimitives::apply_scale(const ResiduePolynomial* in, ResiduePolynomial* out, long double scale) {
    limbs().add_apply_scale(in, out, scale);
}

void CKKSCorePrimitives::cast_int64_to_double(const ResiduePolynomial* in, RealPolynomial* out, int32_t count) {
    limbs().add_cast_int64_to_double(in, out, count);
}

}  // namespace ostrel::fhe
