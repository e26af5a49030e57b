// link: ostrel_gl
// The GL encoder and decoder: precision at every level, the two conversion paths, the one-row refusal
// and the ring structure of the 4D transform (a slot-wise product of two encoded blocks).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gl_core_test_support.h"

namespace ostrel::fhe {
namespace {

using Complex = std::complex<double>;

// Draws by rejection: a pair outside the closed unit disc is drawn again, so every |x| <= 1, which
// the absolute error bounds of the tests rely on. With `real` set, the imaginary part is 0 and
// takes no draw from the generator. The same seed gives the same block again.
std::vector<Complex> random_block(int64_t count, unsigned seed, bool real = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Complex> v(count);
    for (Complex& x : v) {
        do x = {u(rng), real ? 0.0 : u(rng)};
        while (std::abs(x) > 1.0);
    }
    return v;
}

// Largest |a[i] - b[i]| over the common prefix. A size mismatch is reported as a non-fatal
// failure, so the loop bounds both indices to stay inside the shorter vector.
double max_error(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    EXPECT_EQ(a.size(), b.size());
    double e = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
    return e;
}

// Holds a function rather than a core, so building the table constructs nothing; the core is made
// on the first call and then shared by the later tests of the binary.
struct Shape {
    const char* name;
    MorvoEngineCore& (*core)();
};

const Shape kShapes[] = {{"p5 (preset 14)", gl_test::core_p5}, {"p17 (preset 26)", gl_test::core_p17}};

TEST(GlEncoding, ComplexAndRealBlocksDecodeWithin2ToMinus26AtEveryLevel) {
    for (const Shape& shape : kShapes) {
        MorvoEngineCore& core = shape.core();
        const MorvoParameters& P = core.parameters();
        const std::vector<Complex> v = random_block(P.slot_count(), 1);
        const std::vector<Complex> real = random_block(P.slot_count(), 2, true);
        std::vector<double> real_values(real.size());
        for (size_t i = 0; i < real.size(); ++i) real_values[i] = real[i].real();
        for (int32_t level = 0; level <= P.max_level(); ++level) {
            SCOPED_TRACE(std::string(shape.name) + " level " + std::to_string(level));
            // Both row sets must decode alike: `extended` changes the row count expected from
            // chain_count, but neither the moduli id nor the error bound.
            for (const bool extended : {false, true}) {
                auto p = core.encode_complex(v, level, extended, true);
                EXPECT_EQ(p->moduli_id(), P.level_moduli_id(level));
                EXPECT_EQ(p->row_count(), P.chain_count(p->moduli_id(), extended));
                EXPECT_LE(max_error(core.decode_complex(*p), v), 0x1p-26);
            }
            // The real encoder leaves the complex flag unset, yet the text is still read through
            // decode_complex, so that any leak into the imaginary parts shows up.
            auto p = core.encode(real_values, level, false);
            EXPECT_EQ(p->flags(), 0);
            const std::vector<Complex> back = core.decode_complex(*p);
            EXPECT_LE(max_error(back, real), 0x1p-26);
            double imaginary = 0;
            for (const Complex& x : back) imaginary = std::max(imaginary, std::abs(x.imag()));
            EXPECT_LE(imaginary, 0x1p-26);
            // decode must give exactly the real part of decode_complex, hence equality without a
            // tolerance, sampled at slot 7. The size check is fatal so that the sample is not read
            // from a vector of another length.
            const std::vector<double> decoded = core.decode(*p);
            ASSERT_EQ(decoded.size(), back.size());
            EXPECT_EQ(decoded[7], back[7].real());
        }
    }
}

TEST(GlEncoding, ShortVectorsArePaddedAndTheLastDepthSliceIsZero) {
    MorvoEngineCore& core = gl_test::core_p5();
    const MorvoParameters& P = core.parameters();
    std::vector<Complex> v = random_block(P.slot_count() / 3, 3);
    auto p = core.encode_complex(v, P.max_level(), false, true);
    const std::vector<Complex> back = core.decode_complex(*p);
    // Extends the reference with zeros, so the comparison also covers the two thirds of the slots
    // that were not supplied.
    v.resize(P.slot_count());
    EXPECT_LE(max_error(back, v), 0x1p-26);
    // Encoding a block whose coefficients are exactly rounded leaves the last depth slice at 0 in every row.
    const int64_t slice = int64_t{P.width()} * P.height();
    // Words are reduced by the row's own prime before the comparison, so any multiple of q counts
    // as zero, whichever representative the encoder stores.
    for (int i = 0; i < p->row_count(); ++i)
        for (int64_t j = 0; j < slice; ++j)
            ASSERT_EQ(p->polynomial(0)->row(i)[P.depth_count() * slice + j] % gl_test::prime(core, p->moduli_id() + i),
                      0);
}

TEST(GlEncoding, RoundingPathUpTo2To59AndGeneralConversionAboveDecodeAlike) {
    MorvoEngineCore& core = gl_test::core_p17();
    const MorvoParameters& P = core.parameters();
    const int32_t W = P.width();
    const int32_t H = P.height();
    for (int32_t level : {P.max_level() - 1, P.max_level()}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const int32_t m = P.level_moduli_id(level);
        // The coefficients of a random block, scaled so that the largest magnitude is exactly 2^59.
        const std::vector<Complex> v = random_block(P.slot_count(), 7);
        std::vector<Complex> t = core.inverse_slot_transform(v);
        // Appends zeros up to depth_length slices, since the loop below reads every z of that
        // range.
        t.resize(static_cast<size_t>(H) * H * P.depth_length());
        const double mantissa = core.context().level_encoding_mantissa(level);
        std::vector<double> x(P.limb_size());
        for (int32_t z = 0; z < P.depth_length(); ++z)
            for (int32_t i = 0; i < H; ++i)
                for (int32_t y = 0; y < H; ++y) {
                    // Slice z of t is H x H, that of x is W x H: real parts fill width rows 0..H-1
                    // and imaginary parts rows H..2H-1, so W must be at least 2H. With H = 16 and
                    // W = 32, (z, i, y) = (1, 2, 3) reads t[291] and writes x[547] and x[803].
                    const Complex c = t[(static_cast<size_t>(z) * H + i) * H + y] * mantissa;
                    x[(static_cast<size_t>(z) * W + i) * H + y] = c.real();
                    x[(static_cast<size_t>(z) * W + i + H) * H + y] = c.imag();
                }
        // Index of the largest coefficient in magnitude; it alone decides on which side of the
        // 2^59 limit the vector falls.
        size_t top = 0;
        for (size_t j = 0; j < x.size(); ++j)
            if (std::abs(x[j]) > std::abs(x[top])) top = j;
        const double f = 0x1p59 / std::abs(x[top]);
        for (double& c : x) c = std::round(c * f);
        // Pins the peak, because the rounded quotient and product above can miss 2^59 by a unit in
        // the last place, and one step too high would select the other path.
        x[top] = std::copysign(0x1p59, x[top]);

        // encode_coefficients receives only the polynomial, so the complex flag and the moduli id
        // that decoding needs are set here.
        Plaintext4D fast(P, data_flag::complex, m);
        EXPECT_TRUE(core.encode_coefficients(x, *fast.polynomial(0), level, fast.row_count()));
        std::vector<double> above = x;
        // Doubles from 2^59 up to 2^60 are 2^(59-52) = 2^7 apart, so a smaller step could round
        // back to 2^59. Copying the sign makes the magnitude grow for a negative peak too.
        above[top] += std::copysign(0x1p7, x[top]);  // the next double past 2^59 in magnitude
        Plaintext4D general(P, data_flag::complex, m);
        EXPECT_FALSE(core.encode_coefficients(above, *general.polynomial(0), level, general.row_count()));

        std::vector<Complex> want = v;
        // The coefficients were multiplied by f after the level's mantissa, and decoding is
        // linear, so the slots come back f times larger; the error bounds below scale with f for
        // the same reason.
        for (Complex& c : want) c *= f;
        const std::vector<Complex> a = core.decode_complex(fast);
        const std::vector<Complex> b = core.decode_complex(general);
        EXPECT_LE(max_error(a, want), 0x1p-26 * f);
        EXPECT_LE(max_error(a, b), 0x1p-40 * f);  // 2^7 in one coefficient of magnitude 2^59
    }
}

TEST(GlEncoding, AOneRowPlaintextCannotBeDecoded) {
    MorvoEngineCore& core = gl_test::core_p5();
    const int32_t last = core.parameters().scale_prime_count();  // the base prime alone
    Plaintext4D p(core.parameters(), 0, last);
    ASSERT_EQ(p.row_count(), 1);
    try {
        core.decode_complex(p);
        // Reached only when nothing was thrown. An exception of an unrelated type is not caught
        // here and fails the test through gtest, while the message check tells this refusal from
        // other runtime errors.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A plaintext needs at least two chains to be decoded.");
    }
}

TEST(GlEncoding, SlotWiseProductThroughTheNtt4dForm) {
    for (const Shape& shape : kShapes) {
        MorvoEngineCore& core = shape.core();
        const MorvoParameters& P = core.parameters();
        // Starts at 1 because rescaling each factor uses up one level.
        for (int32_t level = 1; level <= P.max_level(); ++level) {
            SCOPED_TRACE(std::string(shape.name) + " level " + std::to_string(level));
            const std::vector<Complex> u = random_block(P.slot_count(), 5 + level);
            const std::vector<Complex> v = random_block(P.slot_count(), 50 + level);
            auto a = core.rescale_plaintext(*core.encode_complex(u, level, false, true));
            auto b = core.rescale_plaintext(*core.encode_complex(v, level, false, true));
            auto a4 = core.ntt_4d_plaintext(*a);
            auto b4 = core.ntt_4d_plaintext(*b);
            // Each step adds its flag to those already there: complex from the encoding, then
            // rescaled, then ntt_4d.
            EXPECT_EQ(a4->flags(), data_flag::complex | data_flag::rescaled | data_flag::ntt_4d);
            // The product of two texts of scale s_(m+1)... is an unrescaled text one level lower.
            const int32_t m = a->moduli_id();
            // mont_mult writes rows only, so the flags are chosen by hand: `rescaled` is left out
            // because the product carries the scale of an unrescaled text at m, and decoding must
            // treat it as one.
            Plaintext4D product(P, data_flag::complex | data_flag::ntt_4d, m);
            // Multiplying word by word in the transformed domain is the ring product of the two
            // polynomials, which appears as a slot-wise product after decoding.
            core.mont_mult(*a4->polynomial(0), *b4->polynomial(0), *product.polynomial(0), m, product.row_count());
            auto back = core.intt_4d_plaintext(product);
            EXPECT_EQ(back->flags(), data_flag::complex);
            std::vector<Complex> want(u.size());
            for (size_t i = 0; i < u.size(); ++i) want[i] = u[i] * v[i];
            // Twice the bound of a single text: with |u|, |v| <= 1 and an error of 2^-26 in each
            // factor, the product is off by about 2 x 2^-26 = 2^-25.
            EXPECT_LE(max_error(core.decode_complex(*back), want), 0x1p-25);
        }
    }
}

TEST(GlEncoding, DefaultShapeEncodeDecode) {
    // A core local to this test, released at its end, unlike the shared static ones; only the top
    // level is tried on this shape.
    MorvoEngineCore core{MorvoConfig{}};
    const MorvoParameters& P = core.parameters();
    const std::vector<Complex> v = random_block(P.slot_count(), 9);
    auto p = core.encode_complex(v, P.max_level(), false, true);
    EXPECT_LE(max_error(core.decode_complex(*p), v), 0x1p-26);
}

}  // namespace
}  // namespace ostrel::fhe
