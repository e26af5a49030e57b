// The stage matrices that stored bootstrap keys carry: the levels they are made for, the rotations
// of the sparse slot sum, and the encoding of every stage's diagonals, pre-rotated by their giant
// step and held in NTT form with the special primes, so that a keyed transform encodes nothing.
// Key creation and key loading both build them here, so both hold the same words.
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/encoded_matrix.h"

namespace ostrel::fhe {

namespace {

// The deferred diagonals' scale: the stages' products wait for one rescale at the end.
constexpr long double kDeferredDiagonalScale = 1073741824.0L;  // 2^30
// Levels that modular reduction takes between the two transforms.
constexpr int kModularReductionDepth = 9;

template <class Encode>
std::unique_ptr<PlainMatrix> encode_stage(CKKSEngine& engine, const StageDiagonals& diagonals, int stride, int level,
                                          int baby_offset, Encode encode) {
    const int m = static_cast<int>(diagonals.size());
    auto matrix = std::make_unique<PlainMatrix>(m, baby_offset);
    matrix->set_level(level);
    const int nb = matrix->baby_count();
    const int ng = matrix->giant_count();
    std::vector<int32_t> babies{0};
    for (int j = 1; j < nb; ++j) babies.push_back(engine.normalize_delta(j * stride, true));
    matrix->set_baby_rotations(std::move(babies));
    std::vector<int32_t> giants;
    std::vector<GiantGroup> groups;
    // Giant g stands for the offsets g nb - nb ng / 2 + j, which run over -(2^h - 1) .. 2^h - 1
    // exactly once (baby 0 of giant 0 left out). With an even giant count this is (g - ng / 2) nb;
    // a single giant (the widened babies of a one- or two-level stage) is centred the same way
    // rather than at 0, where its babies would reach only the non-negative offsets and the wrapped
    // ones would be applied with the wrong rotation.
    const int centre = nb * ng / 2;
    for (int g = 0; g < ng; ++g) {
        const int e = g * nb - centre;
        const int t = engine.normalize_delta(stride * e, true);
        giants.push_back(t);
        auto group = groups.begin();
        while (group != groups.end() && group->rotation != t) ++group;
        if (group == groups.end())
            groups.push_back({t, {g}});
        else
            group->giant_indices.push_back(g);
        matrix->add_giant_entry(g);
        for (int j = g == 0 ? 1 : 0; j < nb; ++j) {
            const int k = ((j + e) % m + m) % m;
            const ComplexVector v = rotate_complex_vector(diagonals[static_cast<size_t>(k)], -t);
            std::unique_ptr<UnitPlaintext> p = encode(v);
            engine.core().finish_operation();
            std::unique_ptr<UnitPlaintext> ntt(engine.ntt_unit(p.get()));
            p.reset();
            matrix->set_diagonal(g, j, ntt.get());
            ntt.release();
        }
    }
    matrix->set_giant_rotations(std::move(giants));
    matrix->set_giant_groups(std::move(groups));
    return matrix;
}

}  // namespace

std::pair<int, int> CKKSEngine::bootstrap_key_levels(int stage_count) const {
    const int top = key_level();
    if (parameters().deferred_rescale()) return {top, top - 1 - kModularReductionDepth};
    return {top, top - stage_count - kModularReductionDepth};
}

std::pair<int, int> CKKSEngine::lossy_bootstrap_key_levels(int stage_count) const { return {key_level(), stage_count}; }

std::vector<int> CKKSEngine::slot_sum_deltas() const {
    std::vector<int> deltas;
    const int64_t half = parameters().coeff_count() / 2;
    for (int64_t d = slot_count(); d < half; d *= 2) deltas.push_back(static_cast<int>(d));
    return deltas;
}

std::unique_ptr<PlainMatrix> CKKSEngine::encode_stage_matrix(const StageDiagonals& diagonals, int stride, int level,
                                                             int baby_offset) {
    return encode_stage(*this, diagonals, stride, level, baby_offset,
                        [this, level](const ComplexVector& v) { return core().encode_complex_diagonal(v, level); });
}

std::unique_ptr<PlainMatrix> CKKSEngine::encode_stage_matrix_deferred(const StageDiagonals& diagonals, int stride,
                                                                      int level, int baby_offset) {
    return encode_stage(*this, diagonals, stride, level, baby_offset, [this, level](const ComplexVector& v) {
        return core().encode_complex_at_scale(v, level, true, false, false, kDeferredDiagonalScale);
    });
}

OwnedStageMatrices CKKSEngine::encode_coeff_to_slot_matrices(int stage_count, int baby_offset, int level,
                                                             double factor) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    const bool deferred = parameters().deferred_rescale();
    const std::vector<StageDiagonals> stages = coeff_to_slot_stage_diagonals(n, log_n, stage_count, factor);
    const std::vector<int> strides = coeff_to_slot_stage_strides(n, log_n, stage_count);
    OwnedStageMatrices matrices;
    for (size_t i = 0; i < stages.size(); ++i) {
        if (deferred) {
            matrices.push_back(encode_stage_matrix_deferred(stages[i], strides[i], level, baby_offset));
        } else {
            matrices.push_back(encode_stage_matrix(stages[i], strides[i], level, baby_offset));
            --level;
        }
    }
    return matrices;
}

OwnedStageMatrices CKKSEngine::encode_slot_to_coeff_matrices(int stage_count, int baby_offset, int level,
                                                             double factor) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    const std::vector<StageDiagonals> stages = slot_to_coeff_stage_diagonals(n, log_n, stage_count, factor);
    const std::vector<int> strides = slot_to_coeff_stage_strides(n, log_n, stage_count);
    OwnedStageMatrices matrices;
    for (size_t i = 0; i < stages.size(); ++i)
        matrices.push_back(encode_stage_matrix(stages[i], strides[i], level - static_cast<int>(i), baby_offset));
    return matrices;
}

}  // namespace ostrel::fhe
