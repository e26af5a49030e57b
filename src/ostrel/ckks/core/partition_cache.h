// PartitionCache: the engine core's memo of key-switching digits and of their extension constants,
// per pair (input basis, key basis), built on first use and kept for the engine's life.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ostrel/ckks/core/partition_parameters.h"
#include "ostrel/params/basis_rows.h"

namespace ostrel::fhe {

class CKKSContext;

class PartitionCache {
public:
    explicit PartitionCache(const CKKSContext& context);
    PartitionCache(const PartitionCache&) = delete;
    PartitionCache& operator=(const PartitionCache&) = delete;
    ~PartitionCache() = default;

    // The digits of `basis` for keys at key_basis (CKKSParameters::key_switch_partitions). The reference
    // stays valid for the cache's life.
    const std::vector<ModuliPartition>& partition_indices(int32_t basis, int32_t key_basis);
    // One parameter record per digit of partition_indices(basis, key_basis), in digit order; owned by the
    // cache.
    const std::vector<CKKSPartitionParameters2D>* partition_parameters(int32_t basis, int32_t key_basis);

    size_t partition_entry_count() const { return partitions_.size(); }

private:
    struct ParametersDeleter {
        void operator()(std::vector<CKKSPartitionParameters2D>* p) const noexcept { destroy_partition_parameters(p); }
    };

    static uint64_t key(int32_t basis, int32_t key_basis) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(basis)) << 32) | static_cast<uint32_t>(key_basis);
    }

    std::unordered_map<uint64_t, std::vector<ModuliPartition>> partitions_;
    std::unordered_map<uint64_t, std::unique_ptr<std::vector<CKKSPartitionParameters2D>, ParametersDeleter>>
        parameters_;
    const CKKSContext* context_;
};

}  // namespace ostrel::fhe
