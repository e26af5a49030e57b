// link: ostrel_data
// Saves and loads of unit and long texts: growth counters by version, item lists, headers, and
// the streams each load refuses.

#include "ostrel/data/serialization/text_serialization.h"

#include <gtest/gtest.h>

#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/data/serialization/container_io.h"
#include "serialization/serialization_objects.h"

namespace ostrel::fhe {
namespace {

using namespace test;

// The same item, extra int 7 included, goes to the writer for both versions and only the header's
// version differs, so the version alone decides whether a load yields 7 or 0.
TEST(TextSerialization, GrowthIsReadFromVersion6Only) {
    // After the flags come moduli id 2, level 1, 3 rows, 2 polynomials and the extra ints; the
    // single extra int is the growth counter.
    const OwnedItem ct = make_item(DataType::UnitCiphertext, 3, data_flag::ntt, 2, 1, 3, 2, {7});
    for (uint16_t version : {5, 6}) {
        const int32_t want = version == 6 ? 7 : 0;
        EXPECT_EQ(load_unit_ciphertext(container_of(DataType::UnitCiphertext, {&ct}, version))->compact_growth(), want);
        LoadedText<UnitCiphertext> text = load_ciphertext(container_of(DataType::Ciphertext, {&ct, &ct}, version));
        EXPECT_EQ(text.header.version, version);
        // Reading the second unit shows that the version rule reaches items after the first.
        EXPECT_EQ(text.text->unit(1)->compact_growth(), want);
    }
}

TEST(TextSerialization, LongTextsStoreOneItemPerUnitUnderTheFirstUnitsHeader) {
    // The units differ in polynomial count, growth and level (2, 1, 2 against 3, 2, 5), so an item
    // written with its neighbour's values would show up below.
    std::vector<UnitCiphertext*> units{ciphertext_unit(2, 1, 1).release(), ciphertext_unit(3, 2, 2, 5).release()};
    Ciphertext text(units);
    std::vector<uint8_t> b(static_cast<size_t>(text.serialized_nbytes()));
    save_ciphertext(text, b);
    SerializedData raw = load_from_bytes(b, DataType::Ciphertext);
    EXPECT_EQ(raw.header.item_types, std::vector<DataType>(2, DataType::UnitCiphertext));
    EXPECT_EQ(raw.header.log_slot_count, 2);
    EXPECT_EQ(raw.items[0].extra_ints, std::vector<int32_t>{1});
    EXPECT_EQ(raw.items[1].extra_ints, std::vector<int32_t>{2});
    // Level and polynomial count are stored per item: the first unit has level 2 and two
    // polynomials, yet this item keeps its own 5 and 3.
    EXPECT_EQ(raw.items[1].level, 5);
    EXPECT_EQ(raw.items[1].polynomials.size(), 3u);

    // A one-unit text and its unit have the same serialized size; the kinds differ.
    std::vector<UnitPlaintext*> one{plaintext_unit(4, 3).release()};
    Plaintext plain(one);
    EXPECT_EQ(plain.serialized_nbytes(), plain.unit(0)->serialized_nbytes());
    std::vector<uint8_t> pb(static_cast<size_t>(plain.serialized_nbytes()));
    save_plaintext(plain, pb);
    // With equal sizes, the length cannot tell the two kinds apart; the refusal has to come from
    // the data type in the header.
    expect_error([&] { load_unit_plaintext(pb); }, "Data type mismatch");
    EXPECT_EQ(load_plaintext(pb).text->unit(0)->compact_growth(), 4);
}

TEST(TextSerialization, StreamsTheKindCannotUseAreRefused) {
    // A plaintext item must carry exactly one extra int, so both none and two are tried, one
    // through the unit load and the other through the long load.
    const OwnedItem pt_none = make_item(DataType::UnitPlaintext, 3, data_flag::ntt, 2, 1, 3, 1, {});
    const OwnedItem pt_two = make_item(DataType::UnitPlaintext, 3, data_flag::ntt, 2, 1, 3, 1, {1, 2});
    const OwnedItem pt_two_polys = make_item(DataType::UnitPlaintext, 3, data_flag::ntt, 2, 1, 3, 2, {1});
    const OwnedItem ct_one_poly = make_item(DataType::UnitCiphertext, 3, data_flag::ntt, 2, 1, 3, 1, {1});
    const OwnedItem ct = make_item(DataType::UnitCiphertext, 3, data_flag::ntt, 2, 1, 3, 2, {1});
    const OwnedItem light_extra = make_item(DataType::UnitLightPlaintext, 3, data_flag::light, 2, 1, 3, 1, {4, 5});

    expect_error([&] { load_unit_plaintext(container_of(DataType::UnitPlaintext, {&pt_none})); },
                 "Extra size mismatch");
    expect_error([&] { load_plaintext(container_of(DataType::Plaintext, {&pt_two})); }, "Extra size mismatch");
    // A plaintext stores its one polynomial; a stream with more could not be saved back as read.
    expect_error([&] { load_unit_plaintext(container_of(DataType::UnitPlaintext, {&pt_two_polys})); },
                 "Polynomial count mismatch");
    // The first item is valid, so the refusal can only come from checking the second one as well.
    expect_error(
        [&] {
            load_ciphertext(container_of(DataType::Ciphertext, {&ct, &ct_one_poly}));
        },
        "Polynomial count mismatch");
    expect_error([&] { load_ciphertext(container_of(DataType::Ciphertext, {})); }, "Item count mismatch");
    expect_error([&] { load_unit_ciphertext(container_of(DataType::UnitCiphertext, {})); }, "Item count mismatch");

    // Light plaintexts and shares ignore extra ints; a unit load takes the first item only.
    EXPECT_EQ(load_light_plaintext(container_of(DataType::LightPlaintext, {&light_extra})).text->unit_count(), 1);
    // The long load above refuses this same pair because of its one-polynomial second item; here
    // that item does not matter, and the count of 2 comes from the first.
    auto unit = load_unit_ciphertext(container_of(DataType::UnitCiphertext, {&ct, &ct_one_poly}));
    EXPECT_EQ(unit->polynomial_count(), 2);
}

TEST(TextSerialization, DecryptedShareUnitsLoadFromTheirItem) {
    // The extra int 9 has no use in a share and must not make the load fail.
    const OwnedItem share = make_item(DataType::UnitDecryptedShare, 3, data_flag::multiparty, 2, 1, 3, 1, {9});
    auto unit = load_unit_decrypted_share(container_of(DataType::UnitDecryptedShare, {&share}));
    EXPECT_EQ(unit->type(), DataType::UnitDecryptedShare);
    EXPECT_EQ(unit->flags(), data_flag::multiparty);
    // make_item fills with seed 0 by default, so the expected words are those of seed 0: 1
    // polynomial of 3 rows of 8, 24 words.
    EXPECT_EQ(words(*unit), expected_item_words(0, 1, 3, obj_n));
}

#if !defined(OSTREL_REAL_CUDA)
TEST(TextSerialization, SavingATextOnADeviceLeavesItOnTheHost) {
    set_cuda_device(0);
    std::vector<UnitCiphertext*> units{ciphertext_unit(2, 1, 1).release(), ciphertext_unit(2, 1, 2).release()};
    Ciphertext text(units);
    std::vector<uint8_t> before(static_cast<size_t>(text.serialized_nbytes()));
    // These bytes, saved while the text is still on the host, are the reference for the save from
    // the device.
    save_ciphertext(text, before);
    // The text goes to device 1 while device 0 was made current, so the save cannot rely on the
    // current device being the text's own.
    text.to_cuda(1);
    std::vector<uint8_t> after(before.size());
    save_ciphertext(text, after);
    EXPECT_EQ(after, before);
    // Nothing here moves the text back explicitly: the save does it, for the text and its second
    // unit alike.
    EXPECT_EQ(text.location(), DataLocation::host);
    EXPECT_EQ(text.unit(1)->location(), DataLocation::host);

    // The single-unit save is a separate entry point, so the same sequence is repeated for it.
    auto unit = plaintext_unit(2, 3);
    std::vector<uint8_t> ub(static_cast<size_t>(unit->serialized_nbytes()));
    save_unit_plaintext(*unit, ub);
    unit->to_cuda(1);
    std::vector<uint8_t> ua(ub.size());
    save_unit_plaintext(*unit, ua);
    EXPECT_EQ(ua, ub);
    EXPECT_EQ(unit->location(), DataLocation::host);
}
#endif

}  // namespace
}  // namespace ostrel::fhe
