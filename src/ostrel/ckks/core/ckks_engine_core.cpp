/*
 * Sets up the state a CKKS core runs on and passes control calls to the executor of the configured
 * mode. Two pointers matter: executor_ owns the backend for the core's lifetime, while active_
 * starts out equal to it and can be redirected to its host executor for a scope. Ending,
 * abandoning and raise_floor() follow active_; lane changes and sync() go to executor_ itself.
 */
#include "ostrel/ckks/core/ckks_engine_core.h"

#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {

// The callback given to the executor captures this and uses context_ and sampler_, so both must be
// initialized before executor_ and the core must stay at its address.
CKKSCoreExecution::CKKSCoreExecution(const CKKSConfig& config)
    : parameters_(config),
      context_(config),
      sampler_(config.effective_random_thread_count(), context_.coeff_count()),
      executor_(make_mode_executor(config,
                                   {.coeff_count = context_.coeff_count(),
                                    .log_coeff_count = context_.log_coeff_count(),
                                    .fft_length = context_.fft_length(),
                                    .log_fft_length = context_.log_fft_length()},
                                   context_,
                                   [this](const std::shared_ptr<CudaDevice>& device) {
                                       context_.to_device(device);
                                       sampler_.to_device(device);
                                       return context_.conversion_scratch();
                                   })),
      active_(executor_.get()),
      is_parallel_(config.mode == ckks_mode::parallel),
      is_gpu_(config.mode == ckks_mode::gpu || config.mode == ckks_mode::async_gpu),
      is_async_(config.mode == ckks_mode::async_gpu) {}

const SerialBackend& CKKSCoreExecution::serial() const {
    // The check asks active_, so inside a HostExecution it is the host executor that must run at
    // once.
    if (!active_->runs_at_once()) throw std::logic_error("A serial kernel was reached outside the engine's executor.");
    return executor_->serial_backend();
}

RowTables CKKSCoreExecution::tables() const { return RowTables(context_, limbs().memory_device()); }

// Saves the current values rather than assuming defaults, so nested scopes unwind correctly;
// is_gpu_, is_async_ and lane_ keep their values throughout.
CKKSCoreExecution::HostExecution::HostExecution(CKKSCoreExecution& core)
    : core_(core), active_(core.active_), parallel_(core.is_parallel_) {
    core_.active_ = &core_.executor_->on_host();
    core_.is_parallel_ = false;
}

CKKSCoreExecution::HostExecution::~HostExecution() {
    core_.active_ = active_;
    core_.is_parallel_ = parallel_;
}

// Members go in reverse order of declaration: executor and lanes, sampler, tables, parameters.
CKKSCoreExecution::~CKKSCoreExecution() {
    // Work queued on the lanes may still read the tables and the sampler's states.
    try {
        sync();
    } catch (...) {
        // A destructor never throws; the failure of the device's own work has nowhere to go here.
    }
}

void CKKSCoreExecution::join_lanes() {
    executor_->join_lanes();
    lane_ = 0;
}

// The choice depends on the present lane, so repeated calls advance from wherever the last one
// stopped.
void CKKSCoreExecution::next_lane() { set_lane(executor_->next_lane(lane_)); }

void CKKSCoreExecution::set_lane(int32_t index) {
    lane_ = index;
    // Jobs made from now on go to the new lane.
    executor_->switch_lane(lane_);
}

void CKKSCoreExecution::finish_operation() {
    // Reset first, so lane_ is back at 0 even if finish() throws.
    lane_ = 0;
    active_->finish();
}

void CKKSCoreExecution::abandon_operation() {
    lane_ = 0;
    active_->abandon();
}

void CKKSCoreExecution::raise_floor() { active_->raise_floor(); }

std::shared_ptr<CudaDevice> CKKSCoreExecution::current_device() const { return lanes().at(lane_); }

// Dereferences the device unchecked: the current lane must have one.
int32_t CKKSCoreExecution::current_device_id() const { return current_device()->device_id; }

void CKKSCoreExecution::sync() { executor_->sync(); }

}  // namespace ostrel::fhe
