// Lossy and sign bootstrapping with a rotation key (presets 7 and 23). The transforms run in the
// opposite order of the regular bootstrap: SlotToCoeff on the input at level s, the modulus raise,
// CoeffToSlot (the real part alone for a real unit), then a degree-4 Chebyshev polynomial in the
// slots. Lossy ends in w sin(2 pi m / w) / (2 pi) with w the rounded base-prime scale ratio; sign
// multiplies by the lossy multiplier before the raise and ends in sin(2 pi 28 x) of the raised slots.
// No raised copy is subtracted, so the polynomial's error stays in the result. Every intermediate is
// owned until it is deleted, and the units already refreshed are freed when a later unit fails.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

enum class Variant { lossy, sign };

// The checks of the rotation-key forms: plain group only, every input at level s or above, then
// the regular bootstrap's key checks. `real` adds requirement 12; two inputs add 13.
template <class Text>
void check_inputs(CKKSEngine& engine, std::string_view name, std::initializer_list<Text*> texts, bool real,
                  RelinearizationKey* rk, ConjugationKey* ck, RotationKey* rot, SmallBootstrapKey* sbk,
                  int stage_count) {
    engine.check_bootstrap_support(name, true, false, false);
    for (Text* text : texts) engine.check_input_reaches_level(name, text, stage_count);
    std::vector<const TextInterface*> list(texts.begin(), texts.end());
    std::vector<R> codes{R::two_polynomials, R::coefficient_form};
    if (real) codes.push_back(R::real_message);
    if (list.size() > 1) codes.push_back(R::same_size);
    engine.check_requirements(name, std::span<const TextInterface* const>(list), Requirements(codes));
    const int top = engine.key_level();
    engine.check_key_level(name, rk, top - stage_count);
    engine.check_key_level(name, ck, top - stage_count);
    engine.check_key_level(name, rot, top);
    engine.check_key_compatibility(name, sbk);
    engine.check_stage_count(name, stage_count, 0);
}

// The integer nearest to the base-prime scale ratio, halves away from zero.
int64_t lossy_weight(CKKSEngine& engine) {
    return static_cast<int64_t>(std::llround(engine.core().base_prime_scale_ratio()));
}

struct Keys {
    RelinearizationKey* rk;
    ConjugationKey* ck;
    RotationKey* rot;
    SmallBootstrapKey* sbk;
    int stages;
};

// Level down to s, SlotToCoeff, (sign: times the lossy multiplier), the modulus raise and the
// sparse slot sum: the raised text whose coefficients carry the slots of x.
Owned raise(CKKSEngine& engine, Variant variant, UnitCiphertext* x, const Keys& k) {
    const Owned d(engine.level_down_unit(x, k.stages));
    const Owned y(engine.slot_to_coeff_single(d.get(), k.ck, k.rot, k.stages));
    Owned scaled;
    if (variant == Variant::sign)
        scaled.reset(engine.multiply_unit(y.get(), engine.core().lossy_bootstrap_multiplier()));
    Owned r(engine.mod_raise_core(scaled ? scaled.get() : y.get(), k.sbk, false));
    const CKKSParameters& p = engine.parameters();
    if (p.log_coeff_count() - 1 != p.log_slot_count()) engine.sum_sparse_slots(r.get(), k.rot);
    return r;
}

// The slot function of the variant on one real part: lossy's polynomial and four scaled
// double-angle steps (the integer factor comes later), or the sign polynomial with its four steps.
Owned slot_function(CKKSEngine& engine, Variant variant, UnitCiphertext* c, RelinearizationKey* rk) {
    if (variant == Variant::sign) return Owned(engine.evaluate_sign_polynomial(c, rk));
    const Owned p(engine.evaluate_lossy_polynomial(c, rk));
    return Owned(engine.scaled_double_angle_iterations(p.get(), rk, 4));
}

// Times w for lossy; sign has no final factor.
Owned finish(CKKSEngine& engine, Variant variant, Owned q) {
    if (variant == Variant::sign) return q;
    return Owned(engine.multiply_unit(q.get(), lossy_weight(engine)));
}

