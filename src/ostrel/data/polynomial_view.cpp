/*
 * Builds views that borrow row pointers from a polynomial, copying the pointers but never the
 * coefficients.
 */
#include "ostrel/data/polynomial_view.h"

#include <stdexcept>

#include "ostrel/data/polynomial.h"

namespace ostrel::fhe {

namespace {

std::vector<int64_t*> tail_rows(const Polynomial& source, int offset) {
    const auto& rows = source.rows();
    // An offset equal to the row count is allowed and gives an empty view: with 5 rows, offset 3
    // yields rows 3 and 4, offset 5 none, and 6 throws.
    if (offset < 0 || static_cast<size_t>(offset) > rows.size())
        throw std::length_error("cannot create std::vector larger than max_size()");
    return std::vector<int64_t*>(rows.begin() + offset, rows.end());
}

std::vector<int64_t*> indexed_rows(const Polynomial& source, const std::vector<int32_t>& indices) {
    const auto& rows = source.rows();
    std::vector<int64_t*> out;
    out.reserve(indices.size());
    for (int32_t index : indices) {
        // Unlike a tail offset, an index must name an existing row, so one equal to the row count
        // is refused.
        if (index < 0 || static_cast<size_t>(index) >= rows.size())
            throw std::out_of_range("Polynomial view: row index out of range");
        out.push_back(rows[index]);
    }
    return out;
}

}  // namespace

// row_count_ is computed from rows_, so rows_ must stay declared before it in the class. data_
// remains the source's identity even when the view starts at a later row.
PolynomialView::PolynomialView(Polynomial* source, int moduli_id, int row_offset)
    : source_(source),
      data_(source->data()),
      moduli_id_(moduli_id),
      rows_(tail_rows(*source, row_offset)),
      flags_(source->flags()),
      row_count_(static_cast<uint8_t>(rows_.size())),
      coeff_count_(source->coeff_count()) {}

PolynomialView::PolynomialView(Polynomial* source, int moduli_id, const std::vector<int32_t>& indices)
    : source_(source),
      data_(source->data()),
      moduli_id_(moduli_id),
      rows_(indexed_rows(*source, indices)),
      flags_(source->flags()),
      row_count_(static_cast<uint8_t>(rows_.size())),
      coeff_count_(source->coeff_count()) {}

}  // namespace ostrel::fhe
