// link: ostrel_ckks_core
// Constant multipliers: every builder's constants against 128-bit arithmetic on the rounded value
// (the values stay below 2^127, so no multi-word reference is needed), and the device move.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t R = uint64_t{1} << 62;

CKKSConfig config_of(SchemePreset preset, int log_n) {
    CKKSConfig c;
    c.scheme_preset = preset;
    c.log_coeff_count = log_n;
    c.validate();
    return c;
}

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(static_cast<u128>(a) * b % q); }

// x mod q for an integral long double x >= 0; above 2^64, x = m 2^(e - 64) with a 64-bit m.
uint64_t residue_of(long double x, uint64_t q) {
    if (x < 0x1p64L) return static_cast<uint64_t>(x) % q;
    int e = 0;
    const auto m = static_cast<uint64_t>(ldexpl(frexpl(x, &e), 64));
    uint64_t r = m % q;
    for (int i = 64; i < e; ++i) r = mulmod(r, 2, q);
    return r;
}

// (v R) mod q for odd q, v mod q for a power-of-two q.
uint64_t montgomery_residue(long double v, uint64_t q) {
    const uint64_t r = residue_of(v, q);
    return (q & (q - 1)) == 0 ? r : mulmod(r, R, q);
}

// round(|x|), halves away from zero.
long double rounded_magnitude(long double x) { return floorl(fabsl(x) + 0.5L); }

class MultipliersTest : public ::testing::TestWithParam<SchemePreset> {
protected:
    static const CKKSContext& context(SchemePreset preset) {
        static const CKKSContext p6(config_of(SchemePreset::P6, 14));
        static const CKKSContext p8(config_of(SchemePreset::P8, 14));
        return preset == SchemePreset::P6 ? p6 : p8;
    }
    const CKKSContext& ctx() const { return context(GetParam()); }
    const CKKSParameters& par() const { return ctx().parameters(); }

    // The constants must be those of the given rounded magnitude (negated for a negative value) over
    // the first `count` rows of basis `id`.
    void expect_constants(const Multiplier2D& m, int id, int count, long double magnitude, bool negative,
                          bool montgomery) const {
        ASSERT_EQ(m.count(), count);
        ASSERT_EQ(static_cast<int>(m.host_values().size()), count);
        for (int j = 0; j < count; ++j) {
            const uint64_t q = ctx().moduli(id, false)[j];
            uint64_t r = montgomery ? montgomery_residue(magnitude, q) : residue_of(magnitude, q);
            if (negative) r = q - r;
            EXPECT_EQ(m.values(false)[j], r) << "row " << j;
        }
    }
};

TEST_P(MultipliersTest, IntegerMultiplierIsKInMontgomeryForm) {
    const int id = par().level_moduli_id(0);
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, ~uint64_t{0}}) {
        SCOPED_TRACE(k);
        const auto m = ctx().integer_multiplier(k, id);
        expect_constants(*m, id, par().chain_count(id, false), static_cast<long double>(k), false, true);
    }
    // The Montgomery form of 1 is R mod q.
    const auto one = ctx().integer_multiplier(1, 0);
    for (int j = 0; j < one->count(); ++j) EXPECT_EQ(one->values(false)[j], R % ctx().moduli(0, false)[j]);
}

TEST_P(MultipliersTest, ScalarMultiplierRoundsAtTheRescaledScaleInTheTextBasis) {
    const int level = par().key_level();
    for (bool rescaled : {true, false}) {
        const int id = par().level_moduli_id(rescaled ? level - 1 : level);
        const long double s = ctx().rescaled_level_scale(level);
        // 0.5 / s rounds to 1 (halves away from zero); -0.4 / s rounds to a zero magnitude, which a
        // negative value turns into q (a lazily reduced zero).
        for (double v :
             {0.0, 1.0, -1.0, 0.7316, -123.456, static_cast<double>(0.5L / s), static_cast<double>(-0.4L / s)}) {
            SCOPED_TRACE(testing::Message() << "rescaled " << rescaled << " v " << v);
            const auto m = ctx().scalar_multiplier(level, rescaled, v);
            expect_constants(*m, id, par().chain_count(id, false), rounded_magnitude(v * s), v < 0, true);
        }
    }
    const auto zero = ctx().scalar_multiplier(level, true, 0.0);
    for (uint64_t c : zero->host_values()) EXPECT_EQ(c, 0u);
    const auto tiny_negative =
        ctx().scalar_multiplier(level, true, static_cast<double>(-0.4L / ctx().rescaled_level_scale(level)));
    for (int j = 0; j < tiny_negative->count(); ++j)
        EXPECT_EQ(tiny_negative->values(false)[j], ctx().moduli(par().level_moduli_id(level - 1), false)[j]);
}

