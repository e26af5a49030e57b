// link: ostrel_gl
// GL key classes on the emulated devices: parts moved together, each destroyed once, rotation-key
// tables following their switching key.
#include "ostrel/gl/gl_keys.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <stdexcept>

#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"

namespace ostrel::fhe {
namespace {

using gl_test::context_p5;

constexpr DataFlags tiled_key = data_flag::extended | data_flag::ntt_3d | data_flag::gl_key_form;

// Builds a key of the right shape, two polynomials per digit at the top level, without generating
// key material. That is enough here, since these tests look at shape, placement and release rather
// than at decryption.
std::unique_ptr<KeySwitchingKey4D> switching_key(DataFlags flags = tiled_key) {
    const MorvoContext& c = context_p5();
    const int32_t id = c.level_moduli_id(c.max_level());
    return std::make_unique<KeySwitchingKey4D>(c, flags, id, 2 * c.digit_count(id));
}

std::unique_ptr<WidthFixedRotationKey4D> width_key(int32_t amount) {
    // The table lookup returns the sign table first, while the constructor takes the index table
    // first, so the two change places in the call below.
    auto [sign, index] = context_p5().width_rotation_tables(amount);
    return std::make_unique<WidthFixedRotationKey4D>(switching_key(), std::move(index), std::move(sign), amount);
}

std::unique_ptr<DepthFixedRotationKey4D> depth_key(int32_t amount) {
    return std::make_unique<DepthFixedRotationKey4D>(switching_key(), context_p5().depth_rotation_table(amount),
                                                     amount);
}

TEST(GLKeys, SwitchingKeyShape) {
    const auto key = switching_key();
    const MorvoContext& c = context_p5();
    EXPECT_EQ(key->height(), 1);
    EXPECT_EQ(key->row_count(), c.total_prime_count());
    EXPECT_EQ(key->polynomial_count(), 2 * 8);  // eight digits of one prime each
    EXPECT_EQ(key->data_type(), DataType::KeySwitchingKey);
    // Without gl_key_form in the flags the same class holds a full-height key, so the height
    // becomes that of the context instead of 1.
    const TrioToDuoKey4D hadamard(switching_key(data_flag::extended | data_flag::ntt_4d), 6);
    EXPECT_EQ(hadamard.key()->height(), c.height());
    EXPECT_EQ(hadamard.level(), 6);
}

TEST(GLKeys, QuadToDuoMovesBothSwitchingKeys) {
    // Usage is compared with a baseline because other objects may already hold memory on device 0.
    // The inner scope makes the destructor run before the last comparison, which would show memory
    // left behind by the key.
    const size_t baseline = emulated::device_bytes_in_use(0);
    {
        QuadToDuoKey4D key(std::make_unique<ConjugateTranspositionKey4D>(switching_key(), 6), switching_key());
        // The outer constructor is given no level, yet the key reports the 6 passed to its
        // conjugate transposition part.
        EXPECT_EQ(key.level(), 6);
        key.upload(0);
        EXPECT_TRUE(key.is_on_device());
        EXPECT_TRUE(key.key()->is_on_device());
        key.free();
        EXPECT_FALSE(key.conjugate_transposition_key()->is_on_device());
        EXPECT_FALSE(key.key()->is_on_device());
        EXPECT_EQ(emulated::device_bytes_in_use(0), baseline);

        // All or nothing: the second part already sits on device 1, so the first is taken back.
        key.key()->allocate(1);
        EXPECT_THROW(key.upload(0), std::runtime_error);
        EXPECT_FALSE(key.conjugate_transposition_key()->is_on_device());
        // The rollback covers what the failed call placed itself. The part that was on device 1
        // beforehand stays there.
        EXPECT_EQ(key.key()->device_id(), 1);
        EXPECT_THROW(key.allocate(0), std::runtime_error);  // the second part refuses again
        EXPECT_FALSE(key.conjugate_transposition_key()->is_on_device());
    }
    EXPECT_EQ(emulated::device_bytes_in_use(0), baseline);
}

TEST(GLKeys, FixedRotationKeyTablesFollowTheKey) {
    auto key = width_key(1);
    EXPECT_EQ(key->amount(), 1);
    key->upload(0);
    EXPECT_TRUE(key->index_table()->uploaded_by_id());
    EXPECT_EQ(key->sign_table()->device_id(), 0);
    key->upload(0);  // again on the same device: the tables are already there
    // Moved to another device: download, free, upload.
    key->download();
    // Freeing the key must drop the tables' device copies as well; otherwise the next upload, to
    // device 1, would find tables still on device 0.
    key->free();
    EXPECT_FALSE(key->index_table()->has_device_copy());
    key->upload(1);
    EXPECT_EQ(key->device_id(), 1);
    EXPECT_EQ(key->index_table()->device_id(), 1);
    EXPECT_EQ(key->sign_table()->device_id(), 1);
    std::vector<int32_t> read(key->index_table()->count());
    // The copy is read back with device 1 current, since the indices now live there, and device 0
    // is restored for the code that follows. Comparing the contents shows that the indices
    // themselves arrived, which device_id() alone would not.
    set_cuda_device(1);
    cuda_memcpy_to_host(key->index_table()->indices(true), read.data(), read.size());
    set_cuda_device(0);
    EXPECT_EQ(read, key->index_table()->host_indices());

    auto depth = depth_key(2);
    depth->upload(1);
    EXPECT_EQ(depth->index_table()->device_id(), 1);
    depth->free();
    EXPECT_FALSE(depth->index_table()->has_device_copy());
}

TEST(GLKeys, RotationKeyIsOnDeviceOnlyWhenEveryPartIs) {
    std::vector<std::unique_ptr<WidthFixedRotationKey4D>> widths;
    for (int32_t a : {1, 2}) widths.push_back(width_key(a));
    std::vector<std::unique_ptr<DepthFixedRotationKey4D>> depths;
    for (int32_t a : {1, 2}) depths.push_back(depth_key(a));
    RotationKey4D key(std::move(widths), std::move(depths));
    // No level is passed in; the value matches the top level at which the helpers build each part.
    EXPECT_EQ(key.level(), context_p5().max_level());
    key.width_keys()[0]->upload(1);
    EXPECT_FALSE(key.is_on_device());
    // With one part placed, device_id() already answers 1 while is_on_device() is still false, so
    // a device id doesn't prove that the whole key is there.
    EXPECT_EQ(key.device_id(), 1);
    key.width_keys()[0]->free();

    // The last depth key is already on device 1: uploading to 0 fails and takes back every part it placed.
    key.depth_keys()[1]->upload(1);
    // The blocking part is the last depth key, so the parts ahead of it exercise the rollback,
    // including the index tables of the width keys.
    EXPECT_THROW(key.upload(0), std::runtime_error);
    for (const auto& w : key.width_keys()) {
        EXPECT_FALSE(w->is_on_device());
        EXPECT_FALSE(w->index_table()->has_device_copy());
    }
    EXPECT_FALSE(key.depth_keys()[0]->is_on_device());
    // Clears the part left on device 1. With it still there, the upload to device 0 below would
    // throw again.
    key.depth_keys()[1]->free();

    key.upload(0);
    EXPECT_TRUE(key.is_on_device());
    EXPECT_EQ(key.device_id(), 0);
    key.download();
    key.free();
    EXPECT_FALSE(key.is_on_device());
    // Moving parts between devices, including the failed upload, must leave the caller's current
    // device unchanged.
    EXPECT_EQ(get_cuda_device(), 0);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
