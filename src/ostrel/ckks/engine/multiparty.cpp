// Multiparty keys: the shared random part and the parties' shares of the common public key, each
// party's individual switching keys, and their combination into the common keys.
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

// Needs no secret key. All parties must build their shares from the same A, because
// create_multiparty_public_key accepts only one A for the whole list of shares.
PublicKeyA* CKKSEngine::create_public_key_a(int level) {
    OperationFrame frame(*this, op_name::create_public_key_a);
    check_multiparty_support(frame.name());
    check_parameter_level(frame.name(), level);
    auto key = core().create_public_key_a(level);
    // The key stays in its owning pointer until the frame has ended, so it is freed if ending the
    // frame throws. The other functions here keep the same order.
    frame.end();
    return key.release();
}

// Makes one party's share from its own secret key and the shared A. Only this share, not the
// secret key, is an input of the later combination.
PublicKeyB* CKKSEngine::create_public_key_b(SecretKey* secret_key, PublicKeyA* public_key_a, int level) {
    OperationFrame frame(*this, op_name::create_public_key_b);
    check_key_compatibility(frame.name(), secret_key);
    check_key_compatibility(frame.name(), public_key_a);
    check_multiparty_support(frame.name());
    // Both inputs must reach the requested level, since the share is built from the two of them at
    // that level.
    check_keys_reach_level(frame.name(), {secret_key, public_key_a}, level);
    move_operands_to_device({secret_key, public_key_a});
    auto key = core().create_public_key_b(*secret_key, *public_key_a, level);
    frame.end();
    return key.release();
}

// Combines the shares with the A they were made from. No secret key is needed, so whoever holds
// the shares can do this.
PublicKey* CKKSEngine::create_multiparty_public_key(const std::vector<PublicKeyB*>& public_key_bs,
                                                    PublicKeyA* public_key_a, int level) {
    OperationFrame frame(*this, op_name::create_multiparty_public_key);
    check_vector_compatibility(frame.name(), public_key_bs);
    check_key_compatibility(frame.name(), public_key_a);
    check_multiparty_support(frame.name());
    check_keys_reach_level(frame.name(), public_key_bs, level);
    check_keys_reach_level(frame.name(), {public_key_a}, level);
    move_operands_to_device(public_key_bs);
    move_operands_to_device({public_key_a});
    // A vector of PublicKeyB* does not convert to a vector of const PublicKeyB*, so the pointers
    // are copied into a new one. The shares themselves are not copied and remain the caller's.
    const std::vector<const PublicKeyB*> shares(public_key_bs.begin(), public_key_bs.end());
    auto key = core().create_multiparty_public_key(shares, *public_key_a, level);
    frame.end();
    return key.release();
}

// ---- Individual keys ----

