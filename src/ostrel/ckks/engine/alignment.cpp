// Operand alignment of the additive operations: the operand checks that addition and subtraction
// share, the rules that bring two operands to one level, rescaled state and NTT form, and the
// compact growth check that ends every additive operation. Every helper here uses the keep flag,
// so the operands handed back are the caller's inputs or temporaries of the running operation.
#include <algorithm>
#include <complex>
#include <utility>
#include <vector>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;

// ---- Operand checks ----

template <class C>
void check_pair(CKKSEngine& engine, std::string_view name, C* first, C* second, bool inplace) {
    // In-place updates go straight from this check to the core call without alignment, so level,
    // NTT form and rescaled state must already agree. The other branch can leave those three out,
    // because align_for_add evens them out afterwards. Size and multiparty state are demanded in
    // both cases, since alignment changes neither.
    if (inplace)
        engine.check_requirements(name, {first, second},
                                  {R::two_or_three_polynomials_matching, R::same_multiparty_state, R::same_size,
                                   R::same_level, R::same_ntt_state, R::same_rescaled_state});
    else
        engine.check_requirements(name, {first, second},
                                  {R::two_or_three_polynomials, R::same_multiparty_state, R::same_size});
    engine.move_operands_to_device({first, second});
}

// The operand checks for a ciphertext with either kind of plaintext. The NTT form is not compared
// even in place, because the update converts the plaintext with match_ntt_form before it touches
// the target. Level and rescaled state have no such step in place, so there they must match from
// the start.
template <class C, class P>
void check_with_plaintext(CKKSEngine& engine, std::string_view name, C* ciphertext, P* plaintext, bool inplace) {
    engine.check_requirements(name, ciphertext, {R::two_or_three_polynomials});
    // The plaintext gets only the general checks, with no demand on its polynomial count.
    engine.check_requirements(name, plaintext);
    if (inplace)
        engine.check_pair_consistency(name, ciphertext, plaintext,
                                      {R::same_size, R::same_level, R::same_rescaled_state});
    else
        engine.check_pair_consistency(name, ciphertext, plaintext, {R::same_size});
    // Operands move to the device only once the checks have run, so the level and flag comparisons
    // above work on the operands as the caller passed them.
    engine.move_operands_to_device({ciphertext, plaintext});
}

// The values are judged at the ciphertext's own level and rescaled state because through_plaintext
// encodes them with exactly that level and flag word. Only the ciphertext is moved to the device
// here; the values are still plain numbers that the encoder reads later.
template <class C, class V>
void check_with_vector(CKKSEngine& engine, std::string_view name, C* ciphertext, const std::vector<V>& values) {
    engine.check_requirements(name, ciphertext);
    engine.check_input_length(name, ciphertext, values);
    engine.check_values(name, values, ciphertext->level(), is_rescaled(ciphertext->flags()) != 0);
    engine.move_operands_to_device({ciphertext});
}

// The same checks for a raw buffer. The count stands in for the vector's size, so it is passed to
// both the length check and the value check, and the length is checked before the values are
// looked at.
template <class V>
void check_with_buffer(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext, const V* values, int count) {
    engine.check_requirements(name, ciphertext);
    engine.check_input_length(name, ciphertext, count);
    engine.check_values(name, values, count, ciphertext->level(), is_rescaled(ciphertext->flags()) != 0);
    engine.move_operands_to_device({ciphertext});
}

// A scalar is added at the text's own scale.
template <class C>
void check_with_scalar(CKKSEngine& engine, std::string_view name, C* ciphertext, double scalar) {
    engine.check_requirements(name, ciphertext);
    const bool rescaled = is_rescaled(ciphertext->flags()) != 0;
    // The text's state fills both of the last two arguments, so the scalar is checked for the
    // scale the text has now, not for one it would reach by a later rescale.
    engine.check_scalar(name, scalar, ciphertext->level(), rescaled, rescaled);
    engine.move_operands_to_device({ciphertext});
}

// ---- Alignment ----

