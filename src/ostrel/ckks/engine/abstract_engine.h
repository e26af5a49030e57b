// AbstractEngine: the interface through which every caller reaches a CKKS engine. Its virtual
// operations form a table whose slot order is fixed (the Python bindings and the engine's own
// nested calls go through it); CKKSEngine is its one implementation.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

// Forward declarations are enough here because the interface uses these classes through pointers
// and smart pointers. Code that deletes a returned object, or converts a text or key pointer to
// CudaData*, needs the full class definition.
class CudaData;
class CudaDevice;
// Composite keys and encoded matrices of the data layer.
class SmallBootstrapKey;
// The bootstrap key classes are incomplete at this point, so a caller that includes just this
// header picks an overload of rotate, bootstrap or mod_raise by the exact pointer type it holds.
class BootstrapKey;
class LossyBootstrapKey;
class MergeBootstrapKey;
class MatrixMultiplicationKey;
// The two aliases below are separate instantiations of this template. That makes PlainMatrix* and
// LightPlainMatrix* distinct types and lets multiply_matrix and level_down be selected by them.
template <class U>
class EncodedMatrix;

using PlainMatrix = EncodedMatrix<UnitPlaintext>;
using LightPlainMatrix = EncodedMatrix<UnitLightPlaintext>;

// Conventions of every slot: inputs are borrowed (pointers the caller keeps; in-place slots change
// their target), every returned object is new and owned by the caller. Operands are not const:
// operations move them into the engine's memory space. A buffer lies in that memory space
// (device memory in the GPU modes) and comes with a signed 32-bit value count; a matrix buffer
// holds slot count x slot count values. A default-level slot precedes its explicit-level twin,
// except for the matrix encoders, where the explicit slot comes first.
//
// The declaration order below is the slot order; the destructor fills slots 0 and 1.
class AbstractEngine {
public:
    // Being virtual, it lets an engine be deleted through an AbstractEngine pointer. Under the
    // Itanium C++ ABI a virtual destructor takes two entries, the complete and the deleting form,
    // so create_secret_key() lands in slot 2 and the level overload in slot 3. Inserting a
    // function anywhere but at the end shifts all later slots, and callers built against the
    // earlier order would then call the wrong operation.
    virtual ~AbstractEngine() = default;

