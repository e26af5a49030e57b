// link: ostrel_exec
// The serial loops must route rows, row offsets, tiled rows and per-row constants exactly as the
// kernels are meant to be called: every loop is compared word for word with direct kernel calls
// on rows of distinct primes, and the conversions with plain integer arithmetic.
#include "ostrel/exec/serial_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>

#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/power_of_two.h"
#include "ostrel/kernels/sparse_ternary.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {
namespace {

// Sizes are kept tiny so that every word can be compared: four rows of 16 words, with an FFT
// length of 8.
constexpr int kLogN = 4;
constexpr int kN = 1 << kLogN;
constexpr int kLogFft = 3;
constexpr int kFft = 1 << kLogFft;  // two values per coefficient slot pair: N / F = 2
constexpr int kRows = 4;

// Every polynomial in these tests has this one shape, so a row offset plus a count must stay
// within kRows: from row 2 a loop can touch at most two rows.
std::unique_ptr<Polynomial> make_polynomial() { return std::make_unique<Polynomial>(kRows, kN, 0, 0, true); }

// Holds the per-row constants of four distinct primes in the flat arrays the backend takes, plus
// random input rows. The tests hand the same inputs to a backend loop and to direct kernel calls,
// so the two can differ just in which rows, constants and lengths the loop picked.
class SerialBackendTest : public ::testing::Test {
protected:
    SerialBackendTest() {
        // Distinct primes are what make a wrong constant index visible; with equal moduli a loop
        // could read q[0] for every row and still match.
        const std::vector<uint64_t> primes = ntt_primes(kLogN, 50, kRows);
        for (uint64_t p : primes) {
            NTTModulus m;
            // The Montgomery radix R is 2^62 here. Constants that later tests work out by hand,
            // such as the Montgomery form of q2^-1 and the product constant, shift by the same 62
            // bits and must change with it.
            build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_twiddle_order(kLogN));
            q.push_back(m.modulus);
            q_prime.push_back(m.montgomery_q_prime);
            two_q.push_back(m.twice_modulus);
            half_q.push_back(m.half_modulus);
            r2.push_back(m.r_squared);
            inverse_n.push_back(m.inverse_size_r);
            // Tables are laid end to end, N - 1 = 15 twiddles per prime, so the table of prime r
            // starts at word 15 r. The transform tests index them with that stride.
            forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
            inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
        }
        // Lazy residues in [0, 2q) of each row's prime; signed rows in (-q, 2q) of the smallest prime.
        const uint64_t smallest = *std::min_element(q.begin(), q.end());
        // The polynomials exist by now because their default member initializers run before the
        // constructor body. All four share one generator, so adding or reordering a draw here
        // changes every later value, including those the tests draw themselves.
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) {
                a->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                b->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                initial->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                // The remainder lies in 0 .. 3p - 2 for the smallest prime p, and the shift moves
                // it to -p + 1 .. 2p - 1. With p = 5 that is 0 .. 13 moved to -4 .. 9. Using the
                // smallest prime keeps each value inside (-q, 2q) for every row's q, so a signed
                // row can be tiled over all the primes.
                signed_rows->row(r)[j] =
                    static_cast<int64_t>(rng() % (3 * smallest - 1)) - static_cast<int64_t>(smallest) + 1;
            }
    }

    // Runs the loop into a copy of `initial` and the reference into another copy; both must agree
    // on every word of every row (rows the work does not name must stay untouched).
    void expect_same(const std::string& name, const std::function<void(ResiduePolynomial*)>& loop,
                     const std::function<void(ResiduePolynomial*)>& reference) {
        // A failed ASSERT_EQ below returns from this helper alone, so the later comparisons of the
        // same test still run; the trace puts the loop's name into the failure message.
        SCOPED_TRACE(name);
        // Both sides start from the same random words, which serves two ends: loops that
        // accumulate get equal starting values, and a stray write outside the named rows or past a
        // short length shows up as a difference.
        auto got = copy(*initial);
        auto want = copy(*initial);
        loop(got.get());
        reference(want.get());
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(got->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    }

    // Returns a fresh polynomial owned by the caller, so `initial` itself keeps its words from one
    // comparison to the next.
    static std::unique_ptr<Polynomial> copy(const Polynomial& p) {
        auto c = make_polynomial();
        for (int r = 0; r < kRows; ++r) std::copy_n(p.row(r), kN, c->row(r));
        return c;
    }

    // The backend takes its constants as unsigned arrays while the kernels take signed words.
    // These casts keep the value, since the moduli, their doubles and the Montgomery constants
    // modulo 2^62 all lie below 2^63.
    int64_t qi(int i) const { return static_cast<int64_t>(q[i]); }
    int64_t qpi(int i) const { return static_cast<int64_t>(q_prime[i]); }
    int64_t tqi(int i) const { return static_cast<int64_t>(two_q[i]); }

    // The fixed seed gives each test the same inputs on every run, so a failure can be repeated.
    std::mt19937_64 rng{20240611};
    // Loops that take no length argument work on the N or F given here; those with an explicit n
    // override it.
    SerialBackend backend{kN, kLogN, kFft, kLogFft};
    // Entry r of each scalar array belongs to prime r, whereas forward and inverse hold a whole
    // table per prime.
    std::vector<uint64_t> q, q_prime, two_q, half_q, r2, inverse_n, forward, inverse;
    std::unique_ptr<Polynomial> a = make_polynomial(), b = make_polynomial(), initial = make_polynomial(),
                                signed_rows = make_polynomial();
};

