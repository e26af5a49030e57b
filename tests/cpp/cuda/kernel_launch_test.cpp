// link: ostrel_cuda
// Kernel launches on the emulated device: the launch shapes, barriers and dynamic shared memory
// run on fibers, launch-configuration checks, and failures of running kernels.

#include "ostrel/cuda/launch_geometry.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/cuda/check/block_sum_kernel.h"
#include "ostrel/cuda/cuda_memory.h"

namespace ostrel::fhe {
namespace {

// The grid-stride loop of the LG shape: out[row][i] = row * 1000 + i.
__global__ void fill_rows_kernel(int64_t** rows, unsigned count) {
    int64_t* row = rows[blockIdx.x];
    // The y blocks of a row share its words: a thread starts at its rank among the row's threads
    // and steps by their number. With 64 threads and gridDim.y = 4, thread 5 of block 2 writes
    // words 133, 389, 645 and 901 of 1000. No word is written twice, and a count of 0 skips the
    // loop.
    for (unsigned i = blockIdx.y * blockDim.x + threadIdx.x; i < count; i += blockDim.x * gridDim.y) {
        row[i] = int64_t{blockIdx.x} * 1000 + i;
    }
}

// Every thread of a 3D block in a 3D grid writes its own coordinates.
__global__ void coordinates_kernel(uint32_t* out) {
    const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    // Ranks blocks and threads with x fastest and z slowest, so the ids have no gaps and each
    // thread gets its own word. The loops that check the result rely on this order.
    const unsigned id = block * blockDim.x * blockDim.y * blockDim.z + thread;
    // Packs the six coordinates into bit fields that stay apart while the y and z coordinates are
    // below 16 and threadIdx.x is below 256. Block (1, 2, 1) with thread (3, 1, 2) gives
    // 0x01210312.
    out[id] = (blockIdx.x << 24) | (blockIdx.y << 20) | (blockIdx.z << 16) | (threadIdx.x << 8) | (threadIdx.y << 4) |
              threadIdx.z;
}

// The same after a barrier: the threads then run as fibers, which get their indices apart.
__global__ void coordinates_after_barrier_kernel(uint32_t* out) {
    __syncthreads();
    coordinates_kernel(out);
}

// Reads shared memory before writing it: each block must start from poison, not from the
// previous block's values.
__global__ void shared_start_kernel(int64_t* out) {
    // The size of dynamic shared memory comes from the launch shape, not from the kernel, so a
    // launch has to ask for 8 bytes per thread.
    OSTREL_DYNAMIC_SHARED(int64_t, shared);
    out[blockIdx.x * blockDim.x + threadIdx.x] = shared[threadIdx.x];
    __syncthreads();
    // Leaves 42 behind: if the next block got this memory without new poison, it would output 42.
    shared[threadIdx.x] = 42;
}

// Reverses each block's slice through shared memory: every thread reads another's word after
// the barrier.
__global__ void reverse_kernel(const int64_t* in, int64_t* out) {
    OSTREL_DYNAMIC_SHARED(int64_t, shared);
    const unsigned base = blockIdx.x * blockDim.x;
    shared[threadIdx.x] = in[base + threadIdx.x];
    // Completes the block's writes before the mirrored reads; without it a thread could read a
    // slot that is not yet filled. With 1024 threads, thread 0 of block 1 reads slot 1023, which
    // holds in[2047].
    __syncthreads();
    out[base + threadIdx.x] = shared[blockDim.x - 1 - threadIdx.x];
}

// A barrier not all threads of the block reach (skipped by thread `skip`).
__global__ void divergent_barrier_kernel(unsigned skip) {
    if (threadIdx.x == skip) return;
    __syncthreads();
}

// Touches no operand, so whether its launch is accepted depends on the shape and the stream alone.
__global__ void empty_kernel() {}

class KernelLaunch : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
    void TearDown() override {
        (void)cudaGetLastError();
        // A test may leave device 1 current, so device 0 is made current again before the device
        // member is destroyed.
        set_cuda_device(0);
    }
    CudaDevice device{0};
};

TEST(LaunchGeometry, ShapesFollowTheThreadCountAndRingSize) {
    const LaunchShape lg = shape_lg(3, 256, 8);
    EXPECT_EQ(lg.grid.x, 3u);
    EXPECT_EQ(lg.grid.y, 8u);
    EXPECT_EQ(lg.block.x, 256u);
    EXPECT_EQ(lg.shared_bytes, 0u);
    EXPECT_EQ(shape_1g(128, 4).grid.x, 1u);
    EXPECT_EQ(shape_g1(128, 4).grid.x, 4u);
    EXPECT_EQ(shape_l1(5, 64).grid.x, 5u);
    EXPECT_EQ(shape_one_block(512).block.x, 512u);
    EXPECT_EQ(shape_fft_stage(1024, 8, 256).grid.x, 128u);
    EXPECT_EQ(shape_diagonals(4, 8, 64).grid.y, 8u);

    // t is the block size expected for the requested threads, and t * blocks_per_row is N/2 in
    // each entry: 1024 * 4 = 4096 for N = 2^13. With 32 threads and that N, 2 * 5 + 1 = 11 is
    // below 13, so the block is raised to 64, where 2 * 6 + 1 = 13 is enough.
    const struct {
        unsigned threads, n, t, blocks_per_row;
    } ntt[] = {{1024, 1 << 13, 1024, 4},  // two sparse stages (13 - 10 - 1)
               {256, 1 << 13, 256, 16},
               {1024, 1024, 512, 1},  // T >= N: one block of N/2 per limb
               {512, 1024, 512, 1},   // T = N/2 alike
               {1024, 512, 256, 1},
               {512, 1 << 16, 512, 64},  // six sparse stages (16 - 9 - 1)
               // below 2 log t + 1 >= log N the block is raised to the least admissible size
               {1, 1 << 13, 64, 64},
               {32, 1 << 13, 64, 64},
               {64, 1 << 14, 128, 64},
               {1, 1 << 15, 128, 128},
               {128, 1 << 16, 256, 128},
               {1, 1 << 17, 256, 256},
               {1, 1 << 10, 32, 16},
               {1, 4, 2, 1},
               {1, 2, 1, 1}};
    for (const auto& c : ntt) {
        const LaunchShape s = shape_ntt(7, c.n, c.threads);
        EXPECT_EQ(s.block.x, c.t) << c.threads << " " << c.n;
        EXPECT_EQ(s.grid.x, 7u);
        EXPECT_EQ(s.grid.y, c.blocks_per_row);
        EXPECT_EQ(s.shared_bytes, 16u * c.t);
    }

    // g is the side of a square block, in these entries the largest power of two with g * g <=
    // threads: 512 gives 16, since 32 * 32 = 1024 is too many. grid.z is the product of two
    // arguments, 4 * 5 = 20.
    const struct { unsigned threads, g; } matrix[] = {{1024, 32}, {512, 16}, {256, 16}, {128, 8}, {1, 1}};
    for (const auto& c : matrix) {
        const LaunchShape s = shape_matrix(2, 3, 4, 5, c.threads);
        EXPECT_EQ(s.block.x, c.g) << c.threads;
        EXPECT_EQ(s.block.y, c.g);
        EXPECT_EQ(s.grid.z, 20u);
        EXPECT_EQ(s.shared_bytes, 16u * c.g * c.g);
    }
}

TEST_F(KernelLaunch, BlockSumsWithSharedMemoryAndBarriers) {
    // From a single thread, whose barriers have nobody to wait for, up to 1024, the largest block
    // a launch accepts.
    for (unsigned threads : {1u, 2u, 64u, 1024u}) {
        const unsigned blocks = 3;
        std::vector<int64_t> input(blocks * threads);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int64_t>(i * i % 1000003);
        int64_t* d_input = device.allocate<int64_t>(input.size());
        int64_t* d_sums = device.allocate<int64_t>(blocks);
        device.copy_to_device(input.data(), d_input, input.size());
        check::launch_block_sum(d_input, d_sums, blocks, threads, device);
        std::vector<int64_t> sums(blocks);
        device.copy_to_host(d_sums, sums.data(), blocks);
        for (unsigned b = 0; b < blocks; ++b) {
            int64_t want = 0;
            for (unsigned t = 0; t < threads; ++t) want += input[b * threads + t];
            EXPECT_EQ(sums[b], want) << "threads " << threads << " block " << b;
        }
        device.free(d_input);
        device.free(d_sums);
    }
    device.sync();
}

TEST_F(KernelLaunch, ThreadsExchangeWordsAcrossABarrier) {
    const unsigned blocks = 2;
    const unsigned threads = 1024;
    std::vector<int64_t> input(blocks * threads);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int64_t>(i);
    int64_t* in = device.allocate<int64_t>(input.size());
    int64_t* out = device.allocate<int64_t>(input.size());
    device.copy_to_device(input.data(), in, input.size());
    launch_checked(reverse_kernel, LaunchShape{dim3(blocks), dim3(threads), threads * 8}, device, in, out);
    std::vector<int64_t> result(input.size());
    device.copy_to_host(out, result.data(), result.size());
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < threads; ++t) {
            ASSERT_EQ(result[b * threads + t], static_cast<int64_t>(b * threads + threads - 1 - t));
        }
    }
    device.free(in);
    device.free(out);
    device.sync();
}

