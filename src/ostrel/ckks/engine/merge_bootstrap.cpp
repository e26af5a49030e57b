// Merge bootstrapping with a rotation key: two real messages packed as c1 + i c2, refreshed by one
// regular bootstrap whose SlotToCoeff and final factors are halved, and split again into
// u + conj(u) and -i (u - conj(u)). Both inputs must be real: a complex one would leak its imaginary
// part into the other result, so it is refused. Every intermediate is owned until it is deleted, and
// the results of the unit pairs already refreshed are freed when a later pair fails.
#include <memory>
#include <utility>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

template <class Text>
void check_merge_bootstrap_inputs(CKKSEngine& engine, std::string_view name, Text* first, Text* second,
                                  RelinearizationKey* rk, ConjugationKey* ck, RotationKey* rot, SmallBootstrapKey* sbk,
                                  int stage_count) {
    engine.check_bootstrap_support(name, true, true, true);
    engine.check_requirements(name, {first, second},
                              {R::two_polynomials, R::coefficient_form, R::real_message, R::same_size});
    const int top = engine.key_level();
    engine.check_key_level(name, rk, top - stage_count);
    engine.check_key_level(name, ck, top - stage_count);
    engine.check_key_level(name, rot, top);
    engine.check_key_compatibility(name, sbk);
    engine.check_stage_count(name, stage_count, 0);
}

}  // namespace

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::merge_bootstrap_unit(
    UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
    ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
    int stage_count) {
    OperationFrame frame(*this, op_name::merge_bootstrap_unit_with_rotation_key);
    check_merge_bootstrap_inputs(*this, frame.name(), first, second, relinearization_key, conjugation_key, rotation_key,
                                 small_bootstrap_key, stage_count);
    move_operands_to_device({first, second, relinearization_key, conjugation_key, rotation_key, small_bootstrap_key});
    const bool deferred = parameters().deferred_rescale();
    Owned c;
    {
        const Owned t(multiply_unit_imaginary_integer(second, 1));
        c.reset(add_unit(first, t.get()));
    }
    Owned c0(level_down_unit(c.get(), 0));
    const Owned r(mod_raise_core(c0.get(), small_bootstrap_key, false));
    if (parameters().log_coeff_count() - 1 != parameters().log_slot_count()) sum_sparse_slots(r.get(), rotation_key);
    Owned y;
    {
        const auto parts = deferred ? coeff_to_slot_deferred(r.get(), conjugation_key, rotation_key, stage_count)
                                    : coeff_to_slot(r.get(), conjugation_key, rotation_key, stage_count);
        const Owned re(parts.first);
        const Owned im(parts.second);
        const Owned mre(modular_reduction(re.get(), relinearization_key));
        const Owned mim(modular_reduction(im.get(), relinearization_key));
        y.reset(slot_to_coeff(mre.get(), mim.get(), conjugation_key, rotation_key, stage_count, true));
    }
    c0.reset();
    Owned u;
    {
        const Owned o(level_down_unit(r.get(), y->level() + 1));
        u.reset(multiply_unit(o.get(), 0.5 * core().mod_raise_scale_ratio()));
    }
    subtract_unit_inplace(u.get(), y.get());
    y.reset();
    if (deferred) u.reset(multiply_unit(u.get(), 1.0 / static_cast<double>(CKKSEngineCore::mod_raise_factor())));
    // u carries (m1 + i m2) / 2: u + conj(u) = m1 and -i (u - conj(u)) = m2.
    const Owned cj(conjugate(u.get(), conjugation_key));
    Owned b(add_unit(u.get(), cj.get()));
    Owned e;
    {
        const Owned a(subtract_unit(u.get(), cj.get()));
        e.reset(multiply_unit_imaginary_integer(a.get(), -1));
    }
    b->set_flags(flags_and(b->flags(), flags_not(data_flag::complex)));
    e->set_flags(flags_and(e->flags(), flags_not(data_flag::complex)));
    return {b.release(), e.release()};
}

std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(
    Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
    RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) {
    OperationFrame frame(*this, op_name::merge_bootstrap_with_rotation_key);
    check_merge_bootstrap_inputs(*this, frame.name(), first, second, relinearization_key, conjugation_key, rotation_key,
                                 small_bootstrap_key, stage_count);
    move_operands_to_device({first, second, relinearization_key, conjugation_key, rotation_key, small_bootstrap_key});
    UnitList<UnitCiphertext> firsts, seconds;
    core().join_lanes();
    const auto& a = first->units();
    const auto& b = second->units();
    for (size_t k = 0; k < a.size(); ++k) {
        const auto pair = merge_bootstrap_unit(a[k], b[k], relinearization_key, conjugation_key, rotation_key,
                                               small_bootstrap_key, stage_count);
        Owned x(pair.first), y(pair.second);
        firsts.add(std::move(x));
        seconds.add(std::move(y));
        core().next_lane();
    }
    frame.finish();
    auto refreshed_first = firsts.gather();
    auto refreshed_second = seconds.gather();
    return {refreshed_first.release(), refreshed_second.release()};
}

}  // namespace ostrel::fhe
