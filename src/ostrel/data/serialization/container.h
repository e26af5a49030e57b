// The versioned little-endian container that stores keys, texts and plain matrices: a header
// naming the kind and its parameter sizes, then item records of polynomials with 64-bit
// additive checksums. Version 6 is written (7 for the deep log N 17 chains); versions 3 to 7 are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <limits>
#include <ostream>
#include <vector>

#include "ostrel/data/raw_data.h"

namespace ostrel::fhe {

inline constexpr uint16_t written_data_version = 6;
// The version written for the objects of a chain whose level primes changed (deep_chain_primes):
// the same layout as version 6. Older builds refuse it; this build refuses such an object under
// an older version, whose words belong to the earlier primes.
inline constexpr uint16_t deep_chain_data_version = 7;

// The version a header of these parameters is written with: 7 for a chain of deep_chain_primes,
// else 6.
uint16_t data_version_for(SchemePreset scheme_preset, uint8_t log_coeff_count, uint8_t special_prime_count);

// Fixed record sizes by version; each extra int takes 4 bytes.
inline constexpr uint64_t header_nbytes_v3 = 13;  // versions 3 and 4
inline constexpr uint64_t header_nbytes = 14;     // versions 5 and 6
inline constexpr uint64_t item_nbytes_v3 = 17;
inline constexpr uint64_t item_nbytes_v4 = 18;
inline constexpr uint64_t item_nbytes = 19;  // versions 5 and 6
inline constexpr uint64_t extra_int_nbytes = 4;

// The largest log coefficient count whose N fits the item's 32-bit coefficient count.
inline constexpr uint8_t max_container_log_coeff_count = 30;

// What one load returns: the header as read and one item per entry of its item types. The
// polynomials still listed in its items belong to it and are deleted with it; a class that
// takes an item's polynomials over (from_raw_data on the item in place) empties its list.
struct SerializedData {
    DataHeader header;
    std::vector<RawData> items;

    SerializedData() = default;
    SerializedData(const SerializedData&) = delete;
    SerializedData& operator=(const SerializedData&) = delete;
    SerializedData(SerializedData&& other) noexcept;
    SerializedData& operator=(SerializedData&& other) noexcept;
    ~SerializedData() { release_polynomials(); }

    // Deletes every polynomial still listed in an item.
    void release_polynomials() noexcept;
};

// What a loader needs of a container, checked while it is read: the header's counts right after
// the header, each used item's fixed fields before anything of that item is allocated. The
// defaults accept every well-formed container.
struct ContainerRequirements {
    size_t min_items = 0;  // fewer: "Item count mismatch"
    // Items after the first used_items are read and checked like the others, then their
    // polynomials are released at once.
    size_t used_items = std::numeric_limits<size_t>::max();
    // "Not supported log coefficient count" outside this range.
    uint8_t min_log_coeff_count = 0;
    uint8_t max_log_coeff_count = max_container_log_coeff_count;
    // Of every used item:
    int min_polynomials = 0;  // outside [min, max]: "Polynomial count mismatch"
    int max_polynomials = 255;
    int min_rows = 0;             // fewer rows in an item with polynomials: "Row count mismatch"
    uint32_t min_extra_ints = 0;  // outside [min, max]: "Extra size mismatch"
    uint32_t max_extra_ints = std::numeric_limits<uint32_t>::max();
    // The one item type a kind stores in its used items, or none (0) for any. Tested once the
    // container has been read completely: a used item of another type is "Data type mismatch",
    // so a relabelled header cannot pass one kind off as another.
    DataType item_type{};
};

// Where a container is read from; bytes left after its last item are reported differently.
enum class ContainerSource { bytes, file };

// A header for writing: version data_version_for(...) (6 but for the deep chains), the given bytes, item types = [data_type], no extra ints.
DataHeader make_data_header(uint8_t scheme, DataType data_type, SchemePreset scheme_preset, uint8_t log_slot_count,
                            uint8_t log_coeff_count, uint8_t special_prime_count);

// The per-item header of a loaded item: the container's header with data type = item_type,
// item types = [item_type] and no extra ints.
DataHeader make_item_header(const DataHeader& container, DataType item_type);

// Checksums of one item over N words per row and the item's row count of rows per polynomial,
// modulo 2^64: fixed fields, polynomial count, words, extra-int count, sign-extended extra ints.
// Version 4 counts the moduli id as one byte; version 3 also leaves out the level.
uint64_t item_checksum(const RawData& item, uint32_t coeff_count);
uint64_t item_checksum_v4(const RawData& item, uint32_t coeff_count);
uint64_t item_checksum_v3(const RawData& item, uint32_t coeff_count);

// Writes the version 5/6 header form, the version field as the header holds it.
void write_file_header(const DataHeader& header, std::ostream& out);
// Writes one version 5/6 item record with N = 2 to the item header's log coefficient count.
void write_item(const RawData& item, std::ostream& out);
// The same record into memory that has room for it; returns its byte length. The words are summed
// for the checksum as they are copied.
uint64_t write_item(const RawData& item, std::span<uint8_t> out);

// The exact byte length of the version 6 container of header and items. Refuses, with a
// std::runtime_error, what the format cannot hold or what would be written inconsistently: a
// type list that does not match the items, more than 65535 items or 255 polynomials in one item,
// a log coefficient count above 30, and a polynomial whose rows or N differ from its item's.
uint64_t container_nbytes(const DataHeader& header, const std::vector<RawData>& items);

// Reads a header from the stream's current position; `size` is the byte length of the whole
// source. Versions 3 and 4 get log slot count = log coefficient count - 1. Version 7 is read only
// for the parameters of a deep chain, and those parameters only at version 7.
DataHeader read_file_header(std::istream& in, uint64_t size);

// Read one item record of the given version form. `item_header` comes from make_item_header;
// `requirements`, when given, are checked on the fixed fields before anything is allocated.
RawData read_item(std::istream& in, const DataHeader& item_header, uint64_t size,
                  const ContainerRequirements* requirements = nullptr);
RawData read_item_v4(std::istream& in, const DataHeader& item_header, uint64_t size,
                     const ContainerRequirements* requirements = nullptr);
RawData read_item_v3(std::istream& in, const DataHeader& item_header, uint64_t size,
                     const ContainerRequirements* requirements = nullptr);

// The level of a version 3 item, which stores none, from its rows and flags and the
// container's special prime count and preset.
uint8_t version3_level(uint8_t row_count, DataFlags flags, uint8_t special_prime_count, SchemePreset preset);

// Reads a whole container of the expected type from the stream's current position to `size`.
// Every failure is a std::runtime_error, and no polynomial made before it survives.
SerializedData read_container(std::istream& in, uint64_t size, DataType expected_type, ContainerSource source,
                              const ContainerRequirements& requirements = {});

}  // namespace ostrel::fhe
