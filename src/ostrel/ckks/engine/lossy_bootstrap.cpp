// Lossy and sign bootstrapping with a rotation key or a lossy bootstrap key (presets 7 and 23). The transforms run in
// the opposite order of the regular bootstrap: SlotToCoeff on the input at level s, the modulus raise, CoeffToSlot (the
// real part alone for a real unit), then a degree-4 Chebyshev polynomial in the slots. Lossy ends in w sin(2 pi m / w)
// / (2 pi) with w the rounded base-prime scale ratio; sign multiplies by the lossy multiplier before the raise and ends
// in sin(2 pi 28 x) of the raised slots. No raised copy is subtracted, so the polynomial's error stays in the result.
// Every intermediate is owned until it is deleted, and the units already refreshed are freed when a later unit fails.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

// Chooses four things and nothing else: the operation names, the multiplication before the raise,
// the slot function and the final factor. The transforms, the key checks and the handling of
// ownership are common to both values, so a change in the shared templates reaches lossy and sign
// alike.
enum class Variant { lossy, sign };

// Changes the flag only and leaves the words as they are, so it may be called only on a text whose
// slots are known to have no imaginary part. The bit matters later: bootstrap_of reads it to
// choose between the real and the complex path.
void clear_complex(UnitCiphertext* text) { text->set_flags(flags_and(text->flags(), flags_not(data_flag::complex))); }

// The checks that open every list: plain group only, then every input at level s or above, then the
// requirements (real adds 12, two inputs add 13).
void check_texts(CKKSEngine& engine, std::string_view name, std::initializer_list<const TextInterface*> texts,
                 bool real, int stage_count) {
    engine.check_bootstrap_support(name, true, false, false);
    // The level is looked at before the form of the texts, and every text is looked at before the
    // joint requirements. stage_count is the level SlotToCoeff starts from, so an input below it
    // could not go through all the stages.
    for (const TextInterface* text : texts) engine.check_input_reaches_level(name, text, stage_count);
    std::vector<R> codes{R::two_polynomials, R::coefficient_form};
    // Merges and the real path pass true. bootstrap_of passes false because its units may be of
    // either kind and each one is judged by its own complex bit.
    if (real) codes.push_back(R::real_message);
    if (texts.size() > 1) codes.push_back(R::same_size);
    // The span points into the array behind the initializer list, which lives until the caller's
    // full expression ends, so it must not be kept beyond this call. For a merge the codes are
    // two_polynomials, coefficient_form, real_message and same_size, in that order.
    engine.check_requirements(name, std::span<const TextInterface* const>(texts.begin(), texts.size()),
                              Requirements(codes));
}

// The operation names of one key form's unit members.
struct UnitNames {
    // The key forms fill these six by position, lossy before sign and complex, real, merge within
    // each. All have the same type, so a swapped pair would compile and only show as a wrong
    // operation name.
    std::string_view lossy_complex, lossy_real, lossy_merge, sign_complex, sign_real, sign_merge;

    std::string_view unit(Variant variant, bool complex_message) const {
        if (variant == Variant::lossy) return complex_message ? lossy_complex : lossy_real;
        return complex_message ? sign_complex : sign_real;
    }
    std::string_view merge(Variant variant) const { return variant == Variant::lossy ? lossy_merge : sign_merge; }
};

// The keys and transforms of the rotation-key form.
struct RotationKeyForm {
    // The pointers are borrowed: the form is a short-lived bundle that deletes nothing, and the
    // keys must outlive the call. stages comes from the caller and sets the key levels, the level
    // of the input and the number of transform matrices together.
    RelinearizationKey* rk;
    ConjugationKey* ck;
    RotationKey* rot;
    SmallBootstrapKey* sbk;
    int stages;

    static constexpr UnitNames names{
        op_name::lossy_bootstrap_complex_unit_with_rotation_key, op_name::lossy_bootstrap_real_unit_with_rotation_key,
        op_name::lossy_merge_bootstrap_unit_with_rotation_key,   op_name::sign_bootstrap_complex_unit_with_rotation_key,
        op_name::sign_bootstrap_real_unit_with_rotation_key,     op_name::sign_merge_bootstrap_unit_with_rotation_key};

