/*
 * Fills in the limits a load holds a stored container to, so that each kind states only its own
 * counts.
 */
#include "ostrel/data/serialization/kind_io.h"

namespace ostrel::fhe {

ContainerRequirements kind_requirements(size_t used_items, int min_polynomials, int max_polynomials,
                                        uint32_t min_extra_ints, uint32_t max_extra_ints) {
    ContainerRequirements r;
    // The sentinel is the largest size_t and no container could reach it as a minimum, so it
    // becomes 1; a count of 2 stays 2.
    r.min_items = used_items == all_items ? 1 : used_items;
    r.used_items = used_items;
    r.min_log_coeff_count = min_stored_log_coeff_count;
    r.max_log_coeff_count = max_stored_log_coeff_count;
    r.min_polynomials = min_polynomials;
    r.max_polynomials = max_polynomials;
    r.min_rows = 1;
    r.min_extra_ints = min_extra_ints;
    r.max_extra_ints = max_extra_ints;
    return r;
}

}  // namespace ostrel::fhe
