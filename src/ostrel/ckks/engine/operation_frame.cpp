/*
 * Counts the engine's open frames so that only the outermost one, when left by an exception,
 * abandons the core's work and then releases the temporaries; a normal exit just lowers the depth.
 */
#include "ostrel/ckks/engine/operation_frame.h"

#include <exception>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {

OperationFrame::OperationFrame(CKKSEngine& engine, std::string_view name)
    : engine_(engine), name_(name), uncaught_at_entry_(std::uncaught_exceptions()) {
    // Done before the depth is raised: if this throws, the destructor does not run, and a raised
    // count would never come down.
    if (engine_.core_->is_gpu()) device_.emplace(engine_.core_->current_device_id());
    ++engine_.frame_depth_;
}

OperationFrame::~OperationFrame() {
    const bool outermost = --engine_.frame_depth_ == 0;
    // Comparing with the count at entry keeps a frame opened during unwinding (entry 1, exit 1)
    // from taking that older exception for its own.
    if (!outermost || std::uncaught_exceptions() <= uncaught_at_entry_) return;
    try {
        engine_.core_->abandon_operation();
    } catch (...) {
        return;  // work may still be pending: keep the temporaries listed
    }
    engine_.release_temporaries();
}

void OperationFrame::end() { engine_.core_->finish_operation(); }

void OperationFrame::release() { engine_.release_temporaries(); }

void OperationFrame::finish() {
    end();
    release();
}

}  // namespace ostrel::fhe
