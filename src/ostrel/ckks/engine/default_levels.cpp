// The default-level slots. Each computes the level that its operation takes when none is given
// and calls its explicit-level twin through the interface, so the twin's checks apply to the
// computed level. They run no operation frame of their own.
#include <algorithm>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {

namespace {

// The lowest of `start` and the levels of every element.
template <class T>
int lowest_level(int start, const std::vector<T*>& elements) {
    // With no elements, `start` itself is the answer, so an empty list yields the caller's own
    // bound. Starting from 7 with element levels 9 and 5, the value stays 7 after the first and
    // ends at 5.
    int level = start;
    // Each pointer is dereferenced here, before the explicit-level twin gets to run its checks, so
    // the list must hold valid elements. The explicit `<int>` lets level() return another integer
    // type: both arguments convert instead of failing template deduction.
    for (const T* element : elements) level = std::min<int>(level, element->level());
    return level;
}

}  // namespace

// ---- Keys: secret and public keys default to the parameters' max level ----

SecretKey* CKKSEngine::create_secret_key() { return create_secret_key(parameters_max_level()); }

// The coefficients pass through untouched. There is no source key to bound the level, so the
// parameters' max level goes in as it is.
SecretKey* CKKSEngine::create_secret_key(const std::vector<int64_t>& coefficients) {
    return create_secret_key(coefficients, parameters_max_level());
}

// A key made from another key cannot default above its source, so the lower level wins: parameters
// at 9 and a secret key at 5 give 5.
PublicKey* CKKSEngine::create_public_key(SecretKey* secret_key) {
    return create_public_key(secret_key, std::min<int>(parameters_max_level(), secret_key->level()));
}

// Made from no other key, so nothing lowers the level here. Keys derived from this one later take
// its level into their own minimum.
PublicKeyA* CKKSEngine::create_public_key_a() { return create_public_key_a(parameters_max_level()); }

PublicKeyB* CKKSEngine::create_public_key_b(SecretKey* secret_key, PublicKeyA* public_key_a) {
    // The list form of std::min needs all entries to be exactly int, hence the braces around the
    // keys' levels. Braces also reject a narrowing conversion at compile time, so a wider level
    // type would stop the build rather than be cut off.
    const int level = std::min({parameters_max_level(), int{secret_key->level()}, int{public_key_a->level()}});
    return create_public_key_b(secret_key, public_key_a, level);
}

PublicKey* CKKSEngine::create_multiparty_public_key(const std::vector<PublicKeyB*>& public_key_bs,
                                                    PublicKeyA* public_key_a) {
    // The bound is built in two steps: first the parameters against the shared A part, then each B
    // part. With parameters at 9, A at 8 and B parts at 9 and 6, the start is 8 and the result 6.
    // An empty B list leaves the A bound, and the twin receives the empty list.
    const int level = lowest_level(std::min<int>(parameters_max_level(), public_key_a->level()), public_key_bs);
    return create_multiparty_public_key(public_key_bs, public_key_a, level);
}

// ---- Switching keys default to the key level, bounded by the keys they are made from ----

ConjugationKey* CKKSEngine::create_conjugation_key(SecretKey* secret_key) {
    // key_level() replaces the parameters' max level used for the plain keys above; the secret key
    // can still pull it down.
    return create_conjugation_key(secret_key, std::min<int>(key_level(), secret_key->level()));
}

ConjugationKey* CKKSEngine::create_individual_conjugation_key(SecretKey* secret_key, PublicKey* public_key) {
    // An individual key is made from both a secret and a public key, so both bound it. With a key
    // level of 8, a secret key at 8 and a public key at 6, the result is 6.
    const int level = std::min({key_level(), int{secret_key->level()}, int{public_key->level()}});
    return create_individual_conjugation_key(secret_key, public_key, level);
}

ConjugationKey* CKKSEngine::create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys) {
    // The parties' keys are the only inputs, so the lowest of them sets the level. For an empty
    // list the twin is called with the key level and that empty list.
    return create_multiparty_conjugation_key(keys, lowest_level(key_level(), keys));
}

RelinearizationKey* CKKSEngine::create_relinearization_key(SecretKey* secret_key) {
    // Same bound as for the conjugation key: the lower of the key level and the secret key's
    // level.
    return create_relinearization_key(secret_key, std::min<int>(key_level(), secret_key->level()));
}

