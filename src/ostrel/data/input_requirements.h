// The requirement codes of the engines' input checks, shared by the CKKS and GL engines: what each
// code tests and how its failure reads, written once. Each engine states the facts of a text its own
// way (which flag is "NTT form", whether a level can still go up) and names the codes it skips.
#pragma once

#include <bitset>
#include <cstdint>

namespace ostrel::fhe {

// The per-input requirements of the engines' checks. The numbers are fixed: operations name their
// requirements by number, and a code outside the range a check form tests is skipped.
enum class InputRequirement : int32_t {
    none = 0,
    two_polynomials = 1,
    three_polynomials = 2,
    ntt_form = 3,
    coefficient_form = 4,
    same_ntt_state = 5,
    not_rescaled = 6,
    two_or_three_polynomials_matching = 7,
    level_zero = 8,
    same_multiparty_state = 9,
    same_delta = 10,  // fixed-rotation-key vectors only
    multiparty_state = 11,
    real_message = 12,
    same_size = 13,
    below_max_level = 14,
    same_level = 15,
    two_or_three_polynomials = 16,
    positive_level = 17,
    not_rescaled_at_level_zero = 18,
    same_rescaled_state = 19,
    not_multiparty = 20,
    same_polynomial_count = 21,  // vector forms only
    rescaled = 22,               // plain matrices only
    ntt_2d_form = 23,            // the GL engine's forms
    ntt_3d_form = 24,
    ntt_4d_form = 25,
    multiplied = 26,
};

// What the codes test of one text, read from its header.
struct RequirementFacts {
    int polynomial_count = 0;
    int level = 0;
    int unit_count = 0;
    bool ntt = false;          // the form code 3 asks for
    bool transformed = false;  // any transform form: code 4 refuses it
    bool rescaled = false;
    bool multiparty = false;
    bool complex_message = false;
    bool multiplied = false;
    bool at_max_level = false;  // code 14: no level above this one
    bool ntt_2d = false;
    bool ntt_3d = false;
    bool ntt_4d = false;
};

// Indexed by code; a code outside 0 to 26 is skipped like a code in the set.
using SkippedRequirements = std::bitset<27>;

// The sentence of a failed single-text code ("should have 2 polynomials."), or nullptr when the text
// passes, the code compares texts, or it is skipped.
const char* requirement_failure(InputRequirement code, const RequirementFacts& text,
                                const SkippedRequirements& skipped);

// The property a comparing code finds different between `text` and the first input ("NTT state"), or
// nullptr when they match, the code tests a single text, or it is skipped.
const char* requirement_mismatch(InputRequirement code, const RequirementFacts& text, const RequirementFacts& first,
                                 const SkippedRequirements& skipped);

}  // namespace ostrel::fhe
