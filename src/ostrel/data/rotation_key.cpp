#include "ostrel/data/rotation_key.h"

#include <stdexcept>

namespace ostrel::fhe {

RotationKey::RotationKey(std::vector<FixedRotationKey*>&& fixed_keys) {
    // The level is read from the first key and every move reaches every key: an empty list, a
    // null key, or keys in different places (which settling would relabel) cannot work.
    if (fixed_keys.empty()) throw std::invalid_argument("A rotation key needs at least one fixed rotation key.");
    for (const FixedRotationKey* k : fixed_keys)
        if (k == nullptr) throw std::invalid_argument("A rotation key cannot hold a null fixed rotation key.");
    for (const FixedRotationKey* k : fixed_keys)
        if (k->location() != fixed_keys[0]->location() || k->device_id() != fixed_keys[0]->device_id())
            throw std::invalid_argument("The fixed rotation keys of a rotation key must all be in one location.");
    fixed_keys_ = std::move(fixed_keys);
    fixed_keys.clear();
    level_ = fixed_keys_[0]->level();
    if (fixed_keys_[0]->location() == DataLocation::device) mark_on_device(fixed_keys_[0]->device_id());
}

RotationKey::~RotationKey() {
    for (FixedRotationKey* k : fixed_keys_) delete k;
}

std::vector<CudaData*> RotationKey::children() {
    return std::vector<CudaData*>(fixed_keys_.begin(), fixed_keys_.end());
}

int64_t RotationKey::nbytes() const {
    int64_t total = 64;
    for (const FixedRotationKey* k : fixed_keys_) total += k->nbytes() + 8;
    return total;
}

int64_t RotationKey::serialized_nbytes() const {
    int64_t total = 14;
    for (const FixedRotationKey* k : fixed_keys_) total += k->key()->serialized_nbytes() - 10;
    return total;
}

}  // namespace ostrel::fhe
