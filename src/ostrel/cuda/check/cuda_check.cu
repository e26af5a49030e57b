// Built only in the CUDA build, with nvcc, from the device layer: proves that the real build
// compiles and links, and on a machine with a GPU that a kernel written once runs there. Without a
// usable device it reports the runtime's error and succeeds; a wrong sum on a real device fails.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/cuda/check/block_sum_kernel.h"
#include "ostrel/cuda/cuda_device.h"

int main() {
    using namespace ostrel::fhe;
    constexpr unsigned blocks = 4;
    constexpr unsigned threads = 1024;
    std::unique_ptr<CudaDevice> device;
    try {
        device = std::make_unique<CudaDevice>(0);
    } catch (const std::runtime_error& e) {
        std::printf("no usable CUDA device: %s\n", e.what());
        return 0;
    }
    std::vector<int64_t> input(blocks * threads);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int64_t>(i);
    std::vector<int64_t> sums(blocks);
    int64_t* d_input = device->allocate<int64_t>(input.size());
    int64_t* d_sums = device->allocate<int64_t>(blocks);
    device->copy_to_device(input.data(), d_input, input.size());
    check::launch_block_sum(d_input, d_sums, blocks, threads, *device);
    device->copy_to_host(d_sums, sums.data(), blocks);
    device->free(d_input);
    device->free(d_sums);
    device->sync();
    for (unsigned b = 0; b < blocks; ++b) {
        const int64_t first = int64_t{b} * threads;
        const int64_t want = threads * first + int64_t{threads} * (threads - 1) / 2;
        if (sums[b] != want) {
            std::printf("block %u: sum %lld, expected %lld\n", b, static_cast<long long>(sums[b]),
                        static_cast<long long>(want));
            return 1;
        }
    }
    std::printf("block sums correct on device 0\n");
    return 0;
}
