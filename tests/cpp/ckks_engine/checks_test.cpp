// link: ostrel_ckks_engine
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <optional>
#include <vector>

#include "engine_test_support.h"
#include "ostrel/ckks/engine/input_check.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;
using test::small_config;

// Builds a config from a bare preset number, so that the tests below can loop over presets. When
// log_slots is left out, log_slot_count stays empty, and settings not named here keep the defaults
// of CKKSConfig.
CKKSConfig config_of(int preset, int log_n, int special, std::optional<int> log_slots = std::nullopt) {
    CKKSConfig c;
    c.scheme_preset = static_cast<SchemePreset>(preset);
    c.log_coeff_count = log_n;
    c.special_prime_count = special;
    c.log_slot_count = log_slots;
    return c;
}

// Covers three kinds of engine capability. Each refusal must carry the name of the operation as a
// prefix, followed by one of the fixed texts.
TEST(CapabilityChecks, BootstrapGroupsMultipartyAndLight) {
    const char* name = "Create Lossy Bootstrap Key";
    const EngineChecks plain(small_config());
    // The plain engine gives the same bootstrap message whether the three flags are all false or
    // all true. Its lack of bootstrapping is therefore reported whatever the flags say, and with a
    // different text from the per-group refusal further down.
    for (bool flag : {false, true}) {
        expect_message([&] { plain.check_bootstrap_support(name, flag, flag, flag); },
                       "Create Lossy Bootstrap Key: this engine does not support the bootstrap operation.");
    }
    struct Row {
        int preset;
        // Entry i is the expected outcome when flag i alone is false. For preset 7, {false, true,
        // true} means that clearing the first flag is refused, while clearing the second or the
        // third changes nothing.
        bool allowed[3];  // with only the group 7/23, 21/24 or 22/27/28 refused
    };
    for (const Row& r : {Row{7, {false, true, true}}, Row{23, {false, true, true}}, Row{21, {true, false, true}},
                         Row{24, {true, false, true}}, Row{22, {true, true, false}}, Row{27, {true, true, false}},
                         Row{28, {true, true, false}}}) {
        const EngineChecks checks(config_of(r.preset, 16, 4));
        // With all three flags true, every preset in the table must pass. This makes sure that a
        // refusal in the loop below comes from the one cleared flag and not from the config.
        EXPECT_NO_THROW(checks.check_bootstrap_support(name, true, true, true));
        for (int refused = 0; refused < 3; ++refused) {
            // Exactly one of the three comparisons is false in each round. With refused = 1 the
            // call receives true, false, true, which presets 21 and 24 reject and the other five
            // accept.
            auto run = [&] { checks.check_bootstrap_support(name, refused != 0, refused != 1, refused != 2); };
            if (r.allowed[refused]) {
                EXPECT_NO_THROW(run()) << r.preset << " " << refused;
            } else {
                expect_message(run, "Create Lossy Bootstrap Key: this engine does not support this operation.");
            }
        }
    }
    expect_message([&] { plain.check_multiparty_support("Create Public Key A"); },
                   "Create Public Key A: this engine does not support multiparty operations.");
    const EngineChecks multiparty(multiparty_config(4));
    EXPECT_NO_THROW(multiparty.check_multiparty_support("Create Public Key A"));
    // Light texts need a scale of at most 64 bits: preset 8 has 100.
    expect_message([&] { multiparty.check_light_support("Encode Double Vector To Light Plaintext"); },
                   "Encode Double Vector To Light Plaintext: this engine does not support this operation.");
    // The counterpart of the refusal above: the same operation name passes on the plain engine, so
    // the check depends on the engine and not on the name.
    EXPECT_NO_THROW(plain.check_light_support("Encode Double Vector To Light Plaintext"));
}

