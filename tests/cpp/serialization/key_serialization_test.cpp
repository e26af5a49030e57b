// link: ostrel_data
// Saves and loads of the simple keys: kinds, item lists, rebuilt maps, placement, secret-key
// files, and the streams each load refuses.

#include "ostrel/data/serialization/key_serialization.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/data/serialization/container_io.h"
#include "serialization/serialization_objects.h"

namespace ostrel::fhe {
namespace {

using namespace test;

// 3 rows at level 4 with moduli id 0. Rows and level differ on purpose in the checks below, where
// a mix-up of the two would show.
const DataFields key_fields = obj_fields(3, 4, data_flag::ntt | data_flag::extended, 0);

// Takes the size first and then saves into a range of exactly that length. The parameter is not
// const because saving an object that is on a device moves it to the host.
std::vector<uint8_t> bytes_of(Data& data) {
    std::vector<uint8_t> b(static_cast<size_t>(data.serialized_nbytes()));
    save_data(data, b);
    return b;
}

TEST(KeySerialization, AKeyOfOneKindIsNotAnother) {
    auto secret = filled<SecretKey>(key_fields, 1, 1);
    const std::vector<uint8_t> b = bytes_of(*secret);
    // The bytes form a valid container, so the refusal rests on the kind alone. The same bytes
    // then load through the matching function.
    expect_error([&] { load_public_key(b); }, "Data type mismatch");
    expect_error([&] { load_rotation_key(b); }, "Data type mismatch");
    auto loaded = load_secret_key(b);
    EXPECT_EQ(loaded->type(), DataType::SecretKey);
}

TEST(KeySerialization, RotationKeyStoresOneFixedKeyItemPerAmount) {
    // release() gives up the unique_ptrs' ownership as the raw pointers are handed on to the
    // RotationKey.
    std::vector<FixedRotationKey*> keys{fixed_rotation_key(1, 4, 1).release(), fixed_rotation_key(2, 4, 2).release(),
                                        fixed_rotation_key(4, 4, 3).release()};
    RotationKey rotation(std::move(keys));
    std::vector<uint8_t> b(static_cast<size_t>(rotation.serialized_nbytes()));
    save_rotation_key(rotation, b);
    // load_from_bytes stops at the container's raw items, before any key object is built, which
    // lets the stored form be checked directly.
    SerializedData raw = load_from_bytes(b, DataType::RotationKey);
    EXPECT_EQ(raw.header.item_types, std::vector<DataType>(3, DataType::FixedRotationKey));
    EXPECT_TRUE(raw.header.extra_ints.empty());
    for (size_t i = 0; i < 3; ++i) {
        // The amounts are 1, 2 and 4, that is 1 << i, one per item. The header's extra ints are
        // empty, so the items are the place where a load finds them.
        EXPECT_EQ(raw.items[i].extra_ints, std::vector<int32_t>{1 << i});
        EXPECT_EQ(raw.items[i].level, 4);
        EXPECT_EQ(raw.items[i].polynomials.size(), 4u);
    }
    auto loaded = load_rotation_key(b);
    ASSERT_EQ(loaded->fixed_keys().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const FixedRotationKey& k = *loaded->fixed_keys()[i];
        EXPECT_EQ(k.delta(), 1 << i);
        // The raw items above hold four polynomials and the amount, and no maps. The load has to
        // rebuild both maps from the amount, so they are compared with maps computed afresh here.
        auto [index, sign] = automorphism_maps(obj_n, 1 << i);
        EXPECT_EQ(k.index_map()->host_indices(), index->host_indices());
        EXPECT_EQ(k.sign_map()->host_indices(), sign->host_indices());
    }
}

// Builds a key whose two parts differ in rows, level, moduli id and polynomial count. The
// unique_ptrs are released after the constructor has succeeded, so the parts are still freed if it
// throws, and from then on the result owns them.
std::unique_ptr<SmallBootstrapKey> small_bootstrap_key() {
    auto to = filled<KeySwitchingKey>(obj_fields(2, 0, data_flag::ntt | data_flag::extended, 6), 2, 1);
    auto from = filled<KeySwitchingKey>(key_fields, 4, 2);
    auto small = std::make_unique<SmallBootstrapKey>(to.get(), from.get());
    to.release();
    from.release();
    return small;
}

TEST(KeySerialization, SmallBootstrapKeyStoresItsKeyToTheSparseSecretFirst) {
    auto small = small_bootstrap_key();
    std::vector<uint8_t> b(static_cast<size_t>(small->serialized_nbytes()));
    save_small_bootstrap_key(*small, b);
    SerializedData raw = load_from_bytes(b, DataType::SmallBootstrapKey);
    // Both items have the same type, so position is what tells the two keys apart: item 0 is the
    // key to the sparse secret and item 1 the key back from it.
    EXPECT_EQ(raw.header.item_types, std::vector<DataType>(2, DataType::KeySwitchingKey));
    EXPECT_TRUE(raw.header.extra_ints.empty());
    ASSERT_EQ(raw.items.size(), 2u);
    // Each item keeps its own key's fields.
    const std::pair<uint8_t, uint16_t> level_and_id[] = {{0, 6}, {4, 0}};
    const uint8_t rows[] = {2, 3};
    const size_t polys[] = {2, 4};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(raw.items[i].level, level_and_id[i].first);
        EXPECT_EQ(raw.items[i].moduli_id, level_and_id[i].second);
        EXPECT_EQ(raw.items[i].row_count, rows[i]);
        EXPECT_EQ(raw.items[i].polynomials.size(), polys[i]);
        EXPECT_TRUE(raw.items[i].extra_ints.empty());
        // The helper filled its keys with the numbers 1 and 2, hence i + 1.
        EXPECT_EQ(item_words(raw.items[i]), expected_item_words(i + 1, polys[i], rows[i], obj_n));
    }
    auto loaded = load_small_bootstrap_key(b);
    EXPECT_EQ(loaded->to_sparse_key()->level(), 0);
    EXPECT_EQ(loaded->from_sparse_key()->level(), 4);
    EXPECT_EQ(loaded->to_sparse_key()->type(), DataType::KeySwitchingKey);
    EXPECT_EQ(loaded->location(), DataLocation::host);
}

TEST(KeySerialization, WrappersStoreTheirKeyUnderTheirOwnKind) {
    RelinearizationKey relin(filled<KeySwitchingKey>(key_fields, 4, 1).release());
    std::vector<uint8_t> b(static_cast<size_t>(relin.serialized_nbytes()));
    save_relinearization_key(relin, b);
    SerializedData raw = load_from_bytes(b, DataType::RelinearizationKey);
    // The item carries the wrapper's kind even though the key inside is a KeySwitchingKey. Loading
    // must give that inner key its own type again, as checked below.
    EXPECT_EQ(raw.header.item_types, std::vector<DataType>{DataType::RelinearizationKey});
    EXPECT_EQ(raw.items[0].level, 4);
    EXPECT_TRUE(raw.items[0].extra_ints.empty());
    auto loaded = load_relinearization_key(b);
    EXPECT_EQ(loaded->key()->type(), DataType::KeySwitchingKey);
    EXPECT_EQ(loaded->level(), 4);
}

TEST(KeySerialization, ASecretKeyFileIsReadableByItsOwnerOnly) {
    ScratchDir dir;
    // The umask applies to the whole process, so it is fixed for the two saves and put back before
    // any assertion can leave the test. With 022 an ordinary new file, created with 0666, ends up
    // as 0644.
    const mode_t mask = ::umask(022);
    auto secret = filled<SecretKey>(key_fields, 1, 1);
    save_data(*secret, dir / "secret.bin");
    auto pub = filled<PublicKey>(key_fields, 2, 2);
    save_data(*pub, dir / "public.bin");
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "secret.bin").c_str(), &st), 0);
    // st_mode also holds the file type, and the mask 0777 keeps just the permission bits. The
    // secret key must be 0600 although the umask would allow others to read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "public.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(KeySerialization, StreamsTheKindCannotUseAreRefused) {
    // In make_item the second argument is the log coefficient count, the sixth the row count, the
    // seventh the polynomial count and the last the extra ints. This item is a usable secret key;
    // the ones below vary those values.
    const OwnedItem one = make_item(DataType::SecretKey, 3, 0x22, 0, 4, 3, 1, {});
    const OwnedItem no_rows = make_item(DataType::SecretKey, 3, 0x22, 0, 4, 0, 1, {});
    const OwnedItem ksk = make_item(DataType::KeySwitchingKey, 3, 0x22, 0, 4, 3, 2, {});
    const OwnedItem ksk_delta = make_item(DataType::FixedRotationKey, 3, 0x22, 0, 4, 3, 2, {6});
    const OwnedItem ksk_single = make_item(DataType::FixedRotationKey, 3, 0x22, 0, 4, 3, 1, {6});
    const OwnedItem ksk_two = make_item(DataType::FixedRotationKey, 3, 0x22, 0, 4, 3, 2, {6, 9});
    const OwnedItem tiny_ring = make_item(DataType::SecretKey, 2, 0x22, 0, 4, 3, 1, {});

    expect_error([&] { load_secret_key(container_of(DataType::SecretKey, {})); }, "Item count mismatch");
    expect_error([&] { load_secret_key(container_of(DataType::SecretKey, {&no_rows})); }, "Row count mismatch");
    // A public key needs two polynomials and this item has one. The expected message is about that
    // count, not about the item having been made as a SecretKey.
    expect_error([&] { load_public_key(container_of(DataType::PublicKey, {&one})); }, "Polynomial count mismatch");
    expect_error([&] { load_relinearization_key(container_of(DataType::RelinearizationKey, {&one})); },
                 "Polynomial count mismatch");
    // This item has enough polynomials but no extra int, so there is no delta to take.
    expect_error([&] { load_fixed_rotation_key(container_of(DataType::FixedRotationKey, {&ksk})); },
                 "Extra size mismatch");
    // The first item is good and the second is not, which shows that the checks go beyond the
    // first item. The next case does the same with the polynomial count.
    expect_error(
        [&] {
            load_rotation_key(container_of(DataType::RotationKey, {&ksk_delta, &ksk}));
        },
        "Extra size mismatch");
    expect_error(
        [&] {
            load_rotation_key(container_of(DataType::RotationKey, {&ksk_delta, &ksk_single}));
        },
        "Polynomial count mismatch");
    expect_error([&] { load_rotation_key(container_of(DataType::RotationKey, {})); }, "Item count mismatch");
    // The last argument gives the container the same log coefficient count, 2, as its item. The
    // two agree, so what remains to refuse is the ring size itself.
    expect_error([&] { load_secret_key(container_of(DataType::SecretKey, {&tiny_ring}, 6, 2)); },
                 "Not supported log coefficient count");

    expect_error([&] { load_small_bootstrap_key(container_of(DataType::SmallBootstrapKey, {})); },
                 "Item count mismatch");
    // One item is too few here, because both keys must be present.
    expect_error([&] { load_small_bootstrap_key(container_of(DataType::SmallBootstrapKey, {&ksk})); },
                 "Item count mismatch");
    expect_error(
        [&] {
            load_small_bootstrap_key(container_of(DataType::SmallBootstrapKey, {&ksk, &one}));
        },
        "Polynomial count mismatch");

    // A fixed rotation item takes its delta from the first extra int.
    EXPECT_EQ(load_fixed_rotation_key(container_of(DataType::FixedRotationKey, {&ksk_two}))->delta(), 6);
    // Items past those the kind uses are checked, then dropped.
    auto key = load_secret_key(container_of(DataType::SecretKey, {&one, &ksk}));
    // The second item has two polynomials, so a count of 1 shows that the key came from the first.
    EXPECT_EQ(key->polynomial_count(), 1);
    EXPECT_EQ(words(*key), expected_item_words(0, 1, 3, obj_n));
    auto small = load_small_bootstrap_key(container_of(DataType::SmallBootstrapKey, {&ksk, &ksk_delta, &one}));
    // The middle item has two polynomials and the last has one, so 2 shows that the second item
    // was used. That item's unused delta does not get in the way.
    EXPECT_EQ(small->from_sparse_key()->polynomial_count(), 2);
}

