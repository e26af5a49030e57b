// RotationContext: a fixed rotation key with the permutation table of the same rotation amount,
// so that a rotation through a composite key needs no further table; and the handling that the
// composite keys share for their maps of contexts by delta.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/cuda_data.h"
#include "ostrel/data/permutation_parameters_2d.h"

namespace ostrel::fhe {

// Plain record of two owning pointers; the composite key that holds it deletes both.
struct RotationContext {
    FixedRotationKey* key = nullptr;
    PermutationParameters2D* permutation = nullptr;
};

// Contexts by their key's delta, ascending.
using RotationContextMap = std::map<int32_t, RotationContext>;

// Enters every context under its key's delta, taking nothing over. A null key or table, a delta
// met twice, or an object that also appears elsewhere in the key being built (`owned` collects
// the addresses of every object the key will delete, including the parts the fixed rotation
// keys own) is std::invalid_argument; `owner` names the key in the message ("a bootstrap key").
RotationContextMap map_rotation_contexts(const std::vector<RotationContext>& contexts, const char* owner,
                                         std::unordered_set<const void*>& owned);

// Deletes every context's key and table, ascending by delta.
void delete_rotation_contexts(RotationContextMap& contexts) noexcept;

// Every context's key, then its table, ascending by delta.
void append_rotation_context_children(const RotationContextMap& contexts, std::vector<CudaData*>& out);

// The sum over the contexts of nbytes(key) + nbytes(table) + 24.
int64_t rotation_contexts_nbytes(const RotationContextMap& contexts);

// The sum over the contexts of the key's serialized size less its fixed header (14 bytes): the
// contexts' share of their owner's serialized form.
int64_t rotation_contexts_serialized_nbytes(const RotationContextMap& contexts);

}  // namespace ostrel::fhe
