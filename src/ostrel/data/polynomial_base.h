// The element-typed interface through which jobs, kernels, serializers and engines reach the rows
// of any polynomial (host or device, residues, doubles or complex values), and its storage base.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/data_flags.h"

namespace ostrel::fhe {

class Polynomial;

// Interface of the double and complex polynomials. Objects are never destroyed through it.
template <class T>
class PolynomialBaseInterface {
public:
    // Identity of the polynomial's storage: its contiguous block, else its first row.
    virtual T* data() const = 0;
    virtual DataFlags flags() const = 0;
    virtual uint16_t moduli_id() const = 0;
    virtual uint8_t row_count() const = 0;
    virtual uint32_t coeff_count() const = 0;
    // Row i (host or device address); no bounds check.
    virtual T* row(size_t i) const = 0;
    // Address of entry i of the host row-pointer list, or null where there is none.
    virtual T* const* row_slot(size_t i) const = 0;
    // Address of entry i of the device copy of the row-pointer list, or null on the host.
    virtual T* const* device_row_slot(size_t i) const = 0;

protected:
    ~PolynomialBaseInterface() = default;
};

// Residue polynomials also answer the polynomial that owns their rows.
template <>
class PolynomialBaseInterface<int64_t> {
public:
    virtual int64_t* data() const = 0;
    // The Polynomial owning the rows: itself for a polynomial, the source for a view.
    virtual Polynomial* base() = 0;
    virtual DataFlags flags() const = 0;
    virtual uint16_t moduli_id() const = 0;
    virtual uint8_t row_count() const = 0;
    virtual uint32_t coeff_count() const = 0;
    virtual int64_t* row(size_t i) const = 0;
    virtual int64_t* const* row_slot(size_t i) const = 0;
    virtual int64_t* const* device_row_slot(size_t i) const = 0;

    // A residue polynomial handed over as a temporary is deleted through this interface, with the
    // destructor of its own class (a release job holds it only as such).
    virtual ~PolynomialBaseInterface() = default;
};

// Storage of a polynomial: either one contiguous block of row_count x N values (double and
// complex polynomials) or one array of N values per row (residue polynomials). Host storage
// comes from the process HostBufferPool and returns to it; device subclasses release their own
// memory and clear these fields before this destructor runs.
template <class T>
class PolynomialBase : public PolynomialBaseInterface<T> {
public:
    PolynomialBase(const PolynomialBase&) = delete;
    PolynomialBase& operator=(const PolynomialBase&) = delete;

    T* data() const override { return contiguous_ != nullptr ? contiguous_ : (rows_.empty() ? nullptr : rows_[0]); }
    DataFlags flags() const override { return flags_; }
    uint16_t moduli_id() const override { return moduli_id_; }
    uint8_t row_count() const override { return row_count_; }
    uint32_t coeff_count() const override { return coeff_count_; }
    // A contiguous polynomial keeps no row list; its row i starts at value i x N of the block.
    T* row(size_t i) const override { return contiguous_ != nullptr ? contiguous_ + i * coeff_count_ : rows_[i]; }
    T* const* row_slot(size_t) const override { return nullptr; }
    T* const* device_row_slot(size_t) const override { return nullptr; }

    const std::vector<T*>& rows() const { return rows_; }
    void set_flags(DataFlags flags) { flags_ = flags; }

protected:
    PolynomialBase(DataFlags flags, uint16_t moduli_id, uint8_t row_count, uint32_t coeff_count)
        : flags_(flags), moduli_id_(moduli_id), row_count_(row_count), coeff_count_(coeff_count) {}

    ~PolynomialBase() {
        pool_release(contiguous_, size_t{row_count_} * coeff_count_);
        for (T* r : rows_) pool_release(r, coeff_count_);
    }

    T* contiguous_ = nullptr;
    std::vector<T*> rows_;
    DataFlags flags_;
    uint16_t moduli_id_;
    uint8_t row_count_;
    uint32_t coeff_count_;
};

}  // namespace ostrel::fhe
