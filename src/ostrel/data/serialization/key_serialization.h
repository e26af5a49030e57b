// Saves and loads of the simple keys: the plain key data objects and the relinearization,
// conjugation, fixed rotation, rotation and small bootstrap keys, each to and from a file or a
// byte range.
// A save leaves its key on the host; a load returns a new key on the host, owned by the caller.
// Every load failure is a std::runtime_error and leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe {

// Any plain Data object as one item under its own DataType. A secret key's file is made
// readable and writable by its owner only.
void save_data(Data& data, const std::filesystem::path& path);
void save_data(Data& data, std::span<uint8_t> bytes);

void save_relinearization_key(RelinearizationKey& key, const std::filesystem::path& path);
void save_relinearization_key(RelinearizationKey& key, std::span<uint8_t> bytes);
void save_conjugation_key(ConjugationKey& key, const std::filesystem::path& path);
void save_conjugation_key(ConjugationKey& key, std::span<uint8_t> bytes);
void save_fixed_rotation_key(FixedRotationKey& key, const std::filesystem::path& path);
void save_fixed_rotation_key(FixedRotationKey& key, std::span<uint8_t> bytes);
void save_rotation_key(RotationKey& key, const std::filesystem::path& path);
void save_rotation_key(RotationKey& key, std::span<uint8_t> bytes);
// Two switching-key items, the key to the sparse secret key first, each with its own fields.
void save_small_bootstrap_key(SmallBootstrapKey& key, const std::filesystem::path& path);
void save_small_bootstrap_key(SmallBootstrapKey& key, std::span<uint8_t> bytes);

std::unique_ptr<SecretKey> load_secret_key(const std::filesystem::path& path);
std::unique_ptr<SecretKey> load_secret_key(std::span<const uint8_t> bytes);
std::unique_ptr<PublicKey> load_public_key(const std::filesystem::path& path);
std::unique_ptr<PublicKey> load_public_key(std::span<const uint8_t> bytes);
std::unique_ptr<PublicKeyA> load_public_key_a(const std::filesystem::path& path);
std::unique_ptr<PublicKeyA> load_public_key_a(std::span<const uint8_t> bytes);
std::unique_ptr<PublicKeyB> load_public_key_b(const std::filesystem::path& path);
std::unique_ptr<PublicKeyB> load_public_key_b(std::span<const uint8_t> bytes);
std::unique_ptr<RelinearizationKey> load_relinearization_key(const std::filesystem::path& path);
std::unique_ptr<RelinearizationKey> load_relinearization_key(std::span<const uint8_t> bytes);
std::unique_ptr<ConjugationKey> load_conjugation_key(const std::filesystem::path& path);
std::unique_ptr<ConjugationKey> load_conjugation_key(std::span<const uint8_t> bytes);
std::unique_ptr<FixedRotationKey> load_fixed_rotation_key(const std::filesystem::path& path);
std::unique_ptr<FixedRotationKey> load_fixed_rotation_key(std::span<const uint8_t> bytes);
std::unique_ptr<RotationKey> load_rotation_key(const std::filesystem::path& path);
std::unique_ptr<RotationKey> load_rotation_key(std::span<const uint8_t> bytes);
std::unique_ptr<SmallBootstrapKey> load_small_bootstrap_key(const std::filesystem::path& path);
std::unique_ptr<SmallBootstrapKey> load_small_bootstrap_key(std::span<const uint8_t> bytes);

}  // namespace ostrel::fhe
