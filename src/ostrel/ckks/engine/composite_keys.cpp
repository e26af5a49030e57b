// Composite keys made from a secret key: the matrix multiplication key, a rotation context (fixed
// rotation key and permutation table) for every baby and giant step of the matrix product.
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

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
    std::vector<RotationContext> contexts;
    for (int32_t delta : bsgs_rotation_deltas(n)) {
        const int32_t g = positive_mod(delta, n);
        tables.push_back(core().scratch(core().new_permutation_parameters(g)));
        keys.emplace_back(create_fixed_rotation_key(secret_key, g, level - 1));
        contexts.push_back({keys.back().get(), tables.back().get()});
    }
    auto key = std::make_unique<MatrixMultiplicationKey>(contexts);
    for (auto& fixed : keys) fixed.release();
    for (auto& table : tables) table.take().release();
    frame.end();
    return key.release();
}

}  // namespace ostrel::fhe