RelinearizationKey* CKKSEngine::create_individual_relinearization_key(SecretKey* secret_key, PublicKey* public_key) {
    // The public key counts here too; leaving it out would ask the twin for a level above one of
    // its inputs whenever the public key is the lowest.
    const int level = std::min({key_level(), int{secret_key->level()}, int{public_key->level()}});
    return create_individual_relinearization_key(secret_key, public_key, level);
}

RelinearizationKey* CKKSEngine::create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>& keys) {
    // One party's key at a lower level lowers the combined key: a key level of 8 with parties at
    // 8, 7 and 8 gives 7.
    return create_multiparty_relinearization_key(keys, lowest_level(key_level(), keys));
}

FixedRotationKey* CKKSEngine::create_fixed_rotation_key(SecretKey* secret_key, int delta) {
    // `delta` and the level are both ints next to each other in the twin, so swapping them would
    // compile and silently build a different key. Delta comes first.
    return create_fixed_rotation_key(secret_key, delta, std::min<int>(key_level(), secret_key->level()));
}

FixedRotationKey* CKKSEngine::create_individual_fixed_rotation_key(SecretKey* secret_key, PublicKey* public_key,
                                                                   int delta) {
    // Only the key level and the two keys decide the level; `delta` has no part in it and is
    // passed on unchanged, ahead of the level.
    const int level = std::min({key_level(), int{secret_key->level()}, int{public_key->level()}});
    return create_individual_fixed_rotation_key(secret_key, public_key, delta, level);
}

FixedRotationKey* CKKSEngine::create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys) {
    // No delta is given here, so the twin gets only the keys and their lowest level.
    return create_multiparty_fixed_rotation_key(keys, lowest_level(key_level(), keys));
}

RotationKey* CKKSEngine::create_rotation_key(SecretKey* secret_key) {
    // No delta is taken, unlike the fixed rotation key; the level follows the same rule.
    return create_rotation_key(secret_key, std::min<int>(key_level(), secret_key->level()));
}

RotationKey* CKKSEngine::create_individual_rotation_key(SecretKey* secret_key, PublicKey* public_key) {
    // Bounded by both source keys, as for the other individual keys.
    const int level = std::min({key_level(), int{secret_key->level()}, int{public_key->level()}});
    return create_individual_rotation_key(secret_key, public_key, level);
}

RotationKey* CKKSEngine::create_multiparty_rotation_key(const std::vector<RotationKey*>& keys) {
    // lowest_level is instantiated per key type and needs nothing from it but level().
    return create_multiparty_rotation_key(keys, lowest_level(key_level(), keys));
}

MatrixMultiplicationKey* CKKSEngine::create_matrix_multiplication_key(SecretKey* secret_key) {
    // This key starts from max_level(), the bound the encoders below use, and not from key_level()
    // as the keys above do. The secret key's level still caps it.
    return create_matrix_multiplication_key(secret_key, std::min<int>(max_level(), secret_key->level()));
}

// ---- Encoding and encryption of values default to the user's max level ----

Plaintext* CKKSEngine::encode(const std::vector<double>& values) { return encode(values, max_level()); }

// For a vector, a single int after the values is a level.
Plaintext* CKKSEngine::encode(const std::vector<std::complex<double>>& values) { return encode(values, max_level()); }

// For a buffer, a single int after the pointer is a count, not a level. So encode(vector, 5)
// encodes at level 5, while encode(pointer, 5) reads five values and encodes them at the max
// level.
Plaintext* CKKSEngine::encode(const double* values, int count) { return encode(values, count, max_level()); }

// Count comes before level in the twin; both are ints, so the compiler would not catch a swap.
Plaintext* CKKSEngine::encode(const std::complex<double>* values, int count) {
    return encode(values, count, max_level());
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const std::vector<double>& values) {
    // The light encoders use the same default as encode, so light and ordinary plaintexts made
    // without a level start out at the same one.
    return encode_to_light_plaintext(values, max_level());
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const std::vector<std::complex<double>>& values) {
    return encode_to_light_plaintext(values, max_level());
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const double* values, int count) {
    // Here too the int is the number of values to read, and the level is appended after it.
    return encode_to_light_plaintext(values, count, max_level());
}

