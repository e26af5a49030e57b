// Encryption of plaintexts, or of values encoded first, with a public key (the key's multiparty
// state passes to the ciphertext) or with the secret key.
#include <complex>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;

// The overload pair lets the templates below be written once for both key types; the key's type
// decides which core routine runs.
std::unique_ptr<UnitCiphertext> core_encrypt(CKKSEngineCore& core, const UnitPlaintext& unit, const PublicKey& key) {
    return core.encrypt(unit, key);
}

std::unique_ptr<UnitCiphertext> core_encrypt(CKKSEngineCore& core, const UnitPlaintext& unit, const SecretKey& key) {
    return core.encrypt_with_secret_key(unit, key);
}

// A plaintext is encrypted from its coefficient form, one lane per unit.
template <class Key>
Ciphertext* encrypt_plaintext(CKKSEngine& engine, Plaintext* plaintext, Key* key, std::string_view name) {
    // All three checks come before the move, so a refused call does not shift any operand to the
    // device.
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), plaintext);
    engine.check_key_compatibility(frame.name(), key);
    engine.check_input_level_against_key(frame.name(), plaintext, key);
    engine.move_operands_to_device({plaintext, key});
    // The caller's plaintext may be in NTT form; the units are read from `source`, not from
    // `plaintext`, so that the core gets coefficients in either case.
    Plaintext* source = engine.leave_ntt_form(plaintext, true);
    auto encrypted = on_lanes<UnitCiphertext>(
        engine.core(), *source, [&](UnitPlaintext* unit) { return core_encrypt(engine.core(), *unit, *key); });
    // `encrypted` still owns the result while the frame finishes, so an exception here frees the
    // ciphertext. Ownership passes to the caller only on the next line.
    frame.finish();
    return encrypted.release();
}

// Values: the key is placed before the level check, the values are checked for the level and the
// ciphertext weighed against memory, then the values are encoded at the level and the plaintext
// encrypted, each a nested operation.
template <class Key, class Check, class Encode>
Ciphertext* encrypt_values(CKKSEngine& engine, Key* key, int level, int64_t count, std::string_view name, Check check,
                           Encode encode) {
    // `check` and `encode` are callables so that this function fixes when they run: the check
    // after the key and level are accepted, the encoding after everything has passed. An encoded
    // argument passed in directly would be computed before any check.
    OperationFrame frame(engine, name);
    engine.check_key_compatibility(frame.name(), key);
    engine.move_operands_to_device({key});
    engine.check_encryption_level(frame.name(), {key}, level);
    check(frame.name());
    // The 2 weighs a ciphertext at twice the plaintext weight that the encoder will check with its
    // 1, so a result that does not fit is refused before the encoding is done. Rescaled is false
    // because the encode forms used here pass no flags.
    engine.check_units_fit_memory(frame.name(), count, 2, engine.level_rows(level, false));
    const std::unique_ptr<Plaintext> plaintext(encode());
    // Overload resolution on the key type leads to the public-key or secret-key encrypt, which
    // opens and finishes its own frame and checks the plaintext against the key again. The
    // temporary plaintext is freed on return, also when encrypt throws.
    return engine.encrypt(plaintext.get(), key);
}

template <class Key>
UnitCiphertext* encrypt_one(CKKSEngine& engine, UnitPlaintext* plaintext, Key* key, std::string_view name) {
    // The same sequence as encrypt_plaintext, but for a single unit, so it calls the core directly
    // and spreads nothing over lanes.
    OperationFrame frame(engine, name);
    engine.check_requirements(frame.name(), plaintext);
    engine.check_key_compatibility(frame.name(), key);
    engine.check_input_level_against_key(frame.name(), plaintext, key);
    engine.move_operands_to_device({plaintext, key});
    // The coefficient form is used only within this expression; the unit passed in is not freed
    // here and remains the caller's.
    auto ciphertext = core_encrypt(engine.core(), *engine.leave_ntt_form(plaintext, true), *key);
    frame.finish();
    return ciphertext.release();
}

