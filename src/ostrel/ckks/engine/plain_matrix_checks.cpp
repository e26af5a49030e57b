// Input checks of plain and light plain matrices.
#include <stdexcept>
#include <string>

#include "ostrel/ckks/engine/input_check.h"

namespace ostrel::fhe {

namespace {

// Joins the three parts as they stand, so callers supply the punctuation and leading spaces. It
// never returns, which is why the checks below go on without an else.
[[noreturn]] void fail(std::string_view name, std::string_view prefix, std::string_view sentence) {
    std::string message(name);
    message += prefix;
    message += sentence;
    throw std::runtime_error(message);
}

// The codes a matrix kind tests; every other code is skipped.
bool tested(InputRequirement code, bool light) {
    switch (code) {
        case InputRequirement::same_level:
        case InputRequirement::positive_level:
            return true;
        case InputRequirement::ntt_form:
        case InputRequirement::rescaled:
            return !light;
        case InputRequirement::coefficient_form:
            return light;
        default:
            return false;
    }
}

// Walks the stored units and throws at the first failure. For each unit the order is
// compatibility, form, the listed codes in the caller's order, then the level, and this order
// decides which message a unit with several faults gives. A matrix with no diagonals passes,
// whatever its own level.
template <class U>
void check_matrix(const EngineChecks& checks, std::string_view name, const EncodedMatrix<U>& matrix,
                  std::initializer_list<InputRequirement> codes, std::string_view prefix, bool light) {
    const U* first = nullptr;
    for (const auto& [giant, babies] : matrix.diagonals()) {
        for (const auto& [baby, unit] : babies) {
            // The first unit visited is the reference for same_level and is compared with itself.
            if (first == nullptr) first = unit;
            if (!checks.is_compatible(*unit)) fail(name, prefix, " is not compatible with this engine.");
            if (!checks.is_well_formed(static_cast<const Data&>(*unit))) fail(name, prefix, " is malformed.");
            for (InputRequirement code : codes) {
                if (!tested(code, light)) continue;
                const DataFlags flags = unit->flags();
                switch (code) {
                    case InputRequirement::ntt_form:
                        if (!is_ntt(flags)) fail(name, prefix, " should be in NTT form.");
                        break;
                    case InputRequirement::coefficient_form:
                        if (is_ntt(flags)) fail(name, prefix, " should not be in NTT form.");
                        break;
                    case InputRequirement::same_level:
                        // Compares units only with one another. If the matrix says level 5 and its
                        // first unit is at 4, this passes and the check after the loop throws.
                        if (unit->level() != first->level()) fail(name, prefix, " is malformed.");
                        break;
                    case InputRequirement::positive_level:
                        if (unit->level() == 0) fail(name, prefix, " should have a positive level.");
                        break;
                    case InputRequirement::rescaled:
                        if (!is_rescaled(flags)) fail(name, prefix, " should be rescaled.");
                        break;
                    // Not reached, since tested() lets through just the five codes above. A new
                    // code needs a case in both switches.
                    default:
                        break;
                }
            }
            // The operations take the level of every diagonal from the matrix's own.
            if (static_cast<int32_t>(unit->level()) != matrix.level()) fail(name, prefix, " is malformed.");
        }
    }
}

}  // namespace

void EngineChecks::check_plain_matrix(std::string_view name, const PlainMatrix* matrix,
                                      std::initializer_list<InputRequirement> codes) const {
    check_matrix(*this, name, *matrix, codes, ": the input plain matrix", false);
}

// Even with an empty code list, compatibility, form and level agreement are still checked for each
// unit.
void EngineChecks::check_plain_matrix(std::string_view name, const LightPlainMatrix* matrix,
                                      std::initializer_list<InputRequirement> codes) const {
    check_matrix(*this, name, *matrix, codes, ": the input light plain matrix", true);
}

// The target itself is checked first. An equal level passes: a matrix at level 5 reaches 5 but
// throws for 6. level_down calls this after check_plain_matrix, when the matrix's level is known
// to match its units.
void EngineChecks::check_input_reaches_level(std::string_view name, const PlainMatrix* matrix, int level) const {
    check_parameter_level(name, level);
    if (matrix->level() < level) fail(name, ": the level of the input plain matrix", " is less than the target level.");
}

}  // namespace ostrel::fhe
