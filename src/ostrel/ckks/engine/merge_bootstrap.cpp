// Merge bootstrapping: two real messages packed as c1 + i c2, refreshed by one regular bootstrap
// whose SlotToCoeff and final factors provide a factor 1/2, and split again into u + conj(u) and
// -i (u - conj(u)). Three forms: with a rotation key (transforms built per call), a stored merge
// bootstrap key (plain and extended presets) and a stored bootstrap key (deferred presets). Both
// inputs must be real: a complex one would leak its imaginary part into the other result, so it is
// refused. Every intermediate is owned until it is deleted, and the results of the unit pairs
// already refreshed are freed when a later pair fails.
#include <memory>
#include <string_view>
#include <utility>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_steps.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;
using Parts = std::pair<UnitCiphertext*, UnitCiphertext*>;

void check_texts(CKKSEngine& engine, std::string_view name, const TextInterface* first, const TextInterface* second) {
    // The real-message rule guards the packing. If first were a + ib, the packed value would be a
    // + i(b + second), and b would come out added to the second result. The parameters are of the
    // common text type, so the same rules serve a pair of units and a pair of whole ciphertexts.
    engine.check_requirements(name, {first, second},
                              {R::two_polynomials, R::coefficient_form, R::real_message, R::same_size});
}

// The keys and transforms of each form.
struct RotationKeyForm {
    RelinearizationKey* rk;
    ConjugationKey* ck;
    RotationKey* rot;
    SmallBootstrapKey* sbk;
    // Goes to both CoeffToSlot and SlotToCoeff as their stage count, and also sets the level at
    // which two of the keys are checked.
    int stages;

    static constexpr std::string_view unit_name = op_name::merge_bootstrap_unit_with_rotation_key;

    void check(CKKSEngine& engine, std::string_view name, const TextInterface* first,
               const TextInterface* second) const {
        engine.check_bootstrap_support(name, true, true, true);
        check_texts(engine, name, first, second);
        // The rotation key is checked at the top key level, the relinearization and conjugation
        // keys at the level left after the CoeffToSlot stages. With a key level of 20 and 3 stages
        // these are 20 and 17.
        const int top = engine.key_level();
        engine.check_key_level(name, rk, top - stages);
        engine.check_key_level(name, ck, top - stages);
        engine.check_key_level(name, rot, top);
        engine.check_key_compatibility(name, sbk);
        engine.check_stage_count(name, stages, 0);
    }
    // The keys move together with the operands, so a key added to this form has to be added to
    // this list as well.
    void move(CKKSEngine& engine, CudaData* first, CudaData* second) const {
        engine.move_operands_to_device({first, second, rk, ck, rot, sbk});
    }
    SmallBootstrapKey* small_key() const { return sbk; }
    void sum_sparse_slots(CKKSEngine& engine, UnitCiphertext* r) const { engine.sum_sparse_slots(r, rot); }
    Parts coeff_to_slot(CKKSEngine& engine, UnitCiphertext* r) const {
        // Deferred presets use their own CoeffToSlot. The same test decides in last_factor whether
        // a closing multiplication is due, so the two must stay in step.
        return engine.parameters().deferred_rescale() ? engine.coeff_to_slot_deferred(r, ck, rot, stages)
                                                      : engine.coeff_to_slot(r, ck, rot, stages);
    }
    // The halve flag: SlotToCoeff's factor is half the base-prime scale ratio.
    UnitCiphertext* slot_to_coeff(CKKSEngine& engine, UnitCiphertext* re, UnitCiphertext* im) const {
        return engine.slot_to_coeff(re, im, ck, rot, stages, true);
    }
    double final_factor(CKKSEngine& engine) const { return 0.5 * engine.core().mod_raise_scale_ratio(); }
    // 0.0 is a marker, not a factor: merge_unit skips the closing multiplication when it sees it.
    // Only deferred presets need that step, to divide by the mod-raise factor.
    double last_factor(CKKSEngine& engine) const {
        return engine.parameters().deferred_rescale() ? 1.0 / static_cast<double>(CKKSEngineCore::mod_raise_factor())
                                                      : 0.0;
    }
};

// The forms with a stored key, whose SlotToCoeff matrices come with it.
template <class Key>
struct StoredKeyForm {
    RelinearizationKey* rk;
    ConjugationKey* ck;
    // Stands in for the rotation key, the small bootstrap key and the stage count of the other
    // form: each of these is either read from it or replaced by it. A type used as Key must
    // therefore offer coeff_to_slot_matrices() and small_bootstrap_key(), and the engine must have
    // overloads that accept it.
    Key* key;

