#include "ostrel/ckks/core/ckks_engine_core.h"

#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/serial_backend.h"

namespace ostrel::fhe {

CKKSCoreExecution::CKKSCoreExecution(const CKKSConfig& config)
    : parameters_(config),
      context_(config),
      sampler_(config.effective_random_thread_count(), context_.coeff_count()),
      serial_backend_(std::make_unique<SerialBackend>(context_.coeff_count(), context_.log_coeff_count(),
                                                      context_.fft_length(), context_.log_fft_length())),
      is_parallel_(config.mode == ckks_mode::parallel),
      is_gpu_(config.mode == ckks_mode::gpu || config.mode == ckks_mode::async_gpu),
      is_async_(config.mode == ckks_mode::async_gpu) {
    if (config.mode != ckks_mode::cpu && !is_parallel_ && !is_gpu_)
        throw std::invalid_argument("CKKS engine core: unknown mode.");
    if (is_parallel_)
        scheduler_ = {new JobScheduler(config.effective_thread_count(), context_.log_coeff_count(),
                                       context_.log_fft_length() - 1),
                      [](JobScheduler* s) { delete s; }};
    if (is_gpu_) {
        // Every lane is a stream of its own on the first configured device.
        for (int32_t i = 0; i < parameters_.lane_count(); ++i)
            lanes_.push_back(std::make_shared<CudaDevice>(parameters_.device_id(0)));
        const std::shared_ptr<CudaDevice>& device = lanes_.at(0);
        context_.to_device(device);
        sampler_.to_device(device);
        // Construction returns with the tables and the sampler's states in place.
        device->sync();
        CudaQueueCounts counts;
        counts.thread_count = config.effective_thread_count();
        counts.ntt_thread_count = config.effective_ntt_thread_count();
        counts.random_thread_count = config.effective_random_thread_count();
        counts.grid_size = config.effective_grid_size_multiplier();
        counts.log_coefficient_count = context_.log_coeff_count();
        counts.log_fft_length = context_.log_fft_length();
        gpu_queue_ = {new CudaJobQueue(device, is_async_, counts), [](CudaJobQueue* q) { delete q; }};
        gpu_queue_->conversion_scratch = context_.conversion_scratch();
    }
}

const SerialBackend& CKKSCoreExecution::serial() const {
    if (gpu_queue_ || (scheduler_ && !scheduler_->empty()))
        throw std::logic_error("A serial kernel was reached outside the engine's executor.");
    return *serial_backend_;
}

LimbExecutor& CKKSCoreExecution::limbs() const {
    if (scheduler_) return *scheduler_;
    if (gpu_queue_) return *gpu_queue_;
    return serial().limbs();
}

StepExecutor& CKKSCoreExecution::steps() const {
    if (scheduler_) return *scheduler_;
    if (gpu_queue_) return *gpu_queue_;
    return serial().steps();
}

RowTables CKKSCoreExecution::tables() const { return RowTables(context_, limbs().memory_device()); }

CKKSCoreExecution::HostExecution::HostExecution(CKKSCoreExecution& core)
    : core_(core), parallel_(core.is_parallel_), gpu_(core.is_gpu_) {
    if (core_.scheduler_) {
        core_.is_parallel_ = false;
    } else if (core_.gpu_queue_) {
        core_.is_gpu_ = false;
        queue_ = std::move(core_.gpu_queue_);
    }
}

CKKSCoreExecution::HostExecution::~HostExecution() {
    core_.is_parallel_ = parallel_;
    core_.is_gpu_ = gpu_;
    if (queue_) core_.gpu_queue_ = std::move(queue_);
}

// Members go in reverse order of declaration: executors, sampler, tables, lanes, parameters.
CKKSCoreExecution::~CKKSCoreExecution() {
    // Work queued on the lanes may still read the tables and the sampler's states.
    try {
        sync();
    } catch (...) {
        // A destructor never throws; the failure of the device's own work has nowhere to go here.
    }
}

void CKKSCoreExecution::join_lanes() {
    if (scheduler_) {
        scheduler_->join_lanes();
        scheduler_->switch_lane(0);
    }
    lane_ = 0;
    if (gpu_queue_) gpu_queue_->device = lanes_.at(0);
}

void CKKSCoreExecution::next_lane() {
    ++lane_;
    // Device lanes are a fixed set of streams used in turn; the other modes only count units.
    if (is_gpu_) lane_ %= parameters_.lane_count();
    if (scheduler_) scheduler_->switch_lane(lane_);
    if (gpu_queue_) gpu_queue_->device = lanes_.at(static_cast<size_t>(lane_));
}

void CKKSCoreExecution::set_lane(int32_t index) {
    lane_ = index;
    if (scheduler_) scheduler_->switch_lane(lane_);
    // Jobs made from now on go to the stream of the new lane.
    if (gpu_queue_) gpu_queue_->device = lanes_.at(static_cast<size_t>(lane_));
}

void CKKSCoreExecution::finish_operation() {
    if (scheduler_) {
        // run() leaves the scheduler empty on every path (a failure abandons the staged work).
        scheduler_->run();
    } else if (gpu_queue_) {
        // flush() leaves the queue empty on every path; the lane returns to 0 even when it throws.
        set_lane(0);
        gpu_queue_->flush();
    }
    lane_ = 0;
}

void CKKSCoreExecution::abandon_operation() {
    if (scheduler_) {
        // Running the staged jobs would be wrong: they may read operands the failed body never wrote.
        scheduler_->abandon();
        lane_ = 0;
        return;
    }
    if (gpu_queue_) {
        // The same for the queued device work: dropped unrun, its temporaries freed behind what was launched.
        gpu_queue_->abandon();
        set_lane(0);
        return;
    }
    finish_operation();
}

void CKKSCoreExecution::raise_floor() {
    if (scheduler_) scheduler_->raise_floor();
}

std::shared_ptr<CudaDevice> CKKSCoreExecution::current_device() const { return lanes_.at(lane_); }

int32_t CKKSCoreExecution::current_device_id() const { return lanes_.at(lane_)->device_id; }

void CKKSCoreExecution::sync() {
    for (const auto& device : lanes_) device->sync();
}

}  // namespace ostrel::fhe
