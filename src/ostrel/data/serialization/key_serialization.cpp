/*
 * Moves keys between their objects and containers, with one template per kind serving both the
 * file and the byte-range overload. A save brings the key to the host, builds items that borrow
 * its polynomials, derives a header from the same key and passes both to save_container. A load
 * states what the kind needs, lets load_container check it, rebuilds the inner switching keys from
 * the items and wraps them. Until the wrapper exists the parts belong to unique_ptrs, so a failure
 * at any step frees them.
 */
#include "ostrel/data/serialization/key_serialization.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/data/serialization/item_builders.h"
#include "ostrel/data/serialization/kind_io.h"

namespace ostrel::fhe {

namespace {

// Polynomials a kind needs: what the engine reads of it (a switching key holds one pair per digit).
constexpr int switching_key_polynomials = 2;

// An object already on the host is left alone, so a repeated call costs only the check.
void bring_to_host(CudaData& object) {
    if (object.location() == DataLocation::device) object.to_cpu();
}

// The type is separate from the source because a wrapper's header carries the wrapper's type while
// its other fields come from the inner switching key.
DataHeader header_of(const Data& source, DataType type) {
    return make_data_header(1, type, source.scheme_preset(), source.log_slot_count(), source.log_coeff_count(),
                            source.special_prime_count());
}

template <class Destination>
void save_plain(Data& data, const Destination& destination) {
    // Has to come before make_raw_data, which reads the host polynomials and never moves the
    // object.
    bring_to_host(data);
    const std::vector<RawData> items{make_raw_data(data)};
    // Decided from the object's run-time type, so a secret key passed as a plain Data reference
    // still gets the restricted file.
    const FileAccess access = data.type() == DataType::SecretKey ? FileAccess::owner_only : FileAccess::standard;
    save_container(destination, header_of(data, data.type()), items, access);
}

// A wrapper's switching key as one item of the wrapper's kind, with the wrapper's level.
template <class Wrapper, class Destination>
void save_wrapped(Wrapper& wrapper, DataType type, const Destination& destination) {
    bring_to_host(wrapper);
    RawData item = make_raw_data(*wrapper.key());
    // make_raw_data gave the item the switching key's own type; the matching load asks for items
    // of the wrapper's type, so item and container both carry it.
    item.header = header_of(*wrapper.key(), type);
    // The wrapper's level replaces the one make_raw_data took from the switching key.
    item.level = static_cast<uint8_t>(wrapper.level());
    save_container(destination, header_of(*wrapper.key(), type), std::vector<RawData>{item});
}

template <class Destination>
void save_fixed(FixedRotationKey& key, const Destination& destination) {
    // The builder brings the key to the host itself, so no separate move is needed here.
    const std::vector<RawData> items{make_fixed_rotation_key_item(key)};
    save_container(destination, header_of(*key.key(), DataType::FixedRotationKey), items);
}

template <class Destination>
void save_rotation(RotationKey& key, const Destination& destination) {
    // The header describes the first fixed key: a rotation key without one has nothing to describe.
    if (key.fixed_keys().empty()) throw std::runtime_error("Cannot serialize an empty rotation key.");
    bring_to_host(key);
    std::vector<RawData> items;
    items.reserve(key.fixed_keys().size());
    // Items follow the order of fixed_keys, and the load rebuilds the keys in that same order.
    for (FixedRotationKey* fixed : key.fixed_keys()) items.push_back(make_fixed_rotation_key_item(*fixed));
    // Reads element 0, which the emptiness check above guarantees. Every item still has a header
    // made from its own key.
    DataHeader header = header_of(*key.fixed_keys()[0]->key(), DataType::RotationKey);
    // One entry per item: three fixed keys give three FixedRotationKey entries under a RotationKey
    // container.
    header.item_types.assign(items.size(), DataType::FixedRotationKey);
    save_container(destination, header, items);
}

template <class Destination>
void save_small_bootstrap(SmallBootstrapKey& key, const Destination& destination) {
    bring_to_host(key);
    // The order is part of the format: the load tells the two keys apart only by position, item 0
    // to the sparse key and item 1 from it.
    const std::vector<RawData> items{make_raw_data(*key.to_sparse_key()), make_raw_data(*key.from_sparse_key())};
    DataHeader header = header_of(*key.to_sparse_key(), DataType::SmallBootstrapKey);
    header.item_types.assign(items.size(), DataType::KeySwitchingKey);
    save_container(destination, header, items);
}

template <class Key, class Source>
std::unique_ptr<Key> load_plain(const Source& source, int min_polynomials) {
    // Container and item must both have the key's own type, as save_plain writes them. The
    // polynomial count has a minimum from the caller and the default upper limit of 255.
    SerializedData data =
        load_container(source, Key::data_type, of_item_type(kind_requirements(1, min_polynomials), Key::data_type));
    return adopt_raw_polynomials<Key>(data.items[0]);
}

template <class Source>
std::unique_ptr<RelinearizationKey> load_relinearization(const Source& source) {
    SerializedData data =
        load_container(source, DataType::RelinearizationKey,
                       of_item_type(kind_requirements(1, switching_key_polynomials), DataType::RelinearizationKey));
    // The item is typed as a relinearization key but holds a switching key's fields and
    // polynomials, so it is rebuilt as one and then wrapped.
    auto key = KeySwitchingKey::from_raw_data(data.items[0]);
    auto relinearization = std::make_unique<RelinearizationKey>(key.get());
    // Released only after the constructor has returned: if make_unique throws, the unique_ptr
    // still frees the switching key, and once it succeeds the wrapper holds the pointer.
    key.release();
    return relinearization;
}

template <class Source>
std::unique_ptr<ConjugationKey> load_conjugation(const Source& source) {
    SerializedData data =
        load_container(source, DataType::ConjugationKey,
                       of_item_type(kind_requirements(1, switching_key_polynomials), DataType::ConjugationKey));
    auto key = KeySwitchingKey::from_raw_data(data.items[0]);
    // The index and sign maps are not in the saved item, so they are computed again from the
    // loaded key's coefficient count.
    auto [index_map, sign_map] = automorphism_maps(key->coeff_count(), -1);
    auto conjugation = std::make_unique<ConjugationKey>(key.get(), index_map.get(), sign_map.get());
    // All three parts are let go together, after construction, so a throw before this point frees
    // the key and both maps.
    key.release();
    index_map.release();
    sign_map.release();
    return conjugation;
}

template <class Source>
std::unique_ptr<FixedRotationKey> load_fixed(const Source& source) {
    // The 255 repeats the default maximum just to reach the next argument, the minimum of one
    // extra int. That int is the delta the save stored, so an item without it is refused before
    // from_raw_data runs.
    SerializedData data = load_container(
        source, DataType::FixedRotationKey,
        of_item_type(kind_requirements(1, switching_key_polynomials, 255, 1), DataType::FixedRotationKey));
    return FixedRotationKey::from_raw_data(data.items[0]);
}

template <class Source>
std::unique_ptr<RotationKey> load_rotation(const Source& source) {
    // all_items turns into a minimum of one item, which matches the save's refusal of an empty
    // rotation key.
    SerializedData data = load_container(
        source, DataType::RotationKey,
        of_item_type(kind_requirements(all_items, switching_key_polynomials, 255, 1), DataType::FixedRotationKey));
    // Two lists are kept: this one owns the keys while they are built, the other holds the raw
    // pointers the constructor takes. If the third of five items fails, the first two are freed
    // here.
    std::vector<std::unique_ptr<FixedRotationKey>> owned;
    owned.reserve(data.items.size());
    for (RawData& item : data.items) owned.push_back(FixedRotationKey::from_raw_data(item));
    std::vector<FixedRotationKey*> keys;
    keys.reserve(owned.size());
    for (const auto& k : owned) keys.push_back(k.get());
    auto rotation = std::make_unique<RotationKey>(std::move(keys));
    // No release may come earlier, or a throwing constructor would leak the keys.
    for (auto& k : owned) k.release();
    return rotation;
}

template <class Source>
std::unique_ptr<SmallBootstrapKey> load_small_bootstrap(const Source& source) {
    // Asks for at least two items, which the indexing below relies on.
    SerializedData data =
        load_container(source, DataType::SmallBootstrapKey, kind_requirements(2, switching_key_polynomials));
    auto to_sparse = KeySwitchingKey::from_raw_data(data.items[0]);
    auto from_sparse = KeySwitchingKey::from_raw_data(data.items[1]);
    auto small = std::make_unique<SmallBootstrapKey>(to_sparse.get(), from_sparse.get());
    to_sparse.release();
    from_sparse.release();
    return small;
}

}  // namespace

// The destination's type picks the save_container overload at compile time, so both forms write
// the same container.
void save_data(Data& data, const std::filesystem::path& path) { save_plain(data, path); }
void save_data(Data& data, std::span<uint8_t> bytes) { save_plain(data, bytes); }

void save_relinearization_key(RelinearizationKey& key, const std::filesystem::path& path) {
    save_wrapped(key, DataType::RelinearizationKey, path);
}
void save_relinearization_key(RelinearizationKey& key, std::span<uint8_t> bytes) {
    save_wrapped(key, DataType::RelinearizationKey, bytes);
}
// Only the switching key and the level are stored; the key's maps are left out.
void save_conjugation_key(ConjugationKey& key, const std::filesystem::path& path) {
    save_wrapped(key, DataType::ConjugationKey, path);
}
void save_conjugation_key(ConjugationKey& key, std::span<uint8_t> bytes) {
    save_wrapped(key, DataType::ConjugationKey, bytes);
}
void save_fixed_rotation_key(FixedRotationKey& key, const std::filesystem::path& path) { save_fixed(key, path); }
void save_fixed_rotation_key(FixedRotationKey& key, std::span<uint8_t> bytes) { save_fixed(key, bytes); }
void save_rotation_key(RotationKey& key, const std::filesystem::path& path) { save_rotation(key, path); }
void save_rotation_key(RotationKey& key, std::span<uint8_t> bytes) { save_rotation(key, bytes); }
void save_small_bootstrap_key(SmallBootstrapKey& key, const std::filesystem::path& path) {
    save_small_bootstrap(key, path);
}
void save_small_bootstrap_key(SmallBootstrapKey& key, std::span<uint8_t> bytes) { save_small_bootstrap(key, bytes); }

std::unique_ptr<SecretKey> load_secret_key(const std::filesystem::path& path) { return load_plain<SecretKey>(path, 1); }
std::unique_ptr<SecretKey> load_secret_key(std::span<const uint8_t> bytes) { return load_plain<SecretKey>(bytes, 1); }
// A public key needs two polynomials, whereas PublicKeyA and PublicKeyB, saved as kinds of their
// own, need one each.
std::unique_ptr<PublicKey> load_public_key(const std::filesystem::path& path) { return load_plain<PublicKey>(path, 2); }
std::unique_ptr<PublicKey> load_public_key(std::span<const uint8_t> bytes) { return load_plain<PublicKey>(bytes, 2); }
std::unique_ptr<PublicKeyA> load_public_key_a(const std::filesystem::path& path) {
    return load_plain<PublicKeyA>(path, 1);
}
std::unique_ptr<PublicKeyA> load_public_key_a(std::span<const uint8_t> bytes) {
    return load_plain<PublicKeyA>(bytes, 1);
}
std::unique_ptr<PublicKeyB> load_public_key_b(const std::filesystem::path& path) {
    return load_plain<PublicKeyB>(path, 1);
}
std::unique_ptr<PublicKeyB> load_public_key_b(std::span<const uint8_t> bytes) {
    return load_plain<PublicKeyB>(bytes, 1);
}
std::unique_ptr<RelinearizationKey> load_relinearization_key(const std::filesystem::path& path) {
    return load_relinearization(path);
}
std::unique_ptr<RelinearizationKey> load_relinearization_key(std::span<const uint8_t> bytes) {
    return load_relinearization(bytes);
}
std::unique_ptr<ConjugationKey> load_conjugation_key(const std::filesystem::path& path) {
    return load_conjugation(path);
}
std::unique_ptr<ConjugationKey> load_conjugation_key(std::span<const uint8_t> bytes) { return load_conjugation(bytes); }
std::unique_ptr<FixedRotationKey> load_fixed_rotation_key(const std::filesystem::path& path) {
    return load_fixed(path);
}
std::unique_ptr<FixedRotationKey> load_fixed_rotation_key(std::span<const uint8_t> bytes) { return load_fixed(bytes); }
std::unique_ptr<RotationKey> load_rotation_key(const std::filesystem::path& path) { return load_rotation(path); }
std::unique_ptr<RotationKey> load_rotation_key(std::span<const uint8_t> bytes) { return load_rotation(bytes); }
std::unique_ptr<SmallBootstrapKey> load_small_bootstrap_key(const std::filesystem::path& path) {
    return load_small_bootstrap(path);
}
std::unique_ptr<SmallBootstrapKey> load_small_bootstrap_key(std::span<const uint8_t> bytes) {
    return load_small_bootstrap(bytes);
}

}  // namespace ostrel::fhe
