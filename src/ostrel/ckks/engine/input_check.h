// The input checks of the CKKS engine: the requirement codes an operation asks of its texts, the
// generic requirement check, and the capability, key, level, size and stage-count checks. Every
// check reads only the engine's parameters and the inputs' headers, changes nothing, and throws
// one std::runtime_error "<operation name>: <fixed sentence>" at the first failure.
//
// Besides the header fields that compatibility compares, every text and key is checked to be
// well formed for the engine (row length N, a moduli id the parameters know, the row count that
// moduli id and the extended flag call for, the level that moduli id and the rescaled flag give, and, for a long text,
// units that agree in basis and polynomial count), so that a malformed object read from a file is refused before any
// kernel reads its rows. Such an object gets "... is malformed." in place of the compatibility sentence.
#pragma once

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/input_requirements.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

using Requirements = std::span<const InputRequirement>;

// Throws std::runtime_error "<name><sentence>": the form of every check's message.
[[noreturn]] void fail(std::string_view name, std::string_view sentence);

// The parameter side of a CKKS engine: the derived parameters and every input check. CKKSEngine
// builds on it; it can also stand alone where only the checks are wanted.
class EngineChecks {
public:
    // `config` must have passed CKKSConfig::validate.
    explicit EngineChecks(const CKKSConfig& config);

    const CKKSParameters& parameters() const { return parameters_; }
    // The full max level, not lowered for the extended-bootstrap presets.
    int parameters_max_level() const { return parameters_.max_level(); }
    // The default level of key-switching keys.
    int key_level() const { return parameters_.key_level(); }
    // The highest level offered to the user.
    int user_max_level() const { return parameters_.user_max_level(); }

    // Same preset, log slot count, log coefficient count and special prime count as the engine.
    bool is_compatible(const DataInterface& object) const;
    // The structure the engine's factories give an object under these parameters (see the top).
    bool is_well_formed(const Data& object) const;
    bool is_well_formed(const TextInterface& text) const;

    // --- Generic requirement check ------------------------------------------------------------
    // Each input in order: compatibility, well-formedness, then every code in order. The list and
    // one-text forms test codes 1-9, 11-20 and 26; the vector forms 1-9, 11, 13-17, 19 and 21.
    void check_requirements(std::string_view name, std::span<const TextInterface* const> texts,
                            Requirements codes) const;
    void check_requirements(std::string_view name, std::initializer_list<const TextInterface*> texts,
                            std::initializer_list<InputRequirement> codes) const;
    void check_requirements(std::string_view name, const TextInterface* text, Requirements codes) const;
    void check_requirements(std::string_view name, const TextInterface* text,
                            std::initializer_list<InputRequirement> codes = {}) const;
    void check_requirements(std::string_view name, const std::vector<UnitCiphertext*>& texts, Requirements codes) const;
    void check_requirements(std::string_view name, const std::vector<UnitCiphertext*>& texts,
                            std::initializer_list<InputRequirement> codes) const;
    void check_requirements(std::string_view name, const std::vector<Ciphertext*>& texts, Requirements codes) const;
    void check_requirements(std::string_view name, const std::vector<Ciphertext*>& texts,
                            std::initializer_list<InputRequirement> codes) const;
    // Two inputs of different kinds; compares only codes 5, 13, 15 and 19.
    void check_pair_consistency(std::string_view name, const TextInterface* first, const TextInterface* second,
                                std::initializer_list<InputRequirement> codes) const;
    // Code 15 only: the unit text and its decomposed form are at one level.
    void check_decomposed_level(std::string_view name, const TextInterface* text, const DataInterface* decomposed,
                                std::initializer_list<InputRequirement> codes) const;

    // --- Capabilities ------------------------------------------------------------------------
    void check_bootstrap_support(std::string_view name, bool allow_7_23, bool allow_21_24, bool allow_22_27_28) const;
    void check_multiparty_support(std::string_view name) const;
    void check_light_support(std::string_view name) const;

    // --- Keys --------------------------------------------------------------------------------
    void check_key_compatibility(std::string_view name, const SecretKey* key) const;
    void check_key_compatibility(std::string_view name, const PublicKey* key) const;
    void check_key_compatibility(std::string_view name, const PublicKeyA* key) const;
    void check_key_compatibility(std::string_view name, const FixedRotationKey* key) const;
    void check_key_compatibility(std::string_view name, const ConjugationKey* key) const;
    void check_key_compatibility(std::string_view name, const RelinearizationKey* key) const;
    void check_key_compatibility(std::string_view name, const RotationKey* key) const;
    // Composite keys: every part in order (context keys by ascending delta, then for the bootstrap
    // keys every diagonal of the CoeffToSlot and then the SlotToCoeff matrices, then the small
    // key's two switching keys); the first that fails names the composite key.
    void check_key_compatibility(std::string_view name, const SmallBootstrapKey* key) const;
    void check_key_compatibility(std::string_view name, const BootstrapKey* key) const;
    void check_key_compatibility(std::string_view name, const LossyBootstrapKey* key) const;
    void check_key_compatibility(std::string_view name, const MergeBootstrapKey* key) const;
    void check_key_compatibility(std::string_view name, const MatrixMultiplicationKey* key) const;
    // Compatibility, then the key's level must be at least `level`.
    void check_key_level(std::string_view name, const ConjugationKey* key, int level) const;
    void check_key_level(std::string_view name, const RelinearizationKey* key, int level) const;
    void check_key_level(std::string_view name, const RotationKey* key, int level) const;