namespace {

// One party's key from its secret and the common public key. The fixed rotation key tests the
// secret key's compatibility first, the others the public key's.
template <class Make>
auto make_individual_key(CKKSEngine& engine, std::string_view name, SecretKey* secret_key, PublicKey* public_key,
                         int level, bool secret_key_first, Make make) {
    OperationFrame frame(engine, name);
    // The order matters only when both keys are incompatible: it decides which of the two the
    // caller is told about.
    if (secret_key_first) {
        engine.check_key_compatibility(frame.name(), secret_key);
        engine.check_key_compatibility(frame.name(), public_key);
    } else {
        engine.check_key_compatibility(frame.name(), public_key);
        engine.check_key_compatibility(frame.name(), secret_key);
    }
    engine.check_multiparty_support(frame.name());
    // The first check is about the keys, that they reach the level; the second is about the level
    // itself as the target of a new key.
    engine.check_keys_reach_level(frame.name(), {secret_key, public_key}, level);
    engine.check_key_target_level(frame.name(), level);
    engine.move_operands_to_device({secret_key, public_key});
    // The core's work is wrapped in a callable so that it starts only after the checks have passed
    // and both keys have been moved to the device.
    auto key = make();
    frame.end();
    return key.release();
}

// ---- Combination ----

// The parties' keys are summed digit by digit, which needs every key on the same digits: keys of
// one level. `noun` is the kind of the listed keys ("relinearization key").
template <class Key, class LevelsOf>
void check_same_levels(std::string_view name, const std::vector<Key*>& keys, std::string_view noun,
                       LevelsOf levels_of) {
    // The first level of the first key is the reference for all the others. Keys at levels 7, 7
    // and 5 are refused at the third, and a rotation key whose own fixed keys differ in level is
    // refused in the same way.
    const int first = levels_of(*keys.front()).front();
    for (const Key* key : keys)
        for (int level : levels_of(*key))
            if (level != first)
                throw std::runtime_error(std::string(name) + ": the level of the input " + std::string(noun) +
                                         "s does not match.");
}

// These overloads give each kind of key the same shape, a list of levels, so that one check serves
// them all. The first three kinds hold a single switching key and return one entry.
std::vector<int> levels_of(const RelinearizationKey& key) { return {key.key()->level()}; }
std::vector<int> levels_of(const ConjugationKey& key) { return {key.key()->level()}; }
std::vector<int> levels_of(const FixedRotationKey& key) { return {key.key()->level()}; }
// A rotation key is a set of fixed rotation keys, each with its own level, so it returns one entry
// for each of them.
std::vector<int> levels_of(const RotationKey& key) {
    std::vector<int> levels;
    for (const FixedRotationKey* fixed : key.fixed_keys()) levels.push_back(fixed->key()->level());
    return levels;
}

// The common rotation key combines the parties' keys of the amounts 1, 2, 4, ... below the slot
// count, in that order; a listed key without them is refused rather than read past its end.
void check_rotation_key_amounts(const CKKSEngine& engine, std::string_view name,
                                const std::vector<RotationKey*>& keys) {
    const auto count = static_cast<int32_t>(keys.size());
    for (int32_t k = 0; k < count; ++k) {
        // Each party's key is examined separately, so the error can say which one in the list is
        // malformed.
        const std::vector<FixedRotationKey*>& fixed = keys[k]->fixed_keys();
        size_t i = 0;
        bool complete = true;
        // With 8 slots the expected amounts are 1, 2 and 4, at positions 0, 1 and 2. The size is
        // tested before fixed[i] is read, and once complete is false the && stops any further
        // read, so a short list ends in the error below. The same amounts in another order are
        // refused too.
        for (int delta = 1; delta < engine.slot_count(); delta *= 2, ++i)
            complete = complete && i < fixed.size() && fixed[i]->delta() == delta;
        if (!complete)
            throw std::runtime_error(with_ordinal(std::string(name) + ": the", count, k) +
                                     " input rotation key is malformed.");
    }
}

// The checks and move shared by the combinations, then the core's key of the listed keys.
template <class Key, class Make>
auto combine_keys(CKKSEngine& engine, std::string_view name, const std::vector<Key*>& keys, int level,
                  std::string_view noun, Make make) {
    OperationFrame frame(engine, name);
    // Fixed rotation keys must also agree on their amount, since keys that rotate by different
    // amounts cannot be summed into one. The other kinds have no single amount to compare.
    if constexpr (std::is_same_v<Key, FixedRotationKey>)
        engine.check_vector_compatibility(frame.name(), keys, {InputRequirement::same_delta});
    else
        engine.check_vector_compatibility(frame.name(), keys);
    engine.check_multiparty_support(frame.name());
    engine.check_keys_reach_level(frame.name(), keys, level);
    engine.check_key_target_level(frame.name(), level);
    // This has to come before the target check below, which looks at one level of the first key
    // and stands for the whole list only once all levels are known to be equal. Keys all at level
    // 5 pass for target 5 and are refused for target 4, although they reach it. The lambda is
    // needed because an overloaded name cannot be passed as a template argument.
    check_same_levels(frame.name(), keys, noun, [](const Key& key) { return levels_of(key); });
    // The digits of a key depend on its level, so parties' keys of a higher level cannot be summed
    // digit by digit into a key of a lower level: refuse instead of building a wrong key.
    if (levels_of(*keys.front()).front() != level)
        throw std::runtime_error(std::string(frame.name()) + ": the level of the input " + std::string(noun) +
                                 "s does not match the target level.");
    // The amounts are checked before the move and the combination, so a malformed key is refused
    // before any device work. The other kinds have no list of fixed keys, and for them this line
    // is not compiled.
    if constexpr (std::is_same_v<Key, RotationKey>) check_rotation_key_amounts(engine, frame.name(), keys);
    engine.move_operands_to_device(keys);
    // Only the pointers are copied, to add const. The listed keys still belong to the caller after
    // the combination.
    const std::vector<const Key*> listed(keys.begin(), keys.end());
    auto key = make(listed);
    frame.end();
    return key.release();
}

}  // namespace

