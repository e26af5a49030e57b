// link: ostrel_ckks_core
// Encoding and decoding of the engine core: round trips of real and complex slot vectors at several levels
// and scales, for the full and a reduced slot count; the exact residues of known messages; the light and
// imaginary-integer forms; padding and matrix diagonals; the decoding tables and the decoding errors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>
#include <memory>
#include <complex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#if !defined(OSTREL_REAL_CUDA)
#include "ostrel/cuda/emulated/device_memory.h"
#endif
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using test::core13;
using test::core_for;
using test::max_abs;
using test::max_abs_error;

// Encoding truncates scale x m_k to an integer and decoding sums N such coefficients, so the error of a
// slot is about sqrt(N) / scale: below 2^-32 at the smallest scale used (2^40, N = 2^14). 2^-25 of the
// largest magnitude leaves room for the FFT's own rounding of values up to 100.
constexpr double kRoundTripRelative = 0x1p-25;

// One ring to test: N = 2^log_n coefficients with 2^log_slots slots, so {13, 9} packs 512 slots
// into 8192 coefficients.
struct RingCase {
    int log_n;
    int log_slots;  // -1: N / 2 slots
};

// Runs each round trip on preset P6 for one RingCase. The vector length is read from the context,
// so the tests need no separate handling of full and reduced slot counts.
class EncodeDecode : public ::testing::TestWithParam<RingCase> {
protected:
    CKKSEngineCore& core() { return core_for(SchemePreset::P6, GetParam().log_n, GetParam().log_slots); }
    size_t slots() { return static_cast<size_t>(core().context().slot_count()); }
    // Every level from the top down to 0, as rescaled and as unrescaled texts: one prime (the centring
    // path) up to the whole chain, at scales from 2^40 to about 2^100.
    std::vector<std::pair<int, bool>> levels() {
        std::vector<std::pair<int, bool>> out;
        // The comma operator keeps both push_backs inside the loop body. A max_level of 2 gives
        // (2, true), (2, false), (1, true), (1, false), (0, true), (0, false).
        for (int l = core().parameters().max_level(); l >= 0; --l) out.push_back({l, true}), out.push_back({l, false});
        return out;
    }
};

TEST_P(EncodeDecode, RealVectorsRoundTrip) {
    CKKSEngineCore& c = core();
    uint64_t seed = 1;
    for (auto [level, rescaled] : levels()) {
        // The seed advances with every case, so no two levels share a message and a result left
        // over from the previous case could not pass.
        const auto values = test::random_reals(slots(), 100.0, seed++);
        auto pt = c.encode(values, level, false, rescaled);
        const auto decoded = c.decode(*pt);
        // The tolerance grows with the message: for values near 100 it is about 100 x 2^-25, or
        // 3e-6.
        EXPECT_LE(max_abs_error(values, decoded), kRoundTripRelative * max_abs(values))
            << "level " << level << (rescaled ? " rescaled" : "");
    }
}

TEST_P(EncodeDecode, ComplexVectorsRoundTrip) {
    CKKSEngineCore& c = core();
    uint64_t seed = 100;
    for (auto [level, rescaled] : levels()) {
        const auto values = test::random_complexes(slots(), 1.0, seed++);
        auto pt = c.encode_complex(values, level, false, rescaled);
        // The flag is tested through a mask because half of the cases also carry the rescaled
        // flag.
        EXPECT_EQ(pt->flags() & data_flag::complex, data_flag::complex);
        const auto decoded = c.decode_complex(*pt);
        EXPECT_LE(max_abs_error(values, decoded), kRoundTripRelative * max_abs(values))
            << "level " << level << (rescaled ? " rescaled" : "");
    }
}

// The extended and key-basis forms only add rows; the message rows decode the same.
TEST_P(EncodeDecode, ExtendedAndDiagonalFormsRoundTrip) {
    CKKSEngineCore& c = core();
    const int level = c.parameters().key_level();
    const auto values = test::random_reals(slots(), 1.0, 7);
    auto extended = c.encode(values, level, true, true);
    // The row count must be that of the basis with its extension rows included, which is what the
    // true argument asks for on both sides.
    EXPECT_EQ(extended->row_count(), c.parameters().row_count(extended->moduli_id(), true));
    // The values are at most 1 in size, so the relative bound serves as an absolute one here and
    // in the tests below that use it alone.
    EXPECT_LE(max_abs_error(values, c.decode(*extended)), kRoundTripRelative);
    auto diagonal = c.encode_diagonal(values.data(), level);
    EXPECT_EQ(diagonal->flags(), data_flag::extended | data_flag::rescaled);
    // A rescaled text of level l is stored over the primes of level l - 1, hence the key basis of
    // level - 1 although the call was given `level`.
    EXPECT_EQ(diagonal->moduli_id(), c.level_key_moduli_id(level - 1));
    EXPECT_LE(max_abs_error(values, c.decode(*diagonal)), kRoundTripRelative);
}

