// Products of a plain square matrix with the slot vector of every unit of a ciphertext, by the
// baby-step giant-step diagonal method: with a rotation key for a matrix given as numbers
// (encoded here, rotations composed from the power-of-two keys), or with a matrix
// multiplication key for an encoded matrix (hoisted rotations that stay in the key basis and in
// NTT form until one final reduction).
#include <algorithm>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/hoisted_product.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/key_switcher.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using hoisted::UnitScratch;

// Unit methods return raw owning pointers. Wrapping each one at once means an exception in a later
// step still frees it.
UnitScratch hold(CKKSEngine& engine, UnitCiphertext* unit) {
    return engine.core().scratch(std::unique_ptr<UnitCiphertext>(unit));
}

// What the keyed product reads of a matrix beyond the generic matrix check: at least one
// diagonal (otherwise there is no sum to return), the engine's baby and giant lists, and for a
// plain matrix every diagonal in the key basis, which its products with key-basis texts need.
template <class U>
void check_keyed_matrix(const CKKSEngine& engine, std::string_view name, const EncodedMatrix<U>& matrix,
                        std::string_view noun, bool need_special_primes) {
    if (matrix.unit_count() == 0)
        throw std::runtime_error(std::string(name) + ": the input " + std::string(noun) + " has no diagonal.");
    const auto [babies, giants] = baby_giant_split(engine.slot_count(), 0);
    // The list lengths are compared as well as the counts because keyed_product uses baby and
    // giant numbers as subscripts without a bounds check; a shorter list would be read past its
    // end.
    bool malformed = matrix.baby_count() != babies || matrix.giant_count() != giants ||
                     static_cast<int32_t>(matrix.baby_rotations().size()) != babies ||
                     static_cast<int32_t>(matrix.giant_rotations().size()) != giants;
    // One diagonal without the extended flag is enough to refuse the whole matrix. For a light
    // matrix need_special_primes is false and the walk changes nothing.
    for (const auto& [giant, units] : matrix.diagonals())
        for (const auto& [baby, unit] : units)
            if (need_special_primes && is_extended(unit->flags()) == 0) malformed = true;
    if (malformed) throw std::runtime_error(std::string(name) + ": the input " + std::string(noun) + " is malformed.");
}

// Shared by the ciphertext and unit forms through the Text parameter. These checks run before the
// operands are moved, so a refused call moves nothing.
template <class Text>
void check_keyed_inputs(CKKSEngine& engine, std::string_view name, Text* ciphertext, MatrixMultiplicationKey* key) {
    engine.check_requirements(name, ciphertext, {R::two_polynomials, R::positive_level});
    engine.check_key_compatibility(name, key);
    engine.check_input_level_against_key(name, ciphertext, key);
}

// Works out the sum over giants g of rotate(sum over babies b of diagonal(g, b) * rotate(x, b),
// g). hoisted::product makes the baby rotations of x and calls back with them; the callback forms
// one group per giant and hands it over with its giant rotation.
template <class U>
UnitCiphertext* keyed_product(CKKSEngine& engine, EncodedMatrix<U>* matrix, UnitCiphertext* x,
                              MatrixMultiplicationKey* key) {
    CKKSEngineCore& core = engine.core();
    return hoisted::product(engine, x, key, matrix->baby_rotations(), [&](const auto& babies, auto&& add_group) {
        for (const auto& [giant, units] : matrix->diagonals()) {
            // Each group begins empty, and the first diagonal product has to start it, so no zero
            // ciphertext is ever created.
            UnitScratch group = core.scratch(std::unique_ptr<UnitCiphertext>());
            for (const auto& [baby, unit] : units)
                hoisted::add_diagonal_product(core, group, *babies[static_cast<size_t>(baby)], *unit);
            // The map key is a position in the giant list, not a rotation amount: with 4 babies
            // and 4 giants, position 0 stands for a step of -8 before normalization. Passing the
            // key itself would rotate the group by the wrong amount.
            add_group(group, matrix->giant_rotations()[static_cast<size_t>(giant)]);
        }
    });
}

// The values of a matrix given as numbers: a buffer holds slot count x slot count of them; a vector
// holds what it holds, and its encoder refuses a wrong size.
template <class T>
std::pair<const T*, int64_t> matrix_values(const CKKSEngine& engine, const T* matrix) {
    // Widened to 64 bits before squaring, since 65536 slots already give 4294967296 values.
    const int64_t n = engine.slot_count();
    return {matrix, n * n};
}

// The true size is reported rather than n x n, so the value check that follows never reaches
// beyond a vector that is too short.
template <class T>
std::pair<const T*, int64_t> matrix_values(const CKKSEngine&, const std::vector<T>& matrix) {
    return {matrix.data(), static_cast<int64_t>(matrix.size())};
}

