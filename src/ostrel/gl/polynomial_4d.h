// The polynomials of the GL engine: one row per prime of width x height x depth length words, the
// word of (depth z, width x, height y) at (z width + x) height + y. Polynomial4D keeps its rows on the
// host; Polynomial4DCUDA in one device block (rows at multiples of the block's row stride) with a
// device copy of the row-pointer list; the views borrow rows of either.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/data/polynomial_base.h"

namespace ostrel::fhe {

// The row list, metadata and sizes that the polynomials and their views share; data() is each one's
// own.
class Rows4D : public PolynomialBaseInterface<int64_t> {
public:
    Polynomial* base() override { return nullptr; }
    DataFlags flags() const override { return flags_; }
    uint16_t moduli_id() const override { return moduli_id_; }
    uint8_t row_count() const override { return row_count_; }
    uint32_t coeff_count() const override { return static_cast<uint32_t>(coefficient_count_); }
    int64_t* row(size_t i) const override { return rows_[i]; }
    int64_t* const* row_slot(size_t) const override { return nullptr; }
    int64_t* const* device_row_slot(size_t) const override { return nullptr; }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t depth_length() const { return depth_length_; }
    uint64_t coefficient_count() const { return coefficient_count_; }

protected:
    Rows4D(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, int32_t width, int32_t height,
           int32_t depth_length);

    std::vector<int64_t*> rows_;
    DataFlags flags_;
    uint16_t moduli_id_;
    uint8_t row_count_;
    int32_t width_;
    int32_t height_;
    int32_t depth_length_;
    uint64_t coefficient_count_;
};

class Polynomial4D : public Rows4D {
public:
    // row_count host rows of width x height x depth_length words each, contents unset.
    Polynomial4D(uint8_t row_count, DataFlags flags, uint16_t moduli_id, int32_t width, int32_t height,
                 int32_t depth_length);
    Polynomial4D(const Polynomial4D&) = delete;
    Polynomial4D& operator=(const Polynomial4D&) = delete;
    virtual ~Polynomial4D();

    int64_t* data() const override { return rows_.empty() ? nullptr : rows_[0]; }
    const std::vector<int64_t*>& rows() const { return rows_; }

protected:
    // Over rows the subclass owns (device rows); nothing allocated here.
    Polynomial4D(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, int32_t width, int32_t height,
                 int32_t depth_length)
        : Rows4D(std::move(rows), flags, moduli_id, width, height, depth_length) {}

    bool host_rows_ = false;
};

class Polynomial4DCUDA : public Polynomial4D {
public:
    // Device-id form over rows of a block made with cuda_malloc on device_id (the current device); the
    // polynomial owns the block (rows[0]) from this call on. If the row table cannot be made, the block
    // is freed and the CUDA error propagates.
    Polynomial4DCUDA(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, int32_t width, int32_t height,
                     int32_t depth_length, int32_t device_id);
    // Releases the block and the row table on its device, restoring the current device. Never throws.
    ~Polynomial4DCUDA() override;

    int64_t* const* device_row_slot(size_t i) const override { return device_rows_ + i; }
    int64_t** device_rows() const { return device_rows_; }
    int32_t device_id() const { return device_id_; }

private:
    int32_t device_id_ = 0;
    int64_t** device_rows_ = nullptr;
};

// Borrowed rows of a polynomial; owns only its pointer list.
class Polynomial4DView : public Rows4D {
public:
    Polynomial4DView(int64_t* data, std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, int32_t width,
                     int32_t height, int32_t depth_length)
        : Rows4D(std::move(rows), flags, moduli_id, width, height, depth_length), data_(data) {}
    virtual ~Polynomial4DView() = default;

    int64_t* data() const override { return data_; }

private:
    int64_t* data_;
};

class Polynomial4DViewCUDA : public Polynomial4DView {
public:
    // The host view's rows, metadata and sizes, with the device's table of the same rows.
    Polynomial4DViewCUDA(const Polynomial4DView& host, int64_t* const* device_rows);
    int64_t* const* device_row_slot(size_t i) const override { return device_rows_ + i; }

private:
    int64_t* const* device_rows_;
};

// row_count rows of width x height x depth_length words in one new block on device_id, contents unset.
std::unique_ptr<Polynomial4D> make_device_polynomial(int row_count, DataFlags flags, uint16_t moduli_id, int32_t width,
                                                     int32_t height, int32_t depth_length, int32_t device_id);
// A view of the rows first_row .. of the polynomial, with its data(), flags, moduli id and sizes.
// std::out_of_range when first_row exceeds the row count.
std::unique_ptr<Polynomial4DView> make_row_view(const Polynomial4D& polynomial, int32_t first_row);
// The device form: its row table is the source's from entry first_row.
std::unique_ptr<Polynomial4DViewCUDA> make_row_view(const Polynomial4DCUDA& polynomial, int32_t first_row);

}  // namespace ostrel::fhe
