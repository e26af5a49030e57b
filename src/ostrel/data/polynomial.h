// Polynomial: a host polynomial of 64-bit residues in residue-number-system form, one row of N
// words per prime of its basis, with the cache of its views under other moduli ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ostrel/data/polynomial_base.h"

namespace ostrel::fhe {

class PolynomialView;

class Polynomial : public PolynomialBase<int64_t> {
public:
    // row_count rows of coeff_count words each, from the buffer pool; contents unset unless
    // `zero` is true. Throws std::bad_alloc, releasing what it took.
    Polynomial(uint8_t row_count, uint32_t coeff_count, DataFlags flags, uint16_t moduli_id, bool zero = false);
    // Deletes the cached views, then the rows.
    virtual ~Polynomial();

    Polynomial* base() override { return this; }
    int64_t* const* row_slot(size_t i) const override { return rows_.data() + i; }

    // Memory footprint as reported to users: row_count x N x 8 + 104.
    virtual int64_t nbytes() const;

    // The cached view under `moduli_id`, or null. The polynomial owns it: users must not delete it.
    PolynomialView* cached_view(int moduli_id) const;
    // Takes `view` into the cache under `moduli_id` unless one is already there, and returns the
    // cached view (an unused argument is destroyed).
    PolynomialView* cache_view(int moduli_id, std::unique_ptr<PolynomialView> view);
    size_t cached_view_count() const { return view_cache_.size(); }

protected:
    // Over rows the subclass owns (device rows); nothing is allocated.
    Polynomial(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, uint32_t coeff_count);

    void clear_view_cache() noexcept;

private:
    std::map<int, std::unique_ptr<PolynomialView>> view_cache_;
};

}  // namespace ostrel::fhe