    int stage_count() const { return stages; }
    void check_keys(CKKSEngine& engine, std::string_view name) const {
        // The rotation key works inside the CoeffToSlot stages, from the raised text down, so it
        // is checked at the full key level. The relinearization key is first needed after those
        // stages. With key level 20 and 3 stages, rk and ck are checked at 17 and rot at 20.
        const int top = engine.key_level();
        engine.check_key_level(name, rk, top - stages);
        engine.check_key_level(name, ck, top - stages);
        engine.check_key_level(name, rot, top);
        engine.check_key_compatibility(name, sbk);
        // Needed in this form only, since the count is an argument here. LossyKeyForm reads its
        // count from the matrices in the key.
        engine.check_stage_count(name, stages, 0);
    }
    void move(CKKSEngine& engine, CudaData* first, CudaData* second = nullptr) const {
        // The second input is optional, and two separate lists keep a null pointer out of the
        // operands. The keys travel in the same call as the inputs, before any transform uses
        // them.
        if (second)
            engine.move_operands_to_device({first, second, rk, ck, rot, sbk});
        else
            engine.move_operands_to_device({first, rk, ck, rot, sbk});
    }
    SmallBootstrapKey* small_key() const { return sbk; }
    UnitCiphertext* slot_to_coeff(CKKSEngine& engine, UnitCiphertext* d) const {
        return engine.slot_to_coeff_single(d, ck, rot, stages);
    }
    void sum_sparse_slots(CKKSEngine& engine, UnitCiphertext* r) const { engine.sum_sparse_slots(r, rot); }
    UnitCiphertext* coeff_to_slot_real(CKKSEngine& engine, UnitCiphertext* r) const {
        return engine.coeff_to_slot_real(r, ck, rot, stages);
    }
    // Hands back two raw pointers, the real part first and the imaginary part second. The receiver
    // has to take ownership of both at once, as refreshed_parts does.
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot(CKKSEngine& engine, UnitCiphertext* r) const {
        return engine.coeff_to_slot(r, ck, rot, stages);
    }
};

// The keys and transforms of the lossy-key form: the key's stored matrices and contexts.
struct LossyKeyForm {
    // There is no rotation key, small bootstrap key or stage count here because the bootstrap key
    // supplies all three roles: its matrices fix the stages, it carries out the rotations of each
    // stage, and it holds the small key for the raise.
    RelinearizationKey* rk;
    ConjugationKey* ck;
    LossyBootstrapKey* key;

    static constexpr UnitNames names{op_name::lossy_bootstrap_complex_unit_with_lossy_bootstrap_key,
                                     op_name::lossy_bootstrap_real_unit_with_lossy_bootstrap_key,
                                     op_name::lossy_merge_bootstrap_unit_with_lossy_bootstrap_key,
                                     op_name::sign_bootstrap_complex_unit_with_lossy_bootstrap_key,
                                     op_name::sign_bootstrap_real_unit_with_lossy_bootstrap_key,
                                     op_name::sign_merge_bootstrap_unit_with_lossy_bootstrap_key};

    // raise also brings the input down to this level before SlotToCoeff, which rescales once per
    // stored matrix. The count of CoeffToSlot matrices therefore has to cover the SlotToCoeff
    // matrices of the same key as well.
    int stage_count() const { return static_cast<int>(key->coeff_to_slot_matrices().size()); }
    void check_keys(CKKSEngine& engine, std::string_view name) const {
        const int stages = stage_count();
        engine.check_key_level(name, rk, engine.key_level() - stages);
        engine.check_key_level(name, ck, engine.key_level() - stages);
        // One check covers the bundle; the small bootstrap key taken out of it later is not
        // checked on its own.
        engine.check_key_compatibility(name, key);
    }
    void move(CKKSEngine& engine, CudaData* first, CudaData* second = nullptr) const {
        if (second)
            engine.move_operands_to_device({first, second, rk, ck, key});
        else
            engine.move_operands_to_device({first, rk, ck, key});
    }
    SmallBootstrapKey* small_key() const { return key->small_bootstrap_key(); }
    UnitCiphertext* slot_to_coeff(CKKSEngine& engine, UnitCiphertext* d) const {
        return engine.slot_to_coeff_single_with_key(d, ck, key);
    }
    void sum_sparse_slots(CKKSEngine& engine, UnitCiphertext* r) const { engine.sum_sparse_slots(r, key); }
    UnitCiphertext* coeff_to_slot_real(CKKSEngine& engine, UnitCiphertext* r) const {
        return engine.coeff_to_slot_real_with_key(r, ck, key);
    }
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot(CKKSEngine& engine, UnitCiphertext* r) const {
        return engine.coeff_to_slot_with_key(r, ck, key);
    }
};

