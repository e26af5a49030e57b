// Multiplication: ciphertext by ciphertext, square, by plaintexts, light plaintexts, values and
// scalars, for units and long texts, in both operand orders, and the forms that relinearize at
// once. Products are lazily rescaled: each factor is prepared (rescaled, in NTT form, at the
// product's level) and the product comes back one level lower, its rescale pending. Integer and
// imaginary-integer products consume no level.
#include <algorithm>
#include <complex>
#include <cstdint>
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
using R = InputRequirement;
using arithmetic::combine_units;
using arithmetic::map_units;

// Encoded factors are flagged rescaled and in coefficient form: the default scale of a rescaled
// text at the ciphertext's level.
constexpr DataFlags kFactorFlags = data_flag::rescaled;

// Brings one factor to the state every product here expects: at `level`, rescaled, in NTT form,
// with an extra value of at most 1. The result may be `text` itself when nothing had to change,
// and otherwise a temporary that callers here do not delete, so treat it as read-only and
// borrowed. `level` must not exceed the text's own level; callers pass the minimum of both
// operands or the text's own level.
template <class T>
T* prepare(CKKSEngine& engine, T* text, int level) {
    T* t = text;
    // Only a text that will really be lowered leaves NTT form. With operands at levels 5 and 3,
    // the first leaves NTT form and drops to 3, while the second skips this step and keeps its
    // form.
    if (t->level() > level) t = engine.leave_ntt_form(t, true);
    t = engine.level_down_core(t, level, true);
    // The rescale comes after the level drop, so the pending factor is removed once, at the level
    // of the product. A rescaled text at level 3 uses the moduli of level 2, which is also the
    // basis of a text at level 2 whose rescale is pending. That is why the product can come back
    // one level lower without a further change of basis.
    t = engine.rescale_core(t, true);
    t = engine.enter_ntt_form(t, true);
    // The caller's own operand is reduced on a listed clone, a temporary in place.
    if (t->extra_value() > 1) t = engine.reduce_coefficients(t, t != text);
    return t;
}

// Only two-polynomial texts are accepted, because a ciphertext product has three polynomials and
// must be relinearized before it can be a factor here again. The level must be positive since the
// product comes back one level lower. Unlike the helpers below, this one does not move the
// operands to the device: callers do that themselves, some of them together with a key.
template <class C>
void check_pair(CKKSEngine& engine, std::string_view name, C* a, C* b) {
    engine.check_requirements(name, {a, b},
                              {R::two_polynomials, R::same_multiparty_state, R::same_size, R::positive_level});
}

// Three polynomials are allowed here, so a ciphertext product can be multiplied by a plaintext
// before it is relinearized. Besides checking, the helper moves both operands to the device, so
// callers go straight on to preparation.
template <class C, class P>
void check_with_plaintext(CKKSEngine& engine, std::string_view name, C* ciphertext, P* plaintext, bool light) {
    engine.check_requirements(name, ciphertext, {R::two_or_three_polynomials, R::positive_level});
    // A light plaintext has no level requirement of its own, because the product brings it to the
    // ciphertext's level. An ordinary plaintext takes part in the minimum of the two levels, so at
    // level 0 it would leave no level for the product.
    if (light)
        engine.check_requirements(name, plaintext);
    else
        engine.check_requirements(name, plaintext, {R::positive_level});
    engine.check_pair_consistency(name, ciphertext, plaintext, {R::same_size});
    engine.move_operands_to_device({ciphertext, plaintext});
}

// Values are encoded as factors: rescaled, at the ciphertext's level.
template <class C, class V>
void check_with_vector(CKKSEngine& engine, std::string_view name, C* ciphertext, const std::vector<V>& values) {
    engine.check_requirements(name, ciphertext, {R::two_or_three_polynomials, R::positive_level});
    engine.check_input_length(name, ciphertext, values);
    engine.check_values(name, values, ciphertext->level(), true);
    engine.move_operands_to_device({ciphertext});
}

