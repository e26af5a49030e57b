// link: ostrel_gl
// The element-wise GL core primitives on the serial backend, each against its formula word by word:
// the residue modulo the row's prime and the range the primitive promises.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gl_core_test_support.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

using gl_test::mod;
using gl_test::prime;

// GoogleTest builds a new fixture for each test, so a test may overwrite a, b and out without
// disturbing the next one. Members initialise in declaration order, and that order matters: P
// needs core, r needs P, and the polynomials need m.
class Primitives : public ::testing::Test {
protected:
    MorvoEngineCore& core = gl_test::core_p5();
    const MorvoParameters& P = core.parameters();
    const int64_t L = P.limb_size();
    const int32_t m = 0;
    const int r = P.chain_count(0, true);
    std::unique_ptr<Polynomial4D> a = core.new_extended_polynomial(m, false);
    std::unique_ptr<Polynomial4D> b = core.new_extended_polynomial(m, false);
    std::unique_ptr<Polynomial4D> out = core.new_extended_polynomial(m, false);
    std::vector<uint64_t> c;

    void SetUp() override {
        gl_test::fill_random(core, *a, m, r, L, 1, 2);
        gl_test::fill_random(core, *b, m, r, L, 2, 2);
        gl_test::fill_random(core, *out, m, r, L, 3, 2);
        // The constants differ from row to row, so a primitive that picks up another row's
        // constant gives a wrong residue. They go into mont() as they are, which leaves the factor
        // R^-1 in the expected value.
        for (int i = 0; i < r; ++i) c.push_back(static_cast<uint64_t>(prime(core, m + i) / 3 + i));
        // The tile row of mont_sub_tiled_enter is subtracted from every row: keep it below every prime.
        int64_t qmin = q(0);
        for (int i = 1; i < r; ++i) qmin = std::min(qmin, q(i));
        for (int64_t j = 0; j < L; ++j) a->row(r - 1)[j] %= qmin;
    }

    int64_t q(int i) const { return prime(core, m + i); }
    // x y R^-1 mod q_i.
    int64_t mont(int64_t x, int64_t y, int i) const {
        // R is 2^62 here, and inv is its inverse modulo the row's prime. For q = 7, R mod q is 4
        // and inv is 2, so mont(3, 5) is 15 mod 7 = 1, times 2, which is 2.
        const int64_t inv = mod_inverse(static_cast<int64_t>((uint64_t{1} << 62) % static_cast<uint64_t>(q(i))), q(i));
        // The operands are reduced first because callers pass differences such as A - B, which can
        // be negative.
        return mul_mod(mul_mod(mod(x, q(i)), mod(y, q(i)), q(i)), inv, q(i));
    }

    // Runs `run`, then checks every word of `rows` rows of out from row `first` against want(i, j) mod q and
    // below bound(i); the other rows keep their words.
    void check(const std::string& name, const std::function<void()>& run,
               const std::function<int64_t(int, int64_t)>& want, int64_t bound_factor, int first = 0, int rows = -1) {
        SCOPED_TRACE(name);
        // A negative count stands for all r rows, so a primitive that writes fewer must state its
        // count to have the remaining rows checked as untouched.
        if (rows < 0) rows = r;
        std::vector<std::vector<int64_t>> a0, b0, o0;
        for (int i = 0; i < r; ++i) {
            a0.emplace_back(a->row(i), a->row(i) + L);
            b0.emplace_back(b->row(i), b->row(i) + L);
            o0.emplace_back(out->row(i), out->row(i) + L);
        }
        // The copy must be kept before run() overwrites out: want is evaluated afterwards, and the
        // accumulating formulas read the earlier words through O().
        orig_ = o0;
        run();
        for (int i = 0; i < r; ++i)
            for (int64_t j = 0; j < L; ++j) {
                const int64_t got = out->row(i)[j];
                // With first = 1 and rows = r - 2, rows 0 and r - 1 land here and must hold
                // exactly the words they had before the run.
                if (i < first || i >= first + rows) {
                    ASSERT_EQ(got, o0[i][j]) << "row " << i << " touched";
                    continue;
                }
                // The range is tested apart from the residue: with a factor of 1, a result of q +
                // 3 has the right residue for 3 but still fails. A factor of 2 admits both 3 and q
                // + 3.
                ASSERT_GE(got, 0) << "row " << i << " word " << j;
                ASSERT_LT(got, bound_factor * q(i)) << "row " << i << " word " << j;
                ASSERT_EQ(mod(got, q(i)), mod(want(i, j), q(i))) << "row " << i << " word " << j;
            }
        // Restore out for the next case.
        for (int i = 0; i < r; ++i) std::copy(o0[i].begin(), o0[i].end(), out->row(i));
    }

