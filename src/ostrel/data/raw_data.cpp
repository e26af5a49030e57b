/*
 * Converts a stored item into object fields and disposes of its polynomials when no object takes
 * them.
 */
#include "ostrel/data/raw_data.h"

#include "ostrel/data/polynomial.h"

namespace ostrel::fhe {

DataFields raw_data_fields(const RawData& raw) {
    return DataFields{.flags = raw.flags,
                      .scheme_preset = raw.header.scheme_preset,
                      .log_slot_count = raw.header.log_slot_count,
                      .log_coeff_count = raw.header.log_coeff_count,
                      .special_prime_count = raw.header.special_prime_count,
                      .moduli_id = raw.moduli_id,
                      .level = raw.level,
                      .row_count = raw.row_count,
                      .coeff_count = raw.coeff_count};
}

// Deletion goes through the virtual destructor, so a device polynomial frees its device memory.
// Emptying the list keeps a second call from deleting anything twice.
void RawData::release_polynomials() noexcept {
    for (Polynomial* p : polynomials) delete p;
    polynomials.clear();
}

}  // namespace ostrel::fhe