// The rule checked here is that row offsets move the polynomial rows and not the constants: step i
// uses entry i of q, q_prime, two_q and w whichever rows it reads or writes.
TEST_F(SerialBackendTest, MontgomeryLoopsRouteRowsAndConstants) {
    const Polynomial& A = *a;
    const Polynomial& B = *b;
    // A caller table whose entries differ from every other constant, to catch w[i] / w[first + i] mix-ups.
    std::vector<uint64_t> w = {r2[0] / 3, r2[1] / 5, r2[2] / 7, r2[3] / 11};

    // The trailing arguments are count, a_row and b_row. Rows 2 and 3 of A meet rows 0 and 1 of B
    // under q[0] and q[1]. That the rows of A were drawn for other primes does not matter, because
    // the reference makes the same kernel calls.
    expect_same(
        "mont_mult a_row 2 b_row 0",
        [&](ResiduePolynomial* out) { backend.mont_mult(&A, &B, out, q.data(), q_prime.data(), 2, 2, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) mont_mult(A.row(2 + i), B.row(i), out->row(i), qi(i), qpi(i), kN);
        });
    // With a count of 3 the last row must keep its starting words, so running to kRows instead of
    // the count would fail.
    expect_same(
        "mont_mult_reduce",
        [&](ResiduePolynomial* out) { backend.mont_mult_reduce(&A, &B, out, q.data(), q_prime.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) mont_mult_reduce_2q_to_q(A.row(i), B.row(i), out->row(i), qi(i), qpi(i), kN);
        });
    // The output is also an input here: each product is added to what the row already holds, hence
    // the need for equal starting copies.
    expect_same(
        "mont_mult_add a_row 1 b_row 2",
        [&](ResiduePolynomial* acc) {
            backend.mont_mult_add(&A, &B, acc, two_q.data(), q.data(), q_prime.data(), 2, 1, 2);
        },
        [&](ResiduePolynomial* acc) {
            for (int i = 0; i < 2; ++i)
                mont_mult_add(A.row(1 + i), B.row(2 + i), acc->row(i), tqi(i), qi(i), qpi(i), kN);
        });
    // Count comes before n in the argument list. Just the first 5 words of rows 2 and 3 may
    // change; words 5 to 15 must keep their starting values.
    expect_same(
        "mont_enter n 5 in_row 1 out_row 2",
        [&](ResiduePolynomial* out) { backend.mont_enter(&A, out, w.data(), q.data(), q_prime.data(), 2, 5, 1, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_enter(A.row(1 + i), out->row(2 + i), static_cast<int64_t>(w[i]), qi(i), qpi(i), 5);
        });
    // In the tiled form the input row stays fixed while the output row and the constants advance,
    // so row 3 of A is converted once for each of q[0], q[1] and q[2].
    expect_same(
        "mont_enter_tiled in_row 3 out_row 1",
        [&](ResiduePolynomial* out) {
            backend.mont_enter_tiled(&A, out, r2.data(), q.data(), q_prime.data(), 3, 3, 1);
        },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_enter(A.row(3), out->row(1 + i), static_cast<int64_t>(r2[i]), qi(i), qpi(i), kN);
        });
    // The source row stays at 2 while the accumulator walks rows 1 to 3. The caller's w is used
    // instead of r2, so a loop that fell back on a constant of its own would differ.
    expect_same(
        "mont_enter_tiled_add in_row 2 acc_row 1",
        [&](ResiduePolynomial* acc) {
            backend.mont_enter_tiled_add(&A, acc, w.data(), two_q.data(), q.data(), q_prime.data(), 3, 2, 1);
        },
        [&](ResiduePolynomial* acc) {
            for (int i = 0; i < 3; ++i)
                mont_enter_add(A.row(2), acc->row(1 + i), static_cast<int64_t>(w[i]), tqi(i), qi(i), qpi(i), kN);
        });
    // Differs from the loop above in the kernel it must call: the reference is the variant that
    // also reduces from 2q to q, so mixing up the two would show in words at or above q.
    expect_same(
        "mont_enter_tiled_add_reduce in_row 0 acc_row 2",
        [&](ResiduePolynomial* acc) {
            backend.mont_enter_tiled_add_reduce(&A, acc, w.data(), two_q.data(), q.data(), q_prime.data(), 2, 0, 2);
        },
        [&](ResiduePolynomial* acc) {
            for (int i = 0; i < 2; ++i)
                mont_enter_add_reduce_2q_to_q(A.row(0), acc->row(2 + i), static_cast<int64_t>(w[i]), tqi(i), qi(i),
                                              qpi(i), kN);
        });
    expect_same(
        "mont_enter_exit in_row 1 out_row 0",
        [&](ResiduePolynomial* out) {
            backend.mont_enter_exit(&A, out, inverse_n.data(), q.data(), q_prime.data(), 3, 1, 0);
        },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_enter_exit(A.row(1 + i), out->row(i), static_cast<int64_t>(inverse_n[i]), qi(i), qpi(i), kN);
        });
    // Three separate offsets are passed with distinct values 1, 2 and 0, so swapping any two of
    // them changes the rows used.
    expect_same(
        "mont_sub_enter_reduce a_row 1 b_row 2 out_row 0",
        [&](ResiduePolynomial* out) {
            backend.mont_sub_enter_reduce(&A, &B, out, w.data(), two_q.data(), q.data(), q_prime.data(), 2, 1, 2, 0);
        },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_sub_enter_reduce_2q_to_q(A.row(1 + i), B.row(2 + i), out->row(i), static_cast<int64_t>(w[i]),
                                              tqi(i), qi(i), qpi(i), kN);
        });
    // Here the minuend advances from row 0 while the subtrahend stays at row 3, so the order of
    // a_row and b_row matters as well as which of them is tiled.
    expect_same(
        "mont_sub_tiled_enter a_row 0 b_row 3 out_row 1",
        [&](ResiduePolynomial* out) {
            backend.mont_sub_tiled_enter(&A, &B, out, w.data(), two_q.data(), q.data(), q_prime.data(), 3, 0, 3, 1);
        },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                mont_sub_enter(A.row(i), B.row(3), out->row(1 + i), static_cast<int64_t>(w[i]), tqi(i), qi(i), qpi(i),
                               kN);
        });
}

