// Composite keys made from a secret key: the matrix multiplication key, a rotation context (fixed
// rotation key and permutation table) for every baby and giant step of the matrix product; and the
// stored bootstrap keys, a context for every rotation of their transforms and slot sum, their
// encoded stage matrices and a small bootstrap key. Every part stays owned here until the key takes
// it over, so a creation that fails part-way frees what it made.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

namespace {

// Contexts made for a key under construction, freed unless the key took them over.
class PendingContexts {
public:
    // The core is held by reference and used again in the destructor, so it has to outlive this
    // object.
    explicit PendingContexts(CKKSEngineCore& core) : core_(core) {}
    // The list holds raw pointers that the destructor frees; a copy would free them a second time.
    PendingContexts(const PendingContexts&) = delete;
    PendingContexts& operator=(const PendingContexts&) = delete;
    // Deletes each key and hands each table back to the core. The destructor may run while another
    // exception unwinds, so an exception from `release` is swallowed and the loop goes on to the
    // next context.
    ~PendingContexts() {
        for (RotationContext& context : list) {
            delete context.key;
            try {
                core_.release(std::unique_ptr<PermutationParameters2D>(context.permutation));
            } catch (...) {}
        }
    }
    // Clearing drops the raw pointers without freeing what they point to, which leaves the
    // destructor nothing to do.
    void disown() noexcept { list.clear(); }

    std::vector<RotationContext> list;

private:
    CKKSEngineCore& core_;
};

// Borrowed pointers in the same order; the matrices still belong to the argument, which must stay
// alive while the result is used.
StageMatrices pointers_of(const OwnedStageMatrices& matrices) {
    StageMatrices out;
    for (const auto& matrix : matrices) out.push_back(matrix.get());
    return out;
}

// What sets the three stored keys apart. The callers fill it by position, so swapping two of the
// bool fields would still compile and silently change the keys.
struct StoredKeyRecipe {
    bool allow_21_24;
    bool allow_22_27_28;
    bool lossy_levels;
    double slot_to_coeff_factor;
    // Applies to the coefficient-to-slot rotations only; the slot-to-coefficient ones are always
    // made narrow.
    bool wide_coeff_to_slot;
};

// Checks the arguments, encodes both transforms, makes a context for each distinct rotation, then
// the small key, and at last joins the parts. The caller owns the returned key.
template <class Key>
Key* create_stored_key(CKKSEngine& engine, std::string_view name, SecretKey* secret_key, int stage_count,
                       const std::string& size_word, const StoredKeyRecipe& recipe) {
    OperationFrame frame(engine, name);
    engine.check_bootstrap_support(frame.name(), true, recipe.allow_21_24, recipe.allow_22_27_28);
    engine.check_key_compatibility(frame.name(), secret_key);
    engine.check_keys_reach_level(frame.name(), {secret_key}, engine.key_level());
    const int size = engine.parse_size(frame.name(), size_word);
    // Needs the parsed size, so it cannot move ahead of `parse_size`.
    engine.check_stage_count(frame.name(), stage_count, size);
    engine.move_operands_to_device({secret_key});
    CKKSEngineCore& core = engine.core();

    const std::vector<int> slot_sum = engine.slot_sum_deltas();
    const auto [first_level, second_level] =
        recipe.lossy_levels ? engine.lossy_bootstrap_key_levels(stage_count) : engine.bootstrap_key_levels(stage_count);
    OwnedStageMatrices coeff_to_slot =
        engine.encode_coeff_to_slot_matrices(stage_count, size, first_level, core.deferred_rescale_correction());
    OwnedStageMatrices slot_to_coeff =
        engine.encode_slot_to_coeff_matrices(stage_count, size, second_level, recipe.slot_to_coeff_factor);

    PendingContexts contexts(core);
    // Shared by all the calls below, so the first request for a rotation settles its level. If the
    // slot sum uses delta 4, that key is made at `key_level()`, and a matrix that also rotates by
    // 4 adds nothing. Reordering the calls would change the levels of shared rotations.
    std::set<int> done;
    engine.add_rotation_contexts(secret_key, slot_sum, engine.key_level(), done, contexts.list, true);
    for (const OwnedStageMatrices* list : {&coeff_to_slot, &slot_to_coeff}) {
        // The list is recognised by its address.
        const bool wide = list == &coeff_to_slot && recipe.wide_coeff_to_slot;
        for (const auto& matrix : *list) {
            engine.add_rotation_contexts(secret_key, matrix->baby_rotations(), matrix->level(), done, contexts.list,
                                         wide);
            engine.add_rotation_contexts(secret_key, matrix->giant_rotations(), matrix->level(), done, contexts.list,
                                         wide);
        }
    }
    std::unique_ptr<SmallBootstrapKey> small(engine.create_small_bootstrap_key(secret_key));

    // The constructor gets raw pointers while the locals still own the parts, so a throw here
    // frees everything once. After it returns, both sides hold the same pointers until the
    // releases below; nothing that can throw may come between.
    auto key = std::make_unique<Key>(stage_count, size, contexts.list, pointers_of(coeff_to_slot),
                                     pointers_of(slot_to_coeff), small.get());
    contexts.disown();
    for (auto& matrix : coeff_to_slot) matrix.release();
    for (auto& matrix : slot_to_coeff) matrix.release();
    small.release();
    frame.end();
    return key.release();
}

}  // namespace