    // merge: the key is a merge bootstrap key (plain and extended presets), else a bootstrap key (deferred).
    void check_keys(CKKSEngine& engine, std::string_view name, const TextInterface* first, const TextInterface* second,
                    bool merge) const {
        // The two kinds of stored key cover disjoint presets: merge = true passes (true, true,
        // false), for plain and extended, and merge = false passes (false, false, true), for
        // deferred.
        engine.check_bootstrap_support(name, merge, merge, !merge);
        check_texts(engine, name, first, second);
        // The caller gives no stage count here. It is the number of stored CoeffToSlot matrices,
        // one per stage, so a key with 3 matrices under a key level of 20 has the other two keys
        // checked at level 17.
        const int stages = static_cast<int>(key->coeff_to_slot_matrices().size());
        engine.check_key_level(name, rk, engine.key_level() - stages);
        engine.check_key_level(name, ck, engine.key_level() - stages);
        engine.check_key_compatibility(name, key);
    }
    void move(CKKSEngine& engine, CudaData* first, CudaData* second) const {
        engine.move_operands_to_device({first, second, rk, ck, key});
    }
    SmallBootstrapKey* small_key() const { return key->small_bootstrap_key(); }
    void sum_sparse_slots(CKKSEngine& engine, UnitCiphertext* r) const { engine.sum_sparse_slots(r, key); }
    // There is no halve flag as in the rotation key form: the factor is already fixed inside the
    // stored matrices, so each derived form must choose its final and last factors to suit them.
    UnitCiphertext* slot_to_coeff(CKKSEngine& engine, UnitCiphertext* re, UnitCiphertext* im) const {
        return engine.slot_to_coeff_with_key(re, im, ck, key);
    }
};

// The key's SlotToCoeff matrices carry the halved factor.
struct MergeKeyForm : StoredKeyForm<MergeBootstrapKey> {
    // merge_unit reads this name from the form type itself, so each form has to define its own;
    // the shared base has none.
    static constexpr std::string_view unit_name = op_name::merge_bootstrap_unit_with_merge_bootstrap_key;

    void check(CKKSEngine& engine, std::string_view name, const TextInterface* first,
               const TextInterface* second) const {
        check_keys(engine, name, first, second, true);
    }
    Parts coeff_to_slot(CKKSEngine& engine, UnitCiphertext* r) const {
        return engine.coeff_to_slot_with_key(r, ck, key);
    }
    // Only the final factor is halved here, to go with the halved matrices. Changing one without
    // the other would break the factor 1/2 that the split in merge_unit relies on.
    double final_factor(CKKSEngine& engine) const { return 0.5 * engine.core().base_prime_scale_ratio(); }
    // Zero makes merge_unit skip the closing multiplication, so the result is used as it leaves
    // the refresh.
    double last_factor(CKKSEngine&) const { return 0.0; }
};

// The bootstrap key's matrices carry the regular factors; the whole halving is in the last step.
struct BootstrapKeyForm : StoredKeyForm<BootstrapKey> {
    static constexpr std::string_view unit_name = op_name::merge_bootstrap_unit_with_bootstrap_key;

    void check(CKKSEngine& engine, std::string_view name, const TextInterface* first,
               const TextInterface* second) const {
        check_keys(engine, name, first, second, false);
    }
    Parts coeff_to_slot(CKKSEngine& engine, UnitCiphertext* r) const {
        return engine.coeff_to_slot_deferred_with_key(r, ck, key);
    }
    // There is no 0.5 here, unlike in the other two forms, because last_factor does the halving.
    double final_factor(CKKSEngine& engine) const {
        return engine.core().base_prime_scale_ratio() * static_cast<double>(engine.core().slot_scale_multiplier());
    }
    // The 2 in the divisor is the merge halving, the rest undoes the mod-raise factor. If that
    // factor were 4, this would give 1/8, where the rotation key form gives 1/4 because its
    // SlotToCoeff and final factors have already halved.
    double last_factor(CKKSEngine&) const {
        return 1.0 / (2.0 * static_cast<double>(CKKSEngineCore::mod_raise_factor()));
    }
};

