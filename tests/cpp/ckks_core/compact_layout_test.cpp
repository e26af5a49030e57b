// The compact (Flex) layout in the engine core: per-basis tables, transition factors and the CRT
// constants of the extension primes, the NTT round trip through scatter and gather, encoding and
// decoding on bases led by a power-of-two modulus, and the growth counter of NTT-form texts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

using Case = test::CompactCase;

// One "cpu" core per configuration for the whole binary.
CKKSEngineCore& core_for(const Case& c) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<CKKSEngineCore>> cores;
    auto& slot = cores[{static_cast<int>(c.preset), c.log_n, c.special}];
    if (!slot) slot = test::new_core(c);
    return *slot;
}

// Preset 9 at log N 14 walks every level; the bootstrap presets (log N 16) a few levels only.
const Case kCases[] = {
    {SchemePreset::P9, 14, 1}, {SchemePreset::P23, 16, 4}, {SchemePreset::P24, 16, 4}, {SchemePreset::P27, 16, 4}};

std::vector<int32_t> levels_of(const CKKSEngineCore& core) {
    const int32_t top = core.parameters().computed_max_level();
    if (core.context().log_coeff_count() <= 14) {
        std::vector<int32_t> all;
        for (int32_t l = top; l >= 0; --l) all.push_back(l);
        return all;
    }
    // The top level, the first level below it with a power-of-two row, and level 0.
    std::vector<int32_t> some{top};
    for (int32_t l = top - 1; l > 0; --l) {
        if (core.parameters().is_flex(core.parameters().level_moduli_id(l))) {
            some.push_back(l);
            break;
        }
    }
    some.push_back(0);
    return some;
}

uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

class CompactLayout : public testing::TestWithParam<Case> {
protected:
    CKKSEngineCore& core() { return core_for(GetParam()); }
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return "P" + std::to_string(static_cast<int>(info.param.preset)) + "_N" + std::to_string(info.param.log_n);
}

// Every power-of-two modulus leads its basis with plain constants, and the CRT inverses of each
// extension group are inverses in Montgomery form.
TEST_P(CompactLayout, TablesOfFlexBases) {
    CKKSEngineCore& c = core();
    const CKKSParameters& p = c.parameters();
    const CKKSContext& t = c.context();
    const uint64_t R = uint64_t{1} << 62;
    bool saw_flex = false;
    for (int32_t l = p.computed_max_level(); l >= 0; --l) {
        const int32_t id = p.level_moduli_id(l);
        const auto values = p.moduli_values(id);
        for (size_t j = 0; j < values.size(); ++j) ASSERT_EQ(t.moduli(id, false)[j], values[j]);
        if (!p.is_flex(id)) continue;
        saw_flex = true;
        const int32_t k = p.flex_bit_length(id);
        EXPECT_EQ(t.moduli(id, false)[0], uint64_t{1} << k);
        const int32_t n = p.ntt_moduli_id(id);
        for (const FlexSegment& s : p.flex_segments(n)) {
            if (s.rows.size() < 2) continue;
            const uint64_t* q = t.moduli(n, false, s.rows[0]);
            const uint64_t inverse = t.flex_crt_inverses(s.exponent, false)[0];
            const size_t last = s.rows.size() - 1;
            // c[0] = q_last^-1 R mod q_(last - 1).
            EXPECT_EQ(mul_mod(inverse, q[last] % q[last - 1], q[last - 1]), R % q[last - 1]);
            EXPECT_EQ(t.flex_crt_residues(s.exponent, false)[last - 1], q[last] & ((uint64_t{1} << s.exponent) - 1));
        }
    }
    EXPECT_TRUE(saw_flex);
}

// The factors of a rescale step exist after construction and a second build keeps the first vector.
TEST_P(CompactLayout, TransitionFactorsAreBuiltOnce) {
    CKKSEngineCore& c = core();
    const CKKSParameters& p = c.parameters();
    auto& context = const_cast<CKKSContext&>(c.context());
    const int32_t s = p.level_moduli_id(p.computed_max_level());
    const int32_t t = p.rescale_moduli_id(s);
    const uint64_t* before = context.transition_factors(s, t, false);
    const uint64_t first = before[1];
    context.build_transition_factors(s, t);
    EXPECT_EQ(context.transition_factors(s, t, false), before);
    EXPECT_EQ(context.transition_factors(s, t, false)[1], first);
    EXPECT_THROW(context.transition_factors(t, s, false), std::out_of_range);
}

