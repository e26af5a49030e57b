// link: ostrel_cuda
// The emulated CUDA runtime: error codes and texts, device selection, lazy in-order streams, events,
// poisoned allocations, stream-ordered release and the checks on pointers and handles.

#include "ostrel/cuda/runtime_api.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/cuda/emulated/kernel_launch.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

using emulated::device_bytes_in_use;
using emulated::live_allocations;
using emulated::pending_operations;
using emulated::pooled_bytes;
using emulated::pooled_staging_bytes;

bool all_poison(const void* p, std::size_t bytes) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (b[i] != emulated::poison_byte) return false;
    }
    return true;
}

class EmulatedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    }
    void TearDown() override {
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        (void)cudaGetLastError();
        (void)cudaSetDevice(0);
    }
    cudaStream_t stream = nullptr;
};

TEST(EmulatedRuntimeErrors, TextsAreTheRuntimes) {
    const struct {
        cudaError_t code;
        int value;
        const char* text;
    } cases[] = {
        {cudaSuccess, 0, "no error"},
        {cudaErrorInvalidValue, 1, "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "invalid configuration argument"},
        {cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy"},
        {cudaErrorInvalidDevice, 101, "invalid device ordinal"},
        {cudaErrorInvalidResourceHandle, 400, "invalid resource handle"},
        {cudaErrorLaunchFailure, 719, "unspecified launch failure"},
        {static_cast<cudaError_t>(12345), 12345, "unrecognized error code"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.value);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
}

TEST(EmulatedRuntimeDevices, OrdinalsPastTheCountAreRefusedAndRecordedOnce) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    for (int bad : {2, 3, -1, 1 << 30}) {
        EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice) << bad;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 1);
    EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    (void)cudaSetDevice(0);
}

TEST(EmulatedRuntimeDevices, CurrentDeviceAndLastErrorArePerThread) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
    int seen = -1;
    cudaError_t seen_error = cudaErrorLaunchFailure;
    std::thread other([&] {
        seen_error = cudaGetLastError();
        (void)cudaGetDevice(&seen);
        (void)cudaSetDevice(0);
    });
    other.join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(seen_error, cudaSuccess);
    int device = -1;
    (void)cudaGetDevice(&device);
    EXPECT_EQ(device, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    (void)cudaSetDevice(0);
}

TEST_F(EmulatedRuntime, FreshMemoryIsPoisonedUntilWritten) {
    constexpr std::size_t bytes = 4096;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, bytes), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, bytes, stream), cudaSuccess);
    std::vector<unsigned char> host(bytes);
    for (void* p : {a, b}) {
        ASSERT_EQ(cudaMemcpy(host.data(), p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_TRUE(all_poison(host.data(), bytes));
    }
    // Written words lose the poison, the rest keeps it; as words it reads -1, as doubles NaN.
    ASSERT_EQ(cudaMemsetAsync(b, 0, 1024, stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(host.data(), b, bytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_EQ(std::count(host.begin(), host.begin() + 1024, 0), 1024);
    EXPECT_TRUE(all_poison(host.data() + 1024, bytes - 1024));
    std::int64_t word;
    double real;
    std::memcpy(&word, host.data() + 2048, 8);
    std::memcpy(&real, host.data() + 2048, 8);
    EXPECT_EQ(word, -1);
    EXPECT_TRUE(real != real);

    // Memory handed back and allocated again is poisoned again, not left with old contents.
    ASSERT_EQ(cudaFreeAsync(b, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    void* c = nullptr;
    ASSERT_EQ(cudaMallocAsync(&c, bytes, stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(host.data(), c, bytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_TRUE(all_poison(host.data(), bytes));
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(c), cudaSuccess);
}

TEST_F(EmulatedRuntime, StreamWorkWaitsForTheHostAndRunsInOrder) {
    constexpr std::size_t n = 256;
    std::vector<std::int64_t> source(n, 7);
    std::vector<std::int64_t> result(n, 0);
    std::int64_t* d = nullptr;
    ASSERT_EQ(cudaMallocAsync(&d, n * 8, stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(d, source.data(), n * 8, cudaMemcpyHostToDevice, stream), cudaSuccess);
    // The source is taken at the call: changing it afterwards changes nothing on the device.
    source.assign(n, 9);
    ASSERT_EQ(cudaMemsetAsync(d, 0, 8, stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), 2u);
    EXPECT_TRUE(all_poison(d, n * 8));  // nothing ran yet (the emulated device memory is host memory)

    // A copy into host memory waits for, and sees, everything queued before it.
    ASSERT_EQ(cudaMemcpyAsync(result.data(), d, n * 8, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), 0u);
    EXPECT_EQ(result[0], 0);
    for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(result[i], 7) << i;
    ASSERT_EQ(cudaFreeAsync(d, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
}

TEST_F(EmulatedRuntime, SyncOfOneStreamDoesNotRunAnother) {
    cudaStream_t other = nullptr;
    ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMallocAsync(&a, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, 64, other), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(a, 1, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(b, 2, 64, other), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), 0u);
    EXPECT_EQ(pending_operations(other), 1u);
    EXPECT_TRUE(all_poison(b, 64));
    // Destroying a stream completes its queued work.
    const std::size_t before = device_bytes_in_use(0);
    ASSERT_EQ(cudaFreeAsync(b, other), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(other), cudaSuccess);
    EXPECT_EQ(device_bytes_in_use(0), before - 64);
    ASSERT_EQ(cudaFreeAsync(a, stream), cudaSuccess);
}

// A stream that waits for an event runs after the work recorded by it, whichever stream the host then
// waits for: on this device the recorded work runs at the wait. An event recorded on the legacy default
// stream covers every stream of its device, a stream of another device may wait for it, and an event is
// recorded only on a stream of its own device.
TEST_F(EmulatedRuntime, AStreamWaitingForAnEventRunsBehindTheRecordedWork) {
    cudaStream_t writer = nullptr;
    cudaStream_t second = nullptr;
    cudaStream_t far = nullptr;
    ASSERT_EQ(cudaStreamCreate(&writer), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&second), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&far), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::int64_t* a = nullptr;
    std::int64_t* b = nullptr;
    ASSERT_EQ(cudaMallocAsync(&a, 64, writer), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, 64, second), cudaSuccess);
    std::int64_t back[8] = {};

    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(stream, event, 0), cudaSuccess);  // never recorded: nothing to wait for
    ASSERT_EQ(cudaMemsetAsync(a, 0, 64, writer), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(event, writer), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(stream, event, 0), cudaSuccess);
    EXPECT_EQ(pending_operations(writer), 0u);
    ASSERT_EQ(cudaMemcpyAsync(back, a, 64, cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_TRUE(std::all_of(back, back + 8, [](std::int64_t v) { return v == 0; }));

    // The legacy default stream's event: behind every stream of device 0, waited for on device 1.
    ASSERT_EQ(cudaMemsetAsync(a, 1, 64, writer), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(b, 2, 64, second), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(event, nullptr), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(far, event, 0), cudaSuccess);
    EXPECT_EQ(pending_operations(writer), 0u);
    EXPECT_EQ(pending_operations(second), 0u);
    ASSERT_EQ(cudaMemcpyAsync(back, b, 64, cudaMemcpyDeviceToHost, far), cudaSuccess);
    EXPECT_TRUE(std::all_of(back, back + 8, [](std::int64_t v) { return v == 0x0202020202020202; }));

    EXPECT_EQ(cudaEventRecord(event, far), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(nullptr, writer), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamWaitEvent(stream, nullptr, 0), cudaErrorInvalidResourceHandle);
    cudaEvent_t refused = nullptr;
    EXPECT_EQ(cudaEventCreateWithFlags(&refused, 0x80), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);

    ASSERT_EQ(cudaFreeAsync(a, writer), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(b, second), cudaSuccess);
    for (cudaStream_t s : {writer, second, far}) ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(EmulatedRuntime, AsyncFreeRunsWhenItsStreamReachesIt) {
    const std::size_t before = device_bytes_in_use(0);
    void* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, 1 << 16, stream), cudaSuccess);
    EXPECT_EQ(device_bytes_in_use(0), before + (1 << 16));
    ASSERT_EQ(cudaMemsetAsync(p, 0, 1 << 16, stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
    EXPECT_EQ(device_bytes_in_use(0), before + (1 << 16));  // still queued behind the memset

    // Once its release is queued the memory may not be named again, nor released twice.
    EXPECT_EQ(cudaMemsetAsync(p, 0, 8, stream), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeAsync(p, stream), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(device_bytes_in_use(0), before);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

// Released memory waits in the device's pool for the next allocation while anything lives on the device.
// The last release there gives the pool's buffers back to the system, and the staging buffers of
// host-to-device copies go once no device holds anything.
// A launch that fails when its stream runs it.
void failing_kernel(int) { throw 1; }

// A stream holds at most stream_pending_limit operations: the thread that queues one more runs the oldest
// itself, releases included, and a failure of work run that way is reported by the next wait.
TEST_F(EmulatedRuntime, AFullStreamRunsItsOldestWorkOnTheQueuingThread) {
    constexpr std::size_t limit = emulated::stream_pending_limit;
    constexpr std::size_t extra = 5;
    unsigned char* d = nullptr;
    void* released = nullptr;
    ASSERT_EQ(cudaMallocAsync(reinterpret_cast<void**>(&d), limit + extra, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&released, 1 << 16, stream), cudaSuccess);
    const std::size_t in_use = device_bytes_in_use(0);
    ASSERT_EQ(cudaFreeAsync(released, stream), cudaSuccess);
    for (std::size_t i = 0; i + 1 < limit; ++i) ASSERT_EQ(cudaMemsetAsync(d + i, 1, 1, stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), limit);
    EXPECT_TRUE(all_poison(d, limit + extra));
    EXPECT_EQ(device_bytes_in_use(0), in_use);  // the release waits in the queue

    // One more runs the oldest (the release); each further one runs the next.
    ASSERT_EQ(cudaMemsetAsync(d + limit - 1, 1, 1, stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), limit);
    EXPECT_EQ(device_bytes_in_use(0), in_use - (1 << 16));
    EXPECT_TRUE(all_poison(d, limit + extra));
    for (std::size_t i = limit; i < limit + extra; ++i) ASSERT_EQ(cudaMemsetAsync(d + i, 1, 1, stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), limit);
    for (std::size_t i = 0; i < extra; ++i) EXPECT_EQ(d[i], 1) << i;
    EXPECT_TRUE(all_poison(d + extra, limit));

    // A failure among the work run early waits for the next wait, which still runs the rest.
    emulated::KernelLauncher(&failing_kernel, dim3(1), dim3(1), 0, stream)(0);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (std::size_t i = 0; i < limit; ++i) ASSERT_EQ(cudaMemsetAsync(d, 2, 1, stream), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), limit);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure);
    EXPECT_EQ(pending_operations(stream), 0u);
    for (std::size_t i = 0; i < limit + extra; ++i) ASSERT_EQ(d[i], i == 0 ? 2 : 1) << i;
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(d, stream), cudaSuccess);
    (void)cudaGetLastError();
}

TEST_F(EmulatedRuntime, AnEmptiedDeviceKeepsNoReleasedMemory) {
    ASSERT_EQ(live_allocations(0) + live_allocations(1), 0u);
    EXPECT_EQ(pooled_bytes(0) + pooled_bytes(1) + pooled_staging_bytes(), 0u);
    std::vector<unsigned char> host(4096, 7);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 4096), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 8192), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&c, 4096), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(a, host.data(), 4096, cudaMemcpyHostToDevice, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(pooled_staging_bytes(), 4096u);
    ASSERT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(pooled_bytes(0), 8192u);  // a still lives on device 0
    ASSERT_EQ(cudaFreeAsync(a, stream), cudaSuccess);
    EXPECT_EQ(pooled_bytes(0), 8192u);  // the release waits for its stream
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(pooled_bytes(0), 0u);
    EXPECT_EQ(pooled_staging_bytes(), 4096u);  // c still lives on device 1
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaFree(c), cudaSuccess);
    EXPECT_EQ(pooled_bytes(1), 0u);
    EXPECT_EQ(pooled_staging_bytes(), 0u);
    // An allocation after the trim is fresh and poisoned as ever.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&a, 4096), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), a, 4096, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(all_poison(host.data(), 4096));
    EXPECT_EQ(cudaFree(a), cudaSuccess);
}

TEST_F(EmulatedRuntime, SynchronousCallsWaitForTheCurrentDevice) {
    std::int64_t* d = nullptr;
    ASSERT_EQ(cudaMallocAsync(&d, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 0, 64, stream), cudaSuccess);
    std::int64_t host[8];
    ASSERT_EQ(cudaMemcpy(host, d, 64, cudaMemcpyDeviceToHost), cudaSuccess);
    for (std::int64_t v : host) EXPECT_EQ(v, 0);

    // cudaFree waits too: the release queued before it has run when it returns.
    const std::size_t before = device_bytes_in_use(0);
    void* other = nullptr;
    ASSERT_EQ(cudaMalloc(&other, 128), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(d, stream), cudaSuccess);
    ASSERT_EQ(cudaFree(other), cudaSuccess);
    EXPECT_EQ(pending_operations(stream), 0u);
    EXPECT_EQ(device_bytes_in_use(0), before - 64);
}

TEST_F(EmulatedRuntime, PointersRangesAndHandlesAreChecked) {
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
    auto* bytes = static_cast<unsigned char*>(d);
    unsigned char host[512] = {};
    const struct {
        const char* what;
        cudaError_t result;
        cudaError_t expected;
    } cases[] = {
        {"host memory as device destination", cudaMemcpy(host, host + 256, 16, cudaMemcpyHostToDevice),
         cudaErrorInvalidValue},
        {"range past the allocation", cudaMemcpy(bytes + 128, host, 256, cudaMemcpyHostToDevice),
         cudaErrorInvalidValue},
        {"async range past the allocation", cudaMemcpyAsync(host, bytes, 257, cudaMemcpyDeviceToHost, stream),
         cudaErrorInvalidValue},
        {"inner range", cudaMemcpy(bytes + 128, host, 128, cudaMemcpyHostToDevice), cudaSuccess},
        {"device to device", cudaMemcpy(bytes, bytes + 128, 128, cudaMemcpyDeviceToDevice), cudaSuccess},
        {"host to host", cudaMemcpy(host, host + 1, 1, cudaMemcpyHostToHost), cudaErrorInvalidMemcpyDirection},
        {"default kind", cudaMemcpy(bytes, host, 1, cudaMemcpyDefault), cudaErrorInvalidMemcpyDirection},
        {"memset of host memory", cudaMemsetAsync(host, 0, 8, stream), cudaErrorInvalidValue},
        {"free of host memory", cudaFree(host), cudaErrorInvalidValue},
        {"free of an inner pointer", cudaFreeAsync(bytes + 8, stream), cudaErrorInvalidValue},
        {"free of nullptr", cudaFree(nullptr), cudaSuccess},
        {"no place for the pointer", cudaMalloc(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue},
        {"stream that never existed", cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(host)),
         cudaErrorInvalidResourceHandle},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(cudaFree(d), cudaSuccess);

    cudaStream_t gone = nullptr;
    ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(gone), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMallocAsync(&d, 8, gone), cudaErrorInvalidResourceHandle);
    (void)cudaGetLastError();
}

TEST_F(EmulatedRuntime, OutOfMemoryAndEmptyAllocations) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&p, std::size_t{1} << 60), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, nullptr);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
    EXPECT_EQ(cudaMallocAsync(&p, SIZE_MAX, stream), cudaErrorMemoryAllocation);
    (void)cudaGetLastError();
    EXPECT_EQ(cudaMallocAsync(&p, 0, stream), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaFreeAsync(nullptr, stream), cudaSuccess);
}

TEST_F(EmulatedRuntime, StreamsAllocateOnTheirOwnDevice) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t on_one = nullptr;
    ASSERT_EQ(cudaStreamCreate(&on_one), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const std::size_t before = device_bytes_in_use(1);
    void* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, 512, on_one), cudaSuccess);
    EXPECT_EQ(device_bytes_in_use(1), before + 512);
    // Copies may be queued on a stream of another device than the current one.
    std::int64_t host[64] = {};
    EXPECT_EQ(cudaMemcpyAsync(p, host, 512, cudaMemcpyHostToDevice, on_one), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(p, on_one), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(on_one), cudaSuccess);
    EXPECT_EQ(device_bytes_in_use(1), before);
}

// A kernel that holds its stream's drain until released.
void held_kernel(std::atomic<bool>* running, std::atomic<bool>* released) {
    running->store(true);
    while (!released->load()) std::this_thread::yield();
}

// A fork while another thread drains a stream: the child's device calls never wait for that thread (the
// synchronous copies wait for every stream of the device), a new stream and an idle one work there, and
// the stream that was running fails at once. The parent's stream finishes as if no fork had happened.
TEST_F(EmulatedRuntime, AForkBesideADrainingThreadLeavesTheChildUsableDevices) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a multi-threaded fork";
#endif
    // AddressSanitizer's allocator takes none of its locks across a fork; here the only other thread
    // spins in its kernel at the fork, holding none of them, so the test runs sanitized too.
    std::int64_t* idle_data = nullptr;
    ASSERT_EQ(cudaMallocAsync(&idle_data, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(idle_data, 0, 64, stream), cudaSuccess);  // queued, not yet run
    cudaStream_t busy = nullptr;
    ASSERT_EQ(cudaStreamCreate(&busy), cudaSuccess);
    std::atomic<bool> running{false};
    std::atomic<bool> released{false};
    emulated::KernelLauncher(&held_kernel, dim3(1), dim3(1), 0, busy)(&running, &released);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::thread drainer([&] { EXPECT_EQ(cudaStreamSynchronize(busy), cudaSuccess); });
    while (!running.load()) std::this_thread::yield();

    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a hang ends in SIGALRM
        // Only exit codes leave the child: 0 when every step went as it should.
        std::int64_t host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::int64_t back[8] = {};
        void* d = nullptr;
        cudaStream_t fresh = nullptr;
        if (cudaMalloc(&d, sizeof host) != cudaSuccess || cudaStreamCreate(&fresh) != cudaSuccess) _exit(1);
        if (cudaMemcpy(d, host, sizeof host, cudaMemcpyHostToDevice) != cudaSuccess) _exit(2);
        if (cudaMemcpyAsync(back, d, sizeof back, cudaMemcpyDeviceToHost, fresh) != cudaSuccess) _exit(3);
        if (!std::equal(host, host + 8, back)) _exit(4);
        if (cudaMemcpy(back, idle_data, sizeof back, cudaMemcpyDeviceToHost) != cudaSuccess) _exit(5);
        if (std::any_of(back, back + 8, [](std::int64_t v) { return v != 0; })) _exit(6);
        if (cudaStreamSynchronize(busy) != cudaErrorLaunchFailure) _exit(7);
        if (cudaFree(d) != cudaSuccess || cudaStreamDestroy(fresh) != cudaSuccess) _exit(8);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 600 && waited == 0; ++i) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    released.store(true);
    drainer.join();
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(cudaStreamDestroy(busy), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(idle_data, stream), cudaSuccess);
}

