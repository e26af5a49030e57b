// link: ostrel_data
// The binary container: byte layout, checksums, the header and item checks of every readable
// version, and what a loader's requirements refuse.

#include "ostrel/data/serialization/container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "ostrel/data/serialization/container_io.h"
#include "serialization/serialization_test_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_error;
using test::make_item;
using test::OwnedItem;

// The two constants must agree, n = 2^log_n: items are built from log_n, while the byte offsets
// and checksum calls use n. The header checks and the old containers also rely on this small ring.
constexpr uint8_t log_n = 3;
constexpr uint32_t n = 8;

// A version 6 container of two items: (flags 0x22, moduli 258, level 4, 3 rows, 2 polynomials,
// extras [5, -1]) and (flags 0x01, moduli 1, level 2, 2 rows, 1 polynomial, no extras).
struct TwoItems {
    DataHeader header;
    // Keeps the polynomials alive: the entries of items hold plain pointers to them, so owned has
    // to last as long as items is used.
    std::vector<OwnedItem> owned;
    std::vector<RawData> items;

    // The header's type list is set by hand in the same order as the items. The writer refuses a
    // header whose types do not match its items, so a change to one list needs the same change in
    // the other.
    TwoItems() {
        header = make_data_header(1, DataType::Ciphertext, SchemePreset::P6, 2, log_n, 1);
        header.item_types = {DataType::UnitCiphertext, DataType::KeySwitchingKey};
        header.extra_ints = {9, -9};
        owned.push_back(make_item(DataType::UnitCiphertext, log_n, 0x22, 258, 4, 3, 2, {5, -1}, 0));
        owned.push_back(make_item(DataType::KeySwitchingKey, log_n, 0x01, 1, 2, 2, 1, {}, 1));
        for (const auto& o : owned) items.push_back(o.item);
    }

    // container_nbytes gives the exact size first and save_to_bytes then fills a buffer of that
    // size. The result is a separate copy, so it may be taken from a temporary TwoItems and edited
    // freely.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(container_nbytes(header, items));
        save_to_bytes(out, header, items);
        return out;
    }
};

// Byte offsets in TwoItems' container: header 14 + 2 types + 8 extra bytes, then item 0.
constexpr size_t item0 = 14 + 2 + 8;
// An item opens with 19 fixed bytes: flags 2, moduli id 2, level 1, rows 1, polynomial count 1,
// extra count 4, checksum 8. The words of item 0 therefore start at 24 + 19 = 43.
constexpr size_t item0_words = item0 + 19;
// Eight bytes per coefficient, 8 coefficients, 3 rows and 2 polynomials make 384 bytes of words,
// so the extras start at 43 + 384 = 427 and item 1 at 435.
constexpr size_t item0_extras = item0_words + 8 * n * 3 * 2;

TEST(Container, ChecksumOfTheWorkedExampleIs21) {
    // Flags 2, moduli id 5, level 3 and 2 rows give the 12 of the sum below; then come 1
    // polynomial, eight words of 1, 1 extra int and the extra -1, widened with its sign to 64
    // bits. In all 22 - 1 = 21.
    OwnedItem o = make_item(DataType::SecretKey, 2, 2, 5, 3, 2, 1, {-1});
    for (size_t r = 0; r < 2; ++r)
        for (size_t i = 0; i < 4; ++i) o.polynomials[0]->row(r)[i] = 1;
    // 12 + 1 + 8 + 1 + (2^64 - 1), modulo 2^64.
    EXPECT_EQ(item_checksum(o.item, 4), 21u);
    EXPECT_EQ(item_checksum_v4(o.item, 4), 21u);
    // Version 3 items store no level, so its 3 drops out: 21 - 3 = 18.
    EXPECT_EQ(item_checksum_v3(o.item, 4), 18u);  // no level term
    o.item.moduli_id = 0x105;                     // the older forms count one byte of it
    EXPECT_EQ(item_checksum(o.item, 4), 21u + 0x100);
    EXPECT_EQ(item_checksum_v4(o.item, 4), 21u);
}

