// Subtraction and negation. Subtraction follows addition in its checks, alignment and growth
// check; since it does not commute, the forms that take the ciphertext from another operand use
// core operations of their own instead of swapping the operands.
#include <complex>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/arithmetic_forms.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;
using arithmetic::combine;
using arithmetic::map_units;
using arithmetic::through_plaintext;
using arithmetic::update;

// a - b of two aligned units; the operands keep their order whatever their polynomial counts.
std::unique_ptr<UnitCiphertext> subtract_aligned(CKKSEngineCore& core, const UnitCiphertext& a,
                                                 const UnitCiphertext& b) {
    // A three-polynomial unit is a product that has not been relinearized. For (a0, a1, a2) - (b0,
    // b1) the third polynomial has no partner, so the difference is (a0 - b0, a1 - b1, a2).
    if (a.polynomial_count() == 3 && b.polynomial_count() == 2) return core.subtract_unrelinearized(a, b);
    // With the longer operand on the right the unpaired polynomial has to change sign: (a0, a1) -
    // (b0, b1, b2) is (a0 - b0, a1 - b1, -b2). Reusing the call above with swapped operands would
    // yield the negated difference.
    if (a.polynomial_count() == 2 && b.polynomial_count() == 3) return core.subtract_from_unrelinearized(a, b);
    // For counts of 2 or 3 this point is reached when both are equal, so the polynomials pair up
    // one to one.
    return core.subtract(a, b);
}

// c - plaintext, or plaintext - c where the values come first: the forms that encoded values go
// through.
template <class C>
auto minus(CKKSEngine& engine, C* ciphertext, bool values_first) {
    // The ciphertext pointer and the order flag are captured by value because they are parameters
    // of minus and end with it; the engine is a reference to the caller's object. The generic
    // parameter lets overload resolution pick the subtraction for the plaintext kind passed in.
    return [&engine, ciphertext, values_first](auto* plaintext) {
        // The branch has to be chosen at compile time: the unit forms return UnitCiphertext* and
        // the long forms Ciphertext*, and one lambda cannot deduce two return types.
        if constexpr (std::is_same_v<C, UnitCiphertext>)
            return values_first ? engine.subtract_unit(plaintext, ciphertext)
                                : engine.subtract_unit(ciphertext, plaintext);
        else
            return values_first ? engine.subtract(plaintext, ciphertext) : engine.subtract(ciphertext, plaintext);
    };
}

}  // namespace

// ---- New differences ----

Ciphertext* CKKSEngine::subtract(Ciphertext* a, Ciphertext* b) {
    // The lambda works on one pair of units and picks the core call from their polynomial counts,
    // so the order a, b must reach it unchanged.
    return combine(*this, op_name::subtract_ciphertexts, a, b,
                   [&](const UnitCiphertext& u, const UnitCiphertext& v) { return subtract_aligned(core(), u, v); });
}

// The ciphertext is the left operand, which matches the order in which combine takes its operands,
// so the lambda passes u and v straight on.
Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, Plaintext* plaintext) {
    return combine(*this, op_name::subtract_ciphertext_by_plaintext, ciphertext, plaintext,
                   [&](const UnitCiphertext& u, const UnitPlaintext& v) { return core().subtract_plaintext(u, v); });
}

// The plaintext is the minuend here, yet combine still takes the ciphertext first. The lambda puts
// the order right again: with u holding 3 and v holding 5, the core is asked for v - u, which is 2
// and not -2.
Ciphertext* CKKSEngine::subtract(Plaintext* plaintext, Ciphertext* ciphertext) {
    return combine(
        *this, op_name::subtract_plaintext_by_ciphertext, ciphertext, plaintext,
        [&](const UnitCiphertext& u, const UnitPlaintext& v) { return core().subtract_from_plaintext(v, u); });
}

// Light plaintexts have their own core calls, but the operand order works as in the Plaintext
// form.
Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, LightPlaintext* plaintext) {
    return combine(
        *this, op_name::subtract_ciphertext_by_light_plaintext, ciphertext, plaintext,
        [&](const UnitCiphertext& u, const UnitLightPlaintext& v) { return core().subtract_light_plaintext(u, v); });
}

// As with a full plaintext on the left, u is the ciphertext and v the light plaintext, and the
// core call names v first to obtain v - u.
Ciphertext* CKKSEngine::subtract(LightPlaintext* plaintext, Ciphertext* ciphertext) {
    return combine(*this, op_name::subtract_light_plaintext_by_ciphertext, ciphertext, plaintext,
                   [&](const UnitCiphertext& u, const UnitLightPlaintext& v) {
                       return core().subtract_from_light_plaintext(v, u);
                   });
}

