// Level changes of encoded matrices: the level down of a plain matrix and the level change of a
// light plain matrix, as public operations and as the keep-flag helpers that the matrix products
// use to bring a matrix to a ciphertext's level.
#include <memory>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"

namespace ostrel::fhe {

namespace {

// An empty matrix for the engine's slot count at `level`, with the source's index lists.
template <class U>
std::unique_ptr<EncodedMatrix<U>> matrix_like(const CKKSEngine& engine, const EncodedMatrix<U>& source, int level) {
    auto matrix = std::make_unique<EncodedMatrix<U>>(engine.slot_count());
    matrix->set_level(level);
    matrix->set_baby_rotations(source.baby_rotations());
    matrix->set_giant_rotations(source.giant_rotations());
    matrix->set_diagonal_indices(source.diagonal_indices());
    return matrix;
}

// Stores `unit` at (giant, baby) of `matrix`, deleting it if the matrix refuses it.
template <class U>
void place(EncodedMatrix<U>& matrix, int32_t giant, int32_t baby, std::unique_ptr<U> unit) {
    matrix.set_diagonal(giant, baby, unit.get());
    unit.release();
}

}  // namespace

PlainMatrix* CKKSEngine::level_down_matrix_core(PlainMatrix* matrix, int level, bool keep) {
    const bool same_level = level == matrix->level();
    if (same_level && keep) return matrix;
    auto result = matrix_like(*this, *matrix, level);
    for (const auto& [giant, babies] : matrix->diagonals()) {
        result->add_giant_entry(giant);
        for (const auto& [baby, unit] : babies) {
            if (same_level) {
                place(*result, giant, baby, std::unique_ptr<UnitPlaintext>(clone_unit(unit)));
                continue;
            }
            // Lowered from coefficient form, then rescaled and back in NTT form: the form the
            // matrix product asks of its matrix. Every step before the last is a temporary.
            UnitPlaintext* coefficients = leave_ntt_form(unit, true);
            UnitPlaintext* lowered = keep_temporary(core().level_down_plaintext(*coefficients, level).release());
            UnitPlaintext* rescaled = rescale_core(lowered, true);
            place(*result, giant, baby, std::unique_ptr<UnitPlaintext>(enter_ntt_form(rescaled, false)));
        }
    }
    return keep ? keep_temporary(result.release()) : result.release();
}

LightPlainMatrix* CKKSEngine::change_level_core(LightPlainMatrix* matrix, int level, bool keep) {
    const bool same_level = level == matrix->level();
    if (same_level && keep) return matrix;
    auto result = matrix_like(*this, *matrix, level);
    core().join_lanes();
    for (const auto& [giant, babies] : matrix->diagonals()) {
        result->add_giant_entry(giant);
        for (const auto& [baby, unit] : babies) {
            place(*result, giant, baby,
                  same_level ? core().clone_light_plaintext(*unit) : core().change_level_light_plaintext(*unit, level));
            core().next_lane();
        }
    }
    return keep ? keep_temporary(result.release()) : result.release();
}

PlainMatrix* CKKSEngine::level_down(PlainMatrix* matrix, int level) {
    OperationFrame frame(*this, op_name::level_down_plain_matrix);
    check_plain_matrix(frame.name(), matrix,
                       {InputRequirement::ntt_form, InputRequirement::rescaled, InputRequirement::positive_level,
                        InputRequirement::same_level});
    check_input_reaches_level(frame.name(), matrix, level);
    move_operands_to_device({matrix});
    std::unique_ptr<PlainMatrix> result(level_down_matrix_core(matrix, level, false));
    frame.finish();
    return result.release();
}

LightPlainMatrix* CKKSEngine::change_level(LightPlainMatrix* matrix, int level) {
    OperationFrame frame(*this, op_name::change_level_of_light_plain_matrix);
    check_plain_matrix(frame.name(), matrix);
    check_target_level(frame.name(), level, 1);
    check_light_support(frame.name());
    move_operands_to_device({matrix});
    std::unique_ptr<LightPlainMatrix> result(change_level_core(matrix, level, false));
    frame.finish();
    return result.release();
}

}  // namespace ostrel::fhe