// The checks of the rotation-key road, the matrix's values as factors at the level it is encoded
// at, then the move of ciphertext and key. Returns that level.
template <class Text, class Matrix>
int check_matrix_product_inputs(CKKSEngine& engine, std::string_view name, Text* ciphertext, RotationKey* key,
                                const Matrix& matrix) {
    engine.check_requirements(name, ciphertext, {R::two_polynomials, R::positive_level});
    engine.check_key_compatibility(name, key);
    engine.check_input_level_against_key(name, ciphertext, key);
    // The ciphertext may sit above max_level, but the matrix is encoded no higher than it. With a
    // max_level of 10, a ciphertext at level 11 gives 10 and one at level 7 gives 7.
    const int level = std::min<int>(engine.max_level(), ciphertext->level());
    const auto [values, count] = matrix_values(engine, matrix);
    // Checked here, under the name of the product, before anything is moved. The encoder checks
    // the values again when it opens its own operation.
    engine.check_values(name, values, count, level, true);
    engine.move_operands_to_device({ciphertext, key});
    return level;
}

// The unit forms of slots 185-188: the checks, the matrix encoded at the unit's level (at most
// max_level), the product of the unit.
template <class Matrix>
UnitCiphertext* unit_product_with_rotation_key(CKKSEngine& engine, std::string_view name, UnitCiphertext* ciphertext,
                                               RotationKey* key, const Matrix& values) {
    OperationFrame frame(engine, name);
    const int level = check_matrix_product_inputs(engine, frame.name(), ciphertext, key, values);
    // The type of `values` picks the buffer or the vector encoder. Neither call passes an index
    // list, so all diagonals are encoded and the product always has terms to add.
    std::unique_ptr<PlainMatrix> matrix(engine.encode_to_plain_matrix(values, level, false));
    std::unique_ptr<UnitCiphertext> product(engine.multiply_plain_matrix_unit(ciphertext, matrix.get(), key));
    // The frame is finished while the unique_ptr still owns the product, so a failure at this
    // point frees it instead of leaking it.
    frame.finish();
    return product.release();
}

// Slots 185-188: the checks, the matrix encoded at the lower of max_level and the ciphertext's
// level (extended flag clear) through the engine's own encoder, then every unit.
template <class Matrix>
Ciphertext* product_with_rotation_key(CKKSEngine& engine, std::string_view name, Ciphertext* ciphertext,
                                      RotationKey* key, const Matrix& values) {
    OperationFrame frame(engine, name);
    const int level = check_matrix_product_inputs(engine, frame.name(), ciphertext, key, values);
    std::unique_ptr<PlainMatrix> matrix(engine.encode_to_plain_matrix(values, level, false));
    // The matrix is encoded once, outside the lambda, and shared by all units; only the rotations
    // and products are repeated for each unit. `matrix` must therefore stay alive until on_lanes
    // has returned.
    auto products = on_lanes<UnitCiphertext>(engine.core(), *ciphertext, [&](UnitCiphertext* unit) {
        return engine.multiply_plain_matrix_unit(unit, matrix.get(), key);
    });
    frame.finish();
    return products.release();
}

}  // namespace

// ---- Units ----

UnitCiphertext* CKKSEngine::multiply_plain_matrix_unit(UnitCiphertext* ciphertext, PlainMatrix* matrix,
                                                       RotationKey* key) {
    // The rotation-key form of the diagonal method. With 16 slots split into 4 babies and 4
    // giants, 16 diagonals need 4 baby and 4 giant rotations instead of one rotation per diagonal.
    std::vector<UnitScratch> babies;
    // The results are kept in the order of the baby list, so babies[b] is the text rotated by b.
    // All of them are made up front, because each giant group reuses the same set.
    for (UnitCiphertext* rotated : rotate_batch_unit(ciphertext, key, matrix->baby_rotations()))
        babies.push_back(hold(*this, rotated));
    UnitScratch sum = core().scratch(std::unique_ptr<UnitCiphertext>());
    for (const auto& [giant, units] : matrix->diagonals()) {
        UnitScratch group = core().scratch(std::unique_ptr<UnitCiphertext>());
        for (const auto& [baby, unit] : units) {
            // The diagonal was already rotated back by its giant step when the matrix was encoded.
            // That is why it can be multiplied here, before the giant rotation, and still line up
            // with the right slots afterwards.
            UnitScratch product = hold(*this, multiply_unit(babies[static_cast<size_t>(baby)].get(), unit));
            if (!group) {
                // The first product becomes the group itself and later ones are added into it. The
                // same pattern builds `sum`, so neither accumulator has to start from an
                // encryption of zero.
                group = std::move(product);
            } else {
                add_unit_inplace(group.get(), product.get());
            }
        }
        // A giant can be entered in the matrix without holding any diagonal; there is then nothing
        // to rotate or add.
        if (!group) continue;
        // Rotation is linear, so the finished group is rotated once rather than each of its
        // products. This must come after the inner loop: a product added later would miss the
        // giant step.
        UnitScratch rotated = hold(
            *this, rotate_by_fixed_keys(group.get(), key, matrix->giant_rotations()[static_cast<size_t>(giant)], true));
        // The unrotated group is no longer needed, and dropping it before the addition keeps fewer
        // scratch units alive at the same time.
        group.reset();
        if (!sum) {
            sum = std::move(rotated);
        } else {
            add_unit_inplace(sum.get(), rotated.get());
        }
    }
    // Takes the unit out of its scratch holder, after which the caller owns it.
    return sum.take().release();
}