// The pointer carries no length, so `count` has to describe the buffer correctly; it drives both
// the length check and the value check.
template <class V>
void check_with_buffer(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext, const V* values, int count) {
    engine.check_requirements(name, ciphertext, {R::two_or_three_polynomials, R::positive_level});
    engine.check_input_length(name, ciphertext, count);
    engine.check_values(name, values, count, ciphertext->level(), true);
    engine.move_operands_to_device({ciphertext});
}

// A double scalar becomes an integer at the rescaled scale of the ciphertext's level, in its basis.
template <class C>
void check_with_scalar(CKKSEngine& engine, std::string_view name, C* ciphertext, double scalar) {
    engine.check_requirements(name, ciphertext, {R::two_or_three_polynomials, R::positive_level});
    // The text's own rescaled state is passed on, since the double-scalar products hand the
    // operand to the core without preparing it. The value checks above pass a fixed `true`
    // instead, as their factor is always encoded as rescaled.
    engine.check_scalar(name, scalar, ciphertext->level(), is_rescaled(ciphertext->flags()) != 0, true);
    engine.move_operands_to_device({ciphertext});
}

// No positive level is asked for, because integer products consume none: a text at level 0 is
// still a valid operand. The integer itself is not checked either, as the helpers below handle
// every signed 64-bit value.
template <class C>
void check_with_integer(CKKSEngine& engine, std::string_view name, C* ciphertext) {
    engine.check_requirements(name, ciphertext, {R::two_or_three_polynomials});
    engine.move_operands_to_device({ciphertext});
}

// c times a signed k. The core multiplies by an unsigned k, so a negative k is applied as its
// magnitude followed by a negation.
std::unique_ptr<UnitCiphertext> times_integer(CKKSEngineCore& core, const UnitCiphertext& c, int64_t k) {
    if (k >= 0) return core.multiply_integer_scalar(c, static_cast<uint64_t>(k));
    // The subtraction is done in unsigned arithmetic, where wrapping is defined. For k = -5 the
    // cast gives 2^64 - 5 and the result is 5; for the smallest int64_t it gives 2^63, which
    // negating k as a signed value could not represent.
    const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(k);
    // The positive product is only an intermediate, so it is held as scratch, and the text
    // returned is the separate result of the negation.
    auto product = core.scratch(core.multiply_integer_scalar(c, magnitude));
    return core.negate(*product);
}

// The core's monomial carries a value that lies in (-q, q) for every modulus q of the text's
// basis. A larger |k| is applied as i (the monomial 1) followed by an integer product by k, so
// that every signed 64-bit k gives i k in every slot.
int64_t monomial_value(CKKSEngine& engine, int64_t k, int level, bool rescaled) {
    // A rescaled text at level L lives on the moduli of level L - 1, so the bound has to be taken
    // over that smaller basis. The same level and state must then be given to imaginary_factor.
    const int32_t id = engine.core().level_moduli_id(rescaled ? level - 1 : level);
    const uint64_t* moduli = engine.core().context().moduli(id, false);
    const int32_t count = engine.parameters().chain_count(id, false);
    const uint64_t magnitude = k < 0 ? uint64_t{0} - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
    // One modulus that is too small is enough to fall back. With moduli 97 and 193, k = -50 is
    // returned as it is, while k = 100 gives 1 because 100 >= 97, and the caller multiplies by 100
    // afterwards.
    for (int32_t i = 0; i < count; ++i)
        if (magnitude >= moduli[i]) return 1;
    return k;
}

// The constant i value in NTT form, for a text at `level` in the given rescaled state; the
// coefficient-form plaintext is deleted once the end step has run.
UnitPlaintext* imaginary_factor(CKKSEngine& engine, int64_t value, int level, bool rescaled) {
    std::unique_ptr<UnitPlaintext> plaintext = engine.core().imaginary_integer_plaintext(value, level, rescaled);
    // The NTT form must be an object separate from the coefficient-form plaintext, which dies when
    // this function returns. Callers borrow the returned factor within their own frame and do not
    // delete it.
    UnitPlaintext* factor = engine.enter_ntt_form(plaintext.get(), true);
    engine.core().finish_operation();
    return factor;
}

