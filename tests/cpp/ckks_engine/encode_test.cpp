/*
 * Encodes real and complex values, from vectors and from raw buffers, into plaintexts on a small
 * engine and checks that decoding gives them back within kPrecision. Around that round trip the
 * tests compare unit counts, levels and flags, and the exact text of each refusal, which starts
 * with the name of the entry point called. Each test gets a new engine from the fixture and ends
 * by passing it to expect_idle, also after calls that were refused.
 */
#include <gtest/gtest.h>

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

class Encode : public ::testing::Test {
protected:
    // Runs before each test, so no engine state is carried from one test to the next.
    void SetUp() override { engine_ = test::small_engine(); }
    std::unique_ptr<CKKSEngine> engine_;
};

// 0, n, n + 1 and 3n values give 1, 1, 2 and 3 units from vectors and buffers alike, and decode
// (to vectors and into buffers) to the values followed by zeros.
TEST_F(Encode, UnitSplitAndDecoding) {
    CKKSEngine& e = *engine_;
    const size_t n = static_cast<size_t>(e.slot_count());
    // With n = 8, for example, 9 values need 2 units and decode to 16 slots, the last 7 of them
    // zero. No values at all still give one unit, which decodes to n zeros.
    for (const test::SplitCase& c : test::split_cases(n)) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // Both ways of passing the values go through the same expectations below. The buffer form
        // has no size of its own, so the count goes along.
        std::unique_ptr<Plaintext> texts[] = {
            std::unique_ptr<Plaintext>(e.encode(c.values)),
            std::unique_ptr<Plaintext>(e.encode(c.values.data(), c.count)),
        };
        std::unique_ptr<Plaintext> complex_texts[] = {
            std::unique_ptr<Plaintext>(e.encode(c.complex_values)),
            std::unique_ptr<Plaintext>(e.encode(c.complex_values.data(), c.count)),
        };
        for (const auto& p : texts) {
            EXPECT_EQ(p->unit_count(), c.units);
            // No level was asked for, so the plaintext lands at the engine's highest.
            EXPECT_EQ(p->level(), e.max_level());
            EXPECT_EQ(p->flags(), 0);
            const std::vector<double> decoded = e.decode(p.get());
            EXPECT_EQ(decoded.size(), c.units * n);
            EXPECT_LT(max_error(decoded, c.values), kPrecision);
            // Sized for whole units, not for the number of values, because decoding fills each
            // slot. The 99.0 filler makes a slot that was left unwritten stand out as a large
            // error.
            std::vector<double> buffer(c.units * n, 99.0);
            e.decode(p.get(), buffer.data());
            EXPECT_LT(max_error(buffer, c.values), kPrecision);
        }
        for (const auto& p : complex_texts) {
            EXPECT_EQ(p->unit_count(), c.units);
            EXPECT_EQ(p->flags(), data_flag::complex);
            EXPECT_LT(max_error(e.decode_complex(p.get()), c.complex_values), kPrecision);
            std::vector<std::complex<double>> buffer(c.units * n, 99.0);
            // The element type of the buffer selects the complex decode here; the real one above
            // is reached through the same name.
            e.decode(p.get(), buffer.data());
            EXPECT_LT(max_error(buffer, c.complex_values), kPrecision);
            // The real decode takes the real parts without complaint.
            std::vector<double> real_parts(c.complex_values.size());
            for (size_t i = 0; i < real_parts.size(); ++i) real_parts[i] = c.complex_values[i].real();
            EXPECT_LT(max_error(e.decode(p.get()), real_parts), kPrecision);
        }
        expect_idle(e);
    }
}

TEST_F(Encode, Levels) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(3);
    // Both ends of the allowed range; the next loop takes the values just outside it, -1 and
    // max_level() + 1.
    for (int level : {0, e.max_level()}) {
        std::unique_ptr<Plaintext> p(e.encode(values, level));
        EXPECT_EQ(p->level(), level);
        EXPECT_LT(max_error(e.decode(p.get()), values), kPrecision);
    }
    const std::string unreachable = ": the target level cannot be reached with the current engine parameters.";
    for (int level : {-1, e.max_level() + 1}) {
        // The delete matters only if the call wrongly succeeds: the returned plaintext is then
        // freed and the missing exception fails the test.
        expect_message([&] { delete e.encode(values, level); }, "Encode Double Vector" + unreachable);
        expect_message([&] { delete e.encode(test::complex_ramp(2), level); },
                       "Encode Complex Double Vector" + unreachable);
        expect_message([&] { delete e.encode(values.data(), 3, level); }, "Encode Double Buffer" + unreachable);
        expect_message([&] { delete e.encode_to_unit_plaintext(values, level, 0, false); },
                       "Encode Double Vector To Unit Plaintext" + unreachable);
    }
    expect_message([&] { delete e.encode(values.data(), -1); },
                   "Encode Double Buffer: the given value count should not be negative.");
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid throughout the call.
    expect_message([&] { delete e.encode(test::complex_ramp(1).data(), -8, 1); },
                   "Encode Complex Double Buffer: the given value count should not be negative.");
    // encode() would split 9 values over two units, but a unit plaintext cannot be split, so one
    // value more than the 8 that fit is refused.
    expect_message([&] { delete e.encode_to_unit_plaintext(test::ramp(9), 1); },
                   "Encode Double Vector To Unit Plaintext: the given input is too long to be processed.");
    expect_message([&] { delete e.encode_to_unit_plaintext(test::complex_ramp(9), 1); },
                   "Encode Complex Double Vector To Unit Plaintext: the given input is too long to be processed.");
    expect_idle(e);
}

