#pragma once
// Kernel launches on the emulated device. A launch is checked at once (block and grid limits,
// shared memory, the stream and its device) and queued on its stream; when the stream runs, the
// blocks run one after another on the host thread that waits. A block whose threads meet a
// barrier runs them as fibers that take turns between barriers; a barrier-free block runs them
// as plain calls.

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe::emulated {

// What the running kernel thread sees: threadIdx, blockIdx, blockDim, gridDim and its block's
// dynamic shared memory.
struct KernelThreadState {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    unsigned char* shared_memory;
};
extern thread_local constinit KernelThreadState kernel_thread;

// __syncthreads(): waits until every thread of the block has reached it. A barrier that not all
// threads reach fails the launch ("unspecified launch failure", reported when the host waits).
void block_barrier();

struct LaunchConfig {
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    cudaStream_t stream;
};

// Runs the kernel of `call` for the thread that kernel_thread describes.
using KernelInvoke = void (*)(const void* call);

// Checks and queues a launch; a refused launch becomes the thread's last error.
void launch_kernel(const LaunchConfig& config, KernelInvoke invoke, std::shared_ptr<const void> call);

// kernel<<<grid, block, shared_bytes, stream>>>(args...) of the emulated build: the arguments
// are converted to the kernel's parameter types and kept by value until the launch runs.
template <class... Params>
class KernelLauncher {
public:
    using Kernel = void (*)(Params...);

    KernelLauncher(Kernel kernel, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream)
        : kernel_(kernel), config_{grid, block, shared_bytes, stream} {}

    template <class... Args>
    void operator()(Args&&... args) const {
        static_assert(sizeof...(Args) == sizeof...(Params), "a kernel takes exactly its parameters");
        auto call = std::make_shared<const Call>(Call{kernel_, Arguments(std::forward<Args>(args)...)});
        launch_kernel(config_, &invoke, std::move(call));
    }

private:
    using Arguments = std::tuple<std::remove_cvref_t<Params>...>;
    struct Call {
        Kernel kernel;
        Arguments arguments;
    };
    static void invoke(const void* call) {
        const Call& c = *static_cast<const Call*>(call);
        std::apply(c.kernel, c.arguments);
    }

    Kernel kernel_;
    LaunchConfig config_;
};

template <class... Params>
KernelLauncher(void (*)(Params...), dim3, dim3, std::size_t, cudaStream_t) -> KernelLauncher<Params...>;

}  // namespace ostrel::fhe::emulated
