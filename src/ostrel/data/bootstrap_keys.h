// The keys of the three bootstrap variants, BootstrapKey, LossyBootstrapKey and MergeBootstrapKey:
// a rotation context for every rotation amount the variant performs, the stage matrices of its
// CoeffToSlot and SlotToCoeff transforms, and a SmallBootstrapKey, all owned. The three have the
// same parts and differ only in how their stage matrices are built and which bootstraps take them.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/rotation_context.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

using StageMatrices = std::vector<EncodedMatrix<UnitPlaintext>*>;

class BootstrapKeyParts : public CudaData {
public:
    BootstrapKeyParts(const BootstrapKeyParts&) = delete;
    BootstrapKeyParts& operator=(const BootstrapKeyParts&) = delete;

    int32_t stage_count() const { return stage_count_; }
    // 0 for "medium", 1 for "large".
    int32_t size() const { return size_; }
    const RotationContextMap& rotation_contexts() const { return rotation_contexts_; }
    const StageMatrices& coeff_to_slot_matrices() const { return coeff_to_slot_matrices_; }
    const StageMatrices& slot_to_coeff_matrices() const { return slot_to_coeff_matrices_; }
    SmallBootstrapKey* small_bootstrap_key() const { return small_bootstrap_key_; }

    // Every context's key then its table (ascending delta), the CoeffToSlot matrices, the
    // SlotToCoeff matrices, the small key.
    std::vector<CudaData*> children() override;
    // 144 + per context (nbytes(key) + nbytes(table) + 24) + per matrix (nbytes + 8) + nbytes(small key).
    int64_t nbytes() const;
    // One container header, the two extra ints (stage count, size), every context's
    // fixed-rotation-key item and the small key's two items; the stage matrices are not stored.
    int64_t serialized_nbytes() const;

protected:
    // Takes over the contexts' keys and tables (the list stays with the caller), both matrix lists
    // (left empty) and the small key. A null part, a part held twice, two contexts of one delta,
    // or parts split between the host and a device (or between devices) is std::invalid_argument,
    // and nothing is taken over. Parts on a device put the whole key there, in flight while a part
    // still is. `kind` names the key in messages ("bootstrap key").
    BootstrapKeyParts(const char* kind, int32_t stage_count, int32_t size, const std::vector<RotationContext>& contexts,
                      StageMatrices&& coeff_to_slot_matrices, StageMatrices&& slot_to_coeff_matrices,
                      SmallBootstrapKey* small_bootstrap_key);
    // Deletes every context's key and table, every stage matrix, then the small key.
    ~BootstrapKeyParts();

private:
    int32_t stage_count_;
    int32_t size_;
    RotationContextMap rotation_contexts_;
    StageMatrices coeff_to_slot_matrices_;
    StageMatrices slot_to_coeff_matrices_;
    SmallBootstrapKey* small_bootstrap_key_;
};

class BootstrapKey final : public BootstrapKeyParts {
public:
    BootstrapKey(int32_t stage_count, int32_t size, const std::vector<RotationContext>& contexts,
                 StageMatrices&& coeff_to_slot_matrices, StageMatrices&& slot_to_coeff_matrices,
                 SmallBootstrapKey* small_bootstrap_key)
        : BootstrapKeyParts("a bootstrap key", stage_count, size, contexts, std::move(coeff_to_slot_matrices),
                            std::move(slot_to_coeff_matrices), small_bootstrap_key) {}
    ~BootstrapKey() = default;
};

class LossyBootstrapKey final : public BootstrapKeyParts {
public:
    LossyBootstrapKey(int32_t stage_count, int32_t size, const std::vector<RotationContext>& contexts,
                      StageMatrices&& coeff_to_slot_matrices, StageMatrices&& slot_to_coeff_matrices,
                      SmallBootstrapKey* small_bootstrap_key)
        : BootstrapKeyParts("a lossy bootstrap key", stage_count, size, contexts, std::move(coeff_to_slot_matrices),
                            std::move(slot_to_coeff_matrices), small_bootstrap_key) {}
    ~LossyBootstrapKey() = default;
};

class MergeBootstrapKey final : public BootstrapKeyParts {
public:
    MergeBootstrapKey(int32_t stage_count, int32_t size, const std::vector<RotationContext>& contexts,
                      StageMatrices&& coeff_to_slot_matrices, StageMatrices&& slot_to_coeff_matrices,
                      SmallBootstrapKey* small_bootstrap_key)
        : BootstrapKeyParts("a merge bootstrap key", stage_count, size, contexts, std::move(coeff_to_slot_matrices),
                            std::move(slot_to_coeff_matrices), small_bootstrap_key) {}
    ~MergeBootstrapKey() = default;
};

}  // namespace ostrel::fhe