TEST_P(EncodeDecode, LightPlaintextsRoundTrip) {
    CKKSEngineCore& c = core();
    const int level = c.parameters().key_level();
    const auto reals = test::random_reals(slots(), 1.0, 11);
    auto light = c.encode_light(reals.data(), level);
    // The flag words are pinned as literals. The complex form further down differs from this one
    // in the lowest bit alone.
    EXPECT_EQ(light->flags(), 0x44);
    EXPECT_EQ(light->level(), level);
    // The light text names the basis of level - 1, like other rescaled texts, while its level
    // field keeps the level it was encoded for.
    EXPECT_EQ(light->moduli_id(), c.level_moduli_id(level - 1));
    EXPECT_LE(max_abs_error(reals, c.decode_light(*light)), kRoundTripRelative);

    const auto complexes = test::random_complexes(slots(), 1.0, 12);
    auto complex_light = c.encode_complex_light(complexes.data(), level);
    EXPECT_EQ(complex_light->flags(), 0x45);
    EXPECT_LE(max_abs_error(complexes, c.decode_complex_light(*complex_light)), kRoundTripRelative);
}

// With M < N only every (N / M)-th coefficient may carry the message.
TEST_P(EncodeDecode, OnlyMultiplesOfTheStrideAreNonzero) {
    CKKSEngineCore& c = core();
    const int32_t n = c.context().coeff_count();
    // With N = 8192 and a transform of length 1024 the stride is 8: positions 0, 8, 16 and so on
    // may hold the message and the seven between each pair must be zero.
    const int32_t stride = n / c.context().fft_length();
    // At stride 1 the condition j % stride != 0 never holds, so the loops would pass without
    // checking anything; the skip reports that openly.
    if (stride == 1) GTEST_SKIP() << "every coefficient is used with N / 2 slots";
    auto pt = c.encode(test::random_reals(slots(), 1.0, 5), 1, false, false);
    for (int32_t r = 0; r < pt->row_count(); ++r) {
        for (int32_t j = 0; j < n; ++j) {
            if (j % stride != 0) {
                // Exactly zero, not merely small: the unused positions must not pick up rounding
                // noise.
                ASSERT_EQ(pt->polynomial(0)->row(r)[j], 0) << r << " " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, EncodeDecode,
                         ::testing::Values(RingCase{13, -1}, RingCase{14, -1}, RingCase{13, 9}, RingCase{14, 3}),
                         [](const auto& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores, so the -1 for full slots is spelled as a word.
                             // Examples are LogN13FullSlots and LogN14LogSlots3.
                             return "LogN" + std::to_string(info.param.log_n) +
                                    (info.param.log_slots < 0 ? std::string("FullSlots")
                                                              : "LogSlots" + std::to_string(info.param.log_slots));
                         });

// Builds a separate core, owned by the caller, for one execution mode. A negative log_slots leaves
// the slot count at the config's default, and the config is validated before the core is made from
// it.
std::unique_ptr<CKKSEngineCore> core_in_mode(int32_t mode, int log_n, int log_slots) {
    CKKSConfig config;
    config.scheme_preset = SchemePreset::P6;
    config.log_coeff_count = log_n;
    if (log_slots >= 0) config.log_slot_count = log_slots;
    config.mode = mode;
    if (mode == ckks_mode::parallel) config.thread_count = 3;
    config.validate();
    return std::make_unique<CKKSEngineCore>(config);
}

// Slots of a power-of-two period p straight into NTT form: the words of the dense encoding with every
// coefficient off the 2p positions of X^(N / 2p) cleared (they hold only the transform's rounding noise,
// below 2^-30 of the scale), then transformed. "parallel" gives the same words; device modes, periods that
// are not powers of two and the slot count itself are refused.
TEST(Encoding, PeriodicSlotsEncodeStraightIntoNttForm) {
    for (const int log_slots : {-1, 9}) {
        CKKSEngineCore& c = core_for(SchemePreset::P6, 13, log_slots);
        const auto parallel = core_in_mode(ckks_mode::parallel, 13, log_slots);
        const int n = c.context().slot_count();
        const int N = c.context().coeff_count();
        const int level = c.parameters().max_level();
        // Covers the shortest period, a middle one and the longest that is accepted, since n
        // itself is refused further down.
        for (const int period : {1, 4, n / 2}) {
            for (const bool rescaled : {true, false}) {
                const auto base = test::random_complexes(static_cast<size_t>(period), 1.0, 40 + period);
                std::vector<std::complex<double>> v(static_cast<size_t>(n));
                for (int j = 0; j < n; ++j) v[static_cast<size_t>(j)] = base[static_cast<size_t>(j % period)];
                // The scale is passed explicitly to both encoders and follows the rescaled flag,
                // so the two start from the same scaled values.
                const long double scale =
                    rescaled ? c.context().rescaled_level_scale(level) : c.context().level_scale(level);
                const std::string where = "slots " + std::to_string(n) + " period " + std::to_string(period) +
                                          (rescaled ? " rescaled" : "");

                const auto got = c.encode_periodic_ntt(v, period, level, false, rescaled, false, scale);
                auto dense = c.encode_complex_at_scale(v, level, false, rescaled, false, scale);
                const int rows = c.parameters().chain_count(dense->moduli_id(), false);
                const uint64_t* q = c.context().moduli(dense->moduli_id(), false);
                // The distance between positions that carry the message. With N = 8192 and period
                // 4 it is 8192 / 8 = 1024, which leaves the 8 positions 0, 1024, up to 7168.
                const int gap = N / (2 * period);
                for (int r = 0; r < rows; ++r) {
                    int64_t* row = dense->polynomial(0)->row(r);
                    const auto qr = static_cast<int64_t>(q[r]);
                    for (int j = 0; j < N; ++j) {
                        if (j % gap == 0) continue;
                        // Residues above q / 2 stand for negative numbers, so q - 1 is read as -1.
                        // Without this step a tiny negative rounding error would look as large as
                        // the prime.
                        const int64_t centred = row[j] > qr / 2 ? row[j] - qr : row[j];
                        // Checked before the word is cleared, so that clearing can remove noise
                        // but not a real part of the message. At a scale of 2^40 the limit is
                        // 2^10.
                        ASSERT_LE(std::fabs(static_cast<double>(centred)), std::ldexp(static_cast<double>(scale), -30))
                            << where;
                        row[j] = 0;
                    }
                }
                // The transform has to follow the clearing: it spreads each coefficient over the
                // whole row, and a single leftover unit would change the words compared below.
                const auto want = c.ntt_plaintext(*dense);
                ASSERT_EQ(got->flags(), want->flags()) << where;
                ASSERT_EQ(got->moduli_id(), want->moduli_id()) << where;
                const auto from_parallel =
                    parallel->encode_periodic_ntt(v, period, level, false, rescaled, false, scale);
                // "parallel" stages the rows: they are written when the operation ends.
                parallel->finish_operation();
                for (int r = 0; r < rows; ++r) {
                    const std::vector<int64_t> g(got->polynomial(0)->row(r), got->polynomial(0)->row(r) + N);
                    ASSERT_EQ(g, std::vector<int64_t>(want->polynomial(0)->row(r), want->polynomial(0)->row(r) + N))
                        << where << " row " << r;
                    ASSERT_EQ(g, std::vector<int64_t>(from_parallel->polynomial(0)->row(r),
                                                      from_parallel->polynomial(0)->row(r) + N))
                        << where << " row " << r;
                }
            }
        }
        // A constant vector repeats with every period, so a refusal below is due to the period
        // argument and not to the contents of the vector.
        const std::vector<std::complex<double>> v(static_cast<size_t>(n), {0.5, 0.25});
        for (const int period : {0, 3, n})
            EXPECT_THROW(c.encode_periodic_ntt(v, period, level, false, true, false, 1.0L), std::logic_error) << period;
    }
    const auto device = core_in_mode(ckks_mode::gpu, 13, -1);
    EXPECT_FALSE(device->encodes_periodic_on_host());
    const std::vector<std::complex<double>> v(static_cast<size_t>(device->context().slot_count()), {0.5, 0.25});
    // Period 1 is accepted on the host in the loop above, so what is refused here is the device
    // mode.
    EXPECT_THROW(device->encode_periodic_ntt(v, 1, 1, false, true, false, 1.0L), std::logic_error);
}

TEST(Encoding, HeaderFollowsTheOptions) {
    CKKSEngineCore& c = core13();
    const std::vector<double> values(c.context().slot_count(), 0.5);
    auto rescaled = c.encode(values, 2, false, true);
    // Both texts report level 2, but the rescaled one is stored over the basis of level 1. The
    // level field alone therefore does not tell which primes the rows belong to.
    EXPECT_EQ(rescaled->flags(), data_flag::rescaled);
    EXPECT_EQ(rescaled->moduli_id(), c.level_moduli_id(1));
    EXPECT_EQ(rescaled->level(), 2);
    auto plain = c.encode(values, 2, false, false);
    EXPECT_EQ(plain->flags(), 0);
    EXPECT_EQ(plain->moduli_id(), c.level_moduli_id(2));
    EXPECT_EQ(plain->level(), 2);
}

// Zero stays zero through the transform, the scaling and the truncation, so the check is exact,
// unlike that for a nonzero constant.
TEST(Encoding, ZeroVectorEncodesToZeroRows) {
    CKKSEngineCore& c = core13();
    auto pt = c.encode(std::vector<double>(c.context().slot_count(), 0.0), 1, false, false);
    for (int32_t r = 0; r < pt->row_count(); ++r)
        for (int32_t j = 0; j < c.context().coeff_count(); ++j) ASSERT_EQ(pt->polynomial(0)->row(r)[j], 0);
}

// A constant c has m_0 = c and m_k = 0: up to the FFT's rounding, which the truncation of scale x m_k
// turns into at most one unit, each row holds trunc(scale c) mod q at position 0 and zeros elsewhere.
TEST(Encoding, ConstantVectorGivesOneCoefficient) {
    CKKSEngineCore& c = core13();
    const int level = 1;
    auto pt = c.encode(std::vector<double>(c.context().slot_count(), 0.75), level, false, true);
    // The product is formed in long double and the cast drops the fraction towards zero, the same
    // truncation the encoder applies to its coefficients.
    const auto expected = static_cast<int64_t>(0.75L * c.context().rescaled_level_scale(level));
    const uint64_t* q = c.context().moduli(pt->moduli_id(), false);
    for (int32_t r = 0; r < pt->row_count(); ++r) {
        const auto row = test::centred_row(c, pt->polynomial(0), pt->moduli_id(), r);
        const auto modulus = static_cast<int64_t>(q[r]);
        // The difference is taken modulo q and folded to the nearest representative, because %
        // keeps the sign of its left operand. With modulus 17, row[0] = 0 and an expected residue
        // of 16 give -16, which becomes 1 after adding 17.
        int64_t difference = (row[0] - expected % modulus) % modulus;
        if (difference > modulus / 2) difference -= modulus;
        if (difference < -modulus / 2) difference += modulus;
        EXPECT_LE(std::llabs(difference), 1) << r;
        for (size_t j = 1; j < row.size(); ++j) ASSERT_LE(std::llabs(row[j]), 1) << r << " " << j;
    }
}

// X^(N/2) squares to X^N = -1, so it plays the part of the imaginary unit. An integer multiple of
// it is one coefficient at N/2 with zeros elsewhere, which can be checked exactly since no
// floating-point transform has to be involved.
TEST(Encoding, ImaginaryIntegerPlaintext) {
    CKKSEngineCore& c = core13();
    const int32_t n = c.context().coeff_count();
    auto pt = c.imaginary_integer_plaintext(-3, 2, false);
    EXPECT_EQ(pt->flags(), data_flag::complex);
    EXPECT_EQ(pt->moduli_id(), c.level_moduli_id(2));
    const uint64_t* q = c.context().moduli(pt->moduli_id(), false);
    // The negative value is stored as q - 3, with a different q in each row.
    for (int32_t r = 0; r < c.parameters().chain_count(pt->moduli_id(), false); ++r)
        for (int32_t j = 0; j < n; ++j)
            ASSERT_EQ(pt->polynomial(0)->row(r)[j], j == n / 2 ? static_cast<int64_t>(q[r]) - 3 : 0) << r << " " << j;

    auto rescaled = c.imaginary_integer_plaintext(7, 2, true);
    EXPECT_EQ(rescaled->flags(), data_flag::complex | data_flag::rescaled);
    EXPECT_EQ(rescaled->moduli_id(), c.level_moduli_id(1));
    // A positive value smaller than the prime is stored unchanged.
    EXPECT_EQ(rescaled->polynomial(0)->row(0)[n / 2], 7);
}

// Decoding a one-prime plaintext centres a copy of its row: the plaintext keeps its residues.
TEST(Decoding, SinglePrimePlaintextKeepsItsResidues) {
    CKKSEngineCore& c = core13();
    const auto values = test::random_reals(c.context().slot_count(), 1.0, 3);
    auto pt = c.encode(values, 0, false, true);
    // The case depends on a basis of one prime: a rescaled text of level 0 has it, and this
    // assertion stops the test if the preset ever changes that.
    ASSERT_EQ(c.parameters().chain_count(pt->moduli_id(), false), 1);
    const int64_t* row = pt->polynomial(0)->row(0);
    // The words are copied out because `row` points into the plaintext itself; comparing through
    // the pointer alone would compare the row with itself.
    const std::vector<int64_t> before(row, row + c.context().coeff_count());
    EXPECT_LE(max_abs_error(values, c.decode(*pt)), kRoundTripRelative);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), row));
}

