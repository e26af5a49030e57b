// ModuliType: the role of one residue basis of a parameter set (level, key-switching,
// level-down and rescale bases, several with an NTT-form variant), with its display name.
#pragma once

#include <cstdint>
#include <map>

namespace ostrel::fhe {

enum class ModuliType : uint8_t {
    Level = 0,           // the ciphertext basis of a level
    LevelNTT = 1,        // a level basis in NTT form, its power-of-two modulus as extension primes
    FullKey = 2,         // the basis of key-switching keys at a level
    FullKeyNTT = 3,      // its NTT form
    FullKeyNTTSlim = 4,  // the NTT form of the key's stored rows
    Key = 5,             // the key-switching input basis with a widened power-of-two modulus
    KeyNTT = 6,          // its NTT form
    LevelDown = 7,       // an intermediate basis of a level-down between two levels
    Rescale = 8,         // an intermediate basis reached during a rescale
};

// The NTT flag of every role (true for LevelNTT, FullKeyNTT, FullKeyNTTSlim and KeyNTT).
const std::map<ModuliType, bool>& moduli_type_is_ntt();

// The role's NTT flag; false for a code without an entry (the table is never written).
bool is_ntt_moduli_type(ModuliType type);

// "Level", "Level NTT", "Full Key", ...; "" for a code without a role.
const char* moduli_type_name(ModuliType type);

}  // namespace ostrel::fhe