// The values become a plaintext first, and the callback from minus then runs the ciphertext and
// plaintext form of subtract. The false flag keeps the ciphertext on the left.
Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const std::vector<double>& values) {
    return through_plaintext(*this, op_name::subtract_ciphertext_by_double_vector, ciphertext, values,
                             minus(*this, ciphertext, false));
}

// The argument order of through_plaintext does not change when the values come first; the true
// flag alone turns the result into values - ciphertext. Passing false here would flip the sign of
// the result.
Ciphertext* CKKSEngine::subtract(const std::vector<double>& values, Ciphertext* ciphertext) {
    return through_plaintext(*this, op_name::subtract_double_vector_by_ciphertext, ciphertext, values,
                             minus(*this, ciphertext, true));
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const std::vector<Complex>& values) {
    return through_plaintext(*this, op_name::subtract_ciphertext_by_complex_double_vector, ciphertext, values,
                             minus(*this, ciphertext, false));
}

Ciphertext* CKKSEngine::subtract(const std::vector<Complex>& values, Ciphertext* ciphertext) {
    return through_plaintext(*this, op_name::subtract_complex_double_vector_by_ciphertext, ciphertext, values,
                             minus(*this, ciphertext, true));
}

// The buffer forms take a raw pointer, so the number of values has to travel with it as count; the
// rest follows the vector forms.
Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const double* values, int count) {
    return through_plaintext(*this, op_name::subtract_ciphertext_by_double_buffer, ciphertext, values, count,
                             minus(*this, ciphertext, false));
}

// In the signature count comes last, after the ciphertext, while through_plaintext expects it
// directly after the values.
Ciphertext* CKKSEngine::subtract(const double* values, Ciphertext* ciphertext, int count) {
    return through_plaintext(*this, op_name::subtract_double_buffer_by_ciphertext, ciphertext, values, count,
                             minus(*this, ciphertext, true));
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const Complex* values, int count) {
    return through_plaintext(*this, op_name::subtract_ciphertext_by_complex_double_buffer, ciphertext, values, count,
                             minus(*this, ciphertext, false));
}

Ciphertext* CKKSEngine::subtract(const Complex* values, Ciphertext* ciphertext, int count) {
    return through_plaintext(*this, op_name::subtract_complex_double_buffer_by_ciphertext, ciphertext, values, count,
                             minus(*this, ciphertext, true));
}

// Subtracting a scalar is adding its negative: 7 - 2.5 is computed as 7 + (-2.5) = 4.5. No
// separate core operation is involved.
Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::subtract_ciphertext_by_double_scalar);
    // The check runs before the work is handed to add, so a bad input is reported under the name
    // of the subtraction.
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    return add(ciphertext, -scalar);
}

// Computes scalar - c as scalar + (-c): for 10 - 3 the ciphertext is negated to -3 and 10 is
// added, giving 7.
Ciphertext* CKKSEngine::subtract(double scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_double_scalar_by_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    // negate returns a new ciphertext owned by its caller. Holding it in a unique_ptr frees this
    // intermediate after the addition, also when add throws, and leaves the input untouched.
    const std::unique_ptr<Ciphertext> negated(negate(ciphertext));
    return add(scalar, negated.get());
}

// ---- In-place differences ----

void CKKSEngine::subtract_inplace(Ciphertext* target, Ciphertext* other) {
    // The order matters twice: target is both the minuend and the text that is overwritten, and
    // other is handed to the core as const.
    update(*this, op_name::subtract_inplace_ciphertexts, target, other,
           [&](UnitCiphertext& t, const UnitCiphertext& o) { core().subtract_in_place(t, o); });
}

void CKKSEngine::subtract_inplace(Ciphertext* target, Plaintext* plaintext) {
    update(*this, op_name::subtract_inplace_ciphertext_by_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitPlaintext& o) { core().subtract_plaintext_in_place(t, o); });
}

// Here the written operand is the second parameter. The target ends up holding plaintext - target:
// with 3 in the target and 5 in the plaintext it becomes 2.
void CKKSEngine::subtract_inplace(Plaintext* plaintext, Ciphertext* target) {
    update(*this, op_name::subtract_inplace_ciphertext_from_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitPlaintext& o) { core().subtract_from_plaintext_in_place(o, t); });
}

void CKKSEngine::subtract_inplace(Ciphertext* target, LightPlaintext* plaintext) {
    update(*this, op_name::subtract_inplace_ciphertext_by_light_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitLightPlaintext& o) { core().subtract_light_plaintext_in_place(t, o); });
}

// The core call takes the light plaintext first as minuend and writes the result into its second
// argument, t.
void CKKSEngine::subtract_inplace(LightPlaintext* plaintext, Ciphertext* target) {
    update(
        *this, op_name::subtract_inplace_ciphertext_from_light_plaintext, target, plaintext,
        [&](UnitCiphertext& t, const UnitLightPlaintext& o) { core().subtract_from_light_plaintext_in_place(o, t); });
}

// ---- Negation ----