// Allowed stage counts by log slot count for size 0 (medium) and 1 (large); {0, 0}: none.
struct Range {
    // Both ends are inclusive. A max of 0 marks a row in which no count is valid, and
    // expect_stage_range tests for it explicitly.
    int min, max;
};
// Indexed directly by log slot count, so entry 0 is only a placeholder: the loops start at 1. For
// example, kMedium[10] is {2, 4}, which allows 2, 3 or 4 stages. Inserting or dropping an entry
// would shift the expectations of all later slot counts.
constexpr Range kMedium[17] = {{},     {1, 1}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {2, 2}, {2, 3}, {2, 3},
                               {2, 3}, {2, 4}, {3, 4}, {3, 4}, {3, 5}, {3, 5}, {3, 5}, {3, 5}};
// Same indexing as kMedium. Log slot counts 1 and 2 have no valid count for this size, and from 3
// on the upper bound is never above the medium one: at 10 it is 3 instead of 4.
constexpr Range kLarge[17] = {{},     {0, 0}, {0, 0}, {1, 1}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2},
                              {2, 3}, {2, 3}, {3, 3}, {3, 4}, {3, 4}, {3, 4}, {3, 5}, {3, 5}};

// Tries counts 0 to 6, which reaches below the smallest minimum (1) and above the largest maximum
// (5) in the tables, so both ends of a range are tested. For {2, 4}, the counts 2, 3 and 4 must
// pass and 0, 1, 5 and 6 must throw.
void expect_stage_range(const EngineChecks& checks, int size, Range range, const std::string& where) {
    for (int count = 0; count <= 6; ++count) {
        auto run = [&] { checks.check_stage_count("Create Bootstrap Key", count, size); };
        // The last condition matters for {0, 0}: count 0 would otherwise lie inside the range and
        // be expected to pass, although the row means that no count is valid.
        if (count >= range.min && count <= range.max && range.max > 0) {
            EXPECT_NO_THROW(run()) << where << " size " << size << " count " << count;
        } else {
            // The failing case is named through a scoped trace because the assertions run inside
            // expect_message, where this function cannot stream its own text as it does after
            // EXPECT_NO_THROW.
            SCOPED_TRACE(where + " size " + std::to_string(size) + " count " + std::to_string(count));
            expect_message(run, "Create Bootstrap Key: invalid stage count.");
        }
    }
}

TEST(StageCount, TableOverLogSlotCountsAndSizes) {
    for (int ls = 1; ls <= 16; ++ls) {
        // A ring of 2^17 coefficients has 2^16 slots at most, so the loop to 16 covers each log
        // slot count from 1 up to the full one. Preset 6 stands for the presets that follow the
        // two tables.
        const EngineChecks checks(config_of(6, 17, 6, ls));
        const std::string where = "log slots " + std::to_string(ls);
        expect_stage_range(checks, 0, kMedium[ls], where);
        expect_stage_range(checks, 1, kLarge[ls], where);
        // Size 2 has no table: its range stays {3, 5} for all slot counts, even at log slot count
        // 1, where medium allows one stage and large none.
        expect_stage_range(checks, 2, {3, 5}, where);  // any other size
    }
}

TEST(StageCount, ExtendedPresetsAllowOnlyThree) {
    // These presets ignore the two tables. The ring has 2^16 coefficients here, so the inner loop
    // ends at log slot count 15 instead of 16.
    for (int preset : {21, 22, 24, 27, 28}) {
        for (int ls = 1; ls <= 15; ++ls) {
            const EngineChecks checks(config_of(preset, 16, 4, ls));
            const std::string where = "preset " + std::to_string(preset) + " log slots " + std::to_string(ls);
            // Medium accepts three stages at every log slot count, including the small ones: at 1,
            // the preset 6 table allows just one stage, while here one stage is refused and three
            // pass.
            expect_stage_range(checks, 0, {3, 3}, where);
            // A size other than medium is refused up to log slot count 8.
            expect_stage_range(checks, 1, ls <= 8 ? Range{0, 0} : Range{3, 3}, where);
        }
    }
}