#if !defined(OSTREL_REAL_CUDA)
TEST(KeySerialization, SavingAKeyOnADeviceLeavesItOnTheHost) {
    set_cuda_device(0);
    auto secret = filled<SecretKey>(key_fields, 1, 1);
    // These bytes, taken while the key is still on the host, are the reference for the save from
    // the device.
    const std::vector<uint8_t> host_bytes = bytes_of(*secret);
    secret->to_cuda(1);
    // bytes_of asks for the size while the key is still on the device, so serialized_nbytes must
    // give the same answer there as on the host.
    EXPECT_EQ(bytes_of(*secret), host_bytes);
    EXPECT_EQ(secret->location(), DataLocation::host);

    std::vector<FixedRotationKey*> keys{fixed_rotation_key(1, 4, 1).release()};
    RotationKey rotation(std::move(keys));
    std::vector<uint8_t> before(static_cast<size_t>(rotation.serialized_nbytes()));
    save_rotation_key(rotation, before);
    rotation.to_cuda(1);
    std::vector<uint8_t> after(before.size());
    save_rotation_key(rotation, after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(rotation.location(), DataLocation::host);
    // Moving the wrapper back is not enough: the key inside each fixed key has to be on the host
    // too, since its polynomials are what gets written.
    EXPECT_EQ(rotation.fixed_keys()[0]->key()->location(), DataLocation::host);

    auto small = small_bootstrap_key();
    std::vector<uint8_t> small_before(static_cast<size_t>(small->serialized_nbytes()));
    save_small_bootstrap_key(*small, small_before);
    // Moves both inner keys' wrapper to device 1 after the reference bytes were taken. The save
    // must then produce the same bytes and leave the wrapper and its inner key on the host.
    small->to_cuda(1);
    std::vector<uint8_t> small_after(small_before.size());
    save_small_bootstrap_key(*small, small_after);
    EXPECT_EQ(small_after, small_before);
    EXPECT_EQ(small->location(), DataLocation::host);
    EXPECT_EQ(small->from_sparse_key()->location(), DataLocation::host);
}
#endif

}  // namespace
}  // namespace ostrel::fhe
