// ModeExecutor: the executor of a CKKS engine's mode as its core drives it, made once by
// make_mode_executor: the serial backend ("cpu"), the job scheduler ("parallel"), or the device queue on
// the engine's lanes ("gpu", "async gpu"). The core runs its primitives through limbs() and steps(), moves
// between lanes and ends its operations here; where the work and its memory live is this object's alone,
// so no file of the core names a concrete executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ostrel/exec/limb_executor.h"
#include "ostrel/exec/step_executor.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

class CudaDevice;
class CudaJobQueue;
class JobScheduler;
class SerialBackend;

class ModeExecutor {
public:
    virtual ~ModeExecutor() = default;

    virtual LimbExecutor& limbs() = 0;
    virtual StepExecutor& steps() = 0;
    // The serial kernels of the engine, present in every mode.
    virtual const SerialBackend& serial_backend() const = 0;
    // Whether a serial kernel run at once on this thread now gives the words of this executor: always on
    // the serial backend, while nothing is staged on the scheduler, never on the device queue (queued work
    // writes its rows).
    virtual bool runs_at_once() const = 0;
    // The executor of this mode that works on host rows: this one, or the serial backend's in the device
    // modes.
    virtual ModeExecutor& on_host() { return *this; }

    // ---- Lanes and the end of an operation ----

    // The lane after `lane`: the device lanes are a fixed set of streams used in turn; the other modes
    // only count units.
    virtual int32_t next_lane(int32_t lane) const { return lane + 1; }
    // Jobs made from now on go to lane `lane`.
    virtual void switch_lane(int32_t /*lane*/) {}
    // Ends a fan-out over lanes; jobs go to lane 0 again.
    virtual void join_lanes() {}
    // Runs the staged or queued work to completion; leaves nothing staged or queued and lane 0 current,
    // however it ends.
    virtual void finish() {}
    // Drops the staged or queued work unrun and frees its temporaries; lane 0 is current again.
    virtual void abandon() noexcept {}
    // Work staged later on the current lane goes after every existing stage.
    virtual void raise_floor() {}
    // The device lanes (empty in the host modes) and a wait for each lane's stream.
    const std::vector<std::shared_ptr<CudaDevice>>& lanes() const { return lanes_; }
    void sync() const;

    // The concrete executors, for tests that look inside them: null where the mode has none.
    virtual JobScheduler* scheduler() const { return nullptr; }
    virtual CudaJobQueue* queue() const { return nullptr; }

protected:
    std::vector<std::shared_ptr<CudaDevice>> lanes_;
};

// The sizes of a CKKS engine's executors: the ring and the encoding FFT (twice the slot count).
struct ExecutorSizes {
    int32_t coeff_count = 0;
    int32_t log_coeff_count = 0;
    int32_t fft_length = 0;
    int32_t log_fft_length = 0;
};

// Puts the engine's tables and random states on a lane's device (before any job reads them) and returns
// the conversions' work cells there.
using DeviceTablePlacement = std::function<unsigned __int128*(const std::shared_ptr<CudaDevice>&)>;

// The executor of config.mode (config validated): "parallel" starts a scheduler with
// config.effective_thread_count() workers; the GPU modes make config.lane_count lanes, each a stream of
// its own on the first configured device, place the tables on lane 0's device (waiting for the copies)
// and make the queue there. Each of its executors resolves table handles through `tables` (which outlives
// it). std::invalid_argument "CKKS engine core: unknown mode." for any other mode.
std::unique_ptr<ModeExecutor> make_mode_executor(const CKKSConfig& config, const ExecutorSizes& sizes,
                                                 const TableSource& tables, const DeviceTablePlacement& place_tables);

}  // namespace ostrel::fhe
