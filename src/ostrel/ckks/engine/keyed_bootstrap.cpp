// The regular bootstrap with a stored BootstrapKey (the key's contexts and encoded stage matrices in
// place of a rotation key, so nothing is encoded per call), and the modulus raise through the small
// bootstrap key that a stored key holds.
#include <memory>
#include <string_view>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_steps.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/bootstrap_keys.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

// Shared by the unit and whole-ciphertext bootstraps, which differ in the text type alone. The
// stored key also supplies a number here: its count of CoeffToSlot matrices decides how low the
// other two keys may sit.
template <class Text>
void check_keyed_bootstrap_inputs(CKKSEngine& engine, std::string_view name, Text* text, RelinearizationKey* rk,
                                  ConjugationKey* ck, BootstrapKey* key) {
    engine.check_bootstrap_support(name, true, true, true);
    engine.check_requirements(name, text, {R::two_polynomials, R::coefficient_form});
    const int stages = static_cast<int>(key->coeff_to_slot_matrices().size());
    // The stage-by-stage CoeffToSlot rescales once before each stored matrix and conjugates after
    // the last one, so the level asked of these keys lies that many below the top. With a key
    // level of 20 and 3 matrices, the level passed to both checks is 17.
    engine.check_key_level(name, rk, engine.key_level() - stages);
    engine.check_key_level(name, ck, engine.key_level() - stages);
    engine.check_key_compatibility(name, key);
}

// Common body of the three mod_raise overloads below. Key can be any type with a
// small_bootstrap_key(), and that inner key selects the overload called at the end. The whole
// stored key is moved to the device first, since the inner key belongs to it.
template <class Key>
Ciphertext* mod_raise_with(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext, Key* key,
                           bool plain_only) {
    OperationFrame frame(engine, name);
    engine.check_bootstrap_support(frame.name(), true, !plain_only, !plain_only);
    engine.check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::coefficient_form});
    engine.check_key_compatibility(frame.name(), key);
    engine.move_operands_to_device({ciphertext, key});
    return engine.mod_raise(ciphertext, key->small_bootstrap_key());
}

}  // namespace

// Refreshes one unit by handing bootstrap_steps::refresh the keyed versions of its linear steps as
// callbacks; the stored key also provides the small key for the modulus raise.
UnitCiphertext* CKKSEngine::bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                           ConjugationKey* conjugation_key, BootstrapKey* bootstrap_key) {
    OperationFrame frame(*this, op_name::bootstrap_unit_with_bootstrap_key);
    check_keyed_bootstrap_inputs(*this, frame.name(), ciphertext, relinearization_key, conjugation_key, bootstrap_key);
    move_operands_to_device({ciphertext, relinearization_key, conjugation_key, bootstrap_key});
    // Read from the input before the refresh, because the result's own flag cannot tell whether
    // the caller's values were real.
    const bool complex = is_complex(ciphertext->flags()) != 0;
    const bool deferred = parameters().deferred_rescale();
    Owned t = bootstrap_steps::refresh(
        *this, ciphertext, bootstrap_key->small_bootstrap_key(), relinearization_key, core().mod_raise_scale_ratio(),
        [&](UnitCiphertext* r) { sum_sparse_slots(r, bootstrap_key); },
        [&](UnitCiphertext* r) {
            // Both variants return the same kind of pair, but the deferred one postpones its
            // rescaling to the end, and its result needs the extra factor applied after the
            // refresh.
            return deferred ? coeff_to_slot_deferred_with_key(r, conjugation_key, bootstrap_key)
                            : coeff_to_slot_with_key(r, conjugation_key, bootstrap_key);
        },
        [&](UnitCiphertext* re, UnitCiphertext* im) {
            return slot_to_coeff_with_key(re, im, conjugation_key, bootstrap_key);
        });
    // Divides out the modulus raise factor in the deferred case; a factor of 8 would mean
    // multiplying by 0.125. The product is built before reset frees the old text, so the operand
    // stays alive while it is read.
    if (deferred) t.reset(multiply_unit(t.get(), 1.0 / static_cast<double>(CKKSEngineCore::mod_raise_factor())));
    // A real input gives a result marked real again, while the other flags keep their values.
    if (!complex) t->set_flags(flags_and(t->flags(), flags_not(data_flag::complex)));
    return t.release();
}

Ciphertext* CKKSEngine::bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                  ConjugationKey* conjugation_key, BootstrapKey* bootstrap_key) {
    OperationFrame frame(*this, op_name::bootstrap_with_bootstrap_key);
    check_keyed_bootstrap_inputs(*this, frame.name(), ciphertext, relinearization_key, conjugation_key, bootstrap_key);
    // The keys are moved once here, before the units are spread over the lanes that share them.
    move_operands_to_device({ciphertext, relinearization_key, conjugation_key, bootstrap_key});
    // Results are owned by the list until they are gathered: a unit that fails frees the earlier ones.
    auto refreshed = on_lanes<UnitCiphertext>(core(), *ciphertext, [&](UnitCiphertext* unit) {
        return bootstrap_unit(unit, relinearization_key, conjugation_key, bootstrap_key);
    });
    // Finishing comes before the release, so if it throws, the gathered result is still owned and
    // is freed.
    frame.finish();
    return refreshed.release();
}

Ciphertext* CKKSEngine::mod_raise(Ciphertext* ciphertext, BootstrapKey* bootstrap_key) {
    return mod_raise_with(*this, op_name::mod_raise_with_bootstrap_key, ciphertext, bootstrap_key, false);
}

// The one overload that passes plain_only as true, which turns off the last two requirements of
// the support check.
Ciphertext* CKKSEngine::mod_raise(Ciphertext* ciphertext, LossyBootstrapKey* bootstrap_key) {
    return mod_raise_with(*this, op_name::mod_raise_with_lossy_bootstrap_key, ciphertext, bootstrap_key, true);
}

Ciphertext* CKKSEngine::mod_raise(Ciphertext* ciphertext, MergeBootstrapKey* bootstrap_key) {
    return mod_raise_with(*this, op_name::mod_raise_with_merge_bootstrap_key, ciphertext, bootstrap_key, false);
}

}  // namespace ostrel::fhe
