// MatrixMultiplicationKey: the rotation contexts of a plain-matrix product with a ciphertext, one
// per rotation amount of its baby and giant steps, owned.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/rotation_context.h"

namespace ostrel::fhe {

class MatrixMultiplicationKey final : public CudaData {
public:
    // Takes the contexts' keys and tables over (the list itself stays with the caller). The list
    // must be non-empty, hold no null part, no part twice and no delta twice, and the parts must
    // be all on the host or all bound for one device; otherwise std::invalid_argument and nothing
    // is taken over. The level is that of the smallest-delta key. Parts on a device put the whole
    // key there, in flight while a part still is.
    explicit MatrixMultiplicationKey(const std::vector<RotationContext>& contexts);
    MatrixMultiplicationKey(const MatrixMultiplicationKey&) = delete;
    MatrixMultiplicationKey& operator=(const MatrixMultiplicationKey&) = delete;
    // Deletes every context's key and table.
    ~MatrixMultiplicationKey();

    int32_t level() const { return level_; }
    const RotationContextMap& rotation_contexts() const { return rotation_contexts_; }

    // Every context's key, then its table, ascending by delta.
    std::vector<CudaData*> children() override;
    int64_t nbytes() const { return 88 + rotation_contexts_nbytes(rotation_contexts_); }
    // One container header plus every context's fixed-rotation-key item.
    int64_t serialized_nbytes() const { return 14 + rotation_contexts_serialized_nbytes(rotation_contexts_); }

private:
    int32_t level_ = 0;
    RotationContextMap rotation_contexts_;
};

}  // namespace ostrel::fhe
