// The CoeffToSlot and SlotToCoeff transforms of bootstrapping with a rotation key: each stage matrix
// applied by baby steps (one batch rotation) and giant steps, CoeffToSlot ending in the split into
// real and imaginary parts and SlotToCoeff starting from their join. Every intermediate is owned
// here until it is deleted, so a nested operation that throws leaves nothing behind.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/data/bsgs_index.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

// The deferred diagonals' scale: the stages' products wait for one rescale at the end.
constexpr long double kDeferredDiagonalScale = 1073741824.0L;  // 2^30

// Sum over the stage's offsets k of D_k x (c rotated by k stride). `product(baby, v)` makes one
// baby's product with the rotated diagonal v; the babies come in NTT form.
template <class Product>
UnitCiphertext* stage_product(CKKSEngine& engine, UnitCiphertext* c, const StageDiagonals& diagonals, RotationKey* key,
                              int stride, Product product) {
    const int m = static_cast<int>(diagonals.size());
    const auto [nb, ng] = baby_giant_split(m, 0);
    std::vector<int> amounts;
    for (int i = 0; i < nb; ++i) amounts.push_back(i * stride);
    std::vector<Owned> babies;
    {
        // Adopted one by one, so a later failure frees every baby.
        const std::vector<UnitCiphertext*> raw = engine.rotate_batch_unit(c, key, amounts);
        for (UnitCiphertext* baby : raw) babies.emplace_back(baby);
    }
    // Every product takes its baby in NTT form: transformed once here rather than once per diagonal.
    for (Owned& baby : babies) baby.reset(engine.ntt_unit(baby.get()));
    const int f = ng / 2;
    Owned total;
    for (int g = 0; g < ng; ++g) {
        const int j = g - f;
        const int shift = j * nb * stride;
        Owned sum;
        for (int i = g == 0 ? 1 : 0; i < nb; ++i) {
            const int k = j * nb + i;
            const ComplexVector v = rotate_complex_vector(diagonals[static_cast<size_t>(((k % m) + m) % m)], -shift);
            Owned p(product(babies[static_cast<size_t>(i)].get(), v));
            if (sum)
                engine.add_unit_inplace(sum.get(), p.get());
            else
                sum = std::move(p);
        }
        if (!sum) continue;
        Owned rotated(engine.rotate_by_fixed_keys(sum.get(), key, shift, true));
        sum.reset();
        if (total)
            engine.add_unit_inplace(total.get(), rotated.get());
        else
            total = std::move(rotated);
    }
    return total.release();
}

// (c + conj(c), -i (c - conj(c))): twice the real and twice the imaginary parts of the slots.
std::pair<UnitCiphertext*, UnitCiphertext*> split_parts(CKKSEngine& engine, UnitCiphertext* c,
                                                        ConjugationKey* conjugation_key, bool in_place) {
    Owned cj(engine.conjugate(c, conjugation_key));
    Owned re(engine.add_unit(c, cj.get()));
    Owned im;
    if (in_place) {
        engine.subtract_unit_inplace(c, cj.get());
        im.reset(engine.multiply_unit_imaginary_integer(c, -1));
    } else {
        Owned d(engine.subtract_unit(c, cj.get()));
        im.reset(engine.multiply_unit_imaginary_integer(d.get(), -1));
    }
    return {re.release(), im.release()};
}

}  // namespace

UnitCiphertext* CKKSEngine::apply_stage_matrix(UnitCiphertext* ciphertext, const StageDiagonals& diagonals,
                                               RotationKey* rotation_key, int stride) {
    return stage_product(*this, ciphertext, diagonals, rotation_key, stride,
                         [this](UnitCiphertext* baby, const ComplexVector& v) { return multiply_unit(baby, v); });
}