    // Vectors: an empty vector is refused, then every element in order.
    void check_vector_compatibility(std::string_view name, const std::vector<DecryptedShare*>& shares) const;
    void check_vector_compatibility(std::string_view name, const std::vector<UnitDecryptedShare*>& shares) const;
    void check_vector_compatibility(std::string_view name, const std::vector<PublicKeyB*>& keys) const;
    void check_vector_compatibility(std::string_view name, const std::vector<RelinearizationKey*>& keys) const;
    void check_vector_compatibility(std::string_view name, const std::vector<ConjugationKey*>& keys) const;
    void check_vector_compatibility(std::string_view name, const std::vector<RotationKey*>& keys) const;
    void check_vector_compatibility(std::string_view name, const std::vector<SecretKey*>& keys) const;
    // Code 10 (same_delta) also requires every key's delta to equal the first key's.
    void check_vector_compatibility(std::string_view name, const std::vector<FixedRotationKey*>& keys,
                                    std::initializer_list<InputRequirement> codes = {}) const;

    // --- Levels against keys -----------------------------------------------------------------
    // Whether a key at its basis can serve an input at its basis (no message).
    bool key_covers_level(const DataInterface& input, const Data& key, bool allow_one_above) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input, const SecretKey* key) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input, const PublicKey* key) const;
    // With `allow_one_above`, an input exactly one level above the switching key also passes.
    void check_input_level_against_key(std::string_view name, const TextInterface* input, const RelinearizationKey* key,
                                       bool allow_one_above = false) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input,
                                       const FixedRotationKey* key) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input,
                                       const std::vector<FixedRotationKey*>& keys) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input, const RotationKey* key) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input,
                                       const ConjugationKey* key) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input,
                                       const std::vector<ConjugationKey*>& keys) const;
    void check_input_level_against_key(std::string_view name, const TextInterface* input,
                                       const std::vector<RotationKey*>& keys) const;
    // Every context's switching key by ascending delta, one level above allowed; then its
    // multiparty state.
    void check_input_level_against_key(std::string_view name, const TextInterface* input,
                                       const MatrixMultiplicationKey* key) const;

    // --- Target levels -----------------------------------------------------------------------
    void check_parameter_level(std::string_view name, int level) const;            // 0 .. parameters max level
    void check_target_level(std::string_view name, int level, int minimum) const;  // minimum .. max_level
    void check_target_level(std::string_view name, int level) const;               // 1 .. max_level
    void check_key_target_level(std::string_view name, int level) const;           // 0 .. key level
    // The target level check, then every key's level must reach it.
    void check_keys_reach_level(std::string_view name, std::span<const Data* const> keys, int level) const;
    void check_keys_reach_level(std::string_view name, std::initializer_list<const Data*> keys, int level) const;
    void check_keys_reach_level(std::string_view name, const std::vector<PublicKeyB*>& keys, int level) const;
    void check_keys_reach_level(std::string_view name, const std::vector<RelinearizationKey*>& keys, int level) const;
    void check_keys_reach_level(std::string_view name, const std::vector<ConjugationKey*>& keys, int level) const;
    void check_keys_reach_level(std::string_view name, const std::vector<FixedRotationKey*>& keys, int level) const;
    void check_keys_reach_level(std::string_view name, const std::vector<RotationKey*>& keys, int level) const;
    void check_encryption_level(std::string_view name, std::span<const Data* const> keys, int level) const;
    void check_encryption_level(std::string_view name, std::initializer_list<const Data*> keys, int level) const;
    void check_input_reaches_level(std::string_view name, const TextInterface* input, int level) const;
    // The target level check, then the matrix's level must reach it.
    void check_input_reaches_level(std::string_view name, const PlainMatrix* matrix, int level) const;

    // --- Plain matrices ------------------------------------------------------------------------
    // Every diagonal, giant index then baby index ascending: compatibility, well-formedness, the
    // codes in order (3, 15, 17 and 22 for a plain matrix, 4, 15 and 17 for a light one; 15
    // compares with the first diagonal), and last its level against the matrix's level.
    void check_plain_matrix(std::string_view name, const PlainMatrix* matrix,
                            std::initializer_list<InputRequirement> codes = {}) const;
    void check_plain_matrix(std::string_view name, const LightPlainMatrix* matrix,
                            std::initializer_list<InputRequirement> codes = {}) const;

    // --- Value counts, shapes and stage counts ----------------------------------------------
    void check_input_length(std::string_view name, const std::vector<int64_t>& coefficients) const;  // <= N
    void check_input_length(std::string_view name, const std::vector<double>& values) const;         // <= slot count
    void check_input_length(std::string_view name, const std::vector<std::complex<double>>& values) const;
    // Only a "ciphertext" of u units is tested: slot count x (u - 1) < count <= slot count x u.
    void check_input_length(std::string_view name, const TextInterface* text, int64_t count) const;
    // As above for a "ciphertext"; a "unit ciphertext" takes at most slot count values.
    void check_input_length(std::string_view name, const TextInterface* text, const std::vector<double>& values) const;
    void check_input_length(std::string_view name, const TextInterface* text,
                            const std::vector<std::complex<double>>& values) const;
    // A buffer's value count is trusted for its extent, so a negative one is refused.
    void check_value_count(std::string_view name, int64_t count) const;
    void check_diagonal_indices(std::string_view name, const std::vector<int>& indices) const;
    void check_matrix_size(std::string_view name, const std::vector<double>& matrix) const;
    void check_matrix_size(std::string_view name, const std::vector<std::complex<double>>& matrix) const;
    // Size 0 is "medium", 1 is "large".
    void check_stage_count(std::string_view name, int stage_count, int size) const;
    // "medium" -> 0, "large" -> 1, in any letter case.
    int parse_size(std::string_view name, std::string_view word) const;

private:
    void check_text_list(std::string_view name, std::span<const TextInterface* const> texts, Requirements codes,
                         bool vector_form) const;

    CKKSParameters parameters_;
};

}  // namespace ostrel::fhe