// The words map to the numeric sizes that check_stage_count takes: medium is 0 and large is 1.
// Letter case does not matter.
TEST(StageCount, SizeWords) {
    const EngineChecks checks(small_config());
    EXPECT_EQ(checks.parse_size("Create Bootstrap Key", "medium"), 0);
    EXPECT_EQ(checks.parse_size("Create Bootstrap Key", "MeDiUm"), 0);
    EXPECT_EQ(checks.parse_size("Create Bootstrap Key", "Large"), 1);
    // The word must match as a whole. "large " with its trailing blank is refused, so the input is
    // not trimmed before the comparison.
    for (const char* word : {"huge", "", "large ", "small"})
        expect_message([&] { checks.parse_size("Create Merge Bootstrap Key", word); },
                       "Create Merge Bootstrap Key: invalid size.");
}

// A ciphertext of several units fixes the number of values from both sides: they must fill all
// units but the last and put at least one value into the last.
TEST(ValueCounts, CiphertextUnitsBoundTheCount) {
    // Slot count 8.
    const EngineChecks checks(config_of(6, 13, 1, 3));
    const CKKSParameters& p = checks.parameters();
    // Three units of 8 slots at level 1. Counts up to 16 would fit into two units and are too
    // short, 17 to 24 need exactly three, and from 25 on a fourth unit would be needed.
    auto ct = test::make_ciphertext(p, 1, 2, 0, 3);
    const char* name = "Add Ciphertext And Double Buffer";
    for (int64_t count = 0; count <= 30; ++count) {
        // The bare count, the double vector and the complex vector must agree at each count.
        // Complex values are counted as one value per slot, not as two doubles.
        auto run = [&] { checks.check_input_length(name, ct.get(), count); };
        auto run_vector = [&] { checks.check_input_length(name, ct.get(), std::vector<double>(count)); };
        auto run_complex = [&] { checks.check_input_length(name, ct.get(), std::vector<std::complex<double>>(count)); };
        if (count <= 16) {
            for (auto f :
                 {std::function<void()>(run), std::function<void()>(run_vector), std::function<void()>(run_complex)})
                expect_message(f, "Add Ciphertext And Double Buffer: the given input is too short to be processed.");
        } else if (count <= 24) {
            EXPECT_NO_THROW(run());
            EXPECT_NO_THROW(run_vector());
            EXPECT_NO_THROW(run_complex());
        } else {
            for (auto f :
                 {std::function<void()>(run), std::function<void()>(run_vector), std::function<void()>(run_complex)})
                expect_message(f, "Add Ciphertext And Double Buffer: the given input is too long to be processed.");
        }
    }
    // Other kinds are not tested by the count form; a unit ciphertext only against the slot count.
    std::vector<UnitPlaintext*> units{test::make_unit<UnitPlaintext>(p, 1, 1).release()};
    // This plaintext has a single unit, and 1000 is far above its 8 slots, yet the call passes:
    // the count form leaves plaintexts alone.
    Plaintext pt(units);
    EXPECT_NO_THROW(checks.check_input_length(name, &pt, 1000));
    auto unit = test::make_unit<UnitCiphertext>(p, 1);
    // For a unit ciphertext there is no lower bound, so an empty vector passes. Only the upper one
    // applies: 8 values fit and 9 do not.
    EXPECT_NO_THROW(checks.check_input_length(name, unit.get(), std::vector<double>(0)));
    EXPECT_NO_THROW(checks.check_input_length(name, unit.get(), std::vector<double>(8)));
    expect_message([&] { checks.check_input_length(name, unit.get(), std::vector<double>(9)); },
                   "Add Ciphertext And Double Buffer: the given input is too long to be processed.");
    // Plain vectors: at most the slot count; coefficients: at most N.
    EXPECT_NO_THROW(checks.check_input_length(name, std::vector<double>(8)));
    expect_message([&] { checks.check_input_length(name, std::vector<std::complex<double>>(9)); },
                   "Add Ciphertext And Double Buffer: the given input is too long to be processed.");
    // Integer vectors are measured against the coefficient count, here 2^13 = 8192, and not
    // against the slot count of 8 that limits double and complex vectors.
    EXPECT_NO_THROW(checks.check_input_length("Create Custom Secret Key", std::vector<int64_t>(8192)));
    expect_message([&] { checks.check_input_length("Create Custom Secret Key", std::vector<int64_t>(8193)); },
                   "Create Custom Secret Key: the given input is too long to be processed.");
}

