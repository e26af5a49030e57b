// The input checks of MorvoEngine: compatibility of texts and keys with the engine, the requirement
// codes, pairwise consistency, levels against keys and targets, and value vectors. Each reads only the
// headers of its inputs and the engine's parameters, changes nothing, and throws one
// std::runtime_error "<operation name>: <sentence>" at the first failure.
#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "ostrel/gl/morvo_engine.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

namespace {

// Refuses unfit input before the engine works on it. For texts, check_texts turns each header into
// a RequirementFacts record, tests it against the requested codes and compares it with the record
// of the first text. Key checks look for a form flag and then apply one of two shape rules, and
// level checks compare moduli ids or plain levels. Value checks cover length, finiteness and size
// after scaling; the size check depends on finiteness having been checked first, because NaN slips
// through its comparison. Every refusal here ends in fail, which does not return, so the code
// after a failed test may assume the test held.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

using R = InputRequirement4D;

// One set bit is enough. The answer becomes the transformed fact, while facts_of also records the
// three forms one by one for codes that ask for a particular form.
bool has_form(DataFlags f) { return (f & (data_flag::ntt_2d | data_flag::ntt_3d | data_flag::ntt_4d)) != 0; }

// The facts the codes test, as the GL engine reads them: code 4 refuses any of the three transform
// forms, and a GL text never goes a level up.
RequirementFacts facts_of(const TextInterface4D& x) {
    // Read once, so that all the flag facts come from the same flag word.
    const DataFlags f = x.flags();
    RequirementFacts facts;
    facts.polynomial_count = x.polynomial_count();
    facts.level = x.level();
    facts.unit_count = x.unit_count();
    facts.ntt = is_ntt(f);
    facts.transformed = has_form(f);
    facts.rescaled = is_rescaled(f);
    facts.multiparty = is_multiparty(f);
    facts.complex_message = is_complex(f);
    facts.ntt_2d = is_ntt_2d(f);
    facts.ntt_3d = is_ntt_3d(f);
    facts.ntt_4d = is_ntt_4d(f);
    return facts;
}

// The codes the GL checks leave alone (the CKKS-only ones).
const SkippedRequirements& skipped_codes() {
    // Built on the first call and then shared; the language runs this initialization once even if
    // several threads arrive together. Both requirement_failure and requirement_mismatch are
    // handed this set, so a code listed here is passed over in either kind of test.
    static const SkippedRequirements skipped = [] {
        SkippedRequirements s;
        // The numeric value of a code is its position in the set, so the enumerators must stay
        // within the size of SkippedRequirements.
        for (InputRequirement code : {InputRequirement::same_delta, InputRequirement::below_max_level,
                                      InputRequirement::same_polynomial_count, InputRequirement::multiplied})
            s.set(static_cast<size_t>(code));
        return s;
    }();
    return skipped;
}

// Walks the inputs in order and, for each, the codes in order, so the first input's last code is
// reported before the second input's first. Inputs b and c are each compared with a, not with each
// other, which is enough for equality: if both equal a, they equal one another. An empty list
// passes, and with one input the comparing codes have no effect beyond their own single-text test.
// Entries are dereferenced at once and must not be null.
template <class Texts>
void check_texts(const MorvoEngine& engine, const std::string& name, const Texts& inputs,
                 std::initializer_list<R> codes) {
    const auto n = static_cast<int32_t>(inputs.size());
    int32_t i = 0;
    RequirementFacts first;
    for (const auto* input : inputs) {
        const TextInterface4D& x = *input;
        const std::string prefix = with_ordinal(name + ": the", n, i) + " input " + x.type_name() + " ";
        // Tested before the codes, because levels and sizes mean little when the text belongs to
        // other parameters.
        if (!engine.is_compatible(x)) fail(prefix + "is not compatible with this engine.");
        const RequirementFacts facts = facts_of(x);
        if (i == 0) first = facts;
        for (R code : codes) {
            // A null result means that the code is met; otherwise the returned text completes the
            // sentence begun by the prefix.
            if (const char* text = requirement_failure(code, facts, skipped_codes())) fail(prefix + text);
            // The first input has nothing to be compared with. Only the comparison is skipped, its
            // own test above has already run.
            if (i == 0) continue;
            if (const char* property = requirement_mismatch(code, facts, first, skipped_codes())) {
                // A level mismatch is worded with "ciphertext" whatever the type of the input,
                // other mismatches use the type name. Callers that match on the message depend on
                // this.
                const std::string kind = code == R::same_level ? "ciphertext" : x.type_name();
                fail(name + ": the " + property + " of the input " + kind + "s does not match.");
            }
        }
        ++i;
    }
}

// Key data that must carry `flag` and pass the compatibility rule of its kind.
bool key_data_ok(const MorvoEngine& engine, const DataInterface4D& data, DataFlags flag, bool tiled) {
    if ((data.flags() & flag) == 0) return false;
    return tiled ? engine.is_key_compatible(data) : engine.is_compatible(data);
}

void key_failure(const std::string& name, const char* words) {
    fail(name + ": the input " + words + " is not compatible with this engine.");
}

void level_failure(const std::string& name, const TextInterface4D& text, const char* words) {
    fail(name + ": the level of the input " + text.type_name() + " is greater than that of the input " + words + ".");
}

// The two overloads share one name so that check_values_finite can serve real and complex vectors
// with the same body. A complex value needs both parts finite.
bool finite(double x) { return std::isfinite(x); }
bool finite(const std::complex<double>& x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

// Stops at the first bad value and does not say where it is. An empty vector passes.
template <class Vector>
void check_values_finite(const std::string& name, const Vector& values) {
    for (const auto& x : values)
        if (!finite(x)) fail(name + ": the given input contains a value that is not finite.");
}

long double magnitude(double x) { return std::fabs(static_cast<long double>(x)); }
// For a complex value this is the absolute value, so 3+4i counts as 5 and not as its larger part.
// hypot avoids the overflow that squaring large parts could cause.
long double magnitude(const std::complex<double>& x) { return std::hypot(x.real(), x.imag()); }

// Half the product of the primes of the basis of `moduli_id` (special primes left out).
long double half_modulus(const MorvoParameters& p, int32_t moduli_id) {
    const std::vector<uint64_t>& chain = p.prime_chain();
    // Starting from one half gives the bound for signed values: residues modulo Q stand for
    // numbers between -Q/2 and Q/2. With the primes 7 and 11 the result is 0.5 * 7 * 11 = 38.5.
    // The product is rounded floating point, so it serves as a bound and not as an exact modulus.
    long double product = 0.5L;
    for (int32_t i = 0; i < p.chain_count(moduli_id); ++i)
        product *= static_cast<long double>(chain[static_cast<size_t>(moduli_id + i)]);
    return product;
}

// Encoding reduces modulo the basis: a larger value would come back as another one.
void check_scaled(const std::string& name, long double largest, long double scale, long double limit) {
    // Reaching the limit is already refused. With a limit of 38.5 and a scale of 8, a largest
    // value of 4.8 gives 38.4 and passes, while 5 gives 40 and fails. NaN compares false and would
    // pass, so refusing it is left to check_finite.
    if (largest * scale >= limit)
        fail(name + ": the given input contains a value that is too large to be encoded at this level.");
}

template <class Vector>
long double largest_magnitude(const Vector& values) {
    // Starts at 0, so an empty vector yields 0. std::max keeps the old value when the new one is
    // NaN, hence NaN leaves no trace in the result.
    long double largest = 0;
    for (const auto& x : values) largest = std::max(largest, magnitude(x));
    return largest;
}

}  // namespace

// ---- compatibility ----

bool MorvoEngine::is_compatible(const DataInterface4D& data) const {
    return data.preset() == parameters_.scheme_preset() && data.log_width() == parameters_.log_width() &&
           data.log_height() == parameters_.log_width() - 1 && data.depth_length() == parameters_.depth_length() &&
           data.special_prime_count() == parameters_.special_prime_count();
}

// Differs from is_compatible only in the log height, which must be 0 here. A text therefore fails
// this rule unless the log width is 1, and the two must not be exchanged.
bool MorvoEngine::is_key_compatible(const DataInterface4D& data) const {
    return data.preset() == parameters_.scheme_preset() && data.log_width() == parameters_.log_width() &&
           data.log_height() == 0 && data.depth_length() == parameters_.depth_length() &&
           data.special_prime_count() == parameters_.special_prime_count();
}

// The comparison looks reversed because the moduli id is an offset into the prime chain: a larger
// id starts further along, which is a lower level. A text passes when its basis starts at or after
// the key's.
bool MorvoEngine::is_level_within_key(const DataInterface4D& text, const DataInterface4D& key) const {
    return text.moduli_id() >= key.moduli_id();
}

// ---- requirements ----

void MorvoEngine::check_requirements(const std::string& name, const TextInterface4D& input, Codes codes) const {
    // The one-element list lives until the call returns. With a single text, codes such as
    // same_level find no partner to disagree with.
    check_requirements(name, {&input}, codes);
}

void MorvoEngine::check_requirements(const std::string& name, std::initializer_list<const TextInterface4D*> inputs,
                                     Codes codes) const {
    check_texts(*this, name, inputs, codes);
}

void MorvoEngine::check_requirements(const std::string& name, const std::vector<const Ciphertext4D*>& inputs,
                                     Codes codes) const {
    check_texts(*this, name, inputs, codes);
}

// For two operands that may be of different types, which is why the message names both. Only the
// four codes in the switch are compared; any other code is passed over silently, and neither
// compatibility nor the single-text requirements are tested, so those need check_requirements as
// well.
void MorvoEngine::check_pair_consistency(const std::string& name, const TextInterface4D& a, const TextInterface4D& b,
                                         Codes codes) const {
    for (R code : codes) {
        const char* property = nullptr;
        switch (code) {
            case R::same_ntt_state:
            case R::same_size:
            case R::same_level:
            case R::same_rescaled_state:
                // Here a takes the place of the first input, in the same argument order as in
                // check_texts.
                property = requirement_mismatch(code, facts_of(b), facts_of(a), skipped_codes());
                break;
            default:
                break;
        }
        if (property != nullptr)
            fail(name + ": the " + property + " of the input " + a.type_name() + " and " + b.type_name() +
                 " does not match.");
    }
}

// ---- keys ----

void MorvoEngine::check_key_compatibility(const std::string& name, const SecretKey4D& key) const {
    // The secret key is itself the data under test, while the other keys here hand over an inner
    // key.
    if (!key_data_ok(*this, key, data_flag::gl_key_form, true)) key_failure(name, "secret key");
}
void MorvoEngine::check_key_compatibility(const std::string& name, const ConjugationKey4D& key) const {
    if (!key_data_ok(*this, *key.key(), data_flag::gl_key_form, true)) key_failure(name, "conjugation key");
}
void MorvoEngine::check_key_compatibility(const std::string& name, const TrioToDuoKey4D& key) const {
    if (!key_data_ok(*this, *key.key(), data_flag::gl_key_form, true)) key_failure(name, "trio to duo key");
}
// Every fixed key of both axes is tested, even when the caller rotates along just one of them. A
// rotation key without fixed keys passes here; a nonzero shift is then stopped by
// check_rotation_cover.
void MorvoEngine::check_key_compatibility(const std::string& name, const RotationKey4D& key) const {
    for (const auto& f : key.width_keys())
        if (!key_data_ok(*this, *f->key(), data_flag::gl_key_form, true)) key_failure(name, "rotation key");
    for (const auto& f : key.depth_keys())
        if (!key_data_ok(*this, *f->key(), data_flag::gl_key_form, true)) key_failure(name, "rotation key");
}
void MorvoEngine::check_key_compatibility(const std::string& name, const TranspositionKey4D& key) const {
    // Transposition keys carry the 4D transform flag and have the full height of a text, so they
    // go by is_compatible and not by the key rule.
    if (!key_data_ok(*this, *key.key(), data_flag::ntt_4d, false)) key_failure(name, "transposition key");
}
void MorvoEngine::check_key_compatibility(const std::string& name, const ConjugateTranspositionKey4D& key) const {
    if (!key_data_ok(*this, *key.key(), data_flag::ntt_4d, false)) key_failure(name, "conjugate transposition key");
}
// This key is made of two, and both must pass. The message does not tell which one failed.
void MorvoEngine::check_key_compatibility(const std::string& name, const QuadToDuoKey4D& key) const {
    if (!key_data_ok(*this, *key.conjugate_transposition_key()->key(), data_flag::ntt_4d, false) ||
        !key_data_ok(*this, *key.key(), data_flag::ntt_4d, false))
        key_failure(name, "quad to duo key");
}

// Compatibility comes first, so a key of another engine is reported as such and not as too low. A
// key at exactly the requested level is accepted.
void MorvoEngine::check_key_level(const std::string& name, const TrioToDuoKey4D& key, int32_t level) const {
    check_key_compatibility(name, key);
    if (key.level() < level) fail(name + ": the level of the input trio to duo key is too low.");
}
void MorvoEngine::check_key_level(const std::string& name, const QuadToDuoKey4D& key, int32_t level) const {
    check_key_compatibility(name, key);
    if (key.level() < level) fail(name + ": the level of the input quad to duo key is too low.");
}

void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const SecretKey4D& key) const {
    if (!is_level_within_key(text, key)) level_failure(name, text, "secret key");
}
void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const ConjugationKey4D& key) const {
    if (!is_level_within_key(text, *key.key())) level_failure(name, text, "conjugation key");
}
void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const TranspositionKey4D& key) const {
    if (!is_level_within_key(text, *key.key())) level_failure(name, text, "transposition key");
}
void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const ConjugateTranspositionKey4D& key) const {
    if (!is_level_within_key(text, *key.key())) level_failure(name, text, "conjugate transposition key");
}
// The text must be within every fixed key of both axes, so one fixed key at a low level restricts
// all rotations with this key, including shifts that would not use it.
void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const RotationKey4D& key) const {
    for (const auto& f : key.width_keys())
        if (!is_level_within_key(text, *f->key())) level_failure(name, text, "rotation key");
    for (const auto& f : key.depth_keys())
        if (!is_level_within_key(text, *f->key())) level_failure(name, text, "rotation key");
}
void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const TrioToDuoKey4D& key) const {
    const KeySwitchingKey4D& k = *key.key();
    // Besides texts within the key, one exactly a level above it is accepted. With a key at level
    // 3, a text at level 4 passes and one at level 5 fails.
    if (!is_level_within_key(text, k) && text.level() != k.level() + 1) level_failure(name, text, "trio to duo key");
}
void MorvoEngine::check_input_level_against_key(const std::string& name, const TextInterface4D& text,
                                                const QuadToDuoKey4D& key) const {
    // The allowance of one extra level is counted from the inner conjugate transposition key.
    const KeySwitchingKey4D& first = *key.conjugate_transposition_key()->key();
    if (!is_level_within_key(text, first) && !is_level_within_key(text, *key.key()) &&
        text.level() != first.level() + 1)
        level_failure(name, text, "quad to duo key");
}

