/*
 * Turns plain and light plain matrices, matrix multiplication keys and bootstrap keys into
 * containers of items and back. A save brings its object to the host, builds the items, completes
 * a copy of the caller's engine header and hands both to save_container. A load has load_container
 * read the items within given limits, checks what those limits cannot express, and rebuilds the
 * object. The bodies are templates over source or destination, so files and byte ranges share one
 * path. Item order is part of the format: the loaders find units and switching keys by position.
 */
#include "ostrel/data/serialization/composite_serialization.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/serialization/item_builders.h"
#include "ostrel/data/serialization/kind_io.h"

namespace ostrel::fhe {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Chooses the item builder from the unit type at compile time. The general template has no body,
// so a matrix of another unit type does not compile until it gets its own specialization.
template <class U>
struct MatrixUnit;

template <>
struct MatrixUnit<UnitPlaintext> {
    static RawData item(UnitPlaintext& u) { return make_unit_plaintext_item(u); }
};
template <>
struct MatrixUnit<UnitLightPlaintext> {
    static RawData item(UnitLightPlaintext& u) { return make_unit_light_plaintext_item(u); }
};

// Checks the shape first, then moves the matrix to the host, then builds header and items. The
// loader compares the same counts, so a change to the layout here needs the same change in
// check_matrix_header and load_matrix.
template <class U, class Destination>
void save_matrix(EncodedMatrix<U>& matrix, const DataHeader& engine, const Destination& destination) {
    // A loaded matrix takes its level from one of its units, so a matrix without units could not
    // be restored.
    if (matrix.unit_count() == 0) throw std::runtime_error("Cannot serialize a plain matrix without diagonals.");
    const int64_t babies = matrix.baby_count();
    const int64_t giants = matrix.giant_count();
    // The header counts items in 16 bits: a larger matrix cannot be stored, and nothing is written.
    if (babies * giants > std::numeric_limits<uint16_t>::max())
        throw std::runtime_error("Cannot serialize: too many items for one container.");
    // The reader splits the extra ints by B and G.
    if (static_cast<int64_t>(matrix.baby_rotations().size()) != babies ||
        static_cast<int64_t>(matrix.giant_rotations().size()) != giants)
        throw std::runtime_error("Cannot serialize: the rotation lists do not match the matrix.");
    // Done after the shape checks: a matrix refused by them stays on the device.
    if (matrix.location() == DataLocation::device) matrix.to_cpu();

    DataHeader header = engine;
    header.data_type = DataType::EncodedMatrix;
    // Light units are listed under this type too, which is why load_matrix asks for one item type
    // whatever U is.
    header.item_types.assign(static_cast<size_t>(babies * giants), DataType::UnitPlaintext);
    std::vector<int32_t>& extra = header.extra_ints;
    // The three counts come first because the reader needs them to cut the lists apart. With B =
    // 4, G = 4 and 3 diagonals there are 3 + 4 + 4 + 3 = 14 ints.
    extra = {static_cast<int32_t>(babies), static_cast<int32_t>(giants),
             static_cast<int32_t>(matrix.diagonal_indices().size())};
    extra.insert(extra.end(), matrix.baby_rotations().begin(), matrix.baby_rotations().end());
    extra.insert(extra.end(), matrix.giant_rotations().begin(), matrix.giant_rotations().end());
    extra.insert(extra.end(), matrix.diagonal_indices().begin(), matrix.diagonal_indices().end());

    // An empty place: an item of the same type without polynomials or extra ints.
    RawData empty;
    // The ring has to be copied although no words follow: container_nbytes compares the log
    // coefficient count of each item with that of the container.
    empty.header = engine;
    empty.header.data_type = DataType::UnitPlaintext;
    empty.header.item_types.assign(1, DataType::UnitPlaintext);
    empty.header.extra_ints.clear();
    empty.coeff_count = int32_t{1} << engine.log_coeff_count;

    std::vector<RawData> items;
    items.reserve(header.item_types.size());
    // Giant-major order puts place (g, b) at item g x B + b, the index load_matrix computes. With
    // B = 4, place (1, 2) is item 6.
    for (int32_t g = 0; g < giants; ++g) {
        for (int32_t b = 0; b < babies; ++b) {
            U* unit = matrix.diagonal(g, b);
            items.push_back(unit != nullptr ? MatrixUnit<U>::item(*unit) : empty);
        }
    }
    save_container(destination, header, items);
}

// The header's ints are covered by no checksum, so they must be exactly what an engine of
// `slot_count` slots writes: B and G its own split, the baby steps 0 .. B - 1, giant g the step
// ((g - floor(G / 2)) x B) mod slot_count, the listed diagonals in [0, slot_count) in ascending
// order (a diagonal listed twice is listed twice), no int besides the three lists, one item per
// place, and units exactly at the listed places. An edited int either is one of these or is refused.
void check_matrix_header(const std::vector<int32_t>& extra, size_t item_count, int32_t slot_count) {
    // The three counts must exist before they are read.
    if (extra.size() < 3) fail("Extra size mismatch");
    // Widened to 64 bits so that the product and the sum of counts taken from the file cannot
    // overflow.
    const int64_t babies = extra[0];
    const int64_t giants = extra[1];
    const int64_t listed = extra[2];
    if (babies <= 0 || giants <= 0 || listed < 0) fail("Matrix size mismatch");
    const auto [engine_babies, engine_giants] = baby_giant_split(slot_count, 0);
    // The bound on the product is tested first, so the casts to 32 bits after it lose nothing.
    if (babies * giants > std::numeric_limits<uint16_t>::max() ||
        baby_giant_split(static_cast<int32_t>(babies * giants), 0) != std::pair{static_cast<int32_t>(babies),
                                                                                  static_cast<int32_t>(giants)} ||
        babies != engine_babies || giants != engine_giants)
        fail("Matrix size mismatch");
    // From here on each index computed from the counts lies inside the list.
    if (static_cast<int64_t>(extra.size()) != 3 + babies + giants + listed) fail("Extra size mismatch");
    if (static_cast<int64_t>(item_count) != babies * giants) fail("Item count mismatch");
    if (listed == 0) fail("Diagonal count mismatch");
    for (int64_t b = 0; b < babies; ++b)
        if (extra[static_cast<size_t>(3 + b)] != b) fail("Rotation delta mismatch");
    for (int64_t g = 0; g < giants; ++g) {
        // The remainder of a negative number is negative in C++, hence the added slot_count and
        // the second remainder. With 16 slots, B = 4 and G = 4, giant 0 gives -8, which becomes 8,
        // and giants 1, 2 and 3 give 12, 0 and 4.
        const int64_t step = ((g - giants / 2) * babies % slot_count + slot_count) % slot_count;
        if (extra[static_cast<size_t>(3 + babies + g)] != step) fail("Rotation delta mismatch");
    }
    for (int64_t i = 0; i < listed; ++i) {
        const int32_t c = extra[static_cast<size_t>(3 + babies + giants + i)];
        // Index 2 + B + G + i is the predecessor of entry i. For i = 0 that would be the last
        // giant step, so the comparison starts at i = 1. Equal neighbours pass, a smaller
        // successor does not.
        if (c < 0 || c >= slot_count || (i > 0 && c < extra[static_cast<size_t>(2 + babies + giants + i)]))
            fail("Diagonal index mismatch");
    }
}

// The header is checked before anything is indexed by it. Then the listed diagonals, not the
// items, drive the building, so a unit that no diagonal names is still in its item afterwards and
// is found by the closing loop.
template <class U, class Source>
std::unique_ptr<EncodedMatrix<U>> load_matrix(const Source& source, int32_t slot_count) {
    // Empty places have no polynomials and no extra ints; units one polynomial and at most one.
    SerializedData data =
        load_container(source, DataType::EncodedMatrix,
                       of_item_type(kind_requirements(all_items, 0, 1, 0, 1), DataType::UnitPlaintext));
    const std::vector<int32_t>& extra = data.header.extra_ints;
    check_matrix_header(extra, data.items.size(), slot_count);
    const int32_t babies = extra[0];
    const int32_t giants = extra[1];
    const int32_t listed = extra[2];

    auto matrix = std::make_unique<EncodedMatrix<U>>(babies * giants);
    // Skips the three counts. The lists are then the half-open ranges [0, B), [B, B + G) and [B +
    // G, B + G + m).
    const auto at = [&](int64_t i) { return extra.begin() + 3 + i; };
    matrix->set_baby_rotations({at(0), at(babies)});
    matrix->set_giant_rotations({at(babies), at(int64_t{babies} + giants)});
    matrix->set_diagonal_indices({at(int64_t{babies} + giants), at(int64_t{babies} + giants + listed)});

    // The unit of the lowest listed diagonal, since the list ascends. It is set by the first pass
    // of the loop: the list is not empty and no place is built yet.
    const U* first = nullptr;
    for (int32_t c : matrix->diagonal_indices()) {
        const auto [g, b] = diagonal_to_bsgs_index(c, slot_count);
        if (U* built = matrix->diagonal(g, b); built != nullptr) {  // listed again: its place is built
            continue;
        }
        RawData& item = data.items[static_cast<size_t>(int64_t{g} * babies + b)];
        // The load limits let an item have no polynomial, because empty places are legal. A listed
        // place needs its one polynomial, so that is tested here.
        if (item.polynomials.size() != 1) fail("Polynomial count mismatch");
        // The loop after this one counts on from_raw_data taking the polynomial out of the item:
        // one left behind would be refused as a unit without a diagonal.
        std::unique_ptr<U> unit = U::from_raw_data(item);
        // The unit is released after set_diagonal has returned, so an exception from that call
        // still frees it. `first` must be set before the release, which leaves the pointer null.
        matrix->set_diagonal(g, b, unit.get());
        if (first == nullptr) first = unit.get();
        unit.release();
    }
    // The writer stores an empty item at every place no listed diagonal names.
    for (const RawData& item : data.items)
        if (!item.polynomials.empty()) fail("Diagonal index mismatch");
    // Place (0, 0) may be empty when not all diagonals are stored; `first` then supplies the level
    // and is not null here.
    const U* origin = matrix->diagonal(0, 0);
    matrix->set_level(static_cast<int32_t>((origin != nullptr ? origin : first)->level()));
    return matrix;
}

// The contexts' deltas are not written to the header: the loader takes each one from the first
// extra int of its key's item.
template <class Destination>
void save_multiplication_key(MatrixMultiplicationKey& key, const DataHeader& engine, const Destination& destination) {
    if (key.location() == DataLocation::device) key.to_cpu();
    std::vector<RawData> items;
    items.reserve(key.rotation_contexts().size());
    for (const auto& [delta, context] : key.rotation_contexts())
        items.push_back(make_fixed_rotation_key_item(*context.key));
    DataHeader header = engine;
    header.data_type = DataType::MatrixMultiplicationKey;
    // One type per item: container_nbytes refuses lists of different lengths.
    header.item_types.assign(items.size(), DataType::FixedRotationKey);
    header.extra_ints.clear();
    save_container(destination, header, items);
}

// Keys and tables stay in owning lists until the whole object exists, so a refusal by make_table
// or by a later item frees all that was built before it.
template <class Source>
std::unique_ptr<MatrixMultiplicationKey> load_multiplication_key(const Source& source,
                                                                 const RotationTableMaker& make_table) {
    // A switching key: at least one pair of polynomials; the delta is the first extra int.
    SerializedData data =
        load_container(source, DataType::MatrixMultiplicationKey, kind_requirements(all_items, 2, 255, 1));
    std::vector<std::unique_ptr<FixedRotationKey>> keys;
    std::vector<std::unique_ptr<PermutationParameters2D>> tables;
    std::set<int32_t> deltas;
    for (RawData& item : data.items) {
        // The limits above demand at least one extra int, so the delta can be read. insert reports
        // false for a delta already seen: of the deltas 1, 4, 4 the third is refused.
        if (!deltas.insert(item.extra_ints[0]).second) fail("Rotation delta mismatch");
        keys.push_back(FixedRotationKey::from_raw_data(item));
        // The table is made from the key already stored in the list, because make_table may change
        // the key and the context must point to that same object.
        tables.push_back(make_table(*keys.back()));
    }
    std::vector<RotationContext> contexts;
    contexts.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) contexts.push_back({keys[i].get(), tables[i].get()});
    // The contexts hold plain pointers. Ownership passes to the new key once its constructor has
    // succeeded, and the releases below keep the lists from freeing the same objects.
    auto key = std::make_unique<MatrixMultiplicationKey>(contexts);
    for (auto& k : keys) k.release();
    for (auto& t : tables) t.release();
    return key;
}

