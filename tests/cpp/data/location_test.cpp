// link: ostrel_data
// The host/device location model: synchronous and stream-ordered moves of data objects and of
// composite objects, their refusals, and the state a failed move leaves behind.

#include "ostrel/data/cuda_data.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using test::expect_error;
using test::expected_words;
using test::fill;
using test::small_fields;
using test::words;

constexpr int rows = 3;
constexpr int n = 16;

class LocationTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }

    // A host ciphertext of two polynomials holding the pattern of `seed`.
    static std::unique_ptr<UnitCiphertext> host_text(int seed = 1) {
        auto t = std::make_unique<UnitCiphertext>(small_fields(rows, n), 2);
        fill(*t, seed);
        return t;
    }
    static std::vector<int64_t> expected(int seed = 1) { return expected_words(seed, 2, rows, n); }
};

TEST_F(LocationTest, SynchronousRoundTripKeepsEveryWord) {
    auto t = host_text();
    t->to_cuda(1);
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(t->location(), DataLocation::device);
    EXPECT_TRUE(t->is_cuda());
    EXPECT_EQ(t->device_id(), 1);
    EXPECT_TRUE(t->host_polynomials().empty());
    EXPECT_EQ(t->device_polynomials().size(), 2u);
    EXPECT_EQ(t->device_polynomials()[0]->device_id(), 1);
    EXPECT_EQ(words(*t), expected());

    t->to_cpu();
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(t->location(), DataLocation::host);
    EXPECT_EQ(t->device_id(), 0);
    EXPECT_TRUE(t->device_polynomials().empty());
    EXPECT_EQ(words(*t), expected());
    EXPECT_EQ(t->host_polynomials()[1]->flags(), data_flag::ntt);
    EXPECT_EQ(t->host_polynomials()[1]->moduli_id(), 2);
}

TEST_F(LocationTest, StreamOrderedRoundTripKeepsEveryWord) {
    auto device = std::make_shared<CudaDevice>(1);
    set_cuda_device(0);
    auto t = host_text();

    t->to_cuda_async(device);
    EXPECT_EQ(t->location(), DataLocation::to_device);
    EXPECT_EQ(t->device_id(), 0);  // unchanged until settled
    EXPECT_EQ(t->device(), device);
    EXPECT_EQ(t->host_polynomials().size(), 2u);
    EXPECT_EQ(t->device_polynomials().size(), 2u);
    EXPECT_EQ(t->polynomial_count(), 2);
    EXPECT_EQ(t->polynomial(0), t->host_polynomials()[0]);  // in flight the host list answers
    // Both lists count in nbytes, only the one in use in serialized_nbytes.
    EXPECT_EQ(t->nbytes(), 104 + 4 * (rows * n * 8 + 104 + 8) + 16);
    EXPECT_EQ(t->serialized_nbytes(), 34 + 8 * rows * n * 2 + 4);
    t->to_cuda_async(device);  // the same move again: nothing
    EXPECT_EQ(t->device_polynomials().size(), 2u);

    device->sync();
    t->mark_on_device(device->device_id);
    EXPECT_EQ(t->location(), DataLocation::device);
    EXPECT_EQ(t->device_id(), 1);
    EXPECT_EQ(t->device(), nullptr);
    EXPECT_TRUE(t->host_polynomials().empty());
    EXPECT_EQ(words(*t), expected());

    t->to_cpu_async(device);
    EXPECT_EQ(t->location(), DataLocation::to_host);
    EXPECT_FALSE(t->is_cuda());
    EXPECT_EQ(t->device_id(), 1);
    EXPECT_EQ(t->host_polynomials().size(), t->device_polynomials().size());
    // Each device polynomial is now freed on the stream that carries the copy out of it.
    EXPECT_EQ(t->device_polynomials()[0]->device(), device);
    device->sync();
    t->mark_on_host();
    EXPECT_EQ(t->location(), DataLocation::host);
    EXPECT_EQ(t->device_id(), 0);
    EXPECT_TRUE(t->device_polynomials().empty());
    EXPECT_EQ(words(*t), expected());
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), 0u);
}

TEST_F(LocationTest, MovesRefusedInTheWrongLocation) {
    auto device0 = std::make_shared<CudaDevice>(0);
    auto device1 = std::make_shared<CudaDevice>(1);
    set_cuda_device(0);

    auto t = host_text();
    expect_error([&] { t->to_cpu(); }, "Already allocated on host");
    t->to_cpu_async(device1);  // on the host: nothing to do
    EXPECT_EQ(t->location(), DataLocation::host);

    t->to_cuda(0);
    expect_error([&] { t->to_cuda(0); }, "Already allocated on device");
    expect_error([&] { t->to_cuda(1); }, "Already allocated on device");
    t->to_cuda_async(device0);  // already on that device: nothing
    EXPECT_EQ(t->location(), DataLocation::device);
    expect_error([&] { t->to_cuda_async(device1); }, "Already allocated on device");

    t->to_cpu_async(device0);
    expect_error([&] { t->to_cpu_async(device1); }, "Not allocated on device");
    expect_error([&] { t->to_cpu(); }, "Already allocated on host");
    // A copy out is in flight, the device list still owned: no second upload.
    expect_error([&] { t->to_cuda(1); }, "Already allocated on device");
    device0->sync();
    t->mark_on_host();

    t->to_cuda_async(device1);
    expect_error([&] { t->to_cpu_async(device1); }, "Not allocated on device");
    expect_error([&] { t->to_cuda_async(device0); }, "Already allocated on device");
    expect_error([&] { t->to_cuda(0); }, "Already allocated on device");
    EXPECT_EQ(t->device_polynomials().size(), 2u);
    device1->sync();
    t->mark_on_device(1);
    EXPECT_EQ(words(*t), expected());
}

