// Data: the polynomial container at the base of every CKKS key and text made of polynomials. It
// records the object's kind, the form of its polynomials and the parameter set and basis they
// belong to, and owns them in a host list and a device list, of which the settled locations use
// one (both are filled while a stream-ordered copy is in flight).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/data_interface.h"
#include "ostrel/data/data_type.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/params/basis_rows.h"

namespace ostrel::fhe {

class PolynomialCUDA;

// The scalar fields every construction form takes after the kind.
struct DataFields {
    DataFlags flags = 0;
    SchemePreset scheme_preset{};
    uint8_t log_slot_count = 0;
    uint8_t log_coeff_count = 0;
    uint8_t special_prime_count = 0;
    uint16_t moduli_id = 0;
    uint8_t level = 0;
    uint8_t row_count = 0;    // rows of every polynomial
    int32_t coeff_count = 0;  // N, words of every row

    bool operator==(const DataFields&) const = default;
};

class Data : public virtual DataInterface, public virtual CudaData {
public:
    // Over given host polynomials, which the object takes over. Each must be non-null with
    // row_count rows of N words; otherwise std::invalid_argument, and nothing is taken over.
    Data(DataType type, const DataFields& fields, const std::vector<Polynomial*>& polynomials);
    // polynomial_count fresh host polynomials, contents unset.
    Data(DataType type, const DataFields& fields, int polynomial_count);
    // polynomial_count fresh polynomials in device memory, each one synchronous allocation on
    // device_id; the object is then on that device. Contents unset.
    Data(DataType type, const DataFields& fields, int polynomial_count, int32_t device_id);
    // The same through a CudaDevice: allocated on its stream, each polynomial holding the device.
    Data(DataType type, const DataFields& fields, int polynomial_count, std::shared_ptr<CudaDevice> device);
    // Deletes every host and every device polynomial. Never throws.
    virtual ~Data();

    DataFlags flags() const override { return fields_.flags; }
    SchemePreset scheme_preset() const override { return fields_.scheme_preset; }
    uint8_t log_slot_count() const override { return fields_.log_slot_count; }
    uint8_t log_coeff_count() const override { return fields_.log_coeff_count; }
    uint8_t special_prime_count() const override { return fields_.special_prime_count; }
    uint16_t moduli_id() const override { return fields_.moduli_id; }
    uint8_t level() const override { return fields_.level; }
    // Polynomials in use: the device list on a device, the host list otherwise.
    int polynomial_count() const override;

    // Moves between host and device memory. A move that fails leaves the object where it was,
    // with the previously current device current.
    void to_cpu() override;
    void to_cuda(int32_t device_id) override;
    void to_cpu_async(std::shared_ptr<CudaDevice> device) override;
    void to_cuda_async(std::shared_ptr<CudaDevice> device) override;
    std::vector<CudaData*> children() override { return {}; }
    void mark_on_device(int32_t device_id) override;
    void mark_on_host() override;

    // 104 + the sum over both lists of (polynomial nbytes + 8).
    virtual int64_t nbytes() const;
    // 34 + 8 x row_count x N x polynomial_count: the length of the object's serialized form.
    virtual int64_t serialized_nbytes() const;

    DataType type() const { return type_; }
    uint8_t row_count() const { return fields_.row_count; }
    int32_t coeff_count() const { return fields_.coeff_count; }
    const DataFields& fields() const { return fields_; }

    // The i-th polynomial in use (device list on a device, host list otherwise); no bounds check.
    PolynomialBaseInterface<int64_t>* polynomial(size_t i) const;
    int64_t* polynomial_row(size_t i, size_t j) const;
    const std::vector<Polynomial*>& host_polynomials() const { return host_polynomials_; }
    const std::vector<PolynomialCUDA*>& device_polynomials() const { return device_polynomials_; }

    // Sets the object's flag word and that of every host polynomial; device polynomials and
    // cached views keep theirs.
    void set_flags(DataFlags flags);

protected:
    void cancel_async_move(const LocationState& before) noexcept override;

private:
    DataType type_;
    DataFields fields_;
    std::vector<Polynomial*> host_polynomials_;
    std::vector<PolynomialCUDA*> device_polynomials_;
};

// The streams that hold the device memory of the object's data, each once: every device polynomial made on a
// stream keeps that stream's CudaDevice (its maker's, or the one a move carried it on). Work that writes
// the memory was queued there, so whatever reads it on another stream waits for these first.
std::vector<const CudaDevice*> streams_holding(CudaData& object);
// Refuses, with the error of work a fork cut short, an object any of whose device memory a fork left
// unmade: it was allocated behind stream work that another thread of the parent was running at the fork.
void refuse_if_lost_at_fork(CudaData& object);

// Index of the polynomial of a key-switching key that holds component (0 or 1) of the digit
// described by `partition`: the polynomials are stored as one pair per digit.
inline int key_part_index(const ModuliPartition& partition, int component) {
    return component + 2 * partition.partition_index;
}

}  // namespace ostrel::fhe
