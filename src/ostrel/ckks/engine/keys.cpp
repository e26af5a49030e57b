// Keys of a single party: secret keys (sampled or from given coefficients), the public key and the
// switching keys of relinearization, conjugation and rotation.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"

namespace ostrel::fhe {

namespace {

// Hamming weight of the sparse secret that the bootstrap keys switch through.
constexpr int32_t kSparseHammingWeight = 128;

// Given coefficients become residues of every modulus of the key's basis, special primes
// included, each taken as lying in (-q, q); and a secret of zeros would hide nothing.
void check_secret_coefficients(const CKKSEngine& engine, std::string_view name,
                               const std::vector<int64_t>& coefficients, int level) {
    const CKKSParameters& parameters = engine.parameters();
    const int32_t id = parameters.level_moduli_id(level);
    const uint64_t* moduli = engine.core().context().moduli(id, false);
    // Finding the smallest modulus first lets one comparison per coefficient cover them all. With
    // moduli 97 and 113, the values 96 and -96 pass, while 97 is refused because it would be zero
    // modulo 97.
    uint64_t smallest = moduli[0];
    for (int32_t i = 1; i < parameters.chain_count(id, true); ++i) smallest = std::min(smallest, moduli[i]);
    bool any_nonzero = false;
    for (const int64_t c : coefficients) {
        // The negation is done in unsigned arithmetic, since negating the lowest int64_t would
        // overflow. -5 becomes 5, and the lowest value becomes 2^63, which still compares
        // correctly.
        const uint64_t magnitude = c < 0 ? uint64_t{0} - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
        if (magnitude >= smallest)
            throw std::runtime_error(std::string(name) +
                                     ": the secret coefficients must lie strictly between -q and q for every "
                                     "modulus q of the key.");
        any_nonzero = any_nonzero || c != 0;
    }
    // An empty list also ends here, as the loop never sets the flag.
    if (!any_nonzero) throw std::runtime_error(std::string(name) + ": the secret must have a nonzero coefficient.");
}

}  // namespace

SecretKey* CKKSEngine::create_secret_key(int level) {
    OperationFrame frame(*this, op_name::create_secret_key);
    check_parameter_level(frame.name(), level);
    auto key = core().create_secret_key(level);
    // The frame ends while the key is still owned, so an exception at this point frees the key.
    // The other creators here keep the same order.
    frame.end();
    return key.release();
}

// Builds a key from the caller's coefficients. The level is checked before the coefficients
// because their bound comes from the moduli of that level.
SecretKey* CKKSEngine::create_secret_key(const std::vector<int64_t>& coefficients, int level) {
    OperationFrame frame(*this, op_name::create_custom_secret_key);
    check_input_length(frame.name(), coefficients);
    check_parameter_level(frame.name(), level);
    if (parameters().compact())
        throw std::runtime_error(std::string(frame.name()) + ": this engine does not support this operation yet.");
    // Checking the unpadded list is enough: the zeros added next can neither exceed a modulus nor
    // make a zero secret nonzero.
    check_secret_coefficients(*this, frame.name(), coefficients, level);
    // The core receives a bare pointer without a length, so the vector must hold a full
    // coeff_count() of entries. It also outlives frame.end(), which keeps the memory valid until
    // the operation is over.
    const std::vector<int64_t> padded = pad_vector(coefficients, static_cast<size_t>(parameters().coeff_count()));
    auto key = core().create_custom_secret_key(padded.data(), level);
    frame.end();
    return key.release();
}

// Samples a secret with 128 nonzero coefficients at the highest parameter level. It opens no
// operation frame, so it finishes the core's operation itself before giving up ownership.
SecretKey* CKKSEngine::create_sparse_secret_key() {
    auto key = core().create_sparse_secret_key(kSparseHammingWeight, parameters_max_level());
    core().finish_operation();
    return key.release();
}

// The secret key must reach the requested level, since the public key is built from it there; both
// checks run before the key is moved or read by the core.
PublicKey* CKKSEngine::create_public_key(SecretKey* secret_key, int level) {
    OperationFrame frame(*this, op_name::create_public_key);
    check_key_compatibility(frame.name(), secret_key);
    check_keys_reach_level(frame.name(), {secret_key}, level);
    move_operands_to_device({secret_key});
    auto key = core().create_public_key(*secret_key, level);
    frame.end();
    return key.release();
}

// ---- Switching keys ----

namespace {

// The checks and move shared by the single-party switching keys, then the core's key.
template <class Make>
auto make_switching_key(CKKSEngine& engine, std::string_view name, SecretKey* secret_key, int level, Make make) {
    // The callback runs after the checks and the move, so its use of the secret key relies on
    // both. It captures by reference, which is valid because it is called before this function
    // returns.
    OperationFrame frame(engine, name);
    engine.check_key_compatibility(frame.name(), secret_key);
    engine.check_keys_reach_level(frame.name(), {secret_key}, level);
    // A separate condition from the one above: that one compares the secret key with the level,
    // this one tests the level itself as a target for a switching key.
    engine.check_key_target_level(frame.name(), level);
    engine.move_operands_to_device({secret_key});
    auto key = make();
    frame.end();
    return key.release();
}

}  // namespace

ConjugationKey* CKKSEngine::create_conjugation_key(SecretKey* secret_key, int level) {
    return make_switching_key(*this, op_name::create_conjugation_key, secret_key, level,
                              [&] { return core().create_conjugation_key(*secret_key, level); });
}

RelinearizationKey* CKKSEngine::create_relinearization_key(SecretKey* secret_key, int level) {
    return make_switching_key(*this, op_name::create_relinearization_key, secret_key, level,
                              [&] { return core().create_relinearization_key(*secret_key, level); });
}

// Shorthand that passes true for use_slot_count when the rotation amount is normalized.
FixedRotationKey* CKKSEngine::create_fixed_rotation_key(SecretKey* secret_key, int delta, int level) {
    return create_fixed_rotation_key(secret_key, delta, level, true);
}

FixedRotationKey* CKKSEngine::create_fixed_rotation_key(SecretKey* secret_key, int delta, int level,
                                                        bool use_slot_count) {
    return make_switching_key(*this, op_name::create_fixed_rotation_key, secret_key, level, [&] {
        // The amount is normalized inside the callback, so this happens within the frame and after
        // the key and level checks, and the core receives the normalized amount, not the caller's.
        return core().create_fixed_rotation_key(*secret_key, level, normalize_delta(delta, use_slot_count));
    });
}

// Takes no rotation amount, unlike the fixed rotation key, but goes through the same checks, move
// and ownership handling.
RotationKey* CKKSEngine::create_rotation_key(SecretKey* secret_key, int level) {
    return make_switching_key(*this, op_name::create_rotation_key, secret_key, level,
                              [&] { return core().create_rotation_key(*secret_key, level); });
}

}  // namespace ostrel::fhe