    // Reads the input as it stands after the run, so the formulas hold only for primitives that
    // leave a and b unwritten.
    int64_t A(int i, int64_t j) const { return a->row(i)[j]; }
    // out's word before the primitive ran (the accumulating forms).
    int64_t O(int i, int64_t j) const { return orig_[i][j]; }
    // Filled by check() just before each run; O() has no rows to read until then.
    std::vector<std::vector<int64_t>> orig_;
    int64_t B(int i, int64_t j) const { return b->row(i)[j]; }
};

TEST_F(Primitives, EveryElementWisePrimitiveMatchesItsFormula) {
    check(
        "mont_enter", [&] { core.mont_enter(*a, *out, c.data(), m, r); },
        [&](int i, int64_t j) { return mont(A(i, j), c[i], i); }, 2);
    check(
        "mont_mult", [&] { core.mont_mult(*a, *b, *out, m, r); },
        [&](int i, int64_t j) { return mont(A(i, j), B(i, j), i); }, 2);
    // The old word of out is part of the sum, so this case depends on out being restored after the
    // cases before it.
    check(
        "mont_mult_add", [&] { core.mont_mult_add(*a, *b, *out, m, r); },
        [&](int i, int64_t j) { return O(i, j) + mont(A(i, j), B(i, j), i); }, 2);
    check(
        "mont_add", [&] { core.mont_add(*a, *b, *out, m, r); }, [&](int i, int64_t j) { return A(i, j) + B(i, j); }, 1);
    check(
        "mont_sub", [&] { core.mont_sub(*a, *b, *out, m, r); }, [&](int i, int64_t j) { return A(i, j) - B(i, j); }, 1);
    check(
        "reduce", [&] { core.reduce(*a, *out, m, r); }, [&](int i, int64_t j) { return A(i, j); }, 1);
    check(
        "mont_sub_enter", [&] { core.mont_sub_enter(*a, *b, *out, c.data(), m, r); },
        [&](int i, int64_t j) { return mont(A(i, j) - B(i, j), c[i], i); }, 1);
    // Row r - 1 of a is the subtrahend for each of the r - 1 rows written, and row r - 1 of out
    // must stay as it was.
    check(
        "mont_sub_tiled_enter", [&] { core.mont_sub_tiled_enter(*a, r - 1, *out, c.data(), m, r - 1); },
        [&](int i, int64_t j) { return mont(A(i, j) - A(r - 1, j), c[i], i); }, 2, 0, r - 1);
    // Row 1 of a feeds every output row, and its words are taken modulo each row's own prime, not
    // just the prime of row 1.
    check(
        "mont_enter_tiled", [&] { core.mont_enter_tiled(*a, 1, *out, c.data(), m, r); },
        [&](int i, int64_t j) { return mont(A(1, j), c[i], i); }, 2);
    check(
        "mont_enter_tiled_add", [&] { core.mont_enter_tiled_add(*a, 1, *out, c.data(), m, r); },
        [&](int i, int64_t j) { return O(i, j) + mont(A(1, j), c[i], i); }, 2);
    // The output starts at row 1 and spans r - 2 rows, so both the first and the last row of out
    // act as guards against writing too far.
    check(
        "mont_enter_tiled_add_reduce", [&] { core.mont_enter_tiled_add_reduce(*a, 0, *out, c.data(), m, 1, r - 2); },
        [&](int i, int64_t j) { return O(i, j) + mont(A(0, j), c[i], i); }, 1, 1, r - 2);
    // Two Montgomery products in a row, first by the table entry and then by 1, each bring in a
    // factor R^-1. The expected word is therefore A times the entry times R^-2.
    check(
        "exit_ntt_4d", [&] { core.exit_ntt_4d(*a, *out, m, r); },
        [&](int i, int64_t j) {
            return mont(mont(A(i, j), static_cast<int64_t>(*core.context().limb_size_inverses(m + i, 0, false)), i), 1,
                        i);
        },
        2);
}