TEST_F(SerialBackendTest, AdditiveAndSignLoopsRouteRowsAndConstants) {
    const Polynomial& A = *a;
    const Polynomial& B = *b;
    const Polynomial& S = *signed_rows;
    // Four different constants, one per row, so that a loop reusing the first one would be caught.
    const std::vector<uint64_t> c = {5, 1ull << 40, 77, 3};

    expect_same(
        "mont_add", [&](ResiduePolynomial* out) { backend.mont_add(&A, &B, out, two_q.data(), 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) mont_add(A.row(i), B.row(i), out->row(i), tqi(i), kN);
        });
    // This loop takes no row offsets: row 0 of B is added to each row of A through the same kernel
    // as mont_add.
    expect_same(
        "add_tiled", [&](ResiduePolynomial* out) { backend.add_tiled(&A, &B, out, two_q.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) mont_add(A.row(i), B.row(0), out->row(i), tqi(i), kN);
        });
    expect_same(
        "sub_tiled a_row 1 b_row 2 out_row 0",
        [&](ResiduePolynomial* out) { backend.sub_tiled(&A, &B, out, two_q.data(), 3, 1, 2, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) mont_subtract(A.row(1 + i), B.row(2), out->row(i), tqi(i), kN);
        });
    // The trailing numbers are count 2, then a_row 1, b_row 0 and out_row 2. Both constant arrays
    // still start at entry 0.
    expect_same(
        "mont_add_reduce a_row 1 b_row 0 out_row 2",
        [&](ResiduePolynomial* out) { backend.mont_add_reduce(&A, &B, out, two_q.data(), q.data(), 2, 1, 0, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                mont_add_reduce_2q_to_q(A.row(1 + i), B.row(i), out->row(2 + i), tqi(i), qi(i), kN);
        });
    expect_same(
        "mont_sub_reduce",
        [&](ResiduePolynomial* out) { backend.mont_sub_reduce(&A, &B, out, two_q.data(), q.data(), 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) mont_sub_reduce_2q_to_q(A.row(i), B.row(i), out->row(i), tqi(i), qi(i), kN);
        });
    expect_same(
        "reduce_2q_to_q in_row 1 out_row 0",
        [&](ResiduePolynomial* out) { backend.reduce_2q_to_q(&A, out, q.data(), 3, 1, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) reduce_2q_to_q(A.row(1 + i), out->row(i), qi(i), kN);
        });
    // The signed rows are used because this kernel has to lift negative words. The length 7 is
    // short of N, so the tail of each row must stay as it was.
    expect_same(
        "make_unsigned_reduce n 7",
        [&](ResiduePolynomial* out) { backend.make_unsigned_reduce(&S, out, q.data(), 3, 7); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) make_unsigned_reduce_2q_to_q(S.row(i), out->row(i), qi(i), 7);
        });
    expect_same(
        "make_signed n 9", [&](ResiduePolynomial* out) { backend.make_signed(&A, out, q.data(), half_q.data(), 4, 9); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) make_signed(A.row(i), out->row(i), qi(i), static_cast<int64_t>(half_q[i]), 9);
        });
    expect_same(
        "negate_make_unsigned", [&](ResiduePolynomial* out) { backend.negate_make_unsigned(&A, out, q.data(), 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) negate_make_unsigned(A.row(i), out->row(i), qi(i), kN);
        });
    expect_same(
        "reduce_negate_make_unsigned",
        [&](ResiduePolynomial* out) { backend.reduce_negate_make_unsigned(&A, out, q.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) reduce_2q_to_q_negate_make_unsigned(A.row(i), out->row(i), qi(i), kN);
        });
    // One signed row is lifted to three different primes, which is why its range was drawn from
    // the smallest prime.
    expect_same(
        "tile_unsigned in_row 2 out_row 1",
        [&](ResiduePolynomial* out) { backend.tile_unsigned(&S, out, q.data(), 3, 2, 1); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) make_unsigned(S.row(2), out->row(1 + i), qi(i), kN);
        });
    expect_same(
        "tile_unsigned_reduce n 10 in_row 3 out_row 0",
        [&](ResiduePolynomial* out) { backend.tile_unsigned_reduce(&S, out, q.data(), 2, 10, 3, 0); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) make_unsigned_reduce_2q_to_q(S.row(3), out->row(i), qi(i), 10);
        });
    // B is passed first and A second, and row 0 of each is repeated for all outputs. Since A and B
    // differ, exchanging the halves would fail.
    expect_same(
        "concatenate_tile_unsigned",
        [&](ResiduePolynomial* out) { backend.concatenate_tile_unsigned(&B, &A, out, q.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) concatenate_make_unsigned(B.row(0), A.row(0), out->row(i), qi(i), kN);
        });
    expect_same(
        "add_scalar", [&](ResiduePolynomial* out) { backend.add_scalar(&A, out, c.data(), 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) add_scalar(A.row(i), out->row(i), static_cast<int64_t>(c[i]), kN);
        });
    expect_same(
        "add_scalar_tiled", [&](ResiduePolynomial* out) { backend.add_scalar_tiled(&A, out, c.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) add_scalar_tiled(A.row(i), out->row(i), static_cast<int64_t>(c[i]), kN);
        });
}

