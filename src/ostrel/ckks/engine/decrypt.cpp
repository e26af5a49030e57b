// Decryption: with the secret key to plaintexts, values or buffers (two- and three-polynomial
// ciphertexts), and the joint decryption of multiparty ciphertexts from every party's share.
#include <complex>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/ckks/engine/text_units.h"

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;

// A two-polynomial unit is decrypted from coefficient form, a three-polynomial product from NTT
// form; `unit` is already in that form.
std::unique_ptr<UnitPlaintext> decrypt_in_form(CKKSEngineCore& core, const UnitCiphertext& unit, const SecretKey& key) {
    // Every count other than two takes the second branch, so the count has to be limited to two or
    // three beforehand, as check_decrypt does. With three polynomials the core must also account
    // for the term in the square of the secret, c0 + c1 s + c2 s^2.
    return unit.polynomial_count() == 2 ? core.decrypt(unit, key) : core.decrypt_unrelinearized(unit, key);
}

// Uses the same test on the polynomial count as decrypt_in_form, and the two must change together,
// or a unit would reach the core in the wrong form. The pointer returned may be the input itself
// or a temporary, so callers do not delete it.
template <class T>
T* into_decryption_form(CKKSEngine& engine, T* ciphertext) {
    return ciphertext->polynomial_count() == 2 ? engine.leave_ntt_form(ciphertext, true)
                                               : engine.enter_ntt_form(ciphertext, true);
}

// The shares are combined unit by unit with the ciphertext, so each must belong to a ciphertext
// of its shape: the same unit count, level and rescaled state (hence the same basis).
template <class C, class S>
void check_shares_match(const CKKSEngine& engine, std::string_view name, const C* ciphertext,
                        const std::vector<S*>& shares) {
    // Each share is compared with the ciphertext, not with its neighbours; shares that all match
    // it also match each other in these three properties.
    for (const S* share : shares)
        engine.check_pair_consistency(
            name, ciphertext, share,
            {InputRequirement::same_size, InputRequirement::same_level, InputRequirement::same_rescaled_state});
}

// The checks of decryption with the secret key, the same for a long and a one-unit ciphertext.
template <class C>
void check_decrypt(CKKSEngine& engine, std::string_view name, C* ciphertext, SecretKey* secret_key) {
    // Three polynomials are accepted so that a product can be decrypted without being relinearized
    // first. A multiparty ciphertext is turned away here because it takes the shares of its
    // parties, through the overload below.
    engine.check_requirements(name, ciphertext,
                              {InputRequirement::two_or_three_polynomials, InputRequirement::not_multiparty});
    engine.check_key_compatibility(name, secret_key);
    engine.check_input_level_against_key(name, ciphertext, secret_key);
    engine.move_operands_to_device({ciphertext, secret_key});
}

// The checks of the joint decryption from every party's share, likewise for both.
template <class C, class S>
void check_decrypt(CKKSEngine& engine, std::string_view name, C* ciphertext, const std::vector<S*>& shares) {
    // Unlike decryption with the secret key, this accepts two polynomials only, so a product has
    // to be relinearized before its joint decryption.
    engine.check_requirements(name, ciphertext,
                              {InputRequirement::two_polynomials, InputRequirement::multiparty_state});
    // The list as a whole is checked before check_shares_match reads the properties of its shares.
    engine.check_vector_compatibility(name, shares);
    engine.check_multiparty_support(name);
    check_shares_match(engine, name, ciphertext, shares);
    engine.move_operands_to_device({ciphertext});
    engine.move_operands_to_device(shares);
}

// The plaintext of a ciphertext, with the secret key or from the shares.
Plaintext* decrypt_with(CKKSEngine& engine, Ciphertext* ciphertext, SecretKey* secret_key) {
    // These overloads are chosen by the types of ciphertext and key, which lets decrypt_values be
    // written once for all four combinations. Each calls a full engine operation, with a frame and
    // checks of its own, and the caller owns the plaintext returned.
    return engine.decrypt_to_plaintext(ciphertext, secret_key);
}

Plaintext* decrypt_with(CKKSEngine& engine, Ciphertext* ciphertext, const std::vector<DecryptedShare*>& shares) {
    return engine.multiparty_decrypt_to_plaintext(ciphertext, shares);
}

UnitPlaintext* decrypt_with(CKKSEngine& engine, UnitCiphertext* ciphertext, SecretKey* secret_key) {
    return engine.decrypt_unit(ciphertext, secret_key);
}