// The integer nearest to the base-prime scale ratio, halves away from zero.
int64_t lossy_weight(CKKSEngine& engine) {
    // A ratio of 31.6 gives w = 32. A slot m = 1 then comes out as 32 sin(2 pi / 32) / (2 pi),
    // about 0.9936 instead of 1. The loss grows with the cube of m and shrinks with the square of
    // w, so messages should stay small against w.
    return static_cast<int64_t>(std::llround(engine.core().base_prime_scale_ratio()));
}

// Level down to s, SlotToCoeff, (sign: times the lossy multiplier), the modulus raise and the
// sparse slot sum: the raised text whose coefficients carry the slots of x.
template <class Form>
Owned raise(CKKSEngine& engine, Variant variant, UnitCiphertext* x, const Form& form) {
    // Starting at exactly s leaves one level for each stage's rescale, so the transform uses them
    // up just before the raise. The text made here is a separate one that is deleted on return; x
    // stays with the caller.
    const Owned d(engine.level_down_unit(x, form.stage_count()));
    const Owned y(form.slot_to_coeff(engine, d.get()));
    // Stays empty for lossy, and the raise below then reads y directly. The factor has to go in
    // before the raise, because the slot function that follows is not linear and a later
    // multiplication could not replace it.
    Owned scaled;
    if (variant == Variant::sign)
        scaled.reset(engine.multiply_unit(y.get(), engine.core().lossy_bootstrap_multiplier()));
    Owned r(engine.mod_raise_core(scaled ? scaled.get() : y.get(), form.small_key(), false));
    const CKKSParameters& p = engine.parameters();
    // With all N / 2 slots in use there is nothing to sum: log_coeff_count 16 and log_slot_count
    // 15 skip the step, while 14 slots' bits run it. For a sparse packing the raise also fills
    // coefficients that the message does not use, and the sum, done in place on r, removes them.
    if (p.log_coeff_count() - 1 != p.log_slot_count()) form.sum_sparse_slots(engine, r.get());
    return r;
}

// The slot function of the variant on one real part: lossy's polynomial and four scaled
// double-angle steps (the integer factor comes later), or the sign polynomial with its four steps.
Owned slot_function(CKKSEngine& engine, Variant variant, UnitCiphertext* c, RelinearizationKey* rk) {
    // The sign value is a sine and not an exact step: a raised slot of 1/112 gives sin(pi / 2) = 1
    // and -1/112 gives -1, while slots nearer zero land in between.
    if (variant == Variant::sign) return Owned(engine.evaluate_sign_polynomial(c, rk));
    // Each double-angle step doubles the angle, so four of them multiply it by 16. The polynomial
    // has to follow the function only over a sixteenth of the final angle, which is what lets so
    // low a degree serve.
    const Owned p(engine.evaluate_lossy_polynomial(c, rk));
    return Owned(engine.scaled_double_angle_iterations(p.get(), rk, 4));
}

// Times w for lossy; sign has no final factor.
Owned finish(CKKSEngine& engine, Variant variant, Owned q) {
    // q is owned by this function, so returning it moves it without a copy. For lossy the old text
    // is freed once the product exists.
    if (variant == Variant::sign) return q;
    return Owned(engine.multiply_unit(q.get(), lossy_weight(engine)));
}

// The slot function on the real and imaginary parts of a raised text, through the complex CoeffToSlot.
template <class Form>
std::pair<Owned, Owned> refreshed_parts(CKKSEngine& engine, Variant variant, UnitCiphertext* r, const Form& form) {
    const auto parts = form.coeff_to_slot(engine, r);
    // Both raw pointers get an owner before the first slot function runs, so neither leaks if an
    // evaluation throws. They must stay alive through both evaluations.
    const Owned re(parts.first), im(parts.second);
    Owned qre = slot_function(engine, variant, re.get(), form.rk);
    Owned qim = slot_function(engine, variant, im.get(), form.rk);
    return {std::move(qre), std::move(qim)};
}

