// Capability, key, level, size and stage-count checks.
#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ostrel/ckks/engine/input_check.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

// Tests an operation's inputs before it runs and throws std::runtime_error on the first rule
// broken, with a message made of the caller's `name` and a sentence. Keys and shares are tested
// for compatibility with the engine and then for structure; levels are compared with the engine's
// limits or with a key's level; lengths and stage counts are compared with the slot count. The
// checks read parameters_ and the level limits and change nothing, so their order matters only for
// which message a caller sees. Code after a call to fail relies on it not returning.
void fail(std::string_view name, std::string_view sentence) {
    std::string message(name);
    message += sentence;
    throw std::runtime_error(message);
}

namespace {

// These tails open with ": " because fail appends them to the operation's name with nothing in
// between.
constexpr const char* kUnreachableTarget = ": the target level cannot be reached with the current engine parameters.";
constexpr const char* kUnreachableByKeys = ": the target level cannot be reached with the provided keys.";
constexpr const char* kTooShort = ": the given input is too short to be processed.";
constexpr const char* kTooLong = ": the given input is too long to be processed.";
constexpr const char* kMultipartyMismatch = ": the multiparty state of the inputs does not match.";

bool is_preset(SchemePreset preset, std::initializer_list<int> values) {
    for (int v : values)
        if (static_cast<int>(preset) == v) return true;
    return false;
}

// Stage-count ranges by log slot count - 1.
constexpr std::array<int, 14> kLargeMin{3, 3, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3};
constexpr std::array<int, 14> kLargeMax{5, 5, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
// The first two entries refuse log slot counts 1 and 2 for the large size whatever stage count is
// asked for, so their 3 .. 5 range above never takes effect.
constexpr std::array<bool, 14> kLargeRefused{true,  true,  false, false, false, false, false,
                                             false, false, false, false, false, false, false};
// The medium tables stop at log slot count 12 and have no refusals. At 9, index 8 allows 2 or 3
// stages, and at 12, index 11 allows 3 or 4.
constexpr std::array<int, 12> kMediumMin{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3};
constexpr std::array<int, 12> kMediumMax{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};

}  // namespace

// --- Capabilities ----------------------------------------------------------------------------

void EngineChecks::check_bootstrap_support(std::string_view name, bool allow_7_23, bool allow_21_24,
                                           bool allow_22_27_28) const {
    const SchemePreset preset = parameters_.scheme_preset();
    // Tested first, so an engine without bootstrapping gets the message about bootstrapping and
    // not the narrower one about this operation.
    if (!parameters_.bootstrap()) fail(name, ": this engine does not support the bootstrap operation.");
    // Each flag lifts only its own refusal: preset 21 fails without allow_21_24 whatever the other
    // two say. The third flag goes by deferred_rescale() and not by preset numbers, despite its
    // name.
    if ((!allow_7_23 && is_preset(preset, {7, 23})) || (!allow_21_24 && is_preset(preset, {21, 24})) ||
        (!allow_22_27_28 && parameters_.deferred_rescale()))
        fail(name, ": this engine does not support this operation.");
}

void EngineChecks::check_multiparty_support(std::string_view name) const {
    if (!parameters_.multiparty()) fail(name, ": this engine does not support multiparty operations.");
}

void EngineChecks::check_light_support(std::string_view name) const {
    // Light texts hold coefficients times the scale in one signed 64-bit row.
    if (parameters_.scale_bit_length() > 64) fail(name, ": this engine does not support this operation.");
}

// --- Keys ------------------------------------------------------------------------------------

namespace {

// Compatibility, then structure, of one key part; `noun` completes "the input <noun> ...".
void check_key_part(const EngineChecks& checks, std::string_view name, const Data& part, std::string_view noun) {
    // A part that fails both tests is reported as incompatible, since fail leaves the function
    // before the structure is looked at.
    if (!checks.is_compatible(part))
        fail(name, std::string(": the input ") + std::string(noun) + " is not compatible with this engine.");
    if (!checks.is_well_formed(part)) fail(name, std::string(": the input ") + std::string(noun) + " is malformed.");
}

}  // namespace

// Here and in the overloads below the key is dereferenced at once, so callers must pass a non-null
// pointer.
void EngineChecks::check_key_compatibility(std::string_view name, const SecretKey* key) const {
    check_key_part(*this, name, *key, "secret key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const PublicKey* key) const {
    check_key_part(*this, name, *key, "public key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const PublicKeyA* key) const {
    check_key_part(*this, name, *key, "public key a");
}

// This key and the conjugation and relinearization keys wrap a switching key; the tests run on
// what key() returns, not on the wrapper.
void EngineChecks::check_key_compatibility(std::string_view name, const FixedRotationKey* key) const {
    check_key_part(*this, name, *key->key(), "fixed rotation key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const ConjugationKey* key) const {
    check_key_part(*this, name, *key->key(), "conjugation key");
}

void EngineChecks::check_key_compatibility(std::string_view name, const RelinearizationKey* key) const {
    check_key_part(*this, name, *key->key(), "relinearization key");
}

// Every fixed key inside must pass, and the message does not tell which one failed. A rotation key
// that holds none passes.
void EngineChecks::check_key_compatibility(std::string_view name, const RotationKey* key) const {
    for (const FixedRotationKey* fixed : key->fixed_keys()) check_key_part(*this, name, *fixed->key(), "rotation key");
}

// Compatibility comes first, so the level of a key made for other parameters is never compared. A
// key at exactly `level` is high enough; the next two overloads follow the same order.
void EngineChecks::check_key_level(std::string_view name, const ConjugationKey* key, int level) const {
    check_key_compatibility(name, key);
    if (key->level() < level) fail(name, ": the level of the input conjugation key is too low.");
}

void EngineChecks::check_key_level(std::string_view name, const RelinearizationKey* key, int level) const {
    check_key_compatibility(name, key);
    if (key->level() < level) fail(name, ": the level of the input relinearization key is too low.");
}

// The level compared is the one the rotation key reports as a whole, while compatibility is tested
// on each fixed key in it.
void EngineChecks::check_key_level(std::string_view name, const RotationKey* key, int level) const {
    check_key_compatibility(name, key);
    if (key->level() < level) fail(name, ": the level of the input rotation key is too low.");
}

// --- Vectors of keys and shares ----------------------------------------------------------------

namespace {

// These overloads give check_simple_elements the Data to test: some element types are Data
// themselves, others wrap a switching key. A new element type for that helper needs its own
// overload here.
const Data& part_of(const PublicKeyB* key) { return *key; }
const Data& part_of(const SecretKey* key) { return *key; }
const Data& part_of(const RelinearizationKey* key) { return *key->key(); }
const Data& part_of(const ConjugationKey* key) { return *key->key(); }
const Data& part_of(const UnitDecryptedShare* share) { return *share; }

// Empty test first, then each element completely before the next. `each_part` calls its
// argument with every part of one element that must pass.
template <class T, class EachPart>
void check_elements(const EngineChecks& checks, std::string_view name, const std::vector<T*>& elements,
                    std::string_view noun, EachPart each_part) {
    if (elements.empty()) fail(name, std::string(": the input ") + std::string(noun) + " vector is empty.");
    const auto count = static_cast<int32_t>(elements.size());
    for (int32_t i = 0; i < count; ++i) {
        // Throws directly instead of through fail, because the operation's name has to go through
        // with_ordinal together with the count and index, so that the message can tell which
        // element failed.
        auto element_fail = [&](std::string_view tail) {
            const std::string head = with_ordinal(std::string(name) + ": the", count, i);
            throw std::runtime_error(head + " input " + std::string(noun) + std::string(tail));
        };
        // The caller's each_part decides what belongs to one element and calls the test once per
        // part, so a plain key and a rotation key with many parts share this loop. Both tests
        // finish on one part before the next begins.
        each_part(elements[i], [&](const auto& part) {
            if (!checks.is_compatible(part)) element_fail(" is not compatible with this engine.");
            if (!checks.is_well_formed(part)) element_fail(" is malformed.");
        });
    }
}

template <class T>
void check_simple_elements(const EngineChecks& checks, std::string_view name, const std::vector<T*>& elements,
                           std::string_view noun) {
    // Adapter for elements with a single part: the test runs once, on what part_of returns.
    check_elements(checks, name, elements, noun, [](const T* element, auto&& test) { test(part_of(element)); });
}

}  // namespace

void EngineChecks::check_vector_compatibility(std::string_view name, const std::vector<DecryptedShare*>& shares) const {
    // A DecryptedShare is tested as a TextInterface and so bypasses part_of; a UnitDecryptedShare
    // goes through it as Data. Both use the same noun in messages.
    check_elements(*this, name, shares, "decrypted share",
                   [](const DecryptedShare* share, auto&& test) { test(static_cast<const TextInterface&>(*share)); });
}

void EngineChecks::check_vector_compatibility(std::string_view name,
                                              const std::vector<UnitDecryptedShare*>& shares) const {
    check_simple_elements(*this, name, shares, "decrypted share");
}

void EngineChecks::check_vector_compatibility(std::string_view name, const std::vector<PublicKeyB*>& keys) const {
    check_simple_elements(*this, name, keys, "public key b");
}

void EngineChecks::check_vector_compatibility(std::string_view name,
                                              const std::vector<RelinearizationKey*>& keys) const {
    check_simple_elements(*this, name, keys, "relinearization key");
}

void EngineChecks::check_vector_compatibility(std::string_view name, const std::vector<ConjugationKey*>& keys) const {
    check_simple_elements(*this, name, keys, "conjugation key");
}

void EngineChecks::check_vector_compatibility(std::string_view name, const std::vector<RotationKey*>& keys) const {
    // The position in a message counts rotation keys in the list, not the fixed keys inside one.
    check_elements(*this, name, keys, "rotation key", [](const RotationKey* key, auto&& test) {
        for (const FixedRotationKey* fixed : key->fixed_keys()) test(*fixed->key());
    });
}

void EngineChecks::check_vector_compatibility(std::string_view name, const std::vector<SecretKey*>& keys) const {
    check_simple_elements(*this, name, keys, "secret key");
}

// `codes` adds requirements between the keys of the list on top of the tests on each one. An empty
// list of codes leaves only the compatibility and structure tests.
void EngineChecks::check_vector_compatibility(std::string_view name, const std::vector<FixedRotationKey*>& keys,
                                              std::initializer_list<InputRequirement> codes) const {
    check_elements(*this, name, keys, "fixed rotation key", [&](const FixedRotationKey* key, auto&& test) {
        test(*key->key());
        for (InputRequirement code : codes) {
            // keys[0] exists, because an empty list has already failed, and it passed its own
            // tests before a later key is compared with it. The message carries no position, as
            // the mismatch concerns two keys.
            if (code == InputRequirement::same_delta && key->delta() != keys[0]->delta())
                fail(name, ": the delta of the input fixed rotation keys does not match.");
        }
    });
}

// --- Levels against keys -----------------------------------------------------------------------

bool EngineChecks::key_covers_level(const DataInterface& input, const Data& key, bool allow_one_above) const {
    // Both levels are looked up from the moduli ids through the same parameters, so a text and a
    // key are compared on one scale.
    const int input_level = parameters_.level_of_moduli_id(input.moduli_id(), false);
    const int key_level = parameters_.level_of_moduli_id(key.moduli_id(), false);
    // With the key at level 5, inputs up to 5 pass here. An input at 6 passes below only for a
    // switching key, and then only with allow_one_above or at moduli id 0 of a one_more_level
    // preset; an input at 7 fails in any case.
    if (input_level <= key_level) return true;
    // One level above the keys: the top basis of a one_more_level preset, or where allowed.
    return key.type() == DataType::KeySwitchingKey && input_level == key_level + 1 &&
           ((parameters_.one_more_level() && input.moduli_id() == 0) || allow_one_above);
}

namespace {

// type_name() puts the kind of text into the message, so one helper serves whole and unit texts.
void fail_level(std::string_view name, const TextInterface* input, std::string_view tail) {
    fail(name, std::string(": the level of the input ") + input->type_name() + std::string(tail));
}

void check_multiparty(std::string_view name, const TextInterface* input, const Data& key) {
    // The states must be equal, so a multiparty key with an ordinary text is refused just like the
    // reverse.
    if (is_multiparty(input->flags()) != is_multiparty(key.flags())) fail(name, kMultipartyMismatch);
}

// Every switching key of a key covers the input's level and shares its multiparty state; `which()`
// names the key in the message.
template <class Key, class Which>
void check_switching_keys(const EngineChecks& checks, std::string_view name, const TextInterface* input,
                          const Key& key, Which which) {
    // The level is tested before the multiparty state, so a key that fails both is reported for
    // its level. `which` is called only on failure, which saves building the key's description for
    // inputs that pass.
    auto check = [&](const Data& switching) {
        if (!checks.key_covers_level(*input, switching, false))
            fail_level(name, input, " is greater than that of " + which() + ".");
        check_multiparty(name, input, switching);
    };
    // The branch is picked at compile time, because the two kinds of key are reached through
    // different members and only the one that fits the type has to compile.
    if constexpr (std::is_same_v<Key, RotationKey>) {
        for (const FixedRotationKey* fixed : key.fixed_keys()) check(*fixed->key());
    } else {
        check(*key.key());
    }
}

// The same for every key of a list, which the message counts.
template <class Key>
void check_key_list(const EngineChecks& checks, std::string_view name, const TextInterface* input,
                    const std::vector<Key*>& keys, std::string_view noun) {
    // Without this test an empty list would pass, since the loop below would have nothing to
    // refuse.
    if (keys.empty()) fail(name, ": the input " + std::string(noun) + " vector is empty.");
    const auto count = static_cast<int32_t>(keys.size());
    // Keys are tested in list order and the first failure ends the loop, so the message names the
    // earliest key that does not fit.
    for (int32_t i = 0; i < count; ++i)
        check_switching_keys(checks, name, input, *keys[i],
                             [&] { return with_ordinal("the", count, i) + " input " + std::string(noun); });
}

}  // namespace

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const SecretKey* key) const {
    // Only the level is compared for a secret key; the multiparty flags play no part here, nor in
    // the public key overload below.
    if (!key_covers_level(*input, *key, false))
        fail_level(name, input, " is greater than that of the input secret key.");
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const PublicKey* key) const {
    if (!key_covers_level(*input, *key, false))
        fail_level(name, input, " is greater than that of the input public key.");
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const RelinearizationKey* key, bool allow_one_above) const {
    const KeySwitchingKey& switching = *key->key();
    // allow_one_above is not handed to key_covers_level but tested on the level() values: with it,
    // a text at 8 passes against a key at 7. Even without it, key_covers_level may still accept
    // one level above for the top basis of a one_more_level preset.
    const bool covered =
        key_covers_level(*input, switching, false) || (allow_one_above && input->level() - 1 == switching.level());
    if (!covered) fail_level(name, input, " is greater than that of the input relinearization key.");
    // Applies to texts accepted one level above the key as well: the allowance concerns levels
    // only.
    check_multiparty(name, input, switching);
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const FixedRotationKey* key) const {
    check_switching_keys(*this, name, input, *key, [] { return std::string("the input fixed rotation key"); });
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const std::vector<FixedRotationKey*>& keys) const {
    check_key_list(*this, name, input, keys, "fixed rotation key");
}

// Every fixed key in the rotation key must cover the input, not just those that a particular
// rotation would use.
void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const RotationKey* key) const {
    check_switching_keys(*this, name, input, *key, [] { return std::string("the input rotation key"); });
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const ConjugationKey* key) const {
    check_switching_keys(*this, name, input, *key, [] { return std::string("the input conjugation key"); });
}

void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const std::vector<ConjugationKey*>& keys) const {
    check_key_list(*this, name, input, keys, "conjugation key");
}

// Two loops are nested here: over the list, and over the fixed keys inside each rotation key. The
// message counts only the outer one.
void EngineChecks::check_input_level_against_key(std::string_view name, const TextInterface* input,
                                                 const std::vector<RotationKey*>& keys) const {
    check_key_list(*this, name, input, keys, "rotation key");
}

// --- Target levels -----------------------------------------------------------------------------

void EngineChecks::check_parameter_level(std::string_view name, int level) const {
    // Both ends are included. The ceiling is parameters_max_level(), while check_target_level
    // below stops at user_max_level(), so the two are not interchangeable.
    if (level < 0 || level > parameters_max_level()) fail(name, kUnreachableTarget);
}

void EngineChecks::check_target_level(std::string_view name, int level, int minimum) const {
    // `minimum` is the lowest level accepted, itself included; it lets callers decide whether
    // level 0 is a valid target.
    if (level < minimum || level > user_max_level()) fail(name, kUnreachableTarget);
}

// Without an explicit minimum, level 0 is refused. check_encryption_level passes 0 to accept it.
void EngineChecks::check_target_level(std::string_view name, int level) const { check_target_level(name, level, 1); }

void EngineChecks::check_key_target_level(std::string_view name, int level) const {
    // Targets for keys have their own ceiling, key_level(), and may be 0.
    if (level < 0 || level > key_level()) fail(name, kUnreachableTarget);
}

namespace {

// level_of reads the level from a key, so one loop serves key types that share no interface here.
// An empty list passes, because it holds no key that falls short.
template <class T, class LevelOf>
void check_levels_reach(std::string_view name, const std::vector<T*>& keys, int level, LevelOf level_of) {
    for (const T* key : keys)
        if (level_of(*key) < level) fail(name, kUnreachableByKeys);
}

}  // namespace

void EngineChecks::check_keys_reach_level(std::string_view name, std::span<const Data* const> keys, int level) const {
    // The engine's range comes first: a level outside it is reported as out of reach for the
    // parameters even when the keys are too low as well.
    check_parameter_level(name, level);
    for (const Data* key : keys)
        if (key->level() < level) fail(name, kUnreachableByKeys);
}

void EngineChecks::check_keys_reach_level(std::string_view name, std::initializer_list<const Data*> keys,
                                          int level) const {
    // The span looks into the initializer list's own array, which lives until the caller's full
    // expression ends and so outlasts this call.
    check_keys_reach_level(name, std::span<const Data* const>(keys.begin(), keys.size()), level);
}

void EngineChecks::check_keys_reach_level(std::string_view name, const std::vector<PublicKeyB*>& keys,
                                          int level) const {
    // Same order as in the span overload: the engine's range, then the keys. The overloads below
    // differ only in how they read a key's level.
    check_parameter_level(name, level);
    check_levels_reach(name, keys, level, [](const PublicKeyB& key) { return static_cast<int>(key.level()); });
}

void EngineChecks::check_keys_reach_level(std::string_view name, const std::vector<RelinearizationKey*>& keys,
                                          int level) const {
    check_parameter_level(name, level);
    check_levels_reach(name, keys, level, [](const RelinearizationKey& key) { return key.level(); });
}

void EngineChecks::check_keys_reach_level(std::string_view name, const std::vector<ConjugationKey*>& keys,
                                          int level) const {
    check_parameter_level(name, level);
    check_levels_reach(name, keys, level, [](const ConjugationKey& key) { return key.level(); });
}

void EngineChecks::check_keys_reach_level(std::string_view name, const std::vector<FixedRotationKey*>& keys,
                                          int level) const {
    check_parameter_level(name, level);
    check_levels_reach(name, keys, level, [](const FixedRotationKey& key) { return key.level(); });
}

void EngineChecks::check_keys_reach_level(std::string_view name, const std::vector<RotationKey*>& keys,
                                          int level) const {
    check_parameter_level(name, level);
    // As in check_key_level, the level is that of the rotation key as a whole; its fixed keys are
    // not visited.
    check_levels_reach(name, keys, level, [](const RotationKey& key) { return key.level(); });
}

void EngineChecks::check_encryption_level(std::string_view name, std::span<const Data* const> keys, int level) const {
    // Encryption is bound by user_max_level() and accepts level 0, whereas check_keys_reach_level
    // allows targets up to parameters_max_level(). That ceiling is the only difference between the
    // two in what they accept.
    check_target_level(name, level, 0);
    for (const Data* key : keys)
        if (key->level() < level) fail(name, kUnreachableByKeys);
}

void EngineChecks::check_encryption_level(std::string_view name, std::initializer_list<const Data*> keys,
                                          int level) const {
    check_encryption_level(name, std::span<const Data* const>(keys.begin(), keys.size()), level);
}

void EngineChecks::check_input_reaches_level(std::string_view name, const TextInterface* input, int level) const {
    check_parameter_level(name, level);
    // An input already at the target level passes; only one below it is refused.
    if (input->level() < level) fail_level(name, input, " is less than the target level.");
}

// --- Value counts, shapes and stage counts ---------------------------------------------------

void EngineChecks::check_input_length(std::string_view name, const std::vector<int64_t>& coefficients) const {
    // Integer coefficients are limited by coeff_count(), the value overloads below by
    // slot_count(). Shorter input passes in all three, an empty vector included.
    if (static_cast<int64_t>(coefficients.size()) > parameters_.coeff_count()) fail(name, kTooLong);
}

void EngineChecks::check_input_length(std::string_view name, const std::vector<double>& values) const {
    if (static_cast<int64_t>(values.size()) > parameters_.slot_count()) fail(name, kTooLong);
}

void EngineChecks::check_input_length(std::string_view name, const std::vector<std::complex<double>>& values) const {
    if (static_cast<int64_t>(values.size()) > parameters_.slot_count()) fail(name, kTooLong);
}

namespace {

// Accepts counts that need exactly `units` units, the last one possibly partly filled. With 4
// slots and 3 units, 9 to 12 pass, 8 is too short and 13 too long. For a single unit, a count of 0
// is too short.
void check_unit_span(std::string_view name, int64_t count, int64_t slot_count, int64_t units) {
    if (count <= slot_count * (units - 1)) fail(name, kTooShort);
    if (count > slot_count * units) fail(name, kTooLong);
}

}  // namespace

void EngineChecks::check_input_length(std::string_view name, const TextInterface* text, int64_t count) const {
    // Other kinds of text pass unchecked, a unit ciphertext too: its limit is tested in the
    // overloads that take the values themselves.
    if (text->type_name() != "ciphertext") return;
    check_unit_span(name, count, parameters_.slot_count(), text->unit_count());
}

void EngineChecks::check_input_length(std::string_view name, const TextInterface* text,
                                      const std::vector<double>& values) const {
    const std::string kind = text->type_name();
    const auto size = static_cast<int64_t>(values.size());
    // A unit ciphertext has only an upper limit, so fewer values than slots, or none, are
    // accepted. A whole ciphertext must match its unit count on both sides, and any other kind is
    // not limited here.
    if (kind == "unit ciphertext" && size > parameters_.slot_count()) fail(name, kTooLong);
    if (kind == "ciphertext") check_unit_span(name, size, parameters_.slot_count(), text->unit_count());
}

void EngineChecks::check_input_length(std::string_view name, const TextInterface* text,
                                      const std::vector<std::complex<double>>& values) const {
    const std::string kind = text->type_name();
    const auto size = static_cast<int64_t>(values.size());
    // Same rules as for real values: one complex value takes one slot, so the limits do not
    // change.
    if (kind == "unit ciphertext" && size > parameters_.slot_count()) fail(name, kTooLong);
    if (kind == "ciphertext") check_unit_span(name, size, parameters_.slot_count(), text->unit_count());
}

void EngineChecks::check_value_count(std::string_view name, int64_t count) const {
    if (count < 0) fail(name, ": the given value count should not be negative.");
}

void EngineChecks::check_diagonal_indices(std::string_view name, const std::vector<int>& indices) const {
    // Accepts 0 .. slot_count - 1. Repeated indices are not looked for, and an empty list passes.
    for (int index : indices) {
        if (index < 0) fail(name, ": the input diagonal index should be equal or larger than zero.");
        if (index >= parameters_.slot_count())
            fail(name, ": the input diagonal index should be less than the slot count.");
    }
}

void EngineChecks::check_matrix_size(std::string_view name, const std::vector<double>& matrix) const {
    // The square is formed in 64 bits: for 65536 slots it is 2^32, more than an int holds. The
    // matrix is a flat vector, so only the total count can be tested, not the length of single
    // rows.
    const int64_t s = parameters_.slot_count();
    if (static_cast<int64_t>(matrix.size()) != s * s)
        fail(name, ": the given matrix is not compatible with this engine.");
}

void EngineChecks::check_matrix_size(std::string_view name, const std::vector<std::complex<double>>& matrix) const {
    // An empty matrix fails like any other wrong size, as long as the engine has at least one
    // slot.
    const int64_t s = parameters_.slot_count();
    if (static_cast<int64_t>(matrix.size()) != s * s)
        fail(name, ": the given matrix is not compatible with this engine.");
}

// `size` is the code from parse_size, 0 for medium and 1 for large. It selects the table, and the
// log slot count selects the entry, less 1 because the tables start at 1.
void EngineChecks::check_stage_count(std::string_view name, int stage_count, int size) const {
    const int ls = parameters_.log_slot_count();
    // This range stays in force when no table applies: for other size codes, and for log slot
    // counts outside the tables, such as 15 for large or 13 for medium.
    int minimum = 3, maximum = 5;
    bool refused = false;
    if (size == 1 && ls >= 1 && ls <= 14) {
        // The bounds tested just above keep ls - 1 within the 14 entries. At log slot count 9,
        // index 8 gives 2 to 3 stages.
        minimum = kLargeMin[ls - 1];
        maximum = kLargeMax[ls - 1];
        refused = kLargeRefused[ls - 1];
    } else if (size == 0 && ls >= 1 && ls <= 12) {
        minimum = kMediumMin[ls - 1];
        maximum = kMediumMax[ls - 1];
    }
    // Runs after the table lookup and overrides its range: an extended bootstrap takes exactly 3
    // stages. At log slot count 12 and large, the table alone would also allow 4.
    if (parameters_.extended_bootstrap()) {
        // Up to log slot count 8, an extended bootstrap accepts only the medium size; a size code
        // other than 0 is refused whatever the stage count.
        if (ls <= 8 && size != 0) {
            refused = true;
        } else {
            minimum = maximum = 3;
        }
    }
    // A refused combination and a count out of range give the same message, so a caller cannot
    // tell from it whether another count would work.
    if (refused || stage_count < minimum || stage_count > maximum) fail(name, ": invalid stage count.");
}

int EngineChecks::parse_size(std::string_view name, std::string_view word) const {
    // Lowercasing first makes the word case-insensitive, so "Large" and "LARGE" both give 1.
    const std::string lower = to_lower(word);
    if (lower == "medium") return 0;
    if (lower == "large") return 1;
    // There is no return after this call: the function relies on fail throwing.
    fail(name, ": invalid size.");
}

}  // namespace ostrel::fhe