UnitPlaintext* decrypt_with(CKKSEngine& engine, UnitCiphertext* ciphertext,
                            const std::vector<UnitDecryptedShare*>& shares) {
    return engine.multiparty_decrypt_unit(ciphertext, shares);
}

// As in the decoding code, the last argument is only a type tag that picks real or complex values.
std::vector<double> decode_values(CKKSEngine& engine, Plaintext* plaintext, double*) {
    return engine.decode(plaintext);
}

std::vector<Complex> decode_values(CKKSEngine& engine, Plaintext* plaintext, Complex*) {
    return engine.decode_complex(plaintext);
}

std::vector<double> decode_values(CKKSEngine& engine, UnitPlaintext* plaintext, double*) {
    return engine.decode_unit(plaintext);
}

std::vector<Complex> decode_values(CKKSEngine& engine, UnitPlaintext* plaintext, Complex*) {
    return engine.decode_unit_complex(plaintext);
}

// Decryption (with the secret key or from the shares) to T values; the plaintext is deleted
// after. A one-unit operation ends before the decoding.
template <class T, class C, class Key>
std::vector<T> decrypt_values(CKKSEngine& engine, C* ciphertext, const Key& key, std::string_view name) {
    OperationFrame frame(engine, name);
    // The same checks run again inside the nested decryption. Running them here first makes an
    // error carry the name of the operation the caller asked for and not that of the inner one.
    check_decrypt(engine, frame.name(), ciphertext, key);
    using Text = std::remove_pointer_t<decltype(decrypt_with(engine, ciphertext, key))>;
    // Text comes out as Plaintext or UnitPlaintext, after whichever overload fits. The unique_ptr
    // frees the decrypted data even if the decoding throws, and being declared after the frame, it
    // is destroyed before the frame is.
    const std::unique_ptr<Text> plaintext(decrypt_with(engine, ciphertext, key));
    // For a long ciphertext the frame instead stays open across the decoding and closes when the
    // function returns.
    if constexpr (std::is_same_v<C, UnitCiphertext>) frame.end();
    return decode_values(engine, plaintext.get(), static_cast<T*>(nullptr));
}

template <class T>
void decrypt_into(CKKSEngine& engine, Ciphertext* ciphertext, T* output, SecretKey* secret_key, std::string_view name) {
    OperationFrame frame(engine, name);
    // Asked for on its own first, so a multiparty ciphertext is refused for that reason before the
    // other checks can report something else.
    engine.check_requirements(frame.name(), ciphertext, {InputRequirement::not_multiparty});
    engine.check_decrypt_inputs(frame.name(), ciphertext, secret_key);
    const std::unique_ptr<Plaintext> plaintext(engine.decrypt_to_plaintext(ciphertext, secret_key));
    // The type of `output` picks real or complex decoding. The buffer must hold unit_count times
    // slot_count values, with the units one after another.
    engine.decode(plaintext.get(), output);
}

// The individual decryption's checks, in the order of both its forms.
template <class C>
void check_individual_decrypt(CKKSEngine& engine, std::string_view name, C* ciphertext, SecretKey* secret_key) {
    // The key here is that of one party, and the result is its share, which shows no message until
    // combined with those of the others. The polynomial and state requirements equal those of the
    // joint decryption, so a ciphertext refused there on these grounds is refused here already.
    engine.check_requirements(name, ciphertext,
                              {InputRequirement::two_polynomials, InputRequirement::multiparty_state});
    engine.check_key_compatibility(name, secret_key);
    engine.check_input_level_against_key(name, ciphertext, secret_key);
    engine.check_multiparty_support(name);
    engine.move_operands_to_device({ciphertext, secret_key});
}

}  // namespace

// ---- Checks ----

void CKKSEngine::check_decrypt_inputs(std::string_view name, Ciphertext* ciphertext, SecretKey* secret_key) {
    // Puts the checks within reach of code that has only the engine, such as decrypt_into. Besides
    // checking, it moves the ciphertext and the key to the device.
    check_decrypt(*this, name, ciphertext, secret_key);
}

void CKKSEngine::check_decrypt_inputs(std::string_view name, UnitCiphertext* ciphertext, SecretKey* secret_key) {
    check_decrypt(*this, name, ciphertext, secret_key);
}

// Passing a list of shares in place of a key selects the joint form of the checks, which also
// compares each share with the ciphertext.
void CKKSEngine::check_multiparty_decrypt_inputs(std::string_view name, Ciphertext* ciphertext,
                                                 const std::vector<DecryptedShare*>& shares) {
    check_decrypt(*this, name, ciphertext, shares);
}

