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
