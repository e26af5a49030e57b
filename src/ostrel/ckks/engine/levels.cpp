// Level changes of light plaintexts, up or down, for the user and for the arithmetic that brings a
// light operand to a ciphertext's level.
#include <memory>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

LightPlaintext* CKKSEngine::change_level_core(LightPlaintext* plaintext, int level, bool keep) {
    if (plaintext->level() == level) return keep ? plaintext : clone(plaintext);
    auto moved = on_lanes<UnitLightPlaintext>(core(), *plaintext, [&](UnitLightPlaintext* unit) {
        return core().change_level_light_plaintext(*unit, level);
    });
    return keep ? keep_temporary(moved.release()) : moved.release();
}

LightPlaintext* CKKSEngine::change_level(LightPlaintext* plaintext, int level) {
    OperationFrame frame(*this, op_name::change_level_of_light_plaintext);
    check_requirements(frame.name(), plaintext);
    check_target_level(frame.name(), level, 1);
    check_light_support(frame.name());
    move_operands_to_device({plaintext});
    std::unique_ptr<LightPlaintext> result(change_level_core(plaintext, level, false));
    frame.finish();
    return result.release();
}

}  // namespace ostrel::fhe
