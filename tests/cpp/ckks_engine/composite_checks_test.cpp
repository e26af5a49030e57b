// link: ostrel_ckks_engine
// The engine's checks of composite keys: compatibility of every part in its order, and the level
// of an input against a matrix multiplication key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ostrel/ckks/engine/input_check.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;
using test::small_config;

// Parameters that differ from the engine's only in the log slot count.
CKKSParameters foreign_parameters() {
    // Starts from a copy of the engine's own configuration, so whatever is not set here stays
    // equal.
    CKKSConfig other = small_config();
    // Each foreign case relies on small_config() holding some other value here. If it also held 4,
    // keys built on these parameters would pass as the engine's own.
    other.log_slot_count = 4;
    return CKKSParameters(other);
}

// A switching key of the engine at level 1 whose rows do not match its basis.
KeySwitchingKey* malformed_switching_key(const CKKSParameters& p) {
    // The id names a basis the engine knows, so the key counts as belonging to the engine and is
    // reported as malformed, not as incompatible.
    const uint16_t id = static_cast<uint16_t>(p.key_moduli_id(test::level_basis(p, 1, false)));
    DataFields fields = test::fields_on(p, id, data_flag::extended);
    // One row fewer than the basis calls for. The subtraction is done in int, hence the cast back
    // to the field's width.
    fields.row_count = static_cast<uint8_t>(fields.row_count - 1);
    return new KeySwitchingKey(fields, 2);
}

// A fixed rotation key of the engine over such a switching key.
FixedRotationKey* malformed_fixed_key(const CKKSParameters& p, int delta) {
    // The maps are the regular ones for delta, which leaves the switching key as the only spoiled
    // piece. They arrive in owning pointers, and release() hands them to the new key.
    auto [index, sign] = automorphism_maps(static_cast<int>(p.coeff_count()), delta);
    return new FixedRotationKey(malformed_switching_key(p), index.release(), sign.release(), delta);
}

// Pairs the key with a permutation table whose 16 entries all hold the key's own delta, so the two
// agree. Both pointers in the result are raw: dropping a context without passing it to a key means
// deleting both, as replace_context does.
RotationContext context(FixedRotationKey* key) {
    std::vector<int> entries(16, key->delta());
    return {key, new PermutationParameters2D(std::move(entries))};
}

// Well-formed variant: the rotation key is built for the given level, delta and flags, then
// released because a context holds raw pointers.
RotationContext context(const CKKSParameters& p, int level, int delta, DataFlags flags = 0) {
    return context(test::make_fixed_rotation_key(p, level, delta, flags).release());
}

// A stage matrix of diagonals at level 1 under the given parameters, in NTT form.
EncodedMatrix<UnitPlaintext>* matrix_of(const std::vector<const CKKSParameters*>& diagonals, bool malformed = false) {
    auto* matrix = new EncodedMatrix<UnitPlaintext>(4);
    matrix->set_level(1);
    // Diagonal i is built on the i-th parameter set, so {&p, &p, &q} gives indices 0 and 1 to the
    // engine and index 2 to the foreign set.
    for (size_t i = 0; i < diagonals.size(); ++i) {
        DataFields fields = test::text_fields(*diagonals[i], 1, data_flag::ntt);
        // Only the last diagonal loses a row. For a list of one, such as {&p}, that is diagonal 0.
        if (malformed && i + 1 == diagonals.size()) fields.row_count = static_cast<uint8_t>(fields.row_count - 1);
        matrix->set_diagonal(0, static_cast<int32_t>(i), new UnitPlaintext(fields, 1));
    }
    return matrix;
}

