// CKKSPartitionParameters2D: the constants of the exact extension of one key-switching digit to the
// whole key basis: Garner's inverses and running products for the digit's mixed-radix form, and the
// products of the digit's primes modulo every row of the key basis, with a device copy once the
// context has one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/params/basis_rows.h"

namespace ostrel::fhe {

class CKKSContext;
class CudaDevice;

// For a digit of d rows with primes q_0 .. q_(d-1) (row order) in a basis of n rows (special primes
// included), with W_j = q_0 ... q_(j-1):
//   inverses[j - 1]         = W_j^-1 mod q_j                                  (j = 1 .. d - 1)
//   next_products[j - 1][k] = W_j mod q_(j + 1 + k)                           (j = 1 .. d - 2)
//   basis_products[j - 1][p] = W_j R^2 mod p for every row p of the basis     (j = 1 .. d - 1)
// Montgomery form (times R = 2^62) for odd moduli, plain for power-of-two moduli (basis products of a
// power-of-two p are W_j mod p).
class CKKSPartitionParameters2D {
public:
    // Builds the constants of `digit` from the context's host tables; uploads them when the context
    // has a device copy.
    CKKSPartitionParameters2D(const CKKSContext& context, const ModuliPartition& digit);
    CKKSPartitionParameters2D(CKKSPartitionParameters2D&& other) noexcept;
    CKKSPartitionParameters2D& operator=(CKKSPartitionParameters2D&& other) noexcept;
    CKKSPartitionParameters2D(const CKKSPartitionParameters2D&) = delete;
    CKKSPartitionParameters2D& operator=(const CKKSPartitionParameters2D&) = delete;
    // Frees the device copies (stream-ordered). Never throws.
    ~CKKSPartitionParameters2D();

    // Entry j of inverses, the start of vector j of next_products or of basis_products; the device
    // copy when `device`.
    const uint64_t* inverses(int32_t j, bool device) const;
    const uint64_t* next_products(int32_t j, bool device) const;
    const uint64_t* basis_products(int32_t j, bool device) const;

    int64_t count() const { return count_; }  // d - 1
    const std::vector<int32_t>& next_sizes() const { return next_sizes_; }
    const std::vector<int32_t>& basis_sizes() const { return basis_sizes_; }

    // Copies the three tables to `device` (inverses only when d > 1).
    void to_device(std::shared_ptr<CudaDevice> device);
    void free_device_tables() noexcept;

private:
    std::vector<uint64_t> inverses_;
    std::vector<std::vector<uint64_t>> next_products_;
    std::vector<std::vector<uint64_t>> basis_products_;
    int64_t count_ = 0;
    std::vector<int32_t> next_sizes_;
    std::vector<int32_t> basis_sizes_;
    // Device part.
    std::shared_ptr<CudaDevice> device_;
    std::unique_ptr<uint64_t*> device_inverses_;
    std::vector<uint64_t*> device_next_products_;
    std::vector<uint64_t*> device_basis_products_;
};

// Frees every element's device tables and host vectors, then the vector itself.
void destroy_partition_parameters(std::vector<CKKSPartitionParameters2D>* parameters) noexcept;

}  // namespace ostrel::fhe