// Refreshes one pair of units: check, move, pack into one text, bootstrap once, split. The form
// supplies whatever depends on the kind of key. The checks run here even when merge has already
// made them on the whole texts, because the public unit functions enter here directly. The caller
// owns both returned pointers.
template <class Form>
Parts merge_unit(CKKSEngine& engine, UnitCiphertext* first, UnitCiphertext* second, const Form& form) {
    OperationFrame frame(engine, Form::unit_name);
    // Checking before moving means that a refused call transfers nothing to the device.
    form.check(engine, frame.name(), first, second);
    form.move(engine, first, second);
    Owned c;
    {
        // The integer argument multiplies i, so 1 gives i * second. The inner scope frees this
        // product as soon as the sum exists, and its memory is not held during the refresh.
        const Owned t(engine.multiply_unit_imaginary_integer(second, 1));
        c.reset(engine.add_unit(first, t.get()));
    }
    // The three lambdas are the steps that differ between the forms; refresh receives them
    // together with the keys and the final factor. The packed text c stays owned here, so it is
    // freed whether refresh returns or throws.
    Owned u = bootstrap_steps::refresh(
        engine, c.get(), form.small_key(), form.rk, form.final_factor(engine),
        [&](UnitCiphertext* r) { form.sum_sparse_slots(engine, r); },
        [&](UnitCiphertext* r) { return form.coeff_to_slot(engine, r); },
        [&](UnitCiphertext* re, UnitCiphertext* im) { return form.slot_to_coeff(engine, re, im); });
    // The product is computed before reset frees the old u, so the operand is still alive while it
    // is read.
    if (const double last = form.last_factor(engine); last != 0.0) u.reset(engine.multiply_unit(u.get(), last));
    // u carries (m1 + i m2) / 2: u + conj(u) = m1 and -i (u - conj(u)) = m2.
    const Owned cj(engine.conjugate(u.get(), form.ck));
    // For slot values m1 = 3 and m2 = 5, u is 1.5 + 2.5i and its conjugate 1.5 - 2.5i, so the sum
    // is 3. The missing factor 1/2 would show here as a doubled result.
    Owned b(engine.add_unit(u.get(), cj.get()));
    Owned e;
    {
        // Continuing with 3 and 5, the difference is 5i, and multiplying it by -i gives 5. The
        // difference is freed at the end of this scope.
        const Owned a(engine.subtract_unit(u.get(), cj.get()));
        e.reset(engine.multiply_unit_imaginary_integer(a.get(), -1));
    }
    // Both results are real by construction although they are computed from the complex u. Only
    // the complex flag is cleared; the other flags stay as the arithmetic left them.
    b->set_flags(flags_and(b->flags(), flags_not(data_flag::complex)));
    e->set_flags(flags_and(e->flags(), flags_not(data_flag::complex)));
    // Ownership is given up in the very last step, so an exception anywhere above frees both
    // results.
    return {b.release(), e.release()};
}

// Applies merge_unit to the matching units of two whole texts. Checking and moving the whole texts
// first means that an unsuitable key or a size mismatch is reported before a single unit has been
// refreshed.
template <class Form>
std::pair<Ciphertext*, Ciphertext*> merge(CKKSEngine& engine, std::string_view name, Ciphertext* first,
                                          Ciphertext* second, const Form& form) {
    OperationFrame frame(engine, name);
    form.check(engine, frame.name(), first, second);
    form.move(engine, first, second);
    // The lambda returns raw pointers whose ownership passes to pairs_on_lanes, which hands back
    // two owning texts. The form is captured by reference, so it has to outlive this call.
    auto [x, y] = pairs_on_lanes<UnitCiphertext>(
        engine.core(), *first, *second,
        [&](UnitCiphertext* a, UnitCiphertext* b) { return merge_unit(engine, a, b, form); });
    frame.finish();
    // The texts are released only after the frame has finished, so they are still freed if
    // finishing throws.
    return {x.release(), y.release()};
}

}  // namespace

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
    int stage_count) {
    // The braces fill the form's fields in the order of their declaration, so reordering the
    // fields means changing this list and the one in merge_bootstrap.
    return merge_unit(
        *this, first, second,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::merge_bootstrap_unit(UnitCiphertext* first,
                                                                             UnitCiphertext* second,
                                                                             RelinearizationKey* relinearization_key,
                                                                             ConjugationKey* conjugation_key,
                                                                             MergeBootstrapKey* bootstrap_key) {
    // The outer braces initialize the derived form and the inner ones its StoredKeyForm base,
    // which holds all the fields.
    return merge_unit(*this, first, second, MergeKeyForm{{relinearization_key, conjugation_key, bootstrap_key}});
}

// The type of the key argument selects the overload and with it the presets: a BootstrapKey leads
// to the check for deferred presets, a MergeBootstrapKey to the one for plain and extended
// presets.
std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::merge_bootstrap_unit(UnitCiphertext* first,
                                                                             UnitCiphertext* second,
                                                                             RelinearizationKey* relinearization_key,
                                                                             ConjugationKey* conjugation_key,
                                                                             BootstrapKey* bootstrap_key) {
    return merge_unit(*this, first, second, BootstrapKeyForm{{relinearization_key, conjugation_key, bootstrap_key}});
}

// Whole texts follow the same path as units, with one more frame under the name of this operation
// around the frames of the unit pairs.
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(
    Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
    RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return merge(*this, op_name::merge_bootstrap_with_rotation_key, first, second,
                 RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                RelinearizationKey* relinearization_key,
                                                                ConjugationKey* conjugation_key,
                                                                MergeBootstrapKey* bootstrap_key) {
    return merge(*this, op_name::merge_bootstrap_with_merge_bootstrap_key, first, second,
                 MergeKeyForm{{relinearization_key, conjugation_key, bootstrap_key}});
}

// Passing a BootstrapKey selects the form in which SlotToCoeff is not halved and the closing
// multiplication of each unit pair provides the 1/2.
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                RelinearizationKey* relinearization_key,
                                                                ConjugationKey* conjugation_key,
                                                                BootstrapKey* bootstrap_key) {
    return merge(*this, op_name::merge_bootstrap_with_bootstrap_key, first, second,
                 BootstrapKeyForm{{relinearization_key, conjugation_key, bootstrap_key}});
}

}  // namespace ostrel::fhe
