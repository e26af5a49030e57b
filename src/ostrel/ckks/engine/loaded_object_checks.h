// The checks a key or text read from a file or a byte range passes before anything reads it:
// under the engine's parameters its fields must agree with each other the way the engine's
// factories make them (basis, rows, level, flags, the NTT form of keys, polynomial counts per
// kind, the units of a long text alike, rotation amounts in [0, N / 2)) and every word must lie
// below the modulus of its row.
// An object of other parameters (preset, slot count, ring size, special primes) is not checked
// here: every engine operation refuses it as not compatible.
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/raw_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

// The largest magnitude of a light plaintext's words. A light plaintext moves between levels by
// scaling its words by the ratio of the levels' scales, a little above or below 1: the words keep
// room to grow in their signed 64-bit row. The encoder refuses values that would need larger
// words, and a load refuses such words.
inline constexpr int64_t light_word_limit = int64_t{1} << 62;

// The container header of a light plaintext as the format writes it: scheme byte 1 and no header
// extra ints; std::runtime_error "Read Light Plaintext: the input light plaintext is malformed."
// otherwise.
void check_loaded_light_header(const DataHeader& header, std::string_view kind);

// `kind` names the operation and the object ("Read Ciphertext"); each throws std::runtime_error
// "Read Ciphertext: the input ciphertext is malformed." at the first disagreement.
void check_loaded_object(const CKKSParameters& parameters, const SecretKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const PublicKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const PublicKeyA& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const PublicKeyB& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const ConjugationKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const FixedRotationKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const RotationKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const RelinearizationKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const SmallBootstrapKey& key, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const Plaintext& text, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const LightPlaintext& text, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const Ciphertext& text, std::string_view kind);
void check_loaded_object(const CKKSParameters& parameters, const DecryptedShare& text, std::string_view kind);
// A matrix's units as those of a plaintext of its diagonals.
void check_loaded_object(const CKKSParameters& parameters, const PlainMatrix& matrix, std::string_view kind);
// The words of a light plain matrix's light units (one row each) in their range. A plain matrix reads
// as a light one, and its units, of other shapes, are refused where the operations use them.
void check_loaded_object(const CKKSParameters& parameters, const LightPlainMatrix& matrix, std::string_view kind);

}  // namespace ostrel::fhe
