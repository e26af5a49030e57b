// Subtraction and negation. Subtraction follows addition in its checks, alignment and growth
// check; since it does not commute, the forms that take the ciphertext from another operand use
// core operations of their own instead of swapping the operands.
#include <complex>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/arithmetic_forms.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;
using arithmetic::combine_units;
using arithmetic::map_units;
using arithmetic::update_units;

// a - b of two aligned units; the operands keep their order whatever their polynomial counts.
std::unique_ptr<UnitCiphertext> subtract_aligned(CKKSEngineCore& core, const UnitCiphertext& a,
                                                 const UnitCiphertext& b) {
    if (a.polynomial_count() == 3 && b.polynomial_count() == 2) return core.subtract_unrelinearized(a, b);
    if (a.polynomial_count() == 2 && b.polynomial_count() == 3) return core.subtract_from_unrelinearized(a, b);
    return core.subtract(a, b);
}

// Values become a plaintext of the ciphertext's level and flag word; c - v or v - c through the
// plaintext forms; the plaintext is deleted after.
template <class V>
Ciphertext* subtract_values(CKKSEngine& engine, Ciphertext* ciphertext, const std::vector<V>& values,
                            bool values_first, std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_vector(frame.name(), ciphertext, values);
    const std::unique_ptr<Plaintext> plaintext(
        engine.encode_with_flags(values, ciphertext->level(), ciphertext->flags()));
    return values_first ? engine.subtract(plaintext.get(), ciphertext) : engine.subtract(ciphertext, plaintext.get());
}

template <class V>
Ciphertext* subtract_buffer(CKKSEngine& engine, Ciphertext* ciphertext, const V* values, int count,
                            bool values_first, std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_buffer(frame.name(), ciphertext, count);
    const std::unique_ptr<Plaintext> plaintext(
        engine.encode_with_flags(values, count, ciphertext->level(), ciphertext->flags()));
    return values_first ? engine.subtract(plaintext.get(), ciphertext) : engine.subtract(ciphertext, plaintext.get());
}

template <class V>
UnitCiphertext* subtract_unit_values(CKKSEngine& engine, UnitCiphertext* ciphertext, const std::vector<V>& values,
                                     bool values_first, std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_vector(frame.name(), ciphertext, values);
    const std::unique_ptr<UnitPlaintext> plaintext(
        engine.encode_to_unit_plaintext(values, ciphertext->level(), ciphertext->flags()));
    return values_first ? engine.subtract_unit(plaintext.get(), ciphertext)
                        : engine.subtract_unit(ciphertext, plaintext.get());
}

}  // namespace

// ---- New differences ----

