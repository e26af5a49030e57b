#include "ostrel/data/small_bootstrap_key.h"

#include <stdexcept>

namespace ostrel::fhe {

SmallBootstrapKey::SmallBootstrapKey(KeySwitchingKey* to_sparse_key, KeySwitchingKey* from_sparse_key)
    : to_sparse_key_(to_sparse_key), from_sparse_key_(from_sparse_key) {
    // Both keys are deleted by this object and every move reaches both: a missing or shared key,
    // or keys in different places (which marking would relabel), cannot work.
    if (to_sparse_key == nullptr || from_sparse_key == nullptr)
        throw std::invalid_argument("A small bootstrap key needs both switching keys.");
    if (to_sparse_key == from_sparse_key)
        throw std::invalid_argument("The switching keys of a small bootstrap key must be two different keys.");
    if (to_sparse_key->location() != from_sparse_key->location() ||
        to_sparse_key->device_id() != from_sparse_key->device_id())
        throw std::invalid_argument("The switching keys of a small bootstrap key must be in one location.");
    if (to_sparse_key->location() == DataLocation::device) mark_on_device(to_sparse_key->device_id());
}

SmallBootstrapKey::~SmallBootstrapKey() {
    delete to_sparse_key_;
    delete from_sparse_key_;
}

}  // namespace ostrel::fhe