TEST(Container, WritesTheVersion6LayoutByteForByte) {
    const TwoItems c;
    const std::vector<uint8_t> b = c.bytes();
    // 24 + 19 + 384 + 8 for the header and item 0, then 19 + 128 for item 1, which has no extras:
    // 582 bytes.
    ASSERT_EQ(b.size(), item0 + 19 + 8 * n * 3 * 2 + 8 + 19 + 8 * n * 2 * 1);
    // Version in two bytes, then scheme, type, preset, log slot count, log coefficient count and
    // special primes in one each. The item count takes two bytes and the extra count four; the two
    // item types and the extras follow. Integers are little-endian, so -9 ends the header as F7 FF
    // FF FF.
    const std::vector<uint8_t> head{6, 0, 1,  16, 6, 2, 3, 1, 2,    0,    2,    0,
                                    0, 0, 13, 5,  9, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + item0), head);
    // flags, moduli id, level, rows, polynomial count, extra count, then the checksum.
    const std::vector<uint8_t> fixed{0x22, 0, 2, 1, 4, 3, 2, 2, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + item0, b.begin() + item0 + 11), fixed);
    uint64_t checksum = 0;
    // The checksum sits at offset 35 and the words at 43, neither a multiple of 8, so the values
    // are copied out with memcpy instead of being read through a cast pointer.
    std::memcpy(&checksum, b.data() + item0 + 11, 8);
    EXPECT_EQ(checksum, item_checksum(c.items[0], n));
    int64_t first_word = 0;
    std::memcpy(&first_word, b.data() + item0_words, 8);
    EXPECT_EQ(first_word, test::golden_word(0, 0, 0, 0));
    int32_t extras[2];
    std::memcpy(extras, b.data() + item0_extras, 8);
    EXPECT_EQ(extras[0], 5);
    EXPECT_EQ(extras[1], -1);
}

// The items differ in every count, and item 1 has no extras, so a field taken from the wrong item
// or a wrong stride shows up here. Moduli id 258 needs both of its bytes.
TEST(Container, RoundTripGivesBackEveryFieldWordAndExtraInt) {
    const TwoItems c;
    const std::vector<uint8_t> b = c.bytes();
    SerializedData loaded = load_from_bytes(b, DataType::Ciphertext);
    const DataHeader& h = loaded.header;
    EXPECT_EQ(h.version, 6);
    EXPECT_EQ(h.scheme, 1);
    EXPECT_EQ(h.data_type, DataType::Ciphertext);
    EXPECT_EQ(h.scheme_preset, SchemePreset::P6);
    EXPECT_EQ(h.log_slot_count, 2);
    EXPECT_EQ(h.log_coeff_count, log_n);
    EXPECT_EQ(h.special_prime_count, 1);
    EXPECT_EQ(h.item_types, c.header.item_types);
    EXPECT_EQ(h.extra_ints, c.header.extra_ints);
    ASSERT_EQ(loaded.items.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const RawData& in = c.items[k];
        const RawData& out = loaded.items[k];
        // An item stores no type of its own in its 19 bytes; the loader fills it in from the
        // header's list, and gives each item a header whose type list holds just that one type.
        EXPECT_EQ(out.header.data_type, h.item_types[k]);
        EXPECT_EQ(out.header.item_types, std::vector<DataType>{h.item_types[k]});
        EXPECT_TRUE(out.header.extra_ints.empty());
        EXPECT_EQ(out.header.version, 6);
        EXPECT_EQ(out.flags, in.flags);
        EXPECT_EQ(out.moduli_id, in.moduli_id);
        EXPECT_EQ(out.level, in.level);
        EXPECT_EQ(out.row_count, in.row_count);
        EXPECT_EQ(out.coeff_count, static_cast<int32_t>(n));
        EXPECT_EQ(test::item_words(out), test::item_words(in));
        EXPECT_EQ(out.extra_ints, in.extra_ints);
        // Flags and moduli id are stored once per item but carried by each polynomial too, so the
        // loader has to copy them onto all of them.
        for (const Polynomial* p : out.polynomials) {
            EXPECT_EQ(p->flags(), in.flags);
            EXPECT_EQ(p->moduli_id(), in.moduli_id);
        }
    }
}