Ciphertext* CKKSEngine::subtract(Ciphertext* a, Ciphertext* b) {
    OperationFrame frame(*this, op_name::subtract_ciphertexts);
    check_ciphertext_pair(frame.name(), a, b);
    auto [x, y] = align_for_add(a, b);
    auto difference = combine_units(*this, x, y, [&](const UnitCiphertext& u, const UnitCiphertext& v) {
        return subtract_aligned(core(), u, v);
    });
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, Plaintext* plaintext) {
    OperationFrame frame(*this, op_name::subtract_ciphertext_by_plaintext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    auto [c, p] = align_for_add(ciphertext, plaintext);
    auto difference = combine_units(*this, c, p, [&](const UnitCiphertext& u, const UnitPlaintext& v) {
        return core().subtract_plaintext(u, v);
    });
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

Ciphertext* CKKSEngine::subtract(Plaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_plaintext_by_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    auto [c, p] = align_for_add(ciphertext, plaintext);
    auto difference = combine_units(*this, c, p, [&](const UnitCiphertext& u, const UnitPlaintext& v) {
        return core().subtract_from_plaintext(v, u);
    });
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, LightPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::subtract_ciphertext_by_light_plaintext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    LightPlaintext* light = change_level_core(plaintext, ciphertext->level(), true);
    auto difference = combine_units(*this, ciphertext, light, [&](const UnitCiphertext& u, const UnitLightPlaintext& v) {
        return core().subtract_light_plaintext(u, v);
    });
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

Ciphertext* CKKSEngine::subtract(LightPlaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_light_plaintext_by_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    LightPlaintext* light = change_level_core(plaintext, ciphertext->level(), true);
    auto difference = combine_units(*this, ciphertext, light, [&](const UnitCiphertext& u, const UnitLightPlaintext& v) {
        return core().subtract_from_light_plaintext(v, u);
    });
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const std::vector<double>& values) {
    return subtract_values(*this, ciphertext, values, false, op_name::subtract_ciphertext_by_double_vector);
}

Ciphertext* CKKSEngine::subtract(const std::vector<double>& values, Ciphertext* ciphertext) {
    return subtract_values(*this, ciphertext, values, true, op_name::subtract_double_vector_by_ciphertext);
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const std::vector<Complex>& values) {
    return subtract_values(*this, ciphertext, values, false, op_name::subtract_ciphertext_by_complex_double_vector);
}

Ciphertext* CKKSEngine::subtract(const std::vector<Complex>& values, Ciphertext* ciphertext) {
    return subtract_values(*this, ciphertext, values, true, op_name::subtract_complex_double_vector_by_ciphertext);
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const double* values, int count) {
    return subtract_buffer(*this, ciphertext, values, count, false, op_name::subtract_ciphertext_by_double_buffer);
}

Ciphertext* CKKSEngine::subtract(const double* values, Ciphertext* ciphertext, int count) {
    return subtract_buffer(*this, ciphertext, values, count, true, op_name::subtract_double_buffer_by_ciphertext);
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, const Complex* values, int count) {
    return subtract_buffer(*this, ciphertext, values, count, false,
                           op_name::subtract_ciphertext_by_complex_double_buffer);
}

Ciphertext* CKKSEngine::subtract(const Complex* values, Ciphertext* ciphertext, int count) {
    return subtract_buffer(*this, ciphertext, values, count, true,
                           op_name::subtract_complex_double_buffer_by_ciphertext);
}

Ciphertext* CKKSEngine::subtract(Ciphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::subtract_ciphertext_by_double_scalar);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    return add(ciphertext, -scalar);
}

Ciphertext* CKKSEngine::subtract(double scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_double_scalar_by_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    const std::unique_ptr<Ciphertext> negated(negate(ciphertext));
    return add(scalar, negated.get());
}

// ---- In-place differences ----

void CKKSEngine::subtract_inplace(Ciphertext* target, Ciphertext* other) {
    OperationFrame frame(*this, op_name::subtract_inplace_ciphertexts);
    check_inplace_ciphertext_pair(frame.name(), target, other);
    update_units(*this, target, other,
                 [&](UnitCiphertext& t, const UnitCiphertext& o) { core().subtract_in_place(t, o); });
    check_compact_growth(target);
    frame.end();
}

void CKKSEngine::subtract_inplace(Ciphertext* target, Plaintext* plaintext) {
    OperationFrame frame(*this, op_name::subtract_inplace_ciphertext_by_plaintext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    Plaintext* p = match_ntt_form(target, plaintext);
    update_units(*this, target, p,
                 [&](UnitCiphertext& t, const UnitPlaintext& o) { core().subtract_plaintext_in_place(t, o); });
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::subtract_inplace(Plaintext* plaintext, Ciphertext* target) {
    OperationFrame frame(*this, op_name::subtract_inplace_ciphertext_from_plaintext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    Plaintext* p = match_ntt_form(target, plaintext);
    update_units(*this, target, p,
                 [&](UnitCiphertext& t, const UnitPlaintext& o) { core().subtract_from_plaintext_in_place(o, t); });
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::subtract_inplace(Ciphertext* target, LightPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::subtract_inplace_ciphertext_by_light_plaintext);
    check_ciphertext_and_plaintext(frame.name(), target, plaintext);
    LightPlaintext* light = change_level_core(plaintext, target->level(), true);
    update_units(*this, target, light, [&](UnitCiphertext& t, const UnitLightPlaintext& o) {
        core().subtract_light_plaintext_in_place(t, o);
    });
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::subtract_inplace(LightPlaintext* plaintext, Ciphertext* target) {
    OperationFrame frame(*this, op_name::subtract_inplace_ciphertext_from_light_plaintext);
    check_ciphertext_and_plaintext(frame.name(), target, plaintext);
    LightPlaintext* light = change_level_core(plaintext, target->level(), true);
    update_units(*this, target, light, [&](UnitCiphertext& t, const UnitLightPlaintext& o) {
        core().subtract_from_light_plaintext_in_place(o, t);
    });
    check_compact_growth(target);
    frame.finish();
}

// ---- Negation ----

Ciphertext* CKKSEngine::negate(Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::negate_ciphertext);
    check_requirements(frame.name(), ciphertext, {InputRequirement::two_or_three_polynomials});
    move_operands_to_device({ciphertext});
    auto negated = map_units(*this, ciphertext, [&](const UnitCiphertext& u) { return core().negate(u); });
    frame.end();
    return negated.release();
}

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
    OperationFrame frame(*this, op_name::subtract_unit_ciphertexts);
    check_ciphertext_pair(frame.name(), a, b);
    auto [x, y] = align_for_add(a, b);
    auto difference = subtract_aligned(core(), *x, *y);
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::subtract_unit_ciphertext_by_unit_plaintext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    auto [c, p] = align_for_add(ciphertext, plaintext);
    auto difference = core().subtract_plaintext(*c, *p);
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_unit_plaintext_by_unit_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    auto [c, p] = align_for_add(ciphertext, plaintext);
    auto difference = core().subtract_from_plaintext(*p, *c);
    check_compact_growth(difference.get());
    frame.finish();
    return difference.release();
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, const std::vector<double>& values) {
    return subtract_unit_values(*this, ciphertext, values, false, op_name::subtract_unit_ciphertext_by_double_vector);
}

UnitCiphertext* CKKSEngine::subtract_unit(const std::vector<double>& values, UnitCiphertext* ciphertext) {
    return subtract_unit_values(*this, ciphertext, values, true, op_name::subtract_double_vector_by_unit_ciphertext);
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, const std::vector<Complex>& values) {
    return subtract_unit_values(*this, ciphertext, values, false,
                                op_name::subtract_unit_ciphertext_by_complex_double_vector);
}

UnitCiphertext* CKKSEngine::subtract_unit(const std::vector<Complex>& values, UnitCiphertext* ciphertext) {
    return subtract_unit_values(*this, ciphertext, values, true,
                                op_name::subtract_complex_double_vector_by_unit_ciphertext);
}

UnitCiphertext* CKKSEngine::subtract_unit(UnitCiphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::subtract_unit_ciphertext_by_double_scalar);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    return add_unit(ciphertext, -scalar);
}

UnitCiphertext* CKKSEngine::subtract_unit(double scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::subtract_double_scalar_by_unit_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    const std::unique_ptr<UnitCiphertext> negated(negate_unit(ciphertext));
    return add_unit(scalar, negated.get());
}

void CKKSEngine::subtract_unit_inplace(UnitCiphertext* target, UnitCiphertext* other) {
    OperationFrame frame(*this, op_name::subtract_inplace_unit_ciphertexts);
    check_inplace_ciphertext_pair(frame.name(), target, other);
    core().subtract_in_place(*target, *other);
    check_compact_growth(target);
    frame.end();
}

void CKKSEngine::subtract_unit_inplace(UnitCiphertext* target, UnitPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::subtract_inplace_unit_ciphertext_by_unit_plaintext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    core().subtract_plaintext_in_place(*target, *match_ntt_form(target, plaintext));
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::subtract_unit_inplace(UnitPlaintext* plaintext, UnitCiphertext* target) {
    OperationFrame frame(*this, op_name::subtract_inplace_unit_ciphertext_from_unit_plaintext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    core().subtract_from_plaintext_in_place(*match_ntt_form(target, plaintext), *target);
    check_compact_growth(target);
    frame.finish();
}

}  // namespace ostrel::fhe
