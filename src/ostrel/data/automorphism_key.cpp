/*
 * Bundles one automorphism's switching key with its index and sign maps and keeps all three in the
 * same place. For a rotation read from raw data, from_raw_data takes the amount, has the switching
 * key built from the same item, derives the maps with automorphism_maps and passes the three to
 * the constructor. The constructor checks before it takes ownership, and the destructor of the
 * shared base frees them.
 */
#include "ostrel/data/automorphism_key.h"

#include <stdexcept>

#include "ostrel/kernels/automorphism.h"

namespace ostrel::fhe {

AutomorphismKeyParts::AutomorphismKeyParts(KeySwitchingKey* key, PermutationParameters2D* index_map,
                                           PermutationParameters2D* sign_map)
    : key_(key), index_map_(index_map), sign_map_(sign_map), level_(0) {
    // A throw here skips this class's destructor, so the three pointers still belong to the
    // caller.
    if (key == nullptr || index_map == nullptr || sign_map == nullptr)
        throw std::invalid_argument("An automorphism key needs a switching key and both maps.");
    if (key->location() == DataLocation::device) {
        for (const PermutationParameters2D* map : {index_map, sign_map})
            if (map->location() != DataLocation::device || map->device_id() != key->device_id())
                throw std::invalid_argument("The maps of a key on a device must be on that device.");
    }
    level_ = key->level();
    // Relabels the three parts and this object without copying data. It works inside the
    // constructor because children() needs just the pointers set above.
    if (key->location() == DataLocation::device) mark_on_device(key->device_id());
}

AutomorphismKeyParts::~AutomorphismKeyParts() {
    delete key_;
    delete index_map_;
    delete sign_map_;
}

std::pair<std::unique_ptr<PermutationParameters2D>, std::unique_ptr<PermutationParameters2D>> automorphism_maps(
    int coeff_count, int amount) {
    std::vector<int> index(coeff_count, 0);
    std::vector<int> sign(coeff_count, 0);
    // With zero coefficients both maps stay empty.
    if (coeff_count > 0) make_automorphism_map(index.data(), sign.data(), coeff_count, amount);
    return {std::make_unique<PermutationParameters2D>(std::move(index)),
            std::make_unique<PermutationParameters2D>(std::move(sign))};
}

std::unique_ptr<FixedRotationKey> FixedRotationKey::from_raw_data(RawData& raw) {
    if (raw.extra_ints.empty()) {
        raw.release_polynomials();
        throw std::runtime_error("Extra size mismatch");
    }
    const int32_t delta = raw.extra_ints[0];
    auto key = KeySwitchingKey::from_raw_data(raw);
    auto [index_map, sign_map] = automorphism_maps(key->coeff_count(), delta);
    auto fixed = std::make_unique<FixedRotationKey>(key.get(), index_map.get(), sign_map.get(), delta);
    // The unique_ptrs let go after construction has succeeded, so a throwing constructor still
    // leaves them to free the parts.
    key.release();
    index_map.release();
    sign_map.release();
    return fixed;
}

}  // namespace ostrel::fhe
