// link: ostrel_data
// Unit texts: their text view, and their reconstruction from a stored item.

#include "ostrel/data/unit_texts.h"

#include <gtest/gtest.h>

#include <memory>

#include "data_test_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_error;

// An item of two polynomials of 2 rows over N = 8, as the container reader delivers it.
RawData item(uint16_t version, std::vector<int32_t> extra_ints) {
    RawData raw;
    raw.header.version = version;
    raw.header.scheme_preset = SchemePreset::P7;
    // The two logarithms stand apart from the sizes, so keep them in step by hand: a
    // log_coeff_count of 3 goes with the coeff_count of 8 below.
    raw.header.log_slot_count = 2;
    raw.header.log_coeff_count = 3;
    raw.header.special_prime_count = 1;
    raw.flags = 0x0086;  // bit 7 set: stored and kept unchanged
    raw.moduli_id = 9;
    raw.level = 4;
    raw.row_count = 2;
    raw.coeff_count = 8;
    // These are bare owning pointers. Each item has to go through a from_raw_data call, which
    // takes them over or deletes them.
    raw.polynomials = {new Polynomial(2, 8, raw.flags, 9), new Polynomial(2, 8, raw.flags, 9)};
    raw.extra_ints = std::move(extra_ints);
    return raw;
}

// The expected values repeat those set in item(), so change both together. Works for each unit
// type because the type tag is read from U itself.
template <class U>
void expect_item_fields(const U& unit) {
    EXPECT_EQ(unit.flags(), 0x0086);
    EXPECT_EQ(unit.scheme_preset(), SchemePreset::P7);
    EXPECT_EQ(unit.log_slot_count(), 2);
    EXPECT_EQ(unit.log_coeff_count(), 3);
    EXPECT_EQ(unit.special_prime_count(), 1);
    EXPECT_EQ(unit.moduli_id(), 9);
    EXPECT_EQ(unit.level(), 4);
    EXPECT_EQ(unit.row_count(), 2);
    EXPECT_EQ(unit.coeff_count(), 8);
    EXPECT_EQ(unit.polynomial_count(), 2);
    EXPECT_EQ(unit.location(), DataLocation::host);
    EXPECT_EQ(unit.device_id(), 0);
    EXPECT_EQ(unit.type(), U::data_type);
}

TEST(UnitTexts, TextViewThroughEitherBase) {
    // The four objects share one set of fields, so the level of 5 expected below comes from the
    // defaults of small_fields.
    const DataFields f = test::small_fields();
    UnitPlaintext p(f, 1);
    UnitLightPlaintext l(f, 1);
    UnitCiphertext c(f, 2);
    UnitDecryptedShare s(f, 1);
    struct Case {
        const TextInterface* text;
        const char* name;
    };
    for (Case k : {Case{&p, "unit plaintext"}, Case{&l, "unit light plaintext"}, Case{&c, "unit ciphertext"},
                   Case{&s, "decrypted share"}}) {
        EXPECT_EQ(k.text->type_name(), k.name);
        EXPECT_EQ(k.text->unit_count(), 1);
        EXPECT_EQ(k.text->extra_value(), 0);
        EXPECT_EQ(k.text->level(), 5);  // the one DataInterface part, reached through the text view
    }
    // A negative counter has to come back unchanged, both from the object and through its text
    // base.
    c.set_compact_growth(-3);
    EXPECT_EQ(c.extra_value(), -3);
    EXPECT_EQ(static_cast<const TextInterface&>(c).extra_value(), -3);
    EXPECT_EQ(c.polynomial_count(), 2);
}

TEST(UnitTexts, PlaintextAndCiphertextItemsCarryTheGrowthCounter) {
    struct Case {
        uint16_t version;
        int32_t extra;
        int32_t growth;
    };
    // Versions 6 and 7 deliver the stored integer as the growth. Versions 3 to 5 still carry one
    // integer, but it is dropped: 7 goes in and 0 comes out.
    for (Case k : {Case{7, 5, 5}, Case{6, 5, 5}, Case{5, 7, 0}, Case{4, 7, 0}, Case{3, 7, 0}}) {
        RawData raw = item(k.version, {k.extra});
        // Kept before the call because from_raw_data empties the list; the address then shows that
        // the same object was moved in.
        Polynomial* first = raw.polynomials[0];
        auto p = UnitPlaintext::from_raw_data(raw);
        expect_item_fields(*p);
        EXPECT_EQ(p->compact_growth(), k.growth);
        EXPECT_EQ(p->extra_value(), k.growth);
        EXPECT_EQ(p->host_polynomials()[0], first);  // taken over, not copied
        EXPECT_TRUE(raw.polynomials.empty());

        // The first item has been used up, so the ciphertext needs a fresh one.
        RawData raw_c = item(k.version, {k.extra});
        auto c = UnitCiphertext::from_raw_data(raw_c);
        expect_item_fields(*c);
        EXPECT_EQ(c->compact_growth(), k.growth);
    }
}

TEST(UnitTexts, BadItemsAreRefusedAndTheirPolynomialsDeleted) {
    // The leak sanitizer checks that the refused items' polynomials are gone.
    for (auto extra : {std::vector<int32_t>{}, std::vector<int32_t>{1, 2}}) {
        RawData raw = item(6, extra);
        expect_error([&] { UnitPlaintext::from_raw_data(raw); }, "Extra size mismatch");
        // The list is emptied on failure too, so the caller must not delete the polynomials again.
        EXPECT_TRUE(raw.polynomials.empty());
        RawData raw_c = item(6, extra);
        expect_error([&] { UnitCiphertext::from_raw_data(raw_c); }, "Extra size mismatch");
    }
    // The number of extra integers is right here, which leaves the version as the only reason to
    // refuse.
    RawData raw = item(8, {0});
    expect_error([&] { UnitCiphertext::from_raw_data(raw); }, "Unsupported Data Version");
    EXPECT_TRUE(raw.polynomials.empty());
}

TEST(UnitTexts, LightPlaintextAndShareItemsIgnoreVersionAndExtraInts) {
    // Neither version 9 nor the number of integers, none or three, stops these two types from
    // loading, and the extra value stays 0.
    for (auto extra : {std::vector<int32_t>{}, std::vector<int32_t>{1, 2, 3}}) {
        RawData raw = item(9, extra);
        auto l = UnitLightPlaintext::from_raw_data(raw);
        expect_item_fields(*l);
        EXPECT_EQ(l->extra_value(), 0);
        RawData raw_s = item(9, extra);
        auto s = UnitDecryptedShare::from_raw_data(raw_s);
        expect_item_fields(*s);
    }
    RawData a = item(6, {0}), b = item(6, {0});
    auto p = UnitPlaintext::from_raw_data(a);
    auto l = UnitLightPlaintext::from_raw_data(b);
    // Both items have the same rows, so the difference is the one 4-byte growth integer that a
    // plaintext stores.
    EXPECT_EQ(p->serialized_nbytes(), l->serialized_nbytes() + 4);
}

}  // namespace
}  // namespace ostrel::fhe
