/*
 * Answers both lookups from maps keyed by the packed basis pair, computing an entry on its first
 * request. A miss for the parameters goes through partition_indices, so it fills the digit map as
 * well.
 */
#include "ostrel/ckks/core/partition_cache.h"

#include "ostrel/ckks/core/ckks_context.h"

namespace ostrel::fhe {

PartitionCache::PartitionCache(const CKKSContext& context) : partitions_(1), parameters_(1), context_(&context) {
    partitions_.max_load_factor(1.0f);
    parameters_.max_load_factor(1.0f);
}

const std::vector<ModuliPartition>& PartitionCache::partition_indices(int32_t basis, int32_t key_basis) {
    const uint64_t entry = key(basis, key_basis);
    auto it = partitions_.find(entry);
    if (it == partitions_.end())
        it = partitions_.emplace(entry, context_->parameters().key_switch_partitions(basis, key_basis)).first;
    // unordered_map keeps references to its elements valid when it rehashes, so later insertions
    // do not disturb this one.
    return it->second;
}

const std::vector<CKKSPartitionParameters2D>* PartitionCache::partition_parameters(int32_t basis, int32_t key_basis) {
    const uint64_t entry = key(basis, key_basis);
    auto it = parameters_.find(entry);
    if (it == parameters_.end()) {
        const std::vector<ModuliPartition> digits = partition_indices(basis, key_basis);
        std::unique_ptr<std::vector<CKKSPartitionParameters2D>, ParametersDeleter> built(
            new std::vector<CKKSPartitionParameters2D>());
        // The records are completed before the entry is inserted, so a constructor that throws
        // leaves no partial entry behind.
        for (const ModuliPartition& digit : digits) built->emplace_back(*context_, digit);
        it = parameters_.emplace(entry, std::move(built)).first;
    }
    return it->second.get();
}

}  // namespace ostrel::fhe