UnitCiphertext* CKKSEngine::multiply_plain_matrix_unit_with_key(PlainMatrix* matrix, UnitCiphertext* ciphertext,
                                                                MatrixMultiplicationKey* key) {
    // The plain and light overloads share one template; the unit type alone decides which
    // add_diagonal_product is used.
    return keyed_product(*this, matrix, ciphertext, key);
}

UnitCiphertext* CKKSEngine::multiply_plain_matrix_unit_with_key(LightPlainMatrix* matrix, UnitCiphertext* ciphertext,
                                                                MatrixMultiplicationKey* key) {
    return keyed_product(*this, matrix, ciphertext, key);
}

// Brings a ciphertext into the state the keyed product works from: out of NTT form, at the agreed
// level, rescaled. NTT form is left first, so both later steps work on coefficients. Callers use
// the result as a borrowed pointer and never free it.
Ciphertext* CKKSEngine::prepare_for_matrix_product(Ciphertext* ciphertext, int level) {
    Ciphertext* text = leave_ntt_form(ciphertext, true);
    text = level_down_core(text, level, true);
    return rescale_core(text, true);
}

UnitCiphertext* CKKSEngine::prepare_for_matrix_product(UnitCiphertext* ciphertext, int level) {
    UnitCiphertext* text = leave_ntt_form(ciphertext, true);
    text = level_down_core(text, level, true);
    return rescale_core(text, true);
}

// ---- Unit forms ----

UnitCiphertext* CKKSEngine::multiply_matrix_unit(const double* matrix, UnitCiphertext* ciphertext, RotationKey* key) {
    // The matrix comes first in the public signature but last in the helper. A buffer must hold
    // slot count squared values, as its length cannot be verified.
    return unit_product_with_rotation_key(*this, op_name::multiply_double_matrix_and_unit_ciphertext, ciphertext, key,
                                          matrix);
}

UnitCiphertext* CKKSEngine::multiply_matrix_unit(const std::complex<double>* matrix, UnitCiphertext* ciphertext,
                                                 RotationKey* key) {
    return unit_product_with_rotation_key(*this, op_name::multiply_complex_double_matrix_and_unit_ciphertext,
                                          ciphertext, key, matrix);
}

UnitCiphertext* CKKSEngine::multiply_matrix_unit(const std::vector<double>& matrix, UnitCiphertext* ciphertext,
                                                 RotationKey* key) {
    return unit_product_with_rotation_key(*this, op_name::multiply_double_matrix_vector_and_unit_ciphertext, ciphertext,
                                          key, matrix);
}

UnitCiphertext* CKKSEngine::multiply_matrix_unit(const std::vector<std::complex<double>>& matrix,
                                                 UnitCiphertext* ciphertext, RotationKey* key) {
    return unit_product_with_rotation_key(*this, op_name::multiply_complex_double_matrix_vector_and_unit_ciphertext,
                                          ciphertext, key, matrix);
}

UnitCiphertext* CKKSEngine::multiply_matrix_unit(PlainMatrix* matrix, UnitCiphertext* ciphertext,
                                                 MatrixMultiplicationKey* key) {
    OperationFrame frame(*this, op_name::multiply_plain_matrix_and_unit_ciphertext_with_key);
    check_plain_matrix(frame.name(), matrix, {R::ntt_form, R::rescaled, R::positive_level, R::same_level});
    // Asks for extended units: matrices encoded from an index list have them, others only if
    // encoded with the extended flag set.
    check_keyed_matrix(*this, frame.name(), *matrix, "plain matrix", true);
    check_keyed_inputs(*this, frame.name(), ciphertext, key);
    move_operands_to_device({matrix, ciphertext, key});
    // A plain matrix and the ciphertext meet at the lower of their levels: a matrix at 5 and a
    // ciphertext at 8 are multiplied at 5, and each side is brought down to it.
    const int level = std::min<int>(matrix->level(), ciphertext->level());
    PlainMatrix* prepared_matrix = level_down_matrix_core(matrix, level, true);
    std::unique_ptr<UnitCiphertext> product(
        multiply_plain_matrix_unit_with_key(prepared_matrix, prepare_for_matrix_product(ciphertext, level), key));
    frame.release();
    return product.release();
}

