// link: ostrel_cuda
// CudaDevice, the checked memory primitives, the two error checks and the device-id scope guard,
// on the emulated device.

#include "ostrel/cuda/cuda_device.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <string>
#include <vector>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_error.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "expect_error.h"

namespace ostrel::fhe {
namespace {

// Runs f, expecting std::runtime_error with exactly this text.
using test::expect_error;

// Drives the device wrapper, the checked memory calls and the scope guard against the emulated
// runtime, and compares exact error texts, queue lengths and byte counts. Work given to a
// CudaDevice queues on that object's own stream and runs when the stream is synchronized or a copy
// to the host needs it; the cuda_ functions act on the current device instead. Current device and
// last error belong to the thread, so they carry over from test to test. The fixture therefore
// puts both back, and most checks of a failure also confirm that no error stays recorded.
class CudaDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
    // Reading the last error also resets it, so an error left by a test that stopped early at an
    // ASSERT does not reach the next one.
    void TearDown() override {
        (void)cudaGetLastError();
        set_cuda_device(0);
    }
};

TEST_F(CudaDeviceTest, ChecksThrowTheRuntimesTextAndLeaveTheLastErrorClear) {
    // A success does not touch a pending last error.
    ASSERT_EQ(cudaSetDevice(9), cudaErrorInvalidDevice);
    check_cuda_error(cudaSuccess);
    // Still finds the error of cudaSetDevice(9), which shows that the success check before it
    // consumed nothing. This check does consume it, hence the success on the next line.
    expect_error([] { check_last_cuda_error(); }, "CUDA Error: invalid device ordinal");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // After a failed checked call the next check of the last error reports nothing.
    expect_error([] { set_cuda_device(2); }, "CUDA Error: invalid device ordinal");
    EXPECT_NO_THROW(check_last_cuda_error());
    expect_error([] { check_cuda_error(cudaErrorMemoryAllocation); }, "CUDA Error: out of memory");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(CudaDeviceTest, ConstructionSelectsTheDeviceOrFails) {
    // The emulated runtime has devices 0 and 1, so 2 is the first ordinal past the end.
    for (int bad : {2, -1}) {
        expect_error([&] { CudaDevice device(bad); }, "CUDA Error: invalid device ordinal");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    auto device = std::make_shared<CudaDevice>(1);
    EXPECT_EQ(device->device_id, 1);
    EXPECT_EQ(get_cuda_device(), 1);  // stays current on the constructing thread
    EXPECT_NE(*device->stream, nullptr);
    EXPECT_NO_THROW(device->sync());  // nothing pending
}

TEST_F(CudaDeviceTest, TwoDevicesOnOneIdOwnTwoStreams) {
    CudaDevice a(0);
    CudaDevice b(0);
    EXPECT_NE(*a.stream, *b.stream);
    std::int64_t* p = a.allocate<std::int64_t>(4);
    std::int64_t* q = b.allocate<std::int64_t>(4);
    a.fill_zero(p, 0, 4);
    b.fill_zero(q, 0, 4);
    b.sync();
    // Allocation queues no operation, so the single pending one is the fill; b.sync() drained b's
    // stream alone.
    EXPECT_EQ(emulated::pending_operations(*a.stream), 1u);
    EXPECT_EQ(emulated::pending_operations(*b.stream), 0u);
    a.free(p);
    b.free(q);
}

TEST_F(CudaDeviceTest, StreamOrderedCopiesRoundTripEveryElementType) {
    CudaDevice device(0);
    // T follows from the sample, so each call covers another element size. back starts zeroed and
    // every sample is nonzero, so a copy that did nothing would fail the memcmp. No sync is needed
    // before comparing, because copy_to_host returns with the data in place.
    auto round_trip = [&](auto sample) {
        using T = decltype(sample);
        std::vector<T> host(5, sample);
        std::vector<T> back(5);
        T* a = device.allocate<T>(5);
        T* b = device.allocate<T>(5);
        device.copy_to_device(host.data(), a, 5);
        device.copy_on_device(a, b, 5);
        device.copy_to_host(b, back.data(), 5);
        EXPECT_EQ(std::memcmp(host.data(), back.data(), sizeof(T) * 5), 0) << typeid(T).name();
        device.free(a);
        device.free(b);
    };
    static std::int64_t row = 0;
    round_trip(int{-3});
    round_trip(std::int64_t{1} << 61);
    round_trip(std::uint64_t{12345});
    round_trip(2.5);
    round_trip(std::complex<double>(1.5, -2.0));
    // Bit 100 lies in the upper 8 of the 16 bytes; a copy of the lower half alone would read back
    // as 0.
    round_trip(static_cast<unsigned __int128>(1) << 100);
    round_trip(&row);  // a row-pointer table
    device.sync();
}

TEST_F(CudaDeviceTest, FillAndMixedCopyTouchExactlyTheirBytes) {
    CudaDevice device(0);
    using Complex = std::complex<double>;
    Complex* c = device.allocate<Complex>(4);
    const double reals[3] = {1.0, 2.0, 3.0};
    // The count is in source elements: sized by Complex it would be 3 * 16 = 48 bytes and read
    // past the end of reals.
    device.copy_to_device(reals, c, 3);  // 3 doubles = 24 bytes into a 64-byte buffer
    std::int64_t* w = device.allocate<std::int64_t>(4);
    device.fill_zero(w, 0, 3);
    unsigned char bytes[64];
    // Viewed as unsigned char, the count of 64 is in bytes and covers all 4 Complex values,
    // including the part never written.
    device.copy_to_host(reinterpret_cast<const unsigned char*>(c), bytes, 64);
    EXPECT_EQ(std::memcmp(bytes, reals, 24), 0);
    for (int i = 24; i < 64; ++i) EXPECT_EQ(bytes[i], emulated::poison_byte) << i;
    std::int64_t words[4];
    device.copy_to_host(w, words, 4);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(words[3], -1);  // poison
    device.free(c);
    device.free(w);
    device.sync();
}

TEST_F(CudaDeviceTest, FailuresOfStreamOperationsAreCudaErrors) {
    CudaDevice device(0);
    // A count whose byte size does not fit in 64 bits is refused, never wrapped to a small size.
    expect_error([&] { device.allocate<std::int64_t>(SIZE_MAX / 4); }, "CUDA Error: out of memory");
    std::int64_t* p = device.allocate<std::int64_t>(4);
    std::int64_t host[4] = {};
    // SIZE_MAX / 4 is 2^62 - 1, and times 8 bytes that is 2^65 - 8, beyond 64 bits. The same count
    // is out of memory for an allocation but an invalid argument for a copy.
    expect_error([&] { device.copy_to_device(host, p, SIZE_MAX / 4); }, "CUDA Error: invalid argument");
    // 5 words are 40 bytes against an allocation of 32. host has only 4 words as well, so the
    // refusal must come before any byte moves.
    expect_error([&] { device.copy_to_host(p, host, 5); }, "CUDA Error: invalid argument");
    expect_error([&] { device.free(host); }, "CUDA Error: invalid argument");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    device.free(p);
    device.sync();
}

TEST_F(CudaDeviceTest, DestructorSwallowsARefusedStreamDestroy) {
    auto device = std::make_unique<CudaDevice>(0);
    // The device object still holds the old handle, so its destructor asks to destroy a stream
    // that is already gone and is refused.
    ASSERT_EQ(cudaStreamDestroy(*device->stream), cudaSuccess);  // behind its back
    EXPECT_NO_THROW(device.reset());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(CudaDeviceTest, SynchronousPrimitivesWorkOnTheCurrentDevice) {
    set_cuda_device(1);
    const std::size_t before = emulated::device_bytes_in_use(1);
    std::int64_t* d = cuda_malloc<std::int64_t>(8);
    std::int64_t** table = cuda_malloc<std::int64_t*>(2);
    // 8 words of 8 bytes plus 2 pointers of 8 bytes: 64 + 16 = 80.
    EXPECT_EQ(emulated::device_bytes_in_use(1), before + 80);
    std::int64_t back[8];
    cuda_memcpy_to_host(d, back, 8);
    for (std::int64_t v : back) EXPECT_EQ(v, -1);  // unset contents are poison
    const std::int64_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    cuda_memcpy_to_device(values, d, 8);
    cuda_memcpy_to_host(d, back, 8);
    EXPECT_EQ(std::memcmp(values, back, sizeof values), 0);
    // d + 4 is only computed on the host, not dereferenced; the table stores the pointer values,
    // so d and table are released separately.
    std::int64_t* rows[2] = {d, d + 4};
    cuda_memcpy_to_device(rows, table, 2);
    cuda_free(d);
    cuda_free(table);
    EXPECT_EQ(emulated::device_bytes_in_use(1), before);
    expect_error([&] { cuda_free(d); }, "CUDA Error: invalid argument");
    expect_error([] { cuda_malloc<std::int64_t>(SIZE_MAX); }, "CUDA Error: out of memory");
}

TEST_F(CudaDeviceTest, GuardRestoresTheDeviceOnEveryPath) {
    {
        CudaDeviceGuard guard(0);  // already current: nothing to switch
        EXPECT_EQ(get_cuda_device(), 0);
    }
    EXPECT_EQ(get_cuda_device(), 0);
    {
        CudaDeviceGuard guard(1);
        EXPECT_EQ(get_cuda_device(), 1);
    }
    EXPECT_EQ(get_cuda_device(), 0);

    // A failing operation under the guard leaves the previous device current.
    set_cuda_device(1);
    // Unwinding destroys the guard before EXPECT_THROW catches the exception, so device 1 is
    // current again by the check below. Address 16 is no allocation, which makes the free fail.
    EXPECT_THROW(
        {
            CudaDeviceGuard guard(0);
            cuda_free(reinterpret_cast<std::int64_t*>(16));
        },
        std::runtime_error);
    EXPECT_EQ(get_cuda_device(), 1);

    // A device that cannot be made current: the guard itself throws, nothing changed.
    expect_error([] { CudaDeviceGuard guard(5); }, "CUDA Error: invalid device ordinal");
    // A constructor that throws leaves no object to destroy, so no guard destructor runs here to
    // restore anything.
    EXPECT_EQ(get_cuda_device(), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
