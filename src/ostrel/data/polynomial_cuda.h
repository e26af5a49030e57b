// Device forms of the polynomials: rows in device memory, reached through the same interface as
// the host forms, plus a device copy of the row-pointer list that kernels index by row. Each
// releases its own device memory, stream-ordered through the CudaDevice it holds, or
// synchronously on its device id when it holds none.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_view.h"

namespace ostrel::fhe {

class CudaDevice;

// All rows lie in one device block of row_count x N words owned by the polynomial, row i at
// word i x N; the block starts at row 0.
class PolynomialCUDA : public Polynomial {
public:
    // Device-id form over the rows of a block made with cuda_malloc on device_id, which the
    // caller has made current. The polynomial owns the block from this call on: if the row
    // table cannot be made, the block is freed and the CUDA error propagates.
    PolynomialCUDA(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, uint32_t coeff_count,
                   int32_t device_id);
    // Stream form over the rows of a block allocated on the device's stream.
    PolynomialCUDA(std::vector<int64_t*> rows, DataFlags flags, uint16_t moduli_id, uint32_t coeff_count,
                   std::shared_ptr<CudaDevice> device);

    // A new block of row_count x N words (contents unset) with its polynomial: synchronously on
    // the current device, which must be device_id, or on the device's stream.
    static std::unique_ptr<PolynomialCUDA> allocate(uint8_t row_count, uint32_t coeff_count, DataFlags flags,
                                                    uint16_t moduli_id, int32_t device_id);
    static std::unique_ptr<PolynomialCUDA> allocate(uint8_t row_count, uint32_t coeff_count, DataFlags flags,
                                                    uint16_t moduli_id, std::shared_ptr<CudaDevice> device);

    // Frees the block and the row table (on the held stream, or on its device with the previous
    // device restored), then deletes the cached views. Never throws.
    ~PolynomialCUDA() override;

    int64_t* const* device_row_slot(size_t i) const override { return device_rows_ + i; }

    const std::shared_ptr<CudaDevice>& device() const { return device_; }
    int32_t device_id() const { return device_id_; }
    // Moves the release of the memory onto `device`'s stream, behind the copies queued there.
    void set_device(std::shared_ptr<CudaDevice> device) { device_ = std::move(device); }

private:
    void release_memory() noexcept;

    std::shared_ptr<CudaDevice> device_;
    int32_t device_id_ = 0;
    int64_t** device_rows_ = nullptr;
};

// A view of some rows of a PolynomialCUDA. Its device row table is either a pointer into the
// source's table (consecutive rows) or a table of its own, made and freed on a stream.
class PolynomialViewCUDA : public PolynomialView {
public:
    // Tail form: rows from row_offset on; the table is the source's from entry row_offset.
    PolynomialViewCUDA(PolynomialCUDA* source, int moduli_id, int row_offset);
    // Indexed form (at least one index). Consecutive indices share the source's table;
    // otherwise the view makes its own table on `device`'s stream.
    PolynomialViewCUDA(PolynomialCUDA* source, int moduli_id, const std::vector<int32_t>& indices,
                       std::shared_ptr<CudaDevice> device);
    // Frees an own table on its stream. Never throws.
    ~PolynomialViewCUDA() override;

    int64_t* const* device_row_slot(size_t i) const override { return device_rows_ + i; }
    bool owns_table() const { return device_ != nullptr; }

private:
    int64_t* const* device_rows_ = nullptr;
    std::shared_ptr<CudaDevice> device_;  // set only when the view owns its table
};

// N doubles in device memory, allocated and freed on the held device's stream.
class DoublePolynomialCUDA : public DoublePolynomial {
public:
    DoublePolynomialCUDA(uint32_t coeff_count, std::shared_ptr<CudaDevice> device);
    ~DoublePolynomialCUDA() override;
    const std::shared_ptr<CudaDevice>& device() const { return device_; }

private:
    std::shared_ptr<CudaDevice> device_;
};

// N complex values in device memory, allocated and freed on the held device's stream.
class ComplexDoublePolynomialCUDA : public ComplexDoublePolynomial {
public:
    ComplexDoublePolynomialCUDA(uint32_t coeff_count, std::shared_ptr<CudaDevice> device);
    ~ComplexDoublePolynomialCUDA() override;
    const std::shared_ptr<CudaDevice>& device() const { return device_; }

private:
    std::shared_ptr<CudaDevice> device_;
};

}  // namespace ostrel::fhe