// NTT then INTT gives back every row exactly, the power-of-two row rebuilt from its extension primes;
// the counter is 1 in NTT form and 0 after.
TEST_P(CompactLayout, NttRoundTripRestoresEveryRow) {
    CKKSEngineCore& c = core();
    const CKKSParameters& p = c.parameters();
    const int32_t n = c.context().coeff_count();
    std::mt19937_64 rng(7);
    for (int32_t l : levels_of(c)) {
        SCOPED_TRACE(l);
        const int32_t id = p.level_moduli_id(l);
        auto x = c.new_unit_plaintext(0, id, 1);
        ResiduePolynomial* v = c.view(*x, 0);
        const int32_t rows = p.chain_count(id, false);
        const uint64_t* q = c.context().moduli(id, false);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t j = 0; j < n; ++j) v->row(r)[j] = static_cast<int64_t>(rng() % q[r]);
        auto y = c.ntt_plaintext(*x);
        EXPECT_EQ(y->compact_growth(), 1);
        EXPECT_EQ(y->moduli_id(), p.ntt_moduli_id(id));
        auto z = c.intt_plaintext(*y);
        EXPECT_EQ(z->compact_growth(), 0);
        ASSERT_EQ(z->moduli_id(), id);
        ResiduePolynomial* w = c.view(*z, 0);
        for (int32_t r = 0; r < rows; ++r) {
            int64_t mismatches = 0;
            for (int32_t j = 0; j < n; ++j) mismatches += (w->row(r)[j] % static_cast<int64_t>(q[r])) != v->row(r)[j];
            EXPECT_EQ(mismatches, 0) << "row " << r;
        }
    }
}

// Encode then decode within 2^-20 absolute for |x| <= 1, at levels led by a power-of-two modulus.
TEST_P(CompactLayout, EncodeDecodeRoundTrip) {
    CKKSEngineCore& c = core();
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    const auto values = test::random_reals(slots, 1.0, 11);
    for (int32_t l : levels_of(c)) {
        SCOPED_TRACE(l);
        auto pt = c.encode(values, l, false, false);
        EXPECT_LT(test::max_abs_error(values, c.decode(*pt)), std::ldexp(1.0, -20));
        if (l > 0) {
            auto rescaled = c.encode(values, l, false, true);
            EXPECT_LT(test::max_abs_error(values, c.decode(*rescaled)), std::ldexp(1.0, -20));
        }
    }
}

// A trivial encryption (c0 = m, c1 = 0): the arithmetic and rescale bodies see a ciphertext whose
// decryption is its first polynomial, so the chain can be walked without keys.
std::unique_ptr<UnitCiphertext> trivial_ciphertext(CKKSEngineCore& c, const UnitPlaintext& p) {
    auto ct = c.new_unit_ciphertext(p.flags(), p.moduli_id(), 2);
    const int32_t rows = c.chain_count_of(p);
    c.copy_rows(c.view(p, 0), c.view(*ct, 0), rows, 0, 0);
    c.zero_fill(c.view(*ct, 1), rows, 0);
    return ct;
}

std::unique_ptr<UnitPlaintext> first_polynomial(CKKSEngineCore& c, const UnitCiphertext& ct) {
    auto p = c.new_unit_plaintext(ct.flags(), ct.moduli_id(), 1);
    c.copy_rows(c.view(ct, 0), c.view(*p, 0), c.chain_count_of(ct), 0, 0);
    return p;
}

// A rescale of an unrescaled plaintext walks every step of its level (power-of-two steps included)
// and keeps the values: U(l) / (what the steps divide by) is S(l).
TEST_P(CompactLayout, RescaleKeepsValues) {
    CKKSEngineCore& c = core();
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    const auto values = test::random_reals(slots, 1.0, 5);
    for (int32_t l : levels_of(c)) {
        if (l == 0) continue;
        SCOPED_TRACE(l);
        auto pt = c.encode(values, l, false, false);
        auto r = c.rescale_plaintext(*pt);
        EXPECT_EQ(r->moduli_id(), c.parameters().level_moduli_id(l - 1));
        EXPECT_LT(test::max_abs_error(values, c.decode(*r)), std::ldexp(1.0, -20));
    }
}