TEST_F(SerialBackendTest, TransformAndLayoutLoops) {
    const Polynomial& A = *a;
    std::vector<int32_t> index(kN), sign(kN), gather(kN);
    // The index and sign arrays drive the coefficient form, and the gather array drives the
    // permutation of transformed values. Neither call takes a modulus, so a single map serves all
    // rows.
    make_automorphism_map(index.data(), sign.data(), kN, 3);
    ntt_automorphism_map(gather.data(), kN, 3);

    // The constants of the work start at row 1 of the tables: row i uses twiddles + (1 + i)(N - 1).
    expect_same(
        "ntt from constant row 1, in_row 2 out_row 0",
        [&](ResiduePolynomial* out) {
            // The caller shifts the constant pointers itself, so the loop still counts from 0.
            // Input rows 2 and 3 are transformed with primes 1 and 2, whose twiddles start at
            // words 15 and 30.
            backend.ntt(&A, out, forward.data() + (kN - 1), two_q.data() + 1, q.data() + 1, q_prime.data() + 1, 2, 2,
                        0);
        },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                forward_ntt(A.row(2 + i), out->row(i), forward.data() + (1 + i) * (kN - 1), tqi(1 + i), qi(1 + i),
                            qpi(1 + i), kN, kLogN);
        });
    expect_same(
        "intt in_row 0 out_row 1",
        [&](ResiduePolynomial* out) {
            backend.intt(&A, out, inverse.data(), two_q.data(), q.data(), q_prime.data(), 3, 0, 1);
        },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                inverse_ntt(A.row(i), out->row(1 + i), inverse.data() + i * (kN - 1), tqi(i), qi(i), qpi(i), kN, kLogN);
        });
    expect_same(
        "rotate_polynomial",
        [&](ResiduePolynomial* out) { backend.rotate_polynomial(&A, out, index.data(), sign.data(), 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) rotate_polynomial(A.row(i), out->row(i), index.data(), sign.data(), kN);
        });
    expect_same(
        "permute_polynomial", [&](ResiduePolynomial* out) { backend.permute_polynomial(&A, out, gather.data(), 4); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 4; ++i) permute_polynomial(A.row(i), out->row(i), gather.data(), kN);
        });
    // The arguments are count 2, length 5 and first row 1, so words 0 to 4 of rows 1 and 2 become
    // zero and everything else stays.
    expect_same(
        "zero_fill n 5 first_row 1", [&](ResiduePolynomial* p) { backend.zero_fill(p, 2, 5, 1); },
        [&](ResiduePolynomial* p) {
            for (int i = 1; i < 3; ++i) std::fill_n(p->row(i), 5, 0);
        });
    expect_same(
        "copy_rows in_row 1 out_row 2", [&](ResiduePolynomial* out) { backend.copy_rows(&A, out, 2, 1, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i) std::copy_n(A.row(1 + i), kN, out->row(2 + i));
        });
    // Source and destination are the same rows, so the reference does nothing: the copy must leave
    // its input intact when the pointers coincide.
    expect_same(
        "copy_rows in place", [&](ResiduePolynomial* p) { backend.copy_rows(p, p, 3, 0, 0); },
        [](ResiduePolynomial*) {});
    std::vector<int64_t> values(3 * kN);
    // Every word is different, so a wrong stride between rows is visible; row i must begin at word
    // 16 i of the flat array.
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int64_t>(k * 7919);
    expect_same(
        "copy_to_polynomial", [&](ResiduePolynomial* out) { backend.copy_to_polynomial(values.data(), out, 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i) std::copy_n(values.data() + i * kN, kN, out->row(i));
        });
    // N / F = 2: F values spread to the even positions, zeros between them, and back.
    expect_same(
        "decompress_polynomial", [&](ResiduePolynomial* out) { backend.decompress_polynomial(&A, out, 3); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < kFft; ++j) {
                    out->row(i)[2 * j] = A.row(i)[j];
                    out->row(i)[2 * j + 1] = 0;
                }
        });
    // Each row receives 8 words, taken from positions 0, 2, .. 14. The odd input positions hold
    // random words that must be skipped, and words 8 to 15 of the output must not change.
    expect_same(
        "compress_polynomial", [&](ResiduePolynomial* out) { backend.compress_polynomial(&A, out, 2); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < kFft; ++j) out->row(i)[j] = A.row(i)[2 * j];
        });
}

