/*
 * Turns requirement codes into the words of a failed check. One switch tests a single text and
 * returns a whole sentence, the other compares a text with the first input and returns only the
 * name of the property that differs. Both put the code through the same filter first, and both
 * answer nullptr for a code they do not handle, so a null result alone does not show that anything
 * was tested. The results are string literals, so the caller has nothing to free.
 */
#include "ostrel/data/input_requirements.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;

// The range test has to come before the lookup, because std::bitset::test throws std::out_of_range
// for a position past the end. With 27 bits, code 26 is looked up, while 27 and -1 count as
// skipped without a lookup.
bool skip(R code, const SkippedRequirements& skipped) {
    const auto value = static_cast<int32_t>(code);
    return value < 0 || value >= static_cast<int32_t>(skipped.size()) || skipped.test(static_cast<size_t>(value));
}

}  // namespace

const char* requirement_failure(R code, const RequirementFacts& x, const SkippedRequirements& skipped) {
    if (skip(code, skipped)) return nullptr;
    switch (code) {
        case R::two_polynomials:
            return x.polynomial_count != 2 ? "should have 2 polynomials." : nullptr;
        case R::three_polynomials:
            return x.polynomial_count != 3 ? "should have 3 polynomials." : nullptr;
        case R::ntt_form:
            return !x.ntt ? "should be in NTT form." : nullptr;
        // Not the inverse of ntt_form, which reads another fact: a text with transformed set and
        // ntt unset fails both codes.
        case R::coefficient_form:
            return x.transformed ? "should not be in NTT form." : nullptr;
        case R::not_rescaled:
            return x.rescaled ? "should not be rescaled." : nullptr;
        // The matching code has a case in both switches. With a first input of 2 polynomials, a
        // text of 3 passes here but fails in requirement_mismatch; the plain code accepts that
        // pair.
        case R::two_or_three_polynomials_matching:
        case R::two_or_three_polynomials:
            return x.polynomial_count != 2 && x.polynomial_count != 3 ? "should have either 2 or 3 polynomials."
                                                                      : nullptr;
        case R::level_zero:
            return x.level != 0 ? "should be level 0." : nullptr;
        case R::multiparty_state:
            return !x.multiparty ? "should be in multiparty state." : nullptr;
        case R::real_message:
            return x.complex_message ? "contains a complex message." : nullptr;
        case R::below_max_level:
            return x.at_max_level ? "should not be at max level." : nullptr;
        case R::positive_level:
            return x.level == 0 ? "should have a positive level." : nullptr;
        // Only the combination fails: a rescaled text at level 1 passes, and so does an unrescaled
        // one at level 0.
        case R::not_rescaled_at_level_zero:
            return x.level == 0 && x.rescaled ? "should not be rescaled at level 0." : nullptr;
        case R::not_multiparty:
            return x.multiparty ? "should not be in multiparty state." : nullptr;
        case R::rescaled:
            return !x.rescaled ? "should be rescaled." : nullptr;
        case R::ntt_2d_form:
            return !x.ntt_2d ? "should be in NTT 2D form." : nullptr;
        case R::ntt_3d_form:
            return !x.ntt_3d ? "should be in NTT 3D form." : nullptr;
        case R::ntt_4d_form:
            return !x.ntt_4d ? "should be in NTT 4D form." : nullptr;
        case R::multiplied:
            return !x.multiplied ? "should be multiplied before rescale." : nullptr;
        default:
            return nullptr;
    }
}

const char* requirement_mismatch(R code, const RequirementFacts& x, const RequirementFacts& first,
                                 const SkippedRequirements& skipped) {
    if (skip(code, skipped)) return nullptr;
    switch (code) {
        case R::same_ntt_state:
            return x.ntt != first.ntt ? "NTT state" : nullptr;
        case R::two_or_three_polynomials_matching:
        case R::same_polynomial_count:
            return x.polynomial_count != first.polynomial_count ? "polynomial count" : nullptr;
        case R::same_multiparty_state:
            return x.multiparty != first.multiparty ? "multiparty state" : nullptr;
        case R::same_size:
            return x.unit_count != first.unit_count ? "size" : nullptr;
        case R::same_level:
            return x.level != first.level ? "level" : nullptr;
        case R::same_rescaled_state:
            return x.rescaled != first.rescaled ? "rescaled state" : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace ostrel::fhe
