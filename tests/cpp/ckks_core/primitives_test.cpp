// link: ostrel_ckks_core
// The "cpu" route of every residue-row primitive of the engine core: each is compared word for word with
// its kernel called on the rows and constants the primitive must use (read by index from the context's
// host tables), and the compositions the engine relies on are checked with plain modular arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/power_of_two.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {
namespace {

// Without the special prime, bases 0, 1 and 2 have 4, 3 and 2 rows. The reference loops below
// write these counts as literals, so another preset or log N means checking each of them again.
constexpr int kRows = 5;  // moduli id 0 with its special prime at preset 6, log N 13

// Shares one engine core across the suite and gives each test its own input polynomials. The
// generator starts from a fixed seed in every fixture, so the inputs do not depend on which tests
// ran before, and a failure can be repeated by running its test alone.
class PrimitivesTest : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, which the member initializers rely on: they
    // already ask the core for the ring size.
    static void SetUpTestSuite() {
        CKKSConfig config;
        config.scheme_preset = SchemePreset::P6;
        config.log_coeff_count = 13;
        config.validate();
        core_ = new CKKSEngineCore(config);
    }
    static void TearDownTestSuite() {
        delete core_;
        core_ = nullptr;
    }

    PrimitivesTest() {
        const uint64_t* moduli = ctx().moduli(0, false);
        // The minimum covers all five rows, including the special prime.
        smallest_ = *std::min_element(moduli, moduli + kRows);
        // Inputs valid as lazy residues for every prime, so any row may meet any modulus.
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < n(); ++j) {
                // Values lie in [0, 2 * smallest). Since every prime is at least the smallest,
                // they also lie in [0, 2q) for every q, which lets the tests below pair row 4 of
                // an input with the modulus of row 1, for instance.
                a_->row(r)[j] = static_cast<int64_t>(rng_() % (2 * smallest_));
                b_->row(r)[j] = static_cast<int64_t>(rng_() % (2 * smallest_));
                initial_->row(r)[j] = static_cast<int64_t>(rng_() % (2 * smallest_));
            }
    }

    static CKKSEngineCore& core() { return *core_; }
    static const CKKSContext& ctx() { return core_->context(); }
    static int n() { return ctx().coeff_count(); }
    // Buffers have room for all five rows even when a primitive writes fewer, so the untouched
    // rows can be compared as well.
    static std::unique_ptr<Polynomial> polynomial() { return std::make_unique<Polynomial>(kRows, n(), 0, 0, true); }

    // Constants of row r of basis id, by index into the host tables.
    static int64_t q(int id, int r) { return static_cast<int64_t>(ctx().moduli(id, false)[r]); }
    // The host tables hold unsigned words while the kernels work on signed 64-bit ones, hence the
    // casts in these three helpers.
    static int64_t qp(int id, int r) { return static_cast<int64_t>(ctx().montgomery_constants(id, false)[r]); }
    static int64_t tq(int id, int r) { return static_cast<int64_t>(ctx().twice_moduli(id, false)[r]); }

    std::unique_ptr<Polynomial> copy(const Polynomial& p) const {
        auto c = polynomial();
        for (int r = 0; r < kRows; ++r) std::copy_n(p.row(r), n(), c->row(r));
        return c;
    }

    // The primitive runs on one copy of `initial`, the reference on another; every word must agree.
    void expect_same(const std::string& name, const std::function<void(ResiduePolynomial*)>& primitive,
                     const std::function<void(ResiduePolynomial*)>& reference) {
        // The trace puts the case name into the failure message, as the comparison itself reports
        // just row and word.
        SCOPED_TRACE(name);
        // Both buffers begin with the same random contents. That provides equal starting values
        // for the accumulating primitives, and it exposes a primitive that writes outside its rows
        // or beyond its word count, because the comparison covers the whole buffer.
        auto got = copy(*initial_);
        auto want = copy(*initial_);
        primitive(got.get());
        reference(want.get());
        // A failed ASSERT leaves this helper but not the calling test, so the remaining cases of
        // the test still run.
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < n(); ++j) ASSERT_EQ(got->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    }

    static CKKSEngineCore* core_;
    std::mt19937_64 rng_{7};
    uint64_t smallest_ = 0;
    // These initializers run before the constructor body and dereference core_, so no fixture
    // object may exist before the suite's set-up.
    std::unique_ptr<Polynomial> a_ = polynomial(), b_ = polynomial(), initial_ = polynomial();
};

