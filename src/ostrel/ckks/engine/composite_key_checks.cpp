// Checks of the composite keys: compatibility of every part, and the level of an input against a
// matrix multiplication key.
#include <stdexcept>
#include <string>

#include "ostrel/ckks/engine/input_check.h"

namespace ostrel::fhe {

namespace {

// Compatibility, then structure, of one part; the message names the whole key (`noun`).
void check_part(const EngineChecks& checks, std::string_view name, const Data& part, std::string_view noun) {
    // An incompatible part is reported as such before its structure is looked at, so a key from a
    // different engine is not first described as malformed.
    if (!checks.is_compatible(part))
        fail(name, ": the input " + std::string(noun) + " is not compatible with this engine.");
    if (!checks.is_well_formed(part)) fail(name, ": the input " + std::string(noun) + " is malformed.");
}

void check_contexts(const EngineChecks& checks, std::string_view name, const RotationContextMap& contexts,
                    std::string_view noun) {
    // The check covers the switching key inside each context and follows `context.key` without a
    // null test, so every entry has to hold a key.
    for (const auto& [delta, context] : contexts) check_part(checks, name, *context.key->key(), noun);
}

void check_small_key(const EngineChecks& checks, std::string_view name, const SmallBootstrapKey& key,
                     std::string_view noun) {
    check_part(checks, name, *key.to_sparse_key(), noun);
    check_part(checks, name, *key.from_sparse_key(), noun);
}

// Walks rotation contexts, then the encoded diagonals of both transforms, then the small key. Each
// part gets the same noun, so a message tells which kind of key was refused but not which part of
// it.
void check_bootstrap_key(const EngineChecks& checks, std::string_view name, const BootstrapKeyParts& key,
                         std::string_view noun) {
    check_contexts(checks, name, key.rotation_contexts(), noun);
    // Taking addresses lets one loop visit both lists without copying them. Each matrix is a
    // two-level map, giant step to baby step to plaintext, and every plaintext is checked by
    // itself.
    for (const StageMatrices* list : {&key.coeff_to_slot_matrices(), &key.slot_to_coeff_matrices()})
        for (const EncodedMatrix<UnitPlaintext>* matrix : *list)
            for (const auto& [giant, babies] : matrix->diagonals())
                for (const auto& [baby, unit] : babies) check_part(checks, name, *unit, noun);
    // The small key is checked under the outer key's noun, so a bad one found here is reported as,
    // say, a merge bootstrap key.
    check_small_key(checks, name, *key.small_bootstrap_key(), noun);
}

}  // namespace

void EngineChecks::check_key_compatibility(std::string_view name, const SmallBootstrapKey* key) const {
    check_small_key(*this, name, *key, "small bootstrap key");
}

// This key and the lossy and merge ones all bind to `BootstrapKeyParts`, so a single walk serves
// the three and only the noun differs. The pointer is dereferenced at once and must not be null.
void EngineChecks::check_key_compatibility(std::string_view name, const BootstrapKey* key) const {
    check_bootstrap_key(*this, name, *key, "bootstrap key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const LossyBootstrapKey* key) const {
    check_bootstrap_key(*this, name, *key, "lossy bootstrap key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const MergeBootstrapKey* key) const {
    check_bootstrap_key(*this, name, *key, "merge bootstrap key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const MatrixMultiplicationKey* key) const {
    check_contexts(*this, name, key->rotation_contexts(), "matrix multiplication key");
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const MatrixMultiplicationKey* key) const {
    // Each context completely (level, then multiparty state) before the next.
    for (const auto& [delta, context] : key->rotation_contexts()) {
        const KeySwitchingKey& switching = *context.key->key();
        if (!key_covers_level(*input, switching, true))
            fail(name, ": the level of the input " + input->type_name() +
                           " is greater than that of the input matrix multiplication key.");
        if (is_multiparty(input->flags()) != is_multiparty(switching.flags()))
            fail(name, ": the multiparty state of the inputs does not match.");
    }
}

}  // namespace ostrel::fhe
