// Regular bootstrapping with a rotation key and its shared pieces: the small bootstrap key, the
// modulus raise, the sparse slot sum and modular reduction (a cosine polynomial over Chebyshev
// terms, three scaled double-angle steps, 28 x minus the result). Each step is one of the engine's
// unit operations; every intermediate is owned until it is deleted, so a nested operation that
// throws leaves nothing behind.
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/bootstrap_steps.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

// The sparse secret of a small bootstrap key: its words are overwritten with zeros before it is
// freed, on every way out, so the pooled buffer that held them never hands a secret to a later
// object.
class SparseSecret {
public:
    // Takes ownership of the key but only refers to the core, which must outlive this object
    // because clear() needs it to zero the words.
    SparseSecret(CKKSEngineCore& core, SecretKey* key) : core_(core), key_(key) {}
    SparseSecret(const SparseSecret&) = delete;
    SparseSecret& operator=(const SparseSecret&) = delete;
    ~SparseSecret() { clear(); }

    // Valid only until clear(): after that the pointer is null and must not be dereferenced.
    SecretKey& operator*() const { return *key_; }
    SecretKey* get() const { return key_.get(); }

    // Zeroes and frees the key. Should zeroing fail (a device error), the key is still freed.
    void clear() noexcept {
        // Makes a second call harmless, so the destructor does nothing after an explicit clear().
        if (!key_) return;
        try {
            // The row count follows the key's own moduli, so the fill covers each polynomial of
            // the key in full and not just the rows of some lower level.
            const int32_t rows = core_.parameters().chain_count(key_->moduli_id(), true);
            for (int i = 0; i < key_->polynomial_count(); ++i) core_.zero_fill(core_.view(*key_, i), rows, 0);
            // The fill is completed before reset() below gives the buffer back; otherwise the
            // memory could be handed on while zeros are still being written. The catch is needed
            // because clear() is noexcept and also runs from the destructor, where a thrown error
            // would end the program.
            core_.finish_operation();
        } catch (...) {}
        key_.reset();
    }

private:
    CKKSEngineCore& core_;
    std::unique_ptr<SecretKey> key_;
};

// Copies one table row into a vector for weighted_sum_unit. N is deduced from the array, so the
// number of weights always equals the row length.
template <size_t N>
std::vector<double> row_of(const double (&row)[N]) {
    return std::vector<double>(row, row + N);
}

// (giant + WS(rows[0])) x WS(rows[1]) + WS(rows[2]), relinearized when a key is given.
template <size_t N>
UnitCiphertext* giant_block_of(CKKSEngine& engine, const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                               RelinearizationKey* relinearization_key, const double (&rows)[3][N]) {
    Owned a;
    {
        const Owned w0(engine.weighted_sum_unit(babies, row_of(rows[0])));
        a.reset(engine.add_unit(giant, w0.get()));
    }
    Owned p;
    {
        const Owned w1(engine.weighted_sum_unit(babies, row_of(rows[1])));
        p.reset(relinearization_key ? engine.multiply_unit_then_relinearize(a.get(), w1.get(), relinearization_key)
                                    : engine.multiply_unit(a.get(), w1.get()));
    }
    // The sum is no longer needed once the product exists, so it is freed before the last weighted
    // sum takes memory. The inner scopes do the same for w0 and w1.
    a.reset();
    const Owned w2(engine.weighted_sum_unit(babies, row_of(rows[2])));
    return engine.add_unit(p.get(), w2.get());
}

