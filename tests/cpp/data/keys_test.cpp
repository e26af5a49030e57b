// link: ostrel_data
// Key classes: the plain key data, the wrappers of switching keys, and rotation keys.

#include "ostrel/data/rotation_key.h"

#if !defined(OSTREL_REAL_CUDA)

#include <gtest/gtest.h>

#include <memory>

#include "data_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/kernels/automorphism.h"

namespace ostrel::fhe {
namespace {

using test::expect_error;
using test::small_fields;

// Builds switching keys, the wrappers that own them and lists of rotation keys, and checks their
// types, locations, sizes and ownership on the emulated runtime. The helpers return raw pointers,
// which a wrapper takes over when its constructor succeeds and leaves with the caller when it
// throws. A wrapper's location follows its key, and moving a rotation key reaches the fixed keys
// in its list and, below them, their keys and maps. A stream-ordered move is complete only after a
// sync followed by a mark.
constexpr int n = 16;

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }

    // A host key of two polynomials at `level`.
    static KeySwitchingKey* host_key(uint8_t level = 5) { return new KeySwitchingKey(small_fields(2, n, 1, level), 2); }
    // A fixed rotation key on the host, or on `device` (key and maps uploaded first).
    static FixedRotationKey* fixed_key(int delta, uint8_t level, const std::shared_ptr<CudaDevice>& device = nullptr) {
        // With a device the key is created there, so both maps must be uploaded before the
        // constructor call below, which refuses host maps under a device key.
        KeySwitchingKey* key = device ? new KeySwitchingKey(small_fields(2, n, 1, level), 2, device) : host_key(level);
        auto [index, sign] = automorphism_maps(n, delta);
        if (device) {
            index->to_cuda(device->device_id);
            sign->to_cuda(device->device_id);
        }
        return new FixedRotationKey(key, index.release(), sign.release(), delta);
    }
};

TEST_F(KeysTest, PlainKeysAreDataOfTheirKind) {
    // The same fields go into each class, so the type can only come from the class itself.
    const DataFields f = small_fields();
    EXPECT_EQ(SecretKey(f, 1).type(), DataType::SecretKey);
    EXPECT_EQ(PublicKey(f, 2).type(), DataType::PublicKey);
    EXPECT_EQ(PublicKeyA(f, 1).type(), DataType::PublicKeyA);
    EXPECT_EQ(PublicKeyB(f, 1).type(), DataType::PublicKeyB);
    EXPECT_EQ(KeySwitchingKey(f, 4).type(), DataType::KeySwitchingKey);
}

TEST_F(KeysTest, WrappersFollowTheirKey) {
    KeySwitchingKey* key = host_key(5);
    RelinearizationKey relin(key);
    EXPECT_EQ(relin.level(), 5);
    EXPECT_EQ(relin.location(), DataLocation::host);
    EXPECT_EQ(relin.children(), std::vector<CudaData*>{key});
    // The wrapper adds 48 bytes in memory but nothing to the serialized size.
    EXPECT_EQ(relin.nbytes(), key->nbytes() + 48);
    EXPECT_EQ(relin.serialized_nbytes(), key->serialized_nbytes());

    RelinearizationKey on_device(new KeySwitchingKey(small_fields(2, n, 1, 3), 2, 1));
    EXPECT_EQ(on_device.location(), DataLocation::device);
    EXPECT_EQ(on_device.device_id(), 1);
    EXPECT_EQ(on_device.level(), 3);

    // A host key stays on the host even when its maps are on a device.
    auto [index, sign] = automorphism_maps(n, -1);
    index->to_cuda(1);
    ConjugationKey conj(host_key(2), index.release(), sign.release());
    EXPECT_EQ(conj.location(), DataLocation::host);
    EXPECT_EQ(conj.index_map()->location(), DataLocation::device);
    EXPECT_EQ(conj.children(), (std::vector<CudaData*>{conj.key(), conj.index_map(), conj.sign_map()}));
    // Each map takes 16 * 4 + 80 = 144 bytes, so the wrapper adds 2 * 144 + 64 = 352 to its key.
    // The serialized size leaves the maps out.
    EXPECT_EQ(conj.nbytes(), conj.key()->nbytes() + 2 * (n * 4 + 80) + 64);
    EXPECT_EQ(conj.serialized_nbytes(), conj.key()->serialized_nbytes());
}

TEST_F(KeysTest, WrappersRefuseMissingOrMisplacedParts) {
    EXPECT_THROW(RelinearizationKey(nullptr), std::invalid_argument);
    // Smart pointers keep ownership here: a constructor that freed its arguments before throwing
    // would cause a double free at the end of the test.
    auto key = std::make_unique<KeySwitchingKey>(small_fields(2, n), 2, 1);
    auto [index, sign] = automorphism_maps(n, 3);
    EXPECT_THROW(FixedRotationKey(key.get(), nullptr, sign.get(), 3), std::invalid_argument);
    // Maps on the host under a key on a device would be marked as on the device with no copy there.
    EXPECT_THROW(FixedRotationKey(key.get(), index.get(), sign.get(), 3), std::invalid_argument);
    EXPECT_EQ(index->location(), DataLocation::host);
}

