// Addition: a ciphertext plus another ciphertext, a plaintext, a light plaintext, values or a real
// scalar, in both operand orders, into a new ciphertext or in place; and the unit forms that other
// operations compose. The operands of a new sum are aligned first; in-place sums require them
// aligned already.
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

// Two aligned units: the three-polynomial operand always goes first.
std::unique_ptr<UnitCiphertext> add_aligned(CKKSEngineCore& core, const UnitCiphertext& a, const UnitCiphertext& b) {
    if (a.polynomial_count() == 3 && b.polynomial_count() == 2) return core.add_unrelinearized(a, b);
    if (a.polynomial_count() == 2 && b.polynomial_count() == 3) return core.add_unrelinearized(b, a);
    return core.add(a, b);
}

// Values become a plaintext of the ciphertext's level and flag word, added through the plaintext
// form, and are deleted after.
template <class V>
Ciphertext* add_values(CKKSEngine& engine, Ciphertext* ciphertext, const std::vector<V>& values,
                       std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_vector(frame.name(), ciphertext, values);
    const std::unique_ptr<Plaintext> plaintext(
        engine.encode_with_flags(values, ciphertext->level(), ciphertext->flags()));
    return engine.add(ciphertext, plaintext.get());
}

template <class V>
Ciphertext* add_buffer(CKKSEngine& engine, Ciphertext* ciphertext, const V* values, int count, std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_buffer(frame.name(), ciphertext, count);
    const std::unique_ptr<Plaintext> plaintext(
        engine.encode_with_flags(values, count, ciphertext->level(), ciphertext->flags()));
    return engine.add(ciphertext, plaintext.get());
}

template <class V>
UnitCiphertext* add_unit_values(CKKSEngine& engine, UnitCiphertext* ciphertext, const std::vector<V>& values,
                                std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_vector(frame.name(), ciphertext, values);
    const std::unique_ptr<UnitPlaintext> plaintext(
        engine.encode_to_unit_plaintext(values, ciphertext->level(), ciphertext->flags()));
    return engine.add_unit(ciphertext, plaintext.get());
}

}  // namespace

// ---- New sums ----

Ciphertext* CKKSEngine::add(Ciphertext* a, Ciphertext* b) {
    OperationFrame frame(*this, op_name::add_ciphertexts);
    check_ciphertext_pair(frame.name(), a, b);
    auto [x, y] = align_for_add(a, b);
    auto sum = combine_units(*this, x, y, [&](const UnitCiphertext& u, const UnitCiphertext& v) {
        return add_aligned(core(), u, v);
    });
    check_compact_growth(sum.get());
    frame.finish();
    return sum.release();
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, Plaintext* plaintext) {
    OperationFrame frame(*this, op_name::add_ciphertext_and_plaintext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    auto [c, p] = align_for_add(ciphertext, plaintext);
    auto sum = combine_units(*this, c, p, [&](const UnitCiphertext& u, const UnitPlaintext& v) {
        return core().add_plaintext(u, v);
    });
    check_compact_growth(sum.get());
    frame.finish();
    return sum.release();
}

Ciphertext* CKKSEngine::add(Plaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_plaintext_and_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return add(ciphertext, plaintext);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, LightPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::add_ciphertext_and_light_plaintext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    LightPlaintext* light = change_level_core(plaintext, ciphertext->level(), true);
    auto sum = combine_units(*this, ciphertext, light, [&](const UnitCiphertext& u, const UnitLightPlaintext& v) {
        return core().add_light_plaintext(u, v);
    });
    check_compact_growth(sum.get());
    frame.finish();
    return sum.release();
}

Ciphertext* CKKSEngine::add(LightPlaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_light_plaintext_and_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return add(ciphertext, plaintext);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const std::vector<double>& values) {
    return add_values(*this, ciphertext, values, op_name::add_ciphertext_and_double_vector);
}

Ciphertext* CKKSEngine::add(const std::vector<double>& values, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_vector_and_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add(ciphertext, values);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const std::vector<Complex>& values) {
    return add_values(*this, ciphertext, values, op_name::add_ciphertext_and_complex_double_vector);
}

Ciphertext* CKKSEngine::add(const std::vector<Complex>& values, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_complex_double_vector_and_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add(ciphertext, values);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const double* values, int count) {
    return add_buffer(*this, ciphertext, values, count, op_name::add_ciphertext_and_double_buffer);
}

Ciphertext* CKKSEngine::add(const double* values, Ciphertext* ciphertext, int count) {
    OperationFrame frame(*this, op_name::add_double_buffer_and_ciphertext);
    check_ciphertext_and_buffer(frame.name(), ciphertext, count);
    return add(ciphertext, values, count);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, const Complex* values, int count) {
    return add_buffer(*this, ciphertext, values, count, op_name::add_ciphertext_and_complex_double_buffer);
}

Ciphertext* CKKSEngine::add(const Complex* values, Ciphertext* ciphertext, int count) {
    OperationFrame frame(*this, op_name::add_complex_double_buffer_and_ciphertext);
    check_ciphertext_and_buffer(frame.name(), ciphertext, count);
    return add(ciphertext, values, count);
}

Ciphertext* CKKSEngine::add(Ciphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::add_ciphertext_and_double_scalar);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    auto sum = map_units(*this, ciphertext,
                         [&](const UnitCiphertext& u) { return core().add_double_scalar(u, scalar); });
    check_compact_growth(sum.get());
    frame.end();
    return sum.release();
}