// The parts of a bootstrap key, all of the engine unless spoiled.
struct Parts {
    // Must stay the first member: the default initializers below read p, and members are
    // initialized in declaration order.
    const CKKSParameters& p;
    // List position and delta are separate things: position 0 holds delta 1 and position 1 holds
    // delta 2. Cases replace contexts by position, while the checks go by delta.
    std::vector<RotationContext> contexts{context(p, 1, 1), context(p, 1, 2)};
    StageMatrices coeff_to_slot{matrix_of({&p, &p}), matrix_of({&p})};
    StageMatrices slot_to_coeff{matrix_of({&p, &p, &p})};
    // Nothing here frees these two raw pointers. They pass to the small key in make(), so a case
    // that swaps one deletes the old key first.
    KeySwitchingKey* to_sparse = test::make_switching_key(p, 0);
    KeySwitchingKey* from_sparse = test::make_switching_key(p, 1);

    // Call it once, after all replacements: it moves both stage lists out and gives the two
    // switching keys away, so a second key could not be built from the same Parts. The three
    // bootstrap kinds take the same constructor arguments, which lets one template serve them.
    template <class Key>
    std::unique_ptr<Key> make() {
        return std::make_unique<Key>(3, 0, contexts, std::move(coeff_to_slot), std::move(slot_to_coeff),
                                     new SmallBootstrapKey(to_sparse, from_sparse));
    }
    // Frees the old key and its permutation together, since a context is a plain pair of raw
    // pointers. The position must already exist in the list.
    void replace_context(size_t i, RotationContext c) {
        delete contexts[i].key;
        delete contexts[i].permutation;
        contexts[i] = c;
    }
    // Taking the list by reference lets one helper serve both coeff_to_slot and slot_to_coeff. The
    // index must name an existing matrix.
    void replace(StageMatrices& list, size_t i, EncodedMatrix<UnitPlaintext>* matrix) {
        delete list[i];
        list[i] = matrix;
    }
};

TEST(CompositeKeyChecks, SmallBootstrapKeyTestsBothSwitchingKeysInOrder) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    const CKKSParameters q = foreign_parameters();
    const std::string incompatible = "Op: the input small bootstrap key is not compatible with this engine.";
    const std::string malformed = "Op: the input small bootstrap key is malformed.";
    // The two keys sit at different levels, 0 and 2, and are still accepted: compatibility does
    // not ask for equal levels.
    SmallBootstrapKey good(test::make_switching_key(p, 0), test::make_switching_key(p, 2));
    EXPECT_NO_THROW(checks.check_key_compatibility("Op", &good));
    // The first key is the engine's own here, so only a check that goes on to the second one can
    // report this.
    SmallBootstrapKey foreign_second(test::make_switching_key(p, 0), test::make_switching_key(q, 2));
    expect_message([&] { checks.check_key_compatibility("Op", &foreign_second); }, incompatible);
    // The first key is tested completely before the second.
    SmallBootstrapKey malformed_first(malformed_switching_key(p), test::make_switching_key(q, 2));
    expect_message([&] { checks.check_key_compatibility("Op", &malformed_first); }, malformed);
    // The same two faults swapped. Now the foreign key comes first and its message wins, so the
    // result follows position and not a preference for one kind of fault.
    SmallBootstrapKey foreign_first(test::make_switching_key(q, 0), malformed_switching_key(p));
    expect_message([&] { checks.check_key_compatibility("Op", &foreign_first); }, incompatible);
}

// Runs the same cases for each bootstrap key type; only the noun in the expected messages changes
// with the type.
template <class Key>
class BootstrapKeyChecks : public ::testing::Test {
protected:
    static std::string noun() {
        if (std::is_same_v<Key, LossyBootstrapKey>) return "lossy bootstrap key";
        if (std::is_same_v<Key, MergeBootstrapKey>) return "merge bootstrap key";
        return "bootstrap key";
    }
    // Declared before p, which is obtained from it during construction.
    const EngineChecks checks{small_config()};
    const CKKSParameters& p = checks.parameters();
    const CKKSParameters q = foreign_parameters();
    const std::string incompatible = "Op: the input " + noun() + " is not compatible with this engine.";
    const std::string malformed = "Op: the input " + noun() + " is malformed.";