TEST_P(MultipliersTest, ScalarAddendTakesTheTextScaleAndForm) {
    const int level = par().key_level();
    for (bool rescaled : {true, false})
        for (bool ntt : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rescaled " << rescaled << " ntt " << ntt);
            const int id = par().level_moduli_id(rescaled ? level - 1 : level);
            const long double s = rescaled ? ctx().rescaled_level_scale(level) : ctx().level_scale(level);
            for (double v : {2.25, -0.001}) {
                const auto m = ctx().scalar_addend(level, rescaled, ntt, v);
                // Coefficient form adds plain residues, NTT form Montgomery representatives.
                expect_constants(*m, id, par().chain_count(id, false), rounded_magnitude(v * s), v < 0, ntt);
            }
        }
}

TEST_P(MultipliersTest, LevelDownMultipliersUseTheScaleRatios) {
    const int top = par().key_level();
    for (int b = top; b >= 1; --b)
        for (int a = b - 1; a >= 0; --a)
            for (bool extended : {false, true}) {
                SCOPED_TRACE(testing::Message() << "b " << b << " a " << a << " extended " << extended);
                const int id = par().level_moduli_id(a);
                const auto m = ctx().level_down_multiplier(b, a, extended);
                const long double v = roundl(ctx().level_scale(a) / ctx().rescaled_level_scale(b));
                expect_constants(*m, id, par().chain_count(id, extended), v, false, true);
            }
    for (int a = 0; a + 1 <= top; ++a)
        for (int g = a + 1; g <= top; ++g) {
            SCOPED_TRACE(testing::Message() << "g " << g << " a " << a);
            const int id = par().level_moduli_id(a + 1);
            const auto m = ctx().unrescaled_level_down_multiplier(g, a);
            // One level down ignores the unrescaled scales: S(a + 1) alone.
            const long double v =
                g == a + 1
                    ? roundl(ctx().rescaled_level_scale(a + 1))
                    : roundl(ctx().level_scale(a + 1) / ctx().level_scale(g) * ctx().rescaled_level_scale(a + 1));
            expect_constants(*m, id, par().chain_count(id, false), v, false, true);
        }
}

INSTANTIATE_TEST_SUITE_P(Presets, MultipliersTest, ::testing::Values(SchemePreset::P6, SchemePreset::P8),
                         [](const auto& info) { return info.param == SchemePreset::P6 ? "P6" : "P8Multiparty"; });

TEST(Multiplier2D, MovesToADeviceOnce) {
    const std::vector<uint64_t> constants{3, 1, 4, 1, 5};
    Multiplier2D m(constants);
    EXPECT_EQ(m.values(true), nullptr);
    auto device = std::make_shared<CudaDevice>(0);
    m.to_device(device);
    EXPECT_TRUE(m.host_values().empty());
    ASSERT_NE(m.values(true), nullptr);
    std::vector<uint64_t> back(constants.size());
    device->copy_to_host(m.values(true), back.data(), back.size());
    EXPECT_EQ(back, constants);
    EXPECT_EQ(m.count(), 5);
    try {
        m.to_device(device);
        FAIL() << "a second move must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Already allocated on device");
    }
    m.free_device_table();
    EXPECT_EQ(m.values(true), nullptr);
    EXPECT_EQ(m.device(), nullptr);
}

}  // namespace
}  // namespace ostrel::fhe