UnitCiphertext* CKKSEngine::apply_stage_matrix_deferred(UnitCiphertext* ciphertext, const StageDiagonals& diagonals,
                                                        RotationKey* rotation_key, int stride) {
    const int level = ciphertext->level();
    return stage_product(
        *this, ciphertext, diagonals, rotation_key, stride,
        [this, level](UnitCiphertext* baby, const ComplexVector& v) {
            std::unique_ptr<UnitPlaintext> pt(
                core().encode_complex_at_scale(v, level, false, false, false, kDeferredDiagonalScale).release());
            core().finish_operation();
            const std::unique_ptr<UnitPlaintext> pt_ntt(ntt_unit(pt.get()));
            pt.reset();
            return multiply_plaintext_unrescaled(baby, pt_ntt.get());
        });
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot(UnitCiphertext* ciphertext,
                                                                      ConjugationKey* conjugation_key,
                                                                      RotationKey* rotation_key, int stage_count) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    const auto stages = coeff_to_slot_stage_diagonals(n, log_n, stage_count, core().deferred_rescale_correction());
    const auto strides = coeff_to_slot_stage_strides(n, log_n, stage_count);
    Owned cur;
    for (int i = 0; i < stage_count; ++i) {
        const Owned r(rescale_unit(cur ? cur.get() : ciphertext));
        cur.reset(
            apply_stage_matrix(r.get(), stages[static_cast<size_t>(i)], rotation_key, strides[static_cast<size_t>(i)]));
    }
    return split_parts(*this, cur.get(), conjugation_key, true);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_deferred(UnitCiphertext* ciphertext,
                                                                               ConjugationKey* conjugation_key,
                                                                               RotationKey* rotation_key,
                                                                               int stage_count) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    const auto stages = coeff_to_slot_stage_diagonals(n, log_n, stage_count, core().deferred_rescale_correction());
    const auto strides = coeff_to_slot_stage_strides(n, log_n, stage_count);
    Owned cur;
    for (int i = 0; i < stage_count; ++i) {
        Owned next(apply_stage_matrix_deferred(cur ? cur.get() : ciphertext, stages[static_cast<size_t>(i)],
                                               rotation_key, strides[static_cast<size_t>(i)]));
        next->set_flags(flags_or(next->flags(), data_flag::multiplied));
        cur = std::move(next);
    }
    const Owned r(rescale_after_multiply(cur.get()));
    cur.reset();
    return split_parts(*this, r.get(), conjugation_key, false);
}

UnitCiphertext* CKKSEngine::slot_to_coeff(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey*,
                                          RotationKey* rotation_key, int stage_count, bool halve) {
    Owned cur;
    {
        const Owned t(multiply_unit_imaginary_integer(imaginary, 1));
        cur.reset(add_unit(real, t.get()));
    }
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    double b = core().base_prime_scale_ratio();
    if (halve) b *= 0.5;
    const auto stages = slot_to_coeff_stage_diagonals(n, log_n, stage_count, b);
    const auto strides = slot_to_coeff_stage_strides(n, log_n, stage_count);
    for (int i = 0; i < stage_count; ++i) {
        const Owned r(rescale_unit(cur.get()));
        cur.reset(
            apply_stage_matrix(r.get(), stages[static_cast<size_t>(i)], rotation_key, strides[static_cast<size_t>(i)]));
    }
    return cur.release();
}

UnitCiphertext* CKKSEngine::multiply_plaintext_unrescaled(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    move_operands_to_device({ciphertext, plaintext});
    auto product = core().multiply_plaintext(*ciphertext, *plaintext, false);
    core().finish_operation();
    return product.release();
}

UnitCiphertext* CKKSEngine::rescale_after_multiply(UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::rescale_after_multiply_unit_ciphertext);
    check_requirements(frame.name(), ciphertext, {R::multiplied});
    move_operands_to_device({ciphertext});
    UnitCiphertext* source = leave_ntt_form(ciphertext, true);
    auto r = core().rescale_multiplied(*source);
    frame.finish();
    return r.release();
}

}  // namespace ostrel::fhe