// The two switching keys have the same item type and the loader tells them apart by order alone:
// to the sparse key first, from it second. Swapping the two lines would swap their roles on load.
template <class Destination>
void save_bootstrap(BootstrapKeyParts& key, DataType type, const DataHeader& engine, const Destination& destination) {
    if (key.location() == DataLocation::device) key.to_cpu();
    std::vector<RawData> items;
    items.reserve(key.rotation_contexts().size() + 2);
    for (const auto& [delta, context] : key.rotation_contexts())
        items.push_back(make_fixed_rotation_key_item(*context.key));
    items.push_back(make_raw_data(*key.small_bootstrap_key()->to_sparse_key()));
    items.push_back(make_raw_data(*key.small_bootstrap_key()->from_sparse_key()));
    DataHeader header = engine;
    header.data_type = type;
    // The types must follow the order in which the items were pushed above.
    header.item_types.assign(key.rotation_contexts().size(), DataType::FixedRotationKey);
    header.item_types.push_back(DataType::KeySwitchingKey);
    header.item_types.push_back(DataType::KeySwitchingKey);
    header.extra_ints = {key.stage_count(), key.size()};
    save_container(destination, header, items);
}

// Walks the items once and sorts them by listed type. Rotation keys are collected in file order,
// the first two switching keys become the small key, and the rest is passed over.
template <class Source>
StoredBootstrapKey load_bootstrap(const Source& source, DataType type) {
    // Skipped items may hold anything the container allows; the used ones are checked below.
    SerializedData data = load_container(source, type, kind_requirements(all_items, 0));
    // The stage count and the size; the size alone may be missing (0).
    const std::vector<int32_t>& extra = data.header.extra_ints;
    if (extra.empty() || extra.size() > 2) fail("Extra size mismatch");
    StoredBootstrapKey stored;
    stored.stage_count = extra[0];
    stored.size = extra.size() >= 2 ? extra[1] : 0;
    const std::vector<DataType>& types = data.header.item_types;
    // Ensures that switching[0] and switching[1] exist after the loop, which either stores or
    // refuses each of the first two.
    if (std::count(types.begin(), types.end(), DataType::KeySwitchingKey) < 2) fail("Item count mismatch");

    std::set<int32_t> deltas;
    std::vector<std::unique_ptr<KeySwitchingKey>> switching;
    for (size_t i = 0; i < types.size(); ++i) {
        RawData& item = data.items[i];
        const bool rotation = types[i] == DataType::FixedRotationKey;
        // Given one rotation item and then three switching items, the first three are used and the
        // last is skipped.
        const bool used = rotation || (types[i] == DataType::KeySwitchingKey && switching.size() < 2);
        if (!used) {
            // A skipped item gives up its polynomials here instead of keeping them until the load
            // ends.
            item.release_polynomials();
            continue;
        }
        if (item.polynomials.size() < 2) fail("Polynomial count mismatch");
        if (rotation) {
            // The delta is read only if there is one. A rotation item without it passes this line
            // and is left to from_raw_data to refuse.
            if (!item.extra_ints.empty() && !deltas.insert(item.extra_ints[0]).second) fail("Rotation delta mismatch");
            stored.rotation_keys.push_back(FixedRotationKey::from_raw_data(item));
        } else {
            // A rotation item carries its delta: listed as a switching key, it is refused.
            if (!item.extra_ints.empty()) fail("Extra size mismatch");
            switching.push_back(KeySwitchingKey::from_raw_data(item));
        }
    }
    // Both keys stay owned by the list until the small key has been made, so a failure in between
    // frees them.
    stored.small_bootstrap_key = std::make_unique<SmallBootstrapKey>(switching[0].get(), switching[1].get());
    switching[0].release();
    switching[1].release();
    return stored;
}

}  // namespace

