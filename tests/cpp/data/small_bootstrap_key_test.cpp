// link: ostrel_data
// SmallBootstrapKey: sizes, parts, ownership and moves between host and device.

#include "ostrel/data/small_bootstrap_key.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

using test::expected_words;
using test::fill;
using test::host_bytes_freed_by;
using test::small_fields;
using test::words;

constexpr int n = 8;

class SmallBootstrapKeyTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }

    // The key to the sparse secret key at level 0 (2 rows, one digit), the key back at level 4
    // (4 rows, two digits), both filled on the host.
    static std::unique_ptr<KeySwitchingKey> to_key() {
        auto key = std::make_unique<KeySwitchingKey>(small_fields(2, n, 7, 0), 2);
        fill(*key, 1);
        return key;
    }
    static std::unique_ptr<KeySwitchingKey> from_key() {
        auto key = std::make_unique<KeySwitchingKey>(small_fields(4, n, 1, 4), 4);
        fill(*key, 2);
        return key;
    }
    static std::unique_ptr<SmallBootstrapKey> small_key() {
        auto to = to_key(), from = from_key();
        auto small = std::make_unique<SmallBootstrapKey>(to.get(), from.get());
        to.release();
        from.release();
        return small;
    }
};

TEST_F(SmallBootstrapKeyTest, SizesAndPartsFollowBothKeys) {
    auto small = small_key();
    KeySwitchingKey* to = small->to_sparse_key();
    KeySwitchingKey* from = small->from_sparse_key();
    EXPECT_EQ(to->level(), 0);
    EXPECT_EQ(from->level(), 4);
    EXPECT_EQ(small->location(), DataLocation::host);
    EXPECT_EQ(small->device_id(), 0);
    EXPECT_EQ(small->device(), nullptr);
    EXPECT_EQ(small->children(), (std::vector<CudaData*>{to, from}));
    EXPECT_EQ(small->nbytes(), 48 + to->nbytes() + from->nbytes());
    // One container header, two type bytes, two item records and the words.
    EXPECT_EQ(small->serialized_nbytes(), 14 + 2 + 2 * 19 + 8 * n * (2 * 2 + 4 * 4));
}

TEST_F(SmallBootstrapKeyTest, RefusesKeysItCannotHold) {
    auto device = std::make_shared<CudaDevice>(1);
    auto to = to_key(), from = from_key();
    auto on_device = std::make_unique<KeySwitchingKey>(small_fields(2, n), 2, device);
    auto on_device0 = std::make_unique<KeySwitchingKey>(small_fields(2, n), 2, 0);
    const std::pair<KeySwitchingKey*, KeySwitchingKey*> refused[] = {
        {nullptr, from.get()},
        {to.get(), nullptr},
        {to.get(), to.get()},  // would be deleted twice
        {on_device.get(), from.get()},
        {to.get(), on_device.get()},          // marking would relabel the host key
        {on_device.get(), on_device0.get()},  // two devices
    };
    for (const auto& [a, b] : refused) EXPECT_THROW(SmallBootstrapKey(a, b), std::invalid_argument);
    // Nothing was taken over: the keys are still the caller's and where they were.
    EXPECT_EQ(to->location(), DataLocation::host);
    EXPECT_EQ(on_device->location(), DataLocation::device);
    EXPECT_EQ(words(*from), expected_words(2, 4, 4, n));
    device->sync();
}

TEST_F(SmallBootstrapKeyTest, DestructionFreesBothKeys) {
    const size_t both = host_bytes_freed_by([] {
        auto to = to_key();
        auto from = from_key();
    });
    ASSERT_GT(both, 0u);
    EXPECT_EQ(host_bytes_freed_by([] { small_key(); }), both);

    auto device = std::make_shared<CudaDevice>(1);
    device->sync();
    const size_t baseline = emulated::device_bytes_in_use(1);
    {
        auto to = std::make_unique<KeySwitchingKey>(small_fields(2, n), 2, device);
        auto from = std::make_unique<KeySwitchingKey>(small_fields(4, n), 4, device);
        SmallBootstrapKey small(to.release(), from.release());
        device->sync();
        EXPECT_GT(emulated::device_bytes_in_use(1), baseline);
    }
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);
}

TEST_F(SmallBootstrapKeyTest, KeysOnADeviceMoveAsOne) {
    auto device = std::make_shared<CudaDevice>(1);
    {
        // Keys made on a device mark the whole key as living there.
        auto to = std::make_unique<KeySwitchingKey>(small_fields(2, n), 2, device);
        auto from = std::make_unique<KeySwitchingKey>(small_fields(4, n), 4, device);
        SmallBootstrapKey small(to.release(), from.release());
        EXPECT_EQ(small.location(), DataLocation::device);
        EXPECT_EQ(small.device_id(), 1);
        EXPECT_EQ(small.from_sparse_key()->location(), DataLocation::device);
        device->sync();
    }

    auto small = small_key();
    small->to_cuda(1);
    for (const KeySwitchingKey* k : {small->to_sparse_key(), small->from_sparse_key()}) {
        EXPECT_EQ(k->location(), DataLocation::device);
        EXPECT_EQ(k->device_id(), 1);
    }
    EXPECT_EQ(small->device_id(), 1);
    EXPECT_EQ(words(*small->from_sparse_key()), expected_words(2, 4, 4, n));
    small->to_cpu();
    EXPECT_EQ(small->location(), DataLocation::host);
    EXPECT_EQ(small->to_sparse_key()->location(), DataLocation::host);
    EXPECT_EQ(words(*small->to_sparse_key()), expected_words(1, 2, 2, n));
    EXPECT_EQ(words(*small->from_sparse_key()), expected_words(2, 4, 4, n));

    // Stream-ordered: both parts in flight, then settled by the caller.
    small->to_cuda_async(device);
    EXPECT_EQ(small->location(), DataLocation::to_device);
    EXPECT_EQ(small->from_sparse_key()->location(), DataLocation::to_device);
    device->sync();
    small->mark_on_device(1);
    EXPECT_EQ(small->to_sparse_key()->location(), DataLocation::device);
    EXPECT_EQ(words(*small->to_sparse_key()), expected_words(1, 2, 2, n));
    small->to_cpu();

    // A move to a device that does not exist leaves both keys on the host.
    EXPECT_THROW(small->to_cuda(7), std::runtime_error);
    EXPECT_EQ(small->location(), DataLocation::host);
    EXPECT_EQ(small->to_sparse_key()->location(), DataLocation::host);
    EXPECT_EQ(small->from_sparse_key()->location(), DataLocation::host);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