// With a slot count of 8, the valid diagonal indices are 0 to 7, and a full matrix has 8 * 8 = 64
// values.
TEST(ValueCounts, DiagonalIndicesAndMatrixSize) {
    const EngineChecks checks(config_of(6, 13, 1, 3));
    const char* name = "Encode Double Matrix Vector With Given Diagonal Indices";
    expect_message(
        [&] {
            // Two indices are bad here, and the message is about -1 because it comes before 100.
            // The next case has 8 before -1 and expects the other message. Together they fix that
            // the list is walked once, in order, and that the first bad index decides; two
            // separate passes would fail one of the cases.
            checks.check_diagonal_indices(name, {3, -1, 100});
        },
        std::string(name) + ": the input diagonal index should be equal or larger than zero.");
    expect_message(
        [&] {
            checks.check_diagonal_indices(name, {3, 8, -1});
        },
        std::string(name) + ": the input diagonal index should be less than the slot count.");
    EXPECT_NO_THROW(checks.check_diagonal_indices(name, {0, 7}));
    EXPECT_NO_THROW(checks.check_matrix_size(name, std::vector<double>(64)));
    // The size must match exactly: 63 values are refused although they would fit into the matrix.
    expect_message([&] { checks.check_matrix_size(name, std::vector<std::complex<double>>(63)); },
                   std::string(name) + ": the given matrix is not compatible with this engine.");
}

TEST(TargetLevels, Ranges) {
    const EngineChecks checks(max_level_config(7, false));  // max level 7, key level 6
    const std::string unreachable = "Op: the target level cannot be reached with the current engine parameters.";
    struct Row {
        int level;
        // Expected results of the four checks made in the loop. By default a target level must be
        // at least 1; a third argument of 0 lowers that floor. The key target range starts at 0
        // and ends at the key level, so level 7 is valid for the parameters but not for keys.
        bool parameter, target, target_from_0, key_target;
    };
    for (const Row& r :
         {Row{-1, false, false, false, false}, Row{0, true, false, true, true}, Row{1, true, true, true, true},
          Row{6, true, true, true, true}, Row{7, true, true, true, false}, Row{8, false, false, false, false}}) {
        // Each row goes through this helper, and every refusal must give the same text, whether
        // the level is too low or too high.
        auto check = [&](bool ok, auto f) {
            if (ok) {
                EXPECT_NO_THROW(f()) << r.level;
            } else {
                expect_message(f, unreachable);
            }
        };
        check(r.parameter, [&] { checks.check_parameter_level("Op", r.level); });
        check(r.target, [&] { checks.check_target_level("Op", r.level); });
        check(r.target_from_0, [&] { checks.check_target_level("Op", r.level, 0); });
        check(r.key_target, [&] { checks.check_key_target_level("Op", r.level); });
    }
    // The user's max level of an extended preset lies below the parameters' max level.
    const EngineChecks extended(bootstrap_to_14_config(false));
    // Level 20 exists in the parameters, yet 15 is already refused as a target because the user's
    // limit is 14. Replacing one check by the other would accept levels that the engine does not
    // offer.
    EXPECT_NO_THROW(extended.check_parameter_level("Op", 20));
    expect_message([&] { extended.check_target_level("Op", 15, 0); }, unreachable);
    EXPECT_NO_THROW(extended.check_target_level("Op", 14, 0));
}