// One unit times the factor i value, then by k as an integer where the factor could not carry it.
std::unique_ptr<UnitCiphertext> times_imaginary(CKKSEngineCore& core, const UnitCiphertext& c,
                                                const UnitPlaintext& factor, int64_t value, int64_t k) {
    // The ordinary plaintext products in this file pass `false` as the last argument and come back
    // one level lower; this one passes `true` and consumes no level.
    auto product = core.scratch(core.multiply_plaintext(c, factor, true));
    // Equality is a sufficient test for a complete product. The fallback value 1 cannot be
    // confused with a real k of 1, since 1 is below every modulus and is therefore carried by the
    // factor directly.
    if (value == k) return product.take();
    return times_integer(core, *product, k);
}

// ---- Value products: encode at the ciphertext's level, then the plaintext product ----

template <class V>
Ciphertext* multiply_values(CKKSEngine& engine, Ciphertext* ciphertext, const std::vector<V>& values,
                            std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_multiply_ciphertext_and_vector(frame.name(), ciphertext, values);
    engine.check_target_level(frame.name(), ciphertext->level(), 0);
    // Encoding at the ciphertext's own level with the rescaled flag leaves little to prepare: the
    // minimum of the two levels is the ciphertext's level, so neither side is lowered. For a
    // ciphertext at level 3 the values are encoded at 3 and the product is at level 2. The
    // plaintext is owned here and must live until the nested multiply has returned.
    const std::unique_ptr<Plaintext> plaintext(engine.encode_with_flags(values, ciphertext->level(), kFactorFlags));
    return engine.multiply(ciphertext, plaintext.get());
}

// Same path as multiply_values for a pointer and a count. The nested multiply opens its own frame,
// does the arithmetic and runs the finish step, which is why there is no finish call here.
template <class V>
Ciphertext* multiply_buffer(CKKSEngine& engine, Ciphertext* ciphertext, const V* values, int count,
                            std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_multiply_ciphertext_and_buffer(frame.name(), ciphertext, values, count);
    engine.check_target_level(frame.name(), ciphertext->level(), 0);
    const std::unique_ptr<Plaintext> plaintext(
        engine.encode_with_flags(values, count, ciphertext->level(), kFactorFlags));
    return engine.multiply(ciphertext, plaintext.get());
}

// Unit counterpart of multiply_values: the values become one unit plaintext, which is deleted
// after multiply_unit has produced its separate result.
template <class V>
UnitCiphertext* multiply_unit_values(CKKSEngine& engine, UnitCiphertext* ciphertext, const std::vector<V>& values,
                                     std::string_view name) {
    OperationFrame frame(engine, name);
    engine.check_multiply_ciphertext_and_vector(frame.name(), ciphertext, values);
    const std::unique_ptr<UnitPlaintext> plaintext(
        engine.encode_to_unit_plaintext(values, ciphertext->level(), kFactorFlags, false));
    return engine.multiply_unit(ciphertext, plaintext.get());
}

}  // namespace

// ---- Preparation and validators ----

UnitCiphertext* CKKSEngine::prepare_for_multiply(UnitCiphertext* text, int level) {
    return prepare(*this, text, level);
}
// As with the other overloads, the returned pointer can be the argument itself, so a caller must
// not delete it or assume that it received a copy.
UnitPlaintext* CKKSEngine::prepare_for_multiply(UnitPlaintext* text, int level) { return prepare(*this, text, level); }
Ciphertext* CKKSEngine::prepare_for_multiply(Ciphertext* text, int level) { return prepare(*this, text, level); }
Plaintext* CKKSEngine::prepare_for_multiply(Plaintext* text, int level) { return prepare(*this, text, level); }