// The refreshed real and imaginary parts of a raised text, through the complex CoeffToSlot.
std::pair<Owned, Owned> refreshed_parts(CKKSEngine& engine, Variant variant, UnitCiphertext* r, const Keys& k) {
    const auto parts = engine.coeff_to_slot(r, k.ck, k.rot, k.stages);
    const Owned re(parts.first), im(parts.second);
    Owned qre = slot_function(engine, variant, re.get(), k.rk);
    Owned qim = slot_function(engine, variant, im.get(), k.rk);
    return {std::move(qre), std::move(qim)};
}

void clear_complex(UnitCiphertext* text) { text->set_flags(flags_and(text->flags(), flags_not(data_flag::complex))); }

UnitCiphertext* bootstrap_unit_of(CKKSEngine& engine, Variant variant, UnitCiphertext* x, const Keys& k,
                                  bool complex_message) {
    const bool lossy = variant == Variant::lossy;
    const std::string_view name = complex_message ? (lossy ? op_name::lossy_bootstrap_complex_unit_with_rotation_key
                                                           : op_name::sign_bootstrap_complex_unit_with_rotation_key)
                                                  : (lossy ? op_name::lossy_bootstrap_real_unit_with_rotation_key
                                                           : op_name::sign_bootstrap_real_unit_with_rotation_key);
    OperationFrame frame(engine, name);
    check_inputs(engine, frame.name(), {x}, !complex_message, k.rk, k.ck, k.rot, k.sbk, k.stages);
    engine.move_operands_to_device({x, k.rk, k.ck, k.rot, k.sbk});
    const Owned r = raise(engine, variant, x, k);
    if (!complex_message) {
        const Owned c(engine.coeff_to_slot_real(r.get(), k.ck, k.rot, k.stages));
        return finish(engine, variant, slot_function(engine, variant, c.get(), k.rk)).release();
    }
    auto [qre, qim] = refreshed_parts(engine, variant, r.get(), k);
    Owned u;
    {
        const Owned t(engine.multiply_unit_imaginary_integer(qim.get(), 1));
        u.reset(engine.add_unit(qre.get(), t.get()));
    }
    return finish(engine, variant, std::move(u)).release();
}

std::pair<UnitCiphertext*, UnitCiphertext*> merge_unit_of(CKKSEngine& engine, Variant variant, UnitCiphertext* first,
                                                          UnitCiphertext* second, const Keys& k) {
    OperationFrame frame(engine, variant == Variant::lossy ? op_name::lossy_merge_bootstrap_unit_with_rotation_key
                                                           : op_name::sign_merge_bootstrap_unit_with_rotation_key);
    check_inputs(engine, frame.name(), {first, second}, true, k.rk, k.ck, k.rot, k.sbk, k.stages);
    engine.move_operands_to_device({first, second, k.rk, k.ck, k.rot, k.sbk});
    Owned c;
    {
        const Owned t(engine.multiply_unit_imaginary_integer(second, 1));
        c.reset(engine.add_unit(first, t.get()));
    }
    const Owned r = raise(engine, variant, c.get(), k);
    auto [qre, qim] = refreshed_parts(engine, variant, r.get(), k);
    Owned b = finish(engine, variant, std::move(qre));
    Owned e = finish(engine, variant, std::move(qim));
    clear_complex(b.get());
    clear_complex(e.get());
    return {b.release(), e.release()};
}

// The plain operation: each unit through the complex or the real member by its complex bit.
Ciphertext* bootstrap_of(CKKSEngine& engine, Variant variant, std::string_view name, Ciphertext* ciphertext,
                         const Keys& k) {
    OperationFrame frame(engine, name);
    check_inputs(engine, frame.name(), {ciphertext}, false, k.rk, k.ck, k.rot, k.sbk, k.stages);
    engine.move_operands_to_device({ciphertext, k.rk, k.ck, k.rot, k.sbk});
    UnitList<UnitCiphertext> units;
    engine.core().join_lanes();
    for (UnitCiphertext* unit : ciphertext->units()) {
        units.add(bootstrap_unit_of(engine, variant, unit, k, is_complex(unit->flags()) != 0));
        engine.core().next_lane();
    }
    frame.finish();
    return units.gather().release();
}