TEST(KeyChecks, CompatibilityMessagesPerKind) {
    const EngineChecks checks(small_config());
    CKKSConfig other = small_config();
    // The slot count is the only setting changed, so a difference in this one value must be enough
    // to make a key incompatible. The keys built on q below are otherwise well formed.
    other.log_slot_count = 4;
    const CKKSParameters p = checks.parameters();
    const CKKSParameters q(other);
    const std::string name = "Op";
    auto sk = test::make_plain_key<SecretKey>(q, 1);
    expect_message([&] { checks.check_key_compatibility("Op", sk.get()); },
                   "Op: the input secret key is not compatible with this engine.");
    auto pk = test::make_plain_key<PublicKey>(q, 1);
    expect_message([&] { checks.check_key_compatibility("Op", pk.get()); },
                   "Op: the input public key is not compatible with this engine.");
    auto pka = test::make_plain_key<PublicKeyA>(q, 1);
    expect_message([&] { checks.check_key_compatibility("Op", pka.get()); },
                   "Op: the input public key a is not compatible with this engine.");
    auto frk = test::make_fixed_rotation_key(q, 1, 3);
    expect_message([&] { checks.check_key_compatibility("Op", frk.get()); },
                   "Op: the input fixed rotation key is not compatible with this engine.");
    auto ck = test::make_conjugation_key(q, 1);
    expect_message([&] { checks.check_key_compatibility("Op", ck.get()); },
                   "Op: the input conjugation key is not compatible with this engine.");
    auto rk = test::make_relinearization_key(q, 1);
    expect_message([&] { checks.check_key_compatibility("Op", rk.get()); },
                   "Op: the input relinearization key is not compatible with this engine.");
    // A rotation key is refused when any of its fixed keys is.
    std::vector<FixedRotationKey*> mixed{test::make_fixed_rotation_key(p, 1, 1).release(),
                                         test::make_fixed_rotation_key(q, 1, 2).release()};
    // The first fixed key belongs to the engine and only the second is foreign, so a check that
    // looked at the first key alone would miss it. The message speaks of the rotation key as a
    // whole, without an ordinal.
    RotationKey rot(std::move(mixed));
    expect_message([&] { checks.check_key_compatibility("Op", &rot); },
                   "Op: the input rotation key is not compatible with this engine.");
    // Well-formed keys of the engine pass, and a switching key whose rows do not match its basis
    // is refused.
    EXPECT_NO_THROW(checks.check_key_compatibility("Op", test::make_relinearization_key(p, 1).get()));
    EXPECT_NO_THROW(checks.check_key_compatibility("Op", test::make_rotation_key(p, 1).get()));
    // Describes a key for the engine's own level 1 basis, so that the compatibility test on the
    // settings is passed and the row test is reached.
    const uint16_t key_id = static_cast<uint16_t>(p.key_moduli_id(test::level_basis(p, 1, false)));
    DataFields short_rows = test::fields_on(p, key_id, data_flag::extended);
    // The moduli id stays the same while the row count drops by one, so the two contradict each
    // other. This has to give the "malformed" message and not the "not compatible" one.
    short_rows.row_count = static_cast<uint8_t>(short_rows.row_count - 1);
    RelinearizationKey malformed(new KeySwitchingKey(short_rows, 2));
    expect_message([&] { checks.check_key_compatibility("Op", &malformed); },
                   "Op: the input relinearization key is malformed.");
    // Key levels.
    auto low = test::make_relinearization_key(p, 0);
    // A key level equal to the requested one is enough. The same key is refused one level higher,
    // and the conjugation and rotation keys below follow the same rule with their own names in the
    // text.
    EXPECT_NO_THROW(checks.check_key_level("Op", low.get(), 0));
    expect_message([&] { checks.check_key_level("Op", low.get(), 1); },
                   "Op: the level of the input relinearization key is too low.");
    expect_message([&] { checks.check_key_level("Op", test::make_conjugation_key(p, 0).get(), 1); },
                   "Op: the level of the input conjugation key is too low.");
    expect_message([&] { checks.check_key_level("Op", test::make_rotation_key(p, 0).get(), 1); },
                   "Op: the level of the input rotation key is too low.");
}

