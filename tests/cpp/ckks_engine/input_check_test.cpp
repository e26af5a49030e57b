// link: ostrel_ckks_engine
#include "ostrel/ckks/engine/input_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;
using test::small_config;
using IR = InputRequirement;

// Tests the argument checks an engine runs before an operation, comparing exact error texts. Texts
// are built directly from headers with a chosen state, so no keys or encryption are needed. The
// first test is driven by a table: requirement_cases pairs a requirement code with a passing and a
// failing state, make builds inputs from them, and expected_message works out the text, or its
// absence, for a given number of inputs. The later tests cover what the table cannot: the wording
// for other kinds of text, the order of checks, compatibility, malformed headers and the
// two-argument forms.
constexpr const char* kName = "Some Operation";

// The state of a one-unit-or-more ciphertext in the table below.
struct Spec {
    // The defaults describe a plain ciphertext: two polynomials, no flags, level 1, one unit. A
    // table row names only what differs from it, so changing a default changes the meaning of
    // every row that writes {}.
    int polynomials = 2;
    DataFlags flags = 0;
    int level = 1;
    // When set, `level` is ignored, because the header is then built from moduli id 0 directly and
    // takes its level from that basis.
    bool top = false;  // on moduli id 0
    int units = 1;
};

// Both branches compute level and row count from the basis and flags, so the header stays well
// formed and a failure can only come from the requirement under test. The units are passed on as
// raw pointers, and nothing here deletes them.
std::unique_ptr<Ciphertext> make(const CKKSParameters& p, const Spec& s) {
    std::vector<UnitCiphertext*> units;
    for (int i = 0; i < s.units; ++i) {
        const DataFields fields = s.top ? test::fields_on(p, 0, s.flags) : test::text_fields(p, s.level, s.flags);
        units.push_back(new UnitCiphertext(fields, s.polynomials));
    }
    return std::make_unique<Ciphertext>(units);
}

struct RequirementCase {
    IR code;
    // Gives the state that must satisfy the code. For a comparison it is also the reference that
    // the failing input differs from.
    Spec pass;             // every other input
    Spec fail;             // the input that fails
    // A single test names the input, so its sentence follows the ordinal prefix. A comparison
    // speaks of all inputs together, so its fragment starts with the colon and expected_message
    // adds the ending.
    const char* sentence;  // single test: after the prefix; comparison: the fragment
    bool comparison;
    // Tells whether the form taking a span of TextInterface pointers tests this code. When false,
    // even the failing state must pass there.
    bool in_list;
    // The same for the form taking a vector of Ciphertext pointers. The two columns differ for
    // some codes: real_message is tested only in the list form, same_polynomial_count only in the
    // vector form.
    bool in_vector;
};

