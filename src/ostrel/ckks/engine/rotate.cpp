// Slot rotations: plaintexts by permutation, ciphertexts by key switching with one fixed rotation
// key, any amount composed from the power-of-two keys of a rotation key, and batches of rotations
// of one ciphertext that share the decomposition of every common prefix (hoisted key switching).
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/arithmetic_forms.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/memory_check.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/key_switcher.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using arithmetic::map_units;

// Whether walking the key's fixed keys in order, taking each key whose amount shares a bit with
// `delta`, builds `delta` from prefixes already made. The engine's own rotation keys always do;
// a key that does not is refused rather than rotating by a wrong amount.
bool composes(const RotationKey& key, int delta) {
    // The part of the amount built so far. For 6 with keys 1, 2, 4: key 1 shares no bit and is
    // skipped, key 2 brings it to 2, key 4 finds 6 & 3 = 2 already reached and brings it to 6. An
    // amount of 0 skips all keys and passes.
    int64_t reached = 0;
    for (const FixedRotationKey* fixed : key.fixed_keys()) {
        const int64_t g = fixed->delta();
        // A key without a common bit is not used for this amount, so its form does not matter and
        // it is passed over before the test below.
        if ((delta & g) == 0) continue;
        // A key that is used must be a single positive bit, and the bits of the amount below it
        // must be exactly those already reached. Keys in the order 4, 2 fail for 6, since 6 & 3 =
        // 2 while nothing is reached yet; key 2 given twice fails as well.
        if (g <= 0 || (g & (g - 1)) != 0 || (delta & (g - 1)) != reached) return false;
        reached += g;
    }
    // Catches a bit for which there is no key: 6 with key 2 alone ends at 2.
    return reached == delta;
}

// To be called before any loop that picks fixed keys by their bits, because those loops do not
// test again whether the steps add up to the amount.
void check_composes(std::string_view name, const RotationKey& key, int delta) {
    if (!composes(key, delta))
        throw std::runtime_error(std::string(name) + ": the input rotation key cannot compose the requested rotation.");
}

[[noreturn]] void empty_deltas(std::string_view name) {
    throw std::runtime_error(std::string(name) + ": the input delta vector is empty.");
}

// Under one_more_level a text on the top basis goes down to the level of the switching keys; then
// it leaves NTT form. Keep flag set.
template <class T>
T* switching_form(CKKSEngine& engine, T* text) {
    // The level must go down first, because the basis of the text decides which switching keys fit
    // it.
    if (engine.parameters().one_more_level() && text->moduli_id() == 0)
        text = engine.level_down_core(text, text->level() - 1, true);
    return engine.leave_ntt_form(text, true);
}

// The two forms need different permutations of the rows, so `ntt` must state the form that p is
// really in.
std::unique_ptr<UnitPlaintext> permute(CKKSEngineCore& core, const UnitPlaintext& p, int delta, bool ntt) {
    return ntt ? core.rotate_plaintext_ntt(p, delta) : core.rotate_plaintext(p, delta);
}

// The rotations of one unit by every non-zero amount of `deltas` (normalised), built from memo:
// each step rotates an already computed prefix, decomposing each prefix once. `take(i, text)`
// receives position i's text; computed texts that were not requested are listed as temporaries,
// the requested ones are held in `made` until the caller hands them out, so a step that throws
// leaves none of them behind.
using OwnedUnits = std::vector<std::unique_ptr<UnitCiphertext>>;