TEST(KeyChecks, VectorsWithOrdinalsEmptyListsAndDeltas) {
    const EngineChecks checks(small_config());
    CKKSConfig other = small_config();
    other.log_slot_count = 4;
    const CKKSParameters& p = checks.parameters();
    const CKKSParameters q(other);
    const char* name = "Create Multiparty Relinearization Key";
    auto foreign = test::make_relinearization_key(q, 1);
    auto good = test::make_relinearization_key(p, 1);
    // A list with one element is reported without an ordinal, as if the key had been passed alone.
    // As soon as the list has two elements, the text names the position, as in the next case.
    expect_message(
        [&] { checks.check_vector_compatibility(name, std::vector{foreign.get()}); },
        "Create Multiparty Relinearization Key: the input relinearization key is not compatible with this engine.");
    expect_message(
        [&] {
            checks.check_vector_compatibility(name, std::vector{good.get(), foreign.get()});
        },
        "Create Multiparty Relinearization Key: the second input relinearization key is not compatible with this "
        "engine.");
    // An empty list has no element to ask for its kind, so the name in the message has to come
    // from the element type of the vector. Each kind is therefore tried separately.
    expect_message([&] { checks.check_vector_compatibility("Op", std::vector<RelinearizationKey*>{}); },
                   "Op: the input relinearization key vector is empty.");
    expect_message([&] { checks.check_vector_compatibility("Op", std::vector<ConjugationKey*>{}); },
                   "Op: the input conjugation key vector is empty.");
    expect_message([&] { checks.check_vector_compatibility("Op", std::vector<RotationKey*>{}); },
                   "Op: the input rotation key vector is empty.");
    expect_message([&] { checks.check_vector_compatibility("Op", std::vector<PublicKeyB*>{}); },
                   "Op: the input public key b vector is empty.");
    expect_message([&] { checks.check_vector_compatibility("Op", std::vector<DecryptedShare*>{}); },
                   "Op: the input decrypted share vector is empty.");
    expect_message([&] { checks.check_vector_compatibility("Op", std::vector<FixedRotationKey*>{}); },
                   "Op: the input fixed rotation key vector is empty.");

    std::vector<std::unique_ptr<PublicKeyB>> bs;
    // Only index 2 is built on the foreign parameters, which must be reported as the "third" key:
    // ordinals count from one. The vector bs owns the keys, and b_list only borrows them, so bs
    // has to stay alive during the check.
    for (int i = 0; i < 4; ++i) bs.push_back(test::make_plain_key<PublicKeyB>(i == 2 ? q : p, 1));
    std::vector<PublicKeyB*> b_list;
    for (auto& b : bs) b_list.push_back(b.get());
    expect_message([&] { checks.check_vector_compatibility("Create Multiparty Public Key", b_list); },
                   "Create Multiparty Public Key: the third input public key b is not compatible with this engine.");

    std::vector<UnitDecryptedShare*> share_units{test::make_unit<UnitDecryptedShare>(q, 1, 1).release()};
    DecryptedShare share(share_units);
    expect_message([&] { checks.check_vector_compatibility("Multiparty Decrypt To Plaintext", std::vector{&share}); },
                   "Multiparty Decrypt To Plaintext: the input decrypted share is not compatible with this engine.");

    auto d1 = test::make_fixed_rotation_key(p, 1, 1);
    auto d2 = test::make_fixed_rotation_key(p, 1, 2);
    expect_message(
        [&] {
            // Both keys are compatible with the engine and differ only in their delta, 1 against
            // 2. Equal deltas are demanded only on request: the same list passes below once the
            // requirement is left out.
            checks.check_vector_compatibility("Create Multiparty Fixed Rotation Key", std::vector{d1.get(), d2.get()},
                                              {InputRequirement::same_delta});
        },
        "Create Multiparty Fixed Rotation Key: the delta of the input fixed rotation keys does not match.");
    EXPECT_NO_THROW(
        checks.check_vector_compatibility("Create Multiparty Fixed Rotation Key", std::vector{d1.get(), d2.get()}));
}