// The false here and in two of its siblings has the public key checked for compatibility before
// the secret key.
ConjugationKey* CKKSEngine::create_individual_conjugation_key(SecretKey* secret_key, PublicKey* public_key, int level) {
    return make_individual_key(
        *this, op_name::create_individual_conjugation_key, secret_key, public_key, level, false,
        [&] { return core().create_individual_conjugation_key(*secret_key, *public_key, level); });
}

RelinearizationKey* CKKSEngine::create_individual_relinearization_key(SecretKey* secret_key, PublicKey* public_key,
                                                                      int level) {
    return make_individual_key(
        *this, op_name::create_individual_relinearization_key, secret_key, public_key, level, false,
        [&] { return core().create_individual_relinearization_key(*secret_key, *public_key, level); });
}

FixedRotationKey* CKKSEngine::create_individual_fixed_rotation_key(SecretKey* secret_key, PublicKey* public_key,
                                                                   int delta, int level) {
    return make_individual_key(*this, op_name::create_individual_fixed_rotation_key, secret_key, public_key, level,
                               true, [&] {
                                   // The amount is normalized inside the lambda, hence only after
                                   // the key and level checks have passed.
                                   return core().create_individual_fixed_rotation_key(*secret_key, *public_key, level,
                                                                                      normalize_delta(delta, true));
                               });
}

// Makes the kind of key that create_multiparty_rotation_key accepts from each party, provided it
// holds the amounts 1, 2, 4 and so on below the slot count, in that order.
RotationKey* CKKSEngine::create_individual_rotation_key(SecretKey* secret_key, PublicKey* public_key, int level) {
    return make_individual_key(*this, op_name::create_individual_rotation_key, secret_key, public_key, level, false,
                               [&] { return core().create_individual_rotation_key(*secret_key, *public_key, level); });
}

// The kind of key is passed in the singular because the error messages append the "s" themselves.
ConjugationKey* CKKSEngine::create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys, int level) {
    return combine_keys(*this, op_name::create_multiparty_conjugation_key, keys, level, "conjugation key",
                        [&](const auto& listed) { return core().create_multiparty_conjugation_key(listed, level); });
}

RelinearizationKey* CKKSEngine::create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>& keys,
                                                                      int level) {
    return combine_keys(
        *this, op_name::create_multiparty_relinearization_key, keys, level, "relinearization key",
        [&](const auto& listed) { return core().create_multiparty_relinearization_key(listed, level); });
}

// The parties must have made their keys for the same amount as well as at the same level, and that
// level must be the one asked for here.
FixedRotationKey* CKKSEngine::create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys,
                                                                   int level) {
    return combine_keys(*this, op_name::create_multiparty_fixed_rotation_key, keys, level, "fixed rotation key",
                        [&](const auto& listed) { return core().create_multiparty_fixed_rotation_key(listed, level); });
}

// The strictest of the combinations: besides equal levels across all fixed keys of all parties,
// each listed key must hold the full sequence of power-of-two amounts.
RotationKey* CKKSEngine::create_multiparty_rotation_key(const std::vector<RotationKey*>& keys, int level) {
    return combine_keys(*this, op_name::create_multiparty_rotation_key, keys, level, "rotation key",
                        [&](const auto& listed) { return core().create_multiparty_rotation_key(listed, level); });
}

}  // namespace ostrel::fhe
