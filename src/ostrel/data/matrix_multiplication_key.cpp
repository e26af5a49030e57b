#include "ostrel/data/matrix_multiplication_key.h"

#include <stdexcept>
#include <unordered_set>

namespace ostrel::fhe {

MatrixMultiplicationKey::MatrixMultiplicationKey(const std::vector<RotationContext>& contexts) {
    // The level comes from the smallest delta, and marking relabels every part: an empty list,
    // or parts in different places, cannot work.
    if (contexts.empty())
        throw std::invalid_argument("A matrix multiplication key needs at least one rotation context.");
    std::unordered_set<const void*> owned;
    RotationContextMap map = map_rotation_contexts(contexts, "a matrix multiplication key", owned);
    const FixedRotationKey& first = *map.begin()->second.key;
    for (const auto& [delta, context] : map)
        for (const CudaData* part :
             {static_cast<const CudaData*>(context.key), static_cast<const CudaData*>(context.permutation)})
            if (part->location() != first.location() || part->device_id() != first.device_id())
                throw std::invalid_argument("The parts of a matrix multiplication key must all be in one location.");
    rotation_contexts_ = std::move(map);
    level_ = first.level();
    if (first.location() == DataLocation::device) mark_on_device(first.device_id());
}

MatrixMultiplicationKey::~MatrixMultiplicationKey() { delete_rotation_contexts(rotation_contexts_); }

std::vector<CudaData*> MatrixMultiplicationKey::children() {
    std::vector<CudaData*> out;
    out.reserve(2 * rotation_contexts_.size());
    append_rotation_context_children(rotation_contexts_, out);
    return out;
}

}  // namespace ostrel::fhe
