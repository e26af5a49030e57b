// link: ostrel_data
// Permutation tables: size, copies, and their own moves between host and device.

#include "ostrel/data/permutation_parameters_2d.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

using test::expect_error;

// Moves and copies permutation tables between host and device 1 and compares their entries with a
// rising pattern from 100, so that entry 5 is 105. Device copies are read back through a helper
// that switches to the table's device and back. Synchronous moves take effect at once, while
// stream-ordered ones need a sync and then a mark. Bytes in use on the device show whether each
// device copy has been freed.
std::vector<int> entries(int count) {
    std::vector<int> v(count);
    std::iota(v.begin(), v.end(), 100);
    return v;
}

// The device copy of a table in location 1, read back.
std::vector<int> device_entries(PermutationParameters2D& t) {
    std::vector<int> out(t.count());
    CudaDeviceGuard guard(t.device_id());
    cuda_memcpy_to_host(t.indices(true), out.data(), out.size());
    return out;
}

class PermutationTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = std::make_shared<CudaDevice>(1);
        // Creating the CudaDevice made device 1 current; the tests start from 0 so they can see
        // whether a move restores it.
        set_cuda_device(0);
    }
    static size_t in_use(int d) { return emulated::device_bytes_in_use(d); }
    std::shared_ptr<CudaDevice> device_;
};

TEST_F(PermutationTest, SizeAndHostEntries) {
    PermutationParameters2D t(entries(8192));
    // 8192 entries of 4 bytes plus 80 for the object: 32768 + 80 = 32848.
    EXPECT_EQ(t.nbytes(), 32848);
    EXPECT_EQ(t.count(), 8192);
    EXPECT_EQ(t.indices(false)[5], 105);
    EXPECT_EQ(t.indices(true), nullptr);
    EXPECT_TRUE(t.children().empty());
}

TEST_F(PermutationTest, SynchronousMoves) {
    PermutationParameters2D t(entries(64));
    t.to_cuda(1);
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(t.location(), DataLocation::device);
    EXPECT_EQ(t.device_id(), 1);
    // A synchronous upload empties the host entries, whereas the stream-ordered one tested below
    // keeps them.
    EXPECT_TRUE(t.host_indices().empty());
    EXPECT_EQ(t.indices(false), t.host_indices().data());
    EXPECT_EQ(device_entries(t), entries(64));
    expect_error([&] { t.to_cuda(0); }, "Already allocated on device");

    t.to_cpu();
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(t.location(), DataLocation::host);
    EXPECT_EQ(t.host_indices(), entries(64));
    EXPECT_EQ(t.indices(true), nullptr);  // the freed device copy is not left behind
    EXPECT_EQ(in_use(1), 0u);
    expect_error([&] { t.to_cpu(); }, "Not allocated on device");
}

TEST_F(PermutationTest, StreamOrderedMoves) {
    PermutationParameters2D t(entries(64));
    t.to_cuda_async(device_);
    EXPECT_EQ(t.location(), DataLocation::to_device);
    // Until the upload is marked as done the table does not count as on the device, so a download
    // is refused.
    expect_error([&] { t.to_cpu_async(device_); }, "Not allocated on device");
    device_->sync();
    t.mark_on_device(1);
    EXPECT_EQ(t.host_indices(), entries(64));  // the host entries stay
    EXPECT_EQ(device_entries(t), entries(64));
    t.to_cuda_async(device_);  // already on that device: nothing
    EXPECT_EQ(t.location(), DataLocation::device);

    // A later download overwrites the host entries with the device copy.
    std::vector<int> changed(64, -7);
    {
        CudaDeviceGuard guard(1);
        cuda_memcpy_to_device(changed.data(), t.indices(true), changed.size());
    }
    t.to_cpu_async(device_);
    EXPECT_EQ(t.location(), DataLocation::to_host);
    device_->sync();
    t.mark_on_host();
    EXPECT_EQ(t.location(), DataLocation::host);
    EXPECT_EQ(t.host_indices(), changed);
    // The release of the device copy can itself be queued on the stream, hence a second sync
    // before counting bytes.
    device_->sync();
    EXPECT_EQ(in_use(1), 0u);
}

TEST_F(PermutationTest, CopiesAreIndependent) {
    PermutationParameters2D host(entries(32));
    PermutationParameters2D host_copy(host);
    EXPECT_EQ(host_copy.location(), DataLocation::host);
    EXPECT_EQ(host_copy.host_indices(), entries(32));
    EXPECT_NE(host_copy.indices(false), host.indices(false));

    host.to_cuda(1);
    PermutationParameters2D device_copy(host);
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(device_copy.location(), DataLocation::device);
    EXPECT_EQ(device_copy.device_id(), 1);
    EXPECT_TRUE(device_copy.host_indices().empty());
    // Separate device memory lets each table free its own copy when destroyed.
    EXPECT_NE(device_copy.indices(true), host.indices(true));
    EXPECT_EQ(device_entries(device_copy), entries(32));
}

TEST_F(PermutationTest, DestroyedInFlightFreesOnTheStream) {
    {
        // Neither table is marked before the scope ends, so both are destroyed with their moves
        // unsettled. `device_` outlives them, and its sync runs what is still queued.
        PermutationParameters2D up(entries(256));
        up.to_cuda_async(device_);
        PermutationParameters2D down(entries(256));
        down.to_cuda(1);
        down.to_cpu_async(device_);
    }
    device_->sync();
    EXPECT_EQ(in_use(1), 0u);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