// The two inputs are checked against the key separately because they may sit at different levels.
// The key moves to the device together with the operands, so everything is in place before the
// product starts.
void CKKSEngine::check_multiply_relinearize_inputs(std::string_view name, UnitCiphertext* a, UnitCiphertext* b,
                                                   RelinearizationKey* key) {
    check_pair(*this, name, a, b);
    check_key_compatibility(name, key);
    check_input_level_against_key(name, a, key, true);
    check_input_level_against_key(name, b, key, true);
    move_operands_to_device({a, b, key});
}

// These overloads take the ciphertext first whichever order the product was called in, so both
// operand orders share them. The type of the plaintext decides whether the light rule applies.
void CKKSEngine::check_multiply_ciphertext_and_plaintext(std::string_view name, UnitCiphertext* ciphertext,
                                                         UnitPlaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, false);
}
void CKKSEngine::check_multiply_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext,
                                                         Plaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, false);
}
void CKKSEngine::check_multiply_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext,
                                                         LightPlaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, true);
}

// The vector overloads differ only in text and element type. They also move the ciphertext to the
// device, so calling one is more than a pure check.
void CKKSEngine::check_multiply_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                                      const std::vector<double>& values) {
    check_with_vector(*this, name, ciphertext, values);
}
void CKKSEngine::check_multiply_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                                      const std::vector<Complex>& values) {
    check_with_vector(*this, name, ciphertext, values);
}
void CKKSEngine::check_multiply_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                                      const std::vector<double>& values) {
    check_with_vector(*this, name, ciphertext, values);
}
void CKKSEngine::check_multiply_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                                      const std::vector<Complex>& values) {
    check_with_vector(*this, name, ciphertext, values);
}

void CKKSEngine::check_multiply_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext,
                                                      const double* values, int count) {
    check_with_buffer(*this, name, ciphertext, values, count);
}
void CKKSEngine::check_multiply_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext,
                                                      const Complex* values, int count) {
    check_with_buffer(*this, name, ciphertext, values, count);
}

void CKKSEngine::check_multiply_ciphertext_and_scalar(std::string_view name, UnitCiphertext* ciphertext,
                                                      double scalar) {
    check_with_scalar(*this, name, ciphertext, scalar);
}
void CKKSEngine::check_multiply_ciphertext_and_scalar(std::string_view name, Ciphertext* ciphertext, double scalar) {
    check_with_scalar(*this, name, ciphertext, scalar);
}
// The scalar is not a parameter, because no integer value is refused; only the ciphertext can make
// this check fail.
void CKKSEngine::check_multiply_ciphertext_and_integer(std::string_view name, UnitCiphertext* ciphertext) {
    check_with_integer(*this, name, ciphertext);
}
void CKKSEngine::check_multiply_ciphertext_and_integer(std::string_view name, Ciphertext* ciphertext) {
    check_with_integer(*this, name, ciphertext);
}

// ---- Long texts ----

Ciphertext* CKKSEngine::multiply(Ciphertext* a, Ciphertext* b) {
    OperationFrame frame(*this, op_name::multiply_ciphertexts);
    check_pair(*this, frame.name(), a, b);
    move_operands_to_device({a, b});
    // The lower operand sets the level of the product: inputs at levels 5 and 3 are both prepared
    // at 3, and the product comes back at level 2.
    const int level = std::min(a->level(), b->level());
    Ciphertext* x = prepare(*this, a, level);
    // A text times itself is prepared once: the same words, half the rescales and transforms.
    Ciphertext* y = b == a ? x : prepare(*this, b, level);
    auto product = combine_units(
        *this, x, y, [&](const UnitCiphertext& u, const UnitCiphertext& v) { return core().multiply(u, v); });
    // The finish step runs while the product still has an owner, so an exception from it would not
    // leak the result. Only then is ownership handed to the caller as a raw pointer.
    frame.finish();
    return product.release();
}