const std::vector<RequirementCase>& requirement_cases() {
    using F = DataFlags;
    // Flags are raw bits whose meaning shows in the rows: 0x1 marks a complex message, 0x2 NTT
    // form, 0x4 rescaled, 0x10 multiparty and 0x1000 multiplied. two_or_three_polynomials_matching
    // has two rows because it can fail in two ways: four polynomials break the count rule, while
    // three next to two break only the comparison. The table is static, so the returned reference
    // and pointers to its codes stay valid.
    static const std::vector<RequirementCase> cases = {
        {IR::two_polynomials, {}, {.polynomials = 3}, "should have 2 polynomials.", false, true, true},
        {IR::three_polynomials, {.polynomials = 3}, {}, "should have 3 polynomials.", false, true, true},
        {IR::ntt_form, {.flags = F{0x2}}, {}, "should be in NTT form.", false, true, true},
        {IR::coefficient_form, {}, {.flags = F{0x2}}, "should not be in NTT form.", false, true, true},
        {IR::same_ntt_state, {}, {.flags = F{0x2}}, ": the NTT state of the input ", true, true, true},
        {IR::not_rescaled, {}, {.flags = F{0x4}}, "should not be rescaled.", false, true, true},
        {IR::two_or_three_polynomials_matching,
         {},
         {.polynomials = 4},
         "should have either 2 or 3 polynomials.",
         false,
         true,
         true},
        {IR::two_or_three_polynomials_matching,
         {},
         {.polynomials = 3},
         ": the polynomial count of the input ",
         true,
         true,
         true},
        {IR::level_zero, {.level = 0}, {}, "should be level 0.", false, true, true},
        {IR::same_multiparty_state, {}, {.flags = F{0x10}}, ": the multiparty state of the input ", true, true, true},
        {IR::multiparty_state, {.flags = F{0x10}}, {}, "should be in multiparty state.", false, true, true},
        {IR::real_message, {}, {.flags = F{0x1}}, "contains a complex message.", false, true, false},
        {IR::same_size, {}, {.units = 2}, ": the size of the input ", true, true, true},
        {IR::below_max_level, {}, {.top = true}, "should not be at max level.", false, true, true},
        {IR::same_level, {}, {.level = 0}, ": the level of the input ", true, true, true},
        {IR::two_or_three_polynomials,
         {.polynomials = 3},
         {.polynomials = 1},
         "should have either 2 or 3 polynomials.",
         false,
         true,
         true},
        {IR::positive_level, {}, {.level = 0}, "should have a positive level.", false, true, true},
        {IR::not_rescaled_at_level_zero,
         {.flags = F{0x4}},
         {.flags = F{0x4}, .level = 0},
         "should not be rescaled at level 0.",
         false,
         true,
         false},
        {IR::same_rescaled_state, {}, {.flags = F{0x4}}, ": the rescaled state of the input ", true, true, true},
        {IR::not_multiparty, {}, {.flags = F{0x10}}, "should not be in multiparty state.", false, true, false},
        {IR::same_polynomial_count, {}, {.polynomials = 3}, ": the polynomial count of the input ", true, false, true},
        {IR::multiplied, {.flags = F{0x1000}}, {}, "should be multiplied before rescale.", false, true, false},
        // Never tested by these forms, whatever the input.
        {IR::none, {}, {.polynomials = 5, .flags = F{0x1017}}, "", false, false, false},
        {IR::same_delta, {}, {.polynomials = 5}, "", false, false, false},
        {IR::rescaled, {}, {}, "", false, false, false},
        {IR::ntt_2d_form, {}, {}, "", false, false, false},
        {IR::ntt_4d_form, {}, {}, "", false, false, false},
        {static_cast<IR>(27), {}, {.polynomials = 5}, "", false, false, false},
        {static_cast<IR>(-1), {}, {.polynomials = 5}, "", false, false, false},
    };
    return cases;
}

// With one input the prefix reads "Some Operation: the input ciphertext "; with several, an
// ordinal comes before "input", as in "the second input ciphertext ".
std::string ordinal_prefix(int count, int index) {
    return with_ordinal(std::string(kName) + ": the", count, index) + " input ciphertext ";
}

// The message a list of `count` inputs whose input `failing` has the failing state must give, or
// nothing.
std::optional<std::string> expected_message(const RequirementCase& c, bool vector_form, int count, int failing) {
    // A form that does not test the code must accept the failing state, so no message is expected.
    if (!(vector_form ? c.in_vector : c.in_list)) return std::nullopt;
    if (c.comparison) {
        // A lone input has nothing to be compared with.
        if (count == 1) return std::nullopt;
        // `failing` plays no part in this text. For same_level it reads "Some Operation: the level
        // of the input ciphertexts does not match."
        return std::string(kName) + c.sentence + "ciphertexts does not match.";
    }
    return ordinal_prefix(count, failing) + c.sentence;
}

// Runs each row through both forms and several input counts, with exactly one input in the failing
// state. Checking the position as well as the sentence catches a loop that stops early or names
// the wrong input.
TEST(GenericCheck, EveryRequirementInListAndVectorFormsWithOrdinals) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    for (const RequirementCase& c : requirement_cases()) {
        for (bool vector_form : {false, true}) {
            // (count, failing input): the ordinal words first, second, third, 5th, 21th and none.
            for (auto [count, failing] : {std::pair{1, 0}, {2, 0}, {2, 1}, {3, 2}, {5, 4}, {21, 20}}) {
                // All combinations share the same assertion lines, so without this trace a failure
                // would not say which row, form or position caused it.
                SCOPED_TRACE(testing::Message()
                             << "code " << static_cast<int>(c.code) << (vector_form ? " vector" : " list") << " count "
                             << count << " failing " << failing);
                // A comparison cannot fail at the first input: there it is the reference.
                if (c.comparison && failing == 0 && count > 1) continue;
                // Owns the texts for this combination; the vectors built inside `run` hold plain
                // pointers into it, so it has to outlive the calls below.
                std::vector<std::unique_ptr<Ciphertext>> owned;
                for (int i = 0; i < count; ++i) owned.push_back(make(p, i == failing ? c.fail : c.pass));
                // A view of one code inside the static table, not a copy.
                const Requirements codes(&c.code, 1);
                auto run = [&] {
                    if (vector_form) {
                        std::vector<Ciphertext*> texts;
                        for (auto& t : owned) texts.push_back(t.get());
                        checks.check_requirements(kName, texts, codes);
                    } else {
                        // The element type and the explicit span select the list form; the vector
                        // of Ciphertext pointers above selects the other overload.
                        std::vector<const TextInterface*> texts;
                        for (auto& t : owned) texts.push_back(t.get());
                        checks.check_requirements(kName, std::span<const TextInterface* const>(texts), codes);
                    }
                };
                if (const auto message = expected_message(c, vector_form, count, failing)) {
                    expect_message(run, *message);
                } else {
                    // Covers the codes that are never tested too: the row for `none` passes with
                    // five polynomials and several flags set.
                    EXPECT_NO_THROW(run());
                }
            }
        }
    }
}

