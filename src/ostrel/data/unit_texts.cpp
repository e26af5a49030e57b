/*
 * Rebuilds unit texts from stored items, whose polynomials pass to the new unit through
 * adopt_raw_polynomials. Plaintexts and ciphertexts first get their growth counter from
 * stored_compact_growth, which refuses items it cannot interpret. Light plaintexts and decrypted
 * shares have no counter and are adopted directly.
 */
#include "ostrel/data/unit_texts.h"

#include <stdexcept>

namespace ostrel::fhe {

namespace {

// compact_growth of a plaintext or ciphertext item: versions 6 and 7 store it, 3 to 5 carry an unused int.
int32_t stored_compact_growth(RawData& raw) {
    if (raw.extra_ints.size() != 1) {
        // Released before the throw because no unit will come to own them.
        raw.release_polynomials();
        throw std::runtime_error("Extra size mismatch");
    }
    switch (raw.header.version) {
        case 3:
        case 4:
        case 5:
            return 0;
        case 6:
        case 7:
            return raw.extra_ints[0];
        default:
            raw.release_polynomials();
            throw std::runtime_error("Unsupported Data Version");
    }
}

}  // namespace

std::unique_ptr<UnitPlaintext> UnitPlaintext::from_raw_data(RawData& raw) {
    // Read before the adoption, while the item still holds its polynomials and a refusal can
    // release them.
    const int32_t growth = stored_compact_growth(raw);
    auto unit = adopt_raw_polynomials<UnitPlaintext>(raw);
    unit->set_compact_growth(growth);
    return unit;
}

std::unique_ptr<UnitCiphertext> UnitCiphertext::from_raw_data(RawData& raw) {
    const int32_t growth = stored_compact_growth(raw);
    auto unit = adopt_raw_polynomials<UnitCiphertext>(raw);
    unit->set_compact_growth(growth);
    return unit;
}

std::unique_ptr<UnitLightPlaintext> UnitLightPlaintext::from_raw_data(RawData& raw) {
    return adopt_raw_polynomials<UnitLightPlaintext>(raw);
}

std::unique_ptr<UnitDecryptedShare> UnitDecryptedShare::from_raw_data(RawData& raw) {
    return adopt_raw_polynomials<UnitDecryptedShare>(raw);
}

}  // namespace ostrel::fhe