// For amounts 5 and 7 with keys 1, 2, 4: 5 makes 1 and then 5; 7 finds 1 again and makes 3 and
// then 7. That is four rotations instead of five, and three decompositions (of 0, 1 and 3), as
// both 5 and 3 start from prefix 1. The amounts must have passed check_composes.
template <class Take>
void rotate_from_prefixes(CKKSEngine& engine, UnitCiphertext* base, RotationKey* key, const std::vector<int>& deltas,
                          const std::set<int>& requested, OwnedUnits& made, Take take) {
    // Maps an amount to the text rotated by it. The base stands for amount 0, so the first step of
    // any amount has a prefix to start from.
    std::map<int, UnitCiphertext*> memo{{0, base}};
    std::map<int, DecomposedUnitCiphertext*> decompositions;
    for (size_t i = 0; i < deltas.size(); ++i) {
        const int f = deltas[i];
        // A zero amount gets no call of `take`, so the callers have to fill those positions
        // themselves.
        if (f == 0) continue;
        // The amount may be a repeat or a prefix of an earlier one: after 3, amount 1 is already
        // there. Several positions can thus receive the same text, and the callers must copy
        // duplicates.
        if (auto found = memo.find(f); found != memo.end()) {
            take(i, found->second);
            continue;
        }
        for (FixedRotationKey* fixed : key->fixed_keys()) {
            const int g = fixed->delta();
            if ((f & g) == 0) continue;
            // With g a single bit, the mask keeps the bits of f below it: for f = 6 and g = 4 the
            // prefix is 2 and the target 6.
            const int prefix = f & (g - 1);
            const int target = prefix + g;
            auto found = memo.find(target);
            if (found == memo.end()) {
                // The prefix is present because the lower bits of f were reached by earlier keys
                // of this same loop, which relies on the key order that check_composes accepted.
                UnitCiphertext* from = memo.at(prefix);
                // A reference into the map: a new entry starts as null, and the decomposition
                // stored through it serves later steps from the same prefix.
                DecomposedUnitCiphertext*& decomposition = decompositions[prefix];
                if (decomposition == nullptr)
                    decomposition = engine.keep_temporary(engine.core().decompose(*from).release());
                UnitCiphertext* rotated = engine.core().rotate_decomposed(*from, *decomposition, *fixed).release();
                // Each new text gets exactly one owner: the engine's temporaries for a mere
                // stepping stone, `made` for an amount that the caller will hand out.
                if (requested.count(target) == 0)
                    engine.keep_temporary(rotated);
                else
                    made.emplace_back(rotated);
                found = memo.emplace(target, rotated).first;
            }
            // Once the target equals f no higher bit is left, so the remaining keys need no look.
            if (target == f) {
                take(i, found->second);
                break;
            }
        }
    }
}

}  // namespace

// ---- Units ----

UnitCiphertext* CKKSEngine::rotate_unit(UnitCiphertext* ciphertext, FixedRotationKey* key) {
    OperationFrame frame(*this, op_name::rotate_unit_ciphertext_with_fixed_rotation_key);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    check_key_compatibility(frame.name(), key);
    check_input_level_against_key(frame.name(), ciphertext, key);
    move_operands_to_device({ciphertext, key});
    // An NTT-form input on a flat layout switches from its NTT rows: the same words without its own
    // inverse transforms.
    const bool from_ntt = is_ntt(ciphertext->flags()) != 0 && is_extended(ciphertext->flags()) == 0 &&
                          !parameters().compact() && !(parameters().one_more_level() && ciphertext->moduli_id() == 0);
    // A text that takes the NTT path skips switching_form altogether. A text on the top basis
    // under one_more_level cannot, since it has to go down a level first.
    auto rotated =
        from_ntt ? core().rotate_from_ntt(*ciphertext, *key) : core().rotate(*switching_form(*this, ciphertext), *key);
    frame.finish();
    return rotated.release();
}

UnitPlaintext* CKKSEngine::rotate_unit(UnitPlaintext* plaintext, int delta) {
    OperationFrame frame(*this, op_name::rotate_unit_plaintext);
    check_requirements(frame.name(), plaintext);
    move_operands_to_device({plaintext});
    // A plaintext needs no key: its slots are permuted directly, in whichever form its flags
    // report.
    auto rotated = permute(core(), *plaintext, normalize_delta(delta, true), is_ntt(plaintext->flags()) != 0);
    frame.end();
    return rotated.release();
}

UnitCiphertext* CKKSEngine::rotate_by_fixed_keys(UnitCiphertext* ciphertext, RotationKey* key, int delta,
                                                 bool use_slot_count) {
    OperationFrame frame(*this, op_name::rotate_unit_ciphertext_with_rotation_key);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    check_key_compatibility(frame.name(), key);
    check_input_level_against_key(frame.name(), ciphertext, key);
    move_operands_to_device({ciphertext, key});
    const int d = normalize_delta(delta, use_slot_count);
    // An amount that normalises to 0 uses no rotation key, and returning here also keeps the loop
    // below from ending with no result.
    if (d == 0) return intt_unit(ciphertext);
    check_composes(frame.name(), *key, d);
    std::unique_ptr<UnitCiphertext> current;
    // One key switch per set bit of the amount: 6 is a rotation by 2 followed by one by 4. Each
    // step works on the result of the one before, so nothing is shared between steps.
    for (FixedRotationKey* fixed : key->fixed_keys()) {
        if ((d & fixed->delta()) == 0) continue;
        // The new text is held before `current` is replaced, because the old one is the input of
        // this rotation until it returns.
        std::unique_ptr<UnitCiphertext> next(rotate_unit(current ? current.get() : ciphertext, fixed));
        current = std::move(next);
    }
    return current.release();
}