// Each edit flips one bit and leaves the row, polynomial and extra counts alone, so the item keeps
// its size and the checksum is what fails. The checksum is a sum modulo 2^64, and one flipped bit
// moves a single term by a power of two below 2^64, which can never cancel out.
TEST(Container, ChangedItemBytesGiveChecksumMismatch) {
    const std::vector<uint8_t> good = TwoItems().bytes();
    struct Edit {
        size_t offset;
        uint8_t mask;
    };
    const Edit edits[] = {
        {item0_words + 8 * 17 + 3, 0x10},  // a coefficient bit
        {item0_words + 8 * 47 + 7, 0x80},  // the top bit of the last word
        {item0_extras, 0x01},              // an item extra int
        {item0_extras + 7, 0x80},
        {item0 + 0, 0x40},   // flags
        {item0 + 1, 0x01},   // flags, high byte
        {item0 + 3, 0x01},   // moduli id, high byte
        {item0 + 4, 0x02},   // level
        {item0 + 11, 0x01},  // the stored checksum itself
    };
    // Every edit starts from a fresh copy, so the failures do not build on each other. Word 17 is
    // polynomial 0, row 2, coefficient 1, and word 47 is the last of the 48.
    for (const Edit& e : edits) {
        std::vector<uint8_t> b = good;
        b[e.offset] ^= e.mask;
        SCOPED_TRACE(e.offset);
        expect_error([&] { load_from_bytes(b, DataType::Ciphertext); }, "Checksum mismatch");
    }
    // The header is covered by no checksum: scheme byte, preset, log slot count and header extra
    // ints may change freely.
    for (size_t offset : {size_t{2}, size_t{4}, size_t{5}, size_t{16}, size_t{23}}) {
        std::vector<uint8_t> b = good;
        b[offset] ^= 0x01;
        EXPECT_NO_THROW(load_from_bytes(b, DataType::Ciphertext)) << offset;
    }
}

// The deep log N 17 chains (preset 6 with up to 14 special primes, multiparty with up to 11) took
// other primes: their objects are written as version 7, and one of them under an older version holds
// residues of the earlier primes. The header alone tells them apart, before any item is read.
TEST(Container, DeepChainVersions) {
    struct Case {
        SchemePreset preset;
        uint8_t log_coeff_count, special;
        uint16_t version;
    };
    for (const Case& c : {Case{SchemePreset::P6, 17, 6, 7}, Case{SchemePreset::P6, 17, 1, 7},
                          Case{SchemePreset::P8, 17, 6, 7}, Case{SchemePreset::P6, 17, 15, 6},
                          Case{SchemePreset::P8, 17, 12, 6}, Case{SchemePreset::P6, 16, 4, 6}}) {
        // The version is not an argument: make_data_header picks it from the preset, log
        // coefficient count and special primes, and must agree with data_version_for. With 17 and
        // preset 6, 6 special primes give version 7 but 15 give version 6.
        const DataHeader h = make_data_header(1, DataType::Ciphertext, c.preset, 16, c.log_coeff_count, c.special);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(data_version_for(c.preset, c.log_coeff_count, c.special), c.version);
        // A container of the header alone (the layout of versions 5 to 7): the version checks come
        // before any item.
        std::vector<uint8_t> b{0, 0, 1, static_cast<uint8_t>(DataType::Ciphertext), static_cast<uint8_t>(c.preset),
                               16, c.log_coeff_count, c.special, 0, 0, 0, 0, 0, 0};
        // Only the low version byte is patched; the high byte stays 0. The rest of the header is
        // the same each time, so the outcome depends on the version alone.
        for (uint16_t version : {5, 6, 7}) {
            b[0] = static_cast<uint8_t>(version);
            SCOPED_TRACE(version);
            if (version == c.version) {
                EXPECT_NO_THROW(load_from_bytes(b, DataType::Ciphertext));
            } else if (c.version == 7) {
                expect_error([&] { load_from_bytes(b, DataType::Ciphertext); },
                             "Not supported data version: written under the earlier prime chain of these parameters");
            } else if (version == 7) {
                // The reverse case: version 7 on parameters whose primes did not change gets the
                // plain message, since there is no earlier chain to speak of.
                expect_error([&] { load_from_bytes(b, DataType::Ciphertext); }, "Not supported data version");
            }
        }
    }
}

