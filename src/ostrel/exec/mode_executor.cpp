// The three mode executors of a CKKS core and the one place that picks among them.
#include "ostrel/exec/mode_executor.h"

#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/serial_backend.h"

namespace ostrel::fhe {

void ModeExecutor::sync() const {
    for (const auto& device : lanes_) device->sync();
}

namespace {

// "cpu": every primitive runs at once on the calling thread.
class SerialModeExecutor final : public ModeExecutor {
public:
    explicit SerialModeExecutor(const ExecutorSizes& s)
        : backend_(s.coeff_count, s.log_coeff_count, s.fft_length, s.log_fft_length) {}

    LimbExecutor& limbs() override { return backend_.limbs(); }
    StepExecutor& steps() override { return backend_.steps(); }
    const SerialBackend& serial_backend() const override { return backend_; }
    bool runs_at_once() const override { return true; }

private:
    SerialBackend backend_;
};

// "parallel": primitives are staged by the storage they read and write and run at the end of the operation.
class ParallelModeExecutor final : public ModeExecutor {
public:
    ParallelModeExecutor(const CKKSConfig& config, const ExecutorSizes& s)
        : host_(s), scheduler_(config.effective_thread_count(), s.log_coeff_count, s.log_fft_length - 1) {}

    LimbExecutor& limbs() override { return scheduler_; }
    StepExecutor& steps() override { return scheduler_; }
    const SerialBackend& serial_backend() const override { return host_.serial_backend(); }
    bool runs_at_once() const override { return scheduler_.empty(); }

    void switch_lane(int32_t lane) override { scheduler_.switch_lane(lane); }
    void join_lanes() override {
        scheduler_.join_lanes();
        scheduler_.switch_lane(0);
    }
    // run() and abandon() leave the scheduler empty on lane 0 on every path (a failure abandons the staged
    // work); running staged work after a failure would be wrong, as it may read operands never written.
    void finish() override { scheduler_.run(); }
    void abandon() noexcept override { scheduler_.abandon(); }
    void raise_floor() override { scheduler_.raise_floor(); }
    JobScheduler* scheduler() const override { return &scheduler_; }

private:
    SerialModeExecutor host_;
    mutable JobScheduler scheduler_;
};

// "gpu" and "async gpu": primitives are device jobs on the current lane's stream, queued until the end of
// the operation or launched at once.
class DeviceModeExecutor final : public ModeExecutor {
public:
    DeviceModeExecutor(const CKKSConfig& config, const ExecutorSizes& s, const DeviceTablePlacement& place_tables)
        : host_(s) {
        for (int32_t i = 0; i < config.lane_count; ++i)
            lanes_.push_back(std::make_shared<CudaDevice>(config.device_ids.at(0)));
        const std::shared_ptr<CudaDevice>& device = lanes_.at(0);
        unsigned __int128* conversion_scratch = place_tables(device);
        // Construction returns with the tables and the random states in place.
        device->sync();
        CudaQueueCounts counts;
        counts.thread_count = config.effective_thread_count();
        counts.ntt_thread_count = config.effective_ntt_thread_count();
        counts.random_thread_count = config.effective_random_thread_count();
        counts.grid_size = config.effective_grid_size_multiplier();
        counts.log_coefficient_count = s.log_coeff_count;
        counts.log_fft_length = s.log_fft_length;
        queue_ = std::make_unique<CudaJobQueue>(device, config.mode == ckks_mode::async_gpu, counts);
        queue_->conversion_scratch = conversion_scratch;
    }

    LimbExecutor& limbs() override { return *queue_; }
    StepExecutor& steps() override { return *queue_; }
    const SerialBackend& serial_backend() const override { return host_.serial_backend(); }
    bool runs_at_once() const override { return false; }
    ModeExecutor& on_host() override { return host_; }

    int32_t next_lane(int32_t lane) const override { return (lane + 1) % static_cast<int32_t>(lanes_.size()); }
    void switch_lane(int32_t lane) override { queue_->device = lanes_.at(static_cast<size_t>(lane)); }
    void join_lanes() override { switch_lane(0); }
    // flush() leaves the queue empty on every path; the lane returns to 0 even when it throws.
    void finish() override {
        switch_lane(0);
        queue_->flush();
    }
    // The queued work is dropped unrun, its temporaries freed behind what was launched.
    void abandon() noexcept override {
        queue_->abandon();
        queue_->device = lanes_.front();
    }
    CudaJobQueue* queue() const override { return queue_.get(); }

private:
    SerialModeExecutor host_;
    std::unique_ptr<CudaJobQueue> queue_;
};

}  // namespace

namespace {

std::unique_ptr<ModeExecutor> executor_of(const CKKSConfig& config, const ExecutorSizes& sizes,
                                          const DeviceTablePlacement& place_tables) {
    switch (config.mode) {
        case ckks_mode::cpu:
            return std::make_unique<SerialModeExecutor>(sizes);
        case ckks_mode::parallel:
            return std::make_unique<ParallelModeExecutor>(config, sizes);
        case ckks_mode::gpu:
        case ckks_mode::async_gpu:
            return std::make_unique<DeviceModeExecutor>(config, sizes, place_tables);
        default:
            throw std::invalid_argument("CKKS engine core: unknown mode.");
    }
}

}  // namespace

std::unique_ptr<ModeExecutor> make_mode_executor(const CKKSConfig& config, const ExecutorSizes& sizes,
                                                 const TableSource& tables, const DeviceTablePlacement& place_tables) {
    std::unique_ptr<ModeExecutor> executor = executor_of(config, sizes, place_tables);
    for (ModeExecutor* e : {executor.get(), &executor->on_host()}) {
        e->limbs().set_table_source(&tables);
        e->steps().set_table_source(&tables);
    }
    return executor;
}

}  // namespace ostrel::fhe