void CKKSEngine::check_multiparty_decrypt_inputs(std::string_view name, UnitCiphertext* ciphertext,
                                                 const std::vector<UnitDecryptedShare*>& shares) {
    check_decrypt(*this, name, ciphertext, shares);
}

// ---- With the secret key ----

Plaintext* CKKSEngine::decrypt_to_plaintext(Ciphertext* ciphertext, SecretKey* secret_key) {
    OperationFrame frame(*this, op_name::decrypt_to_plaintext);
    check_decrypt_inputs(frame.name(), ciphertext, secret_key);
    // The form is changed for the whole ciphertext before the units are handed out, so the lambda
    // finds each of them as decrypt_in_form expects.
    Ciphertext* source = into_decryption_form(*this, ciphertext);
    auto decrypted = on_lanes<UnitPlaintext>(
        core(), *source, [&](UnitCiphertext* unit) { return decrypt_in_form(core(), *unit, *secret_key); });
    frame.finish();
    return decrypted.release();
}

// Decrypts to a temporary plaintext and decodes that, so the caller receives values alone and has
// no plaintext to delete.
std::vector<double> CKKSEngine::decrypt(Ciphertext* ciphertext, SecretKey* secret_key) {
    return decrypt_values<double>(*this, ciphertext, secret_key, op_name::decrypt_to_double_vector);
}

std::vector<std::complex<double>> CKKSEngine::decrypt_complex(Ciphertext* ciphertext, SecretKey* secret_key) {
    return decrypt_values<Complex>(*this, ciphertext, secret_key, op_name::decrypt_to_complex_double_vector);
}

// The values go straight to the caller's buffer and no vector is built; the intermediate plaintext
// is still made and freed.
void CKKSEngine::decrypt(Ciphertext* ciphertext, double* output, SecretKey* secret_key) {
    decrypt_into(*this, ciphertext, output, secret_key, op_name::decrypt_to_double_buffer);
}

void CKKSEngine::decrypt(Ciphertext* ciphertext, std::complex<double>* output, SecretKey* secret_key) {
    decrypt_into(*this, ciphertext, output, secret_key, op_name::decrypt_to_complex_double_buffer);
}

// ---- Joint decryption ----

DecryptedShare* CKKSEngine::individual_decrypt(Ciphertext* ciphertext, SecretKey* secret_key) {
    OperationFrame frame(*this, op_name::individual_decrypt);
    check_individual_decrypt(*this, frame.name(), ciphertext, secret_key);
    // The checks above admit two polynomials only, so coefficient form is the right one here
    // without the choice that into_decryption_form makes.
    Ciphertext* source = leave_ntt_form(ciphertext, true);
    // One unit share is made per ciphertext unit, in the same order. The joint decryption relies
    // on this when it pairs unit i of each share with unit i of the ciphertext.
    auto shares = on_lanes<UnitDecryptedShare>(
        core(), *source, [&](UnitCiphertext* unit) { return core().individual_decrypt(*unit, *secret_key); });
    frame.finish();
    return shares.release();
}

// The list must hold the share of every party, all made from this same ciphertext. The shares
// remain the caller's and are not deleted here.
Plaintext* CKKSEngine::multiparty_decrypt_to_plaintext(Ciphertext* ciphertext,
                                                       const std::vector<DecryptedShare*>& shares) {
    OperationFrame frame(*this, op_name::multiparty_decrypt_to_plaintext);
    // Copies the pointers, not the shares themselves.
    const std::vector<DecryptedShare*> listed(shares);
    check_multiparty_decrypt_inputs(frame.name(), ciphertext, listed);
    Ciphertext* source = leave_ntt_form(ciphertext, true);
    UnitList<UnitPlaintext> units;
    // One slot per party, allocated once and overwritten for each unit.
    std::vector<const UnitDecryptedShare*> unit_shares(listed.size());
    core().join_lanes();
    // Written as an explicit loop because each step needs the same index in several texts at once.
    // With 2 units and 3 parties the core is called twice, and the second call gets unit 1 of the
    // ciphertext with unit 1 of each of the 3 shares.
    for (int i = 0; i < source->unit_count(); ++i) {
        // Index i is valid in every share because the checks required the same unit count as the
        // ciphertext.
        for (size_t k = 0; k < listed.size(); ++k) unit_shares[k] = listed[k]->unit(i);
        units.add(core().multiparty_decrypt(*source->unit(i), unit_shares));
        core().next_lane();
    }
    frame.finish();
    // The units are gathered into one plaintext in the order they were added, and the caller takes
    // ownership.
    return units.gather().release();
}