std::vector<UnitCiphertext*> CKKSEngine::rotate_batch_unit(UnitCiphertext* ciphertext, RotationKey* key,
                                                           const std::vector<int>& deltas) {
    OperationFrame frame(*this, op_name::batch_rotate_unit_ciphertext_with_rotation_key);
    if (deltas.empty()) empty_deltas(frame.name());
    move_operands_to_device({ciphertext, key});
    std::vector<int> normalized;
    std::map<int, int> counts{{0, 1}};  // every 0 counts as a duplicate, so it gets its own copy
    for (int delta : deltas) {
        normalized.push_back(normalize_delta(delta, true));
        ++counts[normalized.back()];
    }
    // All amounts are checked before the first rotation, so one that cannot be composed refuses
    // the whole batch.
    for (int d : normalized) check_composes(frame.name(), *key, d);
    const std::set<int> requested(normalized.begin(), normalized.end());
    UnitCiphertext* base = switching_form(*this, ciphertext);
    // Every position starts out as the base, which is already the right text for the zero amounts
    // that the helper skips.
    std::vector<UnitCiphertext*> texts(normalized.size(), base);
    OwnedUnits made;
    rotate_from_prefixes(*this, base, key, normalized, requested, made,
                         [&](size_t i, UnitCiphertext* text) { texts[i] = text; });
    // Gives each position a text of its own. For {2, 2} the count is 2: the first position gets a
    // copy and the count falls to 1, so the second keeps the original. For {0} the extra count
    // makes it 2, so the position gets a copy and the base itself is not handed out.
    for (size_t i = 0; i < texts.size(); ++i) {
        int& count = counts[normalized[i]];
        if (count > 1) {
            made.emplace_back(clone_unit(texts[i]));
            texts[i] = made.back().get();
            --count;
        }
    }
    frame.finish();
    // Ownership passes to the caller only now, after the frame has finished. Each text in `made`
    // also stands in at least one position of the result, so releasing them all loses none.
    for (auto& text : made) text.release();
    return texts;
}

// ---- Long texts ----

Plaintext* CKKSEngine::rotate(Plaintext* plaintext, int delta) {
    OperationFrame frame(*this, op_name::rotate_plaintext);
    check_requirements(frame.name(), plaintext);
    move_operands_to_device({plaintext});
    const int d = normalize_delta(delta, true);
    const bool ntt = is_ntt(plaintext->flags()) != 0;
    auto rotated = on_lanes<UnitPlaintext>(core(), *plaintext,
                                           [&](UnitPlaintext* unit) { return permute(core(), *unit, d, ntt); });
    frame.end();
    return rotated.release();
}

Ciphertext* CKKSEngine::rotate(Ciphertext* ciphertext, FixedRotationKey* key) {
    OperationFrame frame(*this, op_name::rotate_ciphertext_with_fixed_rotation_key);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    check_key_compatibility(frame.name(), key);
    check_input_level_against_key(frame.name(), ciphertext, key);
    move_operands_to_device({ciphertext, key});
    // The whole text is converted once, before the units are mapped, so each unit reaches the core
    // in the form that switching needs.
    Ciphertext* source = switching_form(*this, ciphertext);
    auto rotated = map_units(*this, source, [&](const UnitCiphertext& u) { return core().rotate(u, *key); });
    frame.finish();
    return rotated.release();
}

Ciphertext* CKKSEngine::rotate(Ciphertext* ciphertext, RotationKey* key, int delta) {
    OperationFrame frame(*this, op_name::rotate_ciphertext_with_rotation_key);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    check_key_compatibility(frame.name(), key);
    check_input_level_against_key(frame.name(), ciphertext, key);
    move_operands_to_device({ciphertext, key});
    const int d = normalize_delta(delta, true);
    if (d == 0) return intt(ciphertext);
    check_composes(frame.name(), *key, d);
    std::unique_ptr<Ciphertext> current;
    // The same walk as in rotate_by_fixed_keys, over whole texts: one key switch per set bit, the
    // keys taken in their stored order.
    for (FixedRotationKey* fixed : key->fixed_keys()) {
        if ((d & fixed->delta()) == 0) continue;
        std::unique_ptr<Ciphertext> next(rotate(current ? current.get() : ciphertext, fixed));
        current = std::move(next);
    }
    return current.release();
}