template <class T, class Key>
UnitCiphertext* encode_and_encrypt_one(CKKSEngine& engine, const std::vector<T>& values, Key* key, int level,
                                       std::string_view name) {
    // The length is checked first, as only one unit can be made: a vector longer than the slot
    // count is refused before the key is touched.
    OperationFrame frame(engine, name);
    engine.check_input_length(frame.name(), values);
    engine.check_key_compatibility(frame.name(), key);
    engine.move_operands_to_device({key});
    engine.check_encryption_level(frame.name(), {key}, level);
    engine.check_values(frame.name(), values, level, false);
    // Encoding is a nested operation with its own frame, while the encryption below runs in this
    // one. The unit belongs to this function and outlives frame.end().
    const std::unique_ptr<UnitPlaintext> plaintext(engine.encode_to_unit_plaintext(values, level));
    auto ciphertext = core_encrypt(engine.core(), *plaintext, *key);
    frame.end();
    return ciphertext.release();
}

// The returned callable holds references to the engine and the vector, so it must be run while
// both are alive. encrypt_values runs it before returning, within the caller's full expression.
template <class T>
auto vector_check(const CKKSEngine& engine, const std::vector<T>& values, int level) {
    return [&engine, &values, level](std::string_view name) { engine.check_values(name, values, level, false); };
}

// A negative count reads nothing here; the encoding refuses it.
template <class T>
auto buffer_check(const CKKSEngine& engine, const T* values, int count, int level) {
    // The pointer, count and level are copied into the callable, but the buffer behind the pointer
    // is not, so it must stay valid until the encoding has run.
    return [&engine, values, count, level](std::string_view name) {
        engine.check_values(name, values, count, level, false);
    };
}

}  // namespace

// ---- With a public key ----

Ciphertext* CKKSEngine::encrypt(const std::vector<double>& values, PublicKey* public_key, int level) {
    // std::ssize gives a signed length that fits the int64_t count parameter without a sign
    // conversion. The level appears in three places, the argument, the check and the encoding, and
    // has to be the same in each, or the values would be checked for one level and encoded at
    // another.
    return encrypt_values(*this, public_key, level, std::ssize(values), op_name::encrypt_double_vector,
                          vector_check(*this, values, level), [&] { return encode(values, level); });
}

Ciphertext* CKKSEngine::encrypt(const std::vector<std::complex<double>>& values, PublicKey* public_key, int level) {
    return encrypt_values(*this, public_key, level, std::ssize(values), op_name::encrypt_complex_double_vector,
                          vector_check(*this, values, level), [&] { return encode(values, level); });
}

// The count also goes in several times: widened to 64 bits for the memory check, and as int for
// the value check and the encoding. Here it precedes the level, while encrypt_values takes the
// level first.
Ciphertext* CKKSEngine::encrypt(const double* values, PublicKey* public_key, int count, int level) {
    return encrypt_values(*this, public_key, level, count, op_name::encrypt_double_buffer,
                          buffer_check(*this, values, count, level), [&] { return encode(values, count, level); });
}

Ciphertext* CKKSEngine::encrypt(const std::complex<double>* values, PublicKey* public_key, int count, int level) {
    return encrypt_values(*this, public_key, level, count, op_name::encrypt_complex_double_buffer,
                          buffer_check(*this, values, count, level), [&] { return encode(values, count, level); });
}

// Called directly for a ready plaintext, and also as the last step of the value forms above, by
// way of encrypt_values.
Ciphertext* CKKSEngine::encrypt(Plaintext* plaintext, PublicKey* public_key) {
    return encrypt_plaintext(*this, plaintext, public_key, op_name::encrypt_plaintext);
}

// ---- With the secret key ----

Ciphertext* CKKSEngine::encrypt(const std::vector<double>& values, SecretKey* secret_key, int level) {
    // Same path as the public-key form; the SecretKey type carries through encrypt_values to the
    // secret-key overload of encrypt and from there to core_encrypt.
    return encrypt_values(*this, secret_key, level, std::ssize(values), op_name::encrypt_double_vector_with_secret_key,
                          vector_check(*this, values, level), [&] { return encode(values, level); });
}

