// The in-memory records between objects and the binary format (the container header and one
// item with its borrowed polynomial list), and the hand-over of an item's polynomials to a new object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/data.h"
#include "ostrel/data/data_flags.h"
#include "ostrel/data/data_type.h"
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

struct DataHeader {
    uint16_t version = 6;
    uint8_t scheme = 1;
    DataType data_type{};
    SchemePreset scheme_preset{};
    uint8_t log_slot_count = 0;
    uint8_t log_coeff_count = 0;
    uint8_t special_prime_count = 0;
    std::vector<DataType> item_types;
    std::vector<int32_t> extra_ints;
};

// One item. It never owns its polynomials: on saving they are borrowed from the object, on
// loading the class that turns the item into an object takes them over, and a failed
// conversion gives them back with release_polynomials.
struct RawData {
    DataHeader header;
    DataFlags flags = 0;
    uint16_t moduli_id = 0;
    uint8_t level = 0;
    uint8_t row_count = 0;
    int32_t coeff_count = 0;
    std::vector<Polynomial*> polynomials;
    std::vector<int32_t> extra_ints;

    // Deletes every polynomial of the list and empties it.
    void release_polynomials() noexcept;
};

// The Data fields of a stored item: its own flags, moduli id, level, rows and N, and the
// header's parameter sizes.
DataFields raw_data_fields(const RawData& raw);

// Builds a T over the item's polynomials, which it takes over; if that fails they are deleted.
template <class T>
std::unique_ptr<T> adopt_raw_polynomials(RawData& raw) {
    std::unique_ptr<T> object;
    try {
        object = std::make_unique<T>(raw_data_fields(raw), raw.polynomials);
    } catch (...) {
        raw.release_polynomials();
        throw;
    }
    raw.polynomials.clear();
    return object;
}

}  // namespace ostrel::fhe