// Refreshes one unit and gives the caller a new text to delete; x is only read. Checks come first,
// then the move of all operands, then the computation. complex_message is the caller's statement
// about x: false adds the real-message requirement and takes the cheaper path with one slot
// function evaluation instead of two.
template <class Form>
UnitCiphertext* bootstrap_unit_of(CKKSEngine& engine, Variant variant, UnitCiphertext* x, const Form& form,
                                  bool complex_message) {
    OperationFrame frame(engine, Form::names.unit(variant, complex_message));
    check_texts(engine, frame.name(), {x}, !complex_message, form.stage_count());
    form.check_keys(engine, frame.name());
    form.move(engine, x);
    const Owned r = raise(engine, variant, x, form);
    if (!complex_message) {
        const Owned c(form.coeff_to_slot_real(engine, r.get()));
        return finish(engine, variant, slot_function(engine, variant, c.get(), form.rk)).release();
    }
    auto [qre, qim] = refreshed_parts(engine, variant, r.get(), form);
    // Declared outside the block so that the rotated imaginary part t is freed as soon as the sum
    // exists, before the last multiplication allocates its result.
    Owned u;
    {
        // Multiplies by i, so the sum below is qre + i qim: refreshed parts 0.3 and -0.2 become
        // the slot 0.3 - 0.2i again.
        const Owned t(engine.multiply_unit_imaginary_integer(qim.get(), 1));
        u.reset(engine.add_unit(qre.get(), t.get()));
    }
    // The factor is applied once to the joined text rather than to each part, which saves a
    // multiplication and gives the same value because the factor is linear.
    return finish(engine, variant, std::move(u)).release();
}

// No factor 1/2: the real and imaginary parts come straight from CoeffToSlot.
template <class Form>
std::pair<UnitCiphertext*, UnitCiphertext*> merge_unit_of(CKKSEngine& engine, Variant variant, UnitCiphertext* first,
                                                          UnitCiphertext* second, const Form& form) {
    OperationFrame frame(engine, Form::names.merge(variant));
    // Both inputs must be real. They are about to share one text as its real and imaginary parts,
    // and an imaginary part in either input would leak into the other's result.
    check_texts(engine, frame.name(), {first, second}, true, form.stage_count());
    form.check_keys(engine, frame.name());
    form.move(engine, first, second);
    Owned c;
    {
        const Owned t(engine.multiply_unit_imaginary_integer(second, 1));
        // Packs the pair as first + i second, so a single raise and a single CoeffToSlot serve two
        // texts. Slots 0.3 and -0.2 travel as 0.3 - 0.2i, and the real part later returns to the
        // first output, the imaginary part to the second.
        c.reset(engine.add_unit(first, t.get()));
    }
    const Owned r = raise(engine, variant, c.get(), form);
    auto [qre, qim] = refreshed_parts(engine, variant, r.get(), form);
    // Unlike the complex path, the parts are never joined again, so each needs its own final
    // factor. If the second call throws, b still owns the first result and frees it.
    Owned b = finish(engine, variant, std::move(qre));
    Owned e = finish(engine, variant, std::move(qim));
    // Each output now holds one real message. Clearing the bit lets a later bootstrap take the
    // real path for it.
    clear_complex(b.get());
    clear_complex(e.get());
    // Ownership is given up only here, after the last step that can fail. The caller deletes both
    // texts.
    return {b.release(), e.release()};
}

// The plain operation: each unit through the complex or the real member by its complex bit.
template <class Form>
Ciphertext* bootstrap_of(CKKSEngine& engine, Variant variant, std::string_view name, Ciphertext* ciphertext,
                         const Form& form) {
    OperationFrame frame(engine, name);
    check_texts(engine, frame.name(), {ciphertext}, false, form.stage_count());
    form.check_keys(engine, frame.name());
    // The whole text and the keys are moved once before the units are spread over the lanes. The
    // unit function repeats the checks and the move for its own unit because it is also a public
    // entry through the engine's unit members.
    form.move(engine, ciphertext);
    auto refreshed = on_lanes<UnitCiphertext>(engine.core(), *ciphertext, [&](UnitCiphertext* unit) {
        return bootstrap_unit_of(engine, variant, unit, form, is_complex(unit->flags()) != 0);
    });
    // Runs before the release so that refreshed still owns its units, and frees them, if finishing
    // throws.
    frame.finish();
    return refreshed.release();
}