// All inputs, the key included, are checked before any arithmetic, so an unsuitable key fails
// before the costly product. The three-polynomial product is an intermediate owned here and is
// deleted once relinearize has returned its own text.
Ciphertext* CKKSEngine::multiply(Ciphertext* a, Ciphertext* b, RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::multiply_ciphertexts_then_relinearize);
    check_pair(*this, frame.name(), a, b);
    check_key_compatibility(frame.name(), relinearization_key);
    check_input_level_against_key(frame.name(), a, relinearization_key, true);
    check_input_level_against_key(frame.name(), b, relinearization_key, true);
    move_operands_to_device({a, b, relinearization_key});
    const std::unique_ptr<Ciphertext> product(multiply(a, b));
    return relinearize(product.get(), relinearization_key);
}

Ciphertext* CKKSEngine::square(Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::square_ciphertext);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::positive_level});
    move_operands_to_device({ciphertext});
    // The target is the text's own level, so preparation never lowers it and only settles the
    // rescale, the NTT form and the coefficient size.
    Ciphertext* x = prepare(*this, ciphertext, ciphertext->level());
    auto product = map_units(*this, x, [&](const UnitCiphertext& u) { return core().square(u); });
    frame.finish();
    return product.release();
}

Ciphertext* CKKSEngine::square(Ciphertext* ciphertext, RelinearizationKey* relinearization_key) {
    OperationFrame frame(*this, op_name::square_ciphertext_then_relinearize);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::positive_level});
    check_key_compatibility(frame.name(), relinearization_key);
    check_input_level_against_key(frame.name(), ciphertext, relinearization_key, true);
    move_operands_to_device({ciphertext, relinearization_key});
    const std::unique_ptr<Ciphertext> product(square(ciphertext));
    return relinearize(product.get(), relinearization_key);
}

// A low plaintext pulls the ciphertext down with it: a ciphertext at level 6 and a plaintext at
// level 2 are both prepared at 2, and the product is at level 1. Encode a plaintext at the
// ciphertext's level or above to avoid losing levels.
Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, Plaintext* plaintext) {
    OperationFrame frame(*this, op_name::multiply_ciphertext_and_plaintext);
    check_multiply_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    const int level = std::min(ciphertext->level(), plaintext->level());
    Ciphertext* c = prepare(*this, ciphertext, level);
    Plaintext* p = prepare(*this, plaintext, level);
    auto product = combine_units(*this, c, p, [&](const UnitCiphertext& u, const UnitPlaintext& v) {
        return core().multiply_plaintext(u, v, false);
    });
    frame.finish();
    return product.release();
}

// The reversed forms check under their own operation name, then forward to the form with the
// ciphertext first. The checks therefore run twice, but the product is computed once.
Ciphertext* CKKSEngine::multiply(Plaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_plaintext_and_ciphertext);
    check_multiply_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return multiply(ciphertext, plaintext);
}

Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, LightPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::multiply_ciphertext_and_light_plaintext);
    check_multiply_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    Ciphertext* c = prepare(*this, ciphertext, ciphertext->level());
    // No minimum is taken here: the light plaintext is changed to the ciphertext's level, so its
    // own level does not limit the product. It also skips `prepare`, which is applied to the
    // ciphertext alone.
    LightPlaintext* light = change_level_core(plaintext, ciphertext->level(), true);
    auto product = combine_units(*this, c, light, [&](const UnitCiphertext& u, const UnitLightPlaintext& v) {
        return core().multiply_light_plaintext(u, v);
    });
    frame.finish();
    return product.release();
}

Ciphertext* CKKSEngine::multiply(LightPlaintext* plaintext, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_light_plaintext_and_ciphertext);
    check_multiply_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return multiply(ciphertext, plaintext);
}

Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, const std::vector<double>& values) {
    return multiply_values(*this, ciphertext, values, op_name::multiply_ciphertext_and_double_vector);
}

// The values are checked both here and in the forwarded call, but they are encoded only once, in
// multiply_values.
Ciphertext* CKKSEngine::multiply(const std::vector<double>& values, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_double_vector_and_ciphertext);
    check_multiply_ciphertext_and_vector(frame.name(), ciphertext, values);
    return multiply(ciphertext, values);
}

Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, const std::vector<Complex>& values) {
    return multiply_values(*this, ciphertext, values, op_name::multiply_ciphertext_and_complex_double_vector);
}