TEST(Decoding, ScaleAboveTheModulusProductIsRefused) {
    CKKSEngineCore& c = core13();
    const CKKSParameters& p = c.parameters();
    // One 60-bit prime under the unrescaled scale of level 0 (about 2^80).
    const int32_t id = c.level_moduli_id(-1);
    ASSERT_EQ(p.chain_count(id, false), 1);
    // The header is filled in by hand to pair a one-prime basis with level 0 and no rescaled flag.
    // That combination makes decoding use the larger, unrescaled scale against a product of one
    // prime.
    DataFields fields;
    fields.scheme_preset = p.scheme_preset();
    fields.log_slot_count = static_cast<uint8_t>(p.log_slot_count());
    fields.log_coeff_count = static_cast<uint8_t>(p.log_coeff_count());
    fields.special_prime_count = static_cast<uint8_t>(p.special_prime_count());
    fields.moduli_id = static_cast<uint16_t>(id);
    fields.level = 0;
    fields.row_count = 1;
    fields.coeff_count = c.context().coeff_count();
    UnitPlaintext pt(fields, 1);
    try {
        c.decode(pt);
        // Reached when decode returns normally; the handler below then checks the exact message as
        // well as the exception type.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Overflow due to large ckks_scale and small unit plaintext modulus.");
    }
}

