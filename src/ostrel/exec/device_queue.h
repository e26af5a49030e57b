// The part the "gpu" queues share (CudaJobQueue, CudaJobQueue4D): jobs queued with the device of their
// lane and run in order at the flush.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/exec/job.h"

namespace ostrel::fhe {

struct QueuedDeviceJob {
    std::unique_ptr<Job> job;
    std::shared_ptr<CudaDevice> device;
    int32_t thread_count;
};
// A queue entry: the owned job and the device that was current when it was queued.
using QueuedJob = QueuedDeviceJob;

// Deletes a job not run; a release job frees its temporary first, which nothing unrun may read any more.
void drop_unrun(std::unique_ptr<Job>& job) noexcept;

// Runs the jobs in order, each on its device, empties the queue and waits for every device used. On a
// failure the jobs not run are dropped, every device is still waited for, and the first failure is
// rethrown.
void run_queued_jobs(std::vector<QueuedDeviceJob>& queue, int32_t grid_size);

}  // namespace ostrel::fhe