// relinearize((WS(V) + T_4d) x giant_block_relinearized(T_2d, A) + giant_block(T_2d, C) - T_7d) over
// the baby-step giant-step Chebyshev terms of degree d (the row length minus one).
template <class Tables>
UnitCiphertext* chebyshev_slot_polynomial(CKKSEngine& engine, UnitCiphertext* ciphertext,
                                          RelinearizationKey* relinearization_key, const Tables& tables) {
    // The degree comes from the table type: rows of 8 weights give 7, rows of 5 give 4. By the
    // formula above, degree 7 uses T_14 and T_28 as giants and T_49 as the top term; degree 4 uses
    // T_8, T_16 and T_28.
    constexpr int degree = static_cast<int>(std::extent_v<decltype(tables.v)>) - 1;
    BabyGiantChebyshevBasis basis =
        engine.make_baby_giant_chebyshev_basis_unit(ciphertext, degree, relinearization_key);
    // These are borrowed pointers into the basis, which must stay alive until the last block has
    // been computed.
    std::vector<UnitCiphertext*> babies;
    for (const auto& baby : basis.babies) babies.push_back(baby.get());
    UnitCiphertext* small_giant = basis.giants[0].get();
    UnitCiphertext* large_giant = basis.giants[1].get();
    Owned u;
    {
        const Owned u0(engine.weighted_sum_unit(babies, row_of(tables.v)));
        u.reset(engine.add_unit(u0.get(), large_giant));
    }
    Owned p;
    {
        // This block is relinearized at once because it goes into another multiplication. The
        // block g further down is only added, so it can stay in its larger form.
        const Owned f(engine.giant_block_relinearized(babies, small_giant, relinearization_key, tables.a));
        p.reset(engine.multiply_unit(u.get(), f.get()));
    }
    u.reset();
    const Owned g(engine.giant_block(babies, small_giant, tables.c));
    const Owned s(engine.add_unit(p.get(), g.get()));
    engine.subtract_unit_inplace(s.get(), basis.top_term.get());
    // One relinearization serves both unrelinearized products, p and the one inside g, because
    // they are summed first. Doing it per product would cost an extra key switch.
    return engine.relinearize_unit(s.get(), relinearization_key);
}

// The keys the regular bootstrap takes.
struct RegularBootstrapKeys {
    RelinearizationKey* relinearization = nullptr;
    ConjugationKey* conjugation = nullptr;
    RotationKey* rotation = nullptr;
    SmallBootstrapKey* small = nullptr;
};

// The checks of the regular bootstrap, in order, for a unit or a whole ciphertext.
template <class Text>
void check_bootstrap_inputs(CKKSEngine& engine, std::string_view name, Text* text, const RegularBootstrapKeys& keys,
                            int stage_count) {
    RelinearizationKey* rk = keys.relinearization;
    ConjugationKey* ck = keys.conjugation;
    RotationKey* rot = keys.rotation;
    SmallBootstrapKey* sbk = keys.small;
    // The order of these checks decides which error a caller with several wrong inputs sees first.
    // Support for the operation as a whole comes before any look at the text or the keys.
    engine.check_bootstrap_support(name, true, true, true);
    engine.check_requirements(name, text, {R::two_polynomials, R::coefficient_form});
    const int top = engine.key_level();
    // The relinearization and conjugation keys are asked for stage_count levels below the top, the
    // rotation key at the top itself. With a top level of 20 and 3 stages that means 17, 17 and
    // 20. The small bootstrap key is checked for compatibility only.
    engine.check_key_level(name, rk, top - stage_count);
    engine.check_key_level(name, ck, top - stage_count);
    engine.check_key_level(name, rot, top);
    engine.check_key_compatibility(name, sbk);
    engine.check_stage_count(name, stage_count, 0);
}

}  // namespace

// ---- Keys ----

SmallBootstrapKey* CKKSEngine::create_small_bootstrap_key(SecretKey* secret_key) {
    OperationFrame frame(*this, op_name::create_small_bootstrap_key);
    check_bootstrap_support(frame.name(), true, true, true);
    check_key_compatibility(frame.name(), secret_key);
    check_keys_reach_level(frame.name(), {secret_key}, key_level());
    move_operands_to_device({secret_key});
    SparseSecret sparse(core(), create_sparse_secret_key());
    // The two keys sit at opposite ends of the modulus chain. The switch to the sparse secret
    // happens before the modulus is raised, so level 0 is enough; the switch back happens on the
    // raised text and needs the full key level.
    auto to = core().create_key_switching_key(*secret_key, *sparse, 0);
    auto from = core().create_key_switching_key(*sparse, *secret_key, key_level());
    frame.end();
    // Wipes the secret as soon as both switching keys exist, without waiting for the end of the
    // scope. Should an earlier step throw, the destructor does it instead.
    sparse.clear();
    // The two parts are released only after the SmallBootstrapKey has been built, so if its
    // construction throws they are still freed here.
    auto key = std::make_unique<SmallBootstrapKey>(to.get(), from.get());
    to.release();
    from.release();
    return key.release();
}

