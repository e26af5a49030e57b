// link: ostrel_ckks_core
// Level changes under the compact (Flex) layouts: the direct level down of a rescaled text into a
// level whose power of two is wider, the unrescaled level downs of the four Flex kinds, and mod up /
// mod down between a level basis and its key basis.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

const double kBound = std::ldexp(1.0, -20);

// Preset 9 at log N 14: every exponent pattern of the chain (40, 40, 0, 20, 40, 0, 20, 40 from the top)
// is cheap to walk, and it has every Flex kind and the direct path.
CKKSEngineCore& p9() { return test::core_for(SchemePreset::P9, 14); }

// Every rescaled level down from level b to a < b keeps the values at the target's unrescaled scale,
// through the direct path where the target's power of two is wider than that of x's basis.
TEST(CompactLevelDown, RescaledTextsToEveryLowerLevel) {
    CKKSEngineCore& c = p9();
    const CKKSParameters& p = c.parameters();
    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 3);
    int direct = 0;
    for (int32_t b = p.computed_max_level(); b >= 1; --b) {
        auto x = c.encode(values, b, false, true);
        for (int32_t a = b - 1; a >= 0; --a) {
            SCOPED_TRACE(testing::Message() << b << " -> " << a);
            direct += p.level_down_kind(b, a) == 3;
            auto r = c.level_down_plaintext(*x, a);
            EXPECT_EQ(r->moduli_id(), p.level_moduli_id(a));
            EXPECT_EQ(r->level(), a);
            EXPECT_EQ(is_rescaled(r->flags()), 0);
            EXPECT_LT(test::max_abs_error(values, c.decode(*r)), kBound);
        }
    }
    EXPECT_GT(direct, 0);
}

// A direct level down of a ciphertext acts on both polynomials alike.
TEST(CompactLevelDown, DirectPathOnACiphertext) {
    CKKSEngineCore& c = p9();
    const CKKSParameters& p = c.parameters();
    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 4);
    // Level 6 is rescaled into the basis of level 5, which has no power of two; level 3 has 2^40.
    ASSERT_EQ(p.level_down_kind(6, 3), 3);
    auto pt = c.encode(values, 6, false, true);
    auto ct = c.new_unit_ciphertext(pt->flags(), pt->moduli_id(), 2);
    const int32_t rows = c.chain_count_of(*pt);
    c.copy_rows(c.view(*pt, 0), c.view(*ct, 0), rows, 0, 0);
    c.copy_rows(c.view(*pt, 0), c.view(*ct, 1), rows, 0, 0);
    auto r = c.level_down(*ct, 3);
    ASSERT_EQ(r->moduli_id(), p.level_moduli_id(3));
    for (int32_t i = 0; i < 2; ++i) {
        auto q = c.new_unit_plaintext(r->flags(), r->moduli_id(), 1);
        c.copy_rows(c.view(*r, i), c.view(*q, 0), c.chain_count_of(*r), 0, 0);
        EXPECT_LT(test::max_abs_error(values, c.decode(*q)), kBound) << "polynomial " << i;
    }
}

// Unrescaled level downs from every level to every lower one: the kind follows the difference of the
// exponents and every kind keeps the values; the multipliers of the kinds that widen the power of two
// are multiples of it.
TEST(CompactLevelDown, UnrescaledTextsThroughEveryFlexKind) {
    CKKSEngineCore& c = p9();
    const CKKSParameters& p = c.parameters();
    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 5);
    std::set<int32_t> kinds;
    for (int32_t from = p.computed_max_level(); from >= 1; --from) {
        auto x = c.encode(values, from, false, false);
        for (int32_t to = from - 1; to >= 0; --to) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            const int32_t e = p.level_moduli_id(from);
            const int32_t d = p.level_moduli_id(to);
            const int32_t l = p.flex_bit_length(e) - p.flex_bit_length(d);
            const int32_t kind = CKKSEngineCore::flex_level_down_kind(l);
            kinds.insert(kind);
            if (kind == 4 || kind == 5) {
                const int32_t h = p.level_down_steps(e, d).front();
                auto m = kind == 4 ? c.context().flex_prime_shift_multiplier(from, to, h)
                                   : c.context().flex_two_primes_multiplier(from, to, h);
                EXPECT_EQ(m->values(false)[0] & ((uint64_t{1} << -l) - 1), 0u);
            }
            auto r = c.level_down_unrescaled_plaintext(*x, to);
            EXPECT_EQ(r->moduli_id(), d);
            EXPECT_EQ(r->level(), to);
            EXPECT_LT(test::max_abs_error(values, c.decode(*r)), kBound);
        }
    }
    EXPECT_EQ(kinds, (std::set<int32_t>{1, 3, 4, 5}));
}