TEST_F(Primitives, SignedFormsAndTiling) {
    // Inputs below q for the signed forms.
    for (int i = 0; i < r; ++i)
        for (int64_t j = 0; j < L; ++j) a->row(i)[j] %= q(i);
    core.make_signed(*a, *out, m, r);
    // Compared word by word because check() rejects negative results. Words above q / 2 move down
    // by q: for q = 7, 3 stays 3 and 4 becomes -3.
    for (int i = 0; i < r; ++i)
        for (int64_t j = 0; j < L; ++j) ASSERT_EQ(out->row(i)[j], A(i, j) > q(i) / 2 ? A(i, j) - q(i) : A(i, j));
    check(
        "negate", [&] { core.negate(*a, *out, m, r); }, [&](int i, int64_t j) { return -A(i, j); }, 2);
    // Signed words in (-q, 2q) of the smallest prime.
    int64_t qmin = q(0);
    for (int i = 1; i < r; ++i) qmin = std::min(qmin, q(i));
    // Word 0 is 1 - qmin, so negative input is covered. The smallest prime sets the scale because
    // tile_unsigned brings this one row to every prime.
    for (int64_t j = 0; j < L; ++j) a->row(0)[j] = (j * 7919) % (3 * qmin) - qmin + 1;
    check(
        "tile_unsigned", [&] { core.tile_unsigned(*a, *out, m, r); }, [&](int, int64_t j) { return A(0, j); }, 1);
    // Only row 0 of a holds the signed words, so one row is converted and the other rows of out
    // must stay unchanged.
    check(
        "make_unsigned", [&] { core.make_unsigned(*a, *out, m, 1); }, [&](int, int64_t j) { return A(0, j); }, 1, 0, 1);
}

TEST_F(Primitives, SubTiledSubtractsRowZeroFromTheNextRows) {
    // a at moduli id 0, out at moduli id 1: out row i = a row i + 1 - a row 0, plus 2 q_(1+i) when negative.
    auto o = core.new_extended_polynomial(1, false);
    const int n = P.chain_count(1, true);
    core.sub_tiled(*a, *o, 1, n);
    for (int i = 0; i < n; ++i) {
        // Row i of o belongs to prime 1 + i, the same prime as row i + 1 of a, which is why the
        // two row indices differ by one.
        const int64_t qi = prime(core, 1 + i);
        for (int64_t j = 0; j < L; ++j) {
            const int64_t d = A(i + 1, j) - A(0, j);
            // The exact word is required, not just its residue. For qi = 7, a difference of -3
            // becomes 11 rather than 4, and a difference of 3 stays 3.
            ASSERT_EQ(o->row(i)[j], d < 0 ? d + 2 * qi : d);
        }
    }
}

TEST_F(Primitives, FillUniformCoversTheLimbOrTheTiledRow) {
    for (const bool tiled : {false, true}) {
        auto p = core.new_extended_polynomial(m, tiled);
        // -1 lies outside [0, q), so a word the fill skipped cannot pass for a drawn one.
        for (int i = 0; i < r; ++i) std::fill_n(p->row(i), L, int64_t{-1});
        core.fill_uniform(*p, m, true);
        // A tiled row carries only width times depth length words, for example 8 * 5 = 40. The
        // words after them must still hold -1.
        const int64_t words = tiled ? int64_t{P.width()} * P.depth_length() : L;
        for (int i = 0; i < r; ++i)
            for (int64_t j = 0; j < L; ++j) {
                if (j < words) {
                    ASSERT_GE(p->row(i)[j], 0);
                    ASSERT_LT(p->row(i)[j], q(i));
                } else {
                    ASSERT_EQ(p->row(i)[j], -1);
                }
            }
    }
}

}  // namespace
}  // namespace ostrel::fhe
