// The slots that later operation families implement. Each refuses with one clear runtime error
// until its family's file defines it; an implemented slot moves out of this file.
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {

namespace {

[[noreturn]] void not_implemented(std::string_view member) {
    throw std::runtime_error("CKKSEngine::" + std::string(member) + " is not implemented yet.");
}

}  // namespace

BootstrapKey* CKKSEngine::create_bootstrap_key(SecretKey*, int, const std::string&) {
    not_implemented("create_bootstrap_key");
}
LossyBootstrapKey* CKKSEngine::create_lossy_bootstrap_key(SecretKey*, int, const std::string&) {
    not_implemented("create_lossy_bootstrap_key");
}
MergeBootstrapKey* CKKSEngine::create_merge_bootstrap_key(SecretKey*, int, const std::string&) {
    not_implemented("create_merge_bootstrap_key");
}
SmallBootstrapKey* CKKSEngine::create_small_bootstrap_key(SecretKey*) { not_implemented("create_small_bootstrap_key"); }
Ciphertext* CKKSEngine::bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*,
                                  int) {
    not_implemented("bootstrap");
}
Ciphertext* CKKSEngine::bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, BootstrapKey*) {
    not_implemented("bootstrap");
}
Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*,
                                        SmallBootstrapKey*, int) {
    not_implemented("lossy_bootstrap");
}
Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("lossy_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                      ConjugationKey*, RotationKey*,
                                                                      SmallBootstrapKey*, int) {
    not_implemented("lossy_merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                      ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("lossy_merge_bootstrap");
}
Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*,
                                       SmallBootstrapKey*, int) {
    not_implemented("sign_bootstrap");
}
Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("sign_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                     ConjugationKey*, RotationKey*,
                                                                     SmallBootstrapKey*, int) {
    not_implemented("sign_merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                     ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("sign_merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                ConjugationKey*, RotationKey*, SmallBootstrapKey*, int) {
    not_implemented("merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                ConjugationKey*, MergeBootstrapKey*) {
    not_implemented("merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                ConjugationKey*, BootstrapKey*) {
    not_implemented("merge_bootstrap");
}
Ciphertext* CKKSEngine::mod_raise(Ciphertext*, SmallBootstrapKey*) { not_implemented("mod_raise"); }
Ciphertext* CKKSEngine::mod_raise(Ciphertext*, BootstrapKey*) { not_implemented("mod_raise"); }
Ciphertext* CKKSEngine::mod_raise(Ciphertext*, LossyBootstrapKey*) { not_implemented("mod_raise"); }
Ciphertext* CKKSEngine::mod_raise(Ciphertext*, MergeBootstrapKey*) { not_implemented("mod_raise"); }
SecretKey* CKKSEngine::read_secret_key(const std::filesystem::path&) { not_implemented("read_secret_key"); }
SecretKey* CKKSEngine::deserialize_secret_key(std::span<const std::byte>) { not_implemented("deserialize_secret_key"); }
void CKKSEngine::write_secret_key(SecretKey*, const std::filesystem::path&) { not_implemented("write_secret_key"); }
void CKKSEngine::serialize_secret_key(SecretKey*, std::span<std::byte>) { not_implemented("serialize_secret_key"); }
PublicKey* CKKSEngine::read_public_key(const std::filesystem::path&) { not_implemented("read_public_key"); }
PublicKey* CKKSEngine::deserialize_public_key(std::span<const std::byte>) { not_implemented("deserialize_public_key"); }
void CKKSEngine::write_public_key(PublicKey*, const std::filesystem::path&) { not_implemented("write_public_key"); }
void CKKSEngine::serialize_public_key(PublicKey*, std::span<std::byte>) { not_implemented("serialize_public_key"); }
PublicKeyA* CKKSEngine::read_public_key_a(const std::filesystem::path&) { not_implemented("read_public_key_a"); }
PublicKeyA* CKKSEngine::deserialize_public_key_a(std::span<const std::byte>) {
    not_implemented("deserialize_public_key_a");
}
void CKKSEngine::write_public_key_a(PublicKeyA*, const std::filesystem::path&) {
    not_implemented("write_public_key_a");
}
void CKKSEngine::serialize_public_key_a(PublicKeyA*, std::span<std::byte>) {
    not_implemented("serialize_public_key_a");
}
PublicKeyB* CKKSEngine::read_public_key_b(const std::filesystem::path&) { not_implemented("read_public_key_b"); }
PublicKeyB* CKKSEngine::deserialize_public_key_b(std::span<const std::byte>) {
    not_implemented("deserialize_public_key_b");
}
void CKKSEngine::write_public_key_b(PublicKeyB*, const std::filesystem::path&) {
    not_implemented("write_public_key_b");
}
void CKKSEngine::serialize_public_key_b(PublicKeyB*, std::span<std::byte>) {
    not_implemented("serialize_public_key_b");
}
ConjugationKey* CKKSEngine::read_conjugation_key(const std::filesystem::path&) {
    not_implemented("read_conjugation_key");
}
ConjugationKey* CKKSEngine::deserialize_conjugation_key(std::span<const std::byte>) {
    not_implemented("deserialize_conjugation_key");
}
void CKKSEngine::write_conjugation_key(ConjugationKey*, const std::filesystem::path&) {
    not_implemented("write_conjugation_key");
}
void CKKSEngine::serialize_conjugation_key(ConjugationKey*, std::span<std::byte>) {
    not_implemented("serialize_conjugation_key");
}
FixedRotationKey* CKKSEngine::read_fixed_rotation_key(const std::filesystem::path&) {
    not_implemented("read_fixed_rotation_key");
}
FixedRotationKey* CKKSEngine::deserialize_fixed_rotation_key(std::span<const std::byte>) {
    not_implemented("deserialize_fixed_rotation_key");
}
void CKKSEngine::write_fixed_rotation_key(FixedRotationKey*, const std::filesystem::path&) {
    not_implemented("write_fixed_rotation_key");
}
void CKKSEngine::serialize_fixed_rotation_key(FixedRotationKey*, std::span<std::byte>) {
    not_implemented("serialize_fixed_rotation_key");
}
RotationKey* CKKSEngine::read_rotation_key(const std::filesystem::path&) { not_implemented("read_rotation_key"); }
RotationKey* CKKSEngine::deserialize_rotation_key(std::span<const std::byte>) {
    not_implemented("deserialize_rotation_key");
}
void CKKSEngine::write_rotation_key(RotationKey*, const std::filesystem::path&) {
    not_implemented("write_rotation_key");
}
void CKKSEngine::serialize_rotation_key(RotationKey*, std::span<std::byte>) {
    not_implemented("serialize_rotation_key");
}
RelinearizationKey* CKKSEngine::read_relinearization_key(const std::filesystem::path&) {
    not_implemented("read_relinearization_key");
}
RelinearizationKey* CKKSEngine::deserialize_relinearization_key(std::span<const std::byte>) {
    not_implemented("deserialize_relinearization_key");
}
void CKKSEngine::write_relinearization_key(RelinearizationKey*, const std::filesystem::path&) {
    not_implemented("write_relinearization_key");
}
void CKKSEngine::serialize_relinearization_key(RelinearizationKey*, std::span<std::byte>) {
    not_implemented("serialize_relinearization_key");
}
SmallBootstrapKey* CKKSEngine::read_small_bootstrap_key(const std::filesystem::path&) {
    not_implemented("read_small_bootstrap_key");
}
SmallBootstrapKey* CKKSEngine::deserialize_small_bootstrap_key(std::span<const std::byte>) {
    not_implemented("deserialize_small_bootstrap_key");
}
void CKKSEngine::write_small_bootstrap_key(SmallBootstrapKey*, const std::filesystem::path&) {
    not_implemented("write_small_bootstrap_key");
}
void CKKSEngine::serialize_small_bootstrap_key(SmallBootstrapKey*, std::span<std::byte>) {
    not_implemented("serialize_small_bootstrap_key");
}
BootstrapKey* CKKSEngine::read_bootstrap_key(const std::filesystem::path&) { not_implemented("read_bootstrap_key"); }
BootstrapKey* CKKSEngine::deserialize_bootstrap_key(std::span<const std::byte>) {
    not_implemented("deserialize_bootstrap_key");
}
void CKKSEngine::write_bootstrap_key(BootstrapKey*, const std::filesystem::path&) {
    not_implemented("write_bootstrap_key");
}
void CKKSEngine::serialize_bootstrap_key(BootstrapKey*, std::span<std::byte>) {
    not_implemented("serialize_bootstrap_key");
}
LossyBootstrapKey* CKKSEngine::read_lossy_bootstrap_key(const std::filesystem::path&) {
    not_implemented("read_lossy_bootstrap_key");
}
LossyBootstrapKey* CKKSEngine::deserialize_lossy_bootstrap_key(std::span<const std::byte>) {
    not_implemented("deserialize_lossy_bootstrap_key");
}
void CKKSEngine::write_lossy_bootstrap_key(LossyBootstrapKey*, const std::filesystem::path&) {
    not_implemented("write_lossy_bootstrap_key");
}
void CKKSEngine::serialize_lossy_bootstrap_key(LossyBootstrapKey*, std::span<std::byte>) {
    not_implemented("serialize_lossy_bootstrap_key");
}
MergeBootstrapKey* CKKSEngine::read_merge_bootstrap_key(const std::filesystem::path&) {
    not_implemented("read_merge_bootstrap_key");
}
MergeBootstrapKey* CKKSEngine::deserialize_merge_bootstrap_key(std::span<const std::byte>) {
    not_implemented("deserialize_merge_bootstrap_key");
}
void CKKSEngine::write_merge_bootstrap_key(MergeBootstrapKey*, const std::filesystem::path&) {
    not_implemented("write_merge_bootstrap_key");
}
void CKKSEngine::serialize_merge_bootstrap_key(MergeBootstrapKey*, std::span<std::byte>) {
    not_implemented("serialize_merge_bootstrap_key");
}
MatrixMultiplicationKey* CKKSEngine::read_matrix_multiplication_key(const std::filesystem::path&) {
    not_implemented("read_matrix_multiplication_key");
}
MatrixMultiplicationKey* CKKSEngine::deserialize_matrix_multiplication_key(std::span<const std::byte>) {
    not_implemented("deserialize_matrix_multiplication_key");
}
void CKKSEngine::write_matrix_multiplication_key(MatrixMultiplicationKey*, const std::filesystem::path&) {
    not_implemented("write_matrix_multiplication_key");
}
void CKKSEngine::serialize_matrix_multiplication_key(MatrixMultiplicationKey*, std::span<std::byte>) {
    not_implemented("serialize_matrix_multiplication_key");
}
Plaintext* CKKSEngine::read_plaintext(const std::filesystem::path&) { not_implemented("read_plaintext"); }
Plaintext* CKKSEngine::deserialize_plaintext(std::span<const std::byte>) { not_implemented("deserialize_plaintext"); }
void CKKSEngine::write_plaintext(Plaintext*, const std::filesystem::path&) { not_implemented("write_plaintext"); }
void CKKSEngine::serialize_plaintext(Plaintext*, std::span<std::byte>) { not_implemented("serialize_plaintext"); }
LightPlaintext* CKKSEngine::read_light_plaintext(const std::filesystem::path&) {
    not_implemented("read_light_plaintext");
}
LightPlaintext* CKKSEngine::deserialize_light_plaintext(std::span<const std::byte>) {
    not_implemented("deserialize_light_plaintext");
}
void CKKSEngine::write_light_plaintext(LightPlaintext*, const std::filesystem::path&) {
    not_implemented("write_light_plaintext");
}
void CKKSEngine::serialize_light_plaintext(LightPlaintext*, std::span<std::byte>) {
    not_implemented("serialize_light_plaintext");
}
Ciphertext* CKKSEngine::read_ciphertext(const std::filesystem::path&) { not_implemented("read_ciphertext"); }
Ciphertext* CKKSEngine::deserialize_ciphertext(std::span<const std::byte>) {
    not_implemented("deserialize_ciphertext");
}
void CKKSEngine::write_ciphertext(Ciphertext*, const std::filesystem::path&) { not_implemented("write_ciphertext"); }
void CKKSEngine::serialize_ciphertext(Ciphertext*, std::span<std::byte>) { not_implemented("serialize_ciphertext"); }
DecryptedShare* CKKSEngine::read_decrypted_share(const std::filesystem::path&) {
    not_implemented("read_decrypted_share");
}
DecryptedShare* CKKSEngine::deserialize_decrypted_share(std::span<const std::byte>) {
    not_implemented("deserialize_decrypted_share");
}
void CKKSEngine::write_decrypted_share(DecryptedShare*, const std::filesystem::path&) {
    not_implemented("write_decrypted_share");
}
void CKKSEngine::serialize_decrypted_share(DecryptedShare*, std::span<std::byte>) {
    not_implemented("serialize_decrypted_share");
}
PlainMatrix* CKKSEngine::read_plain_matrix(const std::filesystem::path&) { not_implemented("read_plain_matrix"); }
PlainMatrix* CKKSEngine::deserialize_plain_matrix(std::span<const std::byte>) {
    not_implemented("deserialize_plain_matrix");
}
void CKKSEngine::write_plain_matrix(PlainMatrix*, const std::filesystem::path&) {
    not_implemented("write_plain_matrix");
}
void CKKSEngine::serialize_plain_matrix(PlainMatrix*, std::span<std::byte>) {
    not_implemented("serialize_plain_matrix");
}
LightPlainMatrix* CKKSEngine::read_light_plain_matrix(const std::filesystem::path&) {
    not_implemented("read_light_plain_matrix");
}
LightPlainMatrix* CKKSEngine::deserialize_light_plain_matrix(std::span<const std::byte>) {
    not_implemented("deserialize_light_plain_matrix");
}
void CKKSEngine::write_light_plain_matrix(LightPlainMatrix*, const std::filesystem::path&) {
    not_implemented("write_light_plain_matrix");
}
void CKKSEngine::serialize_light_plain_matrix(LightPlainMatrix*, std::span<std::byte>) {
    not_implemented("serialize_light_plain_matrix");
}

}  // namespace ostrel::fhe