// Scheme byte 1 is fixed here, while make_data_header derives the version from the parameters. The
// saves above replace the item types and extra ints.
DataHeader engine_header(DataType type, SchemePreset scheme_preset, uint8_t log_slot_count, uint8_t log_coeff_count,
                         uint8_t special_prime_count) {
    return make_data_header(1, type, scheme_preset, log_slot_count, log_coeff_count, special_prime_count);
}

// The unit type is deduced from the matrix and the destination type from the last argument.
void save_plain_matrix(PlainMatrix& matrix, const DataHeader& engine, const std::filesystem::path& path) {
    save_matrix(matrix, engine, path);
}
void save_plain_matrix(PlainMatrix& matrix, const DataHeader& engine, std::span<uint8_t> bytes) {
    save_matrix(matrix, engine, bytes);
}
void save_light_plain_matrix(LightPlainMatrix& matrix, const DataHeader& engine, const std::filesystem::path& path) {
    save_matrix(matrix, engine, path);
}
void save_light_plain_matrix(LightPlainMatrix& matrix, const DataHeader& engine, std::span<uint8_t> bytes) {
    save_matrix(matrix, engine, bytes);
}

// The unit type has to be named in the loads: neither the source nor the slot count tells it.
std::unique_ptr<PlainMatrix> load_plain_matrix(const std::filesystem::path& path, int32_t slot_count) {
    return load_matrix<UnitPlaintext>(path, slot_count);
}
std::unique_ptr<PlainMatrix> load_plain_matrix(std::span<const uint8_t> bytes, int32_t slot_count) {
    return load_matrix<UnitPlaintext>(bytes, slot_count);
}
std::unique_ptr<LightPlainMatrix> load_light_plain_matrix(const std::filesystem::path& path, int32_t slot_count) {
    return load_matrix<UnitLightPlaintext>(path, slot_count);
}
std::unique_ptr<LightPlainMatrix> load_light_plain_matrix(std::span<const uint8_t> bytes, int32_t slot_count) {
    return load_matrix<UnitLightPlaintext>(bytes, slot_count);
}