// Returns one ciphertext per key, in the order of the keys. The decomposition of a unit does not
// depend on the key, so it is made once per unit: 4 units and 8 keys take 4 decompositions rather
// than 32.
std::vector<Ciphertext*> CKKSEngine::rotate_batch(Ciphertext* ciphertext, const std::vector<FixedRotationKey*>& keys) {
    OperationFrame frame(*this, op_name::batch_rotate_ciphertext_with_fixed_rotation_keys);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    check_vector_compatibility(frame.name(), keys);
    check_input_level_against_key(frame.name(), ciphertext, keys);
    // Every result is the ciphertext rotated, of its size.
    check_results_fit_memory(frame.name(), static_cast<int64_t>(keys.size()), "rotations",
                             polynomial_bytes(*ciphertext));
    move_operands_to_device({ciphertext});
    move_operands_to_device(keys);
    Ciphertext* source = switching_form(*this, ciphertext);
    // One list per key; the units are added in ascending order, so each list ends up in the order
    // of the source text.
    std::vector<UnitList<UnitCiphertext>> lists(keys.size());
    for (int u = 0; u < source->unit_count(); ++u) {
        UnitCiphertext* unit = source->unit(u);
        DecomposedUnitCiphertext* decomposition = keep_temporary(core().decompose(*unit).release());
        for (size_t k = 0; k < keys.size(); ++k)
            lists[k].add(core().rotate_decomposed(*unit, *decomposition, *keys[k]));
        core().next_lane();
    }
    frame.finish();
    std::vector<std::unique_ptr<Ciphertext>> results;
    // Every list is gathered under an owner before the first result is released, so a gather that
    // throws does not leak the ones before it.
    for (auto& list : lists) results.push_back(list.gather());
    std::vector<Ciphertext*> out;
    for (auto& result : results) out.push_back(result.release());
    return out;
}

std::vector<Ciphertext*> CKKSEngine::rotate_batch(Ciphertext* ciphertext, RotationKey* key,
                                                  const std::vector<int>& deltas) {
    OperationFrame frame(*this, op_name::batch_rotate_ciphertext_with_rotation_key);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials});
    check_key_compatibility(frame.name(), key);
    check_input_level_against_key(frame.name(), ciphertext, key);
    if (deltas.empty()) empty_deltas(frame.name());
    std::vector<int> normalized;
    // Starts empty, unlike the count in rotate_batch_unit, because zero amounts are copied
    // separately below.
    std::map<int, int> counts;
    for (int delta : deltas) {
        normalized.push_back(normalize_delta(delta, true));
        ++counts[normalized.back()];
    }
    for (int d : normalized) check_composes(frame.name(), *key, d);
    // Counts repeated and zero amounts too, since each position gets a ciphertext of its own.
    check_results_fit_memory(frame.name(), static_cast<int64_t>(deltas.size()), "rotations",
                             polynomial_bytes(*ciphertext));
    move_operands_to_device({ciphertext, key});
    Ciphertext* base = switching_form(*this, ciphertext);
    const std::set<int> requested(normalized.begin(), normalized.end());

    std::vector<UnitList<UnitCiphertext>> lists(normalized.size());
    // The helper skips zero amounts, so these positions are filled here with copies of the base
    // units.
    for (size_t i = 0; i < normalized.size(); ++i) {
        if (normalized[i] != 0) continue;
        for (int u = 0; u < base->unit_count(); ++u) lists[i].add(clone_unit(base->unit(u)));
        --counts[0];
    }
    // Units reached by several positions are shared until the duplicates are copied below.
    std::vector<std::vector<UnitCiphertext*>> shared(normalized.size());
    OwnedUnits made;
    // Each unit is rotated with a memo of its own. For amounts {3, 3} and two units, shared[0] and
    // shared[1] end up with the same two pointers, in unit order.
    for (int u = 0; u < base->unit_count(); ++u) {
        rotate_from_prefixes(*this, base->unit(u), key, normalized, requested, made,
                             [&](size_t i, UnitCiphertext* text) { shared[i].push_back(text); });
        core().next_lane();
    }
    frame.end();
    for (size_t i = 0; i < normalized.size(); ++i) {
        if (normalized[i] == 0) continue;
        int& count = counts[normalized[i]];
        // Decided once per position, not per unit, so that a position's units are either all
        // copies or all originals. With {3, 3} position 0 copies and lowers the count to 1, and
        // position 1 takes the originals; the last position of an amount must be the one to take
        // them, as the earlier ones copy from them.
        const bool copy = count > 1;
        if (copy) --count;
        for (UnitCiphertext* unit : shared[i]) {
            if (copy) {
                lists[i].add(clone_unit(unit));
            } else {
                // The list takes the unit over from `made`.
                for (auto& owned : made)
                    if (owned.get() == unit) owned.release();
                // By now `made` has let go of the unit, which leaves the list as its one owner;
                // otherwise it would be freed twice.
                lists[i].add(unit);
            }
        }
    }
    frame.release();
    std::vector<std::unique_ptr<Ciphertext>> results;
    for (auto& list : lists) results.push_back(list.gather());
    std::vector<Ciphertext*> out;
    for (auto& result : results) out.push_back(result.release());
    return out;
}

}  // namespace ostrel::fhe
