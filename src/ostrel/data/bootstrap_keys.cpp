/*
 * Assembles the parts shared by the bootstrap keys into one owned composite. The constructor
 * validates the parts, moves them into its fields and then settles one common location, undoing
 * the takeover if there is none. After that children() is the list through which the CudaData
 * moves and marks reach the parts, and the size methods add up what those parts report.
 */
#include "ostrel/data/bootstrap_keys.h"

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ostrel::fhe {

BootstrapKeyParts::BootstrapKeyParts(const char* kind, int32_t stage_count, int32_t size,
                                     const std::vector<RotationContext>& contexts,
                                     StageMatrices&& coeff_to_slot_matrices, StageMatrices&& slot_to_coeff_matrices,
                                     SmallBootstrapKey* small_bootstrap_key)
    : stage_count_(stage_count), size_(size), small_bootstrap_key_(small_bootstrap_key) {
    // Every part is deleted once by this key and relabelled when the key is marked: a missing or
    // shared part, or parts split between the host and a device, cannot work. Nothing is taken
    // over unless every check passes.
    auto refuse = [kind](const char* what) { throw std::invalid_argument(std::string("The ") + what + kind + "."); };
    if (small_bootstrap_key == nullptr) refuse("small bootstrap key cannot be null in ");
    // Starts with the small key and its two inner keys, so that a stage matrix at one of those
    // addresses counts as shared.
    std::unordered_set<const void*> owned = {small_bootstrap_key, small_bootstrap_key->to_sparse_key(),
                                             small_bootstrap_key->from_sparse_key()};
    RotationContextMap map = map_rotation_contexts(contexts, kind, owned);
    for (const StageMatrices* list : {&coeff_to_slot_matrices, &slot_to_coeff_matrices})
        for (const EncodedMatrix<UnitPlaintext>* matrix : *list) {
            if (matrix == nullptr) refuse("stage matrices cannot be null in ");
            // insert reports false for an address already in the set, so a matrix listed twice is
            // refused, even when it appears once in each list.
            if (!owned.insert(matrix).second) refuse("parts cannot be shared in ");
        }

    // The fields must be filled before the location check, because take_location_of_parts finds
    // the parts through children(), which reads them.
    rotation_contexts_ = std::move(map);
    coeff_to_slot_matrices_ = std::move(coeff_to_slot_matrices);
    slot_to_coeff_matrices_ = std::move(slot_to_coeff_matrices);
    // Move assignment alone does not promise an empty source; clearing gives the caller the empty
    // lists the contract states.
    coeff_to_slot_matrices.clear();
    slot_to_coeff_matrices.clear();
    if (!take_location_of_parts()) {
        // Nothing is taken over: the caller keeps its lists and parts.
        coeff_to_slot_matrices = std::move(coeff_to_slot_matrices_);
        slot_to_coeff_matrices = std::move(slot_to_coeff_matrices_);
        rotation_contexts_.clear();
        // The throw that follows skips this class's destructor, and the containers hold raw
        // pointers, so unwinding deletes no part.
        small_bootstrap_key_ = nullptr;
        refuse("parts must all be in one location in ");
    }
}

BootstrapKeyParts::~BootstrapKeyParts() {
    delete_rotation_contexts(rotation_contexts_);
    for (EncodedMatrix<UnitPlaintext>* matrix : coeff_to_slot_matrices_) delete matrix;
    for (EncodedMatrix<UnitPlaintext>* matrix : slot_to_coeff_matrices_) delete matrix;
    delete small_bootstrap_key_;
}

std::vector<CudaData*> BootstrapKeyParts::children() {
    std::vector<CudaData*> out;
    // Two entries per context, one per matrix and one for the small key: 3 contexts with 2
    // matrices in each list give 6 + 4 + 1 = 11.
    out.reserve(2 * rotation_contexts_.size() + coeff_to_slot_matrices_.size() + slot_to_coeff_matrices_.size() + 1);
    append_rotation_context_children(rotation_contexts_, out);
    out.insert(out.end(), coeff_to_slot_matrices_.begin(), coeff_to_slot_matrices_.end());
    out.insert(out.end(), slot_to_coeff_matrices_.begin(), slot_to_coeff_matrices_.end());
    out.push_back(small_bootstrap_key_);
    return out;
}

int64_t BootstrapKeyParts::nbytes() const {
    int64_t total = 144 + rotation_contexts_nbytes(rotation_contexts_) + small_bootstrap_key_->nbytes();
    for (const StageMatrices* list : {&coeff_to_slot_matrices_, &slot_to_coeff_matrices_})
        for (const EncodedMatrix<UnitPlaintext>* matrix : *list) total += matrix->nbytes() + 8;
    return total;
}

int64_t BootstrapKeyParts::serialized_nbytes() const {
    // The 14-byte header counts once, so the small key's own is subtracted: contexts of 5000 bytes
    // and a small key of 1014 give 14 + 8 + 5000 + 1000 = 6022.
    return 14 + 2 * 4 + rotation_contexts_serialized_nbytes(rotation_contexts_) +
           (small_bootstrap_key_->serialized_nbytes() - 14);
}

}  // namespace ostrel::fhe