TEST_F(SerialBackendTest, NttLoopsRoundTripToNTimesTheInput) {
    // Forward then inverse over all rows, then the enter-exit step with N^-1 R: the input comes back
    // reduced modulo each row's own prime.
    auto transformed = make_polynomial();
    auto back = make_polynomial();
    // Unlike the routing tests, this one checks the arithmetic: the tables, the transform pair and
    // the scaling constants must agree with each other.
    backend.ntt(a.get(), transformed.get(), forward.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    backend.intt(transformed.get(), back.get(), inverse.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    // mont_enter_exit multiplies by (N^-1 R) R^-2 = N^-1 R^-1; entering with R^2 first cancels the R^-1.
    backend.mont_enter(back.get(), back.get(), r2.data(), q.data(), q_prime.data(), kRows, kN, 0, 0);
    // With N x coming out of the inverse transform, the entry step has made it N x R, and this
    // step multiplies by N^-1 R^-1, leaving x. Both steps run in place on the same rows.
    backend.mont_enter_exit(back.get(), back.get(), inverse_n.data(), q.data(), q_prime.data(), kRows, 0, 0);
    // Equality is taken modulo q because the input is a lazy residue: q + 3 and 3 stand for the
    // same value.
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j)
            ASSERT_EQ(back->row(r)[j] % qi(r), a->row(r)[j] % qi(r)) << "row " << r << " word " << j;
}

// The reference does nothing, so a loop that handles its first row before testing the count would
// change words here.
TEST_F(SerialBackendTest, ZeroCountRunsNothing) {
    const Polynomial& A = *a;
    const std::vector<uint64_t> c = {1, 1, 1, 1};
    expect_same(
        "count 0",
        [&](ResiduePolynomial* out) {
            backend.mont_mult(&A, &A, out, q.data(), q_prime.data(), 0, 0, 0);
            backend.mont_enter_tiled(&A, out, r2.data(), q.data(), q_prime.data(), 0, 0, 0);
            backend.sub_tiled(&A, &A, out, two_q.data(), 0, 0, 0, 0);
            backend.ntt(&A, out, forward.data(), two_q.data(), q.data(), q_prime.data(), 0, 0, 0);
            backend.add_scalar(&A, out, c.data(), 0);
            backend.zero_fill(out, 0, kN, 0);
            backend.copy_rows(&A, out, 0, 0, 0);
            backend.decompress_polynomial(&A, out, 0);
        },
        [](ResiduePolynomial*) {});
}

// These loops take no row count: each handles a single row, chosen by the row arguments, or row 0
// where there are none.
TEST_F(SerialBackendTest, PowerOfTwoLoopsUseTheirRows) {
    const Polynomial& A = *a;
    const Polynomial& B = *b;
    const int64_t m = int64_t{1} << 20;
    const std::vector<uint64_t> w = {12345};
    // The same word seen as signed, because the backend takes the constant as unsigned and the
    // kernel as signed. The view points into w, so w must outlive it.
    const int64_t* c = reinterpret_cast<const int64_t*>(w.data());

    expect_same(
        "power_of_two_enter n 6 in_row 1 out_row 3",
        [&](ResiduePolynomial* out) { backend.power_of_two_enter(&A, out, w.data(), m, 6, 1, 3); },
        [&](ResiduePolynomial* out) { power_of_two_enter(A.row(1), out->row(3), c, m, 6); });
    expect_same(
        "power_of_two_enter_add in_row 2 acc_row 1",
        [&](ResiduePolynomial* acc) { backend.power_of_two_enter_add(&A, acc, w.data(), m, 2, 1); },
        [&](ResiduePolynomial* acc) { power_of_two_enter_add(A.row(2), acc->row(1), c, m, kN); });
    // The one row argument applies to B; A and the output stay at row 0.
    expect_same(
        "power_of_two_subtract b_row 3",
        [&](ResiduePolynomial* out) { backend.power_of_two_subtract(&A, &B, out, m, 2 * m, 3); },
        [&](ResiduePolynomial* out) { power_of_two_subtract(A.row(0), B.row(3), out->row(0), m, 2 * m, kN); });
    expect_same(
        "power_of_two_subtract_enter a_row 1 b_row 2 out_row 3",
        [&](ResiduePolynomial* out) { backend.power_of_two_subtract_enter(&A, &B, out, w.data(), m, 2 * m, 1, 2, 3); },
        [&](ResiduePolynomial* out) { power_of_two_subtract_enter(A.row(1), B.row(2), out->row(3), c, m, 2 * m, kN); });
    expect_same(
        "power_of_two_mask in_row 2 out_row 1",
        [&](ResiduePolynomial* out) { backend.power_of_two_mask(&A, out, 17, 2, 1); },
        [&](ResiduePolynomial* out) { power_of_two_mask(A.row(2), out->row(1), 17, kN); });
    expect_same(
        "power_of_two_get_rounder", [&](ResiduePolynomial* out) { backend.power_of_two_get_rounder(&A, out, 30); },
        [&](ResiduePolynomial* out) { power_of_two_get_rounder(A.row(0), out->row(0), 30, kN); });
    // The last argument is the length: 11 words are written and words 11 to 15 keep their starting
    // values.
    expect_same(
        "power_of_two_left_shift n 11",
        [&](ResiduePolynomial* out) { backend.power_of_two_left_shift(&A, out, 40, 3, 11); },
        [&](ResiduePolynomial* out) { power_of_two_left_shift(A.row(0), out->row(0), 40, 3, 11); });
    expect_same(
        "power_of_two_right_shift", [&](ResiduePolynomial* out) { backend.power_of_two_right_shift(&A, out, 9); },
        [&](ResiduePolynomial* out) { power_of_two_right_shift(A.row(0), out->row(0), 9, kN); });
    // Row 2 is read with the half modulus of prime 2, but the result goes to row 0.
    expect_same(
        "get_rounder row 2",
        [&](ResiduePolynomial* out) { backend.get_rounder(&A, out, static_cast<int64_t>(half_q[2]), 2); },
        [&](ResiduePolynomial* out) { get_rounder(A.row(2), out->row(0), static_cast<int64_t>(half_q[2]), kN); });
}

TEST_F(SerialBackendTest, TwoChainReconstructionRecoversTheSignedValueModuloThePowerOfTwo) {
    // Rows 1 and 2 of the input hold the residues of x modulo q1 and q2; the loop starts at in_row 1.
    const uint64_t m = uint64_t{1} << 45;
    const std::vector<uint64_t> moduli = {m};
    // The first chain is the single prime q1, so its constants are arrays of one entry; q2 alone
    // forms the other chain.
    const std::vector<uint64_t> pair_q = {q[1]}, pair_qp = {q_prime[1]}, pair_half = {half_q[1]}, other = {q[2]};
    // c = q2^-1 mod q1 in Montgomery form.
    const int64_t inverse = mod_inverse(static_cast<int64_t>(q[2] % q[1]), qi(1));
    // The product needs 128 bits: a residue of about 50 bits shifted left by 62 takes about 112.
    const std::vector<uint64_t> c = {static_cast<uint64_t>((static_cast<unsigned __int128>(inverse) << 62) % q[1])};
    auto in = make_polynomial();
    auto out = make_polynomial();
    std::vector<__int128> x(kN);
    for (int j = 0; j < kN; ++j) {
        // |x| < 2^97, well inside the centred range of q1 q2 (about 2^100).
        x[j] = static_cast<__int128>(static_cast<int64_t>(rng())) * static_cast<int64_t>(rng() >> 30);
        // The remainder of a signed value keeps its sign, so q is added before a second reduction.
        // For x = -7 and q = 5: -2, then 3, then 3.
        in->row(1)[j] = static_cast<int64_t>(((x[j] % q[1]) + q[1]) % q[1]);
        in->row(2)[j] = static_cast<int64_t>(((x[j] % q[2]) + q[2]) % q[2]);
    }
    backend.power_of_two_from_2_rns_chains(in.get(), out.get(), moduli.data(), pair_q.data(), pair_qp.data(),
                                           pair_half.data(), c.data(), other.data(), 1, 3);
    // Masking the two's complement form gives the residue in [0, m) for negative x too: with m =
    // 8, x = -3 gives 5. A result that was not centred would be off by q1 q2 modulo m.
    for (int j = 0; j < kN; ++j)
        EXPECT_EQ(static_cast<uint64_t>(out->row(3)[j]), static_cast<uint64_t>(x[j]) & (m - 1)) << "word " << j;
}

// Makes a one-cell number from a word, as the starting factor for the WideUInt products below.
WideUInt wide(uint64_t x) { return WideUInt::normalize({static_cast<WideUInt::Cell>(x)}); }

// -P^-1 mod 2^62 for the product P of the given Montgomery constants' moduli.
uint64_t product_montgomery_constant(const std::vector<uint64_t>& q_primes) {
    const uint64_t mask = (uint64_t{1} << 62) - 1;
    uint64_t t = 1;
    // Each factor 2^62 - qp is q^-1 modulo 2^62. The multiplication may wrap at 2^64 without harm,
    // since 2^62 divides 2^64 and the mask follows. In miniature with 2^4: q = 3 and 5 have qp = 5
    // and 3, the factors are 11 and 13, t = 143 mod 16 = 15, and the result is 1, which is -15^-1
    // mod 16.
    for (uint64_t qp : q_primes) t = (t * ((uint64_t{1} << 62) - qp)) & mask;
    // The product of odd inverses is odd, so t is not zero and the result stays below 2^62.
    return (uint64_t{1} << 62) - t;
}

TEST_F(SerialBackendTest, ScaledConversionsTruncateInExtendedPrecision) {
    const long double scale = std::ldexp(1.0L, 40) * 1.5L;
    DoublePolynomial values(kN);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int j = 0; j < kN; ++j) values.data()[j] = unit(rng);
    values.data()[1] = -std::ldexp(static_cast<double>(q[0]), -40) / 1.5;  // -q0 exactly after scaling: writes q0

    // One set of F doubles is reduced modulo three primes. The polynomial has 16 words per row, so
    // words 8 to 15 must stay untouched.
    expect_same(
        "double_to_rns_with_scale over F positions of 3 rows",
        [&](ResiduePolynomial* out) { backend.double_to_rns_with_scale(&values, out, q.data(), 3, scale); },
        [&](ResiduePolynomial* out) {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < kFft; ++j) {
                    const long double c = scale * static_cast<long double>(values.data()[j]);
                    // Taking the floor of the magnitude truncates toward zero for both signs; the
                    // floor of c itself would turn -9.5 into -10.
                    const auto magnitude = static_cast<uint64_t>(std::floor(std::fabs(c)));
                    const int64_t r = static_cast<int64_t>(magnitude % q[i]);
                    // With q = 7, c = 9.5 gives 2 and c = -9.5 gives 7 - 2 = 5. A negative c whose
                    // whole part is a multiple of q gives q rather than 0, so the output range
                    // includes q.
                    out->row(i)[j] = c < 0 ? qi(i) - r : r;
                }
        });
    expect_same(
        "cast_double_to_int_with_scale",
        [&](ResiduePolynomial* out) { backend.cast_double_to_int_with_scale(&values, out, scale); },
        [&](ResiduePolynomial* out) {
            for (int j = 0; j < kFft; ++j)
                out->row(0)[j] = static_cast<int64_t>(scale * static_cast<long double>(values.data()[j]));
        });
    const Polynomial& S = *signed_rows;
    // Works on all N words of row 0, unlike the conversions from doubles, which cover F positions.
    expect_same(
        "apply_scale", [&](ResiduePolynomial* out) { backend.apply_scale(&S, out, 0.7L); },
        [&](ResiduePolynomial* out) {
            for (int j = 0; j < kN; ++j)
                out->row(0)[j] = static_cast<int64_t>(0.7L * static_cast<long double>(S.row(0)[j]));
        });

    // The output is packed with F values per row, so row i starts at double 8 i although the
    // integer rows are 16 words apart.
    DoublePolynomial doubles(3 * kFft);
    backend.cast_int64_to_double(&S, &doubles, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < kFft; ++j) ASSERT_EQ(doubles.data()[i * kFft + j], static_cast<double>(S.row(i)[j]));
}

