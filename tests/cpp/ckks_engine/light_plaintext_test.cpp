/*
 * Checks light plaintexts: how a list of values is split into units of slot_count() slots, what
 * each unit records, and how the units decode. The vector and buffer forms of the encoders must
 * give identical words, and the engine's decoders must give exactly what the core gives unit by
 * unit, while comparisons with the original values allow an error of kPrecision. The last test
 * covers refused levels, a negative count and an engine that cannot encode light plaintexts at
 * all. The encoders return raw pointers owned by the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engine_values_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_idle;
using test::expect_message;
using test::kPrecision;
using test::max_error;

// Every word of the one row of each unit of two light plaintexts.
bool same_rows(const LightPlaintext& a, const LightPlaintext& b) {
    // The counts must agree before the loop, since u indexes the units of both plaintexts.
    // Comparing row 0 alone covers a unit, because a light plaintext has a single row whatever its
    // level.
    if (a.unit_count() != b.unit_count()) return false;
    for (int u = 0; u < a.unit_count(); ++u) {
        const auto* pa = a.unit(u)->polynomial(0);
        const auto* pb = b.unit(u)->polynomial(0);
        for (size_t j = 0; j < pa->coeff_count(); ++j)
            if (pa->row(0)[j] != pb->row(0)[j]) return false;
    }
    return true;
}

TEST(LightPlaintexts, UnitsFlagsAndValues) {
    const auto e = test::small_engine();
    const size_t n = static_cast<size_t>(e->slot_count());
    for (const test::SplitCase& c : test::split_cases(n)) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // The real plaintexts are made for level 1 and the complex ones with the default level,
        // which the checks below expect to be max_level().
        std::unique_ptr<LightPlaintext> real(e->encode_to_light_plaintext(c.values, 1));
        std::unique_ptr<LightPlaintext> real_buffer(e->encode_to_light_plaintext(c.values.data(), c.count, 1));
        std::unique_ptr<LightPlaintext> complex(e->encode_to_light_plaintext(c.complex_values));
        std::unique_ptr<LightPlaintext> complex_buffer(e->encode_to_light_plaintext(c.complex_values.data(), c.count));
        EXPECT_TRUE(same_rows(*real, *real_buffer));
        EXPECT_TRUE(same_rows(*complex, *complex_buffer));
        for (int u = 0; u < c.units; ++u) {
            // An assertion, not an expectation: it leaves the test before unit(u) could be asked
            // for a unit that does not exist.
            ASSERT_EQ(real->unit_count(), c.units);
            ASSERT_EQ(complex->unit_count(), c.units);
            const UnitLightPlaintext& r = *real->unit(u);
            const UnitLightPlaintext& z = *complex->unit(u);
            // Real and complex units differ in the lowest bit of the flags only.
            EXPECT_EQ(r.flags(), 0x44);
            EXPECT_EQ(z.flags(), 0x45);
            EXPECT_EQ(r.polynomial_count(), 1);
            EXPECT_EQ(r.row_count(), 1);
            EXPECT_EQ(r.level(), 1);
            EXPECT_EQ(z.level(), e->max_level());
            EXPECT_EQ(r.moduli_id(), e->core().level_moduli_id(0));  // the basis of the level below
            // Unit u holds the values from u * n up to (u + 1) * n, cut off at the end of the
            // list. With n = 8 and 19 values, unit 2 covers 16 to 19, three values. Both ends are
            // clamped so that the iterators below stay inside the list even when it is shorter
            // than the units it fills.
            const size_t first = std::min(c.values.size(), u * n);
            const size_t last = std::min(c.values.size(), first + n);
            EXPECT_LT(max_error(e->core().decode_light(r),
                                std::vector<double>(c.values.begin() + first, c.values.begin() + last)),
                      kPrecision);
            EXPECT_LT(max_error(e->core().decode_complex_light(z),
                                std::vector<std::complex<double>>(c.complex_values.begin() + first,
                                                                  c.complex_values.begin() + last)),
                      kPrecision);
        }
        // This runs once per length, while the four plaintexts are still alive, so a leftover is
        // reported under the length that caused it.
        expect_idle(*e);
    }
}

// The four decode members join the core's decodes of the units, word for word, in unit order; the
// buffer forms write the same doubles at unit i's offset i x n.
TEST(LightPlaintexts, DecodeMembersJoinTheCoresUnitDecodes) {
    const auto e = test::small_engine();
    const size_t n = static_cast<size_t>(e->slot_count());
    // Two full units and a third with three values: with 8 slots, 19 values in 24 slots.
    const std::vector<double> values = test::ramp(2 * n + 3);
    std::vector<std::complex<double>> complex_values = test::complex_ramp(2 * n + 3);
    std::unique_ptr<LightPlaintext> real(e->encode_to_light_plaintext(values, 2));
    std::unique_ptr<LightPlaintext> complex(e->encode_to_light_plaintext(complex_values));
    std::vector<double> want;
    std::vector<std::complex<double>> want_complex, want_complex_of_real;
    for (int u = 0; u < 3; ++u) {
        const auto r = e->core().decode_light(*real->unit(u));
        const auto z = e->core().decode_complex_light(*complex->unit(u));
        // A real plaintext may also be decoded as complex, so that result gets an expected list of
        // its own.
        const auto rz = e->core().decode_complex_light(*real->unit(u));
        want.insert(want.end(), r.begin(), r.end());
        want_complex.insert(want_complex.end(), z.begin(), z.end());
        want_complex_of_real.insert(want_complex_of_real.end(), rz.begin(), rz.end());
    }
    // Equality is exact here: the engine and the core decode the same units, so no rounding
    // difference is allowed for.
    EXPECT_EQ(e->decode_light(real.get()), want);
    EXPECT_EQ(e->decode_complex_light(complex.get()), want_complex);
    EXPECT_EQ(e->decode_complex_light(real.get()), want_complex_of_real);
    // The buffer needs room for whole units, 3 * n doubles, and not just for the 2 * n + 3 values
    // encoded. The fill of -1.0 would show in the zero-filled tail if the decoder did not write
    // there.
    std::vector<double> buffer(3 * n, -1.0);
    e->decode_light(real.get(), buffer.data());
    EXPECT_EQ(buffer, want);
    std::vector<std::complex<double>> complex_buffer(3 * n);
    // The pointer type selects the complex overload of decode_light, which is why the refusal
    // further down names the complex buffer form.
    e->decode_light(complex.get(), complex_buffer.data());
    EXPECT_EQ(complex_buffer, want_complex);
    // Close to what was encoded; the zero-filled tail comes back close to zero.
    complex_values.resize(3 * n);
    EXPECT_LT(max_error(e->decode_complex_light(complex.get()), complex_values), kPrecision);
    expect_idle(*e);

    const auto other = engine_from_log_sizes(13, 1, "cpu", 4, false, false);
    std::unique_ptr<LightPlaintext> foreign(other->encode_to_light_plaintext(values));
    expect_message([&] { e->decode_light(foreign.get()); },
                   "Decode Light Plaintext: the input light plaintext is not compatible with this engine.");
    expect_message([&] { e->decode_light(foreign.get(), complex_buffer.data()); },
                   "Decode Complex Light Plaintext To Buffer: the input light plaintext is not compatible with this "
                   "engine.");
    expect_idle(*e);
}

TEST(LightPlaintexts, Refusals) {
    const auto e = test::small_engine();
    const std::vector<double> values = test::ramp(3);
    const std::string unreachable = ": the target level cannot be reached with the current engine parameters.";
    // Level 0 is refused although it is a level of the engine: a light plaintext carries the basis
    // of the level below its own, and level 0 has none below. The other two lie just outside the
    // range.
    for (int level : {0, -1, e->max_level() + 1}) {
        expect_message([&] { delete e->encode_to_light_plaintext(values, level); },
                       "Encode Double Vector To Light Plaintext" + unreachable);
        // The temporary vector lives until the end of the full expression, so its data() stays
        // valid during the call.
        expect_message([&] { delete e->encode_to_light_plaintext(test::complex_ramp(2).data(), 2, level); },
                       "Encode Complex Double Buffer To Light Plaintext" + unreachable);
    }
    // The count is signed, so a negative one reaches the encoder and has to be refused there. The
    // level is left at its default, which leaves the count as the only cause.
    expect_message([&] { delete e->encode_to_light_plaintext(values.data(), -3); },
                   "Encode Double Buffer To Light Plaintext: the given value count should not be negative.");

    // A 100-bit scale does not fit the integers; the level is tested first.
    const auto multiparty = test::multiparty_engine();
    // The values and the default level are acceptable, so the refusal concerns the engine itself.
    // Each overload puts its own name before the shared text, which shows that the test is made in
    // every form tried here.
    expect_message([&] { delete multiparty->encode_to_light_plaintext(values); },
                   "Encode Double Vector To Light Plaintext: this engine does not support this operation.");
    expect_message([&] { delete multiparty->encode_to_light_plaintext(test::complex_ramp(3)); },
                   "Encode Complex Double Vector To Light Plaintext: this engine does not support this operation.");
    expect_message([&] { delete multiparty->encode_to_light_plaintext(values.data(), 3); },
                   "Encode Double Buffer To Light Plaintext: this engine does not support this operation.");
    expect_message([&] { delete multiparty->encode_to_light_plaintext(values, 0); },
                   "Encode Double Vector To Light Plaintext" + unreachable);
    expect_idle(*e);
    expect_idle(*multiparty);
}

}  // namespace
}  // namespace ostrel::fhe