// The two-text counterpart of bootstrap_of. Units are taken in pairs, one from each input, which
// is why the size requirement is checked before any pair is formed.
template <class Form>
std::pair<Ciphertext*, Ciphertext*> merge_of(CKKSEngine& engine, Variant variant, std::string_view name,
                                             Ciphertext* first, Ciphertext* second, const Form& form) {
    OperationFrame frame(engine, name);
    check_texts(engine, frame.name(), {first, second}, true, form.stage_count());
    form.check_keys(engine, frame.name());
    form.move(engine, first, second);
    // x collects the first member of every pair and y the second, so the outputs keep the order of
    // the inputs: x is the refreshed first text and y the refreshed second.
    auto [x, y] =
        pairs_on_lanes<UnitCiphertext>(engine.core(), *first, *second, [&](UnitCiphertext* a, UnitCiphertext* b) {
            return merge_unit_of(engine, variant, a, b, form);
        });
    frame.finish();
    return {x.release(), y.release()};
}

// CoeffToSlot's stages, then c + conj(c), flagged real.
UnitCiphertext* real_part(CKKSEngine& engine, Owned c, ConjugationKey* conjugation_key) {
    const Owned cj(engine.conjugate(c.get(), conjugation_key));
    // The sum is twice the real part: a slot 3 + 4i plus 3 - 4i gives 6. No halving follows, so
    // the value entering the slot function already includes this factor of two.
    Owned result(engine.add_unit(c.get(), cj.get()));
    clear_complex(result.get());
    return result.release();
}

}  // namespace

// ---- Transforms ----

UnitCiphertext* CKKSEngine::slot_to_coeff_single(UnitCiphertext* ciphertext, ConjugationKey*, RotationKey* rotation_key,
                                                 int stage_count) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    // The diagonals and strides are two views of one factorisation, matched stage by stage, so
    // both must be built from the same slot count and stage count. They are worked out on each
    // call here, while the lossy-key form reads finished matrices from the key.
    const auto stages = slot_to_coeff_stage_diagonals(n, log_n, stage_count, 1.0);
    const auto strides = slot_to_coeff_stage_strides(n, log_n, stage_count);
    return apply_stage_matrices(ciphertext, stages, strides, rotation_key);
}

UnitCiphertext* CKKSEngine::coeff_to_slot_real(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                               RotationKey* rotation_key, int stage_count) {
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    // The 1.0 scales the whole transform. The result is the argument of a sine, so a different
    // value here would change the function computed and could not be corrected by a factor
    // afterwards.
    const auto stages = coeff_to_slot_stage_diagonals(n, log_n, stage_count, 1.0);
    const auto strides = coeff_to_slot_stage_strides(n, log_n, stage_count);
    // Taken into an owner at once; real_part then receives it by move and frees it even if the
    // conjugation throws.
    Owned cur(apply_stage_matrices(ciphertext, stages, strides, rotation_key));
    return real_part(*this, std::move(cur), conjugation_key);
}

UnitCiphertext* CKKSEngine::slot_to_coeff_single_with_key(UnitCiphertext* ciphertext, ConjugationKey*,
                                                          LossyBootstrapKey* bootstrap_key) {
    // Empty marks the first round, in which the input itself is read and stays untouched. Later
    // rounds read the previous result, which reset deletes only after the next one has been made.
    Owned cur;
    for (PlainMatrix* matrix : bootstrap_key->slot_to_coeff_matrices()) {
        // The rescale comes before each matrix, so s matrices take s rescales and none follows the
        // last product in this loop.
        const Owned r(rescale_unit(cur ? cur.get() : ciphertext));
        cur.reset(apply_stored_stage_matrix(r.get(), bootstrap_key, matrix));
    }
    // Gives the caller the last product, or null if the key holds no SlotToCoeff matrices.
    return cur.release();
}