Ciphertext* CKKSEngine::multiply(const std::vector<Complex>& values, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_complex_double_vector_and_ciphertext);
    check_multiply_ciphertext_and_vector(frame.name(), ciphertext, values);
    return multiply(ciphertext, values);
}

Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, const double* values, int count) {
    return multiply_buffer(*this, ciphertext, values, count, op_name::multiply_ciphertext_and_double_buffer);
}

// `count` stays the last parameter in the reversed form too, so it does not stand next to the
// buffer it measures.
Ciphertext* CKKSEngine::multiply(const double* values, Ciphertext* ciphertext, int count) {
    OperationFrame frame(*this, op_name::multiply_double_buffer_and_ciphertext);
    check_multiply_ciphertext_and_buffer(frame.name(), ciphertext, values, count);
    return multiply(ciphertext, values, count);
}

Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, const Complex* values, int count) {
    return multiply_buffer(*this, ciphertext, values, count, op_name::multiply_ciphertext_and_complex_double_buffer);
}

Ciphertext* CKKSEngine::multiply(const Complex* values, Ciphertext* ciphertext, int count) {
    OperationFrame frame(*this, op_name::multiply_complex_double_buffer_and_ciphertext);
    check_multiply_ciphertext_and_buffer(frame.name(), ciphertext, values, count);
    return multiply(ciphertext, values, count);
}

// A plain int argument converts equally well to double and to int64_t, so a choice between this
// overload and the integer one is ambiguous. Callers should pass a value of the exact type, which
// also decides whether a level is consumed.
Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::multiply_ciphertext_and_double_scalar);
    check_multiply_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    // Scalar products work on coefficient form, the opposite of the factor products above. The
    // operand is not rescaled or lowered here, and the result is not transformed back even if the
    // input was in NTT form.
    Ciphertext* c = leave_ntt_form(ciphertext, true);
    auto product =
        map_units(*this, c, [&](const UnitCiphertext& u) { return core().multiply_double_scalar(u, scalar); });
    frame.finish();
    return product.release();
}

Ciphertext* CKKSEngine::multiply(double scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_double_scalar_and_ciphertext);
    check_multiply_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    return multiply(ciphertext, scalar);
}

Ciphertext* CKKSEngine::multiply(Ciphertext* ciphertext, int64_t scalar) {
    OperationFrame frame(*this, op_name::multiply_ciphertext_and_integer_scalar);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    Ciphertext* c = leave_ntt_form(ciphertext, true);
    // The lambda runs per unit, so the sign of the scalar is handled for each unit by
    // times_integer, and a scalar of 0 takes its non-negative branch.
    auto product = map_units(*this, c, [&](const UnitCiphertext& u) { return times_integer(core(), u, scalar); });
    frame.finish();
    return product.release();
}

Ciphertext* CKKSEngine::multiply(int64_t scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_integer_scalar_and_ciphertext);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    return multiply(ciphertext, scalar);
}

Ciphertext* CKKSEngine::multiply_imaginary_integer(Ciphertext* ciphertext, int64_t scalar) {
    OperationFrame frame(*this, op_name::multiply_ciphertext_and_imaginary_integer_scalar);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    const int level = ciphertext->level();
    const bool rescaled = is_rescaled(ciphertext->flags()) != 0;
    // The value is chosen once for the whole text, with the level and rescaled state that the
    // factor is then built with. If the two calls disagreed, the value might not fit the factor's
    // basis.
    const int64_t value = monomial_value(*this, scalar, level, rescaled);
    // One factor serves all units of the text, so it is encoded and transformed a single time,
    // outside the lambda.
    UnitPlaintext* factor = imaginary_factor(*this, value, level, rescaled);
    Ciphertext* c = enter_ntt_form(ciphertext, true);
    // Same rule as in `prepare`: if entering NTT form returned the caller's own text, the
    // reduction must not be done in place, or it would alter the operand.
    if (c->extra_value() > 1) c = reduce_coefficients(c, c != ciphertext);
    auto product = map_units(
        *this, c, [&](const UnitCiphertext& u) { return times_imaginary(core(), u, *factor, value, scalar); });
    frame.finish();
    // The test reads the caller's text, not `c`, which is in NTT form by now in either case. The
    // result thus keeps the form of the input; for a coefficient-form input, intt makes a separate
    // text and the NTT product is deleted on return.
    if (is_ntt(ciphertext->flags())) return product.release();
    return intt(product.get());
}