// ---- levels ----

void MorvoEngine::check_target_level(const std::string& name, int32_t level) const {
    // Both ends are allowed, from 0 up to max_level().
    if (level < 0 || level > max_level())
        fail(name + ": the target level cannot be reached with the current engine parameters.");
}

// The engine's own range is tested before the keys, so an impossible level is not blamed on them.
// Each key must reach the level; with an empty list only the engine's range counts.
void MorvoEngine::check_level_with_keys(const std::string& name, std::initializer_list<const SecretKey4D*> keys,
                                        int32_t level) const {
    check_target_level(name, level);
    for (const SecretKey4D* key : keys)
        if (key->level() < level) fail(name + ": the target level cannot be reached with the provided keys.");
}

// The target is 64 bits wide, so a level computed at that width is tested before any narrowing.
// For an input at level 3, targets 0 to 3 pass, while -1 and 4 fail.
void MorvoEngine::check_input_reaches_level(const std::string& name, int64_t target, int32_t input_level) const {
    if (target < 0 || target > input_level) fail(name + ": the target level cannot be reached.");
}

// ---- value vectors ----

namespace {

template <class Vector>
void check_length(const std::string& name, const Vector& values, int64_t slots) {
    // Only an upper bound: shorter and empty vectors pass. A complex value counts as one slot,
    // just like a real one.
    if (static_cast<int64_t>(values.size()) > slots) fail(name + ": the given input is too long to be processed.");
}

// Accepts whole matrices only and returns their number, with 0 as the second member. With a width
// of 8 and a height of 4 a matrix holds 4 * 4 = 16 values: 48 values give {3, 0}, 40 leave a
// remainder of 8 and fail, and an empty vector gives {0, 0}. The length is tested first, so an
// overlong vector is reported as too long even if its shape is wrong too.
template <class Vector>
std::pair<int64_t, int64_t> matrix_shape(const std::string& name, const Vector& values, const MorvoParameters& p) {
    check_length(name, values, p.slot_count());
    const int64_t m = int64_t{p.width() / 2} * p.height();
    const auto count = static_cast<int64_t>(values.size());
    if (count % m != 0) fail(name + ": the given matrix is not in the required shape.");
    return {count / m, 0};
}

}  // namespace

