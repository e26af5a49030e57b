#include "ostrel/exec/device_queue.h"

#include <exception>
#include <set>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/exec/release_job.h"

namespace ostrel::fhe {

void drop_unrun(std::unique_ptr<Job>& job) noexcept {
    if (auto* release = dynamic_cast<ReleaseJobInterface*>(job.get())) release->release();
    job.reset();
}

void run_queued_jobs(std::vector<QueuedDeviceJob>& queue, int32_t grid_size) {
    // Ordered by address, so the waits come in a fixed order whatever the lanes used.
    std::set<CudaDevice*> devices;
    std::vector<std::shared_ptr<CudaDevice>> held;
    std::exception_ptr failure;
    size_t next = 0;
    try {
        for (; next < queue.size(); ++next) {
            QueuedDeviceJob& entry = queue[next];
            CudaDeviceGuard current(entry.device->device_id);
            entry.job->run_cuda(entry.thread_count, grid_size, entry.device.get());
            // Run once: a release job run again would delete its object twice.
            entry.job.reset();
            if (devices.insert(entry.device.get()).second) held.push_back(entry.device);
        }
    } catch (...) {
        failure = std::current_exception();
        // The failing job may have enqueued part of its work on its device.
        if (devices.insert(queue[next].device.get()).second) held.push_back(queue[next].device);
        for (size_t i = next; i < queue.size(); ++i) drop_unrun(queue[i].job);
    }
    queue.clear();
    for (CudaDevice* d : devices) {
        try {
            CudaDeviceGuard current(d->device_id);
            d->sync();
        } catch (...) {
            // The first failure is the one reported; every device is still waited for.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ostrel::fhe