TEST_F(SerialBackendTest, RnsToDoubleGivesTheCentredValue) {
    // Rows 0 and 1 hold residues of x, |x| < 2^52, so the expected doubles are exact.
    std::vector<int64_t> x(kFft);
    auto rows = make_polynomial();
    for (int j = 0; j < kFft; ++j) {
        // The shift leaves 52 bits, which a double holds exactly, and alternating signs exercise
        // both halves of the centred range.
        x[j] = static_cast<int64_t>(rng() >> 12) * (j % 2 ? -1 : 1);
        for (int i = 0; i < 2; ++i) rows->row(i)[j] = ((x[j] % qi(i)) + qi(i)) % qi(i);
    }
    const WideUInt product = WideUInt::multiply(wide(q[0]), q[1]);
    const WideUInt half = WideUInt::divide(product, 2);
    // Factor i is 1 modulo its own prime and 0 modulo the other. With primes 5 and 7 the factors
    // are 21 and 15; x = -4 has residues 1 and 3, the sum 21 + 45 = 66 is 31 modulo 35, and as 31
    // exceeds the half 17 it stands for 31 - 35 = -4.
    const std::vector<WideUInt> factors = {
        WideUInt::multiply(wide(q[1]), static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(q[1] % q[0]), qi(0)))),
        WideUInt::multiply(wide(q[0]), static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(q[0] % q[1]), qi(1))))};
    DoublePolynomial out(kFft);
    backend.rns_to_double(rows.get(), &out, q.data(), product, half, factors,
                          product_montgomery_constant({q_prime[0], q_prime[1]}), 2);
    for (int j = 0; j < kFft; ++j) EXPECT_EQ(out.data()[j], static_cast<double>(x[j])) << "position " << j;

    // The same value with a leading power-of-two row 2^20: X modulo 2^20 q0 q1, centred.
    const uint64_t m = uint64_t{1} << 20;
    const std::vector<uint64_t> moduli = {m, q[0], q[1]};
    auto flex_rows = make_polynomial();
    for (int j = 0; j < kFft; ++j) {
        // The mask gives the residue modulo 2^20 of negative x as well: -3 becomes 2^20 - 3. The
        // prime residues move down one row to make room.
        flex_rows->row(0)[j] = static_cast<int64_t>(static_cast<uint64_t>(x[j]) & (m - 1));
        flex_rows->row(1)[j] = rows->row(0)[j];
        flex_rows->row(2)[j] = rows->row(1)[j];
    }
    // The product, factors and Montgomery constant still cover just the two primes, while the
    // moduli and the count of 3 include the power-of-two row.
    backend.rns_to_double_with_power_of_two(flex_rows.get(), &out, moduli.data(), product, factors,
                                            product_montgomery_constant({q_prime[0], q_prime[1]}), 3);
    for (int j = 0; j < kFft; ++j) EXPECT_EQ(out.data()[j], static_cast<double>(x[j])) << "position " << j;
}