Ciphertext* CKKSEngine::multiply_imaginary_integer(int64_t scalar, Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_imaginary_integer_scalar_and_ciphertext);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    return multiply_imaginary_integer(ciphertext, scalar);
}

// ---- Units ----

UnitCiphertext* CKKSEngine::multiply_unit(UnitCiphertext* a, UnitCiphertext* b) {
    OperationFrame frame(*this, op_name::multiply_unit_ciphertexts);
    check_pair(*this, frame.name(), a, b);
    move_operands_to_device({a, b});
    const int level = std::min(a->level(), b->level());
    UnitCiphertext* x = prepare(*this, a, level);
    // A text times itself is prepared once: the same words, half the rescales and transforms.
    UnitCiphertext* y = b == a ? x : prepare(*this, b, level);
    // Both factors are at the same level and in the same form at this point, so the core can
    // combine them directly; a unit needs no pairing through combine_units.
    auto product = core().multiply(*x, *y);
    frame.finish();
    return product.release();
}

UnitCiphertext* CKKSEngine::square_unit(UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::square_unit_ciphertext);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::positive_level});
    move_operands_to_device({ciphertext});
    auto product = core().square(*prepare(*this, ciphertext, ciphertext->level()));
    frame.finish();
    return product.release();
}

UnitCiphertext* CKKSEngine::multiply_unit_then_relinearize(UnitCiphertext* a, UnitCiphertext* b,
                                                           RelinearizationKey* key) {
    OperationFrame frame(*this, op_name::multiply_unit_ciphertexts_then_relinearize);
    check_multiply_relinearize_inputs(frame.name(), a, b, key);
    // multiply_unit repeats the pair check and opens a nested frame. Its product belongs to this
    // function until relinearize_unit has made the final unit.
    const std::unique_ptr<UnitCiphertext> product(multiply_unit(a, b));
    return relinearize_unit(product.get(), key);
}

UnitCiphertext* CKKSEngine::square_unit_then_relinearize(UnitCiphertext* ciphertext, RelinearizationKey* key) {
    OperationFrame frame(*this, op_name::square_unit_ciphertext_then_relinearize);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::positive_level});
    check_key_compatibility(frame.name(), key);
    check_input_level_against_key(frame.name(), ciphertext, key, true);
    move_operands_to_device({ciphertext, key});
    // The square is computed without the key, as a three-polynomial unit that exists only until
    // the relinearized result is ready.
    const std::unique_ptr<UnitCiphertext> product(square_unit(ciphertext));
    return relinearize_unit(product.get(), key);
}

UnitCiphertext* CKKSEngine::multiply_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::multiply_unit_ciphertext_and_unit_plaintext);
    check_multiply_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    const int level = std::min(ciphertext->level(), plaintext->level());
    UnitCiphertext* c = prepare(*this, ciphertext, level);
    UnitPlaintext* p = prepare(*this, plaintext, level);
    // The plaintext product keeps the ciphertext's number of polynomials, so a unit with three of
    // them still has to be relinearized afterwards.
    auto product = core().multiply_plaintext(*c, *p, false);
    frame.finish();
    return product.release();
}

UnitCiphertext* CKKSEngine::multiply_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_unit_plaintext_and_unit_ciphertext);
    check_multiply_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    return multiply_unit(ciphertext, plaintext);
}