// Tests first the plain yes-or-no rule of key_covers_level, then the check that turns its cases
// into messages. A key normally has to be at least at the level of the ciphertext; the last
// argument allows a gap of one level for switching keys.
TEST(KeyChecks, LevelsAgainstKeys) {
    const EngineChecks checks(small_config());  // one_more_level preset
    const CKKSParameters& p = checks.parameters();
    auto level0 = test::make_ciphertext(p, 0, 2);
    const DataFields top_fields = test::fields_on(p, 0, 0);  // moduli id 0, level 2
    // Built by hand from the fields of moduli id 0 to get a ciphertext on the top basis, one level
    // above the highest key used here.
    std::vector<UnitCiphertext*> top_units{new UnitCiphertext(top_fields, 2)};
    Ciphertext at_top(top_units);
    auto level1 = test::make_ciphertext(p, 1);
    auto key1 = test::make_switching_key(p, 1);
    auto key0 = test::make_switching_key(p, 0);
    // make_switching_key returns raw pointers, so ownership is taken here to free both keys at the
    // end of the test.
    std::unique_ptr<KeySwitchingKey> own1(key1), own0(key0);

    // A switching key one level below serves the top basis of a one_more_level preset.
    EXPECT_TRUE(checks.key_covers_level(at_top, *key1, false));
    // The gap is again one level, but level 1 is not the top, so the exception of the line above
    // does not apply. Only the extra flag in the next line lets this key pass.
    EXPECT_FALSE(checks.key_covers_level(*level1, *key0, false));
    EXPECT_TRUE(checks.key_covers_level(*level1, *key0, true));
    // A secret key one level below serves nothing above it.
    auto sk0 = test::make_plain_key<SecretKey>(p, 0);
    // The flag is set and still does not help, since the allowance of one level is limited to
    // switching keys.
    EXPECT_FALSE(checks.key_covers_level(*level1, *sk0, true));
    CKKSConfig flat = small_config();
    // Repeats the top-level case with a preset that has no extra level. There a key one level
    // below needs the flag even at the top, which shows that the exception depends on the preset.
    flat.scheme_preset = SchemePreset::P1;
    const EngineChecks p1(flat);
    const CKKSParameters& f = p1.parameters();
    std::vector<UnitCiphertext*> flat_top{new UnitCiphertext(test::fields_on(f, 0, 0), 2)};
    Ciphertext flat_at_top(flat_top);
    // The level is read from the ciphertext instead of being written as a number, so the key below
    // sits exactly one level under the top whatever the parameters give.
    const int top_level = flat_at_top.level();
    std::unique_ptr<KeySwitchingKey> below(test::make_switching_key(f, top_level - 1));
    EXPECT_FALSE(p1.key_covers_level(flat_at_top, *below, false));
    EXPECT_TRUE(p1.key_covers_level(flat_at_top, *below, true));

    expect_message(
        [&] {
            checks.check_input_level_against_key("Encrypt Plaintext", level1.get(),
                                                 test::make_plain_key<PublicKey>(p, 0).get());
        },
        "Encrypt Plaintext: the level of the input ciphertext is greater than that of the input public key.");
    expect_message([&] { checks.check_input_level_against_key("Op", level1.get(), sk0.get()); },
                   "Op: the level of the input ciphertext is greater than that of the input secret key.");
    auto relin0 = test::make_relinearization_key(p, 0);
    expect_message([&] { checks.check_input_level_against_key("Op", level1.get(), relin0.get()); },
                   "Op: the level of the input ciphertext is greater than that of the input relinearization key.");
    // One level above passes with the extra flag, and the multiparty states are compared after.
    EXPECT_NO_THROW(checks.check_input_level_against_key("Op", level1.get(), relin0.get(), true));
    auto mp = test::make_ciphertext(p, 1, 2, data_flag::multiparty);
    // The level gap is forgiven by the flag, so the check goes on and finds a multiparty
    // ciphertext with an ordinary key. Without the flag the level would be the first reason to
    // refuse.
    expect_message([&] { checks.check_input_level_against_key("Op", mp.get(), relin0.get(), true); },
                   "Op: the multiparty state of the inputs does not match.");
    expect_message(
        [&] { checks.check_input_level_against_key("Op", level1.get(), test::make_conjugation_key(p, 0).get()); },
        "Op: the level of the input ciphertext is greater than that of the input conjugation key.");
    expect_message(
        [&] { checks.check_input_level_against_key("Op", level1.get(), test::make_fixed_rotation_key(p, 0, 1).get()); },
        "Op: the level of the input ciphertext is greater than that of the input fixed rotation key.");
    expect_message(
        [&] { checks.check_input_level_against_key("Op", level1.get(), test::make_rotation_key(p, 0).get()); },
        "Op: the level of the input ciphertext is greater than that of the input rotation key.");
    auto k_high = test::make_fixed_rotation_key(p, 1, 1);
    auto k_low = test::make_fixed_rotation_key(p, 0, 2);
    expect_message(
        [&] {
            // The first key reaches level 1 and only the second falls short, so the text names the
            // second. With k_low alone in the list, the next case expects no ordinal.
            checks.check_input_level_against_key("Op", level1.get(), std::vector{k_high.get(), k_low.get()});
        },
        "Op: the level of the input ciphertext is greater than that of the second input fixed rotation key.");
    expect_message([&] { checks.check_input_level_against_key("Op", level1.get(), std::vector{k_low.get()}); },
                   "Op: the level of the input ciphertext is greater than that of the input fixed rotation key.");
    expect_message([&] { checks.check_input_level_against_key("Op", level1.get(), std::vector<FixedRotationKey*>{}); },
                   "Op: the input fixed rotation key vector is empty.");
    auto mp_key = test::make_fixed_rotation_key(p, 1, 1, data_flag::multiparty);
    // The mismatch is also refused the other way round, with an ordinary ciphertext and a
    // multiparty key. Both are at level 1, so the level cannot be the cause.
    expect_message([&] { checks.check_input_level_against_key("Op", level1.get(), mp_key.get()); },
                   "Op: the multiparty state of the inputs does not match.");
    EXPECT_NO_THROW(checks.check_input_level_against_key("Op", level0.get(), k_low.get()));
}

