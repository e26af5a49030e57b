// Encoding of square matrices of slot-count side into plain and light plain matrices: every
// diagonal (or the listed ones) cut out and pre-rotated by its giant step in one pass, then
// encoded one unit each, placed for the baby-step giant-step product. Counts and offsets are
// 64-bit, so the largest slot counts index their n x n values correctly.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/data/bsgs_index.h"

namespace ostrel::fhe {

namespace {

// Supplies the index list when a caller names no diagonals: with 4 slots it gives 0, 1, 2, 3, so
// each diagonal is encoded exactly once. The order carries no meaning, because encode_body sorts
// the list it stores.
std::vector<int> all_diagonal_indices(int slot_count) {
    std::vector<int> indices(static_cast<size_t>(slot_count));
    std::iota(indices.begin(), indices.end(), 0);
    return indices;
}

// A new matrix for the engine's slot count at `level` with its baby and giant lists.
template <class U>
std::unique_ptr<EncodedMatrix<U>> new_matrix(CKKSEngine& engine, int level) {
    const int n = engine.slot_count();
    auto matrix = std::make_unique<EncodedMatrix<U>>(n);
    matrix->set_level(level);
    // Both counts are read back from the matrix, so the lists built below have exactly the lengths
    // that the products index by position.
    const int32_t babies = matrix->baby_count();
    const int32_t giants = matrix->giant_count();
    std::vector<int32_t> baby_list(static_cast<size_t>(babies));
    // Position b holds rotation b, which lets a product use a baby index directly as a subscript
    // into its rotated texts.
    std::iota(baby_list.begin(), baby_list.end(), 0);
    matrix->set_baby_rotations(std::move(baby_list));
    std::vector<int32_t> giant_list;
    // Giant steps are centred on zero: with 4 babies and 4 giants the raw steps are -8, -4, 0 and
    // 4. Adding a baby rotation of 0 to 3 reaches the sixteen shifts from -8 to 7, each once.
    // Diagonals name a giant by its position in this list, so the order here must agree with
    // diagonal_to_bsgs_index and with the pre-rotation the core applies.
    for (int32_t g = 0; g < giants; ++g) giant_list.push_back(engine.normalize_delta((g - giants / 2) * babies, true));
    matrix->set_giant_rotations(std::move(giant_list));
    return matrix;
}

// This overload and the complex one below let encode_body stay a single template: the value type
// picks the core routine, and both give an array that is read as giants x babies rows of
// slot-count values.
SlotArray<double> diagonals_of(CKKSEngineCore& core, const double* values, int32_t giants, int32_t babies) {
    return core.matrix_to_diagonals(values, giants, babies);
}

SlotArray<std::complex<double>> diagonals_of(CKKSEngineCore& core, const std::complex<double>* values, int32_t giants,
                                             int32_t babies) {
    return core.complex_matrix_to_diagonals(values, giants, babies);
}

// `on_device`: the row lies in the diagonal array the core made on the lane's device.
std::unique_ptr<UnitPlaintext> encode_row(CKKSEngineCore& core, const double* row, int level, bool extended,
                                          bool on_device) {
    // The extended flag selects a different encoder, not just an option of the same one. Extended
    // units are what check_keyed_matrix demands of a plain matrix; the rotation-key products ask
    // for units without it.
    return extended ? core.encode_diagonal(row, level, on_device) : core.encode(row, level, false, true, on_device);
}

std::unique_ptr<UnitPlaintext> encode_row(CKKSEngineCore& core, const std::complex<double>* row, int level,
                                          bool extended, bool on_device) {
    // Must branch exactly as the real overload does, so that a matrix gets the same kind of units
    // whether its values are real or complex.
    return extended ? core.encode_complex_diagonal(row, level, on_device)
                    : core.encode_complex(row, level, false, true, on_device);
}

// Light rows have no extended variant to choose, which is why the light encoders take no such flag
// and the keyed product does not ask for it on a light matrix.
std::unique_ptr<UnitLightPlaintext> encode_light_row(CKKSEngineCore& core, const double* row, int level,
                                                     bool on_device) {
    return core.encode_light(row, level, on_device);
}

std::unique_ptr<UnitLightPlaintext> encode_light_row(CKKSEngineCore& core, const std::complex<double>* row, int level,
                                                     bool on_device) {
    return core.encode_complex_light(row, level, on_device);
}

// The shared body. `encode(row, on_device, giant, baby)` encodes one row of the diagonal array and
// stores it.
// An index listed twice encodes the same values into the same place, so its place is filled once
// and the index is listed twice.
template <class U, class T, class Encode>
EncodedMatrix<U>* encode_body(CKKSEngine& engine, const T* values, int level, const std::vector<int>& indices,
                              Encode encode) {
    // Held by a unique_ptr until the last line, so an exception from any row frees the matrix
    // together with the diagonals already stored in it.
    auto matrix = new_matrix<U>(engine, level);
    const int32_t babies = matrix->baby_count();
    const int32_t giants = matrix->giant_count();
    const int64_t n = engine.slot_count();
    // The whole array is cut out once, even if only a few indices are listed; the list decides
    // only which rows are then encoded. It must outlive the loop, because the rows passed to
    // `encode` point into it.
    auto diagonals = diagonals_of(engine.core(), values, giants, babies);
    engine.core().finish_operation();
    std::vector<int32_t> listed;
    listed.reserve(indices.size());
    for (int c : indices) {
        const auto [giant, baby] = diagonal_to_bsgs_index(c, static_cast<int32_t>(n));
        // Runs for each index, so a giant shared by several babies is entered repeatedly. The
        // entry is made before the lookup and the store below, which both address the diagonal
        // through its giant.
        matrix->add_giant_entry(giant);
        // A null place means this diagonal has not been encoded yet. The row number is giant *
        // babies + baby: with 4 babies and 16 slots, giant 2 and baby 1 give row 9, which starts
        // at value 144. The 64-bit arithmetic is needed because row 32768 of 65536 slots starts at
        // 2147483648, one past the largest 32-bit signed value.
        if (matrix->diagonal(giant, baby) == nullptr)
            encode(*matrix, diagonals.data() + (int64_t{giant} * babies + baby) * n, diagonals.on_device, giant, baby);
        listed.push_back(c);
    }
    // Callers may list indices in any order, but the stored list is ascending and keeps repeats:
    // 5, 2, 5 is recorded as 2, 5, 5 while only two units are encoded.
    std::sort(listed.begin(), listed.end());
    matrix->set_diagonal_indices(std::move(listed));
    // Ownership goes to the caller only here, once all rows are stored and the index list is set.
    return matrix.release();
}

// Supplies encode_body with the steps for a plain unit: encode the row, bring it to NTT form,
// store it. The callback captures by reference, which holds because it is called only while
// encode_body runs.
template <class T>
PlainMatrix* encode_plain(CKKSEngine& engine, const T* values, int level, bool extended,
                          const std::vector<int>& indices) {
    CKKSEngineCore& core = engine.core();
    return encode_body<UnitPlaintext>(engine, values, level, indices,
                                      [&](PlainMatrix& matrix, const T* row, bool on_device, int32_t giant,
                                          int32_t baby) {
                                          // This unit is only an intermediate: the matrix keeps
                                          // the NTT form made from it, so the holder retains
                                          // ownership and nothing takes the unit out.
                                          auto unit = core.scratch(encode_row(core, row, level, extended, on_device));
                                          core.finish_operation();
                                          std::unique_ptr<UnitPlaintext> ntt(engine.ntt_unit(unit.get()));
                                          // The order of these two lines matters. Until
                                          // set_diagonal has returned, `ntt` still owns the unit
                                          // and frees it on an exception; afterwards the matrix
                                          // owns it, and without the release it would be freed
                                          // twice.
                                          matrix.set_diagonal(giant, baby, ntt.get());
                                          ntt.release();
                                      });
}

// Differs from encode_plain in that no NTT step follows: the encoded unit itself is stored, in
// line with the coefficient form that the light matrix product requires.
template <class T>
LightPlainMatrix* encode_light(CKKSEngine& engine, const T* values, int level, const std::vector<int>& indices) {
    CKKSEngineCore& core = engine.core();
    return encode_body<UnitLightPlaintext>(engine, values, level, indices,
                                           [&](LightPlainMatrix& matrix, const T* row, bool on_device,
                                               int32_t giant, int32_t baby) {
                                               auto unit = core.scratch(encode_light_row(core, row, level, on_device));
                                               // As with plain units, the holder gives up the unit
                                               // only after the matrix has accepted it, so a
                                               // failing store cannot leak it.
                                               matrix.set_diagonal(giant, baby, unit.get());
                                               unit.take().release();
                                               core.finish_operation();
                                           });
}

// Slot count x slot count: what a buffer holds, and a vector once its size is checked.
int64_t matrix_value_count(const CKKSEngine& engine) {
    // Widened before the multiplication: 65536 x 65536 is 4294967296, which does not fit in 32
    // bits.
    const int64_t n = engine.slot_count();
    return n * n;
}

// The fronts: level, size (vector forms), light support (light forms), indices, values; then the body.
template <class T>
PlainMatrix* plain_front(CKKSEngine& engine, std::string_view name, const T* values, const std::vector<T>* vector,
                         int level, bool extended, const std::vector<int>* indices) {
    // A null `vector` marks a raw buffer, whose length cannot be checked, so the caller must
    // provide slot count squared values. A null `indices` means all diagonals.
    OperationFrame frame(engine, name);
    engine.check_target_level(frame.name(), level, 1);
    // Has to come before the value check, which is told to expect n x n values from the pointer
    // whatever the vector really holds.
    if (vector != nullptr) engine.check_matrix_size(frame.name(), *vector);
    if (indices != nullptr) engine.check_diagonal_indices(frame.name(), *indices);
    // The diagonals are encoded as factors: rescaled, at the matrix's level.
    engine.check_values(frame.name(), values, matrix_value_count(engine), level, true);
    // The conditional yields a temporary vector in both cases, and it lives until the call
    // returns. The body keeps its own sorted copy, so the matrix never refers to the caller's
    // list.
    return engine.encode_matrix_diagonals(values, level, extended,
                                          indices != nullptr ? *indices : all_diagonal_indices(engine.slot_count()));
}

template <class T>
LightPlainMatrix* light_front(CKKSEngine& engine, std::string_view name, const T* values, const std::vector<T>* vector,
                              int level, const std::vector<int>* indices) {
    OperationFrame frame(engine, name);
    engine.check_target_level(frame.name(), level, 1);
    // Same order as in plain_front: the size is settled before the pointer is used for n x n
    // values. Support for light texts is asked only afterwards, so a wrong size is reported first.
    if (vector != nullptr) engine.check_matrix_size(frame.name(), *vector);
    engine.check_light_support(frame.name());
    if (indices != nullptr) engine.check_diagonal_indices(frame.name(), *indices);
    engine.check_light_values(frame.name(), values, matrix_value_count(engine), level);
    return engine.encode_matrix_light_diagonals(
        values, level, indices != nullptr ? *indices : all_diagonal_indices(engine.slot_count()));
}

}  // namespace

// ---- Bodies ----

PlainMatrix* CKKSEngine::encode_matrix_diagonals(const double* matrix, int level, bool extended,
                                                 const std::vector<int>& diagonal_indices) {
    // The bodies check nothing themselves. Level, indices and values must have passed the checks
    // of a front, and the template type follows from the pointer.
    return encode_plain(*this, matrix, level, extended, diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_matrix_diagonals(const std::complex<double>* matrix, int level, bool extended,
                                                 const std::vector<int>& diagonal_indices) {
    return encode_plain(*this, matrix, level, extended, diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_matrix_light_diagonals(const double* matrix, int level,
                                                            const std::vector<int>& diagonal_indices) {
    // There is no extended argument to pass on, since a light unit is encoded in one way only.
    return encode_light(*this, matrix, level, diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_matrix_light_diagonals(const std::complex<double>* matrix, int level,
                                                            const std::vector<int>& diagonal_indices) {
    return encode_light(*this, matrix, level, diagonal_indices);
}

// ---- Plain matrices ----

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const double* matrix, int level, bool extended) {
    // The template argument is spelled out because T cannot be deduced from the nullptr given for
    // the vector. The vector forms need no such help.
    return plain_front<double>(*this, op_name::encode_double_matrix_buffer, matrix, nullptr, level, extended, nullptr);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::complex<double>* matrix, int level, bool extended) {
    return plain_front<std::complex<double>>(*this, op_name::encode_complex_double_matrix_buffer, matrix, nullptr,
                                             level, extended, nullptr);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<double>& matrix, int level, bool extended) {
    // The vector is passed twice on purpose: its data as the values to encode and its address as
    // the request for a size check.
    return plain_front(*this, op_name::encode_double_matrix_vector, matrix.data(), &matrix, level, extended, nullptr);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                bool extended) {
    return plain_front(*this, op_name::encode_complex_double_matrix_vector, matrix.data(), &matrix, level, extended,
                       nullptr);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const double* matrix, int level,
                                                const std::vector<int>& diagonal_indices) {
    // The forms with an index list offer no choice and always encode extended units, so their
    // matrices meet the key-basis demand of the keyed product.
    return plain_front<double>(*this, op_name::encode_double_matrix_buffer_with_indices, matrix, nullptr, level, true,
                               &diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::complex<double>* matrix, int level,
                                                const std::vector<int>& diagonal_indices) {
    return plain_front<std::complex<double>>(*this, op_name::encode_complex_double_matrix_buffer_with_indices, matrix,
                                             nullptr, level, true, &diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                                const std::vector<int>& diagonal_indices) {
    return plain_front(*this, op_name::encode_double_matrix_vector_with_indices, matrix.data(), &matrix, level, true,
                       &diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                const std::vector<int>& diagonal_indices) {
    return plain_front(*this, op_name::encode_complex_double_matrix_vector_with_indices, matrix.data(), &matrix, level,
                       true, &diagonal_indices);
}

// ---- Light plain matrices ----

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const double* matrix, int level) {
    // Light buffer form: again no length can be checked, and all diagonals are encoded.
    return light_front<double>(*this, op_name::encode_double_matrix_buffer_to_light_plain_matrix, matrix, nullptr,
                               level, nullptr);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::complex<double>* matrix, int level) {
    return light_front<std::complex<double>>(*this, op_name::encode_complex_double_matrix_buffer_to_light_plain_matrix,
                                             matrix, nullptr, level, nullptr);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<double>& matrix, int level) {
    return light_front(*this, op_name::encode_double_matrix_vector_to_light_plain_matrix, matrix.data(), &matrix, level,
                       nullptr);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix, int level) {
    return light_front(*this, op_name::encode_complex_double_matrix_vector_to_light_plain_matrix, matrix.data(),
                       &matrix, level, nullptr);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const double* matrix, int level,
                                                           const std::vector<int>& diagonal_indices) {
    // Diagonals left out of the list get no unit, so the products treat them as zero; the list
    // must cover each diagonal that holds nonzero values.
    return light_front<double>(*this, op_name::encode_double_matrix_buffer_to_light_plain_matrix_with_indices, matrix,
                               nullptr, level, &diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::complex<double>* matrix, int level,
                                                           const std::vector<int>& diagonal_indices) {
    return light_front<std::complex<double>>(
        *this, op_name::encode_complex_double_matrix_buffer_to_light_plain_matrix_with_indices, matrix, nullptr, level,
        &diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<double>& matrix, int level,
                                                           const std::vector<int>& diagonal_indices) {
    return light_front(*this, op_name::encode_double_matrix_vector_to_light_plain_matrix_with_indices, matrix.data(),
                       &matrix, level, &diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                           const std::vector<int>& diagonal_indices) {
    return light_front(*this, op_name::encode_complex_double_matrix_vector_to_light_plain_matrix_with_indices,
                       matrix.data(), &matrix, level, &diagonal_indices);
}

}  // namespace ostrel::fhe