TEST_F(LocationTest, EmptyObjectMovesBothWays) {
    auto device = std::make_shared<CudaDevice>(1);
    SecretKey key(small_fields(), std::vector<Polynomial*>{});
    key.to_cuda(1);
    EXPECT_EQ(key.location(), DataLocation::device);
    EXPECT_EQ(key.device_id(), 1);
    EXPECT_EQ(get_cuda_device(), 1);  // made current by the CudaDevice above, and restored
    key.to_cpu();
    EXPECT_EQ(key.location(), DataLocation::host);
    key.to_cuda_async(device);
    key.mark_on_device(1);
    EXPECT_EQ(key.device_id(), 1);
}

TEST_F(LocationTest, FailedMoveLeavesTheObjectAsItWas) {
    auto t = host_text();
    t->to_cuda(1);
    // The second polynomial's memory is freed behind the object's back, so copying it fails.
    PolynomialCUDA* second = t->device_polynomials()[1];
    {
        CudaDeviceGuard guard(1);
        cuda_free(second->row(0));
    }
    try {
        t->to_cpu();
        ADD_FAILURE() << "the move should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA Error: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(get_cuda_device(), 0);
    EXPECT_EQ(t->location(), DataLocation::device);
    EXPECT_EQ(t->device_id(), 1);
    EXPECT_TRUE(t->host_polynomials().empty());  // nothing half-moved left in the target list
    EXPECT_EQ(t->device_polynomials().size(), 2u);
    // Destroying it frees the rest; the second block's second release is dropped.
}

TEST_F(LocationTest, DestroyingObjectsWithCopiesInFlightFreesTheirMemoryOnTheStream) {
    auto device = std::make_shared<CudaDevice>(1);
    set_cuda_device(0);
    auto down = host_text(2);
    down->to_cuda(1);  // allocated by device id, freed on the stream once its copy out is queued
    down->to_cpu_async(device);
    auto up = host_text(1);
    up->to_cuda_async(device);
    EXPECT_GT(emulated::pending_operations(*device->stream), 0u);

    // The Stream's own handle goes first, as when Python drops it: the objects keep it alive.
    const std::weak_ptr<CudaDevice> stream = device;
    device.reset();
    EXPECT_FALSE(stream.expired());
    up.reset();
    EXPECT_FALSE(stream.expired());
    down.reset();
    // The last object released the stream; its destruction ran the copies and then the releases.
    EXPECT_TRUE(stream.expired());
    EXPECT_EQ(emulated::device_bytes_in_use(1), 0u);
}

// A composite whose parts are given: a test double of the objects that own other objects.
class Owner : public CudaData {
public:
    explicit Owner(std::vector<CudaData*> parts) : parts_(std::move(parts)) {}
    std::vector<CudaData*> children() override { return parts_; }

private:
    std::vector<CudaData*> parts_;
};

// A part whose moves always fail.
class Refusing : public CudaData {
public:
    std::vector<CudaData*> children() override { return {}; }
    void to_cuda(int32_t) override { throw std::runtime_error("CUDA Error: out of memory"); }
    void to_cuda_async(std::shared_ptr<CudaDevice>) override { throw std::runtime_error("CUDA Error: out of memory"); }
};

TEST_F(LocationTest, CompositeMovesPartsFirstAndSettlesTheWholeTree) {
    auto device = std::make_shared<CudaDevice>(1);
    auto a = host_text(1);
    auto b = host_text(2);
    Owner inner({b.get()});
    Owner owner({a.get(), &inner});

    owner.to_cuda(1);
    for (CudaData* x : std::initializer_list<CudaData*>{a.get(), b.get(), &inner, &owner}) {
        EXPECT_EQ(x->location(), DataLocation::device);
        EXPECT_EQ(x->device_id(), 1);
    }
    owner.to_cpu();
    EXPECT_EQ(words(*b), expected(2));

    owner.to_cuda_async(device);
    EXPECT_EQ(owner.location(), DataLocation::to_device);
    EXPECT_EQ(b->location(), DataLocation::to_device);
    device->sync();
    owner.mark_on_device(1);  // settling the owner settles every part
    EXPECT_EQ(b->location(), DataLocation::device);
    EXPECT_TRUE(b->host_polynomials().empty());
    EXPECT_EQ(words(*a), expected(1));
}

TEST_F(LocationTest, FailedCompositeMovePutsMovedPartsBack) {
    auto device = std::make_shared<CudaDevice>(1);
    set_cuda_device(0);
    auto a = host_text(1);
    auto b = host_text(2);
    Refusing refusing;
    Owner owner({a.get(), b.get(), &refusing});

    expect_error([&] { owner.to_cuda(1); }, "CUDA Error: out of memory");
    expect_error([&] { owner.to_cuda_async(device); }, "CUDA Error: out of memory");
    for (UnitCiphertext* t : {a.get(), b.get()}) {
        EXPECT_EQ(t->location(), DataLocation::host);
        EXPECT_EQ(t->device(), nullptr);
        EXPECT_TRUE(t->device_polynomials().empty());
    }
    EXPECT_EQ(owner.location(), DataLocation::host);
    EXPECT_EQ(words(*a), expected(1));
    EXPECT_EQ(words(*b), expected(2));
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), 0u);

    // A retry without the failing part succeeds.
    Owner retry({a.get(), b.get()});
    retry.to_cuda(1);
    EXPECT_EQ(words(*b), expected(2));
}

}  // namespace
}  // namespace ostrel::fhe

#endif