void MorvoEngine::check_input_length(const std::string& name, const std::vector<double>& values) const {
    check_length(name, values, parameters_.slot_count());
}
void MorvoEngine::check_input_length(const std::string& name, const std::vector<Complex>& values) const {
    check_length(name, values, parameters_.slot_count());
}

std::pair<int64_t, int64_t> MorvoEngine::check_matrix_shape(const std::string& name,
                                                            const std::vector<double>& values) const {
    return matrix_shape(name, values, parameters_);
}
std::pair<int64_t, int64_t> MorvoEngine::check_matrix_shape(const std::string& name,
                                                            const std::vector<Complex>& values) const {
    return matrix_shape(name, values, parameters_);
}

void MorvoEngine::check_finite(const std::string& name, const std::vector<double>& values) const {
    check_values_finite(name, values);
}
void MorvoEngine::check_finite(const std::string& name, const std::vector<Complex>& values) const {
    check_values_finite(name, values);
}
void MorvoEngine::check_finite(const std::string& name, double value) const {
    if (!std::isfinite(value)) fail(name + ": the given input contains a value that is not finite.");
}

// Scale and modulus are both taken at the given level, because the same value may fit at a high
// level and no longer fit at a lower one with fewer primes. Run check_finite first.
void MorvoEngine::check_magnitude(const std::string& name, const std::vector<double>& values, int32_t level) const {
    check_scaled(name, largest_magnitude(values), core_->context().level_encoding_scale(level),
                 half_modulus(parameters_, parameters_.level_moduli_id(level)));
}
void MorvoEngine::check_magnitude(const std::string& name, const std::vector<Complex>& values, int32_t level) const {
    check_scaled(name, largest_magnitude(values), core_->context().level_encoding_scale(level),
                 half_modulus(parameters_, parameters_.level_moduli_id(level)));
}
// Unlike the vector forms, a single value is scaled by the scale of the level's moduli id but held
// against the modulus one level down, so it must still fit once a level has been spent. Level 0
// would ask for the moduli id of level -1.
void MorvoEngine::check_magnitude(const std::string& name, double value, int32_t level) const {
    check_scaled(name, magnitude(value), core_->context().moduli_id_scale(parameters_.level_moduli_id(level)),
                 half_modulus(parameters_, parameters_.level_moduli_id(level - 1)));
}

}  // namespace ostrel::fhe