TEST(Container, HeaderChecks) {
    const std::vector<uint8_t> good = TwoItems().bytes();
    // Version 7 is a known version but is refused here as well, because preset 6 with log
    // coefficient count 3 is not one of the deep chains that use it.
    for (uint8_t version : {0, 1, 2, 7, 255}) {
        std::vector<uint8_t> b = good;
        b[0] = version;
        expect_error([&] { load_from_bytes(b, DataType::Ciphertext); }, "Not supported data version");
    }
    // One byte cannot hold the two-byte version field, so even the first read has to check the
    // remaining length, and so does a read from an empty span.
    const std::vector<uint8_t> one{6};
    expect_error([&] { load_from_bytes(one, DataType::Ciphertext); }, "File size mismatch");
    expect_error([&] { load_from_bytes(std::span<const uint8_t>(), DataType::Ciphertext); }, "File size mismatch");
    expect_error([&] { load_from_bytes(good, DataType::Plaintext); }, "Data type mismatch");
    // Type 0 and 25 name no class, so no loader expects them.
    std::vector<uint8_t> b = good;
    b[3] = 25;
    expect_error([&] { load_from_bytes(b, DataType::Ciphertext); }, "Data type mismatch");
    // The type list runs one byte past the end of the source.
    std::vector<uint8_t> short_types{6, 0, 1, 16, 6, 2, 3, 1, 3, 0, 0, 0, 0, 0, 13, 13};
    expect_error([&] { load_from_bytes(short_types, DataType::Ciphertext); }, "File size mismatch");
}

// A cut inside an item must be reported as a size error, so the length is checked before the
// checksum is compared. Bytes left over after the last item are a different error with its own
// message.
TEST(Container, EveryShorterOrLongerSourceIsASizeMismatch) {
    const std::vector<uint8_t> good = TwoItems().bytes();
    for (size_t len = 0; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        expect_error([&] { load_from_bytes(std::span(good.data(), len), DataType::Ciphertext); }, "File size mismatch");
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    expect_error([&] { load_from_bytes(longer, DataType::Ciphertext); }, "Buffer size mismatch");
}

TEST(Container, EmptyContainerIs14Bytes) {
    DataHeader h = make_data_header(1, DataType::RotationKey, SchemePreset::P6, 2, log_n, 1);
    // The type list has to be empty to match the empty item list, or the writer would refuse the
    // pair. What remains is the fixed part of the header, 14 bytes.
    h.item_types.clear();
    ASSERT_EQ(container_nbytes(h, {}), 14u);
    std::vector<uint8_t> b(14);
    save_to_bytes(b, h, {});
    SerializedData loaded = load_from_bytes(b, DataType::RotationKey);
    EXPECT_TRUE(loaded.header.item_types.empty());
    EXPECT_TRUE(loaded.items.empty());
}

TEST(Container, Version3LevelIsDerivedFromRowsFlagsAndPreset) {
    struct Case {
        uint8_t rows;
        DataFlags flags;
        uint8_t special;
        SchemePreset preset;
        uint8_t level;
    };
    // The preset 6 results follow rows - 1, less one more unless rescaled, less the special primes
    // if extended: extended with 2 special primes gives 5 - 2 - 2 = 1. Preset 8 spends two rows
    // per level: rescaled gives (5 - 2) / 2 = 1 rounded down, and one level less without the flag.
    const Case cases[] = {
        {5, 0, 0, SchemePreset::P6, 3},
        {5, data_flag::rescaled, 0, SchemePreset::P6, 4},
        {5, 0, 0, SchemePreset::P8, 0},
        {5, data_flag::rescaled, 0, SchemePreset::P8, 1},
        {5, data_flag::extended | data_flag::rescaled, 1, SchemePreset::P6, 3},
        {5, data_flag::extended, 2, SchemePreset::P6, 1},
        {1, 0, 0, SchemePreset::P6, 255},  // level -1, held in a byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(version3_level(c.rows, c.flags, c.special, c.preset), c.level)
            << int{c.rows} << " " << c.flags << " " << int{c.special};
}

// A version 3 or 4 container of one item, built byte by byte.
std::vector<uint8_t> old_container(int version, DataType type, SchemePreset preset, uint8_t special, DataFlags flags,
                                   uint8_t moduli_id, uint8_t level, uint8_t rows, std::vector<int32_t> extra) {
    // The old header is 13 bytes plus the type list: it has no log slot count, so log_n directly
    // follows the preset. The item count here is 1 and the header extra count 0.
    std::vector<uint8_t> b{static_cast<uint8_t>(version),
                           0,
                           1,
                           static_cast<uint8_t>(type),
                           static_cast<uint8_t>(preset),
                           log_n,
                           special,
                           1,
                           0,
                           0,
                           0,
                           0,
                           0,
                           static_cast<uint8_t>(type)};
    OwnedItem o = make_item(type, log_n, flags, moduli_id, level, rows, 1, extra);
    // Each version is summed in its own form; the version 3 form ignores the level given to
    // make_item.
    const uint64_t checksum = version == 4 ? item_checksum_v4(o.item, n) : item_checksum_v3(o.item, n);
    // Appends the raw bytes of a value as they lie in memory, so multi-byte fields take the byte
    // order of the host.
    auto put = [&](const void* p, size_t size) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + size);
    };
    put(&flags, 2);
    // One byte for the moduli id, against two in the current layout. With the level byte present
    // only in version 4, the fixed part of an item is 18 bytes there and 17 in version 3.
    b.push_back(moduli_id);
    if (version == 4) b.push_back(level);
    b.push_back(rows);
    b.push_back(1);
    const uint32_t k = static_cast<uint32_t>(extra.size());
    put(&k, 4);
    put(&checksum, 8);
    // Words go out one row at a time through row(), eight bytes per coefficient, and the extra
    // ints come after all the words, as in the current layout.
    for (size_t r = 0; r < rows; ++r) put(o.polynomials[0]->row(r), 8 * n);
    put(extra.data(), 4 * extra.size());
    return b;
}