TEST(Encoding, PadToSlotCount) {
    CKKSEngineCore& c = core13();
    const int64_t n = c.context().slot_count();
    std::vector<double> values(static_cast<size_t>(n), 2.5);
    const auto whole = c.pad_to_slot_count(values.data(), n);
    // A vector that already has the full length is borrowed, not copied: the result points at the
    // caller's memory, which must outlive it.
    EXPECT_EQ(whole.data(), values.data());
    EXPECT_FALSE(whole.owns());

    // A length of 0 gives an owned array of n zeros, even though the source pointer refers to
    // other values.
    const auto none = c.pad_to_slot_count(values.data(), 0);
    ASSERT_TRUE(none.owns());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(none.data()[i], 0.0);

    const std::complex<double> few[3] = {{1, 2}, {3, 4}, {5, 6}};
    const auto padded = c.pad_to_slot_count(few, 3);
    // Index 2 is the last copied value, index 3 the first padded one and n - 1 the end of the
    // array, so both edges of the padding are checked.
    EXPECT_EQ(padded.data()[2], few[2]);
    EXPECT_EQ(padded.data()[3], std::complex<double>(0, 0));
    EXPECT_EQ(padded.data()[n - 1], std::complex<double>(0, 0));

    EXPECT_EQ(pad_vector(std::vector<int64_t>{1, 2}, 4), (std::vector<int64_t>{1, 2, 0, 0}));
    // A target shorter than the vector leaves it whole; pad_vector does not cut anything off.
    EXPECT_EQ(pad_vector(std::vector<int64_t>{1, 2, 3}, 2), (std::vector<int64_t>{1, 2, 3}));
}

