// DecodeParameters4D: the Chinese-remainder reconstruction tables of one run of chain primes
// q_0 .. q_(n-1): Q = prod q_i, Q / 2, the coefficients c_i = (Q / q_i) x ((Q / q_i)^-1 mod q_i), and
// Q' = -Q^-1 mod R; with an optional stream-ordered device copy of the wide tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

class CudaDevice;

class DecodeParameters4D {
public:
    using Cell = WideUInt::Cell;

    // primes and q_primes of equal length n >= 1; R the Montgomery radix.
    DecodeParameters4D(const std::vector<uint64_t>& primes, const std::vector<uint64_t>& q_primes, uint64_t R);
    DecodeParameters4D(const DecodeParameters4D&) = delete;
    DecodeParameters4D& operator=(const DecodeParameters4D&) = delete;
    // Frees the device copies on their stream. Never throws.
    ~DecodeParameters4D();

    const WideUInt& product() const { return product_; }
    const WideUInt& half_product() const { return half_; }
    const WideUInt& extended_product() const { return extended_; }  // empty: every GL prime is odd
    const std::vector<WideUInt>& coefficients() const { return coefficients_; }
    uint64_t product_q_prime() const { return product_q_prime_; }

    // Uploads Q, Q / 2, the extended product (when not empty), every coefficient (a null entry for an
    // empty one), the pointer array and the limb counts onto the device's stream. A failed upload frees
    // what it made. A second upload frees the first copy before it.
    void to_device(std::shared_ptr<CudaDevice> device);
    void free_device_tables();

    const Cell* device_product() const { return device_product_; }
    const Cell* device_half_product() const { return device_half_; }
    const Cell* const* device_coefficients() const { return device_coefficient_table_; }
    const int32_t* device_coefficient_lengths() const { return device_lengths_; }

private:
    WideUInt product_;
    WideUInt half_;
    WideUInt extended_;
    std::vector<WideUInt> coefficients_;
    uint64_t product_q_prime_ = 0;

    std::shared_ptr<CudaDevice> device_;
    Cell* device_product_ = nullptr;
    Cell* device_half_ = nullptr;
    Cell* device_extended_ = nullptr;
    std::vector<Cell*> device_coefficients_;
    Cell** device_coefficient_table_ = nullptr;
    int32_t* device_lengths_ = nullptr;
};

}  // namespace ostrel::fhe