// ---- Modulus raise ----

UnitCiphertext* CKKSEngine::mod_raise_core(UnitCiphertext* ciphertext, SmallBootstrapKey* small_bootstrap_key,
                                           bool keep) {
    // Runs the raise in a fixed order: optional scaling, rescale, switch to the sparse secret,
    // raise the modulus, switch back. The middle step must see a text under the sparse secret, so
    // the raise cannot move ahead of the first switch or behind the second.
    move_operands_to_device({ciphertext, small_bootstrap_key});
    const bool deferred = parameters().deferred_rescale();
    Owned scaled;
    if (parameters().extended_bootstrap()) scaled.reset(multiply_unit(ciphertext, CKKSEngineCore::mod_raise_factor()));
    UnitCiphertext* x1 = scaled ? scaled.get() : ciphertext;
    UnitCiphertext* a = rescale_core(x1, keep);
    // With keep set, rescale_core has already been told to keep its result, so this function must
    // not free it. Without keep, this holder frees it at return.
    Owned a_owned(keep ? nullptr : a);
    auto b = core().scratch(core().switch_key(*a, *small_bootstrap_key->to_sparse_key()));
    auto c = core().scratch(core().raise_modulus(*b));
    auto d = core().scratch(core().switch_key(*c, *small_bootstrap_key->from_sparse_key()));
    Owned result;
    if (deferred) {
        core().finish_operation();
        // The deferred path hands the second switch's output back as the result and leaves d
        // empty. The other path makes a new text by multiplication and d still holds the switched
        // one.
        result = d.take();
    } else {
        result.reset(multiply_unit(d.get(), core().slot_scale_multiplier()));
    }
    // With keep set, the intermediates pass to the engine as temporaries of the running operation
    // instead of being freed at return. The test on d is needed because the deferred path has
    // already taken its text as the result.
    if (keep) {
        if (scaled) keep_temporary(scaled.release());
        keep_temporary(b.take().release());
        keep_temporary(c.take().release());
        if (d) keep_temporary(d.take().release());
    }
    return result.release();
}

Ciphertext* CKKSEngine::mod_raise(Ciphertext* ciphertext, SmallBootstrapKey* small_bootstrap_key) {
    OperationFrame frame(*this, op_name::mod_raise_with_small_bootstrap_key);
    check_bootstrap_support(frame.name(), true, true, true);
    check_requirements(frame.name(), ciphertext, {R::two_polynomials, R::coefficient_form});
    check_key_compatibility(frame.name(), small_bootstrap_key);
    move_operands_to_device({ciphertext, small_bootstrap_key});
    // Brings the text down to level 0 first, the level for which the key to the sparse secret is
    // made. The lowered copy is owned here, so it outlives the work on all its units.
    const std::unique_ptr<Ciphertext> z(level_down(ciphertext, 0));
    // Each unit runs with keep set, so its temporaries last until frame.finish() below, which
    // comes before the result is released to the caller.
    auto raised = on_lanes<UnitCiphertext>(
        core(), *z, [&](UnitCiphertext* unit) { return mod_raise_core(unit, small_bootstrap_key, true); });
    frame.finish();
    return raised.release();
}