TEST(GenericCheck, KindWordsOfUnitTexts) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    auto a = test::make_unit<UnitCiphertext>(p, 1);
    // Differs from `a` only in the multiparty bit, so no other comparison could explain the
    // message.
    auto b = test::make_unit<UnitCiphertext>(p, 1, 2, data_flag::multiparty);
    expect_message(
        [&] {
            checks.check_requirements("Add Unit Ciphertexts", {a.get(), b.get()}, {IR::same_multiparty_state});
        },
        "Add Unit Ciphertexts: the multiparty state of the input unit ciphertexts does not match.");
    auto four = test::make_unit<UnitCiphertext>(p, 1, 4);
    expect_message(
        [&] {
            // Passing a vector instead of a braced list takes the vector form, which must use the
            // same kind words and ordinals.
            checks.check_requirements("Add Unit Ciphertexts", std::vector{a.get(), four.get()},
                                      {IR::two_or_three_polynomials});
        },
        "Add Unit Ciphertexts: the second input unit ciphertext should have either 2 or 3 polynomials.");
    // One polynomial is too few for this code, and the message must say "unit plaintext", so the
    // kind word follows the text's own type.
    auto plain = test::make_unit<UnitPlaintext>(p, 1, 1);
    expect_message([&] { checks.check_requirements("Rescale Plaintext", plain.get(), {IR::two_or_three_polynomials}); },
                   "Rescale Plaintext: the input unit plaintext should have either 2 or 3 polynomials.");
    // A list of one input never fails a comparison; code 7 still tests its count there.
    EXPECT_NO_THROW(checks.check_requirements(kName, four.get(), {IR::same_level, IR::same_polynomial_count}));
    expect_message([&] { checks.check_requirements(kName, four.get(), {IR::two_or_three_polynomials_matching}); },
                   "Some Operation: the input unit ciphertext should have either 2 or 3 polynomials.");
    // An empty vector passes.
    EXPECT_NO_THROW(checks.check_requirements(kName, std::vector<UnitCiphertext*>{}, {IR::two_polynomials}));
}

TEST(GenericCheck, CodesRunInListOrderAndInputsInTurn) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    // Breaks both codes used below, having three polynomials and NTT form. Swapping the codes must
    // therefore swap the message.
    auto ntt3 = make(p, {.polynomials = 3, .flags = 0x2});
    expect_message(
        [&] {
            checks.check_requirements(kName, ntt3.get(), {IR::coefficient_form, IR::two_polynomials});
        },
        "Some Operation: the input ciphertext should not be in NTT form.");
    expect_message(
        [&] {
            checks.check_requirements(kName, ntt3.get(), {IR::two_polynomials, IR::coefficient_form});
        },
        "Some Operation: the input ciphertext should have 2 polynomials.");
    // Input 0 fails code 16 and input 1 is incompatible: input 0 is named.
    CKKSConfig other = small_config();
    // A different slot count is enough to make every text built from `q` incompatible with
    // `checks`.
    other.log_slot_count = 5;
    const CKKSParameters q(other);
    auto one_poly = make(p, {.polynomials = 1});
    auto foreign = make(q, {});
    // Compatibility is not tested for all inputs up front. Input 0 goes through its requirement
    // first, so its polynomial count is reported before the foreign second input is reached.
    expect_message(
        [&] {
            checks.check_requirements(kName, {one_poly.get(), foreign.get()}, {IR::two_or_three_polynomials});
        },
        "Some Operation: the first input ciphertext should have either 2 or 3 polynomials.");
    // Compatibility comes before any requirement, even one that would also fail.
    auto foreign_bad = make(q, {.polynomials = 1});
    expect_message([&] { checks.check_requirements(kName, foreign_bad.get(), {IR::two_or_three_polynomials}); },
                   "Some Operation: the input ciphertext is not compatible with this engine.");
    // Code 18 passes for a rescaled text at any positive level; code 14 never fails without
    // the one_more_level property.
    EXPECT_NO_THROW(
        checks.check_requirements(kName, make(p, {.flags = 0x4, .level = 1}).get(), {IR::not_rescaled_at_level_zero}));
    CKKSConfig no_extra = small_config();
    // In the table a text on moduli id 0 fails below_max_level; here only the preset changes and
    // the same kind of text passes. The text is built from this checker's own parameters to stay
    // compatible.
    no_extra.scheme_preset = SchemePreset::P1;
    const EngineChecks p1(no_extra);
    EXPECT_NO_THROW(p1.check_requirements(kName, make(p1.parameters(), {.top = true}).get(), {IR::below_max_level}));
}