TEST_F(KeysTest, FixedRotationKeyFromAStoredItem) {
    RawData raw;
    raw.header.version = 6;
    raw.row_count = 2;
    raw.coeff_count = n;
    raw.level = 7;
    raw.polynomials = {new Polynomial(2, n, 0, 0), new Polynomial(2, n, 0, 0)};
    raw.extra_ints = {4};
    auto key = FixedRotationKey::from_raw_data(raw);
    EXPECT_EQ(key->delta(), 4);
    EXPECT_EQ(key->level(), 7);
    EXPECT_EQ(key->location(), DataLocation::host);
    EXPECT_EQ(key->key()->type(), DataType::KeySwitchingKey);
    EXPECT_EQ(key->key()->polynomial_count(), 2);
    // The stored item carries only the delta, so the maps must be rebuilt from it, equal to a
    // direct computation for 4.
    std::vector<int> index(n), sign(n);
    make_automorphism_map(index.data(), sign.data(), n, 4);
    EXPECT_EQ(key->index_map()->host_indices(), index);
    EXPECT_EQ(key->sign_map()->host_indices(), sign);
    EXPECT_EQ(key->index_map()->location(), DataLocation::host);
    // Those 4 bytes are the one delta value; the maps add nothing.
    EXPECT_EQ(key->serialized_nbytes(), key->key()->serialized_nbytes() + 4);
    EXPECT_EQ(key->nbytes(), key->key()->nbytes() + 2 * (n * 4 + 80) + 64);

    RawData no_delta = raw;
    // The first two polynomials now belong to `key`, so the refused item needs one of its own. The
    // list is emptied even when the call throws, so the caller must not free it again.
    no_delta.polynomials = {new Polynomial(2, n, 0, 0)};
    no_delta.extra_ints.clear();
    expect_error([&] { FixedRotationKey::from_raw_data(no_delta); }, "Extra size mismatch");
    EXPECT_TRUE(no_delta.polynomials.empty());
}

TEST_F(KeysTest, RotationKeyTakesTheListOver) {
    std::vector<FixedRotationKey*> list = {fixed_key(1, 6), fixed_key(2, 6), fixed_key(4, 6)};
    // Pointers and sizes are recorded first, because the constructor empties `list`.
    const std::vector<CudaData*> parts(list.begin(), list.end());
    const int64_t sum = list[0]->nbytes() + list[1]->nbytes() + list[2]->nbytes();
    const int64_t ser = list[0]->key()->serialized_nbytes() * 3;
    RotationKey rotation(std::move(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(rotation.level(), 6);
    EXPECT_EQ(rotation.children(), parts);
    EXPECT_EQ(rotation.nbytes(), 64 + sum + 3 * 8);
    // With S bytes per switching key this is 14 + 3 * (S - 10). For one key the same formula gives
    // S + 4, the size of a lone fixed key, as checked below.
    EXPECT_EQ(rotation.serialized_nbytes(), 14 + ser - 3 * 10);

    RotationKey single({fixed_key(8, 2)});
    EXPECT_EQ(single.serialized_nbytes(), single.fixed_keys()[0]->serialized_nbytes());
}

TEST_F(KeysTest, RotationKeyRefusesListsThatCannotWork) {
    auto device = std::make_shared<CudaDevice>(1);
    std::unique_ptr<FixedRotationKey> host(fixed_key(1, 3)), on_device(fixed_key(2, 3, device));
    std::vector<FixedRotationKey*> empty, with_null = {host.get(), nullptr}, mixed = {on_device.get(), host.get()};
    for (auto* list : {&empty, &with_null, &mixed}) {
        // std::move is only a cast, so comparing with this copy shows that the refusing
        // constructor took nothing out of the list.
        const auto before = *list;
        EXPECT_THROW(RotationKey{std::move(*list)}, std::invalid_argument);
        EXPECT_EQ(*list, before);  // left with the caller
    }
    EXPECT_EQ(host->location(), DataLocation::host);
}

TEST_F(KeysTest, RotationKeyOnADeviceMovesAndFreesEverythingOnce) {
    auto device = std::make_shared<CudaDevice>(1);
    // Creating a CudaDevice makes its device current. Going back to 0 lets the check after
    // to_cpu() prove that the move restores the caller's device.
    set_cuda_device(0);
    device->sync();
    const size_t baseline = emulated::device_bytes_in_use(1);
    {
        RotationKey rotation({fixed_key(1, 4, device), fixed_key(2, 4, device)});
        EXPECT_EQ(rotation.location(), DataLocation::device);
        EXPECT_EQ(rotation.device_id(), 1);
        for (FixedRotationKey* k : rotation.fixed_keys()) {
            EXPECT_EQ(k->location(), DataLocation::device);
            EXPECT_EQ(k->sign_map()->location(), DataLocation::device);
        }
        rotation.to_cpu();
        EXPECT_EQ(get_cuda_device(), 0);
        FixedRotationKey* second = rotation.fixed_keys()[1];
        EXPECT_EQ(second->key()->location(), DataLocation::host);
        std::vector<int> index(n), sign(n);
        make_automorphism_map(index.data(), sign.data(), n, 2);
        EXPECT_EQ(second->sign_map()->host_indices(), sign);
        // Releases may still be queued on the stream, so the byte count is meaningful only after a
        // sync.
        device->sync();
        EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);

        rotation.to_cuda_async(device);
        device->sync();
        // Marking comes after the sync, once the copies have run, and settles the whole tree down
        // to the maps. `second` stays valid because moves keep the same child objects.
        rotation.mark_on_device(1);
        EXPECT_EQ(second->index_map()->location(), DataLocation::device);
        EXPECT_GT(emulated::device_bytes_in_use(1), baseline);
    }
    device->sync();
    EXPECT_EQ(emulated::device_bytes_in_use(1), baseline);
}

}  // namespace
}  // namespace ostrel::fhe

#endif
