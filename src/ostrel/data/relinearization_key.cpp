/*
 * Wraps an owned switching key and mirrors its level and location.
 */
#include "ostrel/data/relinearization_key.h"

#include <stdexcept>

namespace ostrel::fhe {

// level_ starts at 0 because the key may be read only after the null check.
RelinearizationKey::RelinearizationKey(KeySwitchingKey* key) : key_(key), level_(0) {
    if (key == nullptr) throw std::invalid_argument("A relinearization key needs a switching key.");
    level_ = key->level();
    if (key->location() == DataLocation::device) mark_on_device(key->device_id());
}

RelinearizationKey::~RelinearizationKey() { delete key_; }

}  // namespace ostrel::fhe
