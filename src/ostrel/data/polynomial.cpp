/*
 * Builds a polynomial from pool rows or from rows handed in, and caches views of it by moduli id.
 */
#include "ostrel/data/polynomial.h"

#include <cstring>

#include "ostrel/data/polynomial_view.h"

namespace ostrel::fhe {

Polynomial::Polynomial(uint8_t row_count, uint32_t coeff_count, DataFlags flags, uint16_t moduli_id, bool zero)
    : PolynomialBase<int64_t>(flags, moduli_id, row_count, coeff_count) {
    rows_.reserve(row_count);
    for (uint8_t i = 0; i < row_count; ++i) {
        // rows_ has room, so push_back cannot throw after the row is taken; on bad_alloc the
        // base destructor returns the rows already taken.
        int64_t* r = pool_allocate<int64_t>(coeff_count);
        // The pool returns null for zero bytes, and otherwise leaves the contents unset.
        if (zero && r != nullptr) std::memset(r, 0, size_t{coeff_count} * sizeof(int64_t));
        rows_.push_back(r);
    }
}

Polynomial::Polynomial(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, uint32_t coeff_count)
    : PolynomialBase<int64_t>(flags, moduli_id, static_cast<uint8_t>(rows.size()), coeff_count) {
    // Moved only here, because the base initializer still needs rows.size().
    rows_ = std::move(rows);
}

// Views are dropped before the base destructor returns the rows.
Polynomial::~Polynomial() { clear_view_cache(); }

void Polynomial::clear_view_cache() noexcept { view_cache_.clear(); }

// Two rows of 4096 coefficients give 65536 + 104 = 65640.
int64_t Polynomial::nbytes() const { return int64_t{row_count_} * coeff_count_ * 8 + 104; }

PolynomialView* Polynomial::cached_view(int moduli_id) const {
    auto it = view_cache_.find(moduli_id);
    return it == view_cache_.end() ? nullptr : it->second.get();
}

PolynomialView* Polynomial::cache_view(int moduli_id, std::unique_ptr<PolynomialView> view) {
    // If the id is already present, try_emplace keeps the old view; the new one is destroyed and
    // the caller gets the old pointer.
    auto [it, inserted] = view_cache_.try_emplace(moduli_id, std::move(view));
    return it->second.get();
}

}  // namespace ostrel::fhe