std::pair<Ciphertext*, Ciphertext*> merge_of(CKKSEngine& engine, Variant variant, std::string_view name,
                                             Ciphertext* first, Ciphertext* second, const Keys& k) {
    OperationFrame frame(engine, name);
    check_inputs(engine, frame.name(), {first, second}, true, k.rk, k.ck, k.rot, k.sbk, k.stages);
    engine.move_operands_to_device({first, second, k.rk, k.ck, k.rot, k.sbk});
    UnitList<UnitCiphertext> firsts, seconds;
    engine.core().join_lanes();
    const auto& a = first->units();
    const auto& b = second->units();
    for (size_t i = 0; i < a.size(); ++i) {
        const auto pair = merge_unit_of(engine, variant, a[i], b[i], k);
        Owned x(pair.first), y(pair.second);
        firsts.add(std::move(x));
        seconds.add(std::move(y));
        engine.core().next_lane();
    }
    frame.finish();
    auto refreshed_first = firsts.gather();
    auto refreshed_second = seconds.gather();
    return {refreshed_first.release(), refreshed_second.release()};
}

}  // namespace

// ---- Transforms ----

UnitCiphertext* CKKSEngine::slot_to_coeff_single(UnitCiphertext* ciphertext, ConjugationKey*, RotationKey* rotation_key,
                                                 int stage_count) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    const auto stages = slot_to_coeff_stage_diagonals(n, log_n, stage_count, 1.0);
    const auto strides = slot_to_coeff_stage_strides(n, log_n, stage_count);
    Owned cur;
    for (int i = 0; i < stage_count; ++i) {
        const Owned r(rescale_unit(cur ? cur.get() : ciphertext));
        cur.reset(
            apply_stage_matrix(r.get(), stages[static_cast<size_t>(i)], rotation_key, strides[static_cast<size_t>(i)]));
    }
    return cur.release();
}

UnitCiphertext* CKKSEngine::coeff_to_slot_real(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                               RotationKey* rotation_key, int stage_count) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    const auto stages = coeff_to_slot_stage_diagonals(n, log_n, stage_count, 1.0);
    const auto strides = coeff_to_slot_stage_strides(n, log_n, stage_count);
    Owned cur;
    for (int i = 0; i < stage_count; ++i) {
        const Owned r(rescale_unit(cur ? cur.get() : ciphertext));
        cur.reset(
            apply_stage_matrix(r.get(), stages[static_cast<size_t>(i)], rotation_key, strides[static_cast<size_t>(i)]));
    }
    const Owned cj(conjugate(cur.get(), conjugation_key));
    Owned result(add_unit(cur.get(), cj.get()));
    clear_complex(result.get());
    return result.release();
}

// ---- Unit members ----

UnitCiphertext* CKKSEngine::lossy_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                 ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                                 SmallBootstrapKey* small_bootstrap_key, int stage_count,
                                                 bool complex_message) {
    return bootstrap_unit_of(*this, Variant::lossy, ciphertext,
                             {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count},
                             complex_message);
}

UnitCiphertext* CKKSEngine::sign_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                                SmallBootstrapKey* small_bootstrap_key, int stage_count,
                                                bool complex_message) {
    return bootstrap_unit_of(*this, Variant::sign, ciphertext,
                             {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count},
                             complex_message);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::lossy_merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
    int stage_count) {
    return merge_unit_of(*this, Variant::lossy, first, second,
                         {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::sign_merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
    int stage_count) {
    return merge_unit_of(*this, Variant::sign, first, second,
                         {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

// ---- Operations ----

Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                        SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return bootstrap_of(*this, Variant::lossy, op_name::lossy_bootstrap_with_rotation_key, ciphertext,
                        {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                       ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                       SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return bootstrap_of(*this, Variant::sign, op_name::sign_bootstrap_with_rotation_key, ciphertext,
                        {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(
    Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
    RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return merge_of(*this, Variant::lossy, op_name::lossy_merge_bootstrap_with_rotation_key, first, second,
                    {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(
    Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
    RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return merge_of(*this, Variant::sign, op_name::sign_merge_bootstrap_with_rotation_key, first, second,
                    {relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

}  // namespace ostrel::fhe
