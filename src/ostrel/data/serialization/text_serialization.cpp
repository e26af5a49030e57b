/*
 * Turns unit texts and long texts into containers of raw items and back. A save builds one item
 * per unit through StoredUnit, describes them in a header and passes both to save_container. A
 * load passes the expected type and the item requirements to load_container, then rebuilds each
 * unit with its from_raw_data. The public functions only choose the unit type; the templates do
 * the work for files and byte ranges alike.
 */
#include "ostrel/data/serialization/text_serialization.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/data/serialization/item_builders.h"
#include "ostrel/data/serialization/kind_io.h"

namespace ostrel::fhe {

namespace {

// What differs between the unit kinds when stored: the item builder and what an item needs. The
// plaintext forms store their one polynomial only, so an item with more could not be saved back
// in the size its serialized_nbytes reports.
template <class U>
struct StoredUnit;

template <>
struct StoredUnit<UnitPlaintext> {
    static RawData item(UnitPlaintext& u) { return make_unit_plaintext_item(u); }
    static ContainerRequirements requirements(size_t used) { return kind_requirements(used, 1, 1, 1, 1); }
};
template <>
struct StoredUnit<UnitLightPlaintext> {
    static RawData item(UnitLightPlaintext& u) { return make_unit_light_plaintext_item(u); }
    static ContainerRequirements requirements(size_t used) { return kind_requirements(used, 1, 1); }
};
template <>
struct StoredUnit<UnitCiphertext> {
    static RawData item(UnitCiphertext& u) { return make_unit_ciphertext_item(u); }
    static ContainerRequirements requirements(size_t used) { return kind_requirements(used, 2, 255, 1, 1); }
};
template <>
struct StoredUnit<UnitDecryptedShare> {
    static RawData item(UnitDecryptedShare& u) { return make_unit_decrypted_share_item(u); }
    static ContainerRequirements requirements(size_t used) { return kind_requirements(used, 1); }
};

// The type is passed separately because it names what the container holds, which is not always the
// source: save_text describes its first unit but stores the long text's type.
DataHeader header_of(const Data& source, DataType type) {
    return make_data_header(1, type, source.scheme_preset(), source.log_slot_count(), source.log_coeff_count(),
                            source.special_prime_count());
}

// Destination is a path or a byte span and is only passed on, so both forms of a save share this
// body. The unit is not const because building its item may move it.
template <class U, class Destination>
void save_unit(U& unit, const Destination& destination) {
    const std::vector<RawData> items{StoredUnit<U>::item(unit)};  // brings the unit to the host
    save_container(destination, header_of(unit, U::data_type), items);
}

template <class U, class Destination>
void save_text(LongText<U>& text, const Destination& destination) {
    // The header describes the first unit: a text without one has nothing to describe.
    if (text.units().empty()) throw std::runtime_error("Cannot serialize an empty long text.");
    // Moves the text as a whole before any item is built, so the item builders below find the
    // units on the host.
    if (text.location() == DataLocation::device) text.to_cpu();
    std::vector<RawData> items;
    items.reserve(text.units().size());
    // Items follow the order of the units; load_text rebuilds the units in item order, so this
    // order is what keeps the message blocks in place.
    for (U* unit : text.units()) items.push_back(StoredUnit<U>::item(*unit));
    DataHeader header = header_of(*text.unit(0), LongText<U>::data_type);
    // Whatever make_data_header put in the list is dropped, so that it ends with exactly one entry
    // per item: a text of three units gives three types, in the order of the items.
    header.item_types.clear();
    for (const U* unit : text.units()) header.item_types.push_back(unit->type());
    save_container(destination, header, items);
}

// Only the first item becomes a unit, and the requirements are built for one used item to match.
// The unit type has to be named by the caller, as it appears in no argument.
template <class U, class Source>
std::unique_ptr<U> load_unit(const Source& source) {
    SerializedData data =
        load_container(source, U::data_type, of_item_type(StoredUnit<U>::requirements(1), U::data_type));
    // The unit takes the item's polynomials over, so they outlive the local container data.
    return U::from_raw_data(data.items[0]);
}

// Rebuilds all units first and joins them into a long text last, so that at each step exactly one
// side is responsible for deleting a finished unit.
template <class U, class Source>
LoadedText<U> load_text(const Source& source) {
    SerializedData data = load_container(source, LongText<U>::data_type,
                                         of_item_type(StoredUnit<U>::requirements(all_items), U::data_type));
    // Holds the finished units while later items are still being converted: if the third item
    // throws, the two units already built are deleted on the way out.
    std::vector<std::unique_ptr<U>> owned;
    owned.reserve(data.items.size());
    for (RawData& item : data.items) owned.push_back(U::from_raw_data(item));
    // The long text is built from plain pointers; owned keeps the units until it exists.
    std::vector<U*> units;
    units.reserve(owned.size());
    for (const auto& u : owned) units.push_back(u.get());
    // The header can be moved out because the items have all been converted and nothing below
    // reads it.
    LoadedText<U> loaded{std::move(data.header), std::make_unique<LongText<U>>(units)};
    // Ownership is given up only after the long text has been built, so a throw from its
    // construction still deletes the units through owned. Release cannot throw, and without it the
    // units would be deleted here while the returned text still points to them.
    for (auto& u : owned) u.release();
    return loaded;
}

}  // namespace

// The unit type is deduced from the argument, and the overload fixes whether a file or a byte
// range is written.
void save_unit_plaintext(UnitPlaintext& unit, const std::filesystem::path& path) { save_unit(unit, path); }
void save_unit_plaintext(UnitPlaintext& unit, std::span<uint8_t> bytes) { save_unit(unit, bytes); }
void save_unit_ciphertext(UnitCiphertext& unit, const std::filesystem::path& path) { save_unit(unit, path); }
void save_unit_ciphertext(UnitCiphertext& unit, std::span<uint8_t> bytes) { save_unit(unit, bytes); }
void save_unit_light_plaintext(UnitLightPlaintext& unit, const std::filesystem::path& path) { save_unit(unit, path); }
void save_unit_light_plaintext(UnitLightPlaintext& unit, std::span<uint8_t> bytes) { save_unit(unit, bytes); }

// Here save_text deduces the unit type from the long text, which also selects the item builder and
// the data type in the header.
void save_plaintext(Plaintext& text, const std::filesystem::path& path) { save_text(text, path); }
void save_plaintext(Plaintext& text, std::span<uint8_t> bytes) { save_text(text, bytes); }
void save_ciphertext(Ciphertext& text, const std::filesystem::path& path) { save_text(text, path); }
void save_ciphertext(Ciphertext& text, std::span<uint8_t> bytes) { save_text(text, bytes); }
void save_decrypted_share(DecryptedShare& text, const std::filesystem::path& path) { save_text(text, path); }
void save_decrypted_share(DecryptedShare& text, std::span<uint8_t> bytes) { save_text(text, bytes); }
void save_light_plaintext(LightPlaintext& text, const std::filesystem::path& path) { save_text(text, path); }
void save_light_plaintext(LightPlaintext& text, std::span<uint8_t> bytes) { save_text(text, bytes); }

// The loads name the unit type explicitly, since a path or a span says nothing about it; a
// container of another kind is held against that type in load_container.
std::unique_ptr<UnitPlaintext> load_unit_plaintext(const std::filesystem::path& path) {
    return load_unit<UnitPlaintext>(path);
}
std::unique_ptr<UnitPlaintext> load_unit_plaintext(std::span<const uint8_t> bytes) {
    return load_unit<UnitPlaintext>(bytes);
}
std::unique_ptr<UnitCiphertext> load_unit_ciphertext(const std::filesystem::path& path) {
    return load_unit<UnitCiphertext>(path);
}
std::unique_ptr<UnitCiphertext> load_unit_ciphertext(std::span<const uint8_t> bytes) {
    return load_unit<UnitCiphertext>(bytes);
}
std::unique_ptr<UnitDecryptedShare> load_unit_decrypted_share(const std::filesystem::path& path) {
    return load_unit<UnitDecryptedShare>(path);
}
std::unique_ptr<UnitDecryptedShare> load_unit_decrypted_share(std::span<const uint8_t> bytes) {
    return load_unit<UnitDecryptedShare>(bytes);
}
std::unique_ptr<UnitLightPlaintext> load_unit_light_plaintext(const std::filesystem::path& path) {
    return load_unit<UnitLightPlaintext>(path);
}
std::unique_ptr<UnitLightPlaintext> load_unit_light_plaintext(std::span<const uint8_t> bytes) {
    return load_unit<UnitLightPlaintext>(bytes);
}

// Returns the header along with the text, unlike the unit loads, which drop it once the unit is
// rebuilt.
LoadedText<UnitPlaintext> load_plaintext(const std::filesystem::path& path) { return load_text<UnitPlaintext>(path); }
LoadedText<UnitPlaintext> load_plaintext(std::span<const uint8_t> bytes) { return load_text<UnitPlaintext>(bytes); }
LoadedText<UnitCiphertext> load_ciphertext(const std::filesystem::path& path) {
    return load_text<UnitCiphertext>(path);
}
LoadedText<UnitCiphertext> load_ciphertext(std::span<const uint8_t> bytes) { return load_text<UnitCiphertext>(bytes); }
LoadedText<UnitDecryptedShare> load_decrypted_share(const std::filesystem::path& path) {
    return load_text<UnitDecryptedShare>(path);
}
LoadedText<UnitDecryptedShare> load_decrypted_share(std::span<const uint8_t> bytes) {
    return load_text<UnitDecryptedShare>(bytes);
}
LoadedText<UnitLightPlaintext> load_light_plaintext(const std::filesystem::path& path) {
    return load_text<UnitLightPlaintext>(path);
}
LoadedText<UnitLightPlaintext> load_light_plaintext(std::span<const uint8_t> bytes) {
    return load_text<UnitLightPlaintext>(bytes);
}

}  // namespace ostrel::fhe
