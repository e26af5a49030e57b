#include "ostrel/data/small_bootstrap_key.h"

#include <stdexcept>

namespace ostrel::fhe {

SmallBootstrapKey::SmallBootstrapKey(KeySwitchingKey* to_sparse_key, KeySwitchingKey* from_sparse_key)
    : to_sparse_key_(to_sparse_key), from_sparse_key_(from_sparse_key) {
    // Both keys are deleted by this object and every move reaches both: a missing or shared key,
    // or keys split between the host and a device (which marking would relabel), cannot work.
    if (to_sparse_key == nullptr || from_sparse_key == nullptr)
        throw std::invalid_argument("A small bootstrap key needs both switching keys.");
    if (to_sparse_key == from_sparse_key)
        throw std::invalid_argument("The switching keys of a small bootstrap key must be two different keys.");
    if (!take_location_of_parts()) {
        to_sparse_key_ = from_sparse_key_ = nullptr;  // nothing was taken over
        throw std::invalid_argument("The switching keys of a small bootstrap key must be in one location.");
    }
}

SmallBootstrapKey::~SmallBootstrapKey() {
    delete to_sparse_key_;
    delete from_sparse_key_;
}

}  // namespace ostrel::fhe
