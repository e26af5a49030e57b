// The key-switching digit tables of the GL engine: PartitionParameters4D, the mixed-radix (Garner)
// constants that convert one digit from its own primes to the whole key basis, and PartitionCache4D,
// which memoises the digits and their tables per pair of moduli ids.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ostrel/params/basis_rows.h"

namespace ostrel::fhe {

class CudaDevice;
class MorvoContext;

// For a digit of positions i_0 < ... < i_(c-1) of the basis of moduli id m, with W_k = q_(i_0) ...
// q_(i_(k-1)):
// - digit inverses, c - 1 entries: entry k - 1 = Montgomery form of W_k^-1 mod q_(i_k);
// - partial products, c - 2 rows: row k - 1 = [Montgomery form of W_k mod q_(i_t), t = k + 1 .. c - 1];
// - basis products, c - 1 rows: row k - 1 = [W_k mod q_j x (R^2 mod q_j) mod q_j for every prime of the
//   basis of m with its special primes].
class PartitionParameters4D {
public:
    PartitionParameters4D(const MorvoContext& context, const ModuliPartition& digit);
    PartitionParameters4D(const PartitionParameters4D&) = delete;
    PartitionParameters4D& operator=(const PartitionParameters4D&) = delete;
    // Takes every table and device pointer over, leaving the source empty.
    PartitionParameters4D(PartitionParameters4D&& other) noexcept;
    PartitionParameters4D& operator=(PartitionParameters4D&& other) noexcept;
    ~PartitionParameters4D();

    const uint64_t* digit_inverses(int64_t k, bool on_device) const;
    const uint64_t* partial_products(int64_t k, bool on_device) const;
    const uint64_t* basis_products(int64_t k, bool on_device) const;

    const std::vector<uint64_t>& host_digit_inverses() const { return digit_inverses_; }
    const std::vector<std::vector<uint64_t>>& host_partial_products() const { return partial_products_; }
    const std::vector<std::vector<uint64_t>>& host_basis_products() const { return basis_products_; }

    // Copies every table onto the device's stream; a failed upload frees what it made. A second upload
    // frees the first copy before it.
    void to_device(std::shared_ptr<CudaDevice> device);
    void free_device_tables() noexcept;

private:
    std::vector<uint64_t> digit_inverses_;
    std::vector<std::vector<uint64_t>> partial_products_;
    std::vector<std::vector<uint64_t>> basis_products_;
    std::shared_ptr<CudaDevice> device_;
    uint64_t* device_digit_inverses_ = nullptr;
    std::vector<uint64_t*> device_partial_products_;
    std::vector<uint64_t*> device_basis_products_;
};

class PartitionCache4D {
public:
    explicit PartitionCache4D(const MorvoContext& context);
    PartitionCache4D(const PartitionCache4D&) = delete;
    PartitionCache4D& operator=(const PartitionCache4D&) = delete;
    ~PartitionCache4D() { clear(); }

    // The digits of moduli id m against a key at km, computed on the first request; the reference
    // stays valid while the cache lives (until clear).
    const std::vector<ModuliPartition>& partitions(int32_t moduli_id, int32_t key_moduli_id);
    // The digit tables of the same pair, uploaded to the context's device when the context has device
    // tables. Nothing is inserted when building or uploading fails.
    const std::vector<PartitionParameters4D>& partition_parameters(int32_t moduli_id, int32_t key_moduli_id);
    // Frees every cached record (device copies first) and empties both maps.
    void clear() noexcept;

    size_t cached_parameter_count() const { return tables_.size(); }

private:
    static uint64_t key(int32_t moduli_id, int32_t key_moduli_id) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(moduli_id)) << 32) | static_cast<uint32_t>(key_moduli_id);
    }

    const MorvoContext& context_;
    std::unordered_map<uint64_t, std::vector<ModuliPartition>> partitions_;
    std::unordered_map<uint64_t, std::unique_ptr<std::vector<PartitionParameters4D>>> tables_;
};

}  // namespace ostrel::fhe
