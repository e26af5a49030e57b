// Level changes of encoded matrices: "Level Down Plain Matrix" and "Change Level Of Light Plain
// Matrix" with their keep-flag helpers, the values and places they keep, and the plain-matrix checks
// they run.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/encoded_matrix.h"

namespace ostrel::fhe {
namespace {

using test::expect_idle;
using test::expect_message;
using test::kPrecision;
using test::max_error;

// Both flags are required by the plain-matrix checks: LevelDownRefusals leaves out one or both and
// expects the level change to throw.
constexpr DataFlags kMatrixForm = data_flag::ntt | data_flag::rescaled;

// The values encoded as diagonal c: a ramp shifted by c, distinct for every diagonal.
std::vector<double> diagonal_values(int slots, int c) {
    std::vector<double> values = test::ramp(static_cast<size_t>(slots));
    // The shift moves every slot by 0.03 for each step of c, so diagonal 7 lies 0.21 above
    // diagonal 0. A unit stored under the wrong index therefore shows an error of at least 0.03
    // when its values are compared.
    for (double& v : values) v = 0.5 * v + 0.03 * c;
    return values;
}

// The index lists the plain-matrix encoders give a matrix of s slots.
template <class U>
void set_lists(EncodedMatrix<U>& m, int slots, const std::vector<int>& diagonals) {
    std::vector<int32_t> babies, giants;
    for (int32_t i = 0; i < m.baby_count(); ++i) babies.push_back(i);
    // Giant j stands for the rotation (j - G/2) * B, which is negative in the lower half. A C++
    // remainder keeps that sign, so slots is added before the second remainder: with B = 4, G = 2
    // and 8 slots, j = 0 gives -4 and then 4, and j = 1 gives 0.
    for (int32_t j = 0; j < m.giant_count(); ++j)
        giants.push_back((((j - m.giant_count() / 2) * m.baby_count()) % slots + slots) % slots);
    m.set_baby_rotations(babies);
    m.set_giant_rotations(giants);
    m.set_diagonal_indices(diagonals);
}

// A plain matrix at `level` holding the listed diagonals, each made by the engine's unit encoder.
std::unique_ptr<PlainMatrix> plain_matrix(CKKSEngine& e, int level, const std::vector<int>& diagonals,
                                          DataFlags flags = kMatrixForm) {
    const int s = e.slot_count();
    auto m = std::make_unique<PlainMatrix>(s);
    // The matrix carries a level of its own besides the level of each unit. The two have to agree,
    // or the level change refuses the matrix as malformed.
    m->set_level(level);
    set_lists(*m, s, diagonals);
    for (int c : diagonals) {
        // With 8 slots, diagonals 0 to 3 land on giant 1 and diagonals 4 to 7 on giant 0, so
        // diagonal 5 goes to place (0, 1).
        const auto [g, b] = diagonal_to_bsgs_index(c, s);
        m->set_diagonal(g, b, e.encode_to_unit_plaintext(diagonal_values(s, c), level, flags));
    }
    return m;
}

// Light counterpart of plain_matrix, with the same lists and places. The units come from the
// core's light encoder, which is given no form flags.
std::unique_ptr<LightPlainMatrix> light_matrix(CKKSEngine& e, int level, const std::vector<int>& diagonals) {
    const int s = e.slot_count();
    auto m = std::make_unique<LightPlainMatrix>(s);
    m->set_level(level);
    set_lists(*m, s, diagonals);
    for (int c : diagonals) {
        const auto [g, b] = diagonal_to_bsgs_index(c, s);
        // The temporary value vector lives until the end of this statement, so its data pointer is
        // valid during the encoding. release() gives up the unique_ptr's hold on the unit and
        // leaves it to the matrix.
        m->set_diagonal(g, b, e.core().encode_light(diagonal_values(s, c).data(), level).release());
    }
    return m;
}

// Same lists, same giant entries and places; for every place, `check`(source unit, result unit, c).
template <class U, class Check>
void expect_same_places(const EncodedMatrix<U>& source, const EncodedMatrix<U>& result, int slots, Check check) {
    EXPECT_EQ(result.baby_count(), source.baby_count());
    EXPECT_EQ(result.giant_count(), source.giant_count());
    EXPECT_EQ(result.baby_rotations(), source.baby_rotations());
    EXPECT_EQ(result.giant_rotations(), source.giant_rotations());
    EXPECT_EQ(result.diagonal_indices(), source.diagonal_indices());
    // The ASSERT checks guard the lookups below: at(g) would throw on a missing giant. They leave
    // this function only, so the calling test goes on after such a failure.
    ASSERT_EQ(result.diagonals().size(), source.diagonals().size());
    for (const auto& [g, babies] : source.diagonals()) {
        ASSERT_TRUE(result.diagonals().contains(g));
        // Equal sizes together with a hit for each source place mean that the result holds no
        // extra units on this giant.
        ASSERT_EQ(result.diagonals().at(g).size(), babies.size());
        for (const auto& [b, unit] : babies) {
            U* copy = result.diagonal(g, b);
            ASSERT_NE(copy, nullptr);
            EXPECT_NE(copy, unit);  // never shared with the source
            // Inverse of the place computation, used to find which values belong here. Adding 2 *
            // slots keeps the dividend positive for the lower giants: with B = 4, G = 2 and 8
            // slots, place (0, 1) gives -4 + 1 + 16 = 13, hence diagonal 5.
            const int c = ((g - source.giant_count() / 2) * source.baby_count() + b + 2 * slots) % slots;
            check(*unit, *copy, c);
        }
    }
}

// Flattens a unit into one list, polynomial by polynomial and row by row, so that two units can be
// compared word for word instead of through decoded values with a tolerance.
template <class U>
std::vector<int64_t> row_words(const U& unit) {
    std::vector<int64_t> out;
    for (int p = 0; p < unit.polynomial_count(); ++p)
        for (size_t r = 0; r < unit.row_count(); ++r)
            out.insert(out.end(), unit.polynomial_row(p, r), unit.polynomial_row(p, r) + unit.coeff_count());
    return out;
}

// The bool parameter is passed on as the compact setting of the engine, so each TEST_P body runs
// once for either setting.
class PlainMatrixLevels : public ::testing::TestWithParam<bool> {
protected:
    // 8 slots (B = 4, G = 2), max level 5; compact or not.
    static std::unique_ptr<CKKSEngine> engine(bool compact) {
        return engine_from_slot_count_and_max_level(8, 5, "cpu", false, compact);
    }
};

TEST_P(PlainMatrixLevels, LevelDownKeepsValuesAndPlaces) {
    auto e = engine(GetParam());
    const int s = e->slot_count();
    // The second list puts one diagonal on each giant, 1 at (1, 1) and 5 at (0, 1), and leaves the
    // other baby places unfilled. Both lists contain diagonal 1, which the snapshot below relies
    // on.
    for (const std::vector<int>& diagonals : {std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}, std::vector<int>{1, 5}}) {
        SCOPED_TRACE(diagonals.size());
        auto source = plain_matrix(*e, 5, diagonals);
        const std::vector<int64_t> before = row_words(*source->diagonal(1, 1));  // diagonal 1
        // Both targets start from the same level 5 source, so level 1 is reached by one call over
        // four levels and not by way of level 4.
        for (int target : {4, 1}) {
            std::unique_ptr<PlainMatrix> lowered(e->level_down(source.get(), target));
            EXPECT_EQ(lowered->level(), target);
            EXPECT_EQ(lowered->unit_count(), static_cast<int64_t>(diagonals.size()));
            expect_same_places(*source, *lowered, s, [&](const UnitPlaintext&, const UnitPlaintext& u, int c) {
                EXPECT_EQ(u.flags(), kMatrixForm);
                EXPECT_EQ(u.level(), target);
                // decode_unit takes a non-const pointer, while the callback receives const
                // references; hence the cast.
                EXPECT_LT(max_error(e->decode_unit(const_cast<UnitPlaintext*>(&u)), diagonal_values(s, c)), kPrecision);
            });
            expect_idle(*e);
        }
        EXPECT_EQ(source->level(), 5);
        // The exact words are compared after both calls, which shows that lowering worked on other
        // storage and left the source's rows alone.
        EXPECT_EQ(row_words(*source->diagonal(1, 1)), before);
    }
}

TEST_P(PlainMatrixLevels, SameLevelGivesADeepCopyAndKeepsEmptyGiants) {
    auto e = engine(GetParam());
    auto source = plain_matrix(*e, 3, {1, 2});
    source->add_giant_entry(0);  // diagonals 1 and 2 lie on giant 1; giant 0 stays without units
    std::unique_ptr<PlainMatrix> copy(e->level_down(source.get(), 3));
    EXPECT_EQ(copy->level(), 3);
    EXPECT_TRUE(copy->diagonals().at(0).empty());
    expect_same_places(*source, *copy, e->slot_count(), [&](const UnitPlaintext& a, const UnitPlaintext& b, int c) {
        EXPECT_EQ(b.flags(), a.flags());
        EXPECT_EQ(b.moduli_id(), a.moduli_id());
        // No level is dropped here, so the copy must match word for word; expect_same_places has
        // already required that it is a different object.
        EXPECT_EQ(row_words(b), row_words(a));
        EXPECT_LT(max_error(e->decode_unit(const_cast<UnitPlaintext*>(&b)), diagonal_values(e->slot_count(), c)),
                  kPrecision);
    });
    // The same source at a lower target shows that the empty giant entry also survives a real
    // level change. The count of 2 covers units only, so the empty entry adds nothing to it.
    std::unique_ptr<PlainMatrix> lowered(e->level_down(source.get(), 2));
    EXPECT_TRUE(lowered->diagonals().at(0).empty());
    EXPECT_EQ(lowered->unit_count(), 2);

    // A matrix without diagonals passes the checks.
    PlainMatrix empty(e->slot_count());
    // With no unit to take a level from, the matrix's own level is what can be compared with the
    // target.
    empty.set_level(4);
    std::unique_ptr<PlainMatrix> empty_lowered(e->level_down(&empty, 2));
    EXPECT_EQ(empty_lowered->level(), 2);
    EXPECT_EQ(empty_lowered->unit_count(), 0);
    expect_idle(*e);
}

TEST_P(PlainMatrixLevels, KeepFlagHelpers) {
    auto e = engine(GetParam());
    auto plain = plain_matrix(*e, 3, {2});
    auto light = light_matrix(*e, 3, {2});
    // At an unchanged level the helpers return the input pointer itself and register no temporary,
    // so the caller must not treat the result as a fresh matrix to delete.
    EXPECT_EQ(e->level_down_matrix_core(plain.get(), 3, true), plain.get());
    EXPECT_EQ(e->change_level_core(light.get(), 3, true), light.get());
    EXPECT_EQ(e->temporary_count(), 0u);
    // At another level a new matrix is made and kept among the engine's temporaries. That is why
    // these two results stay raw pointers here: the engine frees them, and a second owner would
    // free them twice.
    PlainMatrix* lowered = e->level_down_matrix_core(plain.get(), 2, true);
    LightPlainMatrix* moved = e->change_level_core(light.get(), 4, true);
    EXPECT_EQ(lowered->level(), 2);
    EXPECT_EQ(moved->level(), 4);
    EXPECT_GE(e->temporary_count(), 2u);  // both matrices, with the intermediate units
    e->core().finish_operation();
    // From here on, lowered and moved must not be used; their levels are read before this call for
    // that reason.
    e->release_temporaries();
    expect_idle(*e);
}

// The generator's strings become the last part of each test name, so a failure tells which engine
// setting it came from.
INSTANTIATE_TEST_SUITE_P(Presets, PlainMatrixLevels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compact" : "flat"; });

TEST(PlainMatrixLevelChecks, LevelDownRefusals) {
    auto e = engine_from_slot_count_and_max_level(8, 5, "cpu", false, false);
    const auto& p = e->parameters();
    const std::string name = "Level Down Plain Matrix";
    const std::string input = name + ": the input plain matrix";
    auto good = plain_matrix(*e, 4, {0, 3});

    // The delete frees the result if the call returns instead of throwing, so a failed expectation
    // does not leak. Level 5 is within the engine's range but above the matrix's level 4, and this
    // operation only lowers.
    expect_message([&] { delete e->level_down(good.get(), 5); },
                   name + ": the level of the input plain matrix is less than the target level.");
    // One past the maximum also lies above the matrix's level, yet the expected sentence is the
    // one about reachability, so the range test has to run before the comparison with the input's
    // level.
    for (int level : {-1, e->parameters_max_level() + 1})
        expect_message([&] { delete e->level_down(good.get(), level); },
                       name + ": the target level cannot be reached with the current engine parameters.");

    // One bad diagonal after a good one, per failing test; the codes go NTT form, rescaled,
    // positive level, same level.
    struct Case {
        const char* what;
        int level;
        DataFlags flags;
        std::string sentence;
    };
    // The rows with two faults pin the order of the checks. Flags 0 lack both properties and
    // report NTT form; a level 0 unit also differs from the matrix's level 4, but the
    // positive-level sentence wins over the malformed one.
    const Case cases[] = {
        {"coefficient form", 4, data_flag::rescaled, " should be in NTT form."},
        {"not rescaled", 4, data_flag::ntt, " should be rescaled."},
        {"coefficient form and not rescaled", 4, 0, " should be in NTT form."},
        {"level 0", 0, kMatrixForm, " should have a positive level."},
        {"another level", 3, kMatrixForm, " is malformed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlainMatrix m(e->slot_count());
        m.set_level(4);
        m.set_diagonal(0, 0, test::make_unit<UnitPlaintext>(p, 4, 1, kMatrixForm).release());
        m.set_diagonal(0, 1, test::make_unit<UnitPlaintext>(p, c.level, 1, c.flags).release());
        expect_message([&] { delete e->level_down(&m, 1); }, input + c.sentence);
    }

    // Every diagonal at one level, but not the matrix's own.
    PlainMatrix shifted(e->slot_count());
    shifted.set_level(5);
    shifted.set_diagonal(1, 2, test::make_unit<UnitPlaintext>(p, 4, 1, kMatrixForm).release());
    expect_message([&] { delete e->level_down(&shifted, 1); }, input + " is malformed.");

    // A diagonal of another engine.
    auto other = engine_from_slot_count_and_max_level(16, 5, "cpu", false, false);
    // Slot count, level and flags are all acceptable here, so the unit's origin in the 16-slot
    // engine is the one thing left to refuse.
    PlainMatrix foreign(e->slot_count());
    foreign.set_level(4);
    foreign.set_diagonal(0, 0, other->encode_to_unit_plaintext(test::ramp(3), 4, kMatrixForm));
    expect_message([&] { delete e->level_down(&foreign, 1); }, input + " is not compatible with this engine.");
    expect_idle(*e);
}

TEST(LightPlainMatrixLevels, ChangeLevelBothWaysAndCopies) {
    auto e = engine_from_slot_count_and_max_level(8, 5, "cpu", false, false);
    const int s = e->slot_count();
    auto source = light_matrix(*e, 2, {0, 1, 2, 3, 4, 5, 6, 7});
    // From level 2, the targets raise, lower and keep the level. Unlike the plain-matrix
    // operation, a light matrix may go up.
    for (int target : {5, 1, 2}) {
        SCOPED_TRACE(target);
        std::unique_ptr<LightPlainMatrix> moved(e->change_level(source.get(), target));
        EXPECT_EQ(moved->level(), target);
        EXPECT_EQ(moved->unit_count(), 8);
        expect_same_places(*source, *moved, s, [&](const UnitLightPlaintext& a, const UnitLightPlaintext& u, int c) {
            EXPECT_EQ(u.level(), target);
            EXPECT_EQ(u.flags(), a.flags());
            EXPECT_LT(max_error(e->core().decode_light(u), diagonal_values(s, c)), kPrecision);
            // Exact words are comparable only at the source's own level; at the other targets the
            // decoded values and the flags are what must agree.
            if (target == 2) {
                EXPECT_EQ(row_words(u), row_words(a));
            }
        });
        expect_idle(*e);
    }

    // Empty giant entries stay empty, at the same level and at another.
    auto sparse = light_matrix(*e, 3, {1});  // on giant 1
    sparse->add_giant_entry(0);
    for (int target : {3, 4}) {
        std::unique_ptr<LightPlainMatrix> moved(e->change_level(sparse.get(), target));
        EXPECT_TRUE(moved->diagonals().at(0).empty());
        EXPECT_EQ(moved->unit_count(), 1);
    }
    expect_idle(*e);
}

TEST(LightPlainMatrixLevels, Refusals) {
    auto e = engine_from_slot_count_and_max_level(8, 5, "cpu", false, false);
    const std::string name = "Change Level Of Light Plain Matrix";
    auto m = light_matrix(*e, 2, {3});
    // Level 0 is already out of range for light matrices, so the accepted targets run from 1 to
    // the engine's maximum.
    for (int level : {0, e->max_level() + 1})
        expect_message([&] { delete e->change_level(m.get(), level); },
                       name + ": the target level cannot be reached with the current engine parameters.");

    auto other = engine_from_slot_count_and_max_level(16, 5, "cpu", false, false);
    auto foreign = light_matrix(*other, 2, {3});
    expect_message([&] { delete e->change_level(foreign.get(), 3); },
                   name + ": the input light plain matrix is not compatible with this engine.");

    // A 100-bit scale has no light texts; the level is tested first.
    auto multiparty = test::multiparty_engine();
    LightPlainMatrix empty(multiparty->slot_count());
    empty.set_level(1);
    // The matrix is empty and already at the target level, yet the call is still refused: support
    // is tested even when there is nothing to convert.
    expect_message([&] { delete multiparty->change_level(&empty, 1); },
                   name + ": this engine does not support this operation.");
    expect_message([&] { delete multiparty->change_level(&empty, 0); },
                   name + ": the target level cannot be reached with the current engine parameters.");
    expect_idle(*e);
    expect_idle(*multiparty);
}

}  // namespace
}  // namespace ostrel::fhe