TEST_F(KernelLaunch, SharedMemoryStartsPoisonedInEveryBlock) {
    const unsigned threads = 32;
    int64_t* out = device.allocate<int64_t>(2 * threads);
    // Two blocks are needed: the first shows that shared memory starts as poison, which reads as
    // -1, and the second that the first block's 42 is gone.
    launch_checked(shared_start_kernel, LaunchShape{dim3(2), dim3(threads), threads * 8}, device, out);
    std::vector<int64_t> result(2 * threads);
    device.copy_to_host(out, result.data(), result.size());
    for (int64_t v : result) EXPECT_EQ(v, -1);
    device.free(out);
    device.sync();
}

TEST_F(KernelLaunch, GridStrideShapeCoversEveryWordForAnyGridSize) {
    const unsigned rows = 3;
    // No words, fewer words than threads, and a count that is not a multiple of the 64 threads, so
    // that the last stride is partial.
    for (unsigned count : {0u, 1u, 1000u}) {
        for (unsigned grid_size : {1u, 4u}) {
            std::vector<int64_t*> row_pointers(rows);
            // One word more than the kernel may write. Nothing here sets it and the last check
            // expects -1, so the test relies on fresh device memory reading as -1. It also keeps
            // the allocation non-empty for a count of 0.
            for (auto& r : row_pointers) r = device.allocate<int64_t>(count + 1);
            int64_t** table = device.allocate<int64_t*>(rows);
            device.copy_to_device(row_pointers.data(), table, rows);
            launch_checked(fill_rows_kernel, shape_lg(rows, 64, grid_size), device, table, count);
            for (unsigned r = 0; r < rows; ++r) {
                std::vector<int64_t> back(count + 1);
                device.copy_to_host(row_pointers[r], back.data(), count + 1);
                for (unsigned i = 0; i < count; ++i)
                    ASSERT_EQ(back[i], int64_t{r} * 1000 + i) << count << " " << grid_size;
                EXPECT_EQ(back[count], -1);  // one past the count: untouched
                device.free(row_pointers[r]);
            }
            device.free(table);
        }
    }
    device.sync();
}

