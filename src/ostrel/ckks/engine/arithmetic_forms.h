// The unit loops that the arithmetic operations share: a new ciphertext made unit by unit from
// two aligned operands on successive lanes, and an in-place update of a target's units; and the
// whole operation forms that addition and subtraction share.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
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
    return on_lanes<UnitCiphertext>(engine.core(), *c, [&](UnitCiphertext* unit) { return apply(*unit); });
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

// ---- Whole additive operations ----
// Addition and subtraction share every step but the core call: the operand checks under the
// operation's name, alignment, the call per unit, the compact growth check and the frame's ending.
// `op` is that core call; on a one-unit text it runs once, on a long text once per unit.

namespace detail {

template <class A, class B, class Op>
auto combine_each(CKKSEngine& engine, A* a, B* b, Op op) {
    if constexpr (std::is_same_v<A, UnitCiphertext>)
        return op(*a, *b);
    else
        return combine_units(engine, a, b, op);
}

template <class A, class B, class Op>
void update_each(CKKSEngine& engine, A* target, B* other, Op op) {
    if constexpr (std::is_same_v<A, UnitCiphertext>)
        op(*target, *other);
    else
        update_units(engine, target, other, op);
}

}  // namespace detail

// A new result of two ciphertexts, or of a ciphertext and a plaintext, aligned first.
template <class C, class B, class Op>
C* combine(CKKSEngine& engine, std::string_view name, C* a, B* b, Op op) {
    OperationFrame frame(engine, name);
    if constexpr (std::is_same_v<B, C>)
        engine.check_ciphertext_pair(frame.name(), a, b);
    else
        engine.check_ciphertext_and_plaintext(frame.name(), a, b);
    auto [x, y] = engine.align_for_add(a, b);
    auto result = detail::combine_each(engine, x, y, op);
    engine.check_compact_growth(result.get());
    frame.finish();
    return result.release();
}

// A new result of a ciphertext and a light plaintext brought to the ciphertext's level.
template <class Op>
Ciphertext* combine(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext, LightPlaintext* plaintext,
                    Op op) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_plaintext(frame.name(), ciphertext, plaintext);
    LightPlaintext* light = engine.change_level_core(plaintext, ciphertext->level(), true);
    auto result = combine_units(engine, ciphertext, light, op);
    engine.check_compact_growth(result.get());
    frame.finish();
    return result.release();
}

// The target updated in place by another ciphertext (aligned already, so nothing is made to
// release), or by a plaintext brought to the target's NTT form.
template <class C, class B, class Op>
void update(CKKSEngine& engine, std::string_view name, C* target, B* other, Op op) {
    OperationFrame frame(engine, name);
    if constexpr (std::is_same_v<B, C>) {
        engine.check_inplace_ciphertext_pair(frame.name(), target, other);
        detail::update_each(engine, target, other, op);
        engine.check_compact_growth(target);
        frame.end();
    } else {
        engine.check_inplace_ciphertext_and_plaintext(frame.name(), target, other);
        detail::update_each(engine, target, engine.match_ntt_form(target, other), op);
        engine.check_compact_growth(target);
        frame.finish();
    }
}

// The target updated in place by a light plaintext brought to the target's level.
template <class Op>
void update(CKKSEngine& engine, std::string_view name, Ciphertext* target, LightPlaintext* plaintext, Op op) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_plaintext(frame.name(), target, plaintext);
    LightPlaintext* light = engine.change_level_core(plaintext, target->level(), true);
    update_units(engine, target, light, op);
    engine.check_compact_growth(target);
    frame.finish();
}

// Values (a vector, or a buffer and its count) taken through the plaintext form: checked with the
// ciphertext under `name`, encoded at the ciphertext's level and flag word (into one unit for a
// unit ciphertext), handed to use(plaintext) for the result, and deleted after.
template <class C, class V, class Use>
C* through_plaintext(CKKSEngine& engine, std::string_view name, C* ciphertext, const std::vector<V>& values, Use use) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_vector(frame.name(), ciphertext, values);
    if constexpr (std::is_same_v<C, UnitCiphertext>) {
        const std::unique_ptr<UnitPlaintext> plaintext(
            engine.encode_to_unit_plaintext(values, ciphertext->level(), ciphertext->flags()));
        return use(plaintext.get());
    } else {
        const std::unique_ptr<Plaintext> plaintext(
            engine.encode_with_flags(values, ciphertext->level(), ciphertext->flags()));
        return use(plaintext.get());
    }
}

template <class V, class Use>
Ciphertext* through_plaintext(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext, const V* values,
                              int count, Use use) {
    OperationFrame frame(engine, name);
    engine.check_ciphertext_and_buffer(frame.name(), ciphertext, values, count);
    const std::unique_ptr<Plaintext> plaintext(
        engine.encode_with_flags(values, count, ciphertext->level(), ciphertext->flags()));
    return use(plaintext.get());
}

}  // namespace ostrel::fhe::arithmetic
