// The state a text carries besides its polynomials, as the engine's operations read it: flag
// word, level and moduli id, polynomial count and the compact growth counter. A long text
// reports the state of its first unit.
//
// Keep-flag convention of the engine's internal form and level helpers: with the flag set, a
// helper that has to make a new text lists it as a temporary of the operation
// (CKKSEngine::keep_temporary) and returns it, or returns its input itself when nothing has to
// change; with the flag clear the caller owns what it gets (a clone when nothing had to change).
// The inputs of a public operation are never changed.
#pragma once

#include <cstdint>

#include "ostrel/data/data_flags.h"
#include "ostrel/data/text_interface.h"

namespace ostrel::fhe {

struct TextState {
    DataFlags flags = 0;
    int level = 0;
    uint16_t moduli_id = 0;
    int polynomial_count = 0;
    int32_t compact_growth = 0;  // meaningful for NTT-form texts under compact presets

    bool ntt() const { return is_ntt(flags) != 0; }
    bool rescaled() const { return is_rescaled(flags) != 0; }
    bool multiparty() const { return is_multiparty(flags) != 0; }
    bool complex() const { return is_complex(flags) != 0; }
    bool light() const { return is_light(flags) != 0; }
    bool multiplied() const { return is_multiplied(flags) != 0; }

    bool operator==(const TextState&) const = default;
};

inline TextState text_state(const TextInterface& text) {
    return {text.flags(), text.level(), text.moduli_id(), text.polynomial_count(), text.extra_value()};
}

}  // namespace ostrel::fhe
