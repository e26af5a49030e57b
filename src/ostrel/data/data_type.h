// DataType: the 8-bit kind code of every data object and of every serialized container and item.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// Codes 0 and 25 are never assigned.
enum class DataType : uint8_t {
    SecretKey = 1,
    PublicKey = 2,
    PublicKeyA = 3,
    PublicKeyB = 4,
    KeySwitchingKey = 5,
    RelinearizationKey = 6,
    ConjugationKey = 7,
    FixedRotationKey = 8,
    RotationKey = 9,
    SmallBootstrapKey = 10,
    BootstrapKey = 11,
    UnitPlaintext = 12,
    UnitCiphertext = 13,
    UnitDecryptedShare = 14,
    Plaintext = 15,       // LongText<UnitPlaintext>
    Ciphertext = 16,      // LongText<UnitCiphertext>
    DecryptedShare = 17,  // LongText<UnitDecryptedShare>
    KeySwitcher = 18,
    DecomposedUnitCiphertext = 19,
    LossyBootstrapKey = 20,
    MatrixMultiplicationKey = 21,
    EncodedMatrix = 22,  // both plain-matrix kinds
    UnitLightPlaintext = 23,
    LightPlaintext = 24,  // LongText<UnitLightPlaintext>
    MergeBootstrapKey = 26,
};

}  // namespace ostrel::fhe
