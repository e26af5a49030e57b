/*
 * Builds a key-switching key through the shared helper for raw polynomials.
 */
#include "ostrel/data/key_data.h"

namespace ostrel::fhe {

std::unique_ptr<KeySwitchingKey> KeySwitchingKey::from_raw_data(RawData& raw) {
    return adopt_raw_polynomials<KeySwitchingKey>(raw);
}

}  // namespace ostrel::fhe
