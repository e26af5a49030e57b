// PolynomialView: a non-owning view of some rows of a Polynomial under another moduli id, either
// a contiguous tail of its rows or an indexed selection of them.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/data/polynomial_base.h"

namespace ostrel::fhe {

class PolynomialView : public PolynomialBaseInterface<int64_t> {
public:
    // Tail form: the source's rows from index row_offset to its last row. An offset outside
    // [0, row count] throws std::length_error.
    PolynomialView(Polynomial* source, int moduli_id, int row_offset);
    // Indexed form: row j is the source's row indices[j]; indices may repeat or reorder rows.
    // An index outside the source's rows throws std::out_of_range.
    PolynomialView(Polynomial* source, int moduli_id, const std::vector<int32_t>& indices);
    PolynomialView(const PolynomialView&) = delete;
    PolynomialView& operator=(const PolynomialView&) = delete;
    // Frees only the row list; the rows belong to the source.
    virtual ~PolynomialView() = default;

    // The source's data at creation, so a view and its source report the same identity.
    int64_t* data() const override { return data_; }
    Polynomial* base() override { return source_; }
    DataFlags flags() const override { return flags_; }
    uint16_t moduli_id() const override { return static_cast<uint16_t>(moduli_id_); }
    uint8_t row_count() const override { return row_count_; }
    uint32_t coeff_count() const override { return coeff_count_; }
    int64_t* row(size_t i) const override { return rows_[i]; }
    int64_t* const* row_slot(size_t i) const override { return rows_.data() + i; }
    int64_t* const* device_row_slot(size_t) const override { return nullptr; }

    const std::vector<int64_t*>& rows() const { return rows_; }

protected:
    Polynomial* source_;
    int64_t* data_;
    int moduli_id_;
    std::vector<int64_t*> rows_;
    DataFlags flags_;
    uint8_t row_count_;
    uint32_t coeff_count_;
};

}  // namespace ostrel::fhe
