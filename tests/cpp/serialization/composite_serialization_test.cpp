// link: ostrel_data
// Saves and loads of plain matrices and the matrix multiplication key: item layout and extra ints,
// matrices of some diagonals, the refusals of the writer and of malformed containers.

#include "ostrel/data/serialization/composite_serialization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <type_traits>

#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/serialization/container_io.h"
#include "ostrel/data/serialization/item_builders.h"
#include "ostrel/data/serialization/memory_stream.h"
#include "ostrel/params/modular.h"
#include "serialization/serialization_objects.h"

namespace ostrel::fhe {
namespace {

using namespace test;

// Builds small matrices and keys in memory, writes them under one engine header, reads them back,
// and compares both the rebuilt object and the bytes of a second save. Contents are filled from
// seeds taken from a diagonal index or a delta, so data that lands in the wrong place shows up as
// a difference. The refusal tests go the other way: helpers assemble containers by hand from raw
// items and chosen header ints, and the readers must reject them with an exact message. Copies of
// the header are altered where a test needs another type, ring size or item list.
const DataHeader engine = engine_header(DataType::EncodedMatrix, SchemePreset::P6, 2, obj_log_n, 1);

// A plain matrix of `slots` diagonals holding the listed ones, each unit filled from its index, with
// the lists an engine gives it.
template <class U = UnitPlaintext>
std::unique_ptr<EncodedMatrix<U>> matrix_of(int32_t slots, const std::vector<int32_t>& indices, uint8_t level = 2) {
    // The split into baby and giant steps follows from the slot count alone; 16 slots give B = 8
    // and G = 2. The rotation lists below are built from the matrix's own counts, because the
    // writer refuses lists that do not match them.
    auto m = std::make_unique<EncodedMatrix<U>>(slots);
    const int32_t babies = m->baby_count(), giants = m->giant_count();
    std::vector<int32_t> baby_list(static_cast<size_t>(babies)), giant_list;
    std::iota(baby_list.begin(), baby_list.end(), 0);
    // Giant steps are centred on zero and then wrapped into the slot range. For 16 slots, g = 0
    // gives (0 - 1) * 8 = -8, which wraps to 8, and g = 1 gives 0, so the list is {8, 0}.
    for (int32_t g = 0; g < giants; ++g) giant_list.push_back(positive_mod((g - giants / 2) * babies, slots));
    m->set_baby_rotations(std::move(baby_list));
    m->set_giant_rotations(std::move(giant_list));
    // The index list is stored in ascending order whatever order the caller gave, but repeated
    // indices stay in it: {2, 2, 5} is kept as three entries.
    std::vector<int32_t> sorted = indices;
    std::sort(sorted.begin(), sorted.end());
    m->set_diagonal_indices(sorted);
    m->set_level(level);
    for (int32_t c : indices) {
        // A diagonal's place is its giant step plus its baby step. With 16 slots, diagonal 5 is
        // giant 1 (step 0) and baby 5, while diagonal 8 is giant 0 (step 8) and baby 0.
        const auto [g, b] = diagonal_to_bsgs_index(c, slots);
        // A repeated index maps to a place that is already filled, so one unit serves both entries
        // and {2, 2, 5} yields two units for three listed diagonals.
        if (m->diagonal(g, b) != nullptr) continue;
        std::unique_ptr<U> unit;
        if constexpr (std::is_same_v<U, UnitPlaintext>)
            unit = plaintext_unit(c + 1, static_cast<uint64_t>(c), level);
        else
            unit = filled<UnitLightPlaintext>(obj_fields(1, level, data_flag::light), 1, static_cast<uint64_t>(c));
        // The matrix takes a raw pointer, so the unique_ptr has to let go here; otherwise it would
        // delete the unit at the end of this pass while the matrix still points to it.
        m->set_diagonal(g, b, unit.release());
    }
    return m;
}

template <class U>
std::vector<uint8_t> saved(EncodedMatrix<U>& m) {
    // The buffer is sized from the matrix's own prediction, so every call also checks that
    // prediction against what the writer produces.
    std::vector<uint8_t> b(static_cast<size_t>(m.serialized_nbytes()));
    if constexpr (std::is_same_v<U, UnitPlaintext>)
        save_plain_matrix(m, engine, b);
    else
        save_light_plain_matrix(m, engine, b);
    return b;
}

// Compares lists and counts first, then looks up each unit of a in b. An ASSERT that fails in here
// leaves only this helper, and the calling test goes on.
template <class U>
void expect_same_matrix(const EncodedMatrix<U>& a, const EncodedMatrix<U>& b) {
    EXPECT_EQ(a.level(), b.level());
    EXPECT_EQ(a.baby_count(), b.baby_count());
    EXPECT_EQ(a.giant_count(), b.giant_count());
    EXPECT_EQ(a.baby_rotations(), b.baby_rotations());
    EXPECT_EQ(a.giant_rotations(), b.giant_rotations());
    EXPECT_EQ(a.diagonal_indices(), b.diagonal_indices());
    // Equal unit counts make the one-way loop below sufficient: if each unit of a has a partner in
    // b and the counts agree, b cannot hold an extra one.
    ASSERT_EQ(a.unit_count(), b.unit_count());
    for (const auto& [g, babies] : a.diagonals()) {
        for (const auto& [bb, unit] : babies) {
            const U* other = b.diagonal(g, bb);
            ASSERT_NE(other, nullptr) << g << "," << bb;
            expect_same_data(*unit, *other);
            // The growth value is compared for plain units only; light containers carry no such
            // int, as the light and plain layout test shows.
            if constexpr (std::is_same_v<U, UnitPlaintext>) {
                EXPECT_EQ(unit->compact_growth(), other->compact_growth());
            }
        }
    }
}

// With all 16 diagonals present no place is empty. The file and byte-range writers must agree to
// the byte, and saving the loaded matrix again must reproduce the same container, which covers
// fields that expect_same_matrix does not look at.
TEST(MatrixSerialization, FullMatrixRoundTripsThroughFileAndBytes) {
    ScratchDir dir;
    auto m = matrix_of(16, [] {
        std::vector<int32_t> all(16);
        std::iota(all.begin(), all.end(), 0);
        return all;
    }());
    const std::vector<uint8_t> bytes = saved(*m);
    save_plain_matrix(*m, engine, dir / "m.bin");
    EXPECT_EQ(read_file(dir / "m.bin"), bytes);

    auto loaded = load_plain_matrix(dir / "m.bin", 16);
    expect_same_matrix(*m, *loaded);
    EXPECT_EQ(saved(*loaded), bytes);
    // The header names the engine, not the units (log slot count 2 here, the units' own too).
    EXPECT_EQ(bytes[3], static_cast<uint8_t>(DataType::EncodedMatrix));
}

// Slot count 16: B = 8, G = 2; diagonal 8 sits at (0, 0), diagonals 1 and 5 on giant 1.
TEST(MatrixSerialization, MatrixOfSomeDiagonalsReadsBackWithTheSameDiagonals) {
    // Each pair is the list given to matrix_of and the list expected after loading. The rows cover
    // an unsorted list, a repeated diagonal, and two diagonals on different giants: 8 at (0, 0)
    // and 3 at (1, 3).
    const std::pair<std::vector<int32_t>, std::vector<int32_t>> cases[] = {
        {{5, 1}, {1, 5}},
        {{2, 2, 5}, {2, 2, 5}},
        {{8, 3}, {3, 8}},
    };
    for (const auto& [given, listed] : cases) {
        auto m = matrix_of(16, given, 4);
        const std::vector<uint8_t> bytes = saved(*m);  // throws if the size disagrees
        EXPECT_EQ(bytes.size(), static_cast<size_t>(m->serialized_nbytes()));
        auto loaded = load_plain_matrix(bytes, 16);
        EXPECT_EQ(loaded->diagonal_indices(), listed);
        expect_same_matrix(*m, *loaded);
        EXPECT_EQ(loaded->level(), 4);
        EXPECT_EQ(saved(*loaded), bytes);
    }
}

// Reads the header by itself first, to check the counts and the leading ints, and then the items.
// The extra ints are B, G and the diagonal count, followed by the 256 baby steps, the 64 giant
// steps and the 16384 diagonal indices.
TEST(MatrixSerialization, SlotCount16384StoresEveryPlaceInGiantMajorOrder) {
    std::vector<int32_t> all(16384);
    std::iota(all.begin(), all.end(), 0);
    auto m = matrix_of(16384, all);
    const std::vector<uint8_t> bytes = saved(*m);
    MemoryIStream in(bytes.data(), bytes.size());
    const DataHeader h = read_file_header(in, bytes.size());
    EXPECT_EQ(h.item_types.size(), 16384u);
    EXPECT_EQ(h.extra_ints.size(), 3u + 256 + 64 + 16384);
    EXPECT_EQ(std::vector<int32_t>(h.extra_ints.begin(), h.extra_ints.begin() + 3),
              (std::vector<int32_t>{256, 64, 16384}));
    // Item 32 x 256 holds diagonal 0 (filled from seed 0, growth 1).
    const SerializedData data = load_from_bytes(bytes, DataType::EncodedMatrix);
    // Items are numbered giant * B + baby. Giant 32 of 64 is the centre one, whose step is (32 -
    // 32) * 256 = 0, so its baby 0 is diagonal 0.
    const RawData& item = data.items[32 * 256];
    EXPECT_EQ(item.extra_ints, std::vector<int32_t>{1});
    EXPECT_EQ(item_words(item), expected_item_words(0, 1, 3, obj_n));
}

TEST(MatrixSerialization, LightAndPlainFormsShareTheirLayout) {
    // Two diagonals are enough here: diagonal 8 is item 0 and diagonal 1 is item 9, and the other
    // 14 places are written as empty items.
    auto plain = matrix_of(16, {1, 8});
    const std::vector<uint8_t> plain_bytes = saved(*plain);
    auto as_light = load_light_plain_matrix(plain_bytes, 16);  // the units' extra ints are ignored
    EXPECT_EQ(as_light->unit_count(), 2);
    EXPECT_EQ(as_light->diagonal(0, 0)->fields(), plain->diagonal(0, 0)->fields());
    EXPECT_EQ(words(*as_light->diagonal(0, 0)), words(*plain->diagonal(0, 0)));

    // The light form lists the same item type for all 16 places, so the type list cannot tell the
    // two forms apart. What differs is the growth int of each plain unit: the light reader ignores
    // it, but the plain reader needs it and therefore refuses a light container.
    auto light = matrix_of<UnitLightPlaintext>(16, {1, 8});
    const std::vector<uint8_t> light_bytes = saved(*light);
    const SerializedData data = load_from_bytes(light_bytes, DataType::EncodedMatrix);
    EXPECT_EQ(data.header.item_types, std::vector<DataType>(16, DataType::UnitPlaintext));
    expect_same_matrix(*light, *load_light_plain_matrix(light_bytes, 16));
    expect_error([&] { load_plain_matrix(light_bytes, 16); }, "Extra size mismatch");
}

// Refusals on the file path must come without leaving anything behind, so the scratch directory is
// checked for being empty and not just for lacking the target name; a leftover temporary would
// fail the test too.
TEST(MatrixSerialization, WriterRefusesWhatCannotBeReadBack) {
    ScratchDir dir;
    // 65536 places (B = 512, G = 128) do not fit the 16-bit item count: no file is made.
    auto huge = matrix_of(65536, {0});
    expect_error([&] { save_plain_matrix(*huge, engine, dir / "huge.bin"); },
                 "Cannot serialize: too many items for one container.");
    EXPECT_FALSE(std::filesystem::exists(dir / "huge.bin"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // The slot count is valid but no diagonal was ever set. The buffer is generously large, so the
    // refusal cannot be mistaken for a complaint about its size.
    PlainMatrix empty(16);
    std::vector<uint8_t> b(1024);
    expect_error([&] { save_plain_matrix(empty, engine, b); }, "Cannot serialize a plain matrix without diagonals.");

    // Units of another ring than the writing engine's would not match the header's N.
    DataHeader larger = engine;
    // Only the header's ring size is raised by one; the units keep obj_log_n. The writer has to
    // compare the two, since nothing in the matrix itself is wrong.
    larger.log_coeff_count = obj_log_n + 1;
    auto m = matrix_of(16, {1});
    expect_error([&] { save_plain_matrix(*m, larger, dir / "m.bin"); },
                 "Cannot serialize: an item's coefficient count does not match the header.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A matrix of 16 slots needs the giant steps {8, 0}. The single step {0} has the wrong length,
    // and this comes after the ring size check has been tried, because m is reused with its lists
    // altered.
    m->set_giant_rotations({0});
    expect_error([&] { save_plain_matrix(*m, engine, dir / "m.bin"); },
                 "Cannot serialize: the rotation lists do not match the matrix.");
}

// A container of `item_count` unit items with the given header extra ints; the items at `empty`
// have no polynomials.
std::vector<uint8_t> matrix_container(std::vector<int32_t> extra, size_t item_count, std::set<size_t> empty = {}) {
    // The items are built first and their RawData gathered in a second pass, once this vector has
    // stopped growing. It must stay alive until save_to_bytes has returned. Each item is seeded
    // with its position, so no two are filled from the same seed.
    std::vector<OwnedItem> owned;
    for (size_t i = 0; i < item_count; ++i)
        owned.push_back(make_item(DataType::UnitPlaintext, obj_log_n, data_flag::ntt, 1, 2, 3,
                                  empty.count(i) != 0 ? 0 : 1, {0}, i));
    DataHeader header = engine;
    header.item_types.assign(item_count, DataType::UnitPlaintext);
    header.extra_ints = std::move(extra);
    std::vector<RawData> items;
    for (const OwnedItem& o : owned) items.push_back(o.item);
    std::vector<uint8_t> bytes(container_nbytes(header, items));
    save_to_bytes(bytes, header, items);
    return bytes;
}

// Lays out the header ints a matrix container carries. For example lists(8, 2, {1}) gives 8, 2, 1,
// then 0 to 7, then 8, 0, then 1: 14 ints in all. The diagonals go in exactly as given, unsorted
// and unchecked, so that tests can pass bad ones.
std::vector<int32_t> lists(int32_t babies, int32_t giants, std::vector<int32_t> diagonals) {
    std::vector<int32_t> extra{babies, giants, static_cast<int32_t>(diagonals.size())};
    for (int32_t i = 0; i < babies; ++i) extra.push_back(i);
    // The products are taken in 64 bits, and a place count of zero is handled apart below because
    // the B = 0 case would otherwise divide by zero. As % keeps the sign of a negative step, the
    // place count is added before the second %: -8 becomes 8 for B = 8, G = 2.
    const int64_t places = int64_t{babies} * giants;  // the giant steps of an engine of that many slots
    for (int32_t i = 0; i < giants; ++i)
        extra.push_back(
            places > 0 ? static_cast<int32_t>(((i - giants / 2) * int64_t{babies} % places + places) % places) : 0);
    extra.insert(extra.end(), diagonals.begin(), diagonals.end());
    return extra;
}

// Every place of 16 but the given ones.
std::set<size_t> all_but(std::set<size_t> kept) {
    // The result is passed as the set of empty items, so naming the places to keep leaves units at
    // those alone: all_but({9}) empties 15 items and keeps diagonal 1.
    std::set<size_t> out;
    for (size_t i = 0; i < 16; ++i)
        if (kept.count(i) == 0) out.insert(i);
    return out;
}

// Both readers get the same bytes and must give the same message, so the checks on the header ints
// do not depend on the unit type. The slot count passed to the reader decides what is acceptable:
// 4 x 4 also makes 16 places, but the split of 16 slots is 8 x 2, and a consistent 4 x 2 container
// belongs to 8 slots.
TEST(MatrixSerialization, MalformedContainersAreRefused) {
    // The diagonal count still says 2 after the last index is dropped, so the ints end one short
    // of what the first three announce.
    std::vector<int32_t> short_lists = lists(8, 2, {1, 5});
    short_lists.pop_back();
    // The reverse of the case above: the count says 1, but two ints follow the rotation lists.
    std::vector<int32_t> more = lists(8, 2, {1});
    more.push_back(1);
    std::vector<int32_t> baby_edited = lists(8, 2, {1});
    // The baby steps start after the three leading ints, so this changes baby step 1 from 1 to 0.
    baby_edited[3 + 1] = 0;
    std::vector<int32_t> giant_edited = lists(8, 2, {1});
    // The giant steps start after the 8 baby steps, so this changes the first one from 8 to 0. The
    // value is still within the slot range; only a comparison with the expected list can catch it.
    giant_edited[3 + 8] = 0;
    // The messages also fix the order of the checks. The row {8, 2, -1} has no lists at all, yet
    // must fail on its negative count and not on its length. The row without diagonals holds 16
    // filled units, yet must fail on the count before any unlisted unit is reported.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"no extra ints", matrix_container({}, 16), "Extra size mismatch"},
        {"two extra ints", matrix_container({8, 2}, 16), "Extra size mismatch"},
        {"lists cut short", matrix_container(short_lists, 16), "Extra size mismatch"},
        {"B and G not a split", matrix_container(lists(4, 4, {1}), 16), "Matrix size mismatch"},
        {"B zero", matrix_container(lists(0, 2, {1}), 16), "Matrix size mismatch"},
        // 65536 places: more than any container holds, so no writer made it.
        {"B x G = 65536", matrix_container(lists(512, 128, {1}), 16), "Matrix size mismatch"},
        {"negative count", matrix_container({8, 2, -1}, 16), "Matrix size mismatch"},
        {"no diagonal", matrix_container(lists(8, 2, {}), 16), "Diagonal count mismatch"},
        {"diagonal -1", matrix_container(lists(8, 2, {-1}), 16), "Diagonal index mismatch"},
        {"diagonal = slot count", matrix_container(lists(8, 2, {16}), 16), "Diagonal index mismatch"},
        {"one item short", matrix_container(lists(8, 2, {7}), 15), "Item count mismatch"},
        // What an engine of 16 slots writes and nothing else: the ints no checksum covers.
        {"another slot count", matrix_container(lists(4, 2, {1}), 8), "Matrix size mismatch"},
        {"one int more", matrix_container(more, 16), "Extra size mismatch"},
        {"a baby step edited", matrix_container(baby_edited, 16), "Rotation delta mismatch"},
        {"a giant step edited", matrix_container(giant_edited, 16), "Rotation delta mismatch"},
        {"diagonals out of order", matrix_container(lists(8, 2, {5, 1}), 16, all_but({1, 9})),
         "Diagonal index mismatch"},
        {"a unit at a place not listed", matrix_container(lists(8, 2, {1}), 16, all_but({9, 10})),
         "Diagonal index mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { load_plain_matrix(c.bytes, 16); }, c.message);
        expect_error([&] { load_light_plain_matrix(c.bytes, 16); }, c.message);
    }
    // A listed place that was written empty has no unit to build.
    const std::vector<uint8_t> hole = matrix_container(lists(8, 2, {1, 9}), 16, {1});
    expect_error([&] { load_plain_matrix(hole, 16); }, "Polynomial count mismatch");
    expect_error([&] { load_light_plain_matrix(hole, 16); }, "Polynomial count mismatch");
    // The same lists with a unit at item 9 alone load without complaint, which shows that the
    // refusals above come from the altered parts and not from the helper.
    EXPECT_EQ(load_plain_matrix(matrix_container(lists(8, 2, {1}), 16, all_but({9})), 16)->unit_count(), 1);
}

// A matrix multiplication key of the given deltas over log N 3 keys.
std::unique_ptr<MatrixMultiplicationKey> multiplication_key(const std::vector<int>& deltas) {
    // The contexts hold raw pointers to keys that this vector owns until the multiplication key
    // exists. The release loop then lets go of them; without it the keys would be deleted on
    // return while the result still refers to them.
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    std::vector<RotationContext> contexts;
    for (int d : deltas) {
        keys.push_back(fixed_rotation_key(d, 2, static_cast<uint64_t>(d) + 7));
        // The table is just obj_n copies of the delta, not the indices of a real rotation. That is
        // enough to recognise which delta a table belongs to.
        contexts.push_back({keys.back().get(), new PermutationParameters2D(std::vector<int>(obj_n, d))});
    }
    auto key = std::make_unique<MatrixMultiplicationKey>(contexts);
    for (auto& k : keys) k.release();
    return key;
}

// Stands in as the table maker the loader calls, since the container stores keys but no tables. It
// rebuilds the same contents as multiplication_key from the delta alone, so loaded tables can be
// compared with the first ones.
std::unique_ptr<PermutationParameters2D> table_of(FixedRotationKey& key) {
    return std::make_unique<PermutationParameters2D>(std::vector<int>(obj_n, key.delta()));
}

TEST(MatrixMultiplicationKeySerialization, OneFixedKeyItemPerContextAndNoExtraInts) {
    ScratchDir dir;
    // The deltas are given out of order and include 0, so neither the caller's order nor a zero
    // rotation may disturb the round trip.
    auto key = multiplication_key({6, 0, 1, 2});
    std::vector<uint8_t> bytes(static_cast<size_t>(key->serialized_nbytes()));
    save_matrix_multiplication_key(*key, engine, bytes);
    save_matrix_multiplication_key(*key, engine, dir / "k.bin");
    EXPECT_EQ(read_file(dir / "k.bin"), bytes);

    MemoryIStream in(bytes.data(), bytes.size());
    const DataHeader h = read_file_header(in, bytes.size());
    EXPECT_EQ(h.data_type, DataType::MatrixMultiplicationKey);
    EXPECT_EQ(h.item_types, std::vector<DataType>(4, DataType::FixedRotationKey));
    EXPECT_TRUE(h.extra_ints.empty());

    auto loaded = load_matrix_multiplication_key(dir / "k.bin", table_of);
    EXPECT_EQ(loaded->level(), 2);
    ASSERT_EQ(loaded->rotation_contexts().size(), 4u);
    // Contexts are matched by delta and not by position. The size was asserted before, and at()
    // throws if a delta is absent.
    for (const auto& [delta, context] : key->rotation_contexts()) {
        const RotationContext& other = loaded->rotation_contexts().at(delta);
        EXPECT_EQ(other.key->delta(), delta);
        expect_same_data(*context.key->key(), *other.key->key());
        EXPECT_EQ(other.permutation->host_indices(), context.permutation->host_indices());
    }
    std::vector<uint8_t> again(bytes.size());
    save_matrix_multiplication_key(*loaded, engine, again);
    EXPECT_EQ(again, bytes);
}

TEST(MatrixMultiplicationKeySerialization, MalformedContainersAreRefused) {
    // The last list of make_item holds the item's extra ints, which for a rotation key is its
    // delta. Items a and b share delta 3 but have different contents, so together they must be
    // refused: contexts are looked up by delta and there is room for one of them.
    const OwnedItem a = make_item(DataType::FixedRotationKey, obj_log_n, data_flag::ntt, 0, 2, 3, 4, {3}, 1);
    const OwnedItem b = make_item(DataType::FixedRotationKey, obj_log_n, data_flag::ntt, 0, 2, 3, 4, {3}, 2);
    const OwnedItem other = make_item(DataType::KeySwitchingKey, obj_log_n, data_flag::ntt, 0, 2, 3, 4, {4}, 3);
    expect_error([&] { load_matrix_multiplication_key(container_of(DataType::MatrixMultiplicationKey, {}), table_of); },
                 "Item count mismatch");
    expect_error(
        [&] {
            load_matrix_multiplication_key(container_of(DataType::MatrixMultiplicationKey, {&a, &b}), table_of);
        },
        "Rotation delta mismatch");
    // A table maker's refusal stops the load; nothing it was given survives.
    expect_error(
        [&] {
            load_matrix_multiplication_key(container_of(DataType::MatrixMultiplicationKey, {&a, &other}),
                                           [](FixedRotationKey& k) -> std::unique_ptr<PermutationParameters2D> {
                                               // Delta 3 is accepted and delta 4 is not, so the
                                               // load has to fail although one of its keys is
                                               // acceptable, and the maker's own text has to reach
                                               // the caller unchanged.
                                               if (k.delta() == 4) throw std::runtime_error("refused");
                                               return table_of(k);
                                           });
        },
        "refused");
    // Items are read whatever their listed type.
    auto key = load_matrix_multiplication_key(container_of(DataType::MatrixMultiplicationKey, {&a, &other}), table_of);
    EXPECT_EQ(key->rotation_contexts().size(), 2u);
}

// A bootstrap key of the given kind over log N 3 keys: contexts of the given deltas, a small key,
// no stage matrices (a reading engine makes those).
template <class Key>
std::unique_ptr<Key> bootstrap_key(const std::vector<int>& deltas, int stages, int size) {
    // Ownership moves as in multiplication_key: the contexts borrow the rotation keys until the
    // bootstrap key has been constructed, and the release loop then gives them up.
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    std::vector<RotationContext> contexts;
    for (int d : deltas) {
        keys.push_back(fixed_rotation_key(d, 2, static_cast<uint64_t>(d) + 11));
        contexts.push_back({keys.back().get(), new PermutationParameters2D(std::vector<int>(obj_n, d))});
    }
    const DataFields switching = obj_fields(3, 4, data_flag::ntt | data_flag::extended, 0);
    // The two switching keys differ in polynomial count (2 and 4) and in seed, so a reader or
    // writer that swapped them would fail the comparisons.
    auto small = std::make_unique<SmallBootstrapKey>(filled<KeySwitchingKey>(switching, 2, 101).release(),
                                                     filled<KeySwitchingKey>(switching, 4, 102).release());
    auto key = std::make_unique<Key>(stages, size, contexts, StageMatrices{}, StageMatrices{}, small.release());
    for (auto& k : keys) k.release();
    return key;
}

// The type is passed in because one writer serves several kinds of bootstrap key and puts this
// type in the container's header.
template <class Key>
std::vector<uint8_t> saved(Key& key, DataType type) {
    std::vector<uint8_t> b(static_cast<size_t>(key.serialized_nbytes()));
    save_bootstrap_key(key, type, engine, b);
    return b;
}

TEST(BootstrapKeySerialization, ContextsThenTheSmallKeyWithStageCountAndSize) {
    ScratchDir dir;
    // Three deltas and the two switching keys make five items, and the stage count 4 and size 1
    // become the two extra ints. The deltas are given in descending order to show that they are
    // stored ascending: 1, 2, 16.
    auto key = bootstrap_key<LossyBootstrapKey>({16, 2, 1}, 4, 1);
    const std::vector<uint8_t> bytes = saved(*key, DataType::LossyBootstrapKey);
    save_bootstrap_key(*key, DataType::LossyBootstrapKey, engine, dir / "k.bin");
    EXPECT_EQ(read_file(dir / "k.bin"), bytes);
    MemoryIStream in(bytes.data(), bytes.size());
    const DataHeader h = read_file_header(in, bytes.size());
    EXPECT_EQ(h.data_type, DataType::LossyBootstrapKey);
    using T = DataType;
    EXPECT_EQ(h.item_types, (std::vector<T>{T::FixedRotationKey, T::FixedRotationKey, T::FixedRotationKey,
                                            T::KeySwitchingKey, T::KeySwitchingKey}));
    EXPECT_EQ(h.extra_ints, (std::vector<int32_t>{4, 1}));

    StoredBootstrapKey stored = load_bootstrap_key(dir / "k.bin", DataType::LossyBootstrapKey);
    EXPECT_EQ(stored.stage_count, 4);
    EXPECT_EQ(stored.size, 1);
    ASSERT_EQ(stored.rotation_keys.size(), 3u);
    int i = 0;
    // The loaded rotation keys are a plain vector in item order, so a running index walks them
    // alongside the ordered contexts of the original.
    for (const auto& [delta, context] : key->rotation_contexts()) {  // ascending, as stored
        EXPECT_EQ(stored.rotation_keys[static_cast<size_t>(i)]->delta(), delta);
        expect_same_data(*stored.rotation_keys[static_cast<size_t>(i++)]->key(), *context.key->key());
    }
    expect_same_data(*stored.small_bootstrap_key->to_sparse_key(), *key->small_bootstrap_key()->to_sparse_key());
    expect_same_data(*stored.small_bootstrap_key->from_sparse_key(), *key->small_bootstrap_key()->from_sparse_key());

    // A merge key's container is no bootstrap key's.
    auto merge = bootstrap_key<MergeBootstrapKey>({1}, 3, 0);
    const std::vector<uint8_t> merge_bytes = saved(*merge, DataType::MergeBootstrapKey);
    // Byte 3 holds the container's type. Comparing it with a literal number, and not with the
    // enumerator, makes a renumbering of the enum fail here, since that would make stored files
    // unreadable.
    EXPECT_EQ(merge_bytes[3], 26);
    expect_error([&] { load_bootstrap_key(merge_bytes, DataType::BootstrapKey); }, "Data type mismatch");
}

// A bootstrap-key container of the given items (owned by the caller) and header extra ints, after
// the items of `as_switching` listed as switching keys whatever they are.
std::vector<uint8_t> bootstrap_container(const std::vector<const OwnedItem*>& owned, std::vector<int32_t> extra,
                                         const std::vector<const OwnedItem*>& as_switching = {}) {
    DataHeader header = engine;
    header.data_type = DataType::BootstrapKey;
    header.item_types.clear();
    std::vector<RawData> items;
    // The type list and the items are filled in step, as entry i of one describes item i of the
    // other. Only the listed type is replaced here; the item itself is passed on as it was built.
    for (const OwnedItem* o : as_switching) {
        header.item_types.push_back(DataType::KeySwitchingKey);
        items.push_back(o->item);
    }
    for (const OwnedItem* o : owned) {
        header.item_types.push_back(o->item.header.data_type);
        items.push_back(o->item);
    }
    header.extra_ints = std::move(extra);
    std::vector<uint8_t> bytes(container_nbytes(header, items));
    save_to_bytes(bytes, header, items);
    return bytes;
}

TEST(BootstrapKeySerialization, ReadersTakeWhatTheyUseAndRefuseWhatTheyCannotRebuild) {
    const DataFlags f = data_flag::ntt | data_flag::extended;
    // The rotation items carry their delta as one extra int and the switching items carry none,
    // and this difference is what exposes a mislabelled item below. Items rot1 and rot1b repeat
    // delta 1 with different contents, and thin has a single polynomial.
    const OwnedItem rot1 = make_item(DataType::FixedRotationKey, obj_log_n, f, 0, 2, 3, 4, {1}, 1);
    const OwnedItem rot1b = make_item(DataType::FixedRotationKey, obj_log_n, f, 0, 2, 3, 4, {1}, 2);
    const OwnedItem rot2 = make_item(DataType::FixedRotationKey, obj_log_n, f, 0, 2, 3, 4, {2}, 3);
    const OwnedItem to = make_item(DataType::KeySwitchingKey, obj_log_n, f, 0, 0, 3, 2, {}, 4);
    const OwnedItem from = make_item(DataType::KeySwitchingKey, obj_log_n, f, 0, 4, 3, 4, {}, 5);
    const OwnedItem third = make_item(DataType::KeySwitchingKey, obj_log_n, f, 0, 4, 3, 4, {}, 6);
    const OwnedItem text = make_item(DataType::UnitPlaintext, obj_log_n, data_flag::ntt, 1, 2, 3, 1, {0}, 7);
    const OwnedItem thin = make_item(DataType::KeySwitchingKey, obj_log_n, f, 0, 0, 3, 1, {}, 8);

    // One extra int: size 0. Other types are skipped; the small key is the first two type-5 items
    // wherever they stand.
    StoredBootstrapKey stored =
        load_bootstrap_key(bootstrap_container({&to, &text, &rot2, &from, &third, &rot1}, {5}), DataType::BootstrapKey);
    EXPECT_EQ(stored.stage_count, 5);
    EXPECT_EQ(stored.size, 0);
    ASSERT_EQ(stored.rotation_keys.size(), 2u);
    // Rotation keys keep the order of their items and are not sorted: rot2 stands before rot1 in
    // the container, so delta 2 comes first.
    EXPECT_EQ(stored.rotation_keys[0]->delta(), 2);
    EXPECT_EQ(stored.rotation_keys[1]->delta(), 1);
    // Comparing words with the source items shows which ones were picked: to and from, the first
    // two switching items, while third is passed over.
    EXPECT_EQ(item_words(make_raw_data(*stored.small_bootstrap_key->to_sparse_key())), item_words(to.item));
    EXPECT_EQ(item_words(make_raw_data(*stored.small_bootstrap_key->from_sparse_key())), item_words(from.item));

    // One or two extra ints are accepted, so the rows try none and three. In the last row the
    // mislabelled rot1 comes first and would be taken with to as the small key, leaving from over;
    // its delta is an extra int that a switching key does not have, so the load stops.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"no extra ints", bootstrap_container({&rot1, &to, &from}, {}), "Extra size mismatch"},
        {"one switching key", bootstrap_container({&rot1, &to, &text}, {3, 0}), "Item count mismatch"},
        {"no items", bootstrap_container({}, {3, 0}), "Item count mismatch"},
        {"one delta twice", bootstrap_container({&rot1, &rot1b, &to, &from}, {3, 0}), "Rotation delta mismatch"},
        {"a switching key of one polynomial", bootstrap_container({&thin, &from}, {3, 0}), "Polynomial count mismatch"},
        // The header's ints and types are covered by no checksum.
        {"three extra ints", bootstrap_container({&rot1, &to, &from}, {3, 0, 0}), "Extra size mismatch"},
        {"a rotation item listed as a switching key", bootstrap_container({&to, &from}, {3, 0}, {&rot1}),
         "Extra size mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { load_bootstrap_key(c.bytes, DataType::BootstrapKey); }, c.message);
    }
}

}  // namespace
}  // namespace ostrel::fhe
