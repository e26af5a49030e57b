/*
 * Host polynomials take one pool allocation per row, while a device polynomial cuts its rows from
 * a single block that rows_[0] addresses. make_device_polynomial allocates that block, lists the
 * row starts and hands the list to Polynomial4DCUDA, which copies it to the device so kernels can
 * look rows up there. The views from make_row_view borrow row pointers, and on the device also the
 * row table, so the source polynomial has to outlive them.
 */
#include "ostrel/gl/polynomial_4d.h"

#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"

namespace ostrel::fhe {

namespace {

// Each factor is widened before multiplying, so 65536 x 65536 x 2 gives 2^33 rather than
// overflowing 32 bits.
uint64_t product(int32_t width, int32_t height, int32_t depth_length) {
    return uint64_t(width) * uint64_t(height) * uint64_t(depth_length);
}

}  // namespace

Rows4D::Rows4D(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, int32_t width, int32_t height,
               int32_t depth_length)
    : rows_(std::move(rows)),
      flags_(flags),
      moduli_id_(moduli_id),
      row_count_(static_cast<uint8_t>(rows_.size())),
      width_(width),
      height_(height),
      depth_length_(depth_length),
      coefficient_count_(product(width, height, depth_length)) {}

Polynomial4D::Polynomial4D(uint8_t row_count, DataFlags flags, uint16_t moduli_id, int32_t width, int32_t height,
                           int32_t depth_length)
    : Rows4D({}, flags, moduli_id, width, height, depth_length) {
    // The base was given an empty list and counted 0 rows, so the real count is set here.
    row_count_ = row_count;
    host_rows_ = true;
    rows_.reserve(row_count);
    // A constructor that throws never reaches its own destructor, so rows already taken go back to
    // the pool here. The reserve above keeps push_back from reallocating, so no allocated row can
    // be lost before it is listed.
    try {
        for (int r = 0; r < row_count; ++r) rows_.push_back(pool_allocate<int64_t>(coefficient_count_));
    } catch (...) {
        for (int64_t* r : rows_) pool_release(r, coefficient_count_);
        throw;
    }
}

Polynomial4D::~Polynomial4D() {
    // host_rows_ stays false for rows passed in by a subclass; without this test device pointers
    // would be returned to the host pool.
    if (host_rows_)
        for (int64_t* r : rows_) pool_release(r, coefficient_count_);
}

Polynomial4DCUDA::Polynomial4DCUDA(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, int32_t width,
                                   int32_t height, int32_t depth_length, int32_t device_id)
    : Polynomial4D(std::move(rows), flags, moduli_id, width, height, depth_length), device_id_(device_id) {
    // On failure ~Polynomial4DCUDA does not run, so the row table and the block are freed here,
    // and the inner catch keeps a failing free from replacing the original error.
    try {
        device_rows_ = cuda_malloc<int64_t*>(rows_.size());
        cuda_memcpy_to_device(rows_.data(), device_rows_, rows_.size());
    } catch (...) {
        try {
            if (device_rows_ != nullptr) cuda_free(device_rows_);
            if (!rows_.empty()) cuda_free(rows_[0]);
        } catch (...) {}
        rows_.clear();
        throw;
    }
}

Polynomial4DCUDA::~Polynomial4DCUDA() {
    try {
        // The thread may have another device current when the object dies, so the owning device is
        // selected before freeing.
        CudaDeviceGuard guard(device_id_);
        if (!rows_.empty() && rows_[0] != nullptr) cuda_free(rows_[0]);
        if (device_rows_ != nullptr) cuda_free(device_rows_);
    } catch (...) {
        // A refused release only leaks device memory; destructors never throw.
    }
    rows_.clear();
    device_rows_ = nullptr;
    device_id_ = 0;
}

std::unique_ptr<Polynomial4D> make_device_polynomial(int row_count, DataFlags flags, uint16_t moduli_id, int32_t width,
                                                     int32_t height, int32_t depth_length, int32_t device_id) {
    CudaDeviceGuard guard(device_id);
    const uint64_t stride = product(width, height, depth_length);
    int64_t* block = cuda_malloc<int64_t>(static_cast<size_t>(row_count) * stride);
    std::vector<int64_t*> row_list;
    // Nothing owns the block yet, so a failed resize must free it by hand.
    try {
        row_list.resize(static_cast<size_t>(row_count));
    } catch (...) {
        cuda_free(block);
        throw;
    }
    // With width 2, height 4 and depth length 5 the stride is 40, so three rows start at words 0,
    // 40 and 80.
    for (int r = 0; r < row_count; ++r) row_list[r] = block + r * stride;
    // With no rows there is no rows_[0] to carry the block to the destructor, so it is released
    // now.
    if (row_count == 0 && block != nullptr) cuda_free(block);
    // The polynomial owns the block from here on, also when its row table fails.
    return std::make_unique<Polynomial4DCUDA>(std::move(row_list), flags, moduli_id, width, height, depth_length,
                                              device_id);
}

Polynomial4DViewCUDA::Polynomial4DViewCUDA(const Polynomial4DView& host, int64_t* const* device_rows)
    : Polynomial4DView(host), device_rows_(device_rows) {}

std::unique_ptr<Polynomial4DView> make_row_view(const Polynomial4D& polynomial, int32_t first_row) {
    const auto& rows = polynomial.rows();
    // first_row equal to the row count is accepted and gives an empty view, whose data() still
    // reports the polynomial's first row.
    if (first_row < 0 || static_cast<size_t>(first_row) > rows.size())
        throw std::out_of_range("The given row offset is outside the polynomial.");
    return std::make_unique<Polynomial4DView>(
        polynomial.data(), std::vector<int64_t*>(rows.begin() + first_row, rows.end()), polynomial.flags(),
        polynomial.moduli_id(), polynomial.width(), polynomial.height(), polynomial.depth_length());
}

std::unique_ptr<Polynomial4DViewCUDA> make_row_view(const Polynomial4DCUDA& polynomial, int32_t first_row) {
    const auto& rows = polynomial.rows();
    if (first_row < 0 || static_cast<size_t>(first_row) > rows.size())
        throw std::out_of_range("The given row offset is outside the polynomial.");
    const Polynomial4DView host(polynomial.data(), std::vector<int64_t*>(rows.begin() + first_row, rows.end()),
                                polynomial.flags(), polynomial.moduli_id(), polynomial.width(), polynomial.height(),
                                polynomial.depth_length());
    // The table pointer moves by the same first_row as the host list, so entry i names the same
    // row in both.
    return std::make_unique<Polynomial4DViewCUDA>(host, polynomial.device_rows() + first_row);
}

}  // namespace ostrel::fhe