// Without a power of two at the top (preset 9 at log N 13) the unrescaled level down multiplies in the
// basis above the target and rescales.
TEST(CompactLevelDown, UnrescaledWithoutPowerOfTwo) {
    CKKSEngineCore& c = test::core_for(SchemePreset::P9, 13);
    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 6);
    auto x = c.encode(values, 2, false, false);
    for (int32_t to : {1, 0}) {
        auto r = c.level_down_unrescaled_plaintext(*x, to);
        EXPECT_EQ(r->level(), to);
        EXPECT_LT(test::max_abs_error(values, c.decode(*r)), kBound) << to;
    }
}

// A key basis widens the power of two of its level basis by 2^w: mod up multiplies every row by it,
// mod down divides it away again exactly. Where the key basis is the level basis both are copies.
TEST(CompactLevelDown, ModUpAndDownBetweenLevelAndKeyBasis) {
    CKKSConfig config;
    config.scheme_preset = SchemePreset::P23;
    config.log_coeff_count = 16;
    config.special_prime_count = 4;
    config.validate();
    CKKSEngineCore c(config);
    const CKKSParameters& p = c.parameters();
    int32_t level = -1;
    for (int32_t l = p.computed_max_level(); l >= 0 && level < 0; --l)
        if (p.key_moduli_id(p.level_moduli_id(l)) != p.level_moduli_id(l)) level = l;
    ASSERT_GE(level, 0);
    const int32_t m = p.level_moduli_id(level);
    const int32_t k = p.key_moduli_id(m);
    const int32_t w = p.flex_bit_length(k) - p.flex_bit_length(m);
    ASSERT_GT(w, 0);
    EXPECT_EQ(p.mod_down_moduli_id(k), m);

    const auto values = test::random_reals(static_cast<size_t>(c.context().slot_count()), 1.0, 8);
    auto pt = c.encode(values, level, false, false);
    auto x = c.new_unit_ciphertext(pt->flags(), m, 2);
    const int32_t rows = p.chain_count(m, false);
    c.copy_rows(c.view(*pt, 0), c.view(*x, 0), rows, 0, 0);
    c.copy_rows(c.view(*pt, 0), c.view(*x, 1), rows, 0, 0);
    auto up = c.mod_up(*x);
    ASSERT_EQ(up->moduli_id(), k);
    const uint64_t* qk = c.context().moduli(k, false);
    const uint64_t* qm = c.context().moduli(m, false);
    const int32_t n = c.context().coeff_count();
    for (int32_t j = 0; j < n; j += 97) {
        const uint64_t x0 = c.view(*x, 1)->row(0)[j];
        EXPECT_EQ(c.view(*up, 1)->row(0)[j], (x0 << w) & (qk[0] - 1));
        const uint64_t x1 = c.view(*x, 1)->row(1)[j];
        const auto want = static_cast<uint64_t>((static_cast<unsigned __int128>(x1) << w) % qm[1]);
        EXPECT_EQ(c.view(*up, 1)->row(1)[j] % qk[1], want);
    }
    auto down = c.mod_down(*up);
    ASSERT_EQ(down->moduli_id(), m);
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t r = 0; r < rows; ++r) {
            int64_t mismatches = 0;
            for (int32_t j = 0; j < n; ++j)
                mismatches += c.view(*down, i)->row(r)[j] % qm[r] != c.view(*x, i)->row(r)[j] % qm[r];
            EXPECT_EQ(mismatches, 0) << "polynomial " << i << " row " << r;
        }

    // The level basis of the top level is its own key basis: a copy.
    const int32_t top = p.level_moduli_id(p.computed_max_level());
    if (p.key_moduli_id(top) == top) {
        auto tp = c.encode(values, p.computed_max_level(), false, false);
        auto t = c.new_unit_ciphertext(tp->flags(), top, 2);
        c.copy_rows(c.view(*tp, 0), c.view(*t, 0), c.chain_count_of(*tp), 0, 0);
        c.copy_rows(c.view(*tp, 0), c.view(*t, 1), c.chain_count_of(*tp), 0, 0);
        auto same = c.mod_up(*t);
        EXPECT_EQ(same->moduli_id(), top);
        EXPECT_EQ(c.view(*same, 0)->row(1)[5], c.view(*t, 0)->row(1)[5]);
    }
}

}  // namespace
}  // namespace ostrel::fhe