UnitCiphertext* CKKSEngine::coeff_to_slot_real_with_key(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                                        LossyBootstrapKey* bootstrap_key) {
    Owned cur;
    // The matrices are factors of one transform and do not commute, so they have to be applied in
    // the order the key stores them.
    for (PlainMatrix* matrix : bootstrap_key->coeff_to_slot_matrices()) {
        const Owned r(rescale_unit(cur ? cur.get() : ciphertext));
        cur.reset(apply_stored_stage_matrix(r.get(), bootstrap_key, matrix));
    }
    return real_part(*this, std::move(cur), conjugation_key);
}

// ---- Unit members ----

UnitCiphertext* CKKSEngine::lossy_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                 ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                                 SmallBootstrapKey* small_bootstrap_key, int stage_count,
                                                 bool complex_message) {
    // The form is a temporary that lives until the whole call has returned, so the templates may
    // hold it by reference.
    return bootstrap_unit_of(
        *this, Variant::lossy, ciphertext,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count},
        complex_message);
}

UnitCiphertext* CKKSEngine::sign_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                                SmallBootstrapKey* small_bootstrap_key, int stage_count,
                                                bool complex_message) {
    return bootstrap_unit_of(
        *this, Variant::sign, ciphertext,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count},
        complex_message);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::lossy_merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
    int stage_count) {
    return merge_unit_of(
        *this, Variant::lossy, first, second,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::sign_merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
    int stage_count) {
    // The first result belongs to the first input and the second to the second; both are new texts
    // for the caller to delete.
    return merge_unit_of(
        *this, Variant::sign, first, second,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

// ---- Operations ----

Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                        SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return bootstrap_of(
        *this, Variant::lossy, op_name::lossy_bootstrap_with_rotation_key, ciphertext,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                       ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                       SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return bootstrap_of(
        *this, Variant::sign, op_name::sign_bootstrap_with_rotation_key, ciphertext,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(
    Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
    RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return merge_of(
        *this, Variant::lossy, op_name::lossy_merge_bootstrap_with_rotation_key, first, second,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(
    Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
    RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    return merge_of(
        *this, Variant::sign, op_name::sign_merge_bootstrap_with_rotation_key, first, second,
        RotationKeyForm{relinearization_key, conjugation_key, rotation_key, small_bootstrap_key, stage_count});
}

// ---- With a lossy bootstrap key ----

UnitCiphertext* CKKSEngine::lossy_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                 ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key,
                                                 bool complex_message) {
    // No stage count is taken, since it follows from the key. A caller with a key of other stages
    // changes the required input level without changing this call.
    return bootstrap_unit_of(*this, Variant::lossy, ciphertext,
                             LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key}, complex_message);
}

UnitCiphertext* CKKSEngine::sign_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key,
                                                bool complex_message) {
    return bootstrap_unit_of(*this, Variant::sign, ciphertext,
                             LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key}, complex_message);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::lossy_merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) {
    return merge_unit_of(*this, Variant::lossy, first, second,
                         LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key});
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::sign_merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) {
    return merge_unit_of(*this, Variant::sign, first, second,
                         LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key});
}

Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) {
    // Both key forms run the same template, so this differs from the rotation-key overload only in
    // the reported name, the source of the matrices and the keys that are checked.
    return bootstrap_of(*this, Variant::lossy, op_name::lossy_bootstrap_with_lossy_bootstrap_key, ciphertext,
                        LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key});
}

Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                       ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) {
    return bootstrap_of(*this, Variant::sign, op_name::sign_bootstrap_with_lossy_bootstrap_key, ciphertext,
                        LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                      RelinearizationKey* relinearization_key,
                                                                      ConjugationKey* conjugation_key,
                                                                      LossyBootstrapKey* bootstrap_key) {
    return merge_of(*this, Variant::lossy, op_name::lossy_merge_bootstrap_with_lossy_bootstrap_key, first, second,
                    LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key});
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                     RelinearizationKey* relinearization_key,
                                                                     ConjugationKey* conjugation_key,
                                                                     LossyBootstrapKey* bootstrap_key) {
    // As in the other merges, exchanging first and second only exchanges the two outputs' roles as
    // real and imaginary part of the packed text.
    return merge_of(*this, Variant::sign, op_name::sign_merge_bootstrap_with_lossy_bootstrap_key, first, second,
                    LossyKeyForm{relinearization_key, conjugation_key, bootstrap_key});
}

}  // namespace ostrel::fhe
