// The bootstrap transforms with a stored bootstrap key: the product of a text with a stored stage
// matrix (hoisted baby rotations from one decomposition, one rotation per group of giants that share
// an amount, everything in the key basis and NTT form until one final reduction), the keyed
// CoeffToSlot and SlotToCoeff built from it, and the keyed sparse slot sum. No checks: the keyed
// bootstraps check. Every intermediate is owned until it is deleted, so a failure frees it.
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/key_switcher.h"

namespace ostrel::fhe {

namespace {

using Owned = std::unique_ptr<UnitCiphertext>;
using UnitScratch = Scratch<UnitCiphertext, CKKSEngineCore>;

template <class Key>
UnitCiphertext* stored_stage_product(CKKSEngine& engine, UnitCiphertext* x, Key* key, PlainMatrix* matrix) {
    engine.move_operands_to_device({x, key});
    CKKSEngineCore& core = engine.core();
    const int32_t id = x->moduli_id();
    const bool raise = engine.parameters().key_moduli_id(id) != id;
    UnitScratch raised = core.scratch(std::unique_ptr<UnitCiphertext>());
    if (raise) {
        raised.reset(core.mod_up(*x));
        core.finish_operation();
    }
    UnitCiphertext* source = raise ? raised.get() : x;

    auto decomposition = core.scratch(core.decompose(*source));
    std::vector<UnitScratch> babies;
    babies.push_back(core.scratch(core.scale_up_to_key_basis(*source)));
    core.finish_operation();
    raised.reset();
    // Baby j is the text rotated by the j-th amount; an amount that wraps to 0 gives a copy, so the
    // babies stay aligned with the stored places.
    const std::vector<int32_t>& amounts = matrix->baby_rotations();
    for (size_t j = 1; j < amounts.size(); ++j) {
        const int32_t delta = amounts[j];
        babies.push_back(core.scratch(std::unique_ptr<UnitCiphertext>(
            engine.rotate_ntt_unit_with_composite_key(babies[0].get(), decomposition.get(), key, delta))));
        core.reduce_coefficients(*babies.back());
        core.finish_operation();
    }
    decomposition.reset();

    UnitScratch total = core.scratch(std::unique_ptr<UnitCiphertext>());
    for (const GiantGroup& group : matrix->giant_groups()) {
        UnitScratch sum = core.scratch(std::unique_ptr<UnitCiphertext>());
        for (int32_t g : group.giant_indices) {
            const auto entry = matrix->diagonals().find(g);
            if (entry == matrix->diagonals().end()) continue;
            for (const auto& [j, diagonal] : entry->second) {
                const UnitCiphertext& factor = *babies[static_cast<size_t>(j)];
                if (!sum)
                    sum = core.scratch(core.multiply_plaintext(factor, *diagonal, false));
                else
                    core.multiply_plaintext_add(*sum, factor, *diagonal);
                core.finish_operation();
            }
        }
        if (!sum) continue;
        if (group.rotation != 0) {
            auto split = core.scratch(core.decompose_ntt(*sum));
            core.finish_operation();
            UnitScratch rotated = core.scratch(std::unique_ptr<UnitCiphertext>(
                engine.rotate_ntt_unit_with_composite_key(sum.get(), split.get(), key, group.rotation)));
            sum = std::move(rotated);
        }
        if (!total) {
            total = std::move(sum);
        } else {
            core.add_in_place(*total, *sum);
            core.finish_operation();
        }
    }
    babies.clear();

    auto reduced = core.scratch(core.reduce_from_key_basis(*total));
    core.finish_operation();
    total.reset();
    if (!raise) return reduced.take().release();
    auto lowered = core.scratch(core.mod_down(*reduced));
    core.finish_operation();
    return lowered.take().release();
}

// (c + conj(c), -i (c - conj(c))), consuming c's value (c is changed).
std::pair<UnitCiphertext*, UnitCiphertext*> split_in_place(CKKSEngine& engine, UnitCiphertext* c,
                                                           ConjugationKey* conjugation_key) {
    const Owned cj(engine.conjugate(c, conjugation_key));
    Owned re(engine.add_unit(c, cj.get()));
    engine.subtract_unit_inplace(c, cj.get());
    Owned im(engine.multiply_unit_imaginary_integer(c, -1));
    return {re.release(), im.release()};
}

template <class Key>
std::pair<UnitCiphertext*, UnitCiphertext*> keyed_coeff_to_slot(CKKSEngine& engine, UnitCiphertext* x,
                                                                ConjugationKey* conjugation_key, Key* key) {
    Owned cur;
    for (PlainMatrix* matrix : key->coeff_to_slot_matrices()) {
        const Owned r(engine.rescale_unit(cur ? cur.get() : x));
        cur.reset(engine.apply_stored_stage_matrix(r.get(), key, matrix));
    }
    return split_in_place(engine, cur.get(), conjugation_key);
}

template <class Key>
UnitCiphertext* keyed_slot_to_coeff(CKKSEngine& engine, UnitCiphertext* real, UnitCiphertext* imaginary, Key* key) {
    Owned cur;
    {
        const Owned t(engine.multiply_unit_imaginary_integer(imaginary, 1));
        cur.reset(engine.add_unit(real, t.get()));
    }
    for (PlainMatrix* matrix : key->slot_to_coeff_matrices()) {
        const Owned r(engine.rescale_unit(cur.get()));
        cur.reset(engine.apply_stored_stage_matrix(r.get(), key, matrix));
    }
    return cur.release();
}

template <class Key>
void keyed_sparse_slot_sum(CKKSEngine& engine, UnitCiphertext* ciphertext, Key* key) {
    for (int d : engine.slot_sum_deltas()) {
        const Owned r(engine.rotate_unit_with_composite_key(ciphertext, key, d, false));
        engine.add_unit_inplace(ciphertext, r.get());
    }
}

}  // namespace

UnitCiphertext* CKKSEngine::apply_stored_stage_matrix(UnitCiphertext* ciphertext, BootstrapKey* key,
                                                      PlainMatrix* matrix) {
    return stored_stage_product(*this, ciphertext, key, matrix);
}

UnitCiphertext* CKKSEngine::apply_stored_stage_matrix(UnitCiphertext* ciphertext, LossyBootstrapKey* key,
                                                      PlainMatrix* matrix) {
    return stored_stage_product(*this, ciphertext, key, matrix);
}

UnitCiphertext* CKKSEngine::apply_stored_stage_matrix(UnitCiphertext* ciphertext, MergeBootstrapKey* key,
                                                      PlainMatrix* matrix) {
    return stored_stage_product(*this, ciphertext, key, matrix);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_with_key(UnitCiphertext* ciphertext,
                                                                               ConjugationKey* conjugation_key,
                                                                               BootstrapKey* key) {
    return keyed_coeff_to_slot(*this, ciphertext, conjugation_key, key);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_with_key(UnitCiphertext* ciphertext,
                                                                               ConjugationKey* conjugation_key,
                                                                               LossyBootstrapKey* key) {
    return keyed_coeff_to_slot(*this, ciphertext, conjugation_key, key);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_with_key(UnitCiphertext* ciphertext,
                                                                               ConjugationKey* conjugation_key,
                                                                               MergeBootstrapKey* key) {
    return keyed_coeff_to_slot(*this, ciphertext, conjugation_key, key);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_deferred_with_key(UnitCiphertext* ciphertext,
                                                                                        ConjugationKey* conjugation_key,
                                                                                        BootstrapKey* key) {
    Owned cur;
    for (PlainMatrix* matrix : key->coeff_to_slot_matrices()) {
        Owned next(apply_stored_stage_matrix(cur ? cur.get() : ciphertext, key, matrix));
        next->set_flags(flags_or(next->flags(), data_flag::multiplied));
        cur = std::move(next);
    }
    const Owned b(rescale_after_multiply(cur.get()));
    cur.reset();
    const Owned cj(conjugate(b.get(), conjugation_key));
    Owned re(add_unit(b.get(), cj.get()));
    Owned im;
    {
        const Owned d(subtract_unit(b.get(), cj.get()));
        im.reset(multiply_unit_imaginary_integer(d.get(), -1));
    }
    return {re.release(), im.release()};
}

UnitCiphertext* CKKSEngine::slot_to_coeff_with_key(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey*,
                                                   BootstrapKey* key) {
    return keyed_slot_to_coeff(*this, real, imaginary, key);
}

UnitCiphertext* CKKSEngine::slot_to_coeff_with_key(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey*,
                                                   MergeBootstrapKey* key) {
    return keyed_slot_to_coeff(*this, real, imaginary, key);
}

void CKKSEngine::sum_sparse_slots(UnitCiphertext* ciphertext, BootstrapKey* key) {
    keyed_sparse_slot_sum(*this, ciphertext, key);
}

void CKKSEngine::sum_sparse_slots(UnitCiphertext* ciphertext, LossyBootstrapKey* key) {
    keyed_sparse_slot_sum(*this, ciphertext, key);
}

void CKKSEngine::sum_sparse_slots(UnitCiphertext* ciphertext, MergeBootstrapKey* key) {
    keyed_sparse_slot_sum(*this, ciphertext, key);
}

}  // namespace ostrel::fhe