// Adds rotated copies by doubling, in place. With 65536 coefficients and 8192 slots, half is 32768
// and the passes rotate by 8192 and 16384: the first gives rotations 0 and 8192, the second adds
// that sum shifted by 16384, so four rotations are summed with two key uses. With slot_count()
// equal to half, the loop does not run and the text is unchanged.
void CKKSEngine::sum_sparse_slots(UnitCiphertext* ciphertext, RotationKey* rotation_key) {
    const int64_t half = parameters().coeff_count() / 2;
    for (int64_t d = slot_count(); d < half; d *= 2) {
        const Owned r(rotate_by_fixed_keys(ciphertext, rotation_key, static_cast<int>(d), false));
        add_unit_inplace(ciphertext, r.get());
    }
}

// ---- Modular reduction ----

UnitCiphertext* CKKSEngine::scaled_double_angle_iterations(UnitCiphertext* ciphertext,
                                                           RelinearizationKey* relinearization_key, int steps) {
    // With no steps the input itself comes back, not a copy. A caller that owns the input must not
    // take ownership of the return value as well; with one step or more it is a new text.
    if (steps <= 0) return ciphertext;
    constexpr double kTwoPi = 6.283185307179586;
    Owned y;
    for (int i = 1; i <= steps; ++i) {
        const Owned s(square_unit_then_relinearize(y ? y.get() : ciphertext, relinearization_key));
        add_unit_inplace(s.get(), s.get());
        // Each step computes 2y² - c, where c is the square of the previous step's c, so the scale
        // carried by the cosine squares along with it. For 3 steps c is about 0.632, 0.399 and
        // 0.159, that is 2π to the powers -1/4, -1/2 and -1. An input of (2π)^(-1/8) cos t
        // therefore ends as cos(8t) / 2π. The step count and the input's scale must change
        // together.
        y.reset(add_unit(s.get(), -std::pow(kTwoPi, -std::pow(2.0, i - steps))));
    }
    return y.release();
}

// The unscaled form: each step is 2y² - 1, which turns cos t into cos 2t. Starting from 0.9, one
// step gives 0.62 and the next about -0.231. As in the scaled form, zero steps return the input
// itself.
UnitCiphertext* CKKSEngine::double_angle_iterations(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                    int steps) {
    if (steps <= 0) return ciphertext;
    Owned y;
    for (int i = 1; i <= steps; ++i) {
        const Owned s(square_unit_then_relinearize(y ? y.get() : ciphertext, relinearization_key));
        add_unit_inplace(s.get(), s.get());
        y.reset(add_unit(s.get(), -1.0));
    }
    return y.release();
}

// The relinearized and plain blocks share one template and differ only in whether a key is passed.
// The overloads exist for row lengths 8 and 5, which match Chebyshev degrees 7 and 4.
UnitCiphertext* CKKSEngine::giant_block_relinearized(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                                     RelinearizationKey* relinearization_key,
                                                     const double (&rows)[3][8]) {
    return giant_block_of(*this, babies, giant, relinearization_key, rows);
}

UnitCiphertext* CKKSEngine::giant_block_relinearized(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                                     RelinearizationKey* relinearization_key,
                                                     const double (&rows)[3][5]) {
    return giant_block_of(*this, babies, giant, relinearization_key, rows);
}

UnitCiphertext* CKKSEngine::giant_block(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                        const double (&rows)[3][8]) {
    return giant_block_of(*this, babies, giant, nullptr, rows);
}

UnitCiphertext* CKKSEngine::giant_block(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                        const double (&rows)[3][5]) {
    return giant_block_of(*this, babies, giant, nullptr, rows);
}

UnitCiphertext* CKKSEngine::evaluate_cosine_polynomial(UnitCiphertext* ciphertext,
                                                       RelinearizationKey* relinearization_key) {
    return chebyshev_slot_polynomial(*this, ciphertext, relinearization_key, cosine_polynomial_tables());
}

UnitCiphertext* CKKSEngine::evaluate_lossy_polynomial(UnitCiphertext* ciphertext,
                                                      RelinearizationKey* relinearization_key) {
    return chebyshev_slot_polynomial(*this, ciphertext, relinearization_key, lossy_polynomial_tables());
}