// The same template as for the secret key: the vector of shares takes the key's place and steers
// the checks and the decryption to their joint overloads.
std::vector<double> CKKSEngine::multiparty_decrypt(Ciphertext* ciphertext, const std::vector<DecryptedShare*>& shares) {
    return decrypt_values<double>(*this, ciphertext, shares, op_name::multiparty_decrypt_to_double_vector);
}

std::vector<std::complex<double>> CKKSEngine::multiparty_decrypt_complex(Ciphertext* ciphertext,
                                                                         const std::vector<DecryptedShare*>& shares) {
    return decrypt_values<Complex>(*this, ciphertext, shares, op_name::multiparty_decrypt_to_complex_double_vector);
}

// ---- One unit ----

UnitPlaintext* CKKSEngine::decrypt_unit(UnitCiphertext* ciphertext, SecretKey* secret_key) {
    OperationFrame frame(*this, op_name::decrypt_unit_ciphertext_to_unit_plaintext);
    check_decrypt_inputs(frame.name(), ciphertext, secret_key);
    // One unit goes straight to the core, with no lane calls here; the choice of form and of core
    // routine is the same as for a long ciphertext.
    auto plaintext = decrypt_in_form(core(), *into_decryption_form(*this, ciphertext), *secret_key);
    frame.finish();
    return plaintext.release();
}

// The operation's frame ends once the unit is decrypted, and decode_unit then opens its own.
std::vector<double> CKKSEngine::decrypt_unit_to_values(UnitCiphertext* ciphertext, SecretKey* secret_key) {
    return decrypt_values<double>(*this, ciphertext, secret_key, op_name::decrypt_unit_ciphertext_to_double_vector);
}

std::vector<std::complex<double>> CKKSEngine::decrypt_unit_to_complex_values(UnitCiphertext* ciphertext,
                                                                             SecretKey* secret_key) {
    return decrypt_values<Complex>(*this, ciphertext, secret_key,
                                   op_name::decrypt_unit_ciphertext_to_complex_double_vector);
}

UnitDecryptedShare* CKKSEngine::individual_decrypt_unit(UnitCiphertext* ciphertext, SecretKey* secret_key) {
    OperationFrame frame(*this, op_name::individual_decrypt_unit);
    check_individual_decrypt(*this, frame.name(), ciphertext, secret_key);
    // Makes the same share as one step of individual_decrypt, for a ciphertext of a single unit.
    auto share = core().individual_decrypt(*leave_ntt_form(ciphertext, true), *secret_key);
    frame.finish();
    return share.release();
}

UnitPlaintext* CKKSEngine::multiparty_decrypt_unit(UnitCiphertext* ciphertext,
                                                   const std::vector<UnitDecryptedShare*>& shares) {
    OperationFrame frame(*this, op_name::multiparty_decrypt_unit_ciphertext_to_unit_plaintext);
    check_multiparty_decrypt_inputs(frame.name(), ciphertext, shares);
    // A vector of pointers does not convert to a vector of pointers to const, so the core's
    // argument is built by copying the pointers. The shares themselves are not copied.
    const std::vector<const UnitDecryptedShare*> unit_shares(shares.begin(), shares.end());
    auto plaintext = core().multiparty_decrypt(*leave_ntt_form(ciphertext, true), unit_shares);
    frame.finish();
    return plaintext.release();
}

// Takes the same unit shares as multiparty_decrypt_unit and frees the intermediate plaintext
// itself.
std::vector<double> CKKSEngine::multiparty_decrypt_unit_to_values(UnitCiphertext* ciphertext,
                                                                  const std::vector<UnitDecryptedShare*>& shares) {
    return decrypt_values<double>(*this, ciphertext, shares,
                                  op_name::multiparty_decrypt_unit_ciphertext_to_double_vector);
}

std::vector<std::complex<double>> CKKSEngine::multiparty_decrypt_unit_to_complex_values(
    UnitCiphertext* ciphertext, const std::vector<UnitDecryptedShare*>& shares) {
    return decrypt_values<Complex>(*this, ciphertext, shares,
                                   op_name::multiparty_decrypt_unit_ciphertext_to_complex_double_vector);
}

}  // namespace ostrel::fhe