// Two limits apply to a target level, the engine parameters and the level of each key given, and
// each has its own message.
TEST(KeyChecks, KeysReachingTargetLevels) {
    const EngineChecks checks(small_config());
    const CKKSParameters& p = checks.parameters();
    auto sk = test::make_plain_key<SecretKey>(p, 0);
    const std::string keys_short = "Op: the target level cannot be reached with the provided keys.";
    const std::string params_short = "Op: the target level cannot be reached with the current engine parameters.";
    EXPECT_NO_THROW(checks.check_keys_reach_level("Op", {sk.get()}, 0));
    expect_message([&] { checks.check_keys_reach_level("Op", {sk.get()}, 1); }, keys_short);
    // Level 3 is beyond both the level 0 key and the parameters. The message about the parameters
    // must win, so that limit has to be tested before the keys.
    expect_message([&] { checks.check_keys_reach_level("Op", {sk.get()}, 3); }, params_short);
    // Without keys nothing but the parameters limits the target, so level 2 passes.
    EXPECT_NO_THROW(checks.check_keys_reach_level("Op", std::initializer_list<const Data*>{}, 2));
    // The encryption check separates the two causes in the same way: level 1 is valid but too high
    // for the level 0 key, while -1 is outside the parameters' range.
    expect_message([&] { checks.check_encryption_level("Op", {sk.get()}, 1); }, keys_short);
    expect_message([&] { checks.check_encryption_level("Op", {sk.get()}, -1); }, params_short);
    auto relin = test::make_relinearization_key(p, 0);
    expect_message([&] { checks.check_keys_reach_level("Op", std::vector{relin.get()}, 1); }, keys_short);
    auto rot = test::make_rotation_key(p, 1);
    EXPECT_NO_THROW(checks.check_keys_reach_level("Op", std::vector{rot.get()}, 1));

    auto level0 = test::make_ciphertext(p, 0);
    // An input can only go down to a target or stay where it is: level 0 cannot reach 1, but a
    // target equal to the current level passes below.
    expect_message([&] { checks.check_input_reaches_level("Op", level0.get(), 1); },
                   "Op: the level of the input ciphertext is less than the target level.");
    EXPECT_NO_THROW(checks.check_input_reaches_level("Op", level0.get(), 0));
}

}  // namespace
}  // namespace ostrel::fhe
