// Complex conjugation of every slot: of a plaintext by a permutation alone, of a ciphertext by the
// permutation and a key switch with a conjugation key.
#include <memory>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/arithmetic_forms.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;

// `ntt` must tell the form p is really in. Conjugation sends X to its inverse: on coefficients
// that moves positions and flips signs, on NTT values it only reorders them, so the two forms need
// different permutations.
std::unique_ptr<UnitPlaintext> conjugate_one(CKKSEngineCore& core, const UnitPlaintext& p, bool ntt) {
    return ntt ? core.conjugate_plaintext_ntt(p) : core.conjugate_plaintext(p);
}

template <class C>
void check_ciphertext_and_key(CKKSEngine& engine, std::string_view name, C* ciphertext, ConjugationKey* key) {
    // The level is checked on the ciphertext as the caller passed it, before switching_form may
    // lower it.
    engine.check_requirements(name, ciphertext, {R::two_polynomials});
    engine.check_key_compatibility(name, key);
    engine.check_input_level_against_key(name, ciphertext, key);
    engine.move_operands_to_device({ciphertext, key});
}

// Under one_more_level a text on the top basis goes down to the key's level; then it leaves NTT
// form. Keep flag set.
template <class T>
T* switching_form(CKKSEngine& engine, T* text) {
    // The drop is by one level, so a text at level 11 on the top basis continues at 10. The result
    // may be the input itself or another text, so callers use it without deleting it.
    if (engine.parameters().one_more_level() && text->moduli_id() == 0)
        text = engine.level_down_core(text, text->level() - 1, true);
    return engine.leave_ntt_form(text, true);
}

}  // namespace

UnitPlaintext* CKKSEngine::conjugate(UnitPlaintext* plaintext) {
    OperationFrame frame(*this, op_name::conjugate_unit_plaintext);
    check_requirements(frame.name(), plaintext);
    move_operands_to_device({plaintext});
    // No key switch is involved, so the plaintext needs neither a level drop nor a change of form.
    auto conjugated = conjugate_one(core(), *plaintext, is_ntt(plaintext->flags()) != 0);
    frame.end();
    return conjugated.release();
}

UnitCiphertext* CKKSEngine::conjugate(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key) {
    OperationFrame frame(*this, op_name::conjugate_unit_ciphertext);
    check_ciphertext_and_key(*this, frame.name(), ciphertext, conjugation_key);
    auto conjugated = core().conjugate(*switching_form(*this, ciphertext), *conjugation_key);
    frame.finish();
    return conjugated.release();
}

Plaintext* CKKSEngine::conjugate(Plaintext* plaintext) {
    OperationFrame frame(*this, op_name::conjugate_plaintext);
    check_requirements(frame.name(), plaintext);
    move_operands_to_device({plaintext});
    // Read once from the whole plaintext and applied to its units, which therefore have to share
    // one form.
    const bool ntt = is_ntt(plaintext->flags()) != 0;
    auto conjugated = on_lanes<UnitPlaintext>(core(), *plaintext,
                                              [&](UnitPlaintext* unit) { return conjugate_one(core(), *unit, ntt); });
    frame.end();
    return conjugated.release();
}

Ciphertext* CKKSEngine::conjugate(Ciphertext* ciphertext, ConjugationKey* conjugation_key) {
    OperationFrame frame(*this, op_name::conjugate_ciphertext);
    check_ciphertext_and_key(*this, frame.name(), ciphertext, conjugation_key);
    // The level and form are settled for the whole ciphertext first, so the units reach the core
    // alike and the key switch need not treat them separately.
    Ciphertext* source = switching_form(*this, ciphertext);
    auto conjugated = arithmetic::map_units(
        *this, source, [&](const UnitCiphertext& u) { return core().conjugate(u, *conjugation_key); });
    frame.finish();
    return conjugated.release();
}

}  // namespace ostrel::fhe
