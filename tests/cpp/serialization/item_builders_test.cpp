// link: ostrel_data
// Item builders: which polynomials, level and extra ints each item takes, and which builders
// bring their object to the host first.

#include "ostrel/data/serialization/item_builders.h"

#include <gtest/gtest.h>

#include "ostrel/cuda/cuda_memory.h"
#include "serialization/serialization_objects.h"

namespace ostrel::fhe {
namespace {

using namespace test;

// Version 6, scheme byte 1, item types = [type], no header extra ints, and the object's fields.
void expect_item_of(const RawData& item, const Data& source, DataType type) {
    // Compares what all item kinds have in common with the getters of the source object. Level,
    // polynomials and extra ints are left to the calling tests, because what they should hold
    // depends on the kind.
    EXPECT_EQ(item.header.version, 6);
    EXPECT_EQ(item.header.scheme, 1);
    EXPECT_EQ(item.header.data_type, type);
    EXPECT_EQ(item.header.item_types, std::vector<DataType>{type});
    EXPECT_TRUE(item.header.extra_ints.empty());
    EXPECT_EQ(item.header.scheme_preset, source.scheme_preset());
    EXPECT_EQ(item.header.log_slot_count, source.log_slot_count());
    EXPECT_EQ(item.header.log_coeff_count, source.log_coeff_count());
    EXPECT_EQ(item.header.special_prime_count, source.special_prime_count());
    EXPECT_EQ(item.flags, source.flags());
    EXPECT_EQ(item.moduli_id, source.moduli_id());
    EXPECT_EQ(item.row_count, source.row_count());
    EXPECT_EQ(item.coeff_count, source.coeff_count());
}

TEST(ItemBuilders, UnitItemsTakeTheirPolynomialsAndGrowth) {
    auto pt = plaintext_unit(3, 1);
    const RawData p = make_unit_plaintext_item(*pt);
    expect_item_of(p, *pt, DataType::UnitPlaintext);
    EXPECT_EQ(p.level, pt->level());
    // The comparison is by pointer: the item refers to the unit's own polynomial and holds no
    // copy, so the unit has to outlive any use of the item.
    EXPECT_EQ(p.polynomials, std::vector<Polynomial*>{pt->host_polynomials()[0]});
    // The first argument of plaintext_unit is the growth, and it comes back as the single extra
    // int.
    EXPECT_EQ(p.extra_ints, std::vector<int32_t>{3});

    // The arguments of filled after the fields are the polynomial count and the number that
    // selects the words. A light plaintext has no growth to store, so its extra ints stay empty.
    auto light = filled<UnitLightPlaintext>(obj_fields(2, 1, data_flag::light | data_flag::rescaled), 1, 2);
    const RawData l = make_unit_light_plaintext_item(*light);
    expect_item_of(l, *light, DataType::UnitLightPlaintext);
    EXPECT_EQ(l.polynomials.size(), 1u);
    EXPECT_TRUE(l.extra_ints.empty());

    auto ct = ciphertext_unit(3, -4, 3);
    const RawData c = make_unit_ciphertext_item(*ct);
    expect_item_of(c, *ct, DataType::UnitCiphertext);
    // All three polynomials are expected, in the unit's own order.
    EXPECT_EQ(c.polynomials, ct->host_polynomials());
    // A negative growth has to keep its sign in the extra int.
    EXPECT_EQ(c.extra_ints, std::vector<int32_t>{-4});

    auto share = filled<UnitDecryptedShare>(obj_fields(2, 1, data_flag::multiparty), 2, 4);
    const RawData s = make_unit_decrypted_share_item(*share);
    expect_item_of(s, *share, DataType::UnitDecryptedShare);
    EXPECT_EQ(s.polynomials, share->host_polynomials());
    EXPECT_TRUE(s.extra_ints.empty());

    // A plaintext unit without its polynomial has nothing to store.
    UnitPlaintext empty(obj_fields(2, 1), 0);
    expect_error([&] { make_unit_plaintext_item(empty); }, "Cannot serialize: the unit has no polynomial.");
}

TEST(ItemBuilders, FixedRotationKeyItemCarriesItsOwnLevelAndDelta) {
    // The arguments are delta 16, level 4 and the number that selects the words.
    auto fixed = fixed_rotation_key(16, 4, 5);
    const RawData f = make_fixed_rotation_key_item(*fixed);
    // The shared fields come from the wrapped key, but the item's type is that of the wrapper and
    // not KeySwitchingKey.
    expect_item_of(f, *fixed->key(), DataType::FixedRotationKey);
    EXPECT_EQ(f.level, 4);
    EXPECT_EQ(f.polynomials, fixed->key()->host_polynomials());
    EXPECT_EQ(f.extra_ints, std::vector<int32_t>{16});
}

#if !defined(OSTREL_REAL_CUDA)
TEST(ItemBuilders, UnitBuildersBringDeviceObjectsToTheHost) {
    set_cuda_device(0);
    auto ct = ciphertext_unit(2, 1, 6);
    // Device 0 is current while the object goes to device 1, so the way back must not depend on
    // the current device being the object's own.
    ct->to_cuda(1);
    const RawData c = make_unit_ciphertext_item(*ct);
    EXPECT_EQ(ct->location(), DataLocation::host);
    // The pointers match the host polynomials that exist after the move, so the builder must
    // collect them once the object is back on the host. The words below confirm that the content
    // survived both transfers.
    EXPECT_EQ(c.polynomials, ct->host_polynomials());
    EXPECT_EQ(words(*ct), expected_item_words(6, 2, 3, obj_n));

    auto fixed = fixed_rotation_key(2, 3, 7);
    fixed->to_cuda(1);
    const RawData f = make_fixed_rotation_key_item(*fixed);
    // The wrapper and the key inside it each report a location, and both must have changed back.
    EXPECT_EQ(fixed->location(), DataLocation::host);
    EXPECT_EQ(fixed->key()->location(), DataLocation::host);
    EXPECT_EQ(f.polynomials, fixed->key()->host_polynomials());

    // make_raw_data never moves its object: its callers do.
    auto key = filled<SecretKey>(obj_fields(3, 2), 1, 8);
    key->to_cuda(1);
    const RawData k = make_raw_data(*key);
    EXPECT_EQ(key->location(), DataLocation::device);
    // An object on a device has no host polynomials to list. A caller that leaves out the move
    // gets an item without polynomials and no error, so the move must come first.
    EXPECT_TRUE(k.polynomials.empty());
}
#endif

}  // namespace
}  // namespace ostrel::fhe
