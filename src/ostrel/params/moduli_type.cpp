/*
 * Answers two questions about a ModuliType, with a map for the NTT flag and a switch for the
 * display name, so a new role needs an entry in both.
 */
#include "ostrel/params/moduli_type.h"

namespace ostrel::fhe {

const std::map<ModuliType, bool>& moduli_type_is_ntt() {
    // Built on the first call, thread-safely as a local static, and kept until program exit, so
    // the returned reference can be held.
    static const std::map<ModuliType, bool> table{
        {ModuliType::Level, false},     {ModuliType::LevelNTT, true},       {ModuliType::FullKey, false},
        {ModuliType::FullKeyNTT, true}, {ModuliType::FullKeyNTTSlim, true}, {ModuliType::Key, false},
        {ModuliType::KeyNTT, true},     {ModuliType::LevelDown, false},     {ModuliType::Rescale, false},
    };
    return table;
}

bool is_ntt_moduli_type(ModuliType type) {
    const auto& table = moduli_type_is_ntt();
    auto it = table.find(type);
    return it != table.end() && it->second;
}

const char* moduli_type_name(ModuliType type) {
    // Without a default label, compilers can warn about an enumerator that has no case; values
    // outside the enumeration reach the final return.
    switch (type) {
        case ModuliType::Level:
            return "Level";
        case ModuliType::LevelNTT:
            return "Level NTT";
        case ModuliType::FullKey:
            return "Full Key";
        case ModuliType::FullKeyNTT:
            return "Full Key NTT";
        case ModuliType::FullKeyNTTSlim:
            return "Full Key NTT Slim";
        case ModuliType::Key:
            return "Key";
        case ModuliType::KeyNTT:
            return "Key NTT";
        case ModuliType::LevelDown:
            return "Level Down";
        case ModuliType::Rescale:
            return "Rescale";
    }
    return "";
}

}  // namespace ostrel::fhe