LightPlaintext* CKKSEngine::encode_to_light_plaintext(const std::complex<double>* values, int count) {
    return encode_to_light_plaintext(values, count, max_level());
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const double* matrix, bool extended) {
    // The level goes between the matrix and the flag. Bool and int convert into each other, so the
    // reversed order would compile, with the flag taken as level 0 or 1 and the level as true or
    // false.
    return encode_to_plain_matrix(matrix, max_level(), extended);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::complex<double>* matrix, bool extended) {
    return encode_to_plain_matrix(matrix, max_level(), extended);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<double>& matrix, bool extended) {
    // The vector forms keep the same argument order as the pointer forms, so the twin is picked by
    // the type of `matrix` alone.
    return encode_to_plain_matrix(matrix, max_level(), extended);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix, bool extended) {
    return encode_to_plain_matrix(matrix, max_level(), extended);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const double* matrix) {
    // Light matrices take no extended flag; the level is the only argument added.
    return encode_to_light_plain_matrix(matrix, max_level());
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::complex<double>* matrix) {
    return encode_to_light_plain_matrix(matrix, max_level());
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<double>& matrix) {
    return encode_to_light_plain_matrix(matrix, max_level());
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix) {
    return encode_to_light_plain_matrix(matrix, max_level());
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const double* matrix, const std::vector<int>& diagonal_indices) {
    // The index list takes the place of the extended flag and selects another twin. It is
    // forwarded as given, empty or not, with no check or reordering here.
    return encode_to_plain_matrix(matrix, max_level(), diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::complex<double>* matrix,
                                                const std::vector<int>& diagonal_indices) {
    return encode_to_plain_matrix(matrix, max_level(), diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<double>& matrix,
                                                const std::vector<int>& diagonal_indices) {
    return encode_to_plain_matrix(matrix, max_level(), diagonal_indices);
}

PlainMatrix* CKKSEngine::encode_to_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                                const std::vector<int>& diagonal_indices) {
    return encode_to_plain_matrix(matrix, max_level(), diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const double* matrix,
                                                           const std::vector<int>& diagonal_indices) {
    // The light form with diagonals: level second, indices last, as for the full matrix.
    return encode_to_light_plain_matrix(matrix, max_level(), diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::complex<double>* matrix,
                                                           const std::vector<int>& diagonal_indices) {
    return encode_to_light_plain_matrix(matrix, max_level(), diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<double>& matrix,
                                                           const std::vector<int>& diagonal_indices) {
    return encode_to_light_plain_matrix(matrix, max_level(), diagonal_indices);
}

LightPlainMatrix* CKKSEngine::encode_to_light_plain_matrix(const std::vector<std::complex<double>>& matrix,
                                                           const std::vector<int>& diagonal_indices) {
    return encode_to_light_plain_matrix(matrix, max_level(), diagonal_indices);
}

Ciphertext* CKKSEngine::encrypt(const std::vector<double>& values, PublicKey* public_key) {
    // The key's own level is not looked at here, unlike in the key slots above. The twin hands the
    // key and the level to check_encryption_level, so a key that does not suit the max level is
    // dealt with there instead of lowering the default.
    return encrypt(values, public_key, max_level());
}

Ciphertext* CKKSEngine::encrypt(const std::vector<std::complex<double>>& values, PublicKey* public_key) {
    return encrypt(values, public_key, max_level());
}

Ciphertext* CKKSEngine::encrypt(const double* values, PublicKey* public_key, int count) {
    // The count stays ahead of the level. With a buffer, the int after the key is a count; with a
    // vector, the same position in the explicit form is the level.
    return encrypt(values, public_key, count, max_level());
}

Ciphertext* CKKSEngine::encrypt(const std::complex<double>* values, PublicKey* public_key, int count) {
    return encrypt(values, public_key, count, max_level());
}

Ciphertext* CKKSEngine::encrypt(const std::vector<double>& values, SecretKey* secret_key) {
    // The default does not depend on the kind of key; the key's type alone leads to the secret-key
    // twin.
    return encrypt(values, secret_key, max_level());
}

Ciphertext* CKKSEngine::encrypt(const std::vector<std::complex<double>>& values, SecretKey* secret_key) {
    return encrypt(values, secret_key, max_level());
}

Ciphertext* CKKSEngine::encrypt(const double* values, SecretKey* secret_key, int count) {
    // Argument order matches the public-key buffer form: values, key, count, level.
    return encrypt(values, secret_key, count, max_level());
}

Ciphertext* CKKSEngine::encrypt(const std::complex<double>* values, SecretKey* secret_key, int count) {
    return encrypt(values, secret_key, count, max_level());
}

}  // namespace ostrel::fhe