TEST_F(KernelLaunch, ThreeDimensionalIndices) {
    const dim3 grid(2, 3, 2);
    // Blocks one thread wide or one row high wrap their x and y counters at once.
    for (const dim3 block : {dim3(4, 2, 3), dim3(1, 3, 2), dim3(3, 1, 2)}) {
        for (auto* kernel : {coordinates_kernel, coordinates_after_barrier_kernel}) {
            SCOPED_TRACE(testing::Message() << "block " << block.x << "x" << block.y << "x" << block.z
                                            << (kernel == coordinates_kernel ? "" : " after a barrier"));
            // 12 is the number of blocks in the grid, 2 * 3 * 2, and has to change with it, as do
            // the block loop bounds below.
            const unsigned total = 12 * block.x * block.y * block.z;
            uint32_t* out = device.allocate<uint32_t>(total);
            launch_checked(kernel, LaunchShape{grid, block}, device, out);
            std::vector<uint32_t> result(total);
            device.copy_to_host(out, result.data(), total);
            // The loops nest from block z down to thread x, the order of the kernel's id, so a
            // running counter meets the words in sequence.
            unsigned id = 0;
            for (unsigned bz = 0; bz < 2; ++bz)
                for (unsigned by = 0; by < 3; ++by)
                    for (unsigned bx = 0; bx < 2; ++bx)
                        for (unsigned tz = 0; tz < block.z; ++tz)
                            for (unsigned ty = 0; ty < block.y; ++ty)
                                for (unsigned tx = 0; tx < block.x; ++tx) {
                                    EXPECT_EQ(result[id++],
                                              (bx << 24) | (by << 20) | (bz << 16) | (tx << 8) | (ty << 4) | tz);
                                }
            device.free(out);
            device.sync();
        }
    }
}

