// The core's factory of a unit text chosen by its class, for bodies written once for ciphertexts
// and plaintexts.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

template <class Text>
std::unique_ptr<Text> new_text(CKKSEngineCore& core, DataFlags flags, int32_t id, int32_t count) {
    static_assert(std::is_same_v<Text, UnitCiphertext> || std::is_same_v<Text, UnitPlaintext>);
    if constexpr (std::is_same_v<Text, UnitCiphertext>)
        return core.new_unit_ciphertext(flags, id, count);
    else
        return core.new_unit_plaintext(flags, id, count);
}

}  // namespace ostrel::fhe
