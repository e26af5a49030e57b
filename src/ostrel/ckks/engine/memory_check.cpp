/*
 * Refuses work whose results would not fit in physical memory, before any of it starts. The
 * engine's unit check turns a count of values into a count of units and a size per unit, the
 * results check multiplies those two as doubles, and a single function makes the comparison and
 * throws.
 */
#include "ostrel/ckks/engine/memory_check.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {

int64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // When the system gives no usable answer, the largest int64 stands for the memory, so ordinary
    // sizes pass instead of being refused.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<int64_t>::max();
    return int64_t{pages} * int64_t{page_size};
}

std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f GB", bytes / 1e9);
    return text;
}

void check_fits_memory(std::string_view lead, double needed_bytes) {
    const int64_t memory = physical_memory_bytes();
    if (needed_bytes <= static_cast<double>(memory)) return;
    throw MemoryRefusal(std::string(lead) + ", which need at least " + gigabytes(needed_bytes) +
                        "; this machine has " + gigabytes(static_cast<double>(memory)) + " of memory.");
}

int64_t polynomial_bytes(const UnitCiphertext& unit) {
    return int64_t{8} * unit.polynomial_count() * unit.row_count() * unit.coeff_count();
}

int64_t polynomial_bytes(const Ciphertext& text) {
    int64_t bytes = 0;
    for (const UnitCiphertext* unit : text.units()) bytes += polynomial_bytes(*unit);
    return bytes;
}

void check_results_fit_memory(std::string_view name, int64_t count, std::string_view results, int64_t result_bytes) {
    check_fits_memory(std::string(name) + ": " + std::to_string(count) + " " + std::string(results) + " of " +
                          std::to_string(result_bytes) + " bytes each",
                      static_cast<double>(count) * static_cast<double>(result_bytes));
}

int64_t CKKSEngine::level_rows(int level, bool rescaled) const {
    const CKKSParameters& params = parameters();
    // A rescaled result has the rows of one level lower: level 3 counts those of level 2, while
    // level 0 stays at 0.
    return params.chain_count(params.level_moduli_id(rescaled && level > 0 ? level - 1 : level), false);
}

void CKKSEngine::check_units_fit_memory(std::string_view name, int64_t value_count, int64_t polynomials,
                                        int64_t rows) const {
    const int64_t n = slot_count();
    // Rounds up without adding n - 1 to the count, which could overflow. With n = 4, 4 values give
    // 1 unit, 5 give 4 / 4 + 1 = 2, and zero values still count as one unit.
    const int64_t units = value_count <= n ? 1 : (value_count - 1) / n + 1;
    check_results_fit_memory(name, units, "units", polynomials * rows * parameters().coeff_count() * 8);
}

}  // namespace ostrel::fhe
