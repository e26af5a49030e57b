// Compatibility, well-formedness and the generic requirement check.
#include "ostrel/ckks/engine/input_check.h"

#include <stdexcept>

#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {

namespace {

[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

bool has_two_or_three(int polynomial_count) { return polynomial_count == 2 || polynomial_count == 3; }

// The sentence of a failed single (non-comparing) requirement, or nullptr when it holds or is
// not a single requirement of this form.
const char* single_failure(InputRequirement code, const TextInterface& text, bool one_more_level, bool vector_form) {
    const DataFlags flags = text.flags();
    const int polynomials = text.polynomial_count();
    const int level = text.level();
    switch (code) {
        case InputRequirement::two_polynomials:
            return polynomials != 2 ? "should have 2 polynomials." : nullptr;
        case InputRequirement::three_polynomials:
            return polynomials != 3 ? "should have 3 polynomials." : nullptr;
        case InputRequirement::ntt_form:
            return !is_ntt(flags) ? "should be in NTT form." : nullptr;
        case InputRequirement::coefficient_form:
            return is_ntt(flags) ? "should not be in NTT form." : nullptr;
        case InputRequirement::not_rescaled:
            return is_rescaled(flags) ? "should not be rescaled." : nullptr;
        case InputRequirement::two_or_three_polynomials_matching:
        case InputRequirement::two_or_three_polynomials:
            return !has_two_or_three(polynomials) ? "should have either 2 or 3 polynomials." : nullptr;
        case InputRequirement::level_zero:
            return level != 0 ? "should be level 0." : nullptr;
        case InputRequirement::multiparty_state:
            return !is_multiparty(flags) ? "should be in multiparty state." : nullptr;
        case InputRequirement::below_max_level:
            return one_more_level && text.moduli_id() == 0 ? "should not be at max level." : nullptr;
        case InputRequirement::positive_level:
            return level == 0 ? "should have a positive level." : nullptr;
        // The vector forms do not test these four.
        case InputRequirement::real_message:
            return !vector_form && is_complex(flags) ? "contains a complex message." : nullptr;
        case InputRequirement::not_rescaled_at_level_zero:
            return !vector_form && level == 0 && is_rescaled(flags) ? "should not be rescaled at level 0." : nullptr;
        case InputRequirement::not_multiparty:
            return !vector_form && is_multiparty(flags) ? "should not be in multiparty state." : nullptr;
        case InputRequirement::multiplied:
            return !vector_form && !is_multiplied(flags) ? "should be multiplied before rescale." : nullptr;
        default:
            return nullptr;
    }
}

// The fragment of a failed comparison of `text` with the first input, or nullptr when it holds
// or the code compares nothing in this form.
const char* match_failure(InputRequirement code, const TextInterface& text, const TextInterface& first,
                          bool vector_form) {
    switch (code) {
        case InputRequirement::same_ntt_state:
            return is_ntt(text.flags()) != is_ntt(first.flags()) ? ": the NTT state of the input " : nullptr;
        case InputRequirement::two_or_three_polynomials_matching:
            return text.polynomial_count() != first.polynomial_count() ? ": the polynomial count of the input "
                                                                       : nullptr;
        case InputRequirement::same_multiparty_state:
            return is_multiparty(text.flags()) != is_multiparty(first.flags()) ? ": the multiparty state of the input "
                                                                               : nullptr;
        case InputRequirement::same_size:
            return text.unit_count() != first.unit_count() ? ": the size of the input " : nullptr;
        case InputRequirement::same_level:
            return text.level() != first.level() ? ": the level of the input " : nullptr;
        case InputRequirement::same_rescaled_state:
            return is_rescaled(text.flags()) != is_rescaled(first.flags()) ? ": the rescaled state of the input "
                                                                           : nullptr;
        case InputRequirement::same_polynomial_count:
            return vector_form && text.polynomial_count() != first.polynomial_count()
                       ? ": the polynomial count of the input "
                       : nullptr;
        default:
            return nullptr;
    }
}

template <class U>
const LongText<U>* as_long_text(const TextInterface& text) {
    return dynamic_cast<const LongText<U>*>(&text);
}

}  // namespace

EngineChecks::EngineChecks(const CKKSConfig& config) : parameters_(config) {}

bool EngineChecks::is_compatible(const DataInterface& object) const {
    return object.scheme_preset() == parameters_.scheme_preset() &&
           object.log_slot_count() == parameters_.log_slot_count() &&
           object.log_coeff_count() == parameters_.log_coeff_count() &&
           object.special_prime_count() == parameters_.special_prime_count();
}

bool EngineChecks::is_well_formed(const Data& object) const {
    if (!is_compatible(object) || object.coeff_count() != parameters_.coeff_count()) return false;
    if (object.polynomial_count() < 1) return false;
    if (object.type() == DataType::UnitLightPlaintext) {
        // One row of integers whatever the basis.
        return object.row_count() == 1 && object.polynomial_count() == 1;
    }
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
    if (const auto* unit = dynamic_cast<const Data*>(&text)) return is_well_formed(*unit);
    // Operations read a long text's state from its first unit and apply it to every unit, so all
    // units must share basis and polynomial count.
    auto units_well_formed = [&](const auto* long_text) {
        const auto& units = long_text->units();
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

void EngineChecks::check_text_list(std::string_view name, std::span<const TextInterface* const> texts,
                                   Requirements codes, bool vector_form) const {
    const auto count = static_cast<int32_t>(texts.size());
    const bool one_more_level = parameters_.one_more_level();
    const int32_t last_code = vector_form ? 21 : 26;
    for (int32_t i = 0; i < count; ++i) {
        const TextInterface& text = *texts[i];
        const TextInterface& first = *texts[0];
        // Messages are built only on failure: checks run on every unit of every operation.
        auto fail_input = [&](const char* sentence) {
            fail(with_ordinal(std::string(name) + ": the", count, i) + " input " + text.type_name() + " " + sentence);
        };
        if (!is_compatible(text)) fail_input("is not compatible with this engine.");
        if (!is_well_formed(text)) fail_input("is malformed.");
        for (InputRequirement code : codes) {
            const auto value = static_cast<int32_t>(code);
            if (value < 0 || value > last_code) continue;
            if (const char* sentence = single_failure(code, text, one_more_level, vector_form)) fail_input(sentence);
            if (i == 0) continue;
            if (const char* fragment = match_failure(code, text, first, vector_form))
                fail(std::string(name) + fragment + text.type_name() + "s does not match.");
        }
    }
}

void EngineChecks::check_requirements(std::string_view name, std::span<const TextInterface* const> texts,
                                      Requirements codes) const {
    check_text_list(name, texts, codes, false);
}

void EngineChecks::check_requirements(std::string_view name, std::initializer_list<const TextInterface*> texts,
                                      std::initializer_list<InputRequirement> codes) const {
    check_text_list(name, {texts.begin(), texts.size()}, {codes.begin(), codes.size()}, false);
}

void EngineChecks::check_requirements(std::string_view name, const TextInterface* text, Requirements codes) const {
    check_text_list(name, {&text, 1}, codes, false);
}

void EngineChecks::check_requirements(std::string_view name, const TextInterface* text,
                                      std::initializer_list<InputRequirement> codes) const {
    check_text_list(name, {&text, 1}, {codes.begin(), codes.size()}, false);
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<UnitCiphertext*>& texts,
                                      Requirements codes) const {
    const std::vector<const TextInterface*> list(texts.begin(), texts.end());
    check_text_list(name, list, codes, true);
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<UnitCiphertext*>& texts,
                                      std::initializer_list<InputRequirement> codes) const {
    check_requirements(name, texts, Requirements{codes.begin(), codes.size()});
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<Ciphertext*>& texts,
                                      Requirements codes) const {
    const std::vector<const TextInterface*> list(texts.begin(), texts.end());
    check_text_list(name, list, codes, true);
}

void EngineChecks::check_requirements(std::string_view name, const std::vector<Ciphertext*>& texts,
                                      std::initializer_list<InputRequirement> codes) const {
    check_requirements(name, texts, Requirements{codes.begin(), codes.size()});
}

void EngineChecks::check_pair_consistency(std::string_view name, const TextInterface* first,
                                          const TextInterface* second,
                                          std::initializer_list<InputRequirement> codes) const {
    for (InputRequirement code : codes) {
        const char* fragment = nullptr;
        switch (code) {
            case InputRequirement::same_ntt_state:
            case InputRequirement::same_size:
            case InputRequirement::same_level:
            case InputRequirement::same_rescaled_state:
                fragment = match_failure(code, *second, *first, false);
                break;
            default:
                break;
        }
        if (fragment)
            fail(std::string(name) + fragment + first->type_name() + " and " + second->type_name() +
                 " does not match.");
    }
}

void EngineChecks::check_decomposed_level(std::string_view name, const TextInterface* text,
                                          const DataInterface* decomposed,
                                          std::initializer_list<InputRequirement> codes) const {
    for (InputRequirement code : codes) {
        if (code == InputRequirement::same_level && text->level() != decomposed->level())
            fail(std::string(name) + ": the level of the input " + text->type_name() +
                 " and decomposed ciphertext does not match.");
    }
}

}  // namespace ostrel::fhe