TEST_F(KernelLaunch, BadConfigurationsAreRefusedAtLaunch) {
    // Each entry breaks one limit: more than 1024 threads, directly or as 32 * 64 = 2048, an empty
    // block or grid, a block z extent above 64, a grid side above 65535, and one byte over 48 KiB
    // of shared memory, which is reported as an invalid argument instead of an invalid
    // configuration.
    const struct {
        LaunchShape shape;
        const char* text;
    } cases[] = {
        {{dim3(1), dim3(2048)}, "CUDA Error: invalid configuration argument"},
        {{dim3(1), dim3(0)}, "CUDA Error: invalid configuration argument"},
        {{dim3(1), dim3(32, 64)}, "CUDA Error: invalid configuration argument"},
        {{dim3(1), dim3(1, 1, 65)}, "CUDA Error: invalid configuration argument"},
        {{dim3(0), dim3(32)}, "CUDA Error: invalid configuration argument"},
        {{dim3(1, 65536), dim3(32)}, "CUDA Error: invalid configuration argument"},
        {{dim3(1), dim3(32), 48 * 1024 + 1}, "CUDA Error: invalid argument"},
    };
    for (const auto& c : cases) {
        try {
            launch_checked(empty_kernel, c.shape, device);
            ADD_FAILURE() << "launch accepted, expected: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        // The refused launch has already reported its error by throwing, so it must not surface
        // again in a later call.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // Refused launches must leave nothing in the stream. The launch after this sits exactly on the
    // limits of 1024 threads and 48 KiB, which shows that both are inclusive.
    EXPECT_EQ(emulated::pending_operations(*device.stream), 0u);
    EXPECT_NO_THROW(launch_checked(empty_kernel, LaunchShape{dim3(1), dim3(1024), 48 * 1024}, device));
    device.sync();
}

TEST_F(KernelLaunch, KernelsGoOnlyToStreamsOfTheCurrentDevice) {
    CudaDevice other(1);  // makes device 1 current
    // The stream of other now belongs to a device that is not current, and that mismatch must
    // refuse the launch. The same launch passes once device 1 is current again.
    set_cuda_device(0);
    try {
        launch_checked(empty_kernel, shape_one_block(32), other);
        ADD_FAILURE() << "launch on a stream of another device accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CUDA Error: invalid resource handle");
    }
    set_cuda_device(1);
    EXPECT_NO_THROW(launch_checked(empty_kernel, shape_one_block(32), other));
    other.sync();
}

TEST_F(KernelLaunch, ABarrierNotAllThreadsReachFailsWhenTheHostWaits) {
    // Thread 0 skips (the block first looks barrier-free), or another thread skips (thread 0 waits).
    for (unsigned skip : {0u, 5u}) {
        // The launch itself succeeds, since its configuration is valid; the failure of the running
        // kernel is reported by the wait that follows.
        EXPECT_NO_THROW(launch_checked(divergent_barrier_kernel, shape_one_block(64), device, skip));
        try {
            device.sync();
            ADD_FAILURE() << "divergent barrier not reported, skip " << skip;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "CUDA Error: unspecified launch failure");
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_NO_THROW(device.sync());  // reported once
    }
    // The fibers abandoned at the barrier do not disturb later launches.
    int64_t* sums = device.allocate<int64_t>(1);
    // With ones as input the sum counts the words taken in, so lost or repeated work gives
    // something other than 1024.
    std::vector<int64_t> ones(1024, 1);
    int64_t* in = device.allocate<int64_t>(1024);
    device.copy_to_device(ones.data(), in, 1024);
    check::launch_block_sum(in, sums, 1, 1024, device);
    int64_t sum = 0;
    device.copy_to_host(sums, &sum, 1);
    EXPECT_EQ(sum, 1024);
    device.free(in);
    device.free(sums);
    device.sync();
}

TEST(KernelLaunchThreads, HostThreadsRunBarrierKernelsSideBySide) {
    // Each host thread drains its own stream on its own fibers.
    auto work = [](int device_id, int64_t base, int64_t* result) {
        // Constructed inside the host thread, because the current device is a per-thread setting
        // in CUDA.
        CudaDevice device(device_id);
        std::vector<int64_t> input(4 * 256);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = base + static_cast<int64_t>(i);
        int64_t* in = device.allocate<int64_t>(input.size());
        int64_t* sums = device.allocate<int64_t>(4);
        device.copy_to_device(input.data(), in, input.size());
        int64_t total = 0;
        for (int round = 0; round < 20; ++round) {
            check::launch_block_sum(in, sums, 4, 256, device);
            int64_t host[4];
            device.copy_to_host(sums, host, 4);
            total += host[0] + host[1] + host[2] + host[3];
        }
        device.free(in);
        device.free(sums);
        device.sync();
        *result = total;
    };
    int64_t a = 0;
    int64_t b = 0;
    std::thread first(work, 0, 0, &a);
    std::thread second(work, 1, 1000, &b);
    // Both threads write through pointers to a and b, so they are joined before the totals are
    // read.
    first.join();
    second.join();
    const int64_t n = 4 * 256;
    // Each round sums the whole input: 0 to 1023 add up to 523776, so 20 rounds give 10475520. The
    // base of 1000 adds 1024000 per round on the second thread, which makes 30955520, so words
    // mixed up between the threads would change a total.
    EXPECT_EQ(a, 20 * (n * (n - 1) / 2));
    EXPECT_EQ(b, 20 * (n * 1000 + n * (n - 1) / 2));
}

}  // namespace
}  // namespace ostrel::fhe

#endif
