/*
 * Turns one data object into the item a save writes: the header and scalar fields are copied out
 * first, then the host polynomial list is attached, whole or cut to its first entry, then any
 * extra ints. The builders that take a non-const object move it to the host before that, since the
 * polynomials are read from the host list.
 */
#include "ostrel/data/serialization/item_builders.h"

#include <stdexcept>

#include "ostrel/data/serialization/container.h"

namespace ostrel::fhe {

namespace {

void bring_to_host(CudaData& object) {
    if (object.location() == DataLocation::device) object.to_cpu();
}

// Polynomials and extra ints stay unset here; each caller fills in what its form stores.
RawData item_of(const Data& data, DataType type) {
    RawData item;
    item.header = make_data_header(1, type, data.scheme_preset(), data.log_slot_count(), data.log_coeff_count(),
                                   data.special_prime_count());
    item.flags = data.flags();
    item.moduli_id = data.moduli_id();
    item.level = data.level();
    item.row_count = data.row_count();
    item.coeff_count = data.coeff_count();
    return item;
}

// Only the list is shortened: a unit with 3 polynomials gives an item with one, its other fields
// unchanged.
RawData first_polynomial_item(const Data& data) {
    // The plaintext forms store their one polynomial; a unit without one has nothing to store.
    if (data.host_polynomials().empty()) throw std::runtime_error("Cannot serialize: the unit has no polynomial.");
    RawData item = item_of(data, data.type());
    item.polynomials = {data.host_polynomials()[0]};
    return item;
}

}  // namespace

RawData make_raw_data(const Data& data) {
    RawData item = item_of(data, data.type());
    item.polynomials = data.host_polynomials();
    return item;
}

RawData make_unit_light_plaintext_item(UnitLightPlaintext& unit) {
    bring_to_host(unit);
    return first_polynomial_item(unit);
}

RawData make_unit_plaintext_item(UnitPlaintext& unit) {
    bring_to_host(unit);
    RawData item = first_polynomial_item(unit);
    item.extra_ints = {unit.compact_growth()};
    return item;
}

RawData make_unit_decrypted_share_item(UnitDecryptedShare& unit) {
    bring_to_host(unit);
    return make_raw_data(unit);
}

RawData make_unit_ciphertext_item(UnitCiphertext& unit) {
    bring_to_host(unit);
    RawData item = make_raw_data(unit);
    item.extra_ints = {unit.compact_growth()};
    return item;
}

RawData make_fixed_rotation_key_item(FixedRotationKey& key) {
    bring_to_host(key);
    RawData item = make_raw_data(*key.key());
    // make_raw_data stamped the inner switching key's type, but the loads ask for FixedRotationKey
    // items, so the header is rebuilt with the other fields kept.
    item.header = make_data_header(1, DataType::FixedRotationKey, item.header.scheme_preset, item.header.log_slot_count,
                                   item.header.log_coeff_count, item.header.special_prime_count);
    item.level = static_cast<uint8_t>(key.level());
    // The loads demand at least one extra int because of this value.
    item.extra_ints = {key.delta()};
    return item;
}

}  // namespace ostrel::fhe
