// Addition: a ciphertext plus another ciphertext, a plaintext, a light plaintext, values or a real
// scalar, in both operand orders, into a new ciphertext or in place; and the unit forms that other
// operations compose. The operands of a new sum are aligned first; in-place sums require them
// aligned already.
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

// Two aligned units: the three-polynomial operand always goes first.
std::unique_ptr<UnitCiphertext> add_aligned(CKKSEngineCore& core, const UnitCiphertext& a, const UnitCiphertext& b) {
    // Addition does not depend on operand order, so a two-polynomial unit plus a three-polynomial
    // unit can be swapped without changing the sum. Counts (3, 2) pass as they are, and (2, 3)
    // becomes (b, a), so the mixed-size core call sees the longer operand first.
    if (a.polynomial_count() == 3 && b.polynomial_count() == 2) return core.add_unrelinearized(a, b);
    if (a.polynomial_count() == 2 && b.polynomial_count() == 3) return core.add_unrelinearized(b, a);
    // Units of equal size end here: 2 with 2 and 3 with 3 both fail the two tests above. Any other
    // pairing also falls through, and this function does not reject it.
    return core.add(a, b);
}

// The sum of the ciphertext and a plaintext: the form that encoded values go through.
template <class C>
auto plus(CKKSEngine& engine, C* ciphertext) {
    // The callback holds the engine by reference and the ciphertext as a bare pointer, so it must
    // not outlive either. Its parameter is auto* so that overload resolution on the plaintext's
    // type picks the matching sum.
    return [&engine, ciphertext](auto* plaintext) {
        // The choice has to be made at compile time: the two branches return different pointer
        // types, and an ordinary if would leave the lambda without a single return type to deduce.
        if constexpr (std::is_same_v<C, UnitCiphertext>)
            return engine.add_unit(ciphertext, plaintext);
        else
            return engine.add(ciphertext, plaintext);
    };
}

}  // namespace

// ---- New sums ----

Ciphertext* CKKSEngine::add(Ciphertext* a, Ciphertext* b) {
    // The callback handles one pair of units and takes both as const, so the sum is built in a new
    // unit and the operands stay as they were. The unit form of this sum uses the same callback.
    return combine(*this, op_name::add_ciphertexts, a, b,
                   [&](const UnitCiphertext& u, const UnitCiphertext& v) { return add_aligned(core(), u, v); });
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, Plaintext* plaintext) {
    return combine(*this, op_name::add_ciphertext_and_plaintext, ciphertext, plaintext,
                   [&](const UnitCiphertext& u, const UnitPlaintext& v) { return core().add_plaintext(u, v); });
}

// The reversed order opens a frame under its own name and checks under that name, so the check is
// told which form the caller used. It then swaps the arguments and forwards; the frame stays alive
// until the inner call has returned.
Ciphertext* CKKSEngine::add(Plaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_plaintext_and_ciphertext);
    // The check takes the ciphertext first whichever order the caller used.
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return add(ciphertext, plaintext);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, LightPlaintext* plaintext) {
    return combine(
        *this, op_name::add_ciphertext_and_light_plaintext, ciphertext, plaintext,
        [&](const UnitCiphertext& u, const UnitLightPlaintext& v) { return core().add_light_plaintext(u, v); });
}

Ciphertext* CKKSEngine::add(LightPlaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_light_plaintext_and_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return add(ciphertext, plaintext);
}

// No arithmetic on the values happens here. They become a plaintext first, and the callback from
// plus then sends that plaintext back into the pointer overloads of this class, so a change to the
// plaintext sum also affects this form.
Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const std::vector<double>& values) {
    return through_plaintext(*this, op_name::add_ciphertext_and_double_vector, ciphertext, values,
                             plus(*this, ciphertext));
}

Ciphertext* CKKSEngine::add(const std::vector<double>& values, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_vector_and_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add(ciphertext, values);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const std::vector<Complex>& values) {
    return through_plaintext(*this, op_name::add_ciphertext_and_complex_double_vector, ciphertext, values,
                             plus(*this, ciphertext));
}

Ciphertext* CKKSEngine::add(const std::vector<Complex>& values, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_complex_double_vector_and_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add(ciphertext, values);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const double* values, int count) {
    return through_plaintext(*this, op_name::add_ciphertext_and_double_buffer, ciphertext, values, count,
                             plus(*this, ciphertext));
}

// The count stays last in both orders, so (values, ciphertext, count) is forwarded as (ciphertext,
// values, count). Only the first two arguments trade places.
Ciphertext* CKKSEngine::add(const double* values, Ciphertext* ciphertext, int count) {
    OperationFrame frame(*this, op_name::add_double_buffer_and_ciphertext);
    check_ciphertext_and_buffer(frame.name(), ciphertext, values, count);
    return add(ciphertext, values, count);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const Complex* values, int count) {
    return through_plaintext(*this, op_name::add_ciphertext_and_complex_double_buffer, ciphertext, values, count,
                             plus(*this, ciphertext));
}

Ciphertext* CKKSEngine::add(const Complex* values, Ciphertext* ciphertext, int count) {
    OperationFrame frame(*this, op_name::add_complex_double_buffer_and_ciphertext);
    check_ciphertext_and_buffer(frame.name(), ciphertext, values, count);
    return add(ciphertext, values, count);
}