CKKSEngineCore* PrimitivesTest::core_ = nullptr;

// The calls give the basis id, the first constant row, the row count, then the input rows and the
// output row. Most cases use different values for these, so that swapping two of them, or using an
// input row as a constant row, changes the result.
TEST_F(PrimitivesTest, MontgomeryPrimitivesUseTheirConstantRowsAndCallerTables) {
    const Polynomial& A = *a_;
    const Polynomial& B = *b_;
    // A caller table with a distinct value per row, so w[i] and w[first + i] give different results.
    std::vector<uint64_t> w(kRows);
    // Dividing by 2 up to 6 also keeps each entry no larger than the context's own constant for
    // that row.
    for (int r = 0; r < kRows; ++r) w[r] = ctx().montgomery_squares(0, false)[r] / (r + 2);
    const auto wi = [&](int k) { return static_cast<int64_t>(w[k]); };

    // There is no first row here: the constants start at row 0 of basis 1, while the a input
    // starts at row 1.
    expect_same(
        "mont_mult id 1, a_row 1, b_row 0", [&](ResiduePolynomial* out) { core().mont_mult(&A, &B, out, 1, 2, 1, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) mont_mult(A.row(1 + i), B.row(i), out->row(i), q(1, i), qp(1, i), n());
        });
    // Without explicit counts the primitive covers the chain rows of the basis, 2 for id 2, and
    // starts at row 0 of every operand.
    expect_same(
        "mont_mult short form: chain count of id 2", [&](ResiduePolynomial* out) { core().mont_mult(&A, &B, out, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) mont_mult(A.row(i), B.row(i), out->row(i), q(2, i), qp(2, i), n());
        });
    expect_same(
        "mont_mult_reduce id 0", [&](ResiduePolynomial* out) { core().mont_mult_reduce(&A, &B, out, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i)
                mont_mult_reduce_2q_to_q(A.row(i), B.row(i), out->row(i), q(0, i), qp(0, i), n());
        });
    // The accumulator starts from the random initial contents, so overwriting it instead of adding
    // would be noticed. Inputs are rows 2 and 3 of A with rows 1 and 2 of B.
    expect_same(
        "mont_mult_add id 1, a_row 2, b_row 1",
        [&](ResiduePolynomial* acc) { core().mont_mult_add(&A, &B, acc, 1, 2, 2, 1); },
        [&](ResiduePolynomial* acc) {
            for (int i = 0; i < 2; ++i)
                mont_mult_add(A.row(2 + i), B.row(1 + i), acc->row(i), tq(1, i), q(1, i), qp(1, i), n());
        });
    // The caller table is indexed like the moduli, from first: output rows 1 to 3 use w[1] to
    // w[3]. Words from 100 onwards must keep their initial contents.
    expect_same(
        "mont_enter first 1, n 100, in_row 0, out_row 1",
        [&](ResiduePolynomial* out) { core().mont_enter(&A, out, w.data(), 0, 1, 3, 100, 0, 1); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_enter(A.row(i), out->row(1 + i), wi(1 + i), q(0, 1 + i), qp(0, 1 + i), 100);
        });
    // In this form the fifth argument is the input row: rows 2, 3 and 4 of A go to rows 0, 1 and 2
    // with w[0] to w[2].
    expect_same(
        "mont_enter short form (w, id, in_row)",
        [&](ResiduePolynomial* out) { core().mont_enter(&A, out, w.data(), 1, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) mont_enter(A.row(2 + i), out->row(i), wi(i), q(1, i), qp(1, i), n());
        });
    // The factors come from the context instead of the caller and follow the moduli rows 2 and 3,
    // not the input rows 1 and 2.
    expect_same(
        "to_montgomery first 2, in_row 1, out_row 2",
        [&](ResiduePolynomial* out) { core().to_montgomery(&A, out, 0, 2, 2, 1, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_enter(A.row(1 + i), out->row(2 + i),
                           static_cast<int64_t>(ctx().montgomery_squares(0, false)[2 + i]), q(0, 2 + i), qp(0, 2 + i),
                           n());
        });
    // Tiled means that one input row serves several moduli: row 3 of A is converted for the primes
    // of rows 1, 2 and 3.
    expect_same(
        "mont_enter_tiled first 1, in_row 3, out_row 0",
        [&](ResiduePolynomial* out) { core().mont_enter_tiled(&A, out, 0, 1, 3, 3, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_enter(A.row(3), out->row(i), static_cast<int64_t>(ctx().montgomery_squares(0, false)[1 + i]),
                           q(0, 1 + i), qp(0, 1 + i), n());
        });
    // Compare the table index with the next case. Here w is addressed by constant row, so a caller
    // passes a table covering the basis from its row 0.
    expect_same(
        "mont_enter_tiled_add first 2 reads w[2], w[3]",
        [&](ResiduePolynomial* acc) { core().mont_enter_tiled_add(&A, acc, w.data(), 0, 2, 2, 1, 3); },
        [&](ResiduePolynomial* acc) {
            for (int i = 0; i < 2; ++i)
                mont_enter_add(A.row(1), acc->row(3 + i), wi(2 + i), tq(0, 2 + i), q(0, 2 + i), qp(0, 2 + i), n());
        });
    // Here w is addressed from 0 whatever first is, so a caller passes a table that begins at the
    // first row in use. Mixing up the two conventions would multiply by the constants of other
    // primes.
    expect_same(
        "mont_enter_tiled_add_reduce first 2 reads w[0], w[1]",
        [&](ResiduePolynomial* acc) { core().mont_enter_tiled_add_reduce(&A, acc, w.data(), 0, 2, 2, 4, 0); },
        [&](ResiduePolynomial* acc) {
            for (int i = 0; i < 2; ++i)
                mont_enter_add_reduce_2q_to_q(A.row(4), acc->row(i), wi(i), tq(0, 2 + i), q(0, 2 + i), qp(0, 2 + i),
                                              n());
        });
    // Input rows, constant rows and output rows start at 2, 1 and 0, and the inverse degree
    // factors have to follow the constant rows.
    expect_same(
        "mont_enter_exit first 1, in_row 2, out_row 0",
        [&](ResiduePolynomial* out) { core().mont_enter_exit(&A, out, 0, 1, 3, 2, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_enter_exit(A.row(2 + i), out->row(i),
                                static_cast<int64_t>(ctx().inverse_degree_factors(0, false)[1 + i]), q(0, 1 + i),
                                qp(0, 1 + i), n());
        });
    // Uses the zero-based table convention: w[0] goes with the modulus of row 2. The three
    // polynomials start at rows 1, 3 and 2.
    expect_same(
        "mont_sub_enter_reduce first 2 reads w[0], w[1]",
        [&](ResiduePolynomial* out) { core().mont_sub_enter_reduce(&A, &B, out, w.data(), 0, 2, 2, 1, 3, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_sub_enter_reduce_2q_to_q(A.row(1 + i), B.row(3 + i), out->row(2 + i), wi(i), tq(0, 2 + i),
                                              q(0, 2 + i), qp(0, 2 + i), n());
        });
    // Uses the first-based convention again, and row 4 of B is subtracted from both rows of A
    // before the multiplication.
    expect_same(
        "mont_sub_tiled_enter first 1 reads w[1], w[2]",
        [&](ResiduePolynomial* out) { core().mont_sub_tiled_enter(&A, &B, out, w.data(), 0, 1, 2, 0, 4, 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_sub_enter(A.row(i), B.row(4), out->row(3 + i), wi(1 + i), tq(0, 1 + i), q(0, 1 + i), qp(0, 1 + i),
                               n());
        });
}

// Same method as the Montgomery test, for primitives that mostly need the modulus, its double or
// its half. Some take no basis id at all and are checked just for their rows and scalars.
TEST_F(PrimitivesTest, AdditiveSignAndScalarPrimitivesUseTheirConstantRows) {
    const Polynomial& A = *a_;
    const Polynomial& B = *b_;
    auto signed_rows = polynomial();  // values in (-q, 2q) of the smallest prime
    // The remainder lies in [0, 3s - 2] for smallest prime s, so the shifted value lies in [-(s -
    // 1), 2s - 1]. With s = 5 that is -4 to 9. Larger primes contain this range in their own (-q,
    // 2q).
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < n(); ++j)
            signed_rows->row(r)[j] =
                static_cast<int64_t>(rng_() % (3 * smallest_ - 1)) - static_cast<int64_t>(smallest_) + 1;
    const Polynomial& S = *signed_rows;
    // Four different scalars, one per row, so that a wrong scalar index changes the sums.
    const std::vector<uint64_t> c = {3, 1ull << 50, 17, 99};
    const auto half = [](int id, int r) { return static_cast<int64_t>(ctx().half_moduli(id, false)[r]); };

    expect_same(
        "mont_add id 1", [&](ResiduePolynomial* out) { core().mont_add(&A, &B, out, 1, 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) mont_add(A.row(i), B.row(i), out->row(i), tq(1, i), n());
        });
    // Row 0 of B is added to all four rows of A; only the doubled modulus changes from row to row.
    expect_same(
        "add_tiled id 0", [&](ResiduePolynomial* out) { core().add_tiled(&A, &B, out, 0, 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) mont_add(A.row(i), B.row(0), out->row(i), tq(0, i), n());
        });
    // Rows 2 to 4 of A meet the moduli of rows 1 to 3 and land in rows 0 to 2.
    expect_same(
        "sub_tiled first 1 subtracts b[3] from every row",
        [&](ResiduePolynomial* out) { core().sub_tiled(&A, &B, out, 0, 1, 3, 2, 3, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) mont_subtract(A.row(2 + i), B.row(3), out->row(i), tq(0, 1 + i), n());
        });
    // Moduli rows 2 and 3 are combined with rows 0 and 1 of A and rows 1 and 2 of B, and the
    // results go to rows 3 and 4.
    expect_same(
        "mont_add_reduce first 2",
        [&](ResiduePolynomial* out) { core().mont_add_reduce(&A, &B, out, 0, 2, 2, 0, 1, 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_add_reduce_2q_to_q(A.row(i), B.row(1 + i), out->row(3 + i), tq(0, 2 + i), q(0, 2 + i), n());
        });
    expect_same(
        "mont_add_reduce short form id 1", [&](ResiduePolynomial* out) { core().mont_add_reduce(&A, &B, out, 1); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_add_reduce_2q_to_q(A.row(i), B.row(i), out->row(i), tq(1, i), q(1, i), n());
        });
    expect_same(
        "mont_sub_reduce id 2", [&](ResiduePolynomial* out) { core().mont_sub_reduce(&A, &B, out, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_sub_reduce_2q_to_q(A.row(i), B.row(i), out->row(i), tq(2, i), q(2, i), n());
        });
    // Input row 0 is reduced by the prime of row 1 and stored in row 2, so none of the three
    // indices coincide.
    expect_same(
        "reduce_2q_to_q first 1, in_row 0, out_row 2",
        [&](ResiduePolynomial* out) { core().reduce_2q_to_q(&A, out, 0, 1, 2, 0, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) reduce_2q_to_q(A.row(i), out->row(2 + i), q(0, 1 + i), n());
        });
    // Needs the signed input, since negative values are part of what the primitive accepts. Words
    // from 1000 onwards stay as they were.
    expect_same(
        "make_unsigned_reduce n 1000",
        [&](ResiduePolynomial* out) { core().make_unsigned_reduce(&S, out, 1, 3, 1000); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) make_unsigned_reduce_2q_to_q(S.row(i), out->row(i), q(1, i), 1000);
        });
    // The row count is not passed and comes from the basis, 3 for id 1; the 77 limits the words in
    // each of those rows.
    expect_same(
        "make_signed n 77 over the chain count of id 1",
        [&](ResiduePolynomial* out) { core().make_signed(&A, out, 1, 77); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) make_signed(A.row(i), out->row(i), q(1, i), half(1, i), 77);
        });
    expect_same(
        "negate_make_unsigned", [&](ResiduePolynomial* out) { core().negate_make_unsigned(&A, out, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) negate_make_unsigned(A.row(i), out->row(i), q(0, i), n());
        });
    // The last argument restricts the work to one row, so rows 1 to 4 must keep their initial
    // contents although basis 2 has two chain rows.
    expect_same(
        "reduce_negate_make_unsigned",
        [&](ResiduePolynomial* out) { core().reduce_negate_make_unsigned(&A, out, 2, 1); },
        [&](ResiduePolynomial* out) { reduce_2q_to_q_negate_make_unsigned(A.row(0), out->row(0), q(2, 0), n()); });
    // The row number selects both the input row and the half modulus, while the result goes to row
    // 0.
    expect_same(
        "get_rounder row 2 of id 1", [&](ResiduePolynomial* out) { core().get_rounder(&A, out, 1, 2); },
        [&](ResiduePolynomial* out) { get_rounder(A.row(2), out->row(0), half(1, 2), n()); });
    // Both sources are single rows that are reused for each of the three moduli. B is given first
    // and the signed values second, and the order matters.
    expect_same(
        "concatenate_tile_unsigned id 1",
        [&](ResiduePolynomial* out) { core().concatenate_tile_unsigned(&B, &S, out, 1); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) concatenate_make_unsigned(B.row(0), S.row(0), out->row(i), q(1, i), n());
        });
    expect_same(
        "add_scalar", [&](ResiduePolynomial* out) { core().add_scalar(&A, out, c.data(), 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) add_scalar(A.row(i), out->row(i), static_cast<int64_t>(c[i]), n());
        });
    // Unlike in add_tiled, the input row advances together with the scalar here: row i of A takes
    // c[i].
    expect_same(
        "add_scalar_tiled", [&](ResiduePolynomial* out) { core().add_scalar_tiled(&A, out, c.data(), 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) add_scalar_tiled(A.row(i), out->row(i), static_cast<int64_t>(c[i]), n());
        });
    // The arguments are a count of 2 and a start row of 3, so rows 3 and 4 are cleared and rows 0
    // to 2 must survive.
    expect_same(
        "zero_fill short form from row 3", [&](ResiduePolynomial* p) { core().zero_fill(p, 2, 3); },
        [&](ResiduePolynomial* p) {
            for (int r = 3; r < 5; ++r) std::fill_n(p->row(r), n(), 0);
        });
}

TEST_F(PrimitivesTest, TransformPrimitivesUseTheTwiddlesOfTheirRows) {
    const Polynomial& A = *a_;
    // The twiddle tables store N - 1 words per row, without padding: for N = 8192 row 1 starts at
    // word 8191. A stride of N would take every row after the first from the wrong place.
    const int stride = n() - 1;
    const int log_n = ctx().log_coeff_count();
    // The twiddle row has to move with first just as the moduli do; input row 2 is transformed
    // with the twiddles of row 1.
    expect_same(
        "ntt first 1, in_row 2, out_row 0", [&](ResiduePolynomial* out) { core().ntt(&A, out, 0, 1, 3, 2, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                forward_ntt(A.row(2 + i), out->row(i), ctx().forward_twiddles(0, false) + (1 + i) * stride,
                            tq(0, 1 + i), q(0, 1 + i), qp(0, 1 + i), n(), log_n);
        });
    // The table is fetched for basis 2 and indexed from its own row 0, in step with the moduli of
    // that basis.
    expect_same(
        "intt short form id 2", [&](ResiduePolynomial* out) { core().intt(&A, out, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                inverse_ntt(A.row(i), out->row(i), ctx().inverse_twiddles(2, false) + i * stride, tq(2, i), q(2, i),
                            qp(2, i), n(), log_n);
        });
    // Two kinds of map for the same automorphism. In coefficient form a term can wrap past X^N =
    // -1, so an index and a sign are needed; in NTT form the values merely change places, so one
    // index per word is enough.
    std::vector<int32_t> index(n()), sign(n()), gather(n());
    make_automorphism_map(index.data(), sign.data(), n(), 5);
    ntt_automorphism_map(gather.data(), n(), 5);
    expect_same(
        "rotate_polynomial",
        [&](ResiduePolynomial* out) { core().rotate_polynomial(&A, out, index.data(), sign.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) rotate_polynomial(A.row(i), out->row(i), index.data(), sign.data(), n());
        });
    expect_same(
        "permute_polynomial", [&](ResiduePolynomial* out) { core().permute_polynomial(&A, out, gather.data(), 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) permute_polynomial(A.row(i), out->row(i), gather.data(), n());
        });
}

// Plain modular arithmetic: R = 2^62 modulo q.
int64_t r_mod(int64_t q) {
    return static_cast<int64_t>((static_cast<unsigned __int128>(1) << 62) % static_cast<uint64_t>(q));
}

// Checks the primitives against arithmetic that does not use the kernels, which a comparison with
// the kernels alone could not do: there, a wrong constant in the context would enter both sides
// and go unnoticed.
TEST_F(PrimitivesTest, MontgomeryFormRoundTripsThroughTheTransformsExactly) {
    // x -> x R (to_montgomery) -> NTT -> INTT gives N x R -> mont_enter_exit with N^-1 R removes both N and
    // the Montgomery factor -> x, up to one q.
    const int id = 0, rows = 4;
    // x is kept unchanged for the final comparison, while every later step works on the other
    // polynomial in place.
    auto x = polynomial(), work = polynomial();
    // The values are fully reduced, in [0, q), because the last check compares words and not
    // residues.
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < n(); ++j) x->row(r)[j] = static_cast<int64_t>(rng_() % static_cast<uint64_t>(q(id, r)));
    core().to_montgomery(x.get(), work.get(), id);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < n(); j += 101) {
            // The output is lazily reduced, so it is taken modulo q before the comparison; the
            // next assertion checks the 2q bound itself. Every 101st word is sampled here, and the
            // end of the test covers them all.
            ASSERT_EQ(work->row(r)[j] % q(id, r), mul_mod(x->row(r)[j], r_mod(q(id, r)), q(id, r)));
            ASSERT_LT(work->row(r)[j], 2 * q(id, r));
        }
    core().ntt(work.get(), work.get(), id);
    core().intt(work.get(), work.get(), id);
    // The factor N^-1 R turns N x R into x R^2, so this step has to divide by R twice to leave x.
    core().mont_enter_exit(work.get(), work.get(), id);
    // Needed for the exact comparison: a value may still be x + q at this point.
    core().reduce_2q_to_q(work.get(), work.get(), id);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < n(); ++j) ASSERT_EQ(work->row(r)[j], x->row(r)[j]) << "row " << r << " word " << j;

    // A constant row (only coefficient 0 set) transforms to that constant everywhere.
    auto constant = polynomial();
    // The other words of the row have to be zero, which the test takes from the freshly made
    // polynomial. A constant polynomial has the same value at every root, whatever the order of
    // the outputs.
    constant->row(0)[0] = 12345;
    core().ntt(constant.get(), constant.get(), id, 1, 0, 0);
    for (int j = 0; j < n(); ++j) ASSERT_EQ(constant->row(0)[j] % q(id, 0), 12345);
}

TEST_F(PrimitivesTest, MontEnterByTheRescaleInversesDividesByTheDroppedPrime) {
    // The rescale inverses of basis id are q_(id-1)^-1 modulo each of its primes, in Montgomery form:
    // mont_enter by them gives out x q_(id-1) = in (mod q).
    const int id = 2;
    const int count = core().parameters().chain_count(id, false);
    auto out = polynomial();
    core().mont_enter(a_.get(), out.get(), ctx().rescale_inverses(id, false), id, 0, count, 0, 0);
    // For id 2 the dropped prime is at index 1 of basis 0. It comes from the full basis because
    // basis 2 no longer contains it.
    const int64_t dropped = static_cast<int64_t>(ctx().moduli(0, false)[id - 1]);
    // Multiplying back avoids computing an inverse here. In small numbers, with q = 7 and dropped
    // prime 3 the inverse is 5: input 4 gives 20 mod 7 = 6, and 6 * 3 = 18 is 4 again. The dropped
    // prime is reduced first because it may exceed q, and the input because it is lazy.
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < n(); j += 37)
            ASSERT_EQ(mul_mod(out->row(i)[j], dropped % q(id, i), q(id, i)), a_->row(i)[j] % q(id, i)) << "row " << i;
}

TEST_F(PrimitivesTest, PowerOfTwoLeftShiftOfAFlatBasisIsAZeroRow) {
    // A basis without a power-of-two modulus has exponent 0, so any shift is at least k: zero row of n words.
    auto out = copy(*initial_);
    // The shift itself is 0, yet the row must be cleared. Starting from random contents proves
    // that the zeros are written, and the word count of 50 proves that the rest is left alone.
    core().power_of_two_left_shift(a_.get(), out.get(), 0, 0, 50);
    for (int j = 0; j < n(); ++j) ASSERT_EQ(out->row(0)[j], j < 50 ? 0 : initial_->row(0)[j]);
    // The primitives that take the exponent directly run their kernel on row 0 or on the named rows.
    expect_same(
        "power_of_two_mask in_row 3 out_row 1",
        [&](ResiduePolynomial* p) { core().power_of_two_mask(a_.get(), p, 20, 3, 1); },
        [&](ResiduePolynomial* p) { power_of_two_mask(a_->row(3), p->row(1), 20, n()); });
    // The exponent 33 is passed directly, so no basis id is involved; input and output are both
    // row 0.
    expect_same(
        "power_of_two_get_rounder", [&](ResiduePolynomial* p) { core().power_of_two_get_rounder(a_.get(), p, 33); },
        [&](ResiduePolynomial* p) { power_of_two_get_rounder(a_->row(0), p->row(0), 33, n()); });
    expect_same(
        "power_of_two_right_shift", [&](ResiduePolynomial* p) { core().power_of_two_right_shift(b_.get(), p, 7); },
        [&](ResiduePolynomial* p) { power_of_two_right_shift(b_->row(0), p->row(0), 7, n()); });
}

// Runs the encoder's transform steps through the engine and through the kernels and expects
// identical doubles, then decodes the engine's result and expects the starting values back. The
// first half catches a wrong table or angle, the second a pair of steps that do not cancel.
TEST_F(PrimitivesTest, EncodingStepsInvertEachOtherAndUseTheContextTables) {
    const int m = ctx().fft_length();
    // A conjugate-symmetric vector, as the encoder's pre-permutation produces: v[M - 1 - t] = conj v[t].
    DoublePolynomial v(2 * m);
    // The buffer holds 2M doubles, read as M complex numbers with real and imaginary parts
    // interleaved.
    auto* values = reinterpret_cast<Complex*>(v.data());
    std::uniform_real_distribution<double> unit(-1, 1);
    // Half of the positions are drawn and the others mirrored: for M = 8, position 1 fixes
    // position 6. The symmetry is what lets the encoded result be M real coefficients.
    for (int t = 0; t < m / 2; ++t) {
        values[t] = {unit(rng_), unit(rng_)};
        values[m - 1 - t] = std::conj(values[t]);
    }
    // The transforms below overwrite v, so the values for the final comparison are saved first.
    std::vector<Complex> original(values, values + m);

    // Encoding: bit reversal, FFT with fft_roots, normalize, twist into M real coefficients.
    DoublePolynomial expected(2 * m);
    // The reference copy also has to be taken before the engine runs in place on v.
    std::copy_n(v.data(), 2 * m, expected.data());
    auto* e = reinterpret_cast<Complex*>(expected.data());
    // The order matters: the permutation must precede the FFT, and the twist comes after the
    // normalization. The kernel calls below repeat the same sequence.
    core().bit_reversal_permute(&v);
    core().fft(&v, &v);
    core().normalize(&v, &v);
    std::unique_ptr<DoublePolynomial> coefficients = core().apply_twister(&v);
    bit_reversal_permute(e, m);
    complex_fft(e, e, ctx().fft_roots(false), m);
    normalize(e, e, m);
    std::vector<double> twisted(m);
    apply_twister(e, twisted.data(), m, 0, -std::numbers::pi / (2.0 * m));
    // The result is allocated with 2M doubles although just the first M are coefficients; the
    // comparison after this covers those M.
    ASSERT_EQ(coefficients->coeff_count(), static_cast<uint32_t>(2 * m));
    // Exact equality is intended, since both sides run the same kernels on the same input in the
    // same order.
    ASSERT_TRUE(std::equal(twisted.begin(), twisted.end(), coefficients->data()));

    // Decoding: skew, bit reversal, FFT with inverse_fft_roots: the values at the odd roots come back.
    std::unique_ptr<DoublePolynomial> skewed = core().apply_skewer(coefficients.get());
    ASSERT_EQ(skewed->coeff_count(), static_cast<uint32_t>(2 * m));
    core().bit_reversal_permute(skewed.get());
    core().inverse_fft(skewed.get(), skewed.get());
    const auto* back = reinterpret_cast<const Complex*>(skewed->data());
    // Decoding passes through rounding, so it gets a tolerance. Normalization happens once, on the
    // encoding side; a second one while decoding would shrink the values by far more than 1e-12.
    for (int t = 0; t < m; ++t) ASSERT_LT(std::abs(back[t] - original[t]), 1e-12) << "position " << t;
}

// Recomputes the conversions between doubles, scaled integers and residues with ordinary
// arithmetic. The integers produced in the first part are the input of the scaling and of the cast
// back to double.
TEST_F(PrimitivesTest, ConversionPrimitivesMatchPlainArithmetic) {
    const int m = ctx().fft_length();
    const int id = 1;
    const int count = core().parameters().chain_count(id, false);
    // This is 1.25 * 2^40, and the inputs lie in [-1, 1), so the scaled values stay below 2^41 in
    // magnitude and fit a signed 64-bit word.
    const long double scale = std::ldexp(1.25L, 40);
    DoublePolynomial values(m);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int j = 0; j < m; ++j) values.data()[j] = unit(rng_);

    auto residues = polynomial();
    core().double_to_rns_with_scale(&values, residues.get(), id, count, scale);
    auto integers = polynomial();
    core().cast_double_to_int_with_scale(&values, integers.get(), scale);
    for (int j = 0; j < m; ++j) {
        // The product is formed in long double, the type of the scale; forming it in double could
        // round differently and change the integer.
        const long double c = scale * static_cast<long double>(values.data()[j]);
        // The cast truncates toward zero, so 5.9 becomes 5 and -5.9 becomes -5; there is no
        // rounding to nearest.
        const auto truncated = static_cast<int64_t>(c);  // |c| < 2^41
        ASSERT_EQ(integers->row(0)[j], truncated);
        for (int i = 0; i < count; ++i) {
            // The residue is taken from the magnitude, because % on a negative operand would give
            // a negative result.
            const int64_t r = std::llabs(truncated) % q(id, i);
            // With q = 17, the integer -5 gives 12. A negative multiple of q gives q itself and
            // not 0, which is still a valid lazy residue.
            ASSERT_EQ(residues->row(i)[j], truncated < 0 ? q(id, i) - r : r) << "row " << i << " position " << j;
        }
    }

    auto scaled = polynomial();
    // Scaling truncates as well: -7 * 0.25 = -1.75 becomes -1. Row 0 is the row the cast above has
    // filled.
    core().apply_scale(integers.get(), scaled.get(), 0.25L);
    for (int j = 0; j < n(); ++j) ASSERT_EQ(scaled->row(0)[j], static_cast<int64_t>(0.25L * integers->row(0)[j]));

    DoublePolynomial doubles(2 * m);
    // The last argument is the number of rows; they are stored one after the other, so row 1
    // starts at double M.
    core().cast_int64_to_double(integers.get(), &doubles, 2);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < m; ++j) ASSERT_EQ(doubles.data()[i * m + j], static_cast<double>(integers->row(i)[j]));
}

}  // namespace
}  // namespace ostrel::fhe