Ciphertext* CKKSEngine::add(double scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_scalar_and_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    return add(ciphertext, scalar);
}

// ---- In-place sums ----

void CKKSEngine::add_inplace(Ciphertext* target, Ciphertext* other) {
    OperationFrame frame(*this, op_name::add_inplace_ciphertexts);
    check_inplace_ciphertext_pair(frame.name(), target, other);
    update_units(*this, target, other,
                 [&](UnitCiphertext& t, const UnitCiphertext& o) { core().add_in_place(t, o); });
    check_compact_growth(target);
    frame.end();
}

void CKKSEngine::add_inplace(Ciphertext* target, Plaintext* plaintext) {
    OperationFrame frame(*this, op_name::add_inplace_ciphertext_and_plaintext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    Plaintext* p = match_ntt_form(target, plaintext);
    update_units(*this, target, p,
                 [&](UnitCiphertext& t, const UnitPlaintext& o) { core().add_plaintext_in_place(t, o); });
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::add_inplace(Plaintext* plaintext, Ciphertext* target) {
    OperationFrame frame(*this, op_name::add_inplace_plaintext_and_ciphertext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    add_inplace(target, plaintext);
}

void CKKSEngine::add_inplace(Ciphertext* target, LightPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::add_inplace_ciphertext_and_light_plaintext);
    check_ciphertext_and_plaintext(frame.name(), target, plaintext);
    LightPlaintext* light = change_level_core(plaintext, target->level(), true);
    update_units(*this, target, light,
                 [&](UnitCiphertext& t, const UnitLightPlaintext& o) { core().add_light_plaintext_in_place(t, o); });
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::add_inplace(LightPlaintext* plaintext, Ciphertext* target) {
    OperationFrame frame(*this, op_name::add_inplace_light_plaintext_and_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), target, plaintext);
    add_inplace(target, plaintext);
}

// ---- Unit forms ----

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* a, UnitCiphertext* b) {
    OperationFrame frame(*this, op_name::add_unit_ciphertexts);
    check_ciphertext_pair(frame.name(), a, b);
    auto [x, y] = align_for_add(a, b);
    auto sum = add_aligned(core(), *x, *y);
    check_compact_growth(sum.get());
    frame.finish();
    return sum.release();
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::add_unit_ciphertext_and_unit_plaintext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    auto [c, p] = align_for_add(ciphertext, plaintext);
    auto sum = core().add_plaintext(*c, *p);
    check_compact_growth(sum.get());
    frame.finish();
    return sum.release();
}

UnitCiphertext* CKKSEngine::add_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_unit_plaintext_and_unit_ciphertext);
    check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return add_unit(ciphertext, plaintext);
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, const std::vector<double>& values) {
    return add_unit_values(*this, ciphertext, values, op_name::add_unit_ciphertext_and_double_vector);
}

UnitCiphertext* CKKSEngine::add_unit(const std::vector<double>& values, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_vector_and_unit_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add_unit(ciphertext, values);
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, const std::vector<Complex>& values) {
    return add_unit_values(*this, ciphertext, values, op_name::add_unit_ciphertext_and_complex_double_vector);
}

UnitCiphertext* CKKSEngine::add_unit(const std::vector<Complex>& values, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_complex_double_vector_and_unit_ciphertext);
    check_ciphertext_and_vector(frame.name(), ciphertext, values);
    return add_unit(ciphertext, values);
}

UnitCiphertext* CKKSEngine::add_unit(UnitCiphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::add_unit_ciphertext_and_double_scalar);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    auto sum = core().add_double_scalar(*ciphertext, scalar);
    check_compact_growth(sum.get());
    frame.end();
    return sum.release();
}

UnitCiphertext* CKKSEngine::add_unit(double scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::add_double_scalar_and_unit_ciphertext);
    check_ciphertext_and_scalar(frame.name(), ciphertext);
    return add_unit(ciphertext, scalar);
}

void CKKSEngine::add_unit_inplace(UnitCiphertext* target, UnitCiphertext* other) {
    OperationFrame frame(*this, op_name::add_inplace_unit_ciphertexts);
    check_inplace_ciphertext_pair(frame.name(), target, other);
    core().add_in_place(*target, *other);
    check_compact_growth(target);
    frame.end();
}

void CKKSEngine::add_unit_inplace(UnitCiphertext* target, UnitPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::add_inplace_unit_ciphertext_and_unit_plaintext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    core().add_plaintext_in_place(*target, *match_ntt_form(target, plaintext));
    check_compact_growth(target);
    frame.finish();
}

void CKKSEngine::add_unit_inplace(UnitPlaintext* plaintext, UnitCiphertext* target) {
    OperationFrame frame(*this, op_name::add_inplace_unit_plaintext_and_unit_ciphertext);
    check_inplace_ciphertext_and_plaintext(frame.name(), target, plaintext);
    add_unit_inplace(target, plaintext);
}

}  // namespace ostrel::fhe