UnitCiphertext* CKKSEngine::evaluate_sign_polynomial(UnitCiphertext* ciphertext,
                                                     RelinearizationKey* relinearization_key) {
    const Owned p(chebyshev_slot_polynomial(*this, ciphertext, relinearization_key, sign_polynomial_tables()));
    // Four doublings take cos t to cos 16t. The count must stay above zero here: p is freed on
    // return, and zero steps would hand back p itself.
    return double_angle_iterations(p.get(), relinearization_key, 4);
}

UnitCiphertext* CKKSEngine::modular_reduction(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key) {
    Owned y;
    {
        const Owned p(evaluate_cosine_polynomial(ciphertext, relinearization_key));
        // Three steps return a new text, so p can be freed at the end of this scope while y lives
        // on.
        y.reset(scaled_double_angle_iterations(p.get(), relinearization_key, 3));
    }
    const Owned w(multiply_unit(ciphertext, int64_t{28}));
    return subtract_unit(w.get(), y.get());
}

// ---- Bootstrap ----

UnitCiphertext* CKKSEngine::bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                           ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                           SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    OperationFrame frame(*this, op_name::bootstrap_unit_with_rotation_key);
    check_bootstrap_inputs(*this, frame.name(), ciphertext,
                           {.relinearization = relinearization_key,
                            .conjugation = conjugation_key,
                            .rotation = rotation_key,
                            .small = small_bootstrap_key},
                           stage_count);
    move_operands_to_device({ciphertext, relinearization_key, conjugation_key, rotation_key, small_bootstrap_key});
    // Read before the refresh, since the result's own flags say nothing certain about whether the
    // input was complex.
    const bool complex = is_complex(ciphertext->flags()) != 0;
    const bool deferred = parameters().deferred_rescale();
    // Shared by the two conversion steps: coeff_to_slot_owing receives its address and
    // slot_to_coeff_owed its value. The lambdas capture by reference, so the second sees what the
    // first stored, provided refresh runs them in that order.
    int owed = 0;
    Owned t = bootstrap_steps::refresh(
        *this, ciphertext, small_bootstrap_key, relinearization_key, core().mod_raise_scale_ratio(),
        [&](UnitCiphertext* r) { sum_sparse_slots(r, rotation_key); },
        [&](UnitCiphertext* r) { return coeff_to_slot_owing(r, conjugation_key, rotation_key, stage_count, &owed); },
        [&](UnitCiphertext* re, UnitCiphertext* im) {
            return slot_to_coeff_owed(re, im, rotation_key, stage_count, false, owed);
        });
    if (deferred) t.reset(multiply_unit(t.get(), 1.0 / static_cast<double>(CKKSEngineCore::mod_raise_factor())));
    // A real input must come back marked as real. Only the complex bit is cleared; the other flags
    // of the refreshed text stay as they are.
    if (!complex) t->set_flags(flags_and(t->flags(), flags_not(data_flag::complex)));
    return t.release();
}

Ciphertext* CKKSEngine::bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                  ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                  SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    OperationFrame frame(*this, op_name::bootstrap_with_rotation_key);
    // The whole text and its keys are checked here before any unit is worked on. bootstrap_unit
    // then repeats the checks for each unit under its own operation name.
    check_bootstrap_inputs(*this, frame.name(), ciphertext,
                           {.relinearization = relinearization_key,
                            .conjugation = conjugation_key,
                            .rotation = rotation_key,
                            .small = small_bootstrap_key},
                           stage_count);
    move_operands_to_device({ciphertext, relinearization_key, conjugation_key, rotation_key, small_bootstrap_key});
    // The refreshed units stay owned by the gathered result until finish() has succeeded, so an
    // error in one unit or in the ending does not leak the others.
    auto refreshed = on_lanes<UnitCiphertext>(core(), *ciphertext, [&](UnitCiphertext* unit) {
        return bootstrap_unit(unit, relinearization_key, conjugation_key, rotation_key, small_bootstrap_key,
                              stage_count);
    });
    frame.finish();
    return refreshed.release();
}

}  // namespace ostrel::fhe
