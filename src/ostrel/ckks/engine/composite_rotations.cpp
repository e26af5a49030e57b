// Rotations through the rotation contexts of composite keys (bootstrap, lossy, merge and matrix
// multiplication keys): the lookup of a context, the unit rotation by one context, the hoisted
// rotation of an NTT-form unit from a shared decomposition, and the rotation of a whole
// ciphertext by any amount with a bootstrap key.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/data/key_switcher.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;

// The amount is looked up exactly as given, with no reduction here, so a caller holding a negative
// amount or one past a full turn must normalize it first. The returned reference points into the
// map passed in and is good only as long as that entry lives. `name` and `kind` serve the error
// text alone: the operation that asked and the sort of key that was searched.
const RotationContext& find_context(std::string_view name, const RotationContextMap& contexts, std::string_view kind,
                                    int delta) {
    const auto found = contexts.find(delta);
    if (found == contexts.end())
        throw std::runtime_error(std::string(name) + ": the " + std::string(kind) +
                                 " does not contain a rotation context for delta " + std::to_string(delta) + ".");
    return found->second;
}

// Rotates by handing the context's own key to the engine's plain unit rotation, which does the
// actual work. No frame is opened here, and `name` matters only if the lookup fails.
template <class Key>
UnitCiphertext* rotate_unit_with(CKKSEngine& engine, std::string_view name, UnitCiphertext* ciphertext, Key* key,
                                 int delta, bool use_slot_count) {
    // The zero test and the lookup both depend on the normalized amount, so this has to come
    // first. A raw delta could miss a context that the key does hold.
    const int d = engine.normalize_delta(delta, use_slot_count);
    // Rotation by zero needs no context, so it is settled before the key is moved or searched. The
    // caller gets a clone and not its own pointer back.
    if (d == 0) return engine.clone_unit(ciphertext);
    engine.move_operands_to_device({key});
    return engine.rotate_unit(ciphertext, engine.find_rotation_context(name, key, d).key);
}

// The hoisted form: decomposing the ciphertext is a costly part of a key switch, so the caller
// does it once and passes the same decomposition for each amount it wants from that ciphertext.
template <class Key>
UnitCiphertext* rotate_ntt_unit_with(CKKSEngine& engine, std::string_view name, UnitCiphertext* ciphertext,
                                     DecomposedUnitCiphertext* decomposition, Key* key, int delta) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::ntt_form});
    // A decomposition fits only the ciphertext it was made from, at the level it was made for;
    // `same_level` asks for the second of these.
    engine.check_decomposed_level(frame.name(), ciphertext, decomposition, {R::same_level});
    // The operands move before the zero test, the key only after it, so a rotation by zero does
    // not bring the key to the device.
    engine.move_operands_to_device({ciphertext, decomposition});
    const int d = engine.normalize_delta(delta, true);
    if (d == 0) return engine.clone_unit(ciphertext);
    engine.move_operands_to_device({key});
    const RotationContext& context = engine.find_rotation_context(frame.name(), key, d);
    // Unlike the plain unit rotation, which takes just the key from the context, the core also
    // needs the context's permutation here. In NTT form a rotation reorders the evaluated values,
    // and the permutation holds that order for this amount.
    auto rotated = engine.core().rotate_ntt_decomposed(*ciphertext, *decomposition, *context.key, *context.permutation);
    // The unique_ptr still owns the result while the frame ends, so an exception from that step
    // does not leak it. Ownership passes to the caller in the release that follows.
    frame.end();
    return rotated.release();
}

// Slots 199-201: the exact amount when the key holds it, else one rotation per set bit of the
// amount; every context and its key is checked before the first rotation.
template <class Key>
Ciphertext* rotate_with(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext, Key* key, int delta) {
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    // The bit loop below looks only at bits under half the coefficient count, so d has to be
    // non-negative and smaller than that; a higher bit would be dropped without an error.
    const int d = engine.normalize_delta(delta, true);
    // Past this point d has at least one set bit, so at least one rotation runs and the function
    // cannot end by releasing an empty pointer.
    if (d == 0) return engine.clone(ciphertext);
    std::vector<int> amounts;
    // An exact context costs one key switch however many bits are set: with a context for 13, one
    // rotation replaces the three by 1, 4 and 8.
    if (key->rotation_contexts().count(d) != 0) {
        amounts.push_back(d);
    } else {
        // With 16 coefficients half is 8 and e takes 1, 2 and 4, so d = 6 gives the amounts 2 and
        // 4, which add up to 6 again.
        const int64_t half = engine.parameters().coeff_count() / 2;
        for (int64_t e = 1; e < half; e <<= 1)
            if ((d & e) != 0) amounts.push_back(static_cast<int>(e));
    }
    // These pointers belong to the composite key, which must outlive the rotations below.
    std::vector<FixedRotationKey*> keys;
    for (int amount : amounts) {
        FixedRotationKey* fixed = engine.find_rotation_context(frame.name(), key, amount).key;
        engine.check_key_compatibility(frame.name(), fixed);
        // The level compared is that of the input ciphertext, since the intermediate results do
        // not exist yet.
        engine.check_input_level_against_key(frame.name(), ciphertext, fixed);
        keys.push_back(fixed);
    }
    // Placed after the checks, so a missing context or an unsuitable level throws before this
    // move.
    engine.move_operands_to_device({ciphertext, key});
    std::unique_ptr<Ciphertext> current;
    for (FixedRotationKey* fixed : keys) {
        // The first step rotates the caller's ciphertext, the later ones the previous result.
        // `next` is complete before `current` is replaced, so the source stays alive during the
        // rotation and each intermediate is freed right after its use. The caller's ciphertext is
        // never owned here.
        std::unique_ptr<Ciphertext> next(engine.rotate(current ? current.get() : ciphertext, fixed));
        current = std::move(next);
    }
    return current.release();
}

}  // namespace

