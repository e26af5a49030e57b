// Sums of a ciphertext along its axes (across the slots of each unit by rotate-and-add, across the
// units by addition, or both) and the vertical stacking of ciphertexts. Each composes the engine's
// public operations, which run their own frames and checks.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/memory_check.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;

}  // namespace

void CKKSEngine::check_sum_inputs(std::string_view name, Ciphertext* ciphertext, RotationKey* rotation_key) {
    check_requirements(name, ciphertext, {R::two_polynomials, R::coefficient_form, R::not_rescaled});
    check_key_compatibility(name, rotation_key);
    check_input_level_against_key(name, ciphertext, rotation_key);
    move_operands_to_device({ciphertext, rotation_key});
}

// After the step of amount r every slot holds the sum of 2r neighbouring slots, so the amounts
// 1, 2, ..., n / 2 sum all n.
Ciphertext* CKKSEngine::sum(Ciphertext* ciphertext, RotationKey* rotation_key) {
    OperationFrame frame(*this, op_name::sum_along_axis_1);
    check_sum_inputs(frame.name(), ciphertext, rotation_key);
    const int n = slot_count();
    if (n == 1) return clone(ciphertext);
    std::unique_ptr<Ciphertext> owned;
    Ciphertext* x = ciphertext;
    if (parameters().one_more_level() && ciphertext->moduli_id() == 0) {
        owned.reset(level_down(ciphertext, ciphertext->level() - 1));
        x = owned.get();
    }
    for (int r = 1; r < n; r *= 2) {
        std::unique_ptr<Ciphertext> y(rotate(x, rotation_key, r));
        add_inplace(y.get(), x);
        owned = std::move(y);
        x = owned.get();
    }
    return owned.release();
}

Ciphertext* CKKSEngine::sum_units(Ciphertext* ciphertext) {
    OperationFrame frame(*this, op_name::sum_along_axis_0);
    check_requirements(frame.name(), ciphertext, {R::two_or_three_polynomials});
    move_operands_to_device({ciphertext});
    if (ciphertext->unit_count() == 1) return clone(ciphertext);
    std::unique_ptr<UnitCiphertext> acc(add_unit(ciphertext->unit(0), ciphertext->unit(1)));
    for (int i = 2; i < ciphertext->unit_count(); ++i) add_unit_inplace(acc.get(), ciphertext->unit(i));
    UnitList<UnitCiphertext> units;
    units.add(std::move(acc));
    return units.gather().release();
}

Ciphertext* CKKSEngine::sum_all(Ciphertext* ciphertext, RotationKey* rotation_key) {
    OperationFrame frame(*this, op_name::sum_along_all_axes);
    check_sum_inputs(frame.name(), ciphertext, rotation_key);
    const std::unique_ptr<Ciphertext> units(sum_units(ciphertext));
    return sum(units.get(), rotation_key);
}

// Later additions read the growth counter of a text's first unit only (compact presets), so no
// stacked unit may carry a larger counter than the first: when the clones' counters differ, every
// clone is brought back into range.
Ciphertext* CKKSEngine::vstack(const std::vector<Ciphertext*>& ciphertexts) {
    OperationFrame frame(*this, op_name::stack_ciphertexts_vertically);
    if (ciphertexts.empty())
        throw std::runtime_error(std::string(frame.name()) + ": the input ciphertext vector is empty.");
    check_requirements(
        frame.name(), ciphertexts,
        {R::same_level, R::same_polynomial_count, R::same_ntt_state, R::same_rescaled_state, R::same_multiparty_state});
    // The units are copies of the inputs' units, all of one level and polynomial count.
    int64_t unit_count = 0;
    for (const Ciphertext* ciphertext : ciphertexts) unit_count += ciphertext->unit_count();
    check_results_fit_memory(frame.name(), unit_count, "units", polynomial_bytes(*ciphertexts.front()->unit(0)));
    move_operands_to_device(ciphertexts);
    std::vector<std::unique_ptr<UnitCiphertext>> clones;
    for (Ciphertext* ciphertext : ciphertexts)
        for (UnitCiphertext* unit : ciphertext->units()) clones.emplace_back(clone_unit(unit));
    if (parameters().compact() && is_ntt(clones.front()->flags())) {
        bool differ = false;
        for (const auto& clone : clones) differ |= clone->extra_value() != clones.front()->extra_value();
        if (differ) {
            for (const auto& clone : clones) reduce_coefficients(clone.get(), true);
            frame.end();
        }
    }
    UnitList<UnitCiphertext> units;
    for (auto& clone : clones) units.add(std::move(clone));
    return units.gather().release();
}

}  // namespace ostrel::fhe