// The form flags: NTT form (0x2), rescaled (0x4), special primes (0x20, vectors only); other bits
// change nothing.
TEST_F(Encode, FormFlags) {
    CKKSEngine& e = *engine_;
    const std::vector<double> values = test::ramp(12);
    // Pairs the flags asked for with those expected on the units from each source. The columns
    // differ in one row: a vector keeps the extended flag and a buffer drops it.
    const struct {
        DataFlags asked;
        DataFlags vector_flags;
        DataFlags buffer_flags;
    } cases[] = {
        {data_flag::ntt, data_flag::ntt, data_flag::ntt},
        {data_flag::rescaled, data_flag::rescaled, data_flag::rescaled},
        {data_flag::extended, data_flag::extended, 0},
        {data_flag::multiparty | data_flag::complex, 0, 0},
        {data_flag::ntt | data_flag::rescaled, data_flag::ntt | data_flag::rescaled,
         data_flag::ntt | data_flag::rescaled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        std::unique_ptr<Plaintext> from_vector(e.encode_with_flags(values, 1, c.asked));
        std::unique_ptr<Plaintext> from_buffer(e.encode_with_flags(values.data(), 12, 1, c.asked));
        // The 12 values do not fit in one unit of 8, so there are two units, and both must carry
        // the flags.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(from_vector->unit(i)->flags(), c.vector_flags);
            EXPECT_EQ(from_buffer->unit(i)->flags(), c.buffer_flags);
            EXPECT_EQ(from_vector->unit(i)->level(), 1);
        }
        // The round trip is checked only without special primes. The buffer's plaintext needs no
        // such condition, since none of its expected flags include extended.
        if (!is_extended(c.vector_flags)) {
            EXPECT_LT(max_error(e.decode(from_vector.get()), values), kPrecision);
        }
        EXPECT_LT(max_error(e.decode(from_buffer.get()), values), kPrecision);
        // Decoding an NTT-form plaintext leaves it in NTT form.
        EXPECT_EQ(is_ntt(from_buffer->flags()), is_ntt(c.buffer_flags));
        expect_idle(e);
    }
    // The complex flag comes from the type of the values: only NTT form is asked for here, while
    // asking for complex with real values had no effect above.
    std::unique_ptr<UnitPlaintext> unit(e.encode_to_unit_plaintext(test::complex_ramp(8), 2, data_flag::ntt));
    EXPECT_EQ(unit->flags(), data_flag::ntt | data_flag::complex);
    EXPECT_LT(max_error(e.decode_unit_complex(unit.get()), test::complex_ramp(8)), kPrecision);
    // Repeated after decoding to show that the unit was not converted in place.
    EXPECT_EQ(unit->flags(), data_flag::ntt | data_flag::complex);
    expect_idle(e);
}

TEST_F(Encode, ForeignPlaintextIsRefused) {
    // A second engine with its own configuration; its plaintext is well-formed but belongs to
    // other parameters.
    const auto other = engine_from_log_sizes(13, 1, "cpu", 4, false, false);
    std::unique_ptr<Plaintext> foreign(other->encode(test::ramp(3)));
    expect_message([&] { engine_->decode(foreign.get()); },
                   "Decode Plaintext: the input plaintext is not compatible with this engine.");
    std::vector<std::complex<double>> out(16);
    expect_message([&] { engine_->decode(foreign.get(), out.data()); },
                   "Decode Complex Plaintext To Buffer: the input plaintext is not compatible with this engine.");
    // The unit stays owned by the foreign plaintext, so it is passed on without a delete.
    expect_message([&] { engine_->decode_unit(foreign->unit(0)); },
                   "Decode Unit Plaintext To Double Vector: the input unit plaintext is not compatible with this "
                   "engine.");
    // The three refusals must not leave work behind on the engine that refused.
    expect_idle(*engine_);
}

}  // namespace
}  // namespace ostrel::fhe
