/*
 * Checks, deletes, lists and measures the rotation contexts of a composite key. Mapping comes
 * first and only copies pointers, so a refused list still belongs to the caller. The other
 * functions then walk the accepted map and dereference both pointers without testing them, relying
 * on that check.
 */
#include "ostrel/data/rotation_context.h"

#include <stdexcept>
#include <string>

namespace ostrel::fhe {

RotationContextMap map_rotation_contexts(const std::vector<RotationContext>& contexts, const char* owner,
                                         std::unordered_set<const void*>& owned) {
    // The key deletes every part once and looks contexts up by delta: a missing part, a part
    // held twice (or already owned by a fixed rotation key) or two contexts of one delta
    // cannot work.
    auto refuse = [owner](const char* what) {
        // This always throws, so the code after a refused check never runs with a null part.
        throw std::invalid_argument(std::string("The rotation contexts of ") + owner + " " + what);
    };
    RotationContextMap map;
    for (const RotationContext& context : contexts) {
        if (context.key == nullptr || context.permutation == nullptr) refuse("cannot hold a null part.");
        const void* parts[] = {context.key, context.key->key(), context.key->index_map(), context.key->sign_map(),
                               context.permutation};
        // The set is shared with the caller, so a part is also refused if it was entered before
        // this call. Addresses inserted before a refusal stay in the set.
        for (const void* part : parts)
            if (!owned.insert(part).second) refuse("cannot share a part.");
        // emplace keeps the existing entry when the delta is already present, and its false result
        // exposes the duplicate.
        if (!map.emplace(context.key->delta(), context).second) refuse("must have distinct deltas.");
    }
    return map;
}

void delete_rotation_contexts(RotationContextMap& contexts) noexcept {
    for (auto& [delta, context] : contexts) {
        delete context.key;
        delete context.permutation;
    }
    contexts.clear();
}

void append_rotation_context_children(const RotationContextMap& contexts, std::vector<CudaData*>& out) {
    for (const auto& [delta, context] : contexts) {
        out.push_back(context.key);
        out.push_back(context.permutation);
    }
}

int64_t rotation_contexts_nbytes(const RotationContextMap& contexts) {
    int64_t total = 0;
    for (const auto& [delta, context] : contexts) total += context.key->nbytes() + context.permutation->nbytes() + 24;
    return total;
}

int64_t rotation_contexts_serialized_nbytes(const RotationContextMap& contexts) {
    int64_t total = 0;
    // A key that serializes to 1014 bytes adds 1000 here; permutation tables add nothing.
    for (const auto& [delta, context] : contexts) total += context.key->serialized_nbytes() - 14;
    return total;
}

}  // namespace ostrel::fhe