// The memory a fork leaves unmade: what was allocated on the stream the fork cut short once the work that
// stopped partway had been queued (that work or later work would have written it) is lost in the child;
// memory allocated before it, whose making ran, is not, nor memory of other streams or synchronous
// allocations. The parent loses nothing.
TEST_F(EmulatedRuntime, AForkMarksTheMemoryThatTheCutShortWorkWouldHaveMade) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a multi-threaded fork";
#endif
    cudaStream_t busy = nullptr;
    ASSERT_EQ(cudaStreamCreate(&busy), cudaSuccess);
    void* made = nullptr;
    void* beside = nullptr;
    void* behind = nullptr;
    void* other = nullptr;
    void* synchronous = nullptr;
    ASSERT_EQ(cudaMallocAsync(&made, 64, busy), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(made, 0, 64, busy), cudaSuccess);  // runs before the fork
    ASSERT_EQ(cudaMallocAsync(&beside, 64, busy), cudaSuccess);  // the held kernel could write it
    std::atomic<bool> running{false};
    std::atomic<bool> released{false};
    emulated::KernelLauncher(&held_kernel, dim3(1), dim3(1), 0, busy)(&running, &released);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&behind, 64, busy), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(behind, 0, 64, busy), cudaSuccess);  // queued behind the held kernel
    ASSERT_EQ(cudaMallocAsync(&other, 64, stream), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&synchronous, 64), cudaSuccess);
    std::thread drainer([&] { EXPECT_EQ(cudaStreamSynchronize(busy), cudaSuccess); });
    while (!running.load()) std::this_thread::yield();

    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        if (cuda_memory_lost_at_fork(made) || cuda_memory_lost_at_fork(other) ||
            cuda_memory_lost_at_fork(synchronous))
            _exit(1);
        // Any byte of a lost allocation is lost.
        if (!cuda_memory_lost_at_fork(beside) || !cuda_memory_lost_at_fork(static_cast<char*>(behind) + 63)) _exit(2);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 600 && waited == 0; ++i) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    released.store(true);
    drainer.join();
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (void* p : {made, beside, behind}) EXPECT_FALSE(cuda_memory_lost_at_fork(p));
    for (void* p : {made, beside, behind}) EXPECT_EQ(cudaFreeAsync(p, busy), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(other, stream), cudaSuccess);
    EXPECT_EQ(cudaFree(synchronous), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(busy), cudaSuccess);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