Ciphertext* CKKSEngine::negate(Ciphertext* ciphertext) {
    // Negation needs no partner, so there is no alignment of level or form; the polynomial count
    // is the one extra requirement.
    OperationFrame frame(*this, op_name::negate_ciphertext);
    check_requirements(frame.name(), ciphertext, {InputRequirement::two_or_three_polynomials});
    move_operands_to_device({ciphertext});
    // The result stays in a smart pointer until the frame has ended, so an exception from the end
    // step does not leak it.
    auto negated = map_units(*this, ciphertext, [&](const UnitCiphertext& u) { return core().negate(u); });
    frame.end();
    return negated.release();
}

// The single-unit counterpart calls the core directly instead of mapping over units. The scalar -
// unit form builds on it.
UnitCiphertext* CKKSEngine::negate_unit(UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::negate_unit_ciphertext);
    check_requirements(frame.name(), ciphertext, {InputRequirement::two_or_three_polynomials});
    move_operands_to_device({ciphertext});
    auto negated = core().negate(*ciphertext);
    frame.end();
    return negated.release();
}

// ---- Unit forms ----

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* a, UnitCiphertext* b) {
    // Shares subtract_aligned with the long form, so mixed counts of two and three polynomials are
    // treated the same way.
    return combine(*this, op_name::subtract_unit_ciphertexts, a, b,
                   [&](const UnitCiphertext& u, const UnitCiphertext& v) { return subtract_aligned(core(), u, v); });
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    return combine(*this, op_name::subtract_unit_ciphertext_by_unit_plaintext, ciphertext, plaintext,
                   [&](const UnitCiphertext& u, const UnitPlaintext& v) { return core().subtract_plaintext(u, v); });
}

// combine again sees the ciphertext first, and the lambda restores plaintext - ciphertext.
UnitCiphertext* CKKSEngine::subtract_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext) {
    return combine(
        *this, op_name::subtract_unit_plaintext_by_unit_ciphertext, ciphertext, plaintext,
        [&](const UnitCiphertext& u, const UnitPlaintext& v) { return core().subtract_from_plaintext(v, u); });
}

// Since the pointer is a UnitCiphertext*, minus deduces the unit kind and calls back into
// subtract_unit instead of subtract.
UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, const std::vector<double>& values) {
    return through_plaintext(*this, op_name::subtract_unit_ciphertext_by_double_vector, ciphertext, values,
                             minus(*this, ciphertext, false));
}

UnitCiphertext* CKKSEngine::subtract_unit(const std::vector<double>& values, UnitCiphertext* ciphertext) {
    return through_plaintext(*this, op_name::subtract_double_vector_by_unit_ciphertext, ciphertext, values,
                             minus(*this, ciphertext, true));
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, const std::vector<Complex>& values) {
    return through_plaintext(*this, op_name::subtract_unit_ciphertext_by_complex_double_vector, ciphertext, values,
                             minus(*this, ciphertext, false));
}

UnitCiphertext* CKKSEngine::subtract_unit(const std::vector<Complex>& values, UnitCiphertext* ciphertext) {
    return through_plaintext(*this, op_name::subtract_complex_double_vector_by_unit_ciphertext, ciphertext, values,
                             minus(*this, ciphertext, true));
}

// Uses the same sign change as the long form, through add_unit: 4 - 1.5 becomes 4 + (-1.5) = 2.5.
UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::subtract_unit_ciphertext_by_double_scalar);
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    return add_unit(ciphertext, -scalar);
}

UnitCiphertext* CKKSEngine::subtract_unit(double scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_double_scalar_by_unit_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    // The negated unit is a private intermediate; the caller receives just the sum made from it.
    const std::unique_ptr<UnitCiphertext> negated(negate_unit(ciphertext));
    return add_unit(scalar, negated.get());
}

void CKKSEngine::subtract_unit_inplace(UnitCiphertext* target, UnitCiphertext* other) {
    update(*this, op_name::subtract_inplace_unit_ciphertexts, target, other,
           [&](UnitCiphertext& t, const UnitCiphertext& o) { core().subtract_in_place(t, o); });
}

void CKKSEngine::subtract_unit_inplace(UnitCiphertext* target, UnitPlaintext* plaintext) {
    update(*this, op_name::subtract_inplace_unit_ciphertext_by_unit_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitPlaintext& o) { core().subtract_plaintext_in_place(t, o); });
}

// As in the long form, the plaintext is the minuend and the unit ciphertext, second in the
// signature, receives the difference.
void CKKSEngine::subtract_unit_inplace(UnitPlaintext* plaintext, UnitCiphertext* target) {
    update(*this, op_name::subtract_inplace_unit_ciphertext_from_unit_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitPlaintext& o) { core().subtract_from_plaintext_in_place(o, t); });
}

}  // namespace ostrel::fhe
