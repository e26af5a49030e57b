// What the saves and loads of every kind share: what a kind needs of a stored container, and
// one spelling of the container calls for both a file and a byte range, so that each kind's
// save and load is written once for both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "ostrel/data/serialization/container.h"
#include "ostrel/data/serialization/container_io.h"

namespace ostrel::fhe {

// The ring sizes an engine works with (small test rings up to the largest supported ring).
inline constexpr uint8_t min_stored_log_coeff_count = 3;
inline constexpr uint8_t max_stored_log_coeff_count = 17;

// Sentinel of kind_requirements: the kind uses every item.
inline constexpr size_t all_items = std::numeric_limits<size_t>::max();

// The requirements of a kind that uses `used_items` items (at least one is always needed), each
// with `min_polynomials` to `max_polynomials` polynomials of at least one row and
// `min_extra_ints` to `max_extra_ints` extra ints, in a ring an engine can have.
ContainerRequirements kind_requirements(size_t used_items, int min_polynomials, int max_polynomials = 255,
                                        uint32_t min_extra_ints = 0,
                                        uint32_t max_extra_ints = std::numeric_limits<uint32_t>::max());

// `requirements` with every item of the given type.
inline ContainerRequirements of_item_type(ContainerRequirements requirements, DataType item_type) {
    requirements.item_type = item_type;
    return requirements;
}

inline SerializedData load_container(const std::filesystem::path& path, DataType type,
                                     const ContainerRequirements& requirements) {
    return load_from_file(path, type, requirements);
}
inline SerializedData load_container(std::span<const uint8_t> bytes, DataType type,
                                     const ContainerRequirements& requirements) {
    return load_from_bytes(bytes, type, requirements);
}

inline void save_container(const std::filesystem::path& path, const DataHeader& header,
                           const std::vector<RawData>& items, FileAccess access = FileAccess::standard) {
    save_to_file(path, header, items, access);
}
// A byte range has no permissions of its own: `access` only matters for files. The range is the
// object's serialized_nbytes; a container of another length is refused before anything is
// written, so no byte of the range is left unwritten ("Buffer size mismatch").
inline void save_container(std::span<uint8_t> bytes, const DataHeader& header, const std::vector<RawData>& items,
                           FileAccess = FileAccess::standard) {
    if (container_nbytes(header, items) != bytes.size()) throw std::runtime_error("Buffer size mismatch");
    save_to_bytes(bytes, header, items);
}

}  // namespace ostrel::fhe
