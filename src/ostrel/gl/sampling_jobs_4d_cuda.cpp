// The GPU slots of the 4D sampling jobs: each uploads its own copy of the states it claimed (so draws
// queued together never read each other's states) and launches one thread per claimed state, whatever
// count the queue passes: thread t reads state t, as on the host.
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/gl/sampling_jobs_4d.h"

namespace ostrel::fhe {

namespace {

// The claimed states on the device, freed in stream order behind the kernel that reads them.
class ClaimedStates {
public:
    ClaimedStates(const std::vector<uint64_t>& host, const CudaDevice& device)
        : device_(device), states_(device.allocate<uint64_t>(host.size())) {
        try {
            device.copy_to_device(host.data(), states_, host.size());
        } catch (...) {
            release();
            throw;
        }
    }
    ~ClaimedStates() { release(); }
    ClaimedStates(const ClaimedStates&) = delete;
    ClaimedStates& operator=(const ClaimedStates&) = delete;
    uint64_t* get() const { return states_; }

private:
    void release() noexcept {
        try {
            if (states_ != nullptr) device_.free(states_);
        } catch (...) {
            // The stream has failed; the runtime reports it at the next wait.
        }
        states_ = nullptr;
    }
    const CudaDevice& device_;
    uint64_t* states_;
};

int64_t** rows_of(const PolynomialBaseInterface<int64_t>* p, int32_t first) {
    return const_cast<int64_t**>(p->device_row_slot(static_cast<size_t>(first)));
}

}  // namespace

void UniformDistribution4DJob::run_cuda(int, int, CudaDevice* device) {
    ClaimedStates claimed(states, *device);
    launch_rand_int_kernel(claimed.get(), rows_of(output, row), bound, offset,
                           {.count = static_cast<int>(count), .threads = stream_count, .device = *device});
}

void UniformDistributionTiledByHeightJob::run_cuda(int, int, CudaDevice* device) {
    ClaimedStates claimed(states, *device);
    launch_rand_int_tiled_by_height_kernel(
        claimed.get(), rows_of(output, row), bound, offset, shift, 1 << shift,
        {.count = static_cast<int>(count), .threads = stream_count, .device = *device});
}

void DiscreteGaussian4DJob::run_cuda(int, int, CudaDevice* device) {
    ClaimedStates claimed(states, *device);
    launch_discrete_gaussian_kernel(claimed.get(), rows_of(output, 0), device_thresholds, entries, depth,
                                    {.count = static_cast<int>(count), .threads = stream_count, .device = *device});
}

}  // namespace ostrel::fhe