// A short vector is padded with zeros, so its missing slots decode as 0.
TEST(Encoding, ShortVectorsArePadded) {
    CKKSEngineCore& c = core13();
    auto pt = c.encode(std::vector<double>{0.25, -0.5}, 1, false, true);
    const auto decoded = c.decode(*pt);
    // The expected vector takes its length from the decoded one, so the comparison covers the
    // padded slots as well as the two given values.
    std::vector<double> want(decoded.size(), 0.0);
    want[0] = 0.25;
    want[1] = -0.5;
    EXPECT_LE(max_abs_error(want, decoded), kRoundTripRelative);
}

TEST(Encoding, MatrixDiagonals) {
    CKKSEngineCore& c = core13();
    constexpr int kSide = 4;
    double matrix[kSide * kSide];
    for (int i = 0; i < kSide * kSide; ++i) matrix[i] = i;
    // In C++ the remainder of a negative number is negative or zero, so wrap adds the side and
    // reduces again: -1 becomes 3, and 5 becomes 1.
    const auto wrap = [](int x) { return ((x % kSide) + kSide) % kSide; };

    // One giant step: row b is the b-th generalized diagonal, X[k][(k - b) mod S].
    auto plain = c.matrix_to_diagonals(matrix, 1, kSide);
    // Each entry equals its own index, so a wrong position shows up as a wrong value. Row b = 1
    // reads X[0][3], X[1][0], X[2][1], X[3][2], that is 3, 4, 9, 14.
    for (int b = 0; b < kSide; ++b)
        for (int k = 0; k < kSide; ++k) EXPECT_EQ(plain.data()[b * kSide + k], matrix[k * kSide + wrap(k - b)]);

    // Two giants of two babies: row g B + b holds X[(k + d_g) mod S][(k - b) mod S], d_g = (g - 1) 2.
    auto split = c.matrix_to_diagonals(matrix, 2, 2);
    // For g = 0, b = 1, k = 0 the row index is wrap(-2) = 2 and the column wrap(-1) = 3, so the
    // entry is 11. The second giant has shift 0 and repeats the first two plain diagonals.
    for (int g = 0; g < 2; ++g)
        for (int b = 0; b < 2; ++b)
            for (int k = 0; k < kSide; ++k)
                EXPECT_EQ(split.data()[(g * 2 + b) * kSide + k], matrix[wrap(k + (g - 1) * 2) * kSide + wrap(k - b)]);

    std::complex<double> cmatrix[kSide * kSide];
    for (int i = 0; i < kSide * kSide; ++i) cmatrix[i] = {double(i), -double(i)};
    auto complex_plain = c.complex_matrix_to_diagonals(cmatrix, 1, kSide);
    // Row 1 at k = 0 takes X[0][3], which is 3 - 3i. The imaginary part is nonzero, so a
    // conjugated or dropped component would be noticed.
    EXPECT_EQ(complex_plain.data()[kSide + 0], cmatrix[0 * kSide + wrap(-1)]);
    EXPECT_FALSE(complex_plain.on_device);
}

