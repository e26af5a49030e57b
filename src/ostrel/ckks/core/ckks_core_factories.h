// CKKSCoreFactories: the layer of the CKKS core (ckks_engine_core.h) that makes data objects and scratch
// polynomials, names the bases of a level, copies rows, and takes temporaries back through release.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/ckks/core/ckks_core_execution.h"
#include "ostrel/data/data_flags.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/exec/scratch.h"

namespace ostrel::fhe {

class CKKSEngineCore;
class DecodeParameters2D;
class DecomposedUnitCiphertext;
class KeySwitcher;
class KeySwitchingKey;
class Multiplier2D;
class PermutationParameters2D;
class PublicKey;
class PublicKeyA;
class PublicKeyB;
class SecretKey;
class UnitCiphertext;
class UnitDecryptedShare;
class UnitLightPlaintext;
class UnitPlaintext;

class CKKSCoreFactories : public CKKSCoreExecution {
public:
    // A new data object carries the core's preset and sizes, moduli id `id`, the level of `id` for the
    // rescaled bit of `flags`, and `count` polynomials of row_count(id) rows (with the special primes
    // when `flags` has the extended bit) of N words, on the host in "cpu" mode. The caller owns it.
    std::unique_ptr<SecretKey> new_secret_key(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<PublicKey> new_public_key(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<PublicKeyA> new_public_key_a(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<PublicKeyB> new_public_key_b(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<KeySwitchingKey> new_key_switching_key(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<UnitPlaintext> new_unit_plaintext(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<UnitCiphertext> new_unit_ciphertext(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<UnitDecryptedShare> new_unit_decrypted_share(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<KeySwitcher> new_key_switcher(DataFlags flags, int32_t id, int32_t count);
    std::unique_ptr<DecomposedUnitCiphertext> new_decomposed_unit_ciphertext(DataFlags flags, int32_t id,
                                                                             int32_t count);
    // One polynomial of one row of N signed integers; the level is given, not derived from `id`.
    std::unique_ptr<UnitLightPlaintext> new_unit_light_plaintext(DataFlags flags, int32_t id, int32_t level);
    // Scratch polynomials, contents unset: every body writes a row before reading it. A row count
    // outside 0 .. 255 throws std::length_error, a negative row length std::bad_array_new_length.
    std::unique_ptr<Polynomial> new_polynomial(int32_t id, int32_t rows, DataFlags flags, int32_t row_length);
    // The chain rows of `id`; with the special-prime rows (flag extended); rows of signed integers.
    std::unique_ptr<Polynomial> new_basis_polynomial(int32_t id);
    std::unique_ptr<Polynomial> new_extended_polynomial(int32_t id);
    std::unique_ptr<Polynomial> new_integer_rows(int32_t rows);
    std::unique_ptr<Polynomial> new_integer_row();
    // n doubles (contents unset); n complex values (zero-filled).
    std::unique_ptr<DoublePolynomial> new_double_polynomial(int32_t n);
    std::unique_ptr<ComplexDoublePolynomial> new_complex_double_polynomial(int32_t n);
    // One row of n words holding value at n / 2 and 0 elsewhere: value x X^(n / 2).
    std::unique_ptr<Polynomial> new_monomial_polynomial(int64_t value, int32_t id, DataFlags flags, int32_t n);

    // The bases of a level: the text basis, its NTT form, the full key basis and its NTT forms, and the
    // key basis and its NTT form.
    int32_t level_moduli_id(int32_t level) const;
    int32_t level_ntt_moduli_id(int32_t level) const;
    int32_t level_full_key_moduli_id(int32_t level) const;
    int32_t level_full_key_ntt_moduli_id(int32_t level) const;
    int32_t level_full_key_ntt_slim_moduli_id(int32_t level) const;
    int32_t level_key_moduli_id(int32_t level) const;
    int32_t level_key_ntt_moduli_id(int32_t level) const;

    // Row i of the polynomial = values[i N .. i N + N - 1], i < rows.
    void copy_from_host(const int64_t* values, ResiduePolynomial* polynomial, int32_t rows);
    // Row destination_start + i = row source_start + i, i < count.
    void copy_rows(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t count, int32_t source_start,
                   int32_t destination_start);
    // With M = 2 x slot count and g = N / M: destination[i g] = source[i] for i < M and zeros between
    // (the whole row is written); compress reads destination[i] = source[i g].
    void decompress_polynomial(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t rows);
    void compress_polynomial(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t rows);

    // Temporaries go back through release, which frees them once the work that reads them has run: at
    // once in "cpu" mode. A null object is ignored. Results take the same way out when a body throws
    // before returning them (see Scratch), hence the overloads of the result-only types.
    void release(std::unique_ptr<Polynomial> object);
    void release(std::unique_ptr<DoublePolynomial> object);
    void release(std::unique_ptr<ComplexDoublePolynomial> object);
    void release(std::unique_ptr<SecretKey> object);
    void release(std::unique_ptr<PublicKey> object);
    void release(std::unique_ptr<PublicKeyA> object);
    void release(std::unique_ptr<PublicKeyB> object);
    void release(std::unique_ptr<UnitPlaintext> object);
    void release(std::unique_ptr<UnitLightPlaintext> object);
    void release(std::unique_ptr<UnitCiphertext> object);
    void release(std::unique_ptr<UnitDecryptedShare> object);

    void release(std::unique_ptr<KeySwitcher> object);
    void release(std::unique_ptr<DecomposedUnitCiphertext> object);
    void release(std::unique_ptr<Multiplier2D> object);
    void release(std::unique_ptr<PermutationParameters2D> object);
    void release(std::unique_ptr<DecodeParameters2D> object);
    // A temporary bound to the caller's scope: released through release() when the scope ends, on every
    // path. `auto t = core.scratch(core.new_basis_polynomial(id));`
    template <class T>
    Scratch<T, CKKSEngineCore> scratch(std::unique_ptr<T> object) {
        return Scratch<T, CKKSEngineCore>(*this, std::move(object));
    }

protected:
    using CKKSCoreExecution::CKKSCoreExecution;
};

}  // namespace ostrel::fhe