TEST(GenericCheck, CompatibilityComparesPresetSlotsRingAndSpecialPrimes) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    // The reference header. Each pass of the loop changes one field in a fresh copy, so a refusal
    // can only come from that field.
    DataFields base = test::text_fields(p, 1);
    EXPECT_TRUE(checks.is_compatible(UnitCiphertext(base, 2)));
    for (int field = 0; field < 4; ++field) {
        DataFields f = base;
        switch (field) {
            case 0:
                f.scheme_preset = SchemePreset::P9;
                break;
            case 1:
                f.log_slot_count = 11;
                break;
            case 2:
                // coeff_count keeps its old value, so it is the log field by itself that must make
                // the text incompatible.
                f.log_coeff_count = 14;
                break;
            case 3:
                f.special_prime_count = 2;
                break;
        }
        EXPECT_FALSE(checks.is_compatible(UnitCiphertext(f, 2))) << field;
    }
    // Flags, level, moduli id and polynomial count are not compared.
    DataFields f = test::text_fields(p, 0, 0x17);
    EXPECT_TRUE(checks.is_compatible(UnitCiphertext(f, 3)));
}

// A text read from a file can claim a basis its rows do not have; it must be refused before any
// kernel reads rows that are not there.
TEST(GenericCheck, MalformedTextsAreRefused) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    // Passes an empty list of codes, so the refusal has to come from the check made on every text
    // and not from a requirement the operation asked for.
    auto expect_malformed = [&](TextInterface* text, const std::string& kind) {
        expect_message([&] { checks.check_requirements(kName, text, {}); },
                       "Some Operation: the input " + kind + " is malformed.");
    };
    DataFields rows = test::text_fields(p, 1);
    // Claims one row more than its basis has, with the rest of the header consistent.
    rows.row_count = static_cast<uint8_t>(rows.row_count + 1);
    UnitCiphertext too_many_rows(rows, 2);
    expect_malformed(&too_many_rows, "unit ciphertext");

    DataFields extended = test::text_fields(p, 1);
    // The flag is set after the header was computed, so row_count still counts only the level
    // rows. Passing the flag to text_fields instead would give a consistent header and defeat the
    // test.
    extended.flags = data_flag::extended;  // the special-prime rows are missing
    UnitPlaintext missing_special(extended, 1);
    expect_malformed(&missing_special, "unit plaintext");

    DataFields unknown = test::text_fields(p, 1);
    // An id without a basis has to come out as the malformed message, not as the std::out_of_range
    // that lookups by moduli id can throw.
    unknown.moduli_id = 999;
    UnitCiphertext unknown_basis(unknown, 2);
    expect_malformed(&unknown_basis, "unit ciphertext");

    // The level must be the one the basis and the rescaled flag give (an edited level byte).
    DataFields off_level = test::text_fields(p, 1);
    // The basis is the one for level 1, so a level byte of 0 contradicts it even though level 0
    // exists in this configuration.
    off_level.level = 0;
    UnitCiphertext level_off_basis(off_level, 2);
    expect_malformed(&level_off_basis, "unit ciphertext");
    DataFields off_rescaled = test::text_fields(p, 1);
    // Basis and level were chosen with the flag clear. Read with the rescaled flag, the same basis
    // gives another level, so setting the bit alone breaks the header.
    off_rescaled.flags = data_flag::rescaled;
    UnitCiphertext rescaled_flag_alone(off_rescaled, 2);
    expect_malformed(&rescaled_flag_alone, "unit ciphertext");

    // Units of a long text must agree in basis and polynomial count, and each be well formed.
    Ciphertext mixed_levels(
        {test::make_unit<UnitCiphertext>(p, 1).release(), test::make_unit<UnitCiphertext>(p, 0).release()});
    // Each unit is well formed by itself; only their combination is wrong. The message therefore
    // names the whole ciphertext and no single unit.
    expect_malformed(&mixed_levels, "ciphertext");
    Ciphertext mixed_counts(
        {test::make_unit<UnitCiphertext>(p, 1).release(), test::make_unit<UnitCiphertext>(p, 1, 3).release()});
    expect_malformed(&mixed_counts, "ciphertext");
    CKKSConfig other = small_config();
    other.log_slot_count = 4;
    const CKKSParameters q(other);
    Ciphertext foreign_second(
        {test::make_unit<UnitCiphertext>(p, 1).release(), test::make_unit<UnitCiphertext>(q, 1).release()});
    // The first unit fits the engine and the second has another slot count. The mismatch inside
    // the text is reported as malformed, not as an incompatible input.
    expect_malformed(&foreign_second, "ciphertext");

    // A light unit holds one row of integers on the basis below its level.
    DataFields light = test::text_fields(p, 1, data_flag::light | data_flag::rescaled);
    // text_fields computes the row count of a full text on that basis, so the single row of a
    // light unit has to be set by hand.
    light.row_count = 1;
    UnitLightPlaintext good_light(light, 1);
    EXPECT_NO_THROW(checks.check_requirements(kName, &good_light, {}));
    // Only the row count changes from the accepted header above, so it alone must cause the
    // refusal.
    light.row_count = 2;
    UnitLightPlaintext bad_light(light, 1);
    expect_malformed(&bad_light, "unit light plaintext");

    // Well-formed texts at every level pass.
    for (int level : {-1, 0, 1}) {
        // Guards against a check that is too strict: the lowest level, -1, is valid and must not
        // be mistaken for a broken header.
        auto t = make(p, {.level = level});
        EXPECT_NO_THROW(checks.check_requirements(kName, t.get(), {})) << level;
    }
    EXPECT_NO_THROW(checks.check_requirements(kName, make(p, {.top = true}).get(), {}));
}

