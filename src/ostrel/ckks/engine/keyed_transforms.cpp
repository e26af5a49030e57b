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
#include "ostrel/ckks/engine/hoisted_product.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/key_switcher.h"

namespace ostrel::fhe {

namespace {

using Owned = std::unique_ptr<UnitCiphertext>;
using hoisted::UnitScratch;

// Multiplies x by one stage matrix. Each giant group adds its diagonal products into one sum,
// which is then rotated once. A group holding giants 2 and 5, each with diagonals for babies 0 and
// 1, costs four products but a single rotation.
template <class Key>
UnitCiphertext* stored_stage_product(CKKSEngine& engine, UnitCiphertext* x, Key* key, PlainMatrix* matrix) {
    engine.move_operands_to_device({x, key});
    CKKSEngineCore& core = engine.core();
    return hoisted::product(engine, x, key, matrix->baby_rotations(), [&](const auto& babies, auto&& add_group) {
        for (const GiantGroup& group : matrix->giant_groups()) {
            // A fresh, empty sum per group: groups have different rotations, so their products
            // must not mix before add_group has taken them.
            UnitScratch sum = core.scratch(std::unique_ptr<UnitCiphertext>());
            for (int32_t g : group.giant_indices) {
                const auto entry = matrix->diagonals().find(g);
                // A giant index without stored diagonals stands for zero diagonals and adds
                // nothing, so it is skipped.
                if (entry == matrix->diagonals().end()) continue;
                // Here j is a position in the list of rotated babies, not a rotation amount, and
                // it is used without a range check. The matrix's diagonals must therefore agree
                // with its own baby_rotations().
                for (const auto& [j, diagonal] : entry->second)
                    hoisted::add_diagonal_product(core, sum, *babies[static_cast<size_t>(j)], *diagonal);
            }
            add_group(sum, group.rotation);
        }
    });
}

// (c + conj(c), -i (c - conj(c))), consuming c's value (c is changed).
std::pair<UnitCiphertext*, UnitCiphertext*> split_in_place(CKKSEngine& engine, UnitCiphertext* c,
                                                           ConjugationKey* conjugation_key) {
    const Owned cj(engine.conjugate(c, conjugation_key));
    // The sum has to be taken before the next line overwrites c with the difference. For a slot
    // value 3+2i the sum is 6, the difference is 4i, and -i times that is 4, so both halves come
    // out doubled.
    Owned re(engine.add_unit(c, cj.get()));
    engine.subtract_unit_inplace(c, cj.get());
    Owned im(engine.multiply_unit_imaginary_integer(c, -1));
    return {re.release(), im.release()};
}

// Runs the stored stages in order, then splits the result into its two halves. At least one matrix
// is required, since the split works on the last stage's product.
template <class Key>
std::pair<UnitCiphertext*, UnitCiphertext*> keyed_coeff_to_slot(CKKSEngine& engine, UnitCiphertext* x,
                                                                ConjugationKey* conjugation_key, Key* key) {
    Owned cur;
    for (PlainMatrix* matrix : key->coeff_to_slot_matrices()) {
        // Rescaling comes before each product, so the first stage rescales the input into a new
        // text and leaves x as it was, and the last product goes into the split without a rescale.
        const Owned r(engine.rescale_unit(cur ? cur.get() : x));
        cur.reset(engine.apply_stored_stage_matrix(r.get(), key, matrix));
    }
    return split_in_place(engine, cur.get(), conjugation_key);
}

// Joins the halves as real + i * imaginary and then applies the stored stages. The pair (6, 4)
// becomes 6+4i, twice the 3+2i that the split would have started from, so the doubling is not
// removed here.
template <class Key>
UnitCiphertext* keyed_slot_to_coeff(CKKSEngine& engine, UnitCiphertext* real, UnitCiphertext* imaginary, Key* key) {
    Owned cur;
    {
        const Owned t(engine.multiply_unit_imaginary_integer(imaginary, 1));
        cur.reset(engine.add_unit(real, t.get()));
    }
    for (PlainMatrix* matrix : key->slot_to_coeff_matrices()) {
        // As in CoeffToSlot, each stage rescales its input first, so the returned text still
        // carries the last product's scale.
        const Owned r(engine.rescale_unit(cur.get()));
        cur.reset(engine.apply_stored_stage_matrix(r.get(), key, matrix));
    }
    return cur.release();
}

// Changes the ciphertext in place. Each pass rotates the running sum, not the original, so the
// terms double: deltas 4 and 8 give the input plus its rotations by 4, 8 and 12. With no deltas
// the text is unchanged.
template <class Key>
void keyed_sparse_slot_sum(CKKSEngine& engine, UnitCiphertext* ciphertext, Key* key) {
    for (int d : engine.slot_sum_deltas()) {
        const Owned r(engine.rotate_unit_with_composite_key(ciphertext, key, d, false));
        engine.add_unit_inplace(ciphertext, r.get());
    }
}

}  // namespace

// The transform templates call this by name, and the type of the stored key picks the overload; a
// new key type needs its own overload here before those templates can use it.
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

// Multiplies through all the stages with no rescale between them and rescales once at the end,
// then splits as the other variant does. bootstrap_unit applies the matching division by the
// modulus raise factor after the refresh. At least one stage matrix is required.
std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_deferred_with_key(UnitCiphertext* ciphertext,
                                                                                        ConjugationKey* conjugation_key,
                                                                                        BootstrapKey* key) {
    Owned cur;
    for (PlainMatrix* matrix : key->coeff_to_slot_matrices()) {
        Owned next(apply_stored_stage_matrix(cur ? cur.get() : ciphertext, key, matrix));
        // The product is marked as multiplied by hand, so that the next stage and the closing
        // rescale receive a text whose flags show the pending multiplication.
        next->set_flags(flags_or(next->flags(), data_flag::multiplied));
        cur = std::move(next);
    }
    const Owned b(rescale_after_multiply(cur.get()));
    // The unrescaled product is freed early, before the conjugation and the sums allocate their
    // own texts.
    cur.reset();
    const Owned cj(conjugate(b.get(), conjugation_key));
    Owned re(add_unit(b.get(), cj.get()));
    Owned im;
    {
        // The difference gets its own text here, so b stays intact, unlike in split_in_place; the
        // inner scope frees it as soon as the imaginary half exists.
        const Owned d(subtract_unit(b.get(), cj.get()));
        im.reset(multiply_unit_imaginary_integer(d.get(), -1));
    }
    return {re.release(), im.release()};
}

// No conjugation takes place in this direction: the halves are joined by a multiplication by i and
// an addition, so the conjugation key has no name here.
UnitCiphertext* CKKSEngine::slot_to_coeff_with_key(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey*,
                                                   BootstrapKey* key) {
    return keyed_slot_to_coeff(*this, real, imaginary, key);
}

UnitCiphertext* CKKSEngine::slot_to_coeff_with_key(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey*,
                                                   MergeBootstrapKey* key) {
    return keyed_slot_to_coeff(*this, real, imaginary, key);
}

// Updates the caller's ciphertext itself, which is why the bootstrap passes this step as a
// callback without a result.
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
