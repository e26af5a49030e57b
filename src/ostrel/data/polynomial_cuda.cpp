/*
 * Places residue, double and complex polynomials in device memory and gives that memory back. For
 * residues, one block is cut into rows, and the host list of row addresses is then copied to the
 * device as the row table. Views either point into that table or upload their own. The host base
 * classes return whatever pointers they still hold to the host pool, so each owning class here
 * frees its device memory first and then clears those inherited fields.
 */
#include "ostrel/data/polynomial_cuda.h"

#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"

namespace ostrel::fhe {

namespace {

// Row i starts i x N words into the block: with 3 rows of 8 words the rows begin at words 0, 8 and
// 16. Entry 0 is therefore the address of the block itself, which release_memory relies on.
std::vector<int64_t*> block_rows(int64_t* block, uint8_t row_count, uint32_t coeff_count) {
    std::vector<int64_t*> rows(row_count);
    for (size_t i = 0; i < row_count; ++i) rows[i] = block + i * coeff_count;
    return rows;
}

void require_rows(const std::vector<int64_t*>& rows) {
    if (rows.empty()) throw std::invalid_argument("A device polynomial needs at least one row.");
}

}  // namespace

PolynomialCUDA::PolynomialCUDA(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, uint32_t coeff_count,
                               int32_t device_id)
    : Polynomial(std::move(rows), flags, moduli_id, coeff_count), device_id_(device_id) {
    try {
        require_rows(rows_);
        device_rows_ = cuda_malloc<int64_t*>(rows_.size());
        cuda_memcpy_to_device(rows_.data(), device_rows_, rows_.size());
    } catch (...) {
        // A constructor that throws never reaches its own destructor, yet the base destructors
        // still run. Freeing here returns the block the caller handed over and empties rows_
        // before the host part can see device addresses.
        release_memory();
        throw;
    }
}

PolynomialCUDA::PolynomialCUDA(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, uint32_t coeff_count,
                               std::shared_ptr<CudaDevice> device)
    : Polynomial(std::move(rows), flags, moduli_id, coeff_count), device_(std::move(device)) {
    try {
        require_rows(rows_);
        if (device_ == nullptr) throw std::invalid_argument("A device polynomial needs a CUDA device.");
        device_rows_ = device_->allocate<int64_t*>(rows_.size());
        device_->copy_to_device(rows_.data(), device_rows_, rows_.size());
    } catch (...) {
        release_memory();
        throw;
    }
}

std::unique_ptr<PolynomialCUDA> PolynomialCUDA::allocate(uint8_t row_count, uint32_t coeff_count, DataFlags flags,
                                                         uint16_t moduli_id, int32_t device_id) {
    // The row count is checked before anything is allocated, because a block with no rows could
    // not be found again through rows_[0].
    require_rows(std::vector<int64_t*>(row_count));
    // Widening row_count first makes the product 64-bit; in 32 bits, 64 rows of 2^26 words would
    // wrap to 0.
    int64_t* block = cuda_malloc<int64_t>(size_t{row_count} * coeff_count);
    return std::make_unique<PolynomialCUDA>(block_rows(block, row_count, coeff_count), flags, moduli_id, coeff_count,
                                            device_id);
}

std::unique_ptr<PolynomialCUDA> PolynomialCUDA::allocate(uint8_t row_count, uint32_t coeff_count, DataFlags flags,
                                                         uint16_t moduli_id, std::shared_ptr<CudaDevice> device) {
    require_rows(std::vector<int64_t*>(row_count));
    if (device == nullptr) throw std::invalid_argument("A device polynomial needs a CUDA device.");
    int64_t* block = device->allocate<int64_t>(size_t{row_count} * coeff_count);
    return std::make_unique<PolynomialCUDA>(block_rows(block, row_count, coeff_count), flags, moduli_id, coeff_count,
                                            std::move(device));
}

PolynomialCUDA::~PolynomialCUDA() { release_memory(); }

// Only rows_[0] is freed, since the other rows are addresses inside the same block. Each free has
// its own handler, so a failure on the block does not keep the row table from being freed. The
// fields are reset at the end, which makes a second call do nothing.
void PolynomialCUDA::release_memory() noexcept {
    int64_t* block = rows_.empty() ? nullptr : rows_[0];
    if (device_ != nullptr) {
        try {
            if (block != nullptr) device_->free(block);
        } catch (...) {}
        try {
            if (device_rows_ != nullptr) device_->free(device_rows_);
        } catch (...) {}
    } else if (block != nullptr || device_rows_ != nullptr) {
        try {
            // Without a held device the frees are synchronous and need the owning device current;
            // the guard covers both of them.
            CudaDeviceGuard guard(device_id_);
            try {
                if (block != nullptr) cuda_free(block);
            } catch (...) {}
            if (device_rows_ != nullptr) cuda_free(device_rows_);
        } catch (...) {}
    }
    // The host part must find no device address to give back to the host pool.
    rows_.clear();
    device_.reset();
    device_id_ = 0;
    device_rows_ = nullptr;
}

// The table pointer is borrowed, so the source must outlive the view. With row_offset 2, entry 0
// of the view is entry 2 of the source's table, and device_ stays null.
PolynomialViewCUDA::PolynomialViewCUDA(PolynomialCUDA* source, int moduli_id, int row_offset)
    : PolynomialView(source, moduli_id, row_offset), device_rows_(source->device_row_slot(row_offset)) {}

PolynomialViewCUDA::PolynomialViewCUDA(PolynomialCUDA* source, int moduli_id, const std::vector<int32_t>& indices,
                                       std::shared_ptr<CudaDevice> device)
    : PolynomialView(source, moduli_id, indices) {
    if (indices.empty()) throw std::invalid_argument("An indexed device view needs at least one row index.");
    bool consecutive = true;
    // A single index never enters the loop and counts as consecutive.
    for (size_t j = 1; j < indices.size(); ++j) consecutive = consecutive && indices[j] == indices[j - 1] + 1;
    // Indices 2, 3, 4 can use the source's table from entry 2 on; 0, 2 or 3, 2 match no run of it
    // and need a table of their own.
    if (consecutive) {
        device_rows_ = source->device_row_slot(indices[0]);
        return;
    }
    if (device == nullptr) throw std::invalid_argument("An indexed device view needs a CUDA device.");
    int64_t** table = device->allocate<int64_t*>(rows_.size());
    try {
        device->copy_to_device(rows_.data(), table, rows_.size());
    } catch (...) {
        // An error from this free is dropped so that the caller receives the one from the copy.
        try {
            device->free(table);
        } catch (...) {}
        throw;
    }
    device_rows_ = table;
    // Set last, because a non-null device_ is what tells the destructor that the table belongs to
    // the view.
    device_ = std::move(device);
}

// The view keeps its own reference to the device, so it can still free its table when the source
// deletes its cached views after letting go of its own device.
PolynomialViewCUDA::~PolynomialViewCUDA() {
    if (device_ == nullptr) return;
    try {
        device_->free(const_cast<int64_t**>(device_rows_));
    } catch (...) {}
}

// contiguous_ is assigned only after allocate has returned, so a failed allocation leaves no
// device address for the host destructor.
DoublePolynomialCUDA::DoublePolynomialCUDA(uint32_t coeff_count, std::shared_ptr<CudaDevice> device)
    : DoublePolynomial(coeff_count, NoStorage{}), device_(std::move(device)) {
    if (device_ == nullptr) throw std::invalid_argument("A device polynomial needs a CUDA device.");
    contiguous_ = device_->allocate<double>(coeff_count);
}

DoublePolynomialCUDA::~DoublePolynomialCUDA() {
    try {
        if (contiguous_ != nullptr) device_->free(contiguous_);
    } catch (...) {}
    contiguous_ = nullptr;  // nothing left for the host part to give back
    device_.reset();
}

ComplexDoublePolynomialCUDA::ComplexDoublePolynomialCUDA(uint32_t coeff_count, std::shared_ptr<CudaDevice> device)
    : ComplexDoublePolynomial(coeff_count, NoStorage{}), device_(std::move(device)) {
    if (device_ == nullptr) throw std::invalid_argument("A device polynomial needs a CUDA device.");
    contiguous_ = device_->allocate<std::complex<double>>(coeff_count);
}

ComplexDoublePolynomialCUDA::~ComplexDoublePolynomialCUDA() {
    try {
        if (contiguous_ != nullptr) device_->free(contiguous_);
    } catch (...) {}
    contiguous_ = nullptr;
    device_.reset();
}

}  // namespace ostrel::fhe