TEST(PairConsistency, ComparesNttSizeLevelAndRescaledOnly) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    auto ct = make(p, {.units = 2});
    // One unit at level 0 with the NTT and multiparty bits set, against two units at level 1 with
    // no flags. The pair differs in several ways at once, so each call below passes a single code
    // and only that difference may be reported.
    std::vector<UnitPlaintext*> units{test::make_unit<UnitPlaintext>(p, 0, 1, 0x12).release()};
    Plaintext pt(units);
    const char* name = "Add Ciphertext And Plaintext";
    expect_message([&] { checks.check_pair_consistency(name, ct.get(), &pt, {IR::same_size}); },
                   "Add Ciphertext And Plaintext: the size of the input ciphertext and plaintext does not match.");
    expect_message([&] { checks.check_pair_consistency(name, ct.get(), &pt, {IR::same_level}); },
                   "Add Ciphertext And Plaintext: the level of the input ciphertext and plaintext does not match.");
    expect_message([&] { checks.check_pair_consistency(name, ct.get(), &pt, {IR::same_ntt_state}); },
                   "Add Ciphertext And Plaintext: the NTT state of the input ciphertext and plaintext does not match.");
    // The pair above agrees in its rescaled state, so this needs a ciphertext with that flag. The
    // arguments are also swapped, which shows that the message lists the kinds in argument order.
    expect_message(
        [&] { checks.check_pair_consistency(name, &pt, make(p, {.flags = 0x4}).get(), {IR::same_rescaled_state}); },
        "Add Ciphertext And Plaintext: the rescaled state of the input plaintext and ciphertext does not match.");
    // Other codes compare nothing, the multiparty bit included.
    EXPECT_NO_THROW(checks.check_pair_consistency(name, ct.get(), &pt,
                                                  {IR::two_or_three_polynomials_matching, IR::same_multiparty_state}));
}

TEST(DecomposedLevel, OnlyCodeFifteen) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    auto unit = test::make_unit<UnitCiphertext>(p, 1);
    // One level below `unit`, with the same flags. The message calls this argument the "decomposed
    // ciphertext" whatever its own type, so the wording comes from its position.
    auto lower = test::make_unit<UnitCiphertext>(p, 0);
    expect_message([&] { checks.check_decomposed_level("Rotate Unit", unit.get(), lower.get(), {IR::same_level}); },
                   "Rotate Unit: the level of the input unit ciphertext and decomposed ciphertext does not match.");
    // The levels still differ, but without same_level in the list they are not compared.
    EXPECT_NO_THROW(checks.check_decomposed_level("Rotate Unit", unit.get(), lower.get(), {IR::same_ntt_state}));
}

}  // namespace
}  // namespace ostrel::fhe