// ---- Rotation key road ----

Ciphertext* CKKSEngine::multiply_matrix(const double* matrix, Ciphertext* ciphertext, RotationKey* key) {
    // The matrix is encoded anew on each call. For repeated products with one matrix, the
    // key-based forms below take it already encoded.
    return product_with_rotation_key(*this, op_name::multiply_double_matrix_and_ciphertext, ciphertext, key, matrix);
}

Ciphertext* CKKSEngine::multiply_matrix(const std::complex<double>* matrix, Ciphertext* ciphertext, RotationKey* key) {
    return product_with_rotation_key(*this, op_name::multiply_complex_double_matrix_and_ciphertext, ciphertext, key,
                                     matrix);
}

Ciphertext* CKKSEngine::multiply_matrix(const std::vector<double>& matrix, Ciphertext* ciphertext, RotationKey* key) {
    return product_with_rotation_key(*this, op_name::multiply_double_matrix_vector_and_ciphertext, ciphertext, key,
                                     matrix);
}

Ciphertext* CKKSEngine::multiply_matrix(const std::vector<std::complex<double>>& matrix, Ciphertext* ciphertext,
                                        RotationKey* key) {
    return product_with_rotation_key(*this, op_name::multiply_complex_double_matrix_vector_and_ciphertext, ciphertext,
                                     key, matrix);
}

// ---- Matrix multiplication key road ----

Ciphertext* CKKSEngine::multiply_matrix(PlainMatrix* matrix, Ciphertext* ciphertext, MatrixMultiplicationKey* key) {
    // Unlike the rotation-key road, nothing is encoded here: the matrix arrives in NTT form and
    // rescaled, which is how encode_plain leaves it, and only its level is adjusted.
    OperationFrame frame(*this, op_name::multiply_plain_matrix_and_ciphertext_with_key);
    check_plain_matrix(frame.name(), matrix, {R::ntt_form, R::rescaled, R::positive_level, R::same_level});
    check_keyed_matrix(*this, frame.name(), *matrix, "plain matrix", true);
    check_keyed_inputs(*this, frame.name(), ciphertext, key);
    move_operands_to_device({matrix, ciphertext, key});
    const int level = std::min<int>(matrix->level(), ciphertext->level());
    PlainMatrix* prepared_matrix = level_down_matrix_core(matrix, level, true);
    // Done once for the whole ciphertext before the lanes start, so each unit handed to the lambda
    // is already at the common level.
    Ciphertext* prepared = prepare_for_matrix_product(ciphertext, level);
    auto products = on_lanes<UnitCiphertext>(core(), *prepared, [&](UnitCiphertext* unit) {
        return multiply_plain_matrix_unit_with_key(prepared_matrix, unit, key);
    });
    frame.finish();
    return products.release();
}

Ciphertext* CKKSEngine::multiply_matrix(LightPlainMatrix* matrix, Ciphertext* ciphertext,
                                        MatrixMultiplicationKey* key) {
    OperationFrame frame(*this, op_name::multiply_light_plain_matrix_and_ciphertext_with_key);
    // Coefficient form takes the place of the NTT form asked of a plain matrix, matching what
    // encode_light stores.
    check_plain_matrix(frame.name(), matrix, {R::coefficient_form, R::positive_level, R::same_level});
    check_keyed_matrix(*this, frame.name(), *matrix, "light plain matrix", false);
    check_keyed_inputs(*this, frame.name(), ciphertext, key);
    check_light_support(frame.name());
    move_operands_to_device({matrix, ciphertext, key});
    // The ciphertext alone sets the level, and the light matrix is changed to it in either
    // direction. A matrix at 3 with a ciphertext at 6 is multiplied at 6, where a plain matrix
    // would pull both down to 3.
    const int level = ciphertext->level();
    LightPlainMatrix* prepared_matrix = change_level_core(matrix, level, true);
    // The level passed is the ciphertext's own, so the level-down step has nothing to drop here;
    // leaving NTT form and rescaling are what count.
    Ciphertext* prepared = prepare_for_matrix_product(ciphertext, level);
    auto products = on_lanes<UnitCiphertext>(core(), *prepared, [&](UnitCiphertext* unit) {
        return multiply_plain_matrix_unit_with_key(prepared_matrix, unit, key);
    });
    frame.finish();
    return products.release();
}

}  // namespace ostrel::fhe