// Multiply by a plaintext and rescale from the top level down to level 0 in NTT form: the product of
// values in [-1, 1] stays within 2^-20 of the exact running product at every level.
TEST_P(CompactLayout, MultiplyPlaintextAndRescaleDownTheChain) {
    CKKSEngineCore& c = core();
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    const int32_t top = c.parameters().computed_max_level();
    // The bootstrap presets walk the lower levels only: each step at log N 16 costs a full transform.
    const int32_t start = c.context().log_coeff_count() <= 14 ? top : 4;
    auto want = test::random_reals(slots, 1.0, 21);
    auto pt = c.encode(want, start, false, true);
    auto ct = c.ntt_ciphertext(*trivial_ciphertext(c, *pt));
    for (int32_t l = start; l >= 1; --l) {
        SCOPED_TRACE(l);
        const auto factor = test::random_reals(slots, 1.0, 100 + l);
        auto f = c.ntt_plaintext(*c.encode(factor, l, false, true));
        auto product = c.multiply_plaintext(*ct, *f, false);
        EXPECT_EQ(product->compact_growth(), 1);
        ct = c.rescale(*product);
        EXPECT_EQ(ct->compact_growth(), 1);
        EXPECT_EQ(ct->level(), l - 1);
        for (size_t j = 0; j < slots; ++j) want[j] *= factor[j];
        auto decoded = c.decode(*first_polynomial(c, *c.intt_ciphertext(*ct)));
        EXPECT_LT(test::max_abs_error(want, decoded), std::ldexp(1.0, -20));
    }
}

// Growth counters: products multiply them, sums add them (NTT form only), and a reduction brings a
// grown text back to 1 without changing its value.
TEST_P(CompactLayout, GrowthCounters) {
    CKKSEngineCore& c = core();
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    const int32_t l = 1;
    const auto v = test::random_reals(slots, 1.0, 3);
    auto pt = c.encode(v, l, false, true);
    auto a = c.ntt_ciphertext(*trivial_ciphertext(c, *pt));
    auto b = c.ntt_ciphertext(*trivial_ciphertext(c, *pt));
    a->set_compact_growth(3);
    b->set_compact_growth(3);
    auto product = c.multiply(*a, *b);
    EXPECT_EQ(product->compact_growth(), 9);
    c.reduce_coefficients(*product);
    EXPECT_EQ(product->compact_growth(), 1);
    b->set_compact_growth(4);
    EXPECT_EQ(c.add(*a, *b)->compact_growth(), 7);
    auto coefficient_a = trivial_ciphertext(c, *pt);
    EXPECT_EQ(c.add(*coefficient_a, *coefficient_a)->compact_growth(), 0);

    // Reduction keeps the value of a text whose extension rows grew past the power of two.
    auto sum = c.add(*a, *a);
    for (int i = 0; i < 3; ++i) sum = c.add(*sum, *a);
    c.reduce_coefficients(*sum);
    auto decoded = c.decode(*first_polynomial(c, *c.intt_ciphertext(*sum)));
    std::vector<double> five(v);
    for (double& x : five) x *= 5;
    EXPECT_LT(test::max_abs_error(five, decoded), std::ldexp(1.0, -20));
}

TEST(CompactLevelDown, FlexKindsFollowTheExponentDifference) {
    EXPECT_EQ(CKKSEngineCore::flex_level_down_kind(0), 1);
    EXPECT_EQ(CKKSEngineCore::flex_level_down_kind(39), 1);
    EXPECT_EQ(CKKSEngineCore::flex_level_down_kind(40), 3);
    EXPECT_EQ(CKKSEngineCore::flex_level_down_kind(-1), 4);
    EXPECT_EQ(CKKSEngineCore::flex_level_down_kind(-20), 4);
    EXPECT_EQ(CKKSEngineCore::flex_level_down_kind(-21), 5);
}

INSTANTIATE_TEST_SUITE_P(Presets, CompactLayout, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace ostrel::fhe
