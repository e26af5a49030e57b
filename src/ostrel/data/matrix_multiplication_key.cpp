#include "ostrel/data/matrix_multiplication_key.h"

#include <stdexcept>
#include <unordered_set>

namespace ostrel::fhe {

MatrixMultiplicationKey::MatrixMultiplicationKey(const std::vector<RotationContext>& contexts) {
    // The level comes from the smallest delta, and the key lives where its parts do: an empty list,
    // or parts split between the host and a device, cannot work.
    if (contexts.empty())
        throw std::invalid_argument("A matrix multiplication key needs at least one rotation context.");
    std::unordered_set<const void*> owned;
    RotationContextMap map = map_rotation_contexts(contexts, "a matrix multiplication key", owned);
    rotation_contexts_ = std::move(map);
    level_ = rotation_contexts_.begin()->second.key->level();
    if (!take_location_of_parts()) {
        rotation_contexts_.clear();  // nothing was taken over
        throw std::invalid_argument("The parts of a matrix multiplication key must all be in one location.");
    }
}

MatrixMultiplicationKey::~MatrixMultiplicationKey() { delete_rotation_contexts(rotation_contexts_); }

std::vector<CudaData*> MatrixMultiplicationKey::children() {
    std::vector<CudaData*> out;
    out.reserve(2 * rotation_contexts_.size());
    append_rotation_context_children(rotation_contexts_, out);
    return out;
}

}  // namespace ostrel::fhe