// The overloads differ in the key type and in the wording of the error, which lets the templates
// above call one name for whichever composite key they were given.
const RotationContext& CKKSEngine::find_rotation_context(std::string_view name, const BootstrapKey* key,
                                                         int delta) const {
    return find_context(name, key->rotation_contexts(), "bootstrap key", delta);
}

const RotationContext& CKKSEngine::find_rotation_context(std::string_view name, const LossyBootstrapKey* key,
                                                         int delta) const {
    return find_context(name, key->rotation_contexts(), "lossy bootstrap key", delta);
}

const RotationContext& CKKSEngine::find_rotation_context(std::string_view name, const MergeBootstrapKey* key,
                                                         int delta) const {
    return find_context(name, key->rotation_contexts(), "merge bootstrap key", delta);
}

const RotationContext& CKKSEngine::find_rotation_context(std::string_view name, const MatrixMultiplicationKey* key,
                                                         int delta) const {
    return find_context(name, key->rotation_contexts(), "matrix multiplication key", delta);
}

// Here the caller chooses `use_slot_count`; the NTT-form and whole-ciphertext rotations below
// always normalize with true.
UnitCiphertext* CKKSEngine::rotate_unit_with_composite_key(UnitCiphertext* ciphertext, BootstrapKey* key, int delta,
                                                           bool use_slot_count) {
    return rotate_unit_with(*this, op_name::rotate_unit_ciphertext_with_bootstrap_key, ciphertext, key, delta,
                            use_slot_count);
}

UnitCiphertext* CKKSEngine::rotate_unit_with_composite_key(UnitCiphertext* ciphertext, LossyBootstrapKey* key,
                                                           int delta, bool use_slot_count) {
    return rotate_unit_with(*this, op_name::rotate_unit_ciphertext_with_lossy_bootstrap_key, ciphertext, key, delta,
                            use_slot_count);
}

UnitCiphertext* CKKSEngine::rotate_unit_with_composite_key(UnitCiphertext* ciphertext, MergeBootstrapKey* key,
                                                           int delta, bool use_slot_count) {
    return rotate_unit_with(*this, op_name::rotate_unit_ciphertext_with_merge_bootstrap_key, ciphertext, key, delta,
                            use_slot_count);
}

// The ciphertext must already be in NTT form and is not converted on the way, because the
// decomposition belongs to it as it stands.
UnitCiphertext* CKKSEngine::rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                               DecomposedUnitCiphertext* decomposition,
                                                               BootstrapKey* key, int delta) {
    return rotate_ntt_unit_with(*this, op_name::rotate_ntt_unit_ciphertext_with_bootstrap_key, ciphertext,
                                decomposition, key, delta);
}

UnitCiphertext* CKKSEngine::rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                               DecomposedUnitCiphertext* decomposition,
                                                               LossyBootstrapKey* key, int delta) {
    return rotate_ntt_unit_with(*this, op_name::rotate_ntt_unit_ciphertext_with_lossy_bootstrap_key, ciphertext,
                                decomposition, key, delta);
}

UnitCiphertext* CKKSEngine::rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                               DecomposedUnitCiphertext* decomposition,
                                                               MergeBootstrapKey* key, int delta) {
    return rotate_ntt_unit_with(*this, op_name::rotate_ntt_unit_ciphertext_with_merge_bootstrap_key, ciphertext,
                                decomposition, key, delta);
}

UnitCiphertext* CKKSEngine::rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                               DecomposedUnitCiphertext* decomposition,
                                                               MatrixMultiplicationKey* key, int delta) {
    return rotate_ntt_unit_with(*this, op_name::rotate_ntt_unit_ciphertext_with_matrix_multiplication_key, ciphertext,
                                decomposition, key, delta);
}

// The key needs either a context for the exact normalized amount or one for each power of two in
// it; otherwise the lookup throws.
Ciphertext* CKKSEngine::rotate(Ciphertext* ciphertext, BootstrapKey* key, int delta) {
    return rotate_with(*this, op_name::rotate_ciphertext_with_bootstrap_key, ciphertext, key, delta);
}

Ciphertext* CKKSEngine::rotate(Ciphertext* ciphertext, LossyBootstrapKey* key, int delta) {
    return rotate_with(*this, op_name::rotate_ciphertext_with_lossy_bootstrap_key, ciphertext, key, delta);
}

Ciphertext* CKKSEngine::rotate(Ciphertext* ciphertext, MergeBootstrapKey* key, int delta) {
    return rotate_with(*this, op_name::rotate_ciphertext_with_merge_bootstrap_key, ciphertext, key, delta);
}

}  // namespace ostrel::fhe
