// CKKSEngine: the CKKS engine facade, the one implementation of AbstractEngine. It owns the
// derived parameters (with every input check, EngineChecks), the engine core that does all
// arithmetic, and the temporaries of the running operation. Every operation names itself,
// checks its inputs, moves its operands into the engine's memory space, calls the core unit by
// unit, and ends with the core's end-of-operation step and the release of its temporaries
// (OperationFrame). Operation families live in files of their own beside this one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/input_check.h"
#include "ostrel/ckks/engine/polynomial_bases.h"
#include "ostrel/ckks/engine/temporaries.h"
#include "ostrel/data/rotation_context.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

class CKKSEngineCore;
class DecomposedUnitCiphertext;
class OperationFrame;

// Stage matrices owned by the caller until a key takes them over.
using OwnedStageMatrices = std::vector<std::unique_ptr<PlainMatrix>>;

struct TransformStageCache;

class CKKSEngine final : public AbstractEngine, public EngineChecks {
public:
    // From a validated configuration: the parameters, then the core with its tables and
    // executors. A failure of either propagates and nothing remains.
    explicit CKKSEngine(const CKKSConfig& config);
    // The core first (it waits for queued device work and stops its executors), then whatever
    // temporaries a failed operation could not release, then the parameters.
    ~CKKSEngine() override;
    CKKSEngine(const CKKSEngine&) = delete;
    CKKSEngine& operator=(const CKKSEngine&) = delete;

    CKKSEngineCore& core() const { return *core_; }

    // A rotation amount reduced into [0, m), m the slot count or, without the flag, N / 2.
    int normalize_delta(int delta, bool use_slot_count) const;

    // Lists an object made during the running operation; it is deleted by the operation's
    // release step. Unit texts go to the data list, long texts to the text list, plain and
    // light plain matrices to their own lists. Returns the object.
    template <class T>
    T* keep_temporary(T* object) {
        if constexpr (std::is_same_v<T, PlainMatrix>) {
            return matrix_temporaries_.add(object);
        } else if constexpr (std::is_same_v<T, LightPlainMatrix>) {
            return light_matrix_temporaries_.add(object);
        } else if constexpr (std::is_base_of_v<Data, T>) {
            return data_temporaries_.add(object);
        } else {
            static_assert(std::is_base_of_v<TextInterface, T>, "not a kind of temporary");
            return text_temporaries_.add(object);
        }
    }
    // Deletes every listed temporary: unit texts, long texts, plain matrices, light plain
    // matrices, in that order. Callers run it only after the end-of-operation step, so no
    // queued work can still read what it deletes.
    void release_temporaries();
    std::size_t temporary_count() const;

    // Places every operand in the engine's memory space: on the current lane's device when the
    // mode name is "gpu", in host memory otherwise. Null entries are skipped.
    void move_operands_to_device(std::initializer_list<CudaData*> operands);
    template <class T>
    void move_operands_to_device(const std::vector<T*>& operands) {
        const bool gpu = is_gpu_;
        for (T* operand : operands)
            if (operand != nullptr) gpu ? to_cuda(operand) : to_cpu(operand);
    }

    // ---- The slots of AbstractEngine, in slot order ----

