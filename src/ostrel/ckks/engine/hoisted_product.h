// The baby-step giant-step product of a text with an encoded matrix, hoisted: the babies are the
// text times P in the key basis and its rotations from one decomposition, every group's sum of
// diagonal products is rotated by its giant amount into one total, and everything stays in the key
// basis and NTT form until one final reduction. The keyed matrix product and the stored stage
// matrices of the keyed bootstraps both go through it; they differ only in how the diagonals group.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe::hoisted {

using UnitScratch = Scratch<UnitCiphertext, CKKSEngineCore>;

// sum += x times the diagonal, or the product itself while there is no sum yet: fused for plaintext
// diagonals; a light diagonal is brought into the text's basis by its product first.
inline void add_diagonal_product(CKKSEngineCore& core, UnitScratch& sum, const UnitCiphertext& x,
                                 const UnitPlaintext& diagonal) {
    if (!sum)
        sum = core.scratch(core.multiply_plaintext(x, diagonal, false));
    else
        core.multiply_plaintext_add(*sum, x, diagonal);
    core.finish_operation();
}

inline void add_diagonal_product(CKKSEngineCore& core, UnitScratch& sum, const UnitCiphertext& x,
                                 const UnitLightPlaintext& diagonal) {
    if (!sum) {
        sum = core.scratch(core.multiply_light_plaintext(x, diagonal));
    } else {
        auto product = core.scratch(core.multiply_light_plaintext(x, diagonal));
        core.add_in_place(*sum, *product);
    }
    core.finish_operation();
}

// `for_each_group(babies, add_group)` calls add_group(sum, giant amount) once a group, with the
// group's sum (empty where no diagonal of the group is stored). Baby j is the text rotated by the
// j-th amount; an amount that wraps to 0 gives a copy, so the babies stay aligned with the stored
// places. Every intermediate is owned until it is deleted, so a failure frees it.
template <class Key, class Groups>
UnitCiphertext* product(CKKSEngine& engine, UnitCiphertext* x, Key* key, const std::vector<int32_t>& baby_amounts,
                        Groups&& for_each_group) {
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
    for (size_t j = 1; j < baby_amounts.size(); ++j) {
        babies.push_back(core.scratch(std::unique_ptr<UnitCiphertext>(
            engine.rotate_ntt_unit_with_composite_key(babies[0].get(), decomposition.get(), key, baby_amounts[j]))));
        core.reduce_coefficients(*babies.back());
        core.finish_operation();
    }
    decomposition.reset();

    UnitScratch total = core.scratch(std::unique_ptr<UnitCiphertext>());
    const std::vector<UnitScratch>& held = babies;
    for_each_group(held, [&](UnitScratch& sum, int32_t amount) {
        if (!sum) return;
        if (amount != 0) {
            auto split = core.scratch(core.decompose_ntt(*sum));
            core.finish_operation();
            UnitScratch rotated = core.scratch(std::unique_ptr<UnitCiphertext>(
                engine.rotate_ntt_unit_with_composite_key(sum.get(), split.get(), key, amount)));
            sum = std::move(rotated);
        }
        if (!total) {
            total = std::move(sum);
        } else {
            core.add_in_place(*total, *sum);
            core.finish_operation();
        }
    });
    babies.clear();

    auto reduced = core.scratch(core.reduce_from_key_basis(*total));
    core.finish_operation();
    total.reset();
    if (!raise) return reduced.take().release();
    auto lowered = core.scratch(core.mod_down(*reduced));
    core.finish_operation();
    return lowered.take().release();
}

}  // namespace ostrel::fhe::hoisted