    // Builds the key from the parts as they stand and expects the check to fail with exactly this
    // message. It uses up the parts through make(), so each case needs its own Parts.
    void expect(Parts& parts, const std::string& message) {
        auto key = parts.template make<Key>();
        expect_message([&] { checks.check_key_compatibility("Op", key.get()); }, message);
    }
};
using BootstrapKinds = ::testing::Types<BootstrapKey, LossyBootstrapKey, MergeBootstrapKey>;
TYPED_TEST_SUITE(BootstrapKeyChecks, BootstrapKinds);

TYPED_TEST(BootstrapKeyChecks, EveryPartIsTested) {
    // The fixture is a template, so its members are dependent names and need this-> in the test
    // body.
    const CKKSParameters& p = this->p;
    const CKKSParameters& q = this->q;
    {
        // Baseline: with nothing spoiled the key passes, so the failures below come from the one
        // part each block replaces.
        Parts parts{p};
        auto key = parts.template make<TypeParam>();
        EXPECT_NO_THROW(this->checks.check_key_compatibility("Op", key.get()));
    }
    {
        Parts parts{p};
        parts.replace_context(1, context(q, 1, 2));
        this->expect(parts, this->incompatible);
    }
    {
        Parts parts{p};
        // The two diagonals ahead of the foreign one are good, so a check that looked at the first
        // diagonal alone would wrongly pass.
        parts.replace(parts.slot_to_coeff, 0, matrix_of({&p, &p, &q}));  // the last diagonal
        this->expect(parts, this->incompatible);
    }
    {
        Parts parts{p};
        // Replaces only the second half of the small key, which a check ending at to_sparse would
        // miss.
        delete parts.from_sparse;
        parts.from_sparse = test::make_switching_key(q, 1);
        this->expect(parts, this->incompatible);
    }
}

// Contexts by delta, then the CoeffToSlot diagonals, then the SlotToCoeff ones, then the small
// key: a malformed part ahead of a foreign one decides the message, and the other way round.
TYPED_TEST(BootstrapKeyChecks, PartsAreTestedInOrder) {
    const CKKSParameters& p = this->p;
    const CKKSParameters& q = this->q;
    {
        Parts parts{p};
        parts.replace_context(1, context(q, 1, 2));
        // Position 0 now holds malformed delta 5 and position 1 holds foreign delta 2. Going by
        // position would give the malformed message instead.
        parts.replace_context(0, context(malformed_fixed_key(p, 5)));
        // Delta 2 comes before delta 5 whatever the list order.
        this->expect(parts, this->incompatible);
    }
    {
        Parts parts{p};
        // The malformed diagonal sits in the second CoeffToSlot matrix, so that whole list has to
        // be finished before SlotToCoeff begins for this message to appear.
        parts.replace(parts.coeff_to_slot, 1, matrix_of({&p}, true));
        parts.replace(parts.slot_to_coeff, 0, matrix_of({&q}));
        this->expect(parts, this->malformed);
    }
    {
        Parts parts{p};
        parts.replace(parts.coeff_to_slot, 0, matrix_of({&p, &q}));
        // The context is malformed and the CoeffToSlot diagonal foreign, so the malformed message
        // shows that contexts go first.
        parts.replace_context(0, context(malformed_fixed_key(p, 1)));
        this->expect(parts, this->malformed);
    }
    {
        Parts parts{p};
        delete parts.to_sparse;
        // The small key comes last: although it is malformed, the foreign SlotToCoeff diagonal is
        // met earlier and decides.
        parts.to_sparse = malformed_switching_key(p);
        parts.replace(parts.slot_to_coeff, 0, matrix_of({&p, &q}));
        this->expect(parts, this->incompatible);
    }
}