    // Keys.
    SecretKey* create_secret_key() override;
    SecretKey* create_secret_key(int level) override;
    SecretKey* create_secret_key(const std::vector<int64_t>& coefficients) override;
    SecretKey* create_secret_key(const std::vector<int64_t>& coefficients, int level) override;
    PublicKey* create_public_key(SecretKey* secret_key) override;
    PublicKey* create_public_key(SecretKey* secret_key, int level) override;
    PublicKeyA* create_public_key_a() override;
    PublicKeyA* create_public_key_a(int level) override;
    PublicKeyB* create_public_key_b(SecretKey* secret_key, PublicKeyA* public_key_a) override;
    PublicKeyB* create_public_key_b(SecretKey* secret_key, PublicKeyA* public_key_a, int level) override;
    PublicKey* create_multiparty_public_key(const std::vector<PublicKeyB*>& public_key_bs,
                                            PublicKeyA* public_key_a) override;
    PublicKey* create_multiparty_public_key(const std::vector<PublicKeyB*>& public_key_bs, PublicKeyA* public_key_a,
                                            int level) override;
    ConjugationKey* create_conjugation_key(SecretKey* secret_key) override;
    ConjugationKey* create_conjugation_key(SecretKey* secret_key, int level) override;
    ConjugationKey* create_individual_conjugation_key(SecretKey* secret_key, PublicKey* public_key) override;
    ConjugationKey* create_individual_conjugation_key(SecretKey* secret_key, PublicKey* public_key, int level) override;
    ConjugationKey* create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys) override;
    ConjugationKey* create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys, int level) override;
    RelinearizationKey* create_relinearization_key(SecretKey* secret_key) override;
    RelinearizationKey* create_relinearization_key(SecretKey* secret_key, int level) override;
    RelinearizationKey* create_individual_relinearization_key(SecretKey* secret_key, PublicKey* public_key) override;
    RelinearizationKey* create_individual_relinearization_key(SecretKey* secret_key, PublicKey* public_key,
                                                              int level) override;
    RelinearizationKey* create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>& keys) override;
    RelinearizationKey* create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>& keys,
                                                              int level) override;
    FixedRotationKey* create_fixed_rotation_key(SecretKey* secret_key, int delta) override;
    FixedRotationKey* create_fixed_rotation_key(SecretKey* secret_key, int delta, int level) override;
    FixedRotationKey* create_individual_fixed_rotation_key(SecretKey* secret_key, PublicKey* public_key,
                                                           int delta) override;
    FixedRotationKey* create_individual_fixed_rotation_key(SecretKey* secret_key, PublicKey* public_key, int delta,
                                                           int level) override;
    FixedRotationKey* create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys) override;
    FixedRotationKey* create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys,
                                                           int level) override;
    RotationKey* create_rotation_key(SecretKey* secret_key) override;
    RotationKey* create_rotation_key(SecretKey* secret_key, int level) override;
    RotationKey* create_individual_rotation_key(SecretKey* secret_key, PublicKey* public_key) override;
    RotationKey* create_individual_rotation_key(SecretKey* secret_key, PublicKey* public_key, int level) override;
    RotationKey* create_multiparty_rotation_key(const std::vector<RotationKey*>& keys) override;
    RotationKey* create_multiparty_rotation_key(const std::vector<RotationKey*>& keys, int level) override;
    BootstrapKey* create_bootstrap_key(SecretKey* secret_key, int stage_count, const std::string& size) override;
    LossyBootstrapKey* create_lossy_bootstrap_key(SecretKey* secret_key, int stage_count,
                                                  const std::string& size) override;
    MergeBootstrapKey* create_merge_bootstrap_key(SecretKey* secret_key, int stage_count,
                                                  const std::string& size) override;
    SmallBootstrapKey* create_small_bootstrap_key(SecretKey* secret_key) override;
    MatrixMultiplicationKey* create_matrix_multiplication_key(SecretKey* secret_key) override;
    MatrixMultiplicationKey* create_matrix_multiplication_key(SecretKey* secret_key, int level) override;

    // Encoding.
    Plaintext* encode(const std::vector<double>& values) override;
    Plaintext* encode(const std::vector<double>& values, int level) override;
    Plaintext* encode(const std::vector<std::complex<double>>& values) override;
    Plaintext* encode(const std::vector<std::complex<double>>& values, int level) override;
    Plaintext* encode(const double* values, int count) override;
    Plaintext* encode(const double* values, int count, int level) override;
    Plaintext* encode(const std::complex<double>* values, int count) override;
    Plaintext* encode(const std::complex<double>* values, int count, int level) override;
    LightPlaintext* encode_to_light_plaintext(const std::vector<double>& values) override;
    LightPlaintext* encode_to_light_plaintext(const std::vector<double>& values, int level) override;
    LightPlaintext* encode_to_light_plaintext(const std::vector<std::complex<double>>& values) override;
    LightPlaintext* encode_to_light_plaintext(const std::vector<std::complex<double>>& values, int level) override;
    LightPlaintext* encode_to_light_plaintext(const double* values, int count) override;
    LightPlaintext* encode_to_light_plaintext(const double* values, int count, int level) override;
    LightPlaintext* encode_to_light_plaintext(const std::complex<double>* values, int count) override;
    LightPlaintext* encode_to_light_plaintext(const std::complex<double>* values, int count, int level) override;
    PlainMatrix* encode_to_plain_matrix(const double* matrix, int level, bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const double* matrix, bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix, int level, bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix, bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix, int level, bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix, bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                        bool extended) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, bool extended) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix, int level) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix, int level) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix, int level) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix, int level) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix) override;
    PlainMatrix* encode_to_plain_matrix(const double* matrix, int level,
                                        const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const double* matrix, const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix, int level,
                                        const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix,
                                        const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                        const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix,
                                        const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                        const std::vector<int>& diagonal_indices) override;
    PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                        const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix, int level,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix, int level,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix, int level,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                   const std::vector<int>& diagonal_indices) override;
    LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                                   const std::vector<int>& diagonal_indices) override;

    // Decoding.
    std::vector<double> decode(Plaintext* plaintext) override;
    std::vector<std::complex<double>> decode_complex(Plaintext* plaintext) override;
    void decode(Plaintext* plaintext, double* output) override;
    void decode(Plaintext* plaintext, std::complex<double>* output) override;

    // Encryption.
    Ciphertext* encrypt(const std::vector<double>& values, PublicKey* public_key) override;
    Ciphertext* encrypt(const std::vector<double>& values, PublicKey* public_key, int level) override;
    Ciphertext* encrypt(const std::vector<std::complex<double>>& values, PublicKey* public_key) override;
    Ciphertext* encrypt(const std::vector<std::complex<double>>& values, PublicKey* public_key, int level) override;
    Ciphertext* encrypt(const double* values, PublicKey* public_key, int count) override;
    Ciphertext* encrypt(const double* values, PublicKey* public_key, int count, int level) override;
    Ciphertext* encrypt(const std::complex<double>* values, PublicKey* public_key, int count) override;
    Ciphertext* encrypt(const std::complex<double>* values, PublicKey* public_key, int count, int level) override;
    Ciphertext* encrypt(Plaintext* plaintext, PublicKey* public_key) override;
    Ciphertext* encrypt(const std::vector<double>& values, SecretKey* secret_key) override;
    Ciphertext* encrypt(const std::vector<double>& values, SecretKey* secret_key, int level) override;
    Ciphertext* encrypt(const std::vector<std::complex<double>>& values, SecretKey* secret_key) override;
    Ciphertext* encrypt(const std::vector<std::complex<double>>& values, SecretKey* secret_key, int level) override;
    Ciphertext* encrypt(const double* values, SecretKey* secret_key, int count) override;
    Ciphertext* encrypt(const double* values, SecretKey* secret_key, int count, int level) override;
    Ciphertext* encrypt(const std::complex<double>* values, SecretKey* secret_key, int count) override;
    Ciphertext* encrypt(const std::complex<double>* values, SecretKey* secret_key, int count, int level) override;
    Ciphertext* encrypt(Plaintext* plaintext, SecretKey* secret_key) override;

    // Decryption.
    std::vector<double> decrypt(Ciphertext* ciphertext, SecretKey* secret_key) override;
    std::vector<std::complex<double>> decrypt_complex(Ciphertext* ciphertext, SecretKey* secret_key) override;
    void decrypt(Ciphertext* ciphertext, double* output, SecretKey* secret_key) override;
    void decrypt(Ciphertext* ciphertext, std::complex<double>* output, SecretKey* secret_key) override;
    Plaintext* decrypt_to_plaintext(Ciphertext* ciphertext, SecretKey* secret_key) override;
    DecryptedShare* individual_decrypt(Ciphertext* ciphertext, SecretKey* secret_key) override;
    std::vector<double> multiparty_decrypt(Ciphertext* ciphertext, const std::vector<DecryptedShare*>& shares) override;
    std::vector<std::complex<double>> multiparty_decrypt_complex(Ciphertext* ciphertext,
                                                                 const std::vector<DecryptedShare*>& shares) override;
    Plaintext* multiparty_decrypt_to_plaintext(Ciphertext* ciphertext,
                                               const std::vector<DecryptedShare*>& shares) override;

    // Addition.
    Ciphertext* add(Ciphertext* a, Ciphertext* b) override;
    Ciphertext* add(Ciphertext* ciphertext, Plaintext* plaintext) override;
    Ciphertext* add(Plaintext* plaintext, Ciphertext* ciphertext) override;
    Ciphertext* add(Ciphertext* ciphertext, LightPlaintext* plaintext) override;
    Ciphertext* add(LightPlaintext* plaintext, Ciphertext* ciphertext) override;
    Ciphertext* add(Ciphertext* ciphertext, const std::vector<double>& values) override;
    Ciphertext* add(const std::vector<double>& values, Ciphertext* ciphertext) override;
    Ciphertext* add(Ciphertext* ciphertext, const std::vector<std::complex<double>>& values) override;
    Ciphertext* add(const std::vector<std::complex<double>>& values, Ciphertext* ciphertext) override;
    Ciphertext* add(Ciphertext* ciphertext, const double* values, int count) override;
    Ciphertext* add(const double* values, Ciphertext* ciphertext, int count) override;
    Ciphertext* add(Ciphertext* ciphertext, const std::complex<double>* values, int count) override;
    Ciphertext* add(const std::complex<double>* values, Ciphertext* ciphertext, int count) override;
    Ciphertext* add(Ciphertext* ciphertext, double scalar) override;
    Ciphertext* add(double scalar, Ciphertext* ciphertext) override;
    void add_inplace(Ciphertext* target, Ciphertext* other) override;
    void add_inplace(Ciphertext* target, Plaintext* plaintext) override;
    void add_inplace(Plaintext* plaintext, Ciphertext* target) override;
    void add_inplace(Ciphertext* target, LightPlaintext* plaintext) override;
    void add_inplace(LightPlaintext* plaintext, Ciphertext* target) override;

    // Subtraction.
    Ciphertext* subtract(Ciphertext* a, Ciphertext* b) override;
    Ciphertext* subtract(Ciphertext* ciphertext, Plaintext* plaintext) override;
    Ciphertext* subtract(Plaintext* plaintext, Ciphertext* ciphertext) override;
    Ciphertext* subtract(Ciphertext* ciphertext, LightPlaintext* plaintext) override;
    Ciphertext* subtract(LightPlaintext* plaintext, Ciphertext* ciphertext) override;
    Ciphertext* subtract(Ciphertext* ciphertext, const std::vector<double>& values) override;
    Ciphertext* subtract(const std::vector<double>& values, Ciphertext* ciphertext) override;
    Ciphertext* subtract(Ciphertext* ciphertext, const std::vector<std::complex<double>>& values) override;
    Ciphertext* subtract(const std::vector<std::complex<double>>& values, Ciphertext* ciphertext) override;
    Ciphertext* subtract(Ciphertext* ciphertext, const double* values, int count) override;
    Ciphertext* subtract(const double* values, Ciphertext* ciphertext, int count) override;
    Ciphertext* subtract(Ciphertext* ciphertext, const std::complex<double>* values, int count) override;
    Ciphertext* subtract(const std::complex<double>* values, Ciphertext* ciphertext, int count) override;
    Ciphertext* subtract(Ciphertext* ciphertext, double scalar) override;
    Ciphertext* subtract(double scalar, Ciphertext* ciphertext) override;
    void subtract_inplace(Ciphertext* target, Ciphertext* other) override;
    void subtract_inplace(Ciphertext* target, Plaintext* plaintext) override;
    void subtract_inplace(Plaintext* plaintext, Ciphertext* target) override;
    void subtract_inplace(Ciphertext* target, LightPlaintext* plaintext) override;
    void subtract_inplace(LightPlaintext* plaintext, Ciphertext* target) override;

    // Multiplication.
    Ciphertext* multiply(Ciphertext* a, Ciphertext* b) override;
    Ciphertext* multiply(Ciphertext* a, Ciphertext* b, RelinearizationKey* relinearization_key) override;
    Ciphertext* square(Ciphertext* ciphertext) override;
    Ciphertext* square(Ciphertext* ciphertext, RelinearizationKey* relinearization_key) override;
    Ciphertext* multiply(Ciphertext* ciphertext, Plaintext* plaintext) override;
    Ciphertext* multiply(Plaintext* plaintext, Ciphertext* ciphertext) override;
    Ciphertext* multiply(Ciphertext* ciphertext, LightPlaintext* plaintext) override;
    Ciphertext* multiply(LightPlaintext* plaintext, Ciphertext* ciphertext) override;
    Ciphertext* multiply(Ciphertext* ciphertext, const std::vector<double>& values) override;
    Ciphertext* multiply(const std::vector<double>& values, Ciphertext* ciphertext) override;
    Ciphertext* multiply(Ciphertext* ciphertext, const std::vector<std::complex<double>>& values) override;
    Ciphertext* multiply(const std::vector<std::complex<double>>& values, Ciphertext* ciphertext) override;
    Ciphertext* multiply(Ciphertext* ciphertext, const double* values, int count) override;
    Ciphertext* multiply(const double* values, Ciphertext* ciphertext, int count) override;
    Ciphertext* multiply(Ciphertext* ciphertext, const std::complex<double>* values, int count) override;
    Ciphertext* multiply(const std::complex<double>* values, Ciphertext* ciphertext, int count) override;
    Ciphertext* multiply(Ciphertext* ciphertext, double scalar) override;
    Ciphertext* multiply(double scalar, Ciphertext* ciphertext) override;
    Ciphertext* multiply(Ciphertext* ciphertext, int64_t scalar) override;
    Ciphertext* multiply(int64_t scalar, Ciphertext* ciphertext) override;
    Ciphertext* multiply_imaginary_integer(Ciphertext* ciphertext, int64_t scalar) override;
    Ciphertext* multiply_imaginary_integer(int64_t scalar, Ciphertext* ciphertext) override;
    Ciphertext* multiply_matrix(const double* matrix, Ciphertext* ciphertext, RotationKey* rotation_key) override;
    Ciphertext* multiply_matrix(const std::complex<double>* matrix, Ciphertext* ciphertext,
                                RotationKey* rotation_key) override;
    Ciphertext* multiply_matrix(const std::vector<double>& matrix, Ciphertext* ciphertext,
                                RotationKey* rotation_key) override;
    Ciphertext* multiply_matrix(const std::vector<std::complex<double>>& matrix, Ciphertext* ciphertext,
                                RotationKey* rotation_key) override;
    Ciphertext* multiply_matrix(PlainMatrix* matrix, Ciphertext* ciphertext,
                                MatrixMultiplicationKey* matrix_multiplication_key) override;
    Ciphertext* multiply_matrix(LightPlainMatrix* matrix, Ciphertext* ciphertext,
                                MatrixMultiplicationKey* matrix_multiplication_key) override;
    Ciphertext* relinearize(Ciphertext* ciphertext, RelinearizationKey* relinearization_key) override;

    // Conjugation, rotation, forms and levels.
    UnitPlaintext* conjugate(UnitPlaintext* plaintext) override;
    UnitCiphertext* conjugate(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key) override;
    Plaintext* conjugate(Plaintext* plaintext) override;
    Ciphertext* conjugate(Ciphertext* ciphertext, ConjugationKey* conjugation_key) override;
    Plaintext* rotate(Plaintext* plaintext, int delta) override;
    Ciphertext* rotate(Ciphertext* ciphertext, FixedRotationKey* fixed_rotation_key) override;
    Ciphertext* rotate(Ciphertext* ciphertext, RotationKey* rotation_key, int delta) override;
    Ciphertext* rotate(Ciphertext* ciphertext, BootstrapKey* bootstrap_key, int delta) override;
    Ciphertext* rotate(Ciphertext* ciphertext, LossyBootstrapKey* bootstrap_key, int delta) override;
    Ciphertext* rotate(Ciphertext* ciphertext, MergeBootstrapKey* bootstrap_key, int delta) override;
    std::vector<Ciphertext*> rotate_batch(Ciphertext* ciphertext,
                                          const std::vector<FixedRotationKey*>& fixed_rotation_keys) override;
    std::vector<Ciphertext*> rotate_batch(Ciphertext* ciphertext, RotationKey* rotation_key,
                                          const std::vector<int>& deltas) override;
    Plaintext* ntt(Plaintext* plaintext) override;
    Ciphertext* ntt(Ciphertext* ciphertext) override;
    Plaintext* intt(Plaintext* plaintext) override;
    Ciphertext* intt(Ciphertext* ciphertext) override;
    Plaintext* rescale(Plaintext* plaintext) override;
    Ciphertext* rescale(Ciphertext* ciphertext) override;
    Plaintext* level_down(Plaintext* plaintext, int level) override;
    Ciphertext* level_down(Ciphertext* ciphertext, int level) override;
    PlainMatrix* level_down(PlainMatrix* matrix, int level) override;
    LightPlaintext* change_level(LightPlaintext* plaintext, int level) override;
    LightPlainMatrix* change_level(LightPlainMatrix* matrix, int level) override;
    Ciphertext* negate(Ciphertext* ciphertext) override;
    Plaintext* clone(Plaintext* plaintext) override;
    Ciphertext* clone(Ciphertext* ciphertext) override;

    // Bootstrapping. The merge forms return (the refreshed first input, the refreshed second input).
    Ciphertext* bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                          ConjugationKey* conjugation_key, RotationKey* rotation_key,
                          SmallBootstrapKey* small_bootstrap_key, int stage_count) override;
    Ciphertext* bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                          ConjugationKey* conjugation_key, BootstrapKey* bootstrap_key) override;
    Ciphertext* lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                SmallBootstrapKey* small_bootstrap_key, int stage_count) override;
    Ciphertext* lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) override;
    std::pair<Ciphertext*, Ciphertext*> lossy_merge_bootstrap(
        Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
        RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) override;
    std::pair<Ciphertext*, Ciphertext*> lossy_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                              RelinearizationKey* relinearization_key,
                                                              ConjugationKey* conjugation_key,
                                                              LossyBootstrapKey* bootstrap_key) override;
    Ciphertext* sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                               ConjugationKey* conjugation_key, RotationKey* rotation_key,
                               SmallBootstrapKey* small_bootstrap_key, int stage_count) override;
    Ciphertext* sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                               ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) override;
    std::pair<Ciphertext*, Ciphertext*> sign_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                             RelinearizationKey* relinearization_key,
                                                             ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                                             SmallBootstrapKey* small_bootstrap_key,
                                                             int stage_count) override;
    std::pair<Ciphertext*, Ciphertext*> sign_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                             RelinearizationKey* relinearization_key,
                                                             ConjugationKey* conjugation_key,
                                                             LossyBootstrapKey* bootstrap_key) override;
    std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                        RelinearizationKey* relinearization_key,
                                                        ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                                        SmallBootstrapKey* small_bootstrap_key,
                                                        int stage_count) override;
    std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                        RelinearizationKey* relinearization_key,
                                                        ConjugationKey* conjugation_key,
                                                        MergeBootstrapKey* bootstrap_key) override;
    std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                        RelinearizationKey* relinearization_key,
                                                        ConjugationKey* conjugation_key,
                                                        BootstrapKey* bootstrap_key) override;
    Ciphertext* mod_raise(Ciphertext* ciphertext, SmallBootstrapKey* small_bootstrap_key) override;
    Ciphertext* mod_raise(Ciphertext* ciphertext, BootstrapKey* bootstrap_key) override;
    Ciphertext* mod_raise(Ciphertext* ciphertext, LossyBootstrapKey* bootstrap_key) override;
    Ciphertext* mod_raise(Ciphertext* ciphertext, MergeBootstrapKey* bootstrap_key) override;

    // Bases, polynomials and sums.
    std::vector<Ciphertext*> make_power_basis(Ciphertext* ciphertext, int max_power,
                                              RelinearizationKey* relinearization_key) override;
    std::vector<Ciphertext*> make_chebyshev_basis(Ciphertext* ciphertext, int max_degree,
                                                  RelinearizationKey* relinearization_key) override;
    Ciphertext* weighted_sum(const std::vector<Ciphertext*>& basis, const std::vector<int64_t>& weights) override;
    Ciphertext* weighted_sum(const std::vector<Ciphertext*>& basis, const std::vector<double>& weights) override;
    Ciphertext* evaluate_polynomial(Ciphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                    RelinearizationKey* relinearization_key) override;
    Ciphertext* evaluate_polynomial(Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                    RelinearizationKey* relinearization_key) override;
    Ciphertext* evaluate_chebyshev_polynomial(Ciphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                              RelinearizationKey* relinearization_key) override;
    Ciphertext* evaluate_chebyshev_polynomial(Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                              RelinearizationKey* relinearization_key) override;
    Ciphertext* sum(Ciphertext* ciphertext, RotationKey* rotation_key) override;
    Ciphertext* sum_units(Ciphertext* ciphertext) override;
    Ciphertext* sum_all(Ciphertext* ciphertext, RotationKey* rotation_key) override;
    Ciphertext* vstack(const std::vector<Ciphertext*>& ciphertexts) override;

    // Serialization: per kind, read (file), deserialize (bytes), write (file), serialize (bytes of
    // exactly the object's serialized size).
    SecretKey* read_secret_key(const std::filesystem::path& path) override;
    SecretKey* deserialize_secret_key(std::span<const std::byte> bytes) override;
    void write_secret_key(SecretKey* key, const std::filesystem::path& path) override;
    void serialize_secret_key(SecretKey* key, std::span<std::byte> bytes) override;
    PublicKey* read_public_key(const std::filesystem::path& path) override;
    PublicKey* deserialize_public_key(std::span<const std::byte> bytes) override;
    void write_public_key(PublicKey* key, const std::filesystem::path& path) override;
    void serialize_public_key(PublicKey* key, std::span<std::byte> bytes) override;
    PublicKeyA* read_public_key_a(const std::filesystem::path& path) override;
    PublicKeyA* deserialize_public_key_a(std::span<const std::byte> bytes) override;
    void write_public_key_a(PublicKeyA* key, const std::filesystem::path& path) override;
    void serialize_public_key_a(PublicKeyA* key, std::span<std::byte> bytes) override;
    PublicKeyB* read_public_key_b(const std::filesystem::path& path) override;
    PublicKeyB* deserialize_public_key_b(std::span<const std::byte> bytes) override;
    void write_public_key_b(PublicKeyB* key, const std::filesystem::path& path) override;
    void serialize_public_key_b(PublicKeyB* key, std::span<std::byte> bytes) override;
    ConjugationKey* read_conjugation_key(const std::filesystem::path& path) override;
    ConjugationKey* deserialize_conjugation_key(std::span<const std::byte> bytes) override;
    void write_conjugation_key(ConjugationKey* key, const std::filesystem::path& path) override;
    void serialize_conjugation_key(ConjugationKey* key, std::span<std::byte> bytes) override;
    FixedRotationKey* read_fixed_rotation_key(const std::filesystem::path& path) override;
    FixedRotationKey* deserialize_fixed_rotation_key(std::span<const std::byte> bytes) override;
    void write_fixed_rotation_key(FixedRotationKey* key, const std::filesystem::path& path) override;
    void serialize_fixed_rotation_key(FixedRotationKey* key, std::span<std::byte> bytes) override;
    RotationKey* read_rotation_key(const std::filesystem::path& path) override;
    RotationKey* deserialize_rotation_key(std::span<const std::byte> bytes) override;
    void write_rotation_key(RotationKey* key, const std::filesystem::path& path) override;
    void serialize_rotation_key(RotationKey* key, std::span<std::byte> bytes) override;
    RelinearizationKey* read_relinearization_key(const std::filesystem::path& path) override;
    RelinearizationKey* deserialize_relinearization_key(std::span<const std::byte> bytes) override;
    void write_relinearization_key(RelinearizationKey* key, const std::filesystem::path& path) override;
    void serialize_relinearization_key(RelinearizationKey* key, std::span<std::byte> bytes) override;
    SmallBootstrapKey* read_small_bootstrap_key(const std::filesystem::path& path) override;
    SmallBootstrapKey* deserialize_small_bootstrap_key(std::span<const std::byte> bytes) override;
    void write_small_bootstrap_key(SmallBootstrapKey* key, const std::filesystem::path& path) override;
    void serialize_small_bootstrap_key(SmallBootstrapKey* key, std::span<std::byte> bytes) override;
    BootstrapKey* read_bootstrap_key(const std::filesystem::path& path) override;
    BootstrapKey* deserialize_bootstrap_key(std::span<const std::byte> bytes) override;
    void write_bootstrap_key(BootstrapKey* key, const std::filesystem::path& path) override;
    void serialize_bootstrap_key(BootstrapKey* key, std::span<std::byte> bytes) override;
    LossyBootstrapKey* read_lossy_bootstrap_key(const std::filesystem::path& path) override;
    LossyBootstrapKey* deserialize_lossy_bootstrap_key(std::span<const std::byte> bytes) override;
    void write_lossy_bootstrap_key(LossyBootstrapKey* key, const std::filesystem::path& path) override;
    void serialize_lossy_bootstrap_key(LossyBootstrapKey* key, std::span<std::byte> bytes) override;
    MergeBootstrapKey* read_merge_bootstrap_key(const std::filesystem::path& path) override;
    MergeBootstrapKey* deserialize_merge_bootstrap_key(std::span<const std::byte> bytes) override;
    void write_merge_bootstrap_key(MergeBootstrapKey* key, const std::filesystem::path& path) override;
    void serialize_merge_bootstrap_key(MergeBootstrapKey* key, std::span<std::byte> bytes) override;
    MatrixMultiplicationKey* read_matrix_multiplication_key(const std::filesystem::path& path) override;
    MatrixMultiplicationKey* deserialize_matrix_multiplication_key(std::span<const std::byte> bytes) override;
    void write_matrix_multiplication_key(MatrixMultiplicationKey* key, const std::filesystem::path& path) override;
    void serialize_matrix_multiplication_key(MatrixMultiplicationKey* key, std::span<std::byte> bytes) override;
    Plaintext* read_plaintext(const std::filesystem::path& path) override;
    Plaintext* deserialize_plaintext(std::span<const std::byte> bytes) override;
    void write_plaintext(Plaintext* plaintext, const std::filesystem::path& path) override;
    void serialize_plaintext(Plaintext* plaintext, std::span<std::byte> bytes) override;
    LightPlaintext* read_light_plaintext(const std::filesystem::path& path) override;
    LightPlaintext* deserialize_light_plaintext(std::span<const std::byte> bytes) override;
    void write_light_plaintext(LightPlaintext* plaintext, const std::filesystem::path& path) override;
    void serialize_light_plaintext(LightPlaintext* plaintext, std::span<std::byte> bytes) override;
    Ciphertext* read_ciphertext(const std::filesystem::path& path) override;
    Ciphertext* deserialize_ciphertext(std::span<const std::byte> bytes) override;
    void write_ciphertext(Ciphertext* ciphertext, const std::filesystem::path& path) override;
    void serialize_ciphertext(Ciphertext* ciphertext, std::span<std::byte> bytes) override;
    DecryptedShare* read_decrypted_share(const std::filesystem::path& path) override;
    DecryptedShare* deserialize_decrypted_share(std::span<const std::byte> bytes) override;
    void write_decrypted_share(DecryptedShare* share, const std::filesystem::path& path) override;
    void serialize_decrypted_share(DecryptedShare* share, std::span<std::byte> bytes) override;
    PlainMatrix* read_plain_matrix(const std::filesystem::path& path) override;
    PlainMatrix* deserialize_plain_matrix(std::span<const std::byte> bytes) override;
    void write_plain_matrix(PlainMatrix* matrix, const std::filesystem::path& path) override;
    void serialize_plain_matrix(PlainMatrix* matrix, std::span<std::byte> bytes) override;
    LightPlainMatrix* read_light_plain_matrix(const std::filesystem::path& path) override;
    LightPlainMatrix* deserialize_light_plain_matrix(std::span<const std::byte> bytes) override;
    void write_light_plain_matrix(LightPlainMatrix* matrix, const std::filesystem::path& path) override;
    void serialize_light_plain_matrix(LightPlainMatrix* matrix, std::span<std::byte> bytes) override;

    // Accessors and placement.
    std::optional<CKKSConfig> config() const override;
    int slot_count() const override;
    int max_level() const override;
    int device_id() const override;
    void to_cpu(CudaData* object) override;
    void to_cuda(CudaData* object) override;
    void to_cpu(CudaData* object, std::shared_ptr<CudaDevice> device) override;
    void to_cuda(CudaData* object, std::shared_ptr<CudaDevice> device) override;
    void sync() override;
    std::string mode() const override;

    // ---- Members of the operation families without an interface slot ----
    // Each runs its own operation frame where it has an operation name; the others work inside
    // the frame of the operation that calls them.

    // Keys. The body of slot 27; the delta is normalised modulo the slot count, or modulo N / 2
    // without `use_slot_count`.
    FixedRotationKey* create_fixed_rotation_key(SecretKey* secret_key, int delta, int level, bool use_slot_count);
    // Hamming weight 128 at the parameters' max level; no checks.
    SecretKey* create_sparse_secret_key();

    // Encoding. `flags` asks for NTT form (0x2), the rescaled form (0x4) and, from vectors, the
    // special primes (0x20); other bits are ignored. The buffer core has no name and no level
    // check (its callers check). With `limit` the one-unit encoder takes levels up to max_level,
    // without it up to the parameters' max level.
    Plaintext* encode_with_flags(const std::vector<double>& values, int level, DataFlags flags);
    Plaintext* encode_with_flags(const std::vector<std::complex<double>>& values, int level, DataFlags flags);
    Plaintext* encode_with_flags(const double* values, int count, int level, DataFlags flags);
    Plaintext* encode_with_flags(const std::complex<double>* values, int count, int level, DataFlags flags);
    Plaintext* encode_buffer_core(const double* values, int count, int level, DataFlags flags);
    Plaintext* encode_buffer_core(const std::complex<double>* values, int count, int level, DataFlags flags);
    UnitPlaintext* encode_to_unit_plaintext(const std::vector<double>& values, int level, DataFlags flags = 0,
                                            bool limit = true);
    UnitPlaintext* encode_to_unit_plaintext(const std::vector<std::complex<double>>& values, int level,
                                            DataFlags flags = 0, bool limit = true);
    std::vector<double> decode_unit(UnitPlaintext* plaintext);
    std::vector<std::complex<double>> decode_unit_complex(UnitPlaintext* plaintext);
    // Light plaintexts decoded unit by unit, each unit's slot-count values in unit order: as a new
    // vector, or into a buffer of the engine's memory space with room for every unit's values.
    std::vector<double> decode_light(LightPlaintext* plaintext);
    std::vector<std::complex<double>> decode_complex_light(LightPlaintext* plaintext);
    void decode_light(LightPlaintext* plaintext, double* output);
    void decode_light(LightPlaintext* plaintext, std::complex<double>* output);

    // Encryption of one unit.
    UnitCiphertext* encrypt_unit(UnitPlaintext* plaintext, PublicKey* public_key);
    UnitCiphertext* encrypt_unit(UnitPlaintext* plaintext, SecretKey* secret_key);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<double>& values, PublicKey* public_key);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<double>& values, PublicKey* public_key, int level);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values, PublicKey* public_key);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values, PublicKey* public_key,
                                              int level);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<double>& values, SecretKey* secret_key);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<double>& values, SecretKey* secret_key, int level);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values, SecretKey* secret_key);
    UnitCiphertext* encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values, SecretKey* secret_key,
                                              int level);

    // Decryption. The two check routines end with the operand move. The joint decryption also
    // requires every share to match the ciphertext in level, rescaled state and unit count.
    void check_decrypt_inputs(std::string_view name, Ciphertext* ciphertext, SecretKey* secret_key);
    void check_decrypt_inputs(std::string_view name, UnitCiphertext* ciphertext, SecretKey* secret_key);
    void check_multiparty_decrypt_inputs(std::string_view name, Ciphertext* ciphertext,
                                         const std::vector<DecryptedShare*>& shares);
    void check_multiparty_decrypt_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                         const std::vector<UnitDecryptedShare*>& shares);
    UnitPlaintext* decrypt_unit(UnitCiphertext* ciphertext, SecretKey* secret_key);
    std::vector<double> decrypt_unit_to_values(UnitCiphertext* ciphertext, SecretKey* secret_key);
    std::vector<std::complex<double>> decrypt_unit_to_complex_values(UnitCiphertext* ciphertext, SecretKey* secret_key);
    UnitDecryptedShare* individual_decrypt_unit(UnitCiphertext* ciphertext, SecretKey* secret_key);
    UnitPlaintext* multiparty_decrypt_unit(UnitCiphertext* ciphertext, const std::vector<UnitDecryptedShare*>& shares);
    std::vector<double> multiparty_decrypt_unit_to_values(UnitCiphertext* ciphertext,
                                                          const std::vector<UnitDecryptedShare*>& shares);
    std::vector<std::complex<double>> multiparty_decrypt_unit_to_complex_values(
        UnitCiphertext* ciphertext, const std::vector<UnitDecryptedShare*>& shares);

    // Form and level helpers (keep-flag convention of text_state.h). A long text's state is read
    // from its first unit.
    UnitCiphertext* leave_ntt_form(UnitCiphertext* text, bool keep);
    UnitPlaintext* leave_ntt_form(UnitPlaintext* text, bool keep);
    Ciphertext* leave_ntt_form(Ciphertext* text, bool keep);
    Plaintext* leave_ntt_form(Plaintext* text, bool keep);
    UnitCiphertext* enter_ntt_form(UnitCiphertext* text, bool keep);
    UnitPlaintext* enter_ntt_form(UnitPlaintext* text, bool keep);
    Ciphertext* enter_ntt_form(Ciphertext* text, bool keep);
    Plaintext* enter_ntt_form(Plaintext* text, bool keep);
    // The text at `level`, not flagged rescaled.
    UnitCiphertext* level_down_core(UnitCiphertext* text, int level, bool keep);
    UnitPlaintext* level_down_core(UnitPlaintext* text, int level, bool keep);
    Ciphertext* level_down_core(Ciphertext* text, int level, bool keep);
    Plaintext* level_down_core(Plaintext* text, int level, bool keep);
    // The matrix at `level`: every diagonal rescaled, in NTT form, at that level. Empty giant
    // entries stay empty.
    PlainMatrix* level_down_matrix_core(PlainMatrix* matrix, int level, bool keep);
    // The text flagged rescaled, in coefficient form unless it already was rescaled.
    UnitCiphertext* rescale_core(UnitCiphertext* text, bool keep);
    UnitPlaintext* rescale_core(UnitPlaintext* text, bool keep);
    Ciphertext* rescale_core(Ciphertext* text, bool keep);
    Plaintext* rescale_core(Plaintext* text, bool keep);
    // Under compact presets, NTT-form coefficients brought back into range: the input itself with
    // `in_place`, else a reduced clone listed as a temporary. Elsewhere the input, untouched.
    UnitCiphertext* reduce_coefficients(UnitCiphertext* text, bool in_place);
    UnitPlaintext* reduce_coefficients(UnitPlaintext* text, bool in_place);
    Ciphertext* reduce_coefficients(Ciphertext* text, bool in_place);
    Plaintext* reduce_coefficients(Plaintext* text, bool in_place);

    // Unit forms of the clone, NTT, level, rescale and relinearization operations, and the clone of
    // a light plaintext.
    UnitPlaintext* clone_unit(UnitPlaintext* plaintext);
    UnitCiphertext* clone_unit(UnitCiphertext* ciphertext);
    LightPlaintext* clone(LightPlaintext* plaintext);
    UnitCiphertext* ntt_unit(UnitCiphertext* ciphertext);
    UnitPlaintext* ntt_unit(UnitPlaintext* plaintext);
    UnitCiphertext* intt_unit(UnitCiphertext* ciphertext);
    UnitPlaintext* intt_unit(UnitPlaintext* plaintext);
    UnitCiphertext* level_down_unit(UnitCiphertext* ciphertext, int level);
    UnitPlaintext* level_down_unit(UnitPlaintext* plaintext, int level);
    UnitCiphertext* rescale_unit(UnitCiphertext* ciphertext);
    UnitPlaintext* rescale_unit(UnitPlaintext* plaintext);
    UnitCiphertext* relinearize_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key);

    // Operand checks of addition and subtraction; each ends by moving its operands. The plaintext
    // forms test the ciphertext, then the plaintext, then the pair.
    void check_ciphertext_pair(std::string_view name, UnitCiphertext* first, UnitCiphertext* second);
    void check_ciphertext_pair(std::string_view name, Ciphertext* first, Ciphertext* second);
    void check_inplace_ciphertext_pair(std::string_view name, UnitCiphertext* first, UnitCiphertext* second);
    void check_inplace_ciphertext_pair(std::string_view name, Ciphertext* first, Ciphertext* second);
    void check_ciphertext_and_plaintext(std::string_view name, UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    void check_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext, Plaintext* plaintext);
    void check_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext, LightPlaintext* plaintext);
    void check_inplace_ciphertext_and_plaintext(std::string_view name, UnitCiphertext* ciphertext,
                                                UnitPlaintext* plaintext);
    void check_inplace_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext, Plaintext* plaintext);
    void check_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                     const std::vector<double>& values);
    void check_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                     const std::vector<std::complex<double>>& values);
    void check_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext, const std::vector<double>& values);
    void check_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                     const std::vector<std::complex<double>>& values);
    void check_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext, const double* values, int count);
    void check_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext, const std::complex<double>* values,
                                     int count);
    void check_ciphertext_and_scalar(std::string_view name, UnitCiphertext* ciphertext, double scalar);
    void check_ciphertext_and_scalar(std::string_view name, Ciphertext* ciphertext, double scalar);

    // Values an operation encodes: each finite ("<name>: the input values must be finite.") and,
    // times the scale of the text they go into (at `level`, rescaled or not), inside the centred
    // range of its basis ("<name>: the input values are too large to be encoded at this level.").
    // Light plaintexts also keep that product within light_word_limit. A scalar gets the
    // same tests with "the input scalar" in the messages; `rescaled_scale` picks the scale it is
    // multiplied by, which for a product is the rescaled one whatever the basis.
    void check_values(std::string_view name, const double* values, int64_t count, int level, bool rescaled) const;
    void check_values(std::string_view name, const std::complex<double>* values, int64_t count, int level,
                      bool rescaled) const;
    template <class T>
    void check_values(std::string_view name, const std::vector<T>& values, int level, bool rescaled) const {
        check_values(name, values.data(), static_cast<int64_t>(values.size()), level, rescaled);
    }
    void check_light_values(std::string_view name, const double* values, int64_t count, int level) const;
    void check_light_values(std::string_view name, const std::complex<double>* values, int64_t count, int level) const;
    void check_scalar(std::string_view name, double scalar, int level, bool rescaled, bool rescaled_scale) const;
    // The units that `value_count` values make (max(1, ceil(count / slot count))), each of `polynomials`
    // polynomials of `rows` rows, refused with MemoryRefusal ("<name>: <units> units of <bytes> bytes each, which
    // need at least ...") when they exceed the machine's memory: the last check of an encoding or an
    // encryption, after those of its key, level and values and before anything is reserved.
    void check_units_fit_memory(std::string_view name, int64_t value_count, int64_t polynomials, int64_t rows) const;
    // The rows of a unit encoded at `level`: those of its basis, or of the basis below when rescaled.
    int64_t level_rows(int level, bool rescaled) const;

    // Alignment of two additive operands (keep flag set): both at the lower level, in one rescaled
    // state, in the NTT form of the first (of the ciphertext, with a plaintext).
    std::pair<UnitCiphertext*, UnitCiphertext*> align_for_add(UnitCiphertext* first, UnitCiphertext* second);
    std::pair<Ciphertext*, Ciphertext*> align_for_add(Ciphertext* first, Ciphertext* second);
    std::pair<UnitCiphertext*, UnitPlaintext*> align_for_add(UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    std::pair<Ciphertext*, Plaintext*> align_for_add(Ciphertext* ciphertext, Plaintext* plaintext);
    // The plaintext in the ciphertext's NTT form (keep flag set).
    UnitPlaintext* match_ntt_form(UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    Plaintext* match_ntt_form(Ciphertext* ciphertext, Plaintext* plaintext);
    // Reduces the text's coefficients in place once its growth counter has passed 8.
    void check_compact_growth(UnitCiphertext* ciphertext);
    void check_compact_growth(Ciphertext* ciphertext);

    // Unit additions, subtractions and negation; each runs its own frame.
    UnitCiphertext* add_unit(UnitCiphertext* a, UnitCiphertext* b);
    UnitCiphertext* add_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    UnitCiphertext* add_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext);
    UnitCiphertext* add_unit(UnitCiphertext* ciphertext, const std::vector<double>& values);
    UnitCiphertext* add_unit(const std::vector<double>& values, UnitCiphertext* ciphertext);
    UnitCiphertext* add_unit(UnitCiphertext* ciphertext, const std::vector<std::complex<double>>& values);
    UnitCiphertext* add_unit(const std::vector<std::complex<double>>& values, UnitCiphertext* ciphertext);
    UnitCiphertext* add_unit(UnitCiphertext* ciphertext, double scalar);
    UnitCiphertext* add_unit(double scalar, UnitCiphertext* ciphertext);
    void add_unit_inplace(UnitCiphertext* target, UnitCiphertext* other);
    void add_unit_inplace(UnitCiphertext* target, UnitPlaintext* plaintext);
    void add_unit_inplace(UnitPlaintext* plaintext, UnitCiphertext* target);
    UnitCiphertext* subtract_unit(UnitCiphertext* a, UnitCiphertext* b);
    UnitCiphertext* subtract_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    UnitCiphertext* subtract_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext);
    UnitCiphertext* subtract_unit(UnitCiphertext* ciphertext, const std::vector<double>& values);
    UnitCiphertext* subtract_unit(const std::vector<double>& values, UnitCiphertext* ciphertext);
    UnitCiphertext* subtract_unit(UnitCiphertext* ciphertext, const std::vector<std::complex<double>>& values);
    UnitCiphertext* subtract_unit(const std::vector<std::complex<double>>& values, UnitCiphertext* ciphertext);
    UnitCiphertext* subtract_unit(UnitCiphertext* ciphertext, double scalar);
    UnitCiphertext* subtract_unit(double scalar, UnitCiphertext* ciphertext);
    void subtract_unit_inplace(UnitCiphertext* target, UnitCiphertext* other);
    void subtract_unit_inplace(UnitCiphertext* target, UnitPlaintext* plaintext);
    void subtract_unit_inplace(UnitPlaintext* plaintext, UnitCiphertext* target);
    UnitCiphertext* negate_unit(UnitCiphertext* ciphertext);

    // Multiplication. A prepared factor (keep flag set) is rescaled, in NTT form, at `level`, with a
    // growth counter of at most 1.
    UnitCiphertext* prepare_for_multiply(UnitCiphertext* text, int level);
    UnitPlaintext* prepare_for_multiply(UnitPlaintext* text, int level);
    Ciphertext* prepare_for_multiply(Ciphertext* text, int level);
    Plaintext* prepare_for_multiply(Plaintext* text, int level);
    // Validators of the products; each ends by moving its operands.
    void check_multiply_relinearize_inputs(std::string_view name, UnitCiphertext* a, UnitCiphertext* b,
                                           RelinearizationKey* key);
    void check_multiply_ciphertext_and_plaintext(std::string_view name, UnitCiphertext* ciphertext,
                                                 UnitPlaintext* plaintext);
    void check_multiply_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext, Plaintext* plaintext);
    void check_multiply_ciphertext_and_plaintext(std::string_view name, Ciphertext* ciphertext,
                                                 LightPlaintext* plaintext);
    void check_multiply_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                              const std::vector<double>& values);
    void check_multiply_ciphertext_and_vector(std::string_view name, UnitCiphertext* ciphertext,
                                              const std::vector<std::complex<double>>& values);
    void check_multiply_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                              const std::vector<double>& values);
    void check_multiply_ciphertext_and_vector(std::string_view name, Ciphertext* ciphertext,
                                              const std::vector<std::complex<double>>& values);
    void check_multiply_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext, const double* values,
                                              int count);
    void check_multiply_ciphertext_and_buffer(std::string_view name, Ciphertext* ciphertext,
                                              const std::complex<double>* values, int count);
    void check_multiply_ciphertext_and_scalar(std::string_view name, UnitCiphertext* ciphertext, double scalar);
    void check_multiply_ciphertext_and_scalar(std::string_view name, Ciphertext* ciphertext, double scalar);
    void check_multiply_ciphertext_and_integer(std::string_view name, UnitCiphertext* ciphertext);
    void check_multiply_ciphertext_and_integer(std::string_view name, Ciphertext* ciphertext);
    // Unit products; each runs its own frame.
    UnitCiphertext* multiply_unit(UnitCiphertext* a, UnitCiphertext* b);
    UnitCiphertext* square_unit(UnitCiphertext* ciphertext);
    UnitCiphertext* multiply_unit_then_relinearize(UnitCiphertext* a, UnitCiphertext* b, RelinearizationKey* key);
    UnitCiphertext* square_unit_then_relinearize(UnitCiphertext* ciphertext, RelinearizationKey* key);
    UnitCiphertext* multiply_unit(UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    UnitCiphertext* multiply_unit(UnitPlaintext* plaintext, UnitCiphertext* ciphertext);
    UnitCiphertext* multiply_unit(UnitCiphertext* ciphertext, const std::vector<double>& values);
    UnitCiphertext* multiply_unit(const std::vector<double>& values, UnitCiphertext* ciphertext);
    UnitCiphertext* multiply_unit(UnitCiphertext* ciphertext, const std::vector<std::complex<double>>& values);
    UnitCiphertext* multiply_unit(const std::vector<std::complex<double>>& values, UnitCiphertext* ciphertext);
    UnitCiphertext* multiply_unit(UnitCiphertext* ciphertext, double scalar);
    UnitCiphertext* multiply_unit(double scalar, UnitCiphertext* ciphertext);
    UnitCiphertext* multiply_unit(UnitCiphertext* ciphertext, int64_t scalar);
    UnitCiphertext* multiply_unit(int64_t scalar, UnitCiphertext* ciphertext);
    UnitCiphertext* multiply_unit_imaginary_integer(UnitCiphertext* ciphertext, int64_t scalar);
    UnitCiphertext* multiply_unit_imaginary_integer(int64_t scalar, UnitCiphertext* ciphertext);

    // The light plaintext at `level` (keep-flag convention of text_state.h).
    LightPlaintext* change_level_core(LightPlaintext* plaintext, int level, bool keep);
    // The light plain matrix at `level`, with the same giant entries; at its own level a deep copy
    // (the input itself with `keep`).
    LightPlainMatrix* change_level_core(LightPlainMatrix* matrix, int level, bool keep);

    // Rotations of one unit; each runs its own frame. A rotation moves slot i to slot i + delta.
    // The rotation-key forms compose the delta from the key's fixed keys, lowest amount first;
    // with `use_slot_count` clear the delta is taken modulo N / 2.
    UnitCiphertext* rotate_unit(UnitCiphertext* ciphertext, FixedRotationKey* key);
    UnitPlaintext* rotate_unit(UnitPlaintext* plaintext, int delta);
    UnitCiphertext* rotate_by_fixed_keys(UnitCiphertext* ciphertext, RotationKey* key, int delta, bool use_slot_count);
    // One new unit per delta, in list order; rotations sharing a prefix share its decomposition.
    std::vector<UnitCiphertext*> rotate_batch_unit(UnitCiphertext* ciphertext, RotationKey* key,
                                                   const std::vector<int>& deltas);

    // Sums. The shared check of the axis-1 and all-axes sums; it ends by moving its operands.
    void check_sum_inputs(std::string_view name, Ciphertext* ciphertext, RotationKey* rotation_key);

    // Power and Chebyshev bases. Each product lies one level below the lower of its factors, so
    // x^k and T_k lie ceil(log2 k) levels below x. The checks end by moving their operands.
    void check_basis_inputs(std::string_view name, UnitCiphertext* ciphertext, int max_power,
                            RelinearizationKey* relinearization_key);
    void check_basis_inputs(std::string_view name, Ciphertext* ciphertext, int max_power,
                            RelinearizationKey* relinearization_key);
    void check_odd_baby_giant_basis_inputs(std::string_view name, UnitCiphertext* ciphertext, int max_odd_degree,
                                           int giant_depth, RelinearizationKey* relinearization_key);
    std::vector<UnitCiphertext*> make_power_basis_unit(UnitCiphertext* ciphertext, int max_power,
                                                       RelinearizationKey* relinearization_key);
    std::vector<UnitCiphertext*> make_chebyshev_basis_unit(UnitCiphertext* ciphertext, int max_power,
                                                           RelinearizationKey* relinearization_key);
    // No checks: `indices` is ascending, distinct and at least 1. One new term per index, in
    // request order; with `align` every earlier term is brought down to the level of the last
    // power of two reached and, after the last index, to that index's level.
    std::vector<UnitCiphertext*> chebyshev_terms_unit(UnitCiphertext* ciphertext, const std::vector<int>& indices,
                                                      RelinearizationKey* relinearization_key, bool align);
    std::vector<Ciphertext*> chebyshev_terms(Ciphertext* ciphertext, const std::vector<int>& indices,
                                             RelinearizationKey* relinearization_key, bool align);
    // No checks; `baby_degree` at least 1.
    BabyGiantChebyshevBasis make_baby_giant_chebyshev_basis_unit(UnitCiphertext* ciphertext, int baby_degree,
                                                                 RelinearizationKey* relinearization_key);
    OddBabyGiantChebyshevBasis make_odd_baby_giant_chebyshev_basis_unit(UnitCiphertext* ciphertext, int max_odd_degree,
                                                                        int giant_depth,
                                                                        RelinearizationKey* relinearization_key);

    // Weighted sums and polynomial evaluation. Weight i >= 1 multiplies basis element i - 1 (an
    // integer weight keeps the level, a double one consumes one); weight 0 is added as a constant.
    // The checks end by moving their operands.
    void check_weighted_sum_inputs(std::string_view name, const std::vector<UnitCiphertext*>& basis,
                                   const std::vector<int64_t>& weights);
    void check_weighted_sum_inputs(std::string_view name, const std::vector<UnitCiphertext*>& basis,
                                   const std::vector<double>& weights);
    void check_weighted_sum_inputs(std::string_view name, const std::vector<Ciphertext*>& basis,
                                   const std::vector<int64_t>& weights);
    void check_weighted_sum_inputs(std::string_view name, const std::vector<Ciphertext*>& basis,
                                   const std::vector<double>& weights);
    UnitCiphertext* weighted_sum_unit(const std::vector<UnitCiphertext*>& basis, const std::vector<int64_t>& weights);
    UnitCiphertext* weighted_sum_unit(const std::vector<UnitCiphertext*>& basis, const std::vector<double>& weights);
    void check_polynomial_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                 const std::vector<int64_t>& coefficients, RelinearizationKey* relinearization_key);
    void check_polynomial_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                 const std::vector<double>& coefficients, RelinearizationKey* relinearization_key);
    void check_polynomial_inputs(std::string_view name, Ciphertext* ciphertext,
                                 const std::vector<int64_t>& coefficients, RelinearizationKey* relinearization_key);
    void check_polynomial_inputs(std::string_view name, Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                 RelinearizationKey* relinearization_key);
    UnitCiphertext* evaluate_polynomial_unit(UnitCiphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                             RelinearizationKey* relinearization_key);
    UnitCiphertext* evaluate_polynomial_unit(UnitCiphertext* ciphertext, const std::vector<double>& coefficients,
                                             RelinearizationKey* relinearization_key);
    UnitCiphertext* evaluate_chebyshev_polynomial_unit(UnitCiphertext* ciphertext,
                                                       const std::vector<int64_t>& coefficients,
                                                       RelinearizationKey* relinearization_key);
    UnitCiphertext* evaluate_chebyshev_polynomial_unit(UnitCiphertext* ciphertext,
                                                       const std::vector<double>& coefficients,
                                                       RelinearizationKey* relinearization_key);

    // Rotation contexts of composite keys. The lookup finds the context of a normalised delta or
    // throws "<name>: the <key kind> does not contain a rotation context for delta <d>.".
    const RotationContext& find_rotation_context(std::string_view name, const BootstrapKey* key, int delta) const;
    const RotationContext& find_rotation_context(std::string_view name, const LossyBootstrapKey* key, int delta) const;
    const RotationContext& find_rotation_context(std::string_view name, const MergeBootstrapKey* key, int delta) const;
    const RotationContext& find_rotation_context(std::string_view name, const MatrixMultiplicationKey* key,
                                                 int delta) const;
    // One unit rotated through the context of the delta (a copy for 0); the rotation itself is
    // the fixed-key unit rotation with its checks.
    UnitCiphertext* rotate_unit_with_composite_key(UnitCiphertext* ciphertext, BootstrapKey* key, int delta,
                                                   bool use_slot_count);
    UnitCiphertext* rotate_unit_with_composite_key(UnitCiphertext* ciphertext, LossyBootstrapKey* key, int delta,
                                                   bool use_slot_count);
    UnitCiphertext* rotate_unit_with_composite_key(UnitCiphertext* ciphertext, MergeBootstrapKey* key, int delta,
                                                   bool use_slot_count);
    // The hoisted rotation: an NTT-form unit (key basis allowed) and its decomposition, switched
    // and permuted without division; the caller keeps the decomposition.
    UnitCiphertext* rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                       DecomposedUnitCiphertext* decomposition, BootstrapKey* key,
                                                       int delta);
    UnitCiphertext* rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                       DecomposedUnitCiphertext* decomposition, LossyBootstrapKey* key,
                                                       int delta);
    UnitCiphertext* rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                       DecomposedUnitCiphertext* decomposition, MergeBootstrapKey* key,
                                                       int delta);
    UnitCiphertext* rotate_ntt_unit_with_composite_key(UnitCiphertext* ciphertext,
                                                       DecomposedUnitCiphertext* decomposition,
                                                       MatrixMultiplicationKey* key, int delta);

    // Plain matrices: the bodies of the encoders (the fronts check), all values read at once and
    // every listed diagonal encoded at `level`.
    PlainMatrix* encode_matrix_diagonals(const double* matrix, int level, bool extended,
                                         const std::vector<int>& diagonal_indices);
    PlainMatrix* encode_matrix_diagonals(const std::complex<double>* matrix, int level, bool extended,
                                         const std::vector<int>& diagonal_indices);
    LightPlainMatrix* encode_matrix_light_diagonals(const double* matrix, int level,
                                                    const std::vector<int>& diagonal_indices);
    LightPlainMatrix* encode_matrix_light_diagonals(const std::complex<double>* matrix, int level,
                                                    const std::vector<int>& diagonal_indices);
    // The product of one unit with a matrix of every diagonal (at the unit's basis, extended flag
    // clear), rotations composed from the rotation key.
    UnitCiphertext* multiply_plain_matrix_unit(UnitCiphertext* ciphertext, PlainMatrix* matrix, RotationKey* key);
    // The keyed product of one prepared unit (coefficient form, rescaled, at the matrix's level):
    // hoisted rotations in the key basis, one reduction at the end.
    UnitCiphertext* multiply_plain_matrix_unit_with_key(PlainMatrix* matrix, UnitCiphertext* ciphertext,
                                                        MatrixMultiplicationKey* key);
    UnitCiphertext* multiply_plain_matrix_unit_with_key(LightPlainMatrix* matrix, UnitCiphertext* ciphertext,
                                                        MatrixMultiplicationKey* key);
    // Out of NTT form, down to `level`, rescaled (keep flag set).
    Ciphertext* prepare_for_matrix_product(Ciphertext* ciphertext, int level);
    UnitCiphertext* prepare_for_matrix_product(UnitCiphertext* ciphertext, int level);
    // The unit forms of the matrix products; each runs its own frame.
    UnitCiphertext* multiply_matrix_unit(const double* matrix, UnitCiphertext* ciphertext, RotationKey* key);
    UnitCiphertext* multiply_matrix_unit(const std::complex<double>* matrix, UnitCiphertext* ciphertext,
                                         RotationKey* key);
    UnitCiphertext* multiply_matrix_unit(const std::vector<double>& matrix, UnitCiphertext* ciphertext,
                                         RotationKey* key);
    UnitCiphertext* multiply_matrix_unit(const std::vector<std::complex<double>>& matrix, UnitCiphertext* ciphertext,
                                         RotationKey* key);
    UnitCiphertext* multiply_matrix_unit(PlainMatrix* matrix, UnitCiphertext* ciphertext, MatrixMultiplicationKey* key);

    // Bootstrapping with a rotation key. The stage products, the transforms and the pieces of
    // modular reduction have no checks of their own (the bootstraps check); every quoted step they
    // take runs its own frame. Results are new texts owned by the caller.
    //
    // One stage matrix (diagonals of bootstrap_matrices.h, offset k rotating by k x stride) applied by
    // baby and giant steps; the deferred form encodes the diagonals at 2^30 and leaves the products
    // unrescaled.
    UnitCiphertext* apply_stage_matrix(UnitCiphertext* ciphertext, const StageDiagonals& diagonals,
                                       RotationKey* rotation_key, int stride);
    UnitCiphertext* apply_stage_matrix_deferred(UnitCiphertext* ciphertext, const StageDiagonals& diagonals,
                                                RotationKey* rotation_key, int stride);
    // (twice the real part, twice the imaginary part) of the slots after CoeffToSlot; one rescale per
    // stage, or one for all stages in the deferred form.
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot(UnitCiphertext* ciphertext,
                                                              ConjugationKey* conjugation_key,
                                                              RotationKey* rotation_key, int stage_count);
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_deferred(UnitCiphertext* ciphertext,
                                                                       ConjugationKey* conjugation_key,
                                                                       RotationKey* rotation_key, int stage_count);
    // SlotToCoeff of real + i imaginary with the base-prime scale ratio (halved with `halve`); the
    // conjugation key is not read.
    UnitCiphertext* slot_to_coeff(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey* conjugation_key,
                                  RotationKey* rotation_key, int stage_count, bool halve);
    // The two transforms as bootstrapping chains them: CoeffToSlot (deferred when the preset defers
    // rescaling) leaves the rotation its giant steps still owe in *owed: the parts' slots rotated by
    // *owed are the true parts. Modular reduction works slot by slot, so the debt passes through it,
    // and SlotToCoeff takes it in `owed` and settles it with the giants of its last stage.
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_owing(UnitCiphertext* ciphertext,
                                                                    ConjugationKey* conjugation_key,
                                                                    RotationKey* rotation_key, int stage_count,
                                                                    int* owed);
    UnitCiphertext* slot_to_coeff_owed(UnitCiphertext* real, UnitCiphertext* imaginary, RotationKey* rotation_key,
                                       int stage_count, bool halve, int owed);
    // Stage matrices applied in order, each after a rescale: the rotation each stage's giants still owe
    // passes to the next stage, and the last settles it.
    UnitCiphertext* apply_stage_matrices(UnitCiphertext* ciphertext, const std::vector<StageDiagonals>& stages,
                                         const std::vector<int>& strides, RotationKey* rotation_key);
    // "Rescale After Multiply Unit Ciphertext": the one rescale of a product flagged waiting (bit 12).
    UnitCiphertext* rescale_after_multiply(UnitCiphertext* ciphertext);
    // The core's NTT-form plaintext product, not flagged rescaled; no checks.
    UnitCiphertext* multiply_plaintext_unrescaled(UnitCiphertext* ciphertext, UnitPlaintext* plaintext);
    // "Bootstrap Unit Ciphertext With Rotation Key": level L - 2s - 9 (deferred group L - s - 11).
    UnitCiphertext* bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                   ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                   SmallBootstrapKey* small_bootstrap_key, int stage_count);
    // A level-0 unit lifted to the key level through the small bootstrap key. With `keep` its
    // intermediates are listed as temporaries instead of deleted.
    UnitCiphertext* mod_raise_core(UnitCiphertext* ciphertext, SmallBootstrapKey* small_bootstrap_key, bool keep);
    // Folds the ring into the slots when the slot count is below N / 2: rotations by n, 2n, ... added in place.
    void sum_sparse_slots(UnitCiphertext* ciphertext, RotationKey* rotation_key);
    // 28 x - sin(2 pi 28 x) / (2 pi) of a real message; nine levels.
    UnitCiphertext* modular_reduction(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key);
    // (2 pi)^(-1/8) cos(2 pi (28 x - 1/4) / 8) from the Chebyshev terms T_1 .. T_7, T_14, T_28 and T_49.
    UnitCiphertext* evaluate_cosine_polynomial(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key);
    // (giant + WS(row 0)) x WS(row 1) + WS(row 2), WS the weighted sum of the babies; relinearized
    // (two polynomials) or not (three).
    UnitCiphertext* giant_block_relinearized(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                             RelinearizationKey* relinearization_key, const double (&rows)[3][8]);
    UnitCiphertext* giant_block(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                const double (&rows)[3][8]);
    // y -> 2 y^2 - (2 pi)^(-2^(i - k)) for i = 1 .. k; the input itself when k <= 0.
    UnitCiphertext* scaled_double_angle_iterations(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                                   int steps);
    // The degree-4 forms of the giant blocks, for the lossy and sign polynomials.
    UnitCiphertext* giant_block_relinearized(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                             RelinearizationKey* relinearization_key, const double (&rows)[3][5]);
    UnitCiphertext* giant_block(const std::vector<UnitCiphertext*>& babies, UnitCiphertext* giant,
                                const double (&rows)[3][5]);

    // Merge bootstrapping with a rotation key: (the refreshed first unit, the refreshed second unit),
    // both real; "Merge Bootstrap Unit Ciphertexts With Rotation Key".
    std::pair<UnitCiphertext*, UnitCiphertext*> merge_bootstrap_unit(UnitCiphertext* first, UnitCiphertext* second,
                                                                     RelinearizationKey* relinearization_key,
                                                                     ConjugationKey* conjugation_key,
                                                                     RotationKey* rotation_key,
                                                                     SmallBootstrapKey* small_bootstrap_key,
                                                                     int stage_count);

    // Lossy and sign bootstrapping with a rotation key (presets 7 and 23): SlotToCoeff first on the
    // input at level s, the modulus raise, CoeffToSlot, then a degree-4 polynomial in the slots.
    // The unit members run the real or the complex form by `complex_message`; the merge members
    // refresh two real units through one complex one.
    UnitCiphertext* lossy_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                         ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                         SmallBootstrapKey* small_bootstrap_key, int stage_count, bool complex_message);
    UnitCiphertext* sign_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                        SmallBootstrapKey* small_bootstrap_key, int stage_count, bool complex_message);
    std::pair<UnitCiphertext*, UnitCiphertext*> lossy_merge_bootstrap_unit(
        UnitCiphertext* first, UnitCiphertext* second, RelinearizationKey* relinearization_key,
        ConjugationKey* conjugation_key, RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key,
        int stage_count);
    std::pair<UnitCiphertext*, UnitCiphertext*> sign_merge_bootstrap_unit(UnitCiphertext* first, UnitCiphertext* second,
                                                                          RelinearizationKey* relinearization_key,
                                                                          ConjugationKey* conjugation_key,
                                                                          RotationKey* rotation_key,
                                                                          SmallBootstrapKey* small_bootstrap_key,
                                                                          int stage_count);
    // SlotToCoeff of one text with the factor 1 (one rescale per stage); the conjugation key is not read.
    UnitCiphertext* slot_to_coeff_single(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                         RotationKey* rotation_key, int stage_count);
    // CoeffToSlot with the factor 1, then c + conj(c): twice the real part, flagged real.
    UnitCiphertext* coeff_to_slot_real(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                       RotationKey* rotation_key, int stage_count);
    // The degree-4 lossy polynomial; and the sign polynomial followed by four plain double-angle steps.
    UnitCiphertext* evaluate_lossy_polynomial(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key);
    UnitCiphertext* evaluate_sign_polynomial(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key);
    // y -> 2 y^2 - 1, k times; the input itself when k <= 0.
    UnitCiphertext* double_angle_iterations(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                            int steps);

    // The stored-key forms of the merge, lossy and sign unit members: "... With Merge Bootstrap Key",
    // "... With Bootstrap Key" and "... With Lossy Bootstrap Key"; the stage count is the length of the
    // key's CoeffToSlot list.
    std::pair<UnitCiphertext*, UnitCiphertext*> merge_bootstrap_unit(UnitCiphertext* first, UnitCiphertext* second,
                                                                     RelinearizationKey* relinearization_key,
                                                                     ConjugationKey* conjugation_key,
                                                                     MergeBootstrapKey* bootstrap_key);
    std::pair<UnitCiphertext*, UnitCiphertext*> merge_bootstrap_unit(UnitCiphertext* first, UnitCiphertext* second,
                                                                     RelinearizationKey* relinearization_key,
                                                                     ConjugationKey* conjugation_key,
                                                                     BootstrapKey* bootstrap_key);
    UnitCiphertext* lossy_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                         ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key,
                                         bool complex_message);
    UnitCiphertext* sign_bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key,
                                        bool complex_message);
    std::pair<UnitCiphertext*, UnitCiphertext*> lossy_merge_bootstrap_unit(UnitCiphertext* first,
                                                                           UnitCiphertext* second,
                                                                           RelinearizationKey* relinearization_key,
                                                                           ConjugationKey* conjugation_key,
                                                                           LossyBootstrapKey* bootstrap_key);
    std::pair<UnitCiphertext*, UnitCiphertext*> sign_merge_bootstrap_unit(UnitCiphertext* first, UnitCiphertext* second,
                                                                          RelinearizationKey* relinearization_key,
                                                                          ConjugationKey* conjugation_key,
                                                                          LossyBootstrapKey* bootstrap_key);
    // The single-text SlotToCoeff and the real CoeffToSlot through the lossy key's stored matrices.
    UnitCiphertext* slot_to_coeff_single_with_key(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                                  LossyBootstrapKey* bootstrap_key);
    UnitCiphertext* coeff_to_slot_real_with_key(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key,
                                                LossyBootstrapKey* bootstrap_key);

    // Stored bootstrap keys. The levels at which a key's CoeffToSlot and SlotToCoeff stage matrices
    // begin: (L, L - s - 9), in the deferred group (L, L - 10); the lossy key's (L, s).
    std::pair<int, int> bootstrap_key_levels(int stage_count) const;
    std::pair<int, int> lossy_bootstrap_key_levels(int stage_count) const;
    // The rotations of the sparse slot sum: n, 2n, 4n, ... below N / 2 (none at full slots).
    std::vector<int> slot_sum_deltas() const;
    // A key's stage matrices in stage order, the first at `level` (CoeffToSlot: one level lower per
    // stage, all at `level` in the deferred group; SlotToCoeff: one lower per stage), the
    // transform's factor carried by the diagonals. No checks.
    OwnedStageMatrices encode_coeff_to_slot_matrices(int stage_count, int baby_offset, int level, double factor);
    OwnedStageMatrices encode_slot_to_coeff_matrices(int stage_count, int baby_offset, int level, double factor);
    // One stage's diagonals, each pre-rotated by minus its giant's rotation, encoded in NTT form with
    // the special primes: at the level scale in the key basis of level - 1, or (deferred) at 2^30 in
    // the level's own basis, not rescaled.
    std::unique_ptr<PlainMatrix> encode_stage_matrix(const StageDiagonals& diagonals, int stride, int level,
                                                     int baby_offset);
    std::unique_ptr<PlainMatrix> encode_stage_matrix_deferred(const StageDiagonals& diagonals, int stride, int level,
                                                              int baby_offset);
    // Appends a context (permutation table and fixed rotation key) for every delta of the list
    // that is neither 0 nor in `done`, and enters it in `done`. Wide: keys at `base_level`, deltas
    // taken modulo N / 2; otherwise keys at base_level - 1, deltas modulo the slot count. The
    // caller owns what is appended (delete_rotation_contexts frees it).
    void add_rotation_contexts(SecretKey* secret_key, const std::vector<int>& deltas, int base_level,
                               std::set<int>& done, std::vector<RotationContext>& contexts, bool wide);

    // Keyed transforms (no checks; the keyed bootstraps check). The product of a unit with a stored
    // stage matrix of the key, in the key basis from one decomposition.
    UnitCiphertext* apply_stored_stage_matrix(UnitCiphertext* ciphertext, BootstrapKey* key, PlainMatrix* matrix);
    UnitCiphertext* apply_stored_stage_matrix(UnitCiphertext* ciphertext, LossyBootstrapKey* key, PlainMatrix* matrix);
    UnitCiphertext* apply_stored_stage_matrix(UnitCiphertext* ciphertext, MergeBootstrapKey* key, PlainMatrix* matrix);
    // CoeffToSlot through the key's stored matrices: (twice the real part, twice the imaginary part).
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_with_key(UnitCiphertext* ciphertext,
                                                                       ConjugationKey* conjugation_key,
                                                                       BootstrapKey* key);
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_with_key(UnitCiphertext* ciphertext,
                                                                       ConjugationKey* conjugation_key,
                                                                       LossyBootstrapKey* key);
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_with_key(UnitCiphertext* ciphertext,
                                                                       ConjugationKey* conjugation_key,
                                                                       MergeBootstrapKey* key);
    std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_deferred_with_key(UnitCiphertext* ciphertext,
                                                                                ConjugationKey* conjugation_key,
                                                                                BootstrapKey* key);
    // SlotToCoeff of real + i imaginary with the factor stored in the key's matrices; the
    // conjugation key is not read.
    UnitCiphertext* slot_to_coeff_with_key(UnitCiphertext* real, UnitCiphertext* imaginary,
                                           ConjugationKey* conjugation_key, BootstrapKey* key);
    UnitCiphertext* slot_to_coeff_with_key(UnitCiphertext* real, UnitCiphertext* imaginary,
                                           ConjugationKey* conjugation_key, MergeBootstrapKey* key);
    // The sparse slot sum through the key's slot-sum contexts.
    void sum_sparse_slots(UnitCiphertext* ciphertext, BootstrapKey* key);
    void sum_sparse_slots(UnitCiphertext* ciphertext, LossyBootstrapKey* key);
    void sum_sparse_slots(UnitCiphertext* ciphertext, MergeBootstrapKey* key);
    // "Bootstrap Unit Ciphertext With Bootstrap Key": the regular bootstrap through the key's stored
    // matrices and contexts, its stage count the length of the key's CoeffToSlot list.
    UnitCiphertext* bootstrap_unit(UnitCiphertext* ciphertext, RelinearizationKey* relinearization_key,
                                   ConjugationKey* conjugation_key, BootstrapKey* bootstrap_key);