TEST(Container, Versions3And4Load) {
    const std::vector<uint8_t> v4 =
        old_container(4, DataType::UnitCiphertext, SchemePreset::P6, 1, data_flag::ntt, 200, 7, 2, {3});
    SerializedData a = load_from_bytes(v4, DataType::UnitCiphertext);
    EXPECT_EQ(a.header.version, 4);
    // The old header holds no slot count, so the loader derives it as half the coefficient count:
    // 3 - 1 = 2.
    EXPECT_EQ(a.header.log_slot_count, log_n - 1);
    EXPECT_EQ(a.header.special_prime_count, 1);
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].header.version, 4);
    // A moduli id of 200 is above 127, so it comes back intact only if the stored byte is read as
    // unsigned.
    EXPECT_EQ(a.items[0].moduli_id, 200);
    EXPECT_EQ(a.items[0].level, 7);
    EXPECT_EQ(a.items[0].flags, data_flag::ntt);
    EXPECT_EQ(a.items[0].extra_ints, std::vector<int32_t>{3});
    EXPECT_EQ(test::item_words(a.items[0]), test::expected_item_words(0, 1, 2, n));

    const std::vector<uint8_t> v3 = old_container(3, DataType::SecretKey, SchemePreset::P8, 1,
                                                  data_flag::extended | data_flag::rescaled, 200, 0, 5, {});
    SerializedData s = load_from_bytes(v3, DataType::SecretKey);
    EXPECT_EQ(s.header.version, 3);
    EXPECT_EQ(s.header.log_slot_count, log_n - 1);
    EXPECT_EQ(s.items[0].moduli_id, 200);
    EXPECT_EQ(s.items[0].level, 1);  // (5 - 1 - 2) / 2 under preset 8
    EXPECT_EQ(test::item_words(s.items[0]), test::expected_item_words(0, 1, 5, n));

    // The older item forms are checked like the current one.
    std::vector<uint8_t> bad = v3;
    // The item starts at 14 and its words at 14 + 17 = 31, so offset 35 is a byte of the first
    // coefficient.
    bad[13 + 17 + 5] ^= 0x04;
    expect_error([&] { load_from_bytes(bad, DataType::SecretKey); }, "Checksum mismatch");
    bad = v4;
    // The dropped byte is the last one of the extra int 3, so the read of the extras runs past the
    // end.
    bad.pop_back();
    expect_error([&] { load_from_bytes(bad, DataType::UnitCiphertext); }, "File size mismatch");
}