TEST(CompositeKeyChecks, MatrixMultiplicationKeyCompatibility) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    const CKKSParameters q = foreign_parameters();
    MatrixMultiplicationKey good({context(p, 1, 0), context(p, 1, 3)});
    EXPECT_NO_THROW(checks.check_key_compatibility("Op", &good));
    // Delta 0 is good and delta 3 foreign, so the check has to go past the first context.
    MatrixMultiplicationKey foreign({context(p, 1, 0), context(q, 1, 3)});
    expect_message([&] { checks.check_key_compatibility("Op", &foreign); },
                   "Op: the input matrix multiplication key is not compatible with this engine.");
    // Ascending delta whatever the list order: delta 0 (malformed) before delta 7 (foreign).
    MatrixMultiplicationKey ordered({context(q, 1, 7), context(malformed_fixed_key(p, 0))});
    expect_message([&] { checks.check_key_compatibility("Op", &ordered); },
                   "Op: the input matrix multiplication key is malformed.");
}

TEST(CompositeKeyChecks, InputLevelAgainstMatrixMultiplicationKey) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    // The check puts the operation name it is given in front of its message, so the same string
    // starts the expected texts.
    const char* name = "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key";
    const std::string too_high = std::string(name) +
                                 ": the level of the input ciphertext is greater than that of the input matrix "
                                 "multiplication key.";
    const std::string multiparty = std::string(name) + ": the multiparty state of the inputs does not match.";
    auto level0 = test::make_ciphertext(p, 0), level1 = test::make_ciphertext(p, 1),
         level2 = test::make_ciphertext(p, 2);

    // One level above the switching keys is allowed, two are not.
    MatrixMultiplicationKey at0({context(p, 0, 0), context(p, 0, 1)});
    // With key level 0 the limit is 0 + 1 = 1: inputs at levels 0 and 1 pass, and level 2 is
    // refused.
    EXPECT_NO_THROW(checks.check_input_level_against_key(name, level0.get(), &at0));
    EXPECT_NO_THROW(checks.check_input_level_against_key(name, level1.get(), &at0));
    expect_message([&] { checks.check_input_level_against_key(name, level2.get(), &at0); }, too_high);
    // The same limit holds for a single unit; only the noun in the message differs.
    auto unit = test::make_unit<UnitCiphertext>(p, 2);
    expect_message([&] { checks.check_input_level_against_key(name, unit.get(), &at0); },
                   std::string(name) +
                       ": the level of the input unit ciphertext is greater than that of the input matrix "
                       "multiplication key.");

    // Each context completely, ascending by delta: level, then multiparty state.
    MatrixMultiplicationKey multiparty_first({context(p, 0, 4), context(p, 2, 1, data_flag::multiparty)});
    // Delta 1 is looked at first: level 2 is within 2 + 1, but its multiparty flag does not match
    // the plain input. Delta 4, whose level 0 would be too low, is never the one reported.
    expect_message([&] { checks.check_input_level_against_key(name, level2.get(), &multiparty_first); }, multiparty);
    MatrixMultiplicationKey low_first({context(p, 0, 1), context(p, 2, 4, data_flag::multiparty)});
    // The reverse: delta 1 has level 0, so input level 2 exceeds 0 + 1 before the multiparty key
    // at delta 4 can matter.
    expect_message([&] { checks.check_input_level_against_key(name, level2.get(), &low_first); }, too_high);
    auto multiparty_text = test::make_ciphertext(p, 1, 2, data_flag::multiparty);
    MatrixMultiplicationKey multiparty_key({context(p, 1, 0, data_flag::multiparty)});
    // Multiparty state is fine when both sides have it; the rule is equality, not absence.
    EXPECT_NO_THROW(checks.check_input_level_against_key(name, multiparty_text.get(), &multiparty_key));
    // Level 1 against a level 1 key is within the limit, so the state mismatch alone causes this
    // refusal.
    expect_message([&] { checks.check_input_level_against_key(name, level1.get(), &multiparty_key); }, multiparty);
}

}  // namespace
}  // namespace ostrel::fhe