    // Keys.
    virtual SecretKey* create_secret_key() = 0;
    // A braced single number selects this overload: create_secret_key({5}) means level 5, not a
    // one-coefficient vector, since the conversion to int ranks above building a vector. Pass a
    // named vector to reach the coefficient overloads.
    virtual SecretKey* create_secret_key(int level) = 0;
    // The coefficients are signed 64-bit integers, so negative secret coefficients can be given
    // directly, without first reducing them modulo a prime.
    virtual SecretKey* create_secret_key(const std::vector<int64_t>& coefficients) = 0;
    virtual SecretKey* create_secret_key(const std::vector<int64_t>& coefficients, int level) = 0;
    // The secret key is borrowed and stays with the caller; the public key returned is a separate
    // object with its own lifetime.
    virtual PublicKey* create_public_key(SecretKey* secret_key) = 0;
    virtual PublicKey* create_public_key(SecretKey* secret_key, int level) = 0;
    // First step of the multiparty public key. It takes no secret key, because this half is common
    // to the parties: one is created and handed to every participant before any of them calls
    // create_public_key_b.
    virtual PublicKeyA* create_public_key_a() = 0;
    virtual PublicKeyA* create_public_key_a(int level) = 0;
    // Second step, run by each party with its own secret key and the shared A half. The B halves
    // can be combined only if they were made from the same A half, because in this kind of scheme
    // each one masks its secret with that polynomial.
    virtual PublicKeyB* create_public_key_b(SecretKey* secret_key, PublicKeyA* public_key_a) = 0;
    virtual PublicKeyB* create_public_key_b(SecretKey* secret_key, PublicKeyA* public_key_a, int level) = 0;
    // Last step: the B halves of the parties are merged with the A half they were built on. No
    // secret key is passed, so the party that combines them need not hold one. The vector lends
    // its pointers, and the halves still belong to the caller afterwards.
    virtual PublicKey* create_multiparty_public_key(const std::vector<PublicKeyB*>& public_key_bs,
                                                    PublicKeyA* public_key_a) = 0;
    virtual PublicKey* create_multiparty_public_key(const std::vector<PublicKeyB*>& public_key_bs,
                                                    PublicKeyA* public_key_a, int level) = 0;
    // Conjugating a ciphertext leaves it encrypted under the conjugated secret; the key made here
    // is what switches it back to the original secret. Plaintexts have no such step, and their
    // conjugate overloads take no key.
    virtual ConjugationKey* create_conjugation_key(SecretKey* secret_key) = 0;
    virtual ConjugationKey* create_conjugation_key(SecretKey* secret_key, int level) = 0;
    // One party's share of a joint conjugation key. It needs a public key besides the party's own
    // secret key, and the shares are later merged by create_multiparty_conjugation_key, which
    // takes shares alone.
    virtual ConjugationKey* create_individual_conjugation_key(SecretKey* secret_key, PublicKey* public_key) = 0;
    virtual ConjugationKey* create_individual_conjugation_key(SecretKey* secret_key, PublicKey* public_key,
                                                              int level) = 0;
    virtual ConjugationKey* create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys) = 0;
    virtual ConjugationKey* create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys, int level) = 0;
    // Products of two ciphertexts bring in the square of the secret; this key lets relinearize and
    // the three-argument multiply fold that term back into two polynomials.
    virtual RelinearizationKey* create_relinearization_key(SecretKey* secret_key) = 0;
    virtual RelinearizationKey* create_relinearization_key(SecretKey* secret_key, int level) = 0;
    // The joint secret's square contains cross terms between the parties' secrets, which no party
    // can form from its own secret alone. The public key argument lets a share be made without
    // exchanging secrets.
    virtual RelinearizationKey* create_individual_relinearization_key(SecretKey* secret_key, PublicKey* public_key) = 0;
    virtual RelinearizationKey* create_individual_relinearization_key(SecretKey* secret_key, PublicKey* public_key,
                                                                      int level) = 0;
    virtual RelinearizationKey* create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>& keys) = 0;
    virtual RelinearizationKey* create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>& keys,
                                                                      int level) = 0;
    // The rotation amount is bound into the key here, which is why rotate with a FixedRotationKey
    // has no delta parameter.
    virtual FixedRotationKey* create_fixed_rotation_key(SecretKey* secret_key, int delta) = 0;
    // Both trailing arguments are ints, so swapping them still compiles: (key, 4, 2) asks for a
    // rotation by 4 at level 2, while (key, 2, 4) asks for a rotation by 2 at level 4.
    virtual FixedRotationKey* create_fixed_rotation_key(SecretKey* secret_key, int delta, int level) = 0;
    // The shares given to the multiparty overload must be made for the same delta, since that
    // overload receives no amount of its own and merges shares of one rotation.
    virtual FixedRotationKey* create_individual_fixed_rotation_key(SecretKey* secret_key, PublicKey* public_key,
                                                                   int delta) = 0;
    virtual FixedRotationKey* create_individual_fixed_rotation_key(SecretKey* secret_key, PublicKey* public_key,
                                                                   int delta, int level) = 0;
    virtual FixedRotationKey* create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys) = 0;
    virtual FixedRotationKey* create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys,
                                                                   int level) = 0;
    // No delta is given here; it is chosen per call in rotate and rotate_batch. The same key type
    // also serves sum, sum_all, multiply_matrix on raw matrices and the bootstraps that take
    // separate keys.
    virtual RotationKey* create_rotation_key(SecretKey* secret_key) = 0;
    virtual RotationKey* create_rotation_key(SecretKey* secret_key, int level) = 0;
    virtual RotationKey* create_individual_rotation_key(SecretKey* secret_key, PublicKey* public_key) = 0;
    virtual RotationKey* create_individual_rotation_key(SecretKey* secret_key, PublicKey* public_key, int level) = 0;
    // As with the other multiparty keys, the inputs are shares of one joint key, one from each
    // party, not complete keys of independent users.
    virtual RotationKey* create_multiparty_rotation_key(const std::vector<RotationKey*>& keys) = 0;
    virtual RotationKey* create_multiparty_rotation_key(const std::vector<RotationKey*>& keys, int level) = 0;
    // stage_count is settled when the key is made, so the bootstrap overload taking a BootstrapKey
    // has no stage parameter. There is no level parameter either, unlike for the rotation and
    // relinearization keys.
    virtual BootstrapKey* create_bootstrap_key(SecretKey* secret_key, int stage_count, const std::string& size) = 0;
    // Besides lossy_bootstrap and lossy_merge_bootstrap, this key type is the one accepted by
    // sign_bootstrap and sign_merge_bootstrap; no separate sign key exists in the interface.
    virtual LossyBootstrapKey* create_lossy_bootstrap_key(SecretKey* secret_key, int stage_count,
                                                          const std::string& size) = 0;
    virtual MergeBootstrapKey* create_merge_bootstrap_key(SecretKey* secret_key, int stage_count,
                                                          const std::string& size) = 0;
    // This key carries no stage count. It is used together with a separate RotationKey, and the
    // stage count is then passed on each bootstrap call.
    virtual SmallBootstrapKey* create_small_bootstrap_key(SecretKey* secret_key) = 0;
    // Used with encoded matrices: the PlainMatrix and LightPlainMatrix overloads of
    // multiply_matrix take this key, while the raw-matrix overloads take a RotationKey.
    virtual MatrixMultiplicationKey* create_matrix_multiplication_key(SecretKey* secret_key) = 0;
    virtual MatrixMultiplicationKey* create_matrix_multiplication_key(SecretKey* secret_key, int level) = 0;

    // Encoding.
    virtual Plaintext* encode(const std::vector<double>& values) = 0;
    // With a vector, the second argument is the level; with a pointer it is the count.
    // encode(vector, 8) encodes at level 8, but encode(pointer, 8) encodes 8 values at the default
    // level.
    virtual Plaintext* encode(const std::vector<double>& values, int level) = 0;
    // A braced list of doubles matches both the real and the complex vector overload and is
    // ambiguous, so callers have to name the vector type.
    virtual Plaintext* encode(const std::vector<std::complex<double>>& values) = 0;
    virtual Plaintext* encode(const std::vector<std::complex<double>>& values, int level) = 0;
    virtual Plaintext* encode(const double* values, int count) = 0;
    // Count comes before level: (values, 8, 3) reads 8 values and encodes them at level 3. Since
    // both are ints, the compiler does not catch a swap.
    virtual Plaintext* encode(const double* values, int count, int level) = 0;
    // The count is in complex values, not doubles: a count of 8 covers 16 doubles, or 128 bytes.
    virtual Plaintext* encode(const std::complex<double>* values, int count) = 0;
    virtual Plaintext* encode(const std::complex<double>* values, int count, int level) = 0;
    // Light plaintexts repeat the eight encode overloads in the same order under another name,
    // because functions cannot be overloaded on the return type alone. The vector and pointer
    // rules for the second argument are the same.
    virtual LightPlaintext* encode_to_light_plaintext(const std::vector<double>& values) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const std::vector<double>& values, int level) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const std::vector<std::complex<double>>& values) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const std::vector<std::complex<double>>& values, int level) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const double* values, int count) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const double* values, int count, int level) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const std::complex<double>* values, int count) = 0;
    virtual LightPlaintext* encode_to_light_plaintext(const std::complex<double>* values, int count, int level) = 0;
    // No count is passed, so the buffer must hold the full square matrix: 32,768 slots mean 2^30
    // values, or 8 GiB of doubles. Size calculations need 64-bit arithmetic, since 65,536 slots
    // already give 2^32 values, beyond a 32-bit count.
    virtual PlainMatrix* encode_to_plain_matrix(const double* matrix, int level, bool extended) = 0;
    // The second argument is the extended flag, not a level. encode_to_plain_matrix(matrix, 3)
    // compiles, turns 3 into true and uses the default level; a level has to be passed together
    // with the flag.
    virtual PlainMatrix* encode_to_plain_matrix(const double* matrix, bool extended) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix, int level, bool extended) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix, bool extended) = 0;
    // The vector carries its own size, so unlike the pointer overloads this one gives the callee a
    // length to compare with the square of the slot count.
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix, int level, bool extended) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix, bool extended) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                bool extended) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, bool extended) = 0;
    // Light matrices have no extended flag, so a lone int after the matrix really is the level
    // here, unlike in encode_to_plain_matrix.
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix, int level) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix, int level) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix, int level) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                                           int level) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix) = 0;
    // The index list takes the place of the extended flag. A braced {0} would select the bool
    // overload instead, because 0 converts to false more directly than to a vector; write
    // std::vector<int>{0} to encode the main diagonal.
    virtual PlainMatrix* encode_to_plain_matrix(const double* matrix, int level,
                                                const std::vector<int>& diagonal_indices) = 0;
    // An empty pair of braces as the second argument also goes to the bool overload, with extended
    // set to false. An empty index list has to be passed as a typed vector.
    virtual PlainMatrix* encode_to_plain_matrix(const double* matrix, const std::vector<int>& diagonal_indices) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix, int level,
                                                const std::vector<int>& diagonal_indices) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::complex<double>* matrix,
                                                const std::vector<int>& diagonal_indices) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                                const std::vector<int>& diagonal_indices) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<double>& matrix,
                                                const std::vector<int>& diagonal_indices) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                const std::vector<int>& diagonal_indices) = 0;
    virtual PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                                const std::vector<int>& diagonal_indices) = 0;
    // The matrix argument has the same type and layout as in the overloads without indices: the
    // index list does not turn it into a packed array of diagonals.
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix, int level,
                                                           const std::vector<int>& diagonal_indices) = 0;
    // A braced {3} means level 3 here, since the conversion to the int parameter of the
    // two-argument overload wins over building an index vector.
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const double* matrix,
                                                           const std::vector<int>& diagonal_indices) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix, int level,
                                                           const std::vector<int>& diagonal_indices) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>* matrix,
                                                           const std::vector<int>& diagonal_indices) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix, int level,
                                                           const std::vector<int>& diagonal_indices) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>& matrix,
                                                           const std::vector<int>& diagonal_indices) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix, int level,
                                                           const std::vector<int>& diagonal_indices) = 0;
    virtual LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                                           const std::vector<int>& diagonal_indices) = 0;

    // Decoding.
    virtual std::vector<double> decode(Plaintext* plaintext) = 0;
    // The complex result needs its own name because it differs from decode by return type alone.
    // The output overloads below do not, as the pointer type tells them apart.
    virtual std::vector<std::complex<double>> decode_complex(Plaintext* plaintext) = 0;
    // The signature has no count, so the callee cannot check the buffer's capacity. The caller has
    // to size it beforehand and place it in the engine's memory space; the vector overloads need
    // no such buffer.
    virtual void decode(Plaintext* plaintext, double* output) = 0;
    virtual void decode(Plaintext* plaintext, std::complex<double>* output) = 0;

    // Encryption.
    virtual Ciphertext* encrypt(const std::vector<double>& values, PublicKey* public_key) = 0;
    // As with encode, an int after the key is the level for vectors and the count for pointers:
    // encrypt(vector, key, 8) is level 8, encrypt(pointer, key, 8) is 8 values.
    virtual Ciphertext* encrypt(const std::vector<double>& values, PublicKey* public_key, int level) = 0;
    virtual Ciphertext* encrypt(const std::vector<std::complex<double>>& values, PublicKey* public_key) = 0;
    virtual Ciphertext* encrypt(const std::vector<std::complex<double>>& values, PublicKey* public_key, int level) = 0;
    virtual Ciphertext* encrypt(const double* values, PublicKey* public_key, int count) = 0;
    // The key sits between the values and their count, so the argument order is not that of encode
    // with a key appended: (values, key, 8, 3) stands for 8 values at level 3.
    virtual Ciphertext* encrypt(const double* values, PublicKey* public_key, int count, int level) = 0;
    virtual Ciphertext* encrypt(const std::complex<double>* values, PublicKey* public_key, int count) = 0;
    virtual Ciphertext* encrypt(const std::complex<double>* values, PublicKey* public_key, int count, int level) = 0;
    // There is no level parameter, because the plaintext has already been encoded at one. To
    // encrypt at another level, encode there or change the plaintext's level first.
    virtual Ciphertext* encrypt(Plaintext* plaintext, PublicKey* public_key) = 0;
    // The secret-key overloads mirror the public-key ones and return the same Ciphertext type, so
    // later operations do not depend on which key was used. A literal nullptr as the key is
    // ambiguous between the two sets.
    virtual Ciphertext* encrypt(const std::vector<double>& values, SecretKey* secret_key) = 0;
    virtual Ciphertext* encrypt(const std::vector<double>& values, SecretKey* secret_key, int level) = 0;
    virtual Ciphertext* encrypt(const std::vector<std::complex<double>>& values, SecretKey* secret_key) = 0;
    virtual Ciphertext* encrypt(const std::vector<std::complex<double>>& values, SecretKey* secret_key, int level) = 0;
    virtual Ciphertext* encrypt(const double* values, SecretKey* secret_key, int count) = 0;
    virtual Ciphertext* encrypt(const double* values, SecretKey* secret_key, int count, int level) = 0;
    virtual Ciphertext* encrypt(const std::complex<double>* values, SecretKey* secret_key, int count) = 0;
    virtual Ciphertext* encrypt(const std::complex<double>* values, SecretKey* secret_key, int count, int level) = 0;
    virtual Ciphertext* encrypt(Plaintext* plaintext, SecretKey* secret_key) = 0;

    // Decryption.
    virtual std::vector<double> decrypt(Ciphertext* ciphertext, SecretKey* secret_key) = 0;
    virtual std::vector<std::complex<double>> decrypt_complex(Ciphertext* ciphertext, SecretKey* secret_key) = 0;
    // The key comes last here, after the output buffer. As in decode, no count is passed, so the
    // caller must provide a large enough buffer in the engine's memory space.
    virtual void decrypt(Ciphertext* ciphertext, double* output, SecretKey* secret_key) = 0;
    virtual void decrypt(Ciphertext* ciphertext, std::complex<double>* output, SecretKey* secret_key) = 0;
    // Stops before decoding, which lets the caller keep the message in encoded form; passing the
    // result to decode or decode_complex yields the values.
    virtual Plaintext* decrypt_to_plaintext(Ciphertext* ciphertext, SecretKey* secret_key) = 0;
    // A party's part of a joint decryption, made with its own secret key. The share alone does not
    // give the message; the shares go to multiparty_decrypt together with the same ciphertext.
    virtual DecryptedShare* individual_decrypt(Ciphertext* ciphertext, SecretKey* secret_key) = 0;
    // Takes no secret key. The joint secret is the combination of the parties' secrets, so a share
    // from each of them is needed; if one is left out, the masking does not cancel and the result
    // is noise rather than an error.
    virtual std::vector<double> multiparty_decrypt(Ciphertext* ciphertext,
                                                   const std::vector<DecryptedShare*>& shares) = 0;
    virtual std::vector<std::complex<double>> multiparty_decrypt_complex(
        Ciphertext* ciphertext, const std::vector<DecryptedShare*>& shares) = 0;
    virtual Plaintext* multiparty_decrypt_to_plaintext(Ciphertext* ciphertext,
                                                       const std::vector<DecryptedShare*>& shares) = 0;

    // Addition.
    virtual Ciphertext* add(Ciphertext* a, Ciphertext* b) = 0;
    // Mixed operands come in both orders, and since addition is commutative the two overloads of a
    // pair denote the same sum. At core level the plaintext goes into polynomial 0 of the
    // ciphertext.
    virtual Ciphertext* add(Ciphertext* ciphertext, Plaintext* plaintext) = 0;
    virtual Ciphertext* add(Plaintext* plaintext, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* add(Ciphertext* ciphertext, LightPlaintext* plaintext) = 0;
    virtual Ciphertext* add(LightPlaintext* plaintext, Ciphertext* ciphertext) = 0;
    // Raw values can be added without an explicit encode. No level is passed for them, in contrast
    // to the encode overloads.
    virtual Ciphertext* add(Ciphertext* ciphertext, const std::vector<double>& values) = 0;
    virtual Ciphertext* add(const std::vector<double>& values, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* add(Ciphertext* ciphertext, const std::vector<std::complex<double>>& values) = 0;
    virtual Ciphertext* add(const std::vector<std::complex<double>>& values, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* add(Ciphertext* ciphertext, const double* values, int count) = 0;
    // The count stays last even when the values come first, so it is separated from its pointer by
    // the ciphertext.
    virtual Ciphertext* add(const double* values, Ciphertext* ciphertext, int count) = 0;
    virtual Ciphertext* add(Ciphertext* ciphertext, const std::complex<double>* values, int count) = 0;
    virtual Ciphertext* add(const std::complex<double>* values, Ciphertext* ciphertext, int count) = 0;
    // An integer such as 2 converts to 2.0 here, but a literal 0 is ambiguous, because it is also
    // a null pointer constant for the text overloads. Write 0.0.
    virtual Ciphertext* add(Ciphertext* ciphertext, double scalar) = 0;
    virtual Ciphertext* add(double scalar, Ciphertext* ciphertext) = 0;
    // The in-place overloads return nothing and overwrite the target, whose pointer stays valid
    // and stays with the caller. They exist for encoded texts; raw values and scalars have just
    // the forms that return a new ciphertext.
    virtual void add_inplace(Ciphertext* target, Ciphertext* other) = 0;
    virtual void add_inplace(Ciphertext* target, Plaintext* plaintext) = 0;
    // The target is the second argument here and is still the object that changes; the plaintext
    // is an input.
    virtual void add_inplace(Plaintext* plaintext, Ciphertext* target) = 0;
    virtual void add_inplace(Ciphertext* target, LightPlaintext* plaintext) = 0;
    virtual void add_inplace(LightPlaintext* plaintext, Ciphertext* target) = 0;

    // Subtraction.
    virtual Ciphertext* subtract(Ciphertext* a, Ciphertext* b) = 0;
    virtual Ciphertext* subtract(Ciphertext* ciphertext, Plaintext* plaintext) = 0;
    // Subtraction is not commutative, so this overload cannot simply forward to the previous one
    // with its arguments swapped; the result would have the opposite sign.
    virtual Ciphertext* subtract(Plaintext* plaintext, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* subtract(Ciphertext* ciphertext, LightPlaintext* plaintext) = 0;
    virtual Ciphertext* subtract(LightPlaintext* plaintext, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* subtract(Ciphertext* ciphertext, const std::vector<double>& values) = 0;
    virtual Ciphertext* subtract(const std::vector<double>& values, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* subtract(Ciphertext* ciphertext, const std::vector<std::complex<double>>& values) = 0;
    virtual Ciphertext* subtract(const std::vector<std::complex<double>>& values, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* subtract(Ciphertext* ciphertext, const double* values, int count) = 0;
    virtual Ciphertext* subtract(const double* values, Ciphertext* ciphertext, int count) = 0;
    virtual Ciphertext* subtract(Ciphertext* ciphertext, const std::complex<double>* values, int count) = 0;
    virtual Ciphertext* subtract(const std::complex<double>* values, Ciphertext* ciphertext, int count) = 0;
    // As in add, a literal 0 for the scalar is ambiguous with the pointer overloads, while 0.0
    // selects this one.
    virtual Ciphertext* subtract(Ciphertext* ciphertext, double scalar) = 0;
    virtual Ciphertext* subtract(double scalar, Ciphertext* ciphertext) = 0;
    virtual void subtract_inplace(Ciphertext* target, Ciphertext* other) = 0;
    virtual void subtract_inplace(Ciphertext* target, Plaintext* plaintext) = 0;
    // The ciphertext is overwritten although it comes second. When forwarding to the overload
    // above, the order of the operands matters, unlike for the matching add_inplace pair.
    virtual void subtract_inplace(Plaintext* plaintext, Ciphertext* target) = 0;
    virtual void subtract_inplace(Ciphertext* target, LightPlaintext* plaintext) = 0;
    virtual void subtract_inplace(LightPlaintext* plaintext, Ciphertext* target) = 0;

    // Multiplication.
    virtual Ciphertext* multiply(Ciphertext* a, Ciphertext* b) = 0;
    // In CKKS the product of two two-polynomial ciphertexts has three polynomials. With the key
    // given, the product can be brought back to two in the same call; the two-argument overload
    // has no key to do this with and leaves it to a later relinearize.
    virtual Ciphertext* multiply(Ciphertext* a, Ciphertext* b, RelinearizationKey* relinearization_key) = 0;
    // Squaring needs fewer polynomial products than a general multiplication, since the two cross
    // terms are equal: (c0, c1) gives c0*c0, 2*c0*c1 and c1*c1.
    virtual Ciphertext* square(Ciphertext* ciphertext) = 0;
    virtual Ciphertext* square(Ciphertext* ciphertext, RelinearizationKey* relinearization_key) = 0;
    // A product with a plaintext keeps the number of ciphertext polynomials, so none of the
    // plaintext, raw-value and scalar overloads takes a relinearization key.
    virtual Ciphertext* multiply(Ciphertext* ciphertext, Plaintext* plaintext) = 0;
    virtual Ciphertext* multiply(Plaintext* plaintext, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* multiply(Ciphertext* ciphertext, LightPlaintext* plaintext) = 0;
    virtual Ciphertext* multiply(LightPlaintext* plaintext, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* multiply(Ciphertext* ciphertext, const std::vector<double>& values) = 0;
    virtual Ciphertext* multiply(const std::vector<double>& values, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* multiply(Ciphertext* ciphertext, const std::vector<std::complex<double>>& values) = 0;
    virtual Ciphertext* multiply(const std::vector<std::complex<double>>& values, Ciphertext* ciphertext) = 0;
    virtual Ciphertext* multiply(Ciphertext* ciphertext, const double* values, int count) = 0;
    virtual Ciphertext* multiply(const double* values, Ciphertext* ciphertext, int count) = 0;
    virtual Ciphertext* multiply(Ciphertext* ciphertext, const std::complex<double>* values, int count) = 0;
    virtual Ciphertext* multiply(const std::complex<double>* values, Ciphertext* ciphertext, int count) = 0;
    virtual Ciphertext* multiply(Ciphertext* ciphertext, double scalar) = 0;
    virtual Ciphertext* multiply(double scalar, Ciphertext* ciphertext) = 0;
    // A plain int argument is ambiguous between this overload and the double one, since both
    // conversions have the same rank. multiply(ciphertext, 2) does not compile; use int64_t{2} or
    // 2.0, which select different operations.
    virtual Ciphertext* multiply(Ciphertext* ciphertext, int64_t scalar) = 0;
    virtual Ciphertext* multiply(int64_t scalar, Ciphertext* ciphertext) = 0;
    // The factor is scalar times the imaginary unit, so multiplying by 3 turns a slot value of 1 +
    // 2i into -6 + 3i. The separate name is needed because the parameter types equal those of the
    // integer multiply.
    virtual Ciphertext* multiply_imaginary_integer(Ciphertext* ciphertext, int64_t scalar) = 0;
    virtual Ciphertext* multiply_imaginary_integer(int64_t scalar, Ciphertext* ciphertext) = 0;
    // The matrix is on the left and there is no overload with the operands swapped, since a
    // matrix-vector product does not commute. The raw matrix is passed without dimensions, so the
    // buffer must hold slot count squared values.
    virtual Ciphertext* multiply_matrix(const double* matrix, Ciphertext* ciphertext, RotationKey* rotation_key) = 0;
    virtual Ciphertext* multiply_matrix(const std::complex<double>* matrix, Ciphertext* ciphertext,
                                        RotationKey* rotation_key) = 0;
    virtual Ciphertext* multiply_matrix(const std::vector<double>& matrix, Ciphertext* ciphertext,
                                        RotationKey* rotation_key) = 0;
    virtual Ciphertext* multiply_matrix(const std::vector<std::complex<double>>& matrix, Ciphertext* ciphertext,
                                        RotationKey* rotation_key) = 0;
    // An encoded matrix can be reused across calls, while the raw overloads receive the unencoded
    // values each time. It needs a MatrixMultiplicationKey in place of the RotationKey.
    virtual Ciphertext* multiply_matrix(PlainMatrix* matrix, Ciphertext* ciphertext,
                                        MatrixMultiplicationKey* matrix_multiplication_key) = 0;
    virtual Ciphertext* multiply_matrix(LightPlainMatrix* matrix, Ciphertext* ciphertext,
                                        MatrixMultiplicationKey* matrix_multiplication_key) = 0;
    // Completes a product made without a key. Putting it off pays when several products are added:
    // the three-polynomial sums can be relinearized once instead of once per product.
    virtual Ciphertext* relinearize(Ciphertext* ciphertext, RelinearizationKey* relinearization_key) = 0;

    // Conjugation, rotation, forms and levels.
    virtual UnitPlaintext* conjugate(UnitPlaintext* plaintext) = 0;
    virtual UnitCiphertext* conjugate(UnitCiphertext* ciphertext, ConjugationKey* conjugation_key) = 0;
    virtual Plaintext* conjugate(Plaintext* plaintext) = 0;
    virtual Ciphertext* conjugate(Ciphertext* ciphertext, ConjugationKey* conjugation_key) = 0;
    // In the core, the amount -1 stands for conjugation: conjugate_plaintext is rotate_plaintext
    // with -1. A rotation by minus one slot must therefore reach the core as its nonnegative
    // equivalent, for example 7 for a unit of 8 slots.
    virtual Plaintext* rotate(Plaintext* plaintext, int delta) = 0;
    // The amount comes from the key, fixed when create_fixed_rotation_key was called; a different
    // amount needs a different key.
    virtual Ciphertext* rotate(Ciphertext* ciphertext, FixedRotationKey* fixed_rotation_key) = 0;
    virtual Ciphertext* rotate(Ciphertext* ciphertext, RotationKey* rotation_key, int delta) = 0;
    // The three bootstrap key types can stand in for a RotationKey here, so a caller that already
    // holds one can rotate without a separate key.
    virtual Ciphertext* rotate(Ciphertext* ciphertext, BootstrapKey* bootstrap_key, int delta) = 0;
    virtual Ciphertext* rotate(Ciphertext* ciphertext, LossyBootstrapKey* bootstrap_key, int delta) = 0;
    virtual Ciphertext* rotate(Ciphertext* ciphertext, MergeBootstrapKey* bootstrap_key, int delta) = 0;
    // The vector holds raw pointers, so destroying it frees none of the ciphertexts; the caller
    // deletes them one by one. The keys are borrowed and carry their own amounts, so no list of
    // deltas is passed.
    virtual std::vector<Ciphertext*> rotate_batch(Ciphertext* ciphertext,
                                                  const std::vector<FixedRotationKey*>& fixed_rotation_keys) = 0;
    virtual std::vector<Ciphertext*> rotate_batch(Ciphertext* ciphertext, RotationKey* rotation_key,
                                                  const std::vector<int>& deltas) = 0;
    // Returns a new text and leaves the argument in its form. At core level the change sets the
    // NTT flag and moves the text to the NTT twin of its moduli basis, so the operands of a later
    // sum must agree in both.
    virtual Plaintext* ntt(Plaintext* plaintext) = 0;
    virtual Ciphertext* ntt(Ciphertext* ciphertext) = 0;
    virtual Plaintext* intt(Plaintext* plaintext) = 0;
    virtual Ciphertext* intt(Ciphertext* ciphertext) = 0;
    // Rescaling divides the values by a prime of the modulus chain and drops that prime, which
    // brings the scale back down after a multiplication. It takes no target level, unlike
    // level_down.
    virtual Plaintext* rescale(Plaintext* plaintext) = 0;
    virtual Ciphertext* rescale(Ciphertext* ciphertext) = 0;
    // Lowering a level discards residue rows, which cannot be recovered from the result; keep the
    // original if the higher level is still needed.
    virtual Plaintext* level_down(Plaintext* plaintext, int level) = 0;
    virtual Ciphertext* level_down(Ciphertext* ciphertext, int level) = 0;
    virtual PlainMatrix* level_down(PlainMatrix* matrix, int level) = 0;
    // A light plaintext holds one row per polynomial instead of one per modulus, so it has no
    // residue rows to discard when its level changes, as a ciphertext does in level_down.
    virtual LightPlaintext* change_level(LightPlaintext* plaintext, int level) = 0;
    virtual LightPlainMatrix* change_level(LightPlainMatrix* matrix, int level) = 0;
    virtual Ciphertext* negate(Ciphertext* ciphertext) = 0;
    // The copy has its own storage, so the in-place operations on it do not reach the original.
    virtual Plaintext* clone(Plaintext* plaintext) = 0;
    virtual Ciphertext* clone(Ciphertext* ciphertext) = 0;

    // Bootstrapping. The merge forms return (the refreshed first input, the refreshed second input).
    virtual Ciphertext* bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                  ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                  SmallBootstrapKey* small_bootstrap_key, int stage_count) = 0;
    // The packaged key replaces the RotationKey, the SmallBootstrapKey and the stage count of the
    // overload above. The relinearization and conjugation keys are still passed separately in both
    // forms.
    virtual Ciphertext* bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                  ConjugationKey* conjugation_key, BootstrapKey* bootstrap_key) = 0;
    virtual Ciphertext* lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                        SmallBootstrapKey* small_bootstrap_key, int stage_count) = 0;
    // Takes a LossyBootstrapKey, so a key made by create_bootstrap_key cannot be passed here; the
    // packaged key must fit the kind of bootstrap.
    virtual Ciphertext* lossy_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                        ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) = 0;
    // Both members of the returned pair are new ciphertexts that the caller deletes separately,
    // and the two inputs remain the caller's as well.
    virtual std::pair<Ciphertext*, Ciphertext*> lossy_merge_bootstrap(
        Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
        RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) = 0;
    virtual std::pair<Ciphertext*, Ciphertext*> lossy_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                      RelinearizationKey* relinearization_key,
                                                                      ConjugationKey* conjugation_key,
                                                                      LossyBootstrapKey* bootstrap_key) = 0;
    virtual Ciphertext* sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                       ConjugationKey* conjugation_key, RotationKey* rotation_key,
                                       SmallBootstrapKey* small_bootstrap_key, int stage_count) = 0;
    // The packaged form reuses the LossyBootstrapKey, so one such key serves the lossy and the
    // sign bootstraps, with the stage count it was created with.
    virtual Ciphertext* sign_bootstrap(Ciphertext* ciphertext, RelinearizationKey* relinearization_key,
                                       ConjugationKey* conjugation_key, LossyBootstrapKey* bootstrap_key) = 0;
    virtual std::pair<Ciphertext*, Ciphertext*> sign_merge_bootstrap(
        Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
        RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) = 0;
    virtual std::pair<Ciphertext*, Ciphertext*> sign_merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                     RelinearizationKey* relinearization_key,
                                                                     ConjugationKey* conjugation_key,
                                                                     LossyBootstrapKey* bootstrap_key) = 0;
    virtual std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(
        Ciphertext* first, Ciphertext* second, RelinearizationKey* relinearization_key, ConjugationKey* conjugation_key,
        RotationKey* rotation_key, SmallBootstrapKey* small_bootstrap_key, int stage_count) = 0;
    // merge_bootstrap accepts two packaged key types, a MergeBootstrapKey here and a BootstrapKey
    // in the next overload. The lossy and sign merges accept neither and take a LossyBootstrapKey.
    virtual std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                RelinearizationKey* relinearization_key,
                                                                ConjugationKey* conjugation_key,
                                                                MergeBootstrapKey* bootstrap_key) = 0;
    virtual std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext* first, Ciphertext* second,
                                                                RelinearizationKey* relinearization_key,
                                                                ConjugationKey* conjugation_key,
                                                                BootstrapKey* bootstrap_key) = 0;
    // Raising the modulus is the opening step of a CKKS bootstrap: the ciphertext is reinterpreted
    // over a larger modulus, which adds multiples of the old modulus to the message. The result is
    // not a refreshed ciphertext until the remaining steps remove them, hence no relinearization
    // or conjugation key here.
    virtual Ciphertext* mod_raise(Ciphertext* ciphertext, SmallBootstrapKey* small_bootstrap_key) = 0;
    virtual Ciphertext* mod_raise(Ciphertext* ciphertext, BootstrapKey* bootstrap_key) = 0;
    virtual Ciphertext* mod_raise(Ciphertext* ciphertext, LossyBootstrapKey* bootstrap_key) = 0;
    virtual Ciphertext* mod_raise(Ciphertext* ciphertext, MergeBootstrapKey* bootstrap_key) = 0;

    // Bases, polynomials and sums.
    virtual std::vector<Ciphertext*> make_power_basis(Ciphertext* ciphertext, int max_power,
                                                      RelinearizationKey* relinearization_key) = 0;
    // Chebyshev polynomials stay within -1 and 1 for inputs in that interval but grow fast outside
    // it: T2(2) = 7 and T4(2) = 2*7*7 - 1 = 97. Inputs should be scaled into the interval
    // beforehand. The ciphertexts in the vector are deleted individually by the caller.
    virtual std::vector<Ciphertext*> make_chebyshev_basis(Ciphertext* ciphertext, int max_degree,
                                                          RelinearizationKey* relinearization_key) = 0;
    virtual Ciphertext* weighted_sum(const std::vector<Ciphertext*>& basis, const std::vector<int64_t>& weights) = 0;
    // A braced list such as {1, 2} fits both the integer and the double weights and is ambiguous;
    // the element type of a named vector decides which overload runs.
    virtual Ciphertext* weighted_sum(const std::vector<Ciphertext*>& basis, const std::vector<double>& weights) = 0;
    // Takes a single ciphertext and a relinearization key, since the powers are formed by
    // ciphertext products inside the call. weighted_sum starts from a ready-made basis and needs
    // no key.
    virtual Ciphertext* evaluate_polynomial(Ciphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                            RelinearizationKey* relinearization_key) = 0;
    virtual Ciphertext* evaluate_polynomial(Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                            RelinearizationKey* relinearization_key) = 0;
    // The coefficients refer to the Chebyshev basis, not to powers: {0, 0, 1} is T2(x) = 2x^2 - 1
    // here and x^2 in evaluate_polynomial when listed from degree 0.
    virtual Ciphertext* evaluate_chebyshev_polynomial(Ciphertext* ciphertext, const std::vector<int64_t>& coefficients,
                                                      RelinearizationKey* relinearization_key) = 0;
    virtual Ciphertext* evaluate_chebyshev_polynomial(Ciphertext* ciphertext, const std::vector<double>& coefficients,
                                                      RelinearizationKey* relinearization_key) = 0;
    virtual Ciphertext* sum(Ciphertext* ciphertext, RotationKey* rotation_key) = 0;
    // Takes no rotation key, so it can combine units with one another but cannot move values
    // between slots. sum and sum_all take the key because adding up slots needs rotations.
    virtual Ciphertext* sum_units(Ciphertext* ciphertext) = 0;
    virtual Ciphertext* sum_all(Ciphertext* ciphertext, RotationKey* rotation_key) = 0;
    virtual Ciphertext* vstack(const std::vector<Ciphertext*>& ciphertexts) = 0;

    // Serialization: per kind, read (file), deserialize (bytes), write (file), serialize (bytes of
    // exactly the object's serialized size).
    virtual SecretKey* read_secret_key(const std::filesystem::path& path) = 0;
    // The four operations of a kind follow one another in the same order, so read, deserialize,
    // write and serialize of the secret key are slots 247 to 250 and the public key starts at 251.
    // A new kind inserted between two others shifts the ones after it by four.
    virtual SecretKey* deserialize_secret_key(std::span<const std::byte> bytes) = 0;
    virtual void write_secret_key(SecretKey* key, const std::filesystem::path& path) = 0;
    // The span must already have the object's serialized size; the call returns no byte count and
    // cannot enlarge the buffer. The key pointer is not const because serializing may move the key
    // between memory spaces.
    virtual void serialize_secret_key(SecretKey* key, std::span<std::byte> bytes) = 0;
    virtual PublicKey* read_public_key(const std::filesystem::path& path) = 0;
    virtual PublicKey* deserialize_public_key(std::span<const std::byte> bytes) = 0;
    virtual void write_public_key(PublicKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_public_key(PublicKey* key, std::span<std::byte> bytes) = 0;
    virtual PublicKeyA* read_public_key_a(const std::filesystem::path& path) = 0;
    // The A half has its own format because it is distributed to the parties before their B halves
    // exist.
    virtual PublicKeyA* deserialize_public_key_a(std::span<const std::byte> bytes) = 0;
    virtual void write_public_key_a(PublicKeyA* key, const std::filesystem::path& path) = 0;
    virtual void serialize_public_key_a(PublicKeyA* key, std::span<std::byte> bytes) = 0;
    virtual PublicKeyB* read_public_key_b(const std::filesystem::path& path) = 0;
    virtual PublicKeyB* deserialize_public_key_b(std::span<const std::byte> bytes) = 0;
    virtual void write_public_key_b(PublicKeyB* key, const std::filesystem::path& path) = 0;
    virtual void serialize_public_key_b(PublicKeyB* key, std::span<std::byte> bytes) = 0;
    virtual ConjugationKey* read_conjugation_key(const std::filesystem::path& path) = 0;
    virtual ConjugationKey* deserialize_conjugation_key(std::span<const std::byte> bytes) = 0;
    virtual void write_conjugation_key(ConjugationKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_conjugation_key(ConjugationKey* key, std::span<std::byte> bytes) = 0;
    virtual FixedRotationKey* read_fixed_rotation_key(const std::filesystem::path& path) = 0;
    virtual FixedRotationKey* deserialize_fixed_rotation_key(std::span<const std::byte> bytes) = 0;
    virtual void write_fixed_rotation_key(FixedRotationKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_fixed_rotation_key(FixedRotationKey* key, std::span<std::byte> bytes) = 0;
    virtual RotationKey* read_rotation_key(const std::filesystem::path& path) = 0;
    virtual RotationKey* deserialize_rotation_key(std::span<const std::byte> bytes) = 0;
    virtual void write_rotation_key(RotationKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_rotation_key(RotationKey* key, std::span<std::byte> bytes) = 0;
    virtual RelinearizationKey* read_relinearization_key(const std::filesystem::path& path) = 0;
    virtual RelinearizationKey* deserialize_relinearization_key(std::span<const std::byte> bytes) = 0;
    virtual void write_relinearization_key(RelinearizationKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_relinearization_key(RelinearizationKey* key, std::span<std::byte> bytes) = 0;
    virtual SmallBootstrapKey* read_small_bootstrap_key(const std::filesystem::path& path) = 0;
    virtual SmallBootstrapKey* deserialize_small_bootstrap_key(std::span<const std::byte> bytes) = 0;
    virtual void write_small_bootstrap_key(SmallBootstrapKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_small_bootstrap_key(SmallBootstrapKey* key, std::span<std::byte> bytes) = 0;
    // Reading returns a new key that the caller deletes. The file is chosen by path alone, so the
    // caller picks the function that matches the kind stored there; the kinds share no common read
    // slot.
    virtual BootstrapKey* read_bootstrap_key(const std::filesystem::path& path) = 0;
    virtual BootstrapKey* deserialize_bootstrap_key(std::span<const std::byte> bytes) = 0;
    virtual void write_bootstrap_key(BootstrapKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_bootstrap_key(BootstrapKey* key, std::span<std::byte> bytes) = 0;
    virtual LossyBootstrapKey* read_lossy_bootstrap_key(const std::filesystem::path& path) = 0;
    virtual LossyBootstrapKey* deserialize_lossy_bootstrap_key(std::span<const std::byte> bytes) = 0;
    virtual void write_lossy_bootstrap_key(LossyBootstrapKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_lossy_bootstrap_key(LossyBootstrapKey* key, std::span<std::byte> bytes) = 0;
    virtual MergeBootstrapKey* read_merge_bootstrap_key(const std::filesystem::path& path) = 0;
    virtual MergeBootstrapKey* deserialize_merge_bootstrap_key(std::span<const std::byte> bytes) = 0;
    virtual void write_merge_bootstrap_key(MergeBootstrapKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_merge_bootstrap_key(MergeBootstrapKey* key, std::span<std::byte> bytes) = 0;
    virtual MatrixMultiplicationKey* read_matrix_multiplication_key(const std::filesystem::path& path) = 0;
    virtual MatrixMultiplicationKey* deserialize_matrix_multiplication_key(std::span<const std::byte> bytes) = 0;
    virtual void write_matrix_multiplication_key(MatrixMultiplicationKey* key, const std::filesystem::path& path) = 0;
    virtual void serialize_matrix_multiplication_key(MatrixMultiplicationKey* key, std::span<std::byte> bytes) = 0;
    virtual Plaintext* read_plaintext(const std::filesystem::path& path) = 0;
    virtual Plaintext* deserialize_plaintext(std::span<const std::byte> bytes) = 0;
    virtual void write_plaintext(Plaintext* plaintext, const std::filesystem::path& path) = 0;
    virtual void serialize_plaintext(Plaintext* plaintext, std::span<std::byte> bytes) = 0;
    virtual LightPlaintext* read_light_plaintext(const std::filesystem::path& path) = 0;
    virtual LightPlaintext* deserialize_light_plaintext(std::span<const std::byte> bytes) = 0;
    virtual void write_light_plaintext(LightPlaintext* plaintext, const std::filesystem::path& path) = 0;
    virtual void serialize_light_plaintext(LightPlaintext* plaintext, std::span<std::byte> bytes) = 0;
    virtual Ciphertext* read_ciphertext(const std::filesystem::path& path) = 0;
    virtual Ciphertext* deserialize_ciphertext(std::span<const std::byte> bytes) = 0;
    virtual void write_ciphertext(Ciphertext* ciphertext, const std::filesystem::path& path) = 0;
    virtual void serialize_ciphertext(Ciphertext* ciphertext, std::span<std::byte> bytes) = 0;
    virtual DecryptedShare* read_decrypted_share(const std::filesystem::path& path) = 0;
    // Shares can travel as bytes from the parties that made them to the one that calls
    // multiparty_decrypt.
    virtual DecryptedShare* deserialize_decrypted_share(std::span<const std::byte> bytes) = 0;
    virtual void write_decrypted_share(DecryptedShare* share, const std::filesystem::path& path) = 0;
    virtual void serialize_decrypted_share(DecryptedShare* share, std::span<std::byte> bytes) = 0;
    virtual PlainMatrix* read_plain_matrix(const std::filesystem::path& path) = 0;
    virtual PlainMatrix* deserialize_plain_matrix(std::span<const std::byte> bytes) = 0;
    virtual void write_plain_matrix(PlainMatrix* matrix, const std::filesystem::path& path) = 0;
    virtual void serialize_plain_matrix(PlainMatrix* matrix, std::span<std::byte> bytes) = 0;
    virtual LightPlainMatrix* read_light_plain_matrix(const std::filesystem::path& path) = 0;
    virtual LightPlainMatrix* deserialize_light_plain_matrix(std::span<const std::byte> bytes) = 0;
    virtual void write_light_plain_matrix(LightPlainMatrix* matrix, const std::filesystem::path& path) = 0;
    // Last of the 19 serialized kinds. With four slots for each, the section runs from slot 247 to
    // 322, and config follows at 323.
    virtual void serialize_light_plain_matrix(LightPlainMatrix* matrix, std::span<std::byte> bytes) = 0;

    // Accessors and placement.
    virtual std::optional<CKKSConfig> config() const = 0;
    // This value fixes buffer sizes elsewhere in the interface: with 4 slots, a raw matrix passed
    // to multiply_matrix has 16 values.
    virtual int slot_count() const = 0;
    virtual int max_level() const = 0;
    virtual int device_id() const = 0;
    // Moves the object in place and returns nothing, so pointers to the object remain valid, while
    // pointers previously taken to its data should not be relied on after the move.
    virtual void to_cpu(CudaData* object) = 0;
    virtual void to_cuda(CudaData* object) = 0;
    // The device is passed as a shared_ptr by value, so it stays alive at least for the duration
    // of the call. The overload without it leaves the choice of device to the engine.
    virtual void to_cpu(CudaData* object, std::shared_ptr<CudaDevice> device) = 0;
    virtual void to_cuda(CudaData* object, std::shared_ptr<CudaDevice> device) = 0;
    // CUDA work runs asynchronously to the host, so host code that times operations or reads
    // device results through its own pointers has to wait here first.
    virtual void sync() = 0;
    virtual std::string mode() const = 0;
};

}  // namespace ostrel::fhe