// In the GPU modes the zero padding and the diagonals are made on the lane's device by queued jobs, not
// on the host: the arrays are device memory, and once the work has run they hold the host path's words,
// and a plaintext encoded from the padded device array has the words of one encoded from host values.
TEST(Encoding, DevicePaddingAndDiagonalsHoldTheWordsOfTheHostPath) {
    CKKSEngineCore& host = core13();
    const int64_t n = host.context().slot_count();
    const std::complex<double> few[3] = {{1, 2}, {3, 4}, {-5, 6}};
    const double reals[2] = {0.5, -0.25};
    const std::vector<double> whole(static_cast<size_t>(n), 0.125);
    std::vector<double> matrix(16 * 16);
    std::vector<std::complex<double>> cmatrix(8 * 8);
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = 0.5 * static_cast<double>(i) - 3;
    for (size_t i = 0; i < cmatrix.size(); ++i) cmatrix[i] = {static_cast<double>(i), -0.25 * static_cast<double>(i)};
    // The host core makes the reference arrays once, before the loop, and both device modes are
    // compared with the same words.
    const auto host_complex = host.pad_to_slot_count(few, 3);
    const auto host_real = host.pad_to_slot_count(reals, 2);
    // The giant and baby counts multiply to the side of the matrix: 4 x 4 = 16 here and 2 x 4 = 8
    // for the complex one, giving the 256 and 64 entries fetched later.
    const auto host_diagonals = host.matrix_to_diagonals(matrix.data(), 4, 4);
    const auto host_complex_diagonals = host.complex_matrix_to_diagonals(cmatrix.data(), 2, 4);

    for (const int32_t mode : {ckks_mode::gpu, ckks_mode::async_gpu}) {
        SCOPED_TRACE(mode == ckks_mode::gpu ? "gpu" : "async gpu");
        const auto c = core_in_mode(mode, 13, -1);
        const std::shared_ptr<CudaDevice> device = c->current_device();
        const auto complex = c->pad_to_slot_count(few, 3);
        const auto real = c->pad_to_slot_count(reals, 2);
        const auto full = c->pad_to_slot_count(whole.data(), n);
        const auto diagonals = c->matrix_to_diagonals(matrix.data(), 4, 4);
        const auto complex_diagonals = c->complex_matrix_to_diagonals(cmatrix.data(), 2, 4);
        EXPECT_TRUE(complex.on_device && real.on_device && diagonals.on_device && complex_diagonals.on_device);
        // A full-length vector is still borrowed in the GPU modes, so its data stays in the
        // caller's host memory; a caller must not assume that padding yields a device pointer.
        EXPECT_FALSE(full.owns());
        EXPECT_EQ(full.data(), whole.data());
#if !defined(OSTREL_REAL_CUDA)
        // The emulated runtime can tell whether a whole address range lies in device memory, so
        // this checks the full length of each array and not just the on_device flag.
        EXPECT_TRUE(emulated::DeviceMemory::instance().contains(complex.data(), n * sizeof(few[0])));
        EXPECT_TRUE(emulated::DeviceMemory::instance().contains(diagonals.data(), matrix.size() * sizeof(double)));
#endif
        // Both steps come before any copy back: the first ends the core's operation and the second
        // waits for the device, so the queued jobs have written their arrays by the time fetch
        // reads them.
        c->finish_operation();
        device->sync();
        auto fetch = [&](const auto& array, int64_t count) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(array.data())>>;
            // T is the element type with const removed, because a std::vector cannot hold const
            // elements and data() may return a pointer to const.
            std::vector<T> out(static_cast<size_t>(count));
            device->copy_to_host(array.data(), out.data(), out.size());
            return out;
        };
        auto host_words = [](const auto& array, int64_t count) {
            // The parentheses matter: they select the constructor from two pointers, which copies
            // the range. Braces would make a vector of two pointers.
            return std::vector(array.data(), array.data() + count);
        };
        EXPECT_EQ(fetch(complex, n), host_words(host_complex, n));
        EXPECT_EQ(fetch(real, n), host_words(host_real, n));
        EXPECT_EQ(fetch(diagonals, 256), host_words(host_diagonals, 256));
        EXPECT_EQ(fetch(complex_diagonals, 64), host_words(host_complex_diagonals, 64));

        const int level = c->parameters().max_level();
        // The trailing true marks the pointer as device memory, and the call below leaves it out
        // for the host array. Both run on the same core, so where the input lives is the one thing
        // that differs.
        auto from_device = c->encode_complex(complex.data(), level, false, true, true);
        auto from_host = c->encode_complex(host_complex.data(), level, false, true);
        auto light_from_device = c->encode_light(real.data(), level, true);
        auto light_from_host = c->encode_light(host_real.data(), level);
        // The encoding jobs must be finished before to_cpu moves the texts back, and the rows are
        // read through host pointers only after that.
        c->finish_operation();
        for (Data* d : std::initializer_list<Data*>{from_device.get(), from_host.get(), light_from_device.get(),
                                                    light_from_host.get()})
            d->to_cpu();
        const int64_t N = c->context().coeff_count();
        for (int r = 0; r < from_host->row_count(); ++r)
            ASSERT_EQ(std::vector(from_device->polynomial(0)->row(r), from_device->polynomial(0)->row(r) + N),
                      std::vector(from_host->polynomial(0)->row(r), from_host->polynomial(0)->row(r) + N))
                << "row " << r;
        // The light texts are compared on row 0, the row that carries the message in their compact
        // form.
        ASSERT_EQ(std::vector(light_from_device->polynomial(0)->row(0), light_from_device->polynomial(0)->row(0) + N),
                  std::vector(light_from_host->polynomial(0)->row(0), light_from_host->polynomial(0)->row(0) + N));
    }
}