private:
    friend class OperationFrame;

    // Placement through the core's current lane (host memory, or the lane's device).
    void place_on_host(CudaData* object);
    void place_on_device(CudaData* object);
    // Moves a device object of another device than the engine's into the engine's device through the host.
    void come_through_host(CudaData* object);
    // Orders the current lane behind the work of the other streams that hold an operand's device memory.
    void wait_for_writers(CudaData* object);
    void check_value_range(std::string_view name, double largest, int level, bool rescaled, bool rescaled_scale,
                           bool scalar) const;
    void check_light_range(std::string_view name, double largest, int level) const;

    // The merged CoeffToSlot (`coeff_to_slot`) or SlotToCoeff stages of this slot count at `stage_count`,
    // every entry times `factor`^(1 / stage_count): made on first use and kept, since they depend on the
    // shape alone and merging them costs a large part of a transform's host work (linear_transforms.cpp).
    std::shared_ptr<const std::vector<CompactStage>> transform_stages(bool coeff_to_slot, int stage_count,
                                                                      double factor);

    bool is_parallel_;
    bool is_gpu_;
    std::shared_ptr<TransformStageCache> transform_stage_cache_;
    TemporaryList data_temporaries_;
    TemporaryList text_temporaries_;
    TemporaryList matrix_temporaries_;
    TemporaryList light_matrix_temporaries_;
    int frame_depth_ = 0;  // operation frames open on this engine (nested operations)
    std::unique_ptr<CKKSEngineCore> core_;
};

}  // namespace ostrel::fhe