void save_matrix_multiplication_key(MatrixMultiplicationKey& key, const DataHeader& engine,
                                    const std::filesystem::path& path) {
    save_multiplication_key(key, engine, path);
}
void save_matrix_multiplication_key(MatrixMultiplicationKey& key, const DataHeader& engine, std::span<uint8_t> bytes) {
    save_multiplication_key(key, engine, bytes);
}

std::unique_ptr<MatrixMultiplicationKey> load_matrix_multiplication_key(const std::filesystem::path& path,
                                                                        const RotationTableMaker& make_table) {
    return load_multiplication_key(path, make_table);
}
std::unique_ptr<MatrixMultiplicationKey> load_matrix_multiplication_key(std::span<const uint8_t> bytes,
                                                                        const RotationTableMaker& make_table) {
    return load_multiplication_key(bytes, make_table);
}

// The caller's type goes into the header unchanged, and the load must be given the same one, as a
// container of another type is refused.
void save_bootstrap_key(BootstrapKeyParts& key, DataType type, const DataHeader& engine,
                        const std::filesystem::path& path) {
    save_bootstrap(key, type, engine, path);
}
void save_bootstrap_key(BootstrapKeyParts& key, DataType type, const DataHeader& engine, std::span<uint8_t> bytes) {
    save_bootstrap(key, type, engine, bytes);
}

StoredBootstrapKey load_bootstrap_key(const std::filesystem::path& path, DataType type) {
    return load_bootstrap(path, type);
}
StoredBootstrapKey load_bootstrap_key(std::span<const uint8_t> bytes, DataType type) {
    return load_bootstrap(bytes, type);
}

}  // namespace ostrel::fhe