// Both operands at the lower level, both rescaled where one is, and both in NTT form where `ntt`.
template <class A, class B>
std::pair<A*, B*> meet(CKKSEngine& engine, A* first, B* second, bool ntt) {
    // The lower level wins because a text can only be brought down here: operands at levels 7 and
    // 5 meet at 5.
    const int level = std::min(first->level(), second->level());
    first = engine.level_down_core(first, level, true);
    second = engine.level_down_core(second, level, true);
    // The flags are read after the level step, from the operands that really go on. When both are
    // rescaled, or neither is, no rescale is done and the result keeps that common state.
    const bool first_rescaled = is_rescaled(first->flags()) != 0;
    if (first_rescaled != (is_rescaled(second->flags()) != 0)) {
        if (first_rescaled)
            second = engine.rescale_core(second, true);
        else
            first = engine.rescale_core(first, true);
    }
    // The change of form comes last, so an operand that left NTT form to go down a level returns
    // to it here. Both calls also run on an operand that never left it. When `ntt` is false
    // nothing is converted, so the caller must already have taken both operands out of NTT form.
    if (ntt) {
        first = engine.enter_ntt_form(first, true);
        second = engine.enter_ntt_form(second, true);
    }
    return {first, second};
}

// The first operand's form decides the form of both. With both in NTT form at levels 9 and 6, the
// first leaves NTT form, goes down to 6 in meet and enters it again, while the second keeps its
// form throughout. At equal levels neither has to leave. The order of the pair is kept, which
// subtraction depends on.
template <class A, class B>
std::pair<A*, B*> align_ciphertexts(CKKSEngine& engine, A* first, B* second) {
    const bool ntt = is_ntt(first->flags()) != 0;
    if (ntt) {
        // Only the operand that has to go down a level leaves NTT form.
        if (first->level() > second->level())
            first = engine.leave_ntt_form(first, true);
        else if (first->level() < second->level())
            second = engine.leave_ntt_form(second, true);
    } else {
        first = engine.leave_ntt_form(first, true);
        second = engine.leave_ntt_form(second, true);
    }
    return meet(engine, first, second, ntt);
}

// The ciphertext's form decides the result's form. The plaintext always leaves NTT form first,
// whatever its level, and enters again in meet if needed. The ciphertext leaves only when it is in
// NTT form and lies above the plaintext, so at an equal or lower level it is spared both
// conversions.
template <class C, class P>
std::pair<C*, P*> align_with_plaintext(CKKSEngine& engine, C* ciphertext, P* plaintext) {
    const bool ntt = is_ntt(ciphertext->flags()) != 0;
    plaintext = engine.leave_ntt_form(plaintext, true);
    if (ntt && ciphertext->level() > plaintext->level()) ciphertext = engine.leave_ntt_form(ciphertext, true);
    return meet(engine, ciphertext, plaintext, ntt);
}

// Converts only the plaintext, since an in-place target must stay the same object in the same
// form. Level and rescaled state are left alone because the in-place check has already required
// them to be equal.
template <class C, class P>
P* match_form(CKKSEngine& engine, C* ciphertext, P* plaintext) {
    return is_ntt(ciphertext->flags()) ? engine.enter_ntt_form(plaintext, true)
                                       : engine.leave_ntt_form(plaintext, true);
}

// Reduces coefficients only once the text's extra_value passes 8: at 8 it is left as it is, at 9
// it is reduced. The call's result is not used, so the reduction has to take effect in the
// ciphertext itself.
template <class C>
void growth_check(CKKSEngine& engine, C* ciphertext) {
    if (ciphertext->extra_value() > 8) engine.reduce_coefficients(ciphertext, true);
}

}  // namespace

