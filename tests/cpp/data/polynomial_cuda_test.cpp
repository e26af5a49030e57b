// link: ostrel_data
// Device polynomials and device views on the emulated device: sizes, row tables, and where
// their memory is released.

#include "ostrel/data/polynomial_cuda.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

// The device row table of a polynomial or view, read back to the host.
std::vector<int64_t*> device_table(const PolynomialBaseInterface<int64_t>& p) {
    // Reads all the row pointers in one copy from slot 0, so it relies on the slots lying next to
    // each other in device memory.
    std::vector<int64_t*> table(p.row_count());
    cuda_memcpy_to_host(p.device_row_slot(0), table.data(), table.size());
    return table;
}

class PolynomialCudaTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = std::make_shared<CudaDevice>(0);
        // Work still queued on the stream must settle before the counter is read, or the baseline
        // would be off for the whole test.
        device_->sync();
        baseline_ = emulated::device_bytes_in_use(0);
    }
    // Syncs first so that queued work is counted, then gives the bytes above the baseline. The
    // result is unsigned, so use below the baseline would show as a huge number.
    size_t in_use() {
        device_->sync();
        return emulated::device_bytes_in_use(0) - baseline_;
    }
    std::shared_ptr<CudaDevice> device_;
    size_t baseline_ = 0;
};

TEST_F(PolynomialCudaTest, BothFormsReportTheHostSizeAndOwnOneBlock) {
    auto by_id = PolynomialCUDA::allocate(3, 8192, 0x0002, 4, 0);
    auto on_stream = PolynomialCUDA::allocate(3, 8192, 0x0002, 4, device_);
    for (PolynomialCUDA* p : {by_id.get(), on_stream.get()}) {
        // 3 * 8192 * 8 = 196608 bytes of words plus 104 more. This is the reported size; the
        // device use checked below counts the words and a 24-byte row table instead.
        EXPECT_EQ(p->nbytes(), 196712);
        EXPECT_EQ(p->row(2), p->row(0) + 2 * 8192);
        EXPECT_EQ(p->data(), p->row(0));
        // row_slot is a host address holding the device row address.
        EXPECT_EQ(*p->row_slot(1), p->row(1));
        EXPECT_EQ(device_table(*p), p->rows());
    }
    EXPECT_EQ(by_id->device(), nullptr);
    EXPECT_EQ(on_stream->device(), device_);
    // Each polynomial takes 196608 bytes of words and three 8-byte row pointers, so the two
    // together take 393264 bytes.
    EXPECT_EQ(in_use(), 2 * (3 * 8192 * 8 + 3 * 8));
    by_id.reset();
    on_stream.reset();
    EXPECT_EQ(in_use(), 0u);
    EXPECT_THROW(PolynomialCUDA::allocate(0, 16, 0, 0, 0), std::invalid_argument);
}

TEST_F(PolynomialCudaTest, DeviceIdFormFreesOnItsOwnDeviceAndRestoresTheCurrentOne) {
    // Device 1 is current for the allocation and device 0 for the release, so the destructor has
    // to free on device 1 and then switch back.
    set_cuda_device(1);
    auto p = PolynomialCUDA::allocate(2, 64, 0, 0, 1);
    EXPECT_GT(emulated::device_bytes_in_use(1), 0u);
    set_cuda_device(0);
    p.reset();
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(emulated::device_bytes_in_use(1), 0u);
}

TEST_F(PolynomialCudaTest, TailViewsShareTheSourceTable) {
    auto src = PolynomialCUDA::allocate(5, 16, 0x0002, 1, device_);
    // Offset 2 into 5 rows leaves 3, so view row i is source row 2 + i and no table of its own is
    // needed.
    PolynomialViewCUDA v(src.get(), 3, 2);
    EXPECT_EQ(v.row_count(), 3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v.device_row_slot(i), src->device_row_slot(2 + i));
        EXPECT_EQ(v.row(i), src->row(2 + i));
    }
    EXPECT_FALSE(v.owns_table());
    // The data pointer stays at the source's first row, not at the view's row 0.
    EXPECT_EQ(v.data(), src->data());
}

TEST_F(PolynomialCudaTest, IndexedViewsOwnATableOnlyForScatteredRows) {
    auto src = PolynomialCUDA::allocate(8, 16, 0, 1, device_);
    const size_t with_source = in_use();
    struct Case {
        std::vector<int32_t> indices;
        bool owns;
    };
    // Indices that rise by one, or a single index, can point into the source's table. A gap, a
    // falling order or a repeat needs a separate table.
    const Case cases[] = {{{4, 5, 6}, false}, {{7}, false}, {{4, 6}, true}, {{6, 4}, true}, {{3, 3}, true}};
    for (const Case& c : cases) {
        {
            PolynomialViewCUDA v(src.get(), 2, c.indices, device_);
            EXPECT_EQ(v.owns_table(), c.owns);
            std::vector<int64_t*> want;
            for (int32_t i : c.indices) want.push_back(src->row(i));
            EXPECT_EQ(device_table(v), want);
            if (!c.owns) {
                EXPECT_EQ(v.device_row_slot(0), src->device_row_slot(c.indices[0]));
            }
            // Two scattered indices cost 2 * 8 = 16 bytes, and a shared table costs nothing.
            EXPECT_EQ(in_use() - with_source, c.owns ? c.indices.size() * sizeof(int64_t*) : 0u);
        }
        EXPECT_EQ(in_use(), with_source);  // an own table is freed with the view
    }
    EXPECT_THROW(PolynomialViewCUDA(src.get(), 2, std::vector<int32_t>{}, device_), std::invalid_argument);
}

TEST_F(PolynomialCudaTest, CachedDeviceViewsGoWithTheirSource) {
    auto src = PolynomialCUDA::allocate(4, 16, 0, 1, device_);
    // Rows 0 and 2 are scattered, so the cached view holds a device table that must also be gone
    // after the reset.
    src->cache_view(3, std::make_unique<PolynomialViewCUDA>(src.get(), 3, std::vector<int32_t>{0, 2}, device_));
    EXPECT_GT(in_use(), 0u);
    src.reset();
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(PolynomialCudaTest, ValuePolynomialsLiveOnTheStream) {
    {
        DoublePolynomialCUDA d(8192, device_);
        ComplexDoublePolynomialCUDA c(8192, device_);
        EXPECT_EQ(d.nbytes(), 65592);
        EXPECT_EQ(c.nbytes(), 131128);
        EXPECT_EQ(d.flags(), 0x0040);
        EXPECT_EQ(c.row_count(), 1);
        // Only the words count here, 65536 + 131072 bytes, with no row table for these single-row
        // types.
        EXPECT_EQ(in_use(), 8192u * 8 + 8192u * 16);
        std::vector<double> values(8192, 1.5), back(8192);
        device_->copy_to_device(values.data(), d.data(), values.size());
        device_->copy_to_host(d.data(), back.data(), back.size());
        EXPECT_EQ(back, values);
    }
    EXPECT_EQ(in_use(), 0u);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
