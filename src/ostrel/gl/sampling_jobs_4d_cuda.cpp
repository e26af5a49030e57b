// The GPU slot of the height-tiled draw: it uploads its own copy of the states it claimed (so draws
// queued together never read each other's states) and launches one thread per claimed state, whatever
// count the queue passes: thread t reads state t, as on the host.
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/exec/device_operands.h"
#include "ostrel/gl/sampling_jobs_4d.h"

namespace ostrel::fhe {

void UniformDistributionTiledByHeightJob::run_cuda(int, int, CudaDevice* device) {
    DeviceStates claimed(states, *device);
    launch_rand_int_tiled_by_height_kernel(
        claimed.get(), rows_of(output, row), bound, offset, shift, 1 << shift,
        {.count = static_cast<int>(count), .threads = stream_count, .device = *device});
}

}  // namespace ostrel::fhe