// Reference Montgomery constant -q^-1 mod 2^62 by Newton iteration.
uint64_t montgomery_constant_of(uint64_t q) {
    // Starting from 1 is correct modulo 2 for odd q, and each step doubles the number of correct
    // low bits: 1, 2, 4, up to 64 after six steps, so seven are enough. Unsigned wraparound
    // supplies the arithmetic modulo 2^64; an even q has no inverse and must not be passed.
    uint64_t inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - q * inv;
    return (0 - inv) & ((uint64_t{1} << 62) - 1);
}

TEST(DecodeParameters, CrtTablesOfOddModuli) {
    const std::vector<uint64_t> q = {1152921504606748673ULL, 1099511922689ULL, 1099510890497ULL};
    std::vector<uint64_t> qp;
    for (uint64_t v : q) qp.push_back(montgomery_constant_of(v));
    const uint64_t radix = uint64_t{1} << 62;
    const DecodeParameters2D dp(q.data(), qp.data(), radix, 3);
    EXPECT_FALSE(dp.leading_power_of_two());

    // Starts from 2^0 = 1 and multiplies the primes in one by one, giving a product computed
    // independently of the tables under test.
    WideUInt product = WideUInt::power_of_two(0);
    for (uint64_t v : q) WideUInt::multiply_in_place(product, v);
    EXPECT_TRUE(WideUInt::equals(dp.product(), product));
    // The product of odd primes is odd, so the half is rounded down.
    EXPECT_TRUE(WideUInt::equals(dp.half_product(), WideUInt::divide(product, 2)));
    ASSERT_EQ(dp.crt_factors().size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(WideUInt::mod(dp.crt_factors()[i], q[j]), i == j ? 1u : 0u);
    // P x q'_P = -1 modulo 2^62.
    const uint64_t p_low = WideUInt::mod(product, radix);
    // The 64-bit multiplication may overflow, but 2^62 divides 2^64, so the low 62 bits kept by
    // the mask are still right. All of them set means -1.
    EXPECT_EQ((p_low * dp.montgomery_constant()) & (radix - 1), radix - 1);
}

TEST(DecodeParameters, LeadingPowerOfTwoIsLeftOutOfTheProduct) {
    const std::vector<uint64_t> q = {uint64_t{1} << 20, 1099511922689ULL, 1099510890497ULL};
    // An even modulus has no inverse modulo 2^62, so the first entry is a plain 0 and the helper
    // is called for the odd primes alone.
    const std::vector<uint64_t> qp = {0, montgomery_constant_of(q[1]), montgomery_constant_of(q[2])};
    const DecodeParameters2D dp(q.data(), qp.data(), uint64_t{1} << 62, 3);
    EXPECT_TRUE(dp.leading_power_of_two());
    const WideUInt product = WideUInt::multiply(WideUInt::power_of_two(0), q[1]);
    EXPECT_TRUE(WideUInt::equals(dp.product(), WideUInt::multiply(product, q[2])));
    EXPECT_TRUE(WideUInt::equals(dp.full_product(), WideUInt::multiply(dp.product(), q[0])));
    // The half comes from the full product, power of two included, and not from the odd product
    // that dp.product() returns.
    EXPECT_TRUE(WideUInt::equals(dp.half_product(), WideUInt::divide(dp.full_product(), 2)));
    ASSERT_EQ(dp.crt_factors().size(), 2u);
    // With the power of two left out, the factors are shifted by one against the moduli: factor 0
    // belongs to q[1].
    EXPECT_EQ(WideUInt::mod(dp.crt_factors()[0], q[1]), 1u);
    EXPECT_EQ(WideUInt::mod(dp.crt_factors()[0], q[2]), 0u);
}

// The context builds the tables of a basis from its own moduli, row 0 first.
TEST(DecodeParameters, ContextBuildsThemForABasis) {
    CKKSEngineCore& c = core13();
    const int32_t id = c.level_moduli_id(1);
    auto dp = c.context().new_decode_parameters(2, id);
    const uint64_t* q = c.context().moduli(id, false);
    EXPECT_EQ(dp->count(), 2);
    EXPECT_TRUE(
        WideUInt::equals(dp->product(), WideUInt::multiply(WideUInt::multiply(WideUInt::power_of_two(0), q[0]), q[1])));
}

}  // namespace
}  // namespace ostrel::fhe