TEST_F(SerialBackendTest, EncodingAndSamplingLoopsCallTheirKernelsOnFValues) {
    std::vector<Complex> roots(kFft);
    for (int j = 0; j < kFft; ++j) roots[j] = std::polar(1.0, -2 * std::numbers::pi * j / kFft);
    DoublePolynomial in(2 * kFft), got(2 * kFft), want(2 * kFft);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int j = 0; j < 2 * kFft; ++j) in.data()[j] = unit(rng);
    // Views 2F doubles as F complex values, real and imaginary parts interleaved, as std::complex
    // guarantees for its layout.
    auto complex_view = [](DoublePolynomial& p) { return reinterpret_cast<Complex*>(p.data()); };

    backend.fft(&in, &got, roots.data());
    complex_fft(complex_view(in), complex_view(want), roots.data(), kFft);
    EXPECT_TRUE(std::equal(got.data(), got.data() + 2 * kFft, want.data()));
    // The expected values are still those of the forward kernel with the same roots: the loop is
    // expected to apply the table it is given, so the direction comes from the caller's roots and
    // no 1/F factor enters.
    backend.inverse_fft(&in, &got, roots.data());
    EXPECT_TRUE(std::equal(got.data(), got.data() + 2 * kFft, want.data()));
    backend.apply_skewer(&in, &got, 0.25);
    apply_skewer(in.data(), complex_view(want), kFft, 0, 0.25);
    EXPECT_TRUE(std::equal(got.data(), got.data() + 2 * kFft, want.data()));

    // Sparse ternary: h + 1 positions below N in row 0 of the input; exactly h nonzero entries out.
    const int h = 5;
    auto positions = make_polynomial();
    // The draws may repeat a position, and the fill must still end with h nonzero entries; the
    // extra draw makes six positions for h = 5.
    for (int j = 0; j <= h; ++j) positions->row(0)[j] = static_cast<int64_t>(rng() % kN);
    auto secret = make_polynomial();
    backend.sparse_ternary(positions.get(), secret.get(), h);
    std::vector<int64_t> expected(kN);
    sparse_ternary_fill(positions->row(0), expected.data(), h, kN);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), secret->row(0)));
    // Counted on the direct kernel's output; the equality above carries the result over to the
    // backend's row.
    EXPECT_EQ(kN - std::count(expected.begin(), expected.end(), 0), h);
}