// A scalar skips the plaintext route: the core adds it directly to each unit. Pass zero as 0.0,
// because a literal 0 converts equally well to a double and to a null plaintext pointer, which
// makes the call ambiguous.
Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::add_ciphertext_and_double_scalar);
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    auto sum =
        map_units(*this, ciphertext, [&](const UnitCiphertext& u) { return core().add_double_scalar(u, scalar); });
    // The sum is still held by its smart pointer during this check and the closing of the frame,
    // so an exception from either frees it. Release comes last and hands ownership to the caller.
    check_compact_growth(sum.get());
    frame.end();
    return sum.release();
}

Ciphertext* CKKSEngine::add(double scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_scalar_and_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    // This reaches the overload with the ciphertext first and not this function again, since a
    // double does not convert to a pointer.
    return add(ciphertext, scalar);
}

// ---- In-place sums ----

void CKKSEngine::add_inplace(Ciphertext* target, Ciphertext* other) {
    // The target unit is passed as mutable and receives the result, while the other stays const.
    // The operands therefore cannot be swapped by size as add_aligned does for new sums; the
    // target has to remain first.
    update(*this, op_name::add_inplace_ciphertexts, target, other,
           [&](UnitCiphertext& t, const UnitCiphertext& o) { core().add_in_place(t, o); });
}

void CKKSEngine::add_inplace(Ciphertext* target, Plaintext* plaintext) {
    update(*this, op_name::add_inplace_ciphertext_and_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitPlaintext& o) { core().add_plaintext_in_place(t, o); });
}

// Argument order does not decide what is modified: the ciphertext is the target here too, and the
// plaintext is only read.
void CKKSEngine::add_inplace(Plaintext* plaintext, Ciphertext* target) {
    OperationFrame frame(*this, op_name::add_inplace_plaintext_and_ciphertext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    add_inplace(target, plaintext);
}

void CKKSEngine::add_inplace(Ciphertext* target, LightPlaintext* plaintext) {
    update(*this, op_name::add_inplace_ciphertext_and_light_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitLightPlaintext& o) { core().add_light_plaintext_in_place(t, o); });
}

void CKKSEngine::add_inplace(LightPlaintext* plaintext, Ciphertext* target) {
    OperationFrame frame(*this, op_name::add_inplace_light_plaintext_and_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), target, plaintext);
    add_inplace(target, plaintext);
}

// ---- Unit forms ----

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* a, UnitCiphertext* b) {
    return combine(*this, op_name::add_unit_ciphertexts, a, b,
                   [&](const UnitCiphertext& u, const UnitCiphertext& v) { return add_aligned(core(), u, v); });
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    return combine(*this, op_name::add_unit_ciphertext_and_unit_plaintext, ciphertext, plaintext,
                   [&](const UnitCiphertext& u, const UnitPlaintext& v) { return core().add_plaintext(u, v); });
}

UnitCiphertext* CKKSEngine::add_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_unit_plaintext_and_unit_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return add_unit(ciphertext, plaintext);
}

// With a unit ciphertext, plus resolves to add_unit, so the encoded values come back through the
// unit plaintext overload and the result is a single unit.
UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, const std::vector<double>& values) {
    return through_plaintext(*this, op_name::add_unit_ciphertext_and_double_vector, ciphertext, values,
                             plus(*this, ciphertext));
}

UnitCiphertext* CKKSEngine::add_unit(const std::vector<double>& values, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_vector_and_unit_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add_unit(ciphertext, values);
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, const std::vector<Complex>& values) {
    return through_plaintext(*this, op_name::add_unit_ciphertext_and_complex_double_vector, ciphertext, values,
                             plus(*this, ciphertext));
}

UnitCiphertext* CKKSEngine::add_unit(const std::vector<Complex>& values, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_complex_double_vector_and_unit_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add_unit(ciphertext, values);
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::add_unit_ciphertext_and_double_scalar);
    // The pointer is dereferenced on the next line, so this check has to stay ahead of it.
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    // There is just one unit, so the core is called directly without map_units. The growth check,
    // frame end and release then follow in the same order as in the full ciphertext form.
    auto sum = core().add_double_scalar(*ciphertext, scalar);
    check_compact_growth(sum.get());
    frame.end();
    return sum.release();
}

UnitCiphertext* CKKSEngine::add_unit(double scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_scalar_and_unit_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    return add_unit(ciphertext, scalar);
}

void CKKSEngine::add_unit_inplace(UnitCiphertext* target, UnitCiphertext* other) {
    update(*this, op_name::add_inplace_unit_ciphertexts, target, other,
           [&](UnitCiphertext& t, const UnitCiphertext& o) { core().add_in_place(t, o); });
}

// The caller keeps ownership of both arguments; nothing is returned, and the result is found in
// the target unit.
void CKKSEngine::add_unit_inplace(UnitCiphertext* target, UnitPlaintext* plaintext) {
    update(*this, op_name::add_inplace_unit_ciphertext_and_unit_plaintext, target, plaintext,
           [&](UnitCiphertext& t, const UnitPlaintext& o) { core().add_plaintext_in_place(t, o); });
}

void CKKSEngine::add_unit_inplace(UnitPlaintext* plaintext, UnitCiphertext* target) {
    OperationFrame frame(*this, op_name::add_inplace_unit_plaintext_and_unit_ciphertext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    add_unit_inplace(target, plaintext);
}

}  // namespace ostrel::fhe