// The templates above are local to this source, so each operand type that callers may use needs an
// overload of its own here. A new operand type takes both a template that fits it and an overload.
void CKKSEngine::check_ciphertext_pair(std::string_view name, UnitCiphertext* first, UnitCiphertext* second) {
    check_pair(*this, name, first, second, false);
}
void CKKSEngine::check_ciphertext_pair(std::string_view name, Ciphertext* first, Ciphertext* second) {
    check_pair(*this, name, first, second, false);
}
void CKKSEngine::check_inplace_ciphertext_pair(std::string_view name, UnitCiphertext* first, UnitCiphertext* second) {
    check_pair(*this, name, first, second, true);
}
void CKKSEngine::check_inplace_ciphertext_pair(std::string_view name, Ciphertext* first, Ciphertext* second) {
    check_pair(*this, name, first, second, true);
}

void CKKSEngine::check_ciphertext_and_plaintext(std::string_view name, UnitCiphertext* ciphertext,
                                                UnitPlaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, false);
}
void CKKSEngine::check_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext, Plaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, false);
}
// Light plaintexts use the check without level demands for in-place updates too, because both the
// new-result and the in-place form bring the light plaintext to the ciphertext's level themselves.
void CKKSEngine::check_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext,
                                                LightPlaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, false);
}
void CKKSEngine::check_inplace_ciphertext_and_plaintext(std::string_view name, UnitCiphertext* ciphertext,
                                                        UnitPlaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, true);
}
void CKKSEngine::check_inplace_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext,
                                                        Plaintext* plaintext) {
    check_with_plaintext(*this, name, ciphertext, plaintext, true);
}

void CKKSEngine::check_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                             const std::vector<double>& values) {
    check_with_vector(*this, name, ciphertext, values);
}
void CKKSEngine::check_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                             const std::vector<std::complex<double>>& values) {
    check_with_vector(*this, name, ciphertext, values);
}
void CKKSEngine::check_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                             const std::vector<double>& values) {
    check_with_vector(*this, name, ciphertext, values);
}
void CKKSEngine::check_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                             const std::vector<std::complex<double>>& values) {
    check_with_vector(*this, name, ciphertext, values);
}

void CKKSEngine::check_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext, const double* values,
                                             int count) {
    check_with_buffer(*this, name, ciphertext, values, count);
}
void CKKSEngine::check_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext,
                                             const std::complex<double>* values, int count) {
    check_with_buffer(*this, name, ciphertext, values, count);
}

void CKKSEngine::check_ciphertext_and_scalar(std::string_view name, UnitCiphertext* ciphertext, double scalar) {
    check_with_scalar(*this, name, ciphertext, scalar);
}
void CKKSEngine::check_ciphertext_and_scalar(std::string_view name, Ciphertext* ciphertext, double scalar) {
    check_with_scalar(*this, name, ciphertext, scalar);
}

// The pair may hold the inputs themselves or temporaries, so callers must not delete either
// pointer, and must use them before the frame's finish() releases what was made.
std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::align_for_add(UnitCiphertext* first, UnitCiphertext* second) {
    return align_ciphertexts(*this, first, second);
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::align_for_add(Ciphertext* first, Ciphertext* second) {
    return align_ciphertexts(*this, first, second);
}
std::pair<UnitCiphertext*, UnitPlaintext*> CKKSEngine::align_for_add(UnitCiphertext* ciphertext,
                                                                     UnitPlaintext* plaintext) {
    return align_with_plaintext(*this, ciphertext, plaintext);
}
std::pair<Ciphertext*, Plaintext*> CKKSEngine::align_for_add(Ciphertext* ciphertext, Plaintext* plaintext) {
    return align_with_plaintext(*this, ciphertext, plaintext);
}

UnitPlaintext* CKKSEngine::match_ntt_form(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    return match_form(*this, ciphertext, plaintext);
}
Plaintext* CKKSEngine::match_ntt_form(Ciphertext* ciphertext, Plaintext* plaintext) {
    return match_form(*this, ciphertext, plaintext);
}

// Runs after the core call, on a new result or on an updated target, because it is the addition or
// subtraction that makes the coefficients grow.
void CKKSEngine::check_compact_growth(UnitCiphertext* ciphertext) { growth_check(*this, ciphertext); }
void CKKSEngine::check_compact_growth(Ciphertext* ciphertext) { growth_check(*this, ciphertext); }

}  // namespace ostrel::fhe
