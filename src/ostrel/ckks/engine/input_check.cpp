// Compatibility, well-formedness and the generic requirement check.
#include "ostrel/ckks/engine/input_check.h"

#include <stdexcept>

#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

namespace {

// Takes the whole finished message, unlike the two-argument `fail` in the header, which gets the
// operation name and the sentence apart.
[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// The facts the codes test, as the CKKS engine reads them from a text's header.
RequirementFacts facts_of(const TextInterface& text, bool one_more_level) {
    const DataFlags flags = text.flags();
    RequirementFacts f;
    f.polynomial_count = text.polynomial_count();
    f.level = text.level();
    f.unit_count = text.unit_count();
    // Both facts come from the one NTT flag, so a code that tests either of them gets the same
    // answer.
    f.ntt = f.transformed = is_ntt(flags);
    f.rescaled = is_rescaled(flags);
    f.multiparty = is_multiparty(flags);
    f.complex_message = is_complex(flags);
    f.multiplied = is_multiplied(flags);
    // Moduli id 0 alone is not enough: without the extra level in the parameters this stays false
    // for every text.
    f.at_max_level = one_more_level && text.moduli_id() == 0;
    return f;
}

// The codes the CKKS checks leave alone: the GL forms and the plain-matrix code everywhere; the vector
// forms also skip four single-text codes and test the polynomial count pairwise instead.
SkippedRequirements skipped_codes(bool vector_form) {
    using R = InputRequirement;
    // Marks are placed by the numeric value of the code, so the set has to be wide enough for the
    // highest `InputRequirement` marked here.
    SkippedRequirements skipped;
    for (R code : {R::rescaled, R::ntt_2d_form, R::ntt_3d_form, R::ntt_4d_form})
        skipped.set(static_cast<size_t>(code));
    const std::initializer_list<R> vector_only = {R::same_polynomial_count};
    const std::initializer_list<R> single_only = {R::real_message, R::not_rescaled_at_level_zero, R::not_multiparty,
                                                  R::multiplied};
    // Exactly one of the two lists is added to the four common codes: the vector form skips 4 + 4
    // = 8 codes, the other form 4 + 1 = 5.
    for (R code : vector_form ? single_only : vector_only) skipped.set(static_cast<size_t>(code));
    return skipped;
}

// Gives null when the text is not a long text with units of type `U`, which lets the caller try
// one unit type after another.
template <class U>
const LongText<U>* as_long_text(const TextInterface& text) {
    return dynamic_cast<const LongText<U>*>(&text);
}

}  // namespace

EngineChecks::EngineChecks(const CKKSConfig& config) : parameters_(config) {}

// Compares four header fields only. The moduli id, level, row count and actual row length are left
// to `is_well_formed`, so a compatible object can still be malformed.
bool EngineChecks::is_compatible(const DataInterface& object) const {
    return object.scheme_preset() == parameters_.scheme_preset() &&
           object.log_slot_count() == parameters_.log_slot_count() &&
           object.log_coeff_count() == parameters_.log_coeff_count() &&
           object.special_prime_count() == parameters_.special_prime_count();
}

bool EngineChecks::is_well_formed(const Data& object) const {
    if (!is_compatible(object) || object.coeff_count() != parameters_.coeff_count()) return false;
    if (object.polynomial_count() < 1) return false;
    // Returns before the moduli id is looked up, so the row and level rules below are not applied
    // to light plaintexts.
    if (object.type() == DataType::UnitLightPlaintext) {
        // One row of integers whatever the basis.
        return object.row_count() == 1 && object.polynomial_count() == 1;
    }
    // The parameter lookups throw for a moduli id they do not know, and catching that here turns
    // it into a plain false, which callers report as a malformed input. The cast matters at level
    // -1: the stored 255 equals -1 only after the computed level is narrowed to the same 8 bits.
    try {
        // The level follows from the basis and the rescaled flag (level -1 is stored as 255):
        // operations take one for the other.
        return object.row_count() == parameters_.row_count(object.moduli_id(), is_extended(object.flags())) &&
               object.level() == static_cast<uint8_t>(
                                     parameters_.level_of_moduli_id(object.moduli_id(), is_rescaled(object.flags())));
    } catch (const std::out_of_range&) {
        return false;  // a moduli id these parameters do not know
    }
}

bool EngineChecks::is_well_formed(const TextInterface& text) const {
    // A unit text is itself a `Data` and goes straight to the overload above; what remains is
    // either a long text, checked unit by unit, or a text without units.
    if (const auto* unit = dynamic_cast<const Data*>(&text)) return is_well_formed(*unit);
    // Operations read a long text's state from its first unit and apply it to every unit, so all
    // units must share basis and polynomial count.
    auto units_well_formed = [&](const auto* long_text) {
        const auto& units = long_text->units();
        // `units[0]` is read only inside the loop, so a long text with no units passes without
        // touching it. The cast to `Data` selects the overload for single units.
        for (const auto* unit : units) {
            if (!is_well_formed(static_cast<const Data&>(*unit)) || unit->moduli_id() != units[0]->moduli_id() ||
                unit->polynomial_count() != units[0]->polynomial_count())
                return false;
        }
        return true;
    };
    if (const auto* t = as_long_text<UnitCiphertext>(text)) return units_well_formed(t);
    if (const auto* t = as_long_text<UnitPlaintext>(text)) return units_well_formed(t);
    if (const auto* t = as_long_text<UnitLightPlaintext>(text)) return units_well_formed(t);
    if (const auto* t = as_long_text<UnitDecryptedShare>(text)) return units_well_formed(t);
    return true;  // no rows to inspect
}

// The shared body of all the `check_requirements` forms. Inputs are the outer loop and codes the
// inner one, so with two inputs and codes A and B, a first input that fails B is reported before a
// second input that fails A. The pointers are dereferenced unchecked and must not be null.
void EngineChecks::check_text_list(std::string_view name, std::span<const TextInterface* const> texts,
                                   Requirements codes, bool vector_form) const {
    const auto count = static_cast<int32_t>(texts.size());
    const bool one_more_level = parameters_.one_more_level();
    const SkippedRequirements skipped = skipped_codes(vector_form);
    // An empty list passes; the return has to come before `texts[0]` is read.
    if (count == 0) return;
    // Read before input 0 has been checked, but used only from the second input on, by which time
    // input 0 has passed all its own checks.
    const RequirementFacts first = facts_of(*texts[0], one_more_level);
    for (int32_t i = 0; i < count; ++i) {
        const TextInterface& text = *texts[i];
        // Messages are built only on failure: checks run on every unit of every operation.
        auto fail_input = [&](const char* sentence) {
            fail(with_ordinal(std::string(name) + ": the", count, i) + " input " + text.type_name() + " " + sentence);
        };
        // Tested ahead of well-formedness, which repeats it for units, so that a text made for
        // other parameters gets this sentence and not the one about being malformed.
        if (!is_compatible(text)) fail_input("is not compatible with this engine.");
        if (!is_well_formed(text)) fail_input("is malformed.");
        const RequirementFacts facts = facts_of(text, one_more_level);
        for (InputRequirement code : codes) {
            if (const char* sentence = requirement_failure(code, facts, skipped)) fail_input(sentence);
            // The first input has nothing to be compared with; later ones are each compared with
            // it, not with their neighbour. A lone text therefore never fails a matching code.
            if (i == 0) continue;
            if (const char* property = requirement_mismatch(code, facts, first, skipped))
                fail(std::string(name) + ": the " + property + " of the input " + text.type_name() +
                     "s does not match.");
        }
    }
}

void EngineChecks::check_requirements(std::string_view name, std::span<const TextInterface* const> texts,
                                      Requirements codes) const {
    check_text_list(name, texts, codes, false);
}

void EngineChecks::check_requirements(std::string_view name, std::initializer_list<const TextInterface*> texts,
                                      std::initializer_list<InputRequirement> codes) const {
    // The spans only view the arrays behind the initializer lists, which live until the caller's
    // full expression ends and so outlast this call.
    check_text_list(name, {texts.begin(), texts.size()}, {codes.begin(), codes.size()}, false);
}

void EngineChecks::check_requirements(std::string_view name, const TextInterface* text, Requirements codes) const {
    check_text_list(name, {&text, 1}, codes, false);
}

void EngineChecks::check_requirements(std::string_view name, const TextInterface* text,
                                      std::initializer_list<InputRequirement> codes) const {
    // With the default empty code list only compatibility and well-formedness are tested.
    check_text_list(name, {&text, 1}, {codes.begin(), codes.size()}, false);
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<UnitCiphertext*>& texts,
                                      Requirements codes) const {
    // A vector of derived pointers cannot be viewed as a span of base pointers, since each pointer
    // has to be converted; the copy holds the converted ones for the length of the call.
    const std::vector<const TextInterface*> list(texts.begin(), texts.end());
    check_text_list(name, list, codes, true);
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<UnitCiphertext*>& texts,
                                      std::initializer_list<InputRequirement> codes) const {
    // Naming `Requirements` selects the span overload above, which does the conversion.
    check_requirements(name, texts, Requirements{codes.begin(), codes.size()});
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<Ciphertext*>& texts,
                                      Requirements codes) const {
    const std::vector<const TextInterface*> list(texts.begin(), texts.end());
    // Passing true here applies the vector form's skipped codes to long texts too, as for unit
    // ciphertexts.
    check_text_list(name, list, codes, true);
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<Ciphertext*>& texts,
                                      std::initializer_list<InputRequirement> codes) const {
    check_requirements(name, texts, Requirements{codes.begin(), codes.size()});
}

// Compares the two headers only; compatibility and well-formedness of each text need their own
// `check_requirements` call.
void EngineChecks::check_pair_consistency(std::string_view name, const TextInterface* first,
                                          const TextInterface* second,
                                          std::initializer_list<InputRequirement> codes) const {
    const bool one_more_level = parameters_.one_more_level();
    // The four codes compared below are in neither form's skipped set, so the argument does not
    // affect the result.
    const SkippedRequirements skipped = skipped_codes(false);
    for (InputRequirement code : codes) {
        // `break` only leaves the switch and goes on to the comparison, while `continue` moves the
        // loop to the next code, so other codes are passed over silently.
        switch (code) {
            case InputRequirement::same_ntt_state:
            case InputRequirement::same_size:
            case InputRequirement::same_level:
            case InputRequirement::same_rescaled_state:
                break;
            default:
                continue;
        }
        if (const char* property = requirement_mismatch(code, facts_of(*second, one_more_level),
                                                        facts_of(*first, one_more_level), skipped))
            fail(std::string(name) + ": the " + property + " of the input " + first->type_name() + " and " +
                 second->type_name() + " does not match.");
    }
}

// The decomposed form comes as a `DataInterface`, which `facts_of` does not accept, so the levels
// are compared directly.
void EngineChecks::check_decomposed_level(std::string_view name, const TextInterface* text,
                                          const DataInterface* decomposed,
                                          std::initializer_list<InputRequirement> codes) const {
    for (InputRequirement code : codes) {
        // Without `same_level` among the codes neither pointer is read and the call does nothing.
        if (code == InputRequirement::same_level && text->level() != decomposed->level())
            fail(std::string(name) + ": the level of the input " + text->type_name() +
                 " and decomposed ciphertext does not match.");
    }
}

}  // namespace ostrel::fhe