UnitCiphertext* CKKSEngine::multiply_unit(UnitCiphertext* ciphertext, const std::vector<double>& values) {
    return multiply_unit_values(*this, ciphertext, values, op_name::multiply_unit_ciphertext_and_double_vector);
}

UnitCiphertext* CKKSEngine::multiply_unit(const std::vector<double>& values, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_double_vector_and_unit_ciphertext);
    check_multiply_ciphertext_and_vector(frame.name(), ciphertext, values);
    return multiply_unit(ciphertext, values);
}

UnitCiphertext* CKKSEngine::multiply_unit(UnitCiphertext* ciphertext, const std::vector<Complex>& values) {
    return multiply_unit_values(*this, ciphertext, values, op_name::multiply_unit_ciphertext_and_complex_double_vector);
}

UnitCiphertext* CKKSEngine::multiply_unit(const std::vector<Complex>& values, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_complex_double_vector_and_unit_ciphertext);
    check_multiply_ciphertext_and_vector(frame.name(), ciphertext, values);
    return multiply_unit(ciphertext, values);
}

UnitCiphertext* CKKSEngine::multiply_unit(UnitCiphertext* ciphertext, double scalar) {
    OperationFrame frame(*this, op_name::multiply_unit_ciphertext_and_double_scalar);
    check_multiply_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    // The temporary from leave_ntt_form is used within the frame and not deleted here; it may also
    // be the caller's own unit, if that was already in coefficient form.
    auto product = core().multiply_double_scalar(*leave_ntt_form(ciphertext, true), scalar);
    frame.finish();
    return product.release();
}

UnitCiphertext* CKKSEngine::multiply_unit(double scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_double_scalar_and_unit_ciphertext);
    check_multiply_ciphertext_and_scalar(frame.name(), ciphertext, scalar);
    return multiply_unit(ciphertext, scalar);
}

UnitCiphertext* CKKSEngine::multiply_unit(UnitCiphertext* ciphertext, int64_t scalar) {
    OperationFrame frame(*this, op_name::multiply_unit_ciphertext_and_integer_scalar);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    // The unit's level and rescaled state carry through, so integer products can be chained
    // without using up the level chain.
    auto product = times_integer(core(), *leave_ntt_form(ciphertext, true), scalar);
    frame.finish();
    return product.release();
}

UnitCiphertext* CKKSEngine::multiply_unit(int64_t scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_integer_scalar_and_unit_ciphertext);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    return multiply_unit(ciphertext, scalar);
}

UnitCiphertext* CKKSEngine::multiply_unit_imaginary_integer(UnitCiphertext* ciphertext, int64_t scalar) {
    OperationFrame frame(*this, op_name::multiply_unit_ciphertext_and_imaginary_integer_scalar);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    UnitCiphertext* c = enter_ntt_form(ciphertext, true);
    if (c->extra_value() > 1) c = reduce_coefficients(c, c != ciphertext);
    // Level and state are read from the unit that is really multiplied, after its transform and
    // reduction, so the factor is built on the same moduli as `c`.
    const bool rescaled = is_rescaled(c->flags()) != 0;
    const int64_t value = monomial_value(*this, scalar, c->level(), rescaled);
    UnitPlaintext* factor = imaginary_factor(*this, value, c->level(), rescaled);
    auto product = times_imaginary(core(), *c, *factor, value, scalar);
    frame.finish();
    // As in the long form, the caller's original form decides whether the product is transformed
    // back, so the temporary switch to NTT form does not show in the result.
    if (is_ntt(ciphertext->flags())) return product.release();
    return intt_unit(product.get());
}

UnitCiphertext* CKKSEngine::multiply_unit_imaginary_integer(int64_t scalar, UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::multiply_imaginary_integer_scalar_and_unit_ciphertext);
    check_multiply_ciphertext_and_integer(frame.name(), ciphertext);
    return multiply_unit_imaginary_integer(ciphertext, scalar);
}

}  // namespace ostrel::fhe
