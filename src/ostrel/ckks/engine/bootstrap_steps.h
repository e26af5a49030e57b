// The steps that the regular and merge bootstraps share around their transforms, whichever key form
// provides those: the text at level 0 raised by the small bootstrap key, its sparse slots summed
// where the slots do not fill the ring, CoeffToSlot, the modular reduction of both halves,
// SlotToCoeff, and that result subtracted from the raised text (one level above it) times `factor`.
// Every intermediate is owned until it is deleted, so a step that throws leaves nothing behind.
#pragma once

#include <memory>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe::bootstrap_steps {

template <class SumSlots, class ToSlots, class ToCoeffs>
std::unique_ptr<UnitCiphertext> refresh(CKKSEngine& engine, UnitCiphertext* text, SmallBootstrapKey* small_key,
                                        RelinearizationKey* relinearization_key, double factor, SumSlots sum_slots,
                                        ToSlots coeff_to_slot, ToCoeffs slot_to_coeff) {
    using Owned = std::unique_ptr<UnitCiphertext>;
    Owned x0(engine.level_down_unit(text, 0));
    const Owned r(engine.mod_raise_core(x0.get(), small_key, false));
    const CKKSParameters& p = engine.parameters();
    if (p.log_coeff_count() - 1 != p.log_slot_count()) sum_slots(r.get());
    Owned y;
    {
        const auto parts = coeff_to_slot(r.get());
        const Owned re(parts.first);
        const Owned im(parts.second);
        const Owned mre(engine.modular_reduction(re.get(), relinearization_key));
        const Owned mim(engine.modular_reduction(im.get(), relinearization_key));
        y.reset(slot_to_coeff(mre.get(), mim.get()));
    }
    x0.reset();
    Owned t;
    {
        const Owned o(engine.level_down_unit(r.get(), y->level() + 1));
        t.reset(engine.multiply_unit(o.get(), factor));
    }
    engine.subtract_unit_inplace(t.get(), y.get());
    return t;
}

}  // namespace ostrel::fhe::bootstrap_steps
