// Saves and loads of the unit texts and the long texts, each to and from a file or a byte
// range. A save leaves its text on the host; a load returns a new text on the host, owned by the
// caller. Every load failure is a std::runtime_error and leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "ostrel/data/long_text.h"
#include "ostrel/data/raw_data.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

// A loaded long text with the header as read, whose data version (3 to 6) the engine's reads
// of plaintexts and ciphertexts consult.
template <class U>
struct LoadedText {
    DataHeader header;
    std::unique_ptr<LongText<U>> text;
};

void save_unit_plaintext(UnitPlaintext& unit, const std::filesystem::path& path);
void save_unit_plaintext(UnitPlaintext& unit, std::span<uint8_t> bytes);
void save_unit_ciphertext(UnitCiphertext& unit, const std::filesystem::path& path);
void save_unit_ciphertext(UnitCiphertext& unit, std::span<uint8_t> bytes);
void save_unit_light_plaintext(UnitLightPlaintext& unit, const std::filesystem::path& path);
void save_unit_light_plaintext(UnitLightPlaintext& unit, std::span<uint8_t> bytes);

// One item per unit, the header from the first unit.
void save_plaintext(Plaintext& text, const std::filesystem::path& path);
void save_plaintext(Plaintext& text, std::span<uint8_t> bytes);
void save_ciphertext(Ciphertext& text, const std::filesystem::path& path);
void save_ciphertext(Ciphertext& text, std::span<uint8_t> bytes);
void save_decrypted_share(DecryptedShare& text, const std::filesystem::path& path);
void save_decrypted_share(DecryptedShare& text, std::span<uint8_t> bytes);
void save_light_plaintext(LightPlaintext& text, const std::filesystem::path& path);
void save_light_plaintext(LightPlaintext& text, std::span<uint8_t> bytes);

std::unique_ptr<UnitPlaintext> load_unit_plaintext(const std::filesystem::path& path);
std::unique_ptr<UnitPlaintext> load_unit_plaintext(std::span<const uint8_t> bytes);
std::unique_ptr<UnitCiphertext> load_unit_ciphertext(const std::filesystem::path& path);
std::unique_ptr<UnitCiphertext> load_unit_ciphertext(std::span<const uint8_t> bytes);
std::unique_ptr<UnitDecryptedShare> load_unit_decrypted_share(const std::filesystem::path& path);
std::unique_ptr<UnitDecryptedShare> load_unit_decrypted_share(std::span<const uint8_t> bytes);
std::unique_ptr<UnitLightPlaintext> load_unit_light_plaintext(const std::filesystem::path& path);
std::unique_ptr<UnitLightPlaintext> load_unit_light_plaintext(std::span<const uint8_t> bytes);

LoadedText<UnitPlaintext> load_plaintext(const std::filesystem::path& path);
LoadedText<UnitPlaintext> load_plaintext(std::span<const uint8_t> bytes);
LoadedText<UnitCiphertext> load_ciphertext(const std::filesystem::path& path);
LoadedText<UnitCiphertext> load_ciphertext(std::span<const uint8_t> bytes);
LoadedText<UnitDecryptedShare> load_decrypted_share(const std::filesystem::path& path);
LoadedText<UnitDecryptedShare> load_decrypted_share(std::span<const uint8_t> bytes);
LoadedText<UnitLightPlaintext> load_light_plaintext(const std::filesystem::path& path);
LoadedText<UnitLightPlaintext> load_light_plaintext(std::span<const uint8_t> bytes);

}  // namespace ostrel::fhe
