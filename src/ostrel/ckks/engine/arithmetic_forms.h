// The unit loops that the arithmetic operations share: a new ciphertext made unit by unit from
// two aligned operands on successive lanes, and an in-place update of a target's units.
#pragma once

#include <memory>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe::arithmetic {

// Unit i of the result = combine(unit i of a, unit i of b); one lane per unit after joining them.
template <class A, class B, class Combine>
std::unique_ptr<Ciphertext> combine_units(CKKSEngine& engine, LongText<A>* a, LongText<B>* b, Combine combine) {
    UnitList<UnitCiphertext> units;
    engine.core().join_lanes();
    for (int i = 0; i < a->unit_count(); ++i) {
        units.add(combine(*a->unit(i), *b->unit(i)));
        engine.core().next_lane();
    }
    return units.gather();
}

// Unit i of the result = apply(unit i of c).
template <class Apply>
std::unique_ptr<Ciphertext> map_units(CKKSEngine& engine, Ciphertext* c, Apply apply) {
    UnitList<UnitCiphertext> units;
    engine.core().join_lanes();
    for (int i = 0; i < c->unit_count(); ++i) {
        units.add(apply(*c->unit(i)));
        engine.core().next_lane();
    }
    return units.gather();
}

// update(unit i of target, unit i of other) for every unit.
template <class B, class Update>
void update_units(CKKSEngine& engine, Ciphertext* target, LongText<B>* other, Update update) {
    engine.core().join_lanes();
    for (int i = 0; i < target->unit_count(); ++i) {
        update(*target->unit(i), *other->unit(i));
        engine.core().next_lane();
    }
}

}  // namespace ostrel::fhe::arithmetic