// Appends a context for each new delta; `done` and `contexts` carry over from call to call.
void CKKSEngine::add_rotation_contexts(SecretKey* secret_key, const std::vector<int>& deltas, int base_level,
                                       std::set<int>& done, std::vector<RotationContext>& contexts, bool wide) {
    for (int delta : deltas) {
        // A rotation by zero moves nothing and needs no key; a delta seen before already has its
        // context.
        if (delta == 0 || done.count(delta) != 0) continue;
        // Room is made before anything is created, so the `push_back` below cannot reallocate and
        // throw once the pointers are released. An empty vector asks for 8 places, a full one of 8
        // for 24.
        if (contexts.size() == contexts.capacity()) contexts.reserve(2 * contexts.size() + 8);
        auto table = core().scratch(core().new_permutation_parameters(delta));
        std::unique_ptr<FixedRotationKey> key(
            create_fixed_rotation_key(secret_key, delta, wide ? base_level : base_level - 1, !wide));
        // The insertion can throw, so it stays ahead of the releases, while the key and table
        // still have owners.
        done.insert(delta);
        contexts.push_back({key.release(), table.take().release()});
    }
}

// Wide coefficient-to-slot keys are made only when the parameters use deferred rescaling.
BootstrapKey* CKKSEngine::create_bootstrap_key(SecretKey* secret_key, int stage_count, const std::string& size) {
    const bool deferred = parameters().deferred_rescale();
    return create_stored_key<BootstrapKey>(*this, op_name::create_bootstrap_key, secret_key, stage_count, size,
                                           {true, true, false, core().base_prime_scale_ratio(), deferred});
}

LossyBootstrapKey* CKKSEngine::create_lossy_bootstrap_key(SecretKey* secret_key, int stage_count,
                                                          const std::string& size) {
    return create_stored_key<LossyBootstrapKey>(*this, op_name::create_lossy_bootstrap_key, secret_key, stage_count,
                                                size, {false, false, true, 1.0, false});
}

// Same factor as the plain bootstrap key but halved: a ratio of 1.0 gives 0.5.
MergeBootstrapKey* CKKSEngine::create_merge_bootstrap_key(SecretKey* secret_key, int stage_count,
                                                          const std::string& size) {
    return create_stored_key<MergeBootstrapKey>(*this, op_name::create_merge_bootstrap_key, secret_key, stage_count,
                                                size,
                                                {true, false, false, 0.5 * core().base_prime_scale_ratio(), false});
}

MatrixMultiplicationKey* CKKSEngine::create_matrix_multiplication_key(SecretKey* secret_key, int level) {
    OperationFrame frame(*this, op_name::create_matrix_multiplication_key);
    check_key_compatibility(frame.name(), secret_key);
    check_keys_reach_level(frame.name(), {secret_key}, level);
    check_target_level(frame.name(), level, 1);
    move_operands_to_device({secret_key});
    const int32_t n = slot_count();
    // The parts stay owned here until the key takes them over, so a failure frees them.
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    std::vector<Scratch<PermutationParameters2D, CKKSEngineCore>> tables;
    // Borrows from `keys` and `tables`, which must keep their objects until the key has been
    // built.
    std::vector<RotationContext> contexts;
    for (int32_t delta : bsgs_rotation_deltas(n)) {
        // Brings negative deltas into the range 0 to n - 1: with n = 16, -3 becomes 13, the same
        // cyclic rotation.
        const int32_t g = positive_mod(delta, n);
        tables.push_back(core().scratch(core().new_permutation_parameters(g)));
        // The keys sit one level below the requested one, so level 1 gives keys at level 0.
        keys.emplace_back(create_fixed_rotation_key(secret_key, g, level - 1));
        contexts.push_back({keys.back().get(), tables.back().get()});
    }
    auto key = std::make_unique<MatrixMultiplicationKey>(contexts);
    // Ownership is given up only after construction succeeded; releasing earlier would leak the
    // parts if the constructor threw, and not releasing would free them twice.
    for (auto& fixed : keys) fixed.release();
    for (auto& table : tables) table.take().release();
    frame.end();
    return key.release();
}

}  // namespace ostrel::fhe