TEST(Container, RequirementsRefuseBeforeAllocating) {
    const std::vector<uint8_t> b = TwoItems().bytes();
    struct Case {
        ContainerRequirements req;
        const char* message;
    };
    // Starts from the default requirements, under which this container loads, and changes one
    // field, so each case can fail for that field alone.
    auto with = [](auto edit) {
        ContainerRequirements r;
        edit(r);
        return r;
    };
    // One unfit item is enough to refuse the whole container. Item 1, with 2 rows and no extras,
    // fails the row and extra minimums; item 0, with two extras, fails the extra maximum.
    const Case cases[] = {
        {with([](auto& r) { r.min_items = 3; }), "Item count mismatch"},
        {with([](auto& r) { r.min_log_coeff_count = 4; }), "Not supported log coefficient count"},
        {with([](auto& r) { r.max_log_coeff_count = 2; }), "Not supported log coefficient count"},
        {with([](auto& r) { r.min_polynomials = 2; }), "Polynomial count mismatch"},  // item 1 has one
        {with([](auto& r) { r.max_polynomials = 1; }), "Polynomial count mismatch"},  // item 0 has two
        {with([](auto& r) { r.min_rows = 3; }), "Row count mismatch"},
        {with([](auto& r) { r.min_extra_ints = 1; }), "Extra size mismatch"},
        {with([](auto& r) { r.max_extra_ints = 1; }), "Extra size mismatch"},
    };
    for (const Case& c : cases) expect_error([&] { load_from_bytes(b, DataType::Ciphertext, c.req); }, c.message);

    // Only the used items answer to the item requirements; later ones are read, checked and released.
    ContainerRequirements first_only;
    first_only.used_items = 1;
    // Item 1 has a single polynomial and would fail this minimum if it were counted as used. It
    // still keeps its place in the loaded list, but with no polynomials.
    first_only.min_polynomials = 2;
    SerializedData loaded = load_from_bytes(b, DataType::Ciphertext, first_only);
    ASSERT_EQ(loaded.items.size(), 2u);
    EXPECT_EQ(loaded.items[0].polynomials.size(), 2u);
    EXPECT_TRUE(loaded.items[1].polynomials.empty());
    std::vector<uint8_t> bad = b;
    bad[b.size() - 1] ^= 1;  // a word of the unused item
    expect_error([&] { load_from_bytes(bad, DataType::Ciphertext, first_only); }, "Checksum mismatch");
}

TEST(Container, LogCoefficientCountAbove30IsRefusedWhereItemsNeedIt) {
    std::vector<uint8_t> b = TwoItems().bytes();
    // A count of 31 would mean 2^31 coefficients per row, far beyond this 582-byte source. The
    // error must name the count and not the file size, so the limit is tested before any item size
    // is worked out.
    b[6] = 31;
    expect_error([&] { load_from_bytes(b, DataType::Ciphertext); }, "Not supported log coefficient count");
    // Without items it is never needed.
    std::vector<uint8_t> empty{6, 0, 1, 9, 6, 2, 31, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_NO_THROW(load_from_bytes(empty, DataType::RotationKey));
}

// All refusals come from container_nbytes, so a caller learns of them before it has a buffer to
// fill. The polynomial count is stored in one byte and the item count in two, which makes 256 and
// 65536 the first values that do not fit.
TEST(Container, WriterRefusesWhatCannotBeStoredFaithfully) {
    TwoItems c;
    DataHeader h = c.header;
    h.item_types.pop_back();
    expect_error([&] { container_nbytes(h, c.items); }, "Cannot serialize: the item types do not match the items.");
    std::vector<RawData> items = c.items;
    items[1].row_count = 3;  // its polynomials have two rows
    expect_error([&] { container_nbytes(c.header, items); }, "Cannot serialize: a polynomial does not match its item.");
    items = c.items;
    // Items carry no coefficient count in the container; the reader takes it from the header, so
    // an item with 4 under a header with 3 could not be read back.
    items[1].header.log_coeff_count = 4;
    expect_error([&] { container_nbytes(c.header, items); },
                 "Cannot serialize: an item's coefficient count does not match the header.");
    items = c.items;
    items[1].polynomials.assign(256, items[1].polynomials[0]);
    expect_error([&] { container_nbytes(c.header, items); }, "Cannot serialize: too many polynomials in one item.");
    items = c.items;
    items.resize(65536, c.items[1]);
    h = c.header;
    // The type list grows along with the items; otherwise the mismatch between types and items
    // could be reported in place of the count limit.
    h.item_types.resize(65536, DataType::KeySwitchingKey);
    expect_error([&] { container_nbytes(h, items); }, "Cannot serialize: too many items for one container.");
}

}  // namespace
}  // namespace ostrel::fhe