Ciphertext* CKKSEngine::encrypt(const std::vector<std::complex<double>>& values, SecretKey* secret_key, int level) {
    return encrypt_values(*this, secret_key, level, std::ssize(values),
                          op_name::encrypt_complex_double_vector_with_secret_key, vector_check(*this, values, level),
                          [&] { return encode(values, level); });
}

// Only the key type and the operation name differ from the public-key buffer form.
Ciphertext* CKKSEngine::encrypt(const double* values, SecretKey* secret_key, int count, int level) {
    return encrypt_values(*this, secret_key, level, count, op_name::encrypt_double_buffer_with_secret_key,
                          buffer_check(*this, values, count, level), [&] { return encode(values, count, level); });
}

Ciphertext* CKKSEngine::encrypt(const std::complex<double>* values, SecretKey* secret_key, int count, int level) {
    return encrypt_values(*this, secret_key, level, count, op_name::encrypt_complex_double_buffer_with_secret_key,
                          buffer_check(*this, values, count, level), [&] { return encode(values, count, level); });
}

// The end point of all value forms with a secret key, as encrypt_values calls it once the values
// are encoded.
Ciphertext* CKKSEngine::encrypt(Plaintext* plaintext, SecretKey* secret_key) {
    return encrypt_plaintext(*this, plaintext, secret_key, op_name::encrypt_plaintext_with_secret_key);
}

// ---- One unit ----

UnitCiphertext* CKKSEngine::encrypt_unit(UnitPlaintext* plaintext, PublicKey* public_key) {
    // The unit has its own level, so none is given; it is only compared with the key's.
    return encrypt_one(*this, plaintext, public_key, op_name::encrypt_unit_plaintext);
}

UnitCiphertext* CKKSEngine::encrypt_unit(UnitPlaintext* plaintext, SecretKey* secret_key) {
    return encrypt_one(*this, plaintext, secret_key, op_name::encrypt_unit_plaintext_with_secret_key);
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<double>& values, PublicKey* public_key) {
    // The default level is max_level() without regard to the key's level. The explicit form checks
    // the two against each other.
    return encode_to_unit_ciphertext(values, public_key, max_level());
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<double>& values, PublicKey* public_key,
                                                      int level) {
    // Goes straight to the one-unit path, so an oversized vector is refused instead of becoming
    // several units as in encrypt.
    return encode_and_encrypt_one(*this, values, public_key, level, op_name::encode_double_vector_to_unit_ciphertext);
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values,
                                                      PublicKey* public_key) {
    return encode_to_unit_ciphertext(values, public_key, max_level());
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values,
                                                      PublicKey* public_key, int level) {
    return encode_and_encrypt_one(*this, values, public_key, level,
                                  op_name::encode_complex_double_vector_to_unit_ciphertext);
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<double>& values, SecretKey* secret_key) {
    // Takes the same default as the public-key form, so switching the key type does not change the
    // level of the result.
    return encode_to_unit_ciphertext(values, secret_key, max_level());
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<double>& values, SecretKey* secret_key,
                                                      int level) {
    return encode_and_encrypt_one(*this, values, secret_key, level,
                                  op_name::encode_double_vector_to_unit_ciphertext_with_secret_key);
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values,
                                                      SecretKey* secret_key) {
    return encode_to_unit_ciphertext(values, secret_key, max_level());
}

UnitCiphertext* CKKSEngine::encode_to_unit_ciphertext(const std::vector<std::complex<double>>& values,
                                                      SecretKey* secret_key, int level) {
    // Values, key and level are handled exactly as in the public-key form; the template argument
    // deduced from `secret_key` makes core_encrypt call the secret-key routine.
    return encode_and_encrypt_one(*this, values, secret_key, level,
                                  op_name::encode_complex_double_vector_to_unit_ciphertext_with_secret_key);
}

}  // namespace ostrel::fhe