TEST(SerialBackendDiagonals, SmallSquareMatchesTheRotatedDiagonals) {
    SerialBackend backend{kN, kLogN, kFft, kLogFft};
    // n = 2, a = 2, M = 4: vector 0 (i = 0, t = 0, s_0 = -2) holds matrix[((k - 2) mod 4) 4 + k].
    std::vector<double> matrix(16);
    // Each entry equals its own flat index, so a value tells where it came from: 13 is row 3,
    // column 1.
    for (int k = 0; k < 16; ++k) matrix[k] = k;
    std::vector<double> out(4 * 4, -1);
    backend.extract_double_diagonals(matrix.data(), out.data(), 2, 2);
    // For k = 0 to 3 the source rows are 2, 3, 0, 1 and the column is k, giving 8, 13, 2 and 7.
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 4), (std::vector<double>{8, 13, 2, 7}));
    // Vector (i, t) = (1, 1): s_1 = 0, element k = matrix[k 4 + (k - 1) mod 4].
    EXPECT_EQ(std::vector<double>(out.begin() + 12, out.end()), (std::vector<double>{3, 4, 9, 14}));
}

TEST(SerialBackendDiagonals, ComplexFormCopiesBothHalvesOfEveryGeneralizedDiagonal) {
    SerialBackend backend{kN, kLogN, kFft, kLogFft};
    const int n = 4, a = 2, side = n * a;
    std::vector<std::complex<double>> matrix(side * side);
    // The real part records the row and the imaginary part the negated column. Writing -0.0 - c
    // gives column 0 a negative zero, so each imaginary part carries a sign bit that a plain copy
    // must keep.
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) matrix[r * side + c] = {double(r), -0.0 - c};
    std::vector<std::complex<double>> out(n * a * side);
    backend.extract_complex_double_diagonals(matrix.data(), out.data(), n, a);
    for (int i = 0; i < n; ++i)
        for (int t = 0; t < a; ++t)
            for (int k = 0; k < side; ++k) {
                // Vectors are stored one after another by i and then t, each of `side` entries.
                const std::complex<double> v = out[(i * a + t) * side + k];
                const int row = static_cast<int>(v.real());
                const int col = static_cast<int>(-v.imag());
                // Entry k lies on the diagonal of index (i - n/2) a + t and starts at row (i - n/2) a.
                EXPECT_EQ(((row - (i - n / 2) * a) % side + side) % side, k);
                // For i = 0, t = 1, k = 3 the start row is -4, so the entry comes from row -1,
                // which is 7 modulo 8, and column 2: 7 - 2 + 4 - 1 = 8, or 0 modulo 8. The second
                // reduction after adding `side` is needed because % can give a negative remainder.
                EXPECT_EQ(((row - col - (i - n / 2) * a - t) % side + side) % side, 0);
                EXPECT_TRUE(std::signbit(v.imag()));
            }
}

}  // namespace
}  // namespace ostrel::fhe
