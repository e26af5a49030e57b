// CKKSCoreExecution: the root of the CKKS core's layers (ckks_engine_core.h tells their order). It holds
// the engine's parameters, precomputed tables, random source, key-switching digit cache and the executor
// of its mode, moves between lanes and ends operations. The state is protected: the bodies of every
// layer above read it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/partition_cache.h"
#include "ostrel/ckks/core/row_tables.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/exec/limb_executor.h"
#include "ostrel/exec/mode_executor.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/step_executor.h"
#include "ostrel/params/ckks_config.h"
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

class CKKSEngineCore;

class CKKSCoreExecution {
public:
    CKKSCoreExecution(const CKKSCoreExecution&) = delete;
    CKKSCoreExecution& operator=(const CKKSCoreExecution&) = delete;

    const CKKSParameters& parameters() const { return parameters_; }
    const CKKSContext& context() const { return context_; }
    RandomSampler& sampler() { return sampler_; }
    // The serial kernels, for this thread and at once: "cpu" mode, or "parallel" mode with nothing staged
    // (see serial()).
    const SerialBackend& serial_backend() const { return serial(); }
    JobScheduler* scheduler() const { return executor_->scheduler(); }
    CudaJobQueue* gpu_queue() const { return executor_->queue(); }
    const std::vector<std::shared_ptr<CudaDevice>>& lanes() const { return executor_->lanes(); }
    int32_t lane() const { return lane_; }
    bool is_parallel() const { return is_parallel_; }
    bool is_gpu() const { return is_gpu_; }
    bool is_async() const { return is_async_; }
    // The executor that places the core's data objects and value arrays and moves values between them and
    // the host (new_data, new_value_array, copy_from_host, ... of limb_executor.h).
    LimbExecutor& placement() const { return limbs(); }

    // ---- Lanes and the end of an operation ----

    // Ends a fan-out over lanes and returns to lane 0.
    void join_lanes();
    // Moves to the next lane (wrapping over the device lanes in the GPU modes).
    void next_lane();
    void set_lane(int32_t index);
    // Runs staged and queued work to completion and returns to lane 0. In "parallel" mode a failing task
    // leaves nothing staged: its error propagates after the staged temporaries are freed.
    void finish_operation();
    // The end of an operation that failed: "parallel" mode drops the staged work unrun and frees the staged
    // temporaries once no worker runs; the other modes finish the work as finish_operation does.
    void abandon_operation();
    // Work staged later on the current lane goes after every existing stage.
    void raise_floor();
    // The device of the current lane (GPU modes only: std::out_of_range in the others).
    std::shared_ptr<CudaDevice> current_device() const;
    int32_t current_device_id() const;
    // Waits for every lane's stream.
    void sync();

protected:
    // Builds parameters, tables, sampler and the executor of config.mode (make_mode_executor); `config`
    // must be validated.
    explicit CKKSCoreExecution(const CKKSConfig& config);
    // Only CKKSEngineCore is built on the layers; nothing deletes one through this class.
    ~CKKSCoreExecution();

    // The bodies of every layer hand *this to helpers and temporaries that take the whole core. A layer
    // is only ever a base of a CKKSEngineCore (the constructors are protected and nothing else derives
    // from the layers), so this downcast is sound. Defined in ckks_engine_core.h.
    operator CKKSEngineCore&();
    operator const CKKSEngineCore&() const;

    // The serial backend, reachable only where running a kernel at once on this thread gives the words of
    // the engine's executor: always in "cpu" mode, in "parallel" mode only while nothing is staged (a
    // staged step may still write what the kernel reads, or read what it writes), never on the device
    // (queued work writes its rows). Anything else is a primitive bypassing the executor: a fault of the
    // engine, thrown as std::logic_error.
    const SerialBackend& serial() const;
    // The executor of the element-wise primitives (limb_executor.h) in the engine's mode: the scheduler in
    // "parallel", the queue in the GPU modes, the serial backend's in "cpu".
    LimbExecutor& limbs() const { return active_->limbs(); }
    // The executor of the other steps (step_executor.h: sampling, conversions, fused key switching, ...),
    // chosen the same way.
    StepExecutor& steps() const { return active_->steps(); }
    // The context's tables in the memory of that executor: what every primitive hands to limbs() and
    // steps().
    RowTables tables() const;

    // For its lifetime the primitives run over host rows whatever the mode (ModeExecutor::on_host); the
    // mode's executor comes back however the scope ends. In the device modes the queue is set aside
    // meanwhile: with it in place the primitives would launch device kernels over the host rows.
    class HostExecution {
    public:
        explicit HostExecution(CKKSCoreExecution& core);
        ~HostExecution();
        HostExecution(const HostExecution&) = delete;
        HostExecution& operator=(const HostExecution&) = delete;

    private:
        CKKSCoreExecution& core_;
        ModeExecutor* active_;
        bool parallel_;
    };

    // Declared in the order they are built; they go in reverse (see the destructor).
    // First, so that it ends after every buffer of the engine is back in the pool.
    HostBufferPool::Claim pool_claim_;
    CKKSParameters parameters_;
    int32_t lane_ = 0;
    CKKSContext context_;
    PartitionCache partition_cache_{context_};  // key-switching digits and constants
    RandomSampler sampler_;
    // The executor of the mode, with its lanes; the one the primitives use (itself, or its host twin
    // under HostExecution).
    std::unique_ptr<ModeExecutor> executor_;
    ModeExecutor* active_;
    bool is_parallel_ = false;
    bool is_gpu_ = false;
    bool is_async_ = false;
};

}  // namespace ostrel::fhe
