// link: ostrel_exec
// Every CPU-capable job, cut into tasks with the scheduler's chunk (N) and smaller ones and run in list
// order, writes the words of its SerialBackend loop on random rows; the transforms go through the stage
// plans, so the split and unit tasks run too.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "ostrel/data/polynomial.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/exec/transform_jobs.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"
#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

// The sizes are small on purpose of coverage, not speed: rows of 32 words are enough for several
// tasks per limb once the chunk drops to 8, 3 or 2, and every word can be compared one by one.
constexpr int kLogN = 5;
constexpr int kN = 1 << kLogN;
// The shorter transform size is 16, half of kN, so the compress and decompress cases run with a
// stretch of 32 / 16 = 2. It must stay a divisor of kN, because the stretch is computed by integer
// division.
constexpr int kLogFft = 4;
constexpr int kFft = 1 << kLogFft;
// Four rows bound every case: first row plus limb count may not exceed 4. A case with 3 limbs
// starting at row 1 ends at row 3, the last one, and leaves row 0 to show whether anything was
// written outside the named rows.
constexpr int kRows = 4;

std::unique_ptr<Polynomial> make_polynomial() { return std::make_unique<Polynomial>(kRows, kN, 0, 0, true); }

using testing::run_in_order;

// A case: the job's filler (given the output polynomial) and the serial loop writing the same output.
struct JobCase {
    // Goes into the trace together with the chunk size, so it should spell out the rows or word
    // count that set this case apart.
    std::string name;
    // Builds a fresh job on each call, since expect_same asks for one per chunk size. The output
    // comes in as an argument because each run writes to its own copy.
    std::function<std::unique_ptr<Job>(Polynomial* out)> job;
    // Must pass the same limbs, rows, word count and tables as the job's filler. The two are
    // written out separately, so a change to one has to be repeated in the other.
    std::function<void(Polynomial* out)> serial;
};

class JobWordsTest : public ::testing::Test {
protected:
    // Builds one set of tables and random inputs for all cases. gtest constructs a new fixture for
    // each test and the generator has a fixed seed, so every test of this class starts from the
    // same words.
    JobWordsTest() {
        // One prime per row. The scalars of each modulus are spread over parallel vectors, so
        // index r means the same prime in q, q_prime, two_q, half_q, r2 and inverse_n; the jobs
        // and the serial loops take these as plain pointers.
        for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
            NTTModulus m;
            build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_twiddle_order(kLogN));
            q.push_back(m.modulus);
            q_prime.push_back(m.montgomery_q_prime);
            two_q.push_back(m.twice_modulus);
            half_q.push_back(m.half_modulus);
            r2.push_back(m.r_squared);
            inverse_n.push_back(m.inverse_size_r);
            // The twiddle tables of the moduli lie end to end in one vector. Each modulus adds kN
            // - 1 = 31 entries, so the table of row r starts at 31 * r; the scheduler test relies
            // on this stride.
            forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
            inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
        }
        // Signed rows are tiled over several moduli, so their bound comes from the smallest prime;
        // a word that fits it fits the range of every other modulus too.
        const uint64_t smallest = *std::min_element(q.begin(), q.end());
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) {
                // The operands lie in [0, 2q) of their own row, not in [0, q), so the kernels that
                // reduce from 2q to q meet words on both sides of q.
                a->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                b->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                initial->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                // Gives signed words from -(p - 1) to 2p - 1 for the smallest prime p. With p = 17
                // the remainder is 0..49, and subtracting 17 and adding 1 gives -16..33. Both
                // terms are cast before the subtraction, which would otherwise wrap as unsigned.
                signed_rows->row(r)[j] =
                    static_cast<int64_t>(rng() % (3 * smallest - 1)) - static_cast<int64_t>(smallest) + 1;
                // The high part of the concatenation case stays below 2^14, while the low part on
                // the next line uses 63 bits.
                high->row(r)[j] = static_cast<int64_t>(rng() % (1 << 14));
                // Shifting right by one clears the top bit, so the cast to a signed word never
                // gives a negative value.
                low->row(r)[j] = static_cast<int64_t>(rng() >> 1);
            }
        // Each row gets a different multiplier, r2 divided by 3, 5, 7 and 9 in turn. A task that
        // picked the constant of another limb would then write different words.
        for (int i = 0; i < kRows; ++i) w.push_back(r2[i] / (3 + 2 * i));
        // One flat array of 4 * 32 = 128 words, the source of the copy_to_polynomial cases, which
        // read raw words instead of a polynomial.
        flat.resize(kRows * kN);
        for (auto& v : flat) v = static_cast<int64_t>(rng() >> 2);
    }

    // Both routes start from the same output words; every row, also those the work does not name, must agree.
    void expect_same(const JobCase& c, int chunk) {
        // ASSERT_EQ below returns from this helper only, so the caller's loop goes on to the next
        // chunk or case after a mismatch. The trace is what ties the reported row and word to a
        // case.
        SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
        // Starting from random words instead of zeros matters twice: loops that add into their
        // output need a defined old value, and a stray write shows up because it replaces a word
        // that the other copy still holds.
        auto got = copy(*initial);
        auto want = copy(*initial);
        auto job = c.job(got.get());
        // The job stays in a local variable until the comparison is over, so it outlives the tasks
        // cut from it.
        run_in_order(job->make_tasks(chunk));
        c.serial(want.get());
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(got->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    }

    // Copies the words row by row into a new polynomial of the fixture's shape. The shared initial
    // polynomial is therefore never written, and no case sees the output of an earlier one.
    static std::unique_ptr<Polynomial> copy(const Polynomial& p) {
        auto c = make_polynomial();
        for (int r = 0; r < kRows; ++r) std::copy_n(p.row(r), kN, c->row(r));
        return c;
    }

    // A job of class J over inputs `in` writing `out`, with every table the element-wise kernels read.
    template <class J>
    std::unique_ptr<J> limb_job(std::vector<PolynomialInterface*> in, Polynomial* out, int32_t limbs, int32_t n = kN) {
        // Sets every table whether or not class J reads it, which keeps the cases short; a case
        // then overrides only what differs, such as constants or a row offset. The result is typed
        // J, not Job, so that the case can reach fields of that class before the pointer converts
        // to its base.
        auto job = std::make_unique<J>();
        job->inputs = std::move(in);
        job->output = out;
        // The job keeps raw pointers into the fixture's vectors. They stay valid because the
        // vectors are filled in the constructor and not resized afterwards.
        job->moduli = q.data();
        job->mont_constants = q_prime.data();
        job->double_moduli = two_q.data();
        job->half_moduli = half_q.data();
        job->constants = w.data();
        job->limb_count = limbs;
        // With n below 32 the job covers only the first n words of each row. The cases with 20
        // then also compare words 20 to 31, where a task that ran to the end of the row would
        // differ from the serial loop.
        job->coefficient_count = n;
        return job;
    }

    // A fixed seed makes failures repeatable. The draws happen in one sequence, so adding or
    // removing one in the constructor changes all the inputs that are drawn after it.
    std::mt19937_64 rng{20261214};
    // Takes the same sizes as the jobs: 32 words with log 5 and the short size 16 with log 4. The
    // compress and decompress loops get no size argument, so they depend on these.
    SerialBackend backend{kN, kLogN, kFft, kLogFft};
    std::vector<uint64_t> q, q_prime, two_q, half_q, r2, inverse_n, forward, inverse, w;
    std::vector<int64_t> flat;
    // Default member initializers run before the constructor body, which is why the body can write
    // into these rows at once.
    std::unique_ptr<Polynomial> a = make_polynomial(), b = make_polynomial(), initial = make_polynomial(),
                                signed_rows = make_polynomial(), high = make_polynomial(), low = make_polynomial();
};

// Each entry of the table pairs a job with its serial call, and the loop at the end runs each pair
// at three chunk sizes. The lambdas capture the locals by reference, so tables and constants must
// live until that loop is done.
TEST_F(JobWordsTest, ElementWiseJobsMatchTheSerialLoops) {
    Polynomial* A = a.get();
    Polynomial* B = b.get();
    Polynomial* S = signed_rows.get();
    const uint64_t* Q = q.data();
    const uint64_t* QP = q_prime.data();
    const uint64_t* TQ = two_q.data();
    const uint64_t* W = w.data();
    std::vector<int> index(kN), sign(kN), gather(kN);
    // Both maps are built with the same argument 3. The rotation case needs a target index and a
    // sign for each word, while the permutation case needs only the gather indices.
    make_automorphism_map(index.data(), sign.data(), kN, 3);
    ntt_automorphism_map(gather.data(), kN, 3);
    // Shared by the power-of-two cases: k is the bit count of the modulus m = 2^40 and s the shift
    // distance. They stay int because the jobs and the serial loops take them as plain counts.
    const int k = 40, s = 7;
    const int64_t m = int64_t{1} << k;
    // The value lies in the upper half of [0, 2^40) and is odd. The cases store its address, not
    // its value, so it has to stay a named local.
    const uint64_t w_m = (uint64_t{1} << 39) + 12345;  // power-of-two multiplier

    const std::vector<JobCase> cases = {
        {"MontMultJob offsets (1, 0)",
         [&](Polynomial* o) {
             // With 3 limbs and a first offset of 1, rows 1 to 3 of A meet rows 0 to 2 of B and
             // the result goes to rows 0 to 2. Unequal offsets make a swap of the two operands'
             // rows visible, and output row 3 must keep its old words.
             auto j = limb_job<MontMultJob>({A, B}, o, 3);
             j->input_offsets[0] = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_mult(A, B, o, Q, QP, 3, 1, 0); }},
        {"MontMultReduce2QToQJob",
         [&](Polynomial* o) {
             return limb_job<MontMultReduce2QToQJob>({A, B}, o, 4);
         },
         [&](Polynomial* o) { backend.mont_mult_reduce(A, B, o, Q, QP, 4); }},
        {"MontMultAddJob offsets (0, 1)",
         [&](Polynomial* o) {
             // The offset sits on the second operand here, the mirror of the plain multiplication
             // case, so both entries of input_offsets get exercised.
             auto j = limb_job<MontMultAddJob>({A, B}, o, 3);
             j->input_offsets[1] = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_mult_add(A, B, o, TQ, Q, QP, 3, 0, 1); }},
        {"MontAddJob",
         [&](Polynomial* o) {
             return limb_job<MontAddJob>({A, B}, o, 4);
         },
         [&](Polynomial* o) { backend.mont_add(A, B, o, TQ, 4); }},
        {"AddTiledJob",
         [&](Polynomial* o) {
             return limb_job<AddTiledJob>({A, B}, o, 4);
         },
         [&](Polynomial* o) { backend.add_tiled(A, B, o, TQ, 4); }},
        {"SubTiledJob a_row 1 b_row 2 out_row 1",
         [&](Polynomial* o) {
             auto j = limb_job<SubTiledJob>({A, B}, o, 3);
             // The serial arguments 3, 1, 2, 1 are limb count, row of A, row of B and output row.
             // The row of B goes into source_row, not input_offsets[1], because the same single
             // row is used for all three limbs while A and the output advance.
             j->input_offsets[0] = 1, j->source_row = 2, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.sub_tiled(A, B, o, TQ, 3, 1, 2, 1); }},
        {"MontAddReduce2QToQJob rows (1, 0, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<MontAddReduce2QToQJob>({A, B}, o, 3);
             j->input_offsets[0] = 1, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_add_reduce(A, B, o, TQ, Q, 3, 1, 0, 1); }},
        {"MontSubReduce2QToQJob",
         [&](Polynomial* o) {
             return limb_job<MontSubReduce2QToQJob>({A, B}, o, 4);
         },
         [&](Polynomial* o) { backend.mont_sub_reduce(A, B, o, TQ, Q, 4); }},
        {"MontSubEnterReduce2QToQJob rows (0, 1, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<MontSubEnterReduce2QToQJob>({A, B}, o, 3);
             j->input_offsets[1] = 1, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_sub_enter_reduce(A, B, o, W, TQ, Q, QP, 3, 0, 1, 1); }},
        {"MontSubTiledEnterJob rows (1, 2, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<MontSubTiledEnterJob>({A, B}, o, 3);
             j->input_offsets[0] = 1, j->source_row = 2, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_sub_tiled_enter(A, B, o, W, TQ, Q, QP, 3, 1, 2, 1); }},
        {"MontEnterJob n 20 rows (1, 1)",
         [&](Polynomial* o) {
             // 20 words is not a multiple of any chunk used here (32, 8 or 3), so the cut has to
             // cope with an uneven end as well as with a row that is only partly covered.
             auto j = limb_job<MontEnterJob>({A}, o, 3, 20);
             j->input_offsets[0] = 1, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_enter(A, o, W, Q, QP, 3, 20, 1, 1); }},
        {"MontEnterTiledJob rows (2, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<MontEnterTiledJob>({A}, o, 3);
             // Replaces the w table set by limb_job with r2, matching the serial call. The
             // constants pointer is the only thing that tells the job which multipliers to use.
             j->constants = r2.data(), j->source_row = 2, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_enter_tiled(A, o, r2.data(), Q, QP, 3, 2, 1); }},
        {"MontEnterTiledAddJob rows (2, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<MontEnterTiledAddJob>({A}, o, 3);
             j->source_row = 2, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_enter_tiled_add(A, o, W, TQ, Q, QP, 3, 2, 1); }},
        {"MontEnterTiledAddReduce2QToQJob rows (3, 0)",
         [&](Polynomial* o) {
             auto j = limb_job<MontEnterTiledAddReduce2QToQJob>({A}, o, 4);
             j->source_row = 3;
             return j;
         },
         [&](Polynomial* o) { backend.mont_enter_tiled_add_reduce(A, o, W, TQ, Q, QP, 4, 3, 0); }},
        {"MontEnterExitJob rows (1, 0)",
         [&](Polynomial* o) {
             auto j = limb_job<MontEnterExitJob>({A}, o, 3);
             // The multipliers are the per-modulus inverse_n words here; the serial call gets the
             // same table.
             j->constants = inverse_n.data(), j->input_offsets[0] = 1;
             return j;
         },
         [&](Polynomial* o) { backend.mont_enter_exit(A, o, inverse_n.data(), Q, QP, 3, 1, 0); }},
        {"MontEnterExitReduce2QToQJob (no serial loop: the kernel per row)",
         [&](Polynomial* o) { return limb_job<MontEnterExitReduce2QToQJob>({A}, o, 4); },
         [&](Polynomial* o) {
             // The expected words come from the same kernel run over whole rows, with limb i
             // taking entry i of each table. This case therefore checks how the job cuts rows and
             // picks constants, not the arithmetic of the kernel itself.
             for (int i = 0; i < 4; ++i)
                 mont_enter_exit_reduce_2q_to_q(A->row(i), o->row(i), static_cast<int64_t>(W[i]),
                                                static_cast<int64_t>(Q[i]), static_cast<int64_t>(QP[i]), kN);
         }},
        {"Reduce2QToQJob rows (1, 1)",
         [&](Polynomial* o) {
             // Input and output both start at row 1, so row 0 of the output must come through
             // unchanged.
             auto j = limb_job<Reduce2QToQJob>({A}, o, 3);
             j->input_offsets[0] = 1, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.reduce_2q_to_q(A, o, Q, 3, 1, 1); }},
        {"MakeUnsignedReduce2QToQJob n 20",
         [&](Polynomial* o) { return limb_job<MakeUnsignedReduce2QToQJob>({S}, o, 4, 20); },
         [&](Polynomial* o) { backend.make_unsigned_reduce(S, o, Q, 4, 20); }},
        {"TileUnsignedJob rows (2, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<TileUnsignedJob>({S}, o, 3);
             j->source_row = 2, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.tile_unsigned(S, o, Q, 3, 2, 1); }},
        {"TileUnsignedReduce2QToQJob n 20 rows (2, 1)",
         [&](Polynomial* o) {
             auto j = limb_job<TileUnsignedReduce2QToQJob>({S}, o, 3, 20);
             j->source_row = 2, j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.tile_unsigned_reduce(S, o, Q, 3, 20, 2, 1); }},
        {"MakeSignedJob n 20", [&](Polynomial* o) { return limb_job<MakeSignedJob>({A}, o, 4, 20); },
         [&](Polynomial* o) { backend.make_signed(A, o, Q, half_q.data(), 4, 20); }},
        {"NegateMakeUnsignedJob", [&](Polynomial* o) { return limb_job<NegateMakeUnsignedJob>({A}, o, 4); },
         [&](Polynomial* o) { backend.negate_make_unsigned(A, o, Q, 4); }},
        {"Reduce2QToQNegateMakeUnsignedJob",
         [&](Polynomial* o) { return limb_job<Reduce2QToQNegateMakeUnsignedJob>({A}, o, 4); },
         [&](Polynomial* o) { backend.reduce_negate_make_unsigned(A, o, Q, 4); }},
        {"ConcatenateTileUnsignedJob",
         [&](Polynomial* o) {
             return limb_job<ConcatenateTileUnsignedJob>({high.get(), low.get()}, o, 4);
         },
         [&](Polynomial* o) { backend.concatenate_tile_unsigned(high.get(), low.get(), o, Q, 4); }},
        {"AddScalarJob", [&](Polynomial* o) { return limb_job<AddScalarJob>({A}, o, 4); },
         [&](Polynomial* o) { backend.add_scalar(A, o, W, 4); }},
        {"AddScalarTiledJob", [&](Polynomial* o) { return limb_job<AddScalarTiledJob>({A}, o, 4); },
         [&](Polynomial* o) { backend.add_scalar_tiled(A, o, W, 4); }},
        {"CopyJob rows (1, 0)",
         [&](Polynomial* o) {
             auto j = limb_job<CopyJob>({A}, o, 3);
             j->input_offsets[0] = 1;
             return j;
         },
         [&](Polynomial* o) { backend.copy_rows(A, o, 3, 1, 0); }},
        {"ZeroFillJob n 20 from row 1",
         [&](Polynomial* o) {
             // There is no source to read, so the output polynomial also fills the input slot.
             // Rows 1 to 3 are cleared up to word 19, and the random words behind them must
             // survive.
             auto j = limb_job<ZeroFillJob>({o}, o, 3, 20);
             j->output_offset = 1;
             return j;
         },
         [&](Polynomial* o) { backend.zero_fill(o, 3, 20, 1); }},
        {"GetRounderJob row 2",
         [&](Polynomial* o) {
             auto j = limb_job<GetRounderJob>({A}, o, 1);
             // The half modulus of row 2 is passed by value through threshold, just as the serial
             // loop takes it. The table that limb_job had set is cleared so that it cannot supply
             // a value instead.
             j->half_moduli = nullptr, j->threshold = static_cast<int64_t>(half_q[2]), j->input_offsets[0] = 2;
             return j;
         },
         [&](Polynomial* o) { backend.get_rounder(A, o, static_cast<int64_t>(half_q[2]), 2); }},
        {"PowerOfTwoLeftShiftJob n 20",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoLeftShiftJob>({A}, o, 1, 20);
             j->bits = k, j->shift = s;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_left_shift(A, o, k, s, 20); }},
        {"PowerOfTwoRightShiftJob",
         [&](Polynomial* o) {
             // The source is signed_rows, about a third of whose words are negative, so the right
             // shift is compared on both signs.
             auto j = limb_job<PowerOfTwoRightShiftJob>({S}, o, 1);
             j->shift = s;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_right_shift(S, o, s); }},
        {"PowerOfTwoGetRounderJob",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoGetRounderJob>({A}, o, 1);
             j->bits = k;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_get_rounder(A, o, k); }},
        {"PowerOfTwoMaskJob rows (1, 2)",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoMaskJob>({A}, o, 1);
             // A single limb is read from row 1 and written to row 2; the other three output rows
             // must stay as they were.
             j->bits = k, j->input_offsets[0] = 1, j->output_offset = 2;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_mask(A, o, k, 1, 2); }},
        {"PowerOfTwoEnterJob n 20 rows (1, 2)",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoEnterJob>({A}, o, 1, 20);
             // constants points to one word, not to a table. That is enough only because the limb
             // count is 1; with more limbs, a constant per limb would have to be supplied.
             j->constants = &w_m, j->modulus = m;
             j->input_offsets[0] = 1, j->output_offset = 2;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_enter(A, o, &w_m, m, 20, 1, 2); }},
        {"PowerOfTwoEnterAddJob rows (1, 2)",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoEnterAddJob>({A}, o, 1);
             j->constants = &w_m, j->modulus = m;
             j->input_offsets[0] = 1, j->output_offset = 2;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_enter_add(A, o, &w_m, m, 1, 2); }},
        {"PowerOfTwoSubtractJob b_row 3",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoSubtractJob>({A, B}, o, 1);
             // The modulus and the addend 2m are separate fields, as they are separate arguments
             // of the serial loop, so both must be set. Row 3 of B is the last row, the largest
             // offset the polynomials allow.
             j->modulus = m, j->addend = 2 * m, j->input_offsets[1] = 3;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_subtract(A, B, o, m, 2 * m, 3); }},
        {"PowerOfTwoSubtractEnterJob rows (1, 3, 2)",
         [&](Polynomial* o) {
             auto j = limb_job<PowerOfTwoSubtractEnterJob>({A, B}, o, 1);
             j->constants = &w_m, j->modulus = m, j->addend = 2 * m;
             // Three different rows, 1 and 3 for the inputs and 2 for the output, so that mixing
             // up any two of them changes the words.
             j->input_offsets[0] = 1, j->input_offsets[1] = 3, j->output_offset = 2;
             return j;
         },
         [&](Polynomial* o) { backend.power_of_two_subtract_enter(A, B, o, &w_m, m, 2 * m, 1, 3, 2); }},
        {"RotatePolynomialJob",
         [&](Polynomial* o) {
             auto j = limb_job<RotatePolynomialJob>({A}, o, 4);
             j->index_table = index.data(), j->sign_table = sign.data();
             return j;
         },
         [&](Polynomial* o) { backend.rotate_polynomial(A, o, index.data(), sign.data(), 4); }},
        {"PermutePolynomialJob",
         [&](Polynomial* o) {
             auto j = limb_job<PermutePolynomialJob>({A}, o, 4);
             j->index_table = gather.data();
             return j;
         },
         [&](Polynomial* o) { backend.permute_polynomial(A, o, gather.data(), 4); }},
        {"DecompressPolynomialJob",
         [&](Polynomial* o) {
             // The coefficient count is that of the short side, 16 words, and the stretch of 2
             // brings it to the full row of 32. Passing kN here as in the other cases would make
             // count times stretch 64, twice the row.
             auto j = limb_job<DecompressPolynomialJob>({A}, o, 4, kFft);
             j->stretch = kN / kFft;
             return j;
         },
         [&](Polynomial* o) { backend.decompress_polynomial(A, o, 4); }},
        {"CompressPolynomialJob",
         [&](Polynomial* o) {
             // Same short count of 16 and stretch of 2 as for decompression, with the long row now
             // on the input side.
             auto j = limb_job<CompressPolynomialJob>({A}, o, 4, kFft);
             j->stretch = kN / kFft;
             return j;
         },
         [&](Polynomial* o) { backend.compress_polynomial(A, o, 4); }},
        {"CopyToPolynomialJob",
         [&](Polynomial* o) {
             // Built by hand because limb_job takes polynomials as inputs, while this job reads a
             // raw array of words. It needs no modulus tables, only the source, the output and the
             // two counts.
             auto j = std::make_unique<CopyToPolynomialJob>();
             j->inputs = {flat.data()}, j->output = o, j->limb_count = 4, j->coefficient_count = kN;
             return j;
         },
         [&](Polynomial* o) { backend.copy_to_polynomial(flat.data(), o, 4); }},
    };
    // Chunk 32 leaves each row whole, 8 divides it evenly, and 3 divides none of the counts 32, 20
    // and 16, which gives a short remainder (32 = 10 * 3 + 2).
    for (const JobCase& c : cases)
        for (int chunk : {kN, kN / 4, 3}) expect_same(c, chunk);
}

// Transforms cannot be cut like the element-wise jobs, because each level reads what the level
// before it wrote. The test walks the plan stage by stage and compares the final words with the
// serial transform.
TEST_F(JobWordsTest, TransformJobsThroughTheirPlansMatchTheSerialLoops) {
    // All three chunks are powers of two, unlike the 3 used for element-wise work, since the
    // blocks of a transform halve in span from level to level.
    for (int chunk : {kN, kN / 4, 2}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        for (bool forward_transform : {true, false}) {
            auto got = copy(*initial);
            auto want = copy(*initial);
            if (forward_transform) {
                NTTJob job;
                job.inputs = {a.get()}, job.output = got.get(), job.twiddles = forward.data();
                job.double_moduli = two_q.data(), job.moduli = q.data(), job.mont_constants = q_prime.data();
                job.limb_count = 3, job.coefficient_count = kN, job.log_coefficient_count = kLogN;
                // Rows 0 to 2 are transformed into rows 1 to 3, so output row 0 has to keep its
                // initial words.
                job.output_offset = 1;
                // A transform job hands out no tasks of its own; an empty list here is the
                // expected result, and the tasks come from the split function for each planned
                // stage.
                EXPECT_TRUE(job.make_tasks(chunk).empty());
                // The stages must run in plan order, each one to its end before the next, as a
                // later level works on the results of the earlier ones.
                for (const TransformStage& e : plan_ntt_stages(chunk, kLogN))
                    run_in_order(split_ntt_tasks(job, chunk, e.from_level, e.to_level, e.whole));
                // The last three arguments are limb count 3, input row 0 and output row 1, the
                // values set in the job above.
                backend.ntt(a.get(), want.get(), forward.data(), two_q.data(), q.data(), q_prime.data(), 3, 0, 1);
            } else {
                // Mirrors the forward branch with the inverse twiddles and the inverse plan.
                // Neither side is handed inverse_n, so multiplying by it is not part of this
                // comparison.
                INTTJob job;
                job.inputs = {a.get()}, job.output = got.get(), job.twiddles = inverse.data();
                job.double_moduli = two_q.data(), job.moduli = q.data(), job.mont_constants = q_prime.data();
                job.limb_count = 3, job.coefficient_count = kN, job.log_coefficient_count = kLogN;
                job.output_offset = 1;
                EXPECT_TRUE(job.make_tasks(chunk).empty());
                for (const TransformStage& e : plan_intt_stages(chunk, kLogN))
                    run_in_order(split_intt_tasks(job, chunk, e.from_level, e.to_level, e.whole));
                backend.intt(a.get(), want.get(), inverse.data(), two_q.data(), q.data(), q_prime.data(), 3, 0, 1);
            }
            // The comparison is on exact words, not on residues: a result that is off by one
            // modulus fails even though it stands for the same value.
            for (int r = 0; r < kRows; ++r)
                for (int j = 0; j < kN; ++j)
                    ASSERT_EQ(got->row(r)[j], want->row(r)[j]) << (forward_transform ? "ntt" : "intt") << " row " << r;
        }
    }
}

// Checks only how many tasks a stage yields and of which class. The tasks are built but not run,
// so b can serve as the output without its words being changed.
TEST_F(JobWordsTest, TransformSplitShapes) {
    NTTJob ntt;
    ntt.inputs = {a.get()}, ntt.output = b.get(), ntt.twiddles = forward.data();
    ntt.double_moduli = two_q.data(), ntt.moduli = q.data(), ntt.mont_constants = q_prime.data();
    ntt.limb_count = 3, ntt.coefficient_count = kN, ntt.log_coefficient_count = kLogN;
    // Chunk N: one whole-row task per limb.
    const auto whole = plan_ntt_stages(kN, kLogN);
    ASSERT_EQ(whole.size(), 1u);
    auto tasks = split_ntt_tasks(ntt, kN, whole[0].from_level, whole[0].to_level, whole[0].whole);
    ASSERT_EQ(tasks.size(), 3u);
    // dynamic_cast gives null for any other task class, which makes this a check that whole rows
    // are not cut into split or unit tasks.
    for (const auto& t : tasks) EXPECT_NE(dynamic_cast<NTTTask*>(t.get()), nullptr);
    // Also fixes the order of the list: the third task belongs to limb 2 and writes row 2, as no
    // output offset is set.
    EXPECT_EQ(tasks[2]->output_address(), b->row(2));
    // Chunk N/4: level 0 (span N) splits into pieces of N/8 butterflies, the last entry runs whole blocks.
    const auto staged = plan_ntt_stages(kN / 4, kLogN);
    // With 32 words and chunk 8 the spans 32 and 16 are wider than a chunk, which accounts for two
    // stages, and the remaining levels with spans of 8 and less share the third.
    ASSERT_EQ(staged.size(), 3u);
    auto level0 = split_ntt_tasks(ntt, kN / 4, staged[0].from_level, staged[0].to_level, staged[0].whole);
    // A limb has 16 butterflies at level 0; pieces of 4 make 4 tasks, and 3 limbs make 12.
    EXPECT_EQ(level0.size(), 3u * 4);  // 1 block x (N/2 / (N/8)) pieces per limb
    for (const auto& t : level0) EXPECT_NE(dynamic_cast<SplitNTTTask*>(t.get()), nullptr);
    auto tail = split_ntt_tasks(ntt, kN / 4, staged[2].from_level, staged[2].to_level, staged[2].whole);
    // The tail covers levels 2, 3 and 4. Each level has 32 / 8 = 4 runs per limb, which gives 3 *
    // 4 * 3 = 36 tasks.
    EXPECT_EQ(tail.size(), 3u * 4 * (kLogN - 2));  // 4 runs per limb and level
    for (const auto& t : tail) EXPECT_NE(dynamic_cast<UnitNTTTask*>(t.get()), nullptr);
}

// The scheduler's makers fill each job as its serial loop reads the same arguments: staged and run on two
// workers, every primitive writes the serial words, rows and offsets included.
TEST_F(JobWordsTest, SchedulerMakersMatchTheSerialLoops) {
    Polynomial* A = a.get();
    Polynomial* B = b.get();
    Polynomial* S = signed_rows.get();
    Polynomial* H = high.get();
    Polynomial* L = low.get();
    const uint64_t* Q = q.data();
    const uint64_t* QP = q_prime.data();
    const uint64_t* TQ = two_q.data();
    const uint64_t* HQ = half_q.data();
    const uint64_t* W = w.data();
    const uint64_t* R2 = r2.data();
    const uint64_t* F = inverse_n.data();
    std::vector<int> index(kN), sign(kN), gather(kN);
    make_automorphism_map(index.data(), sign.data(), kN, 3);
    ntt_automorphism_map(gather.data(), kN, 3);
    const int k = 40, s = 7;
    const int64_t m = int64_t{1} << k;
    const uint64_t w_m = (uint64_t{1} << 39) + 12345;
    // The makers name their basis tables by handles (row 0 or row 1 on), which the scheduler resolves in
    // host memory; the serial loops take the tables themselves.
    const BasisRows at0{0, 0}, at1{0, 1};
    // Only the host tables are filled in. The object counts the requests for either side, which
    // the end of the test checks.
    testing::TestTables tables;
    tables.host = {
        .q = Q, .two_q = TQ, .q_prime = QP, .half_q = HQ, .forward = forward.data(), .inverse = inverse.data()};
    // The distance between the twiddle tables of neighbouring rows, 31 words. With it the handle
    // at1 leads to forward.data() + 31, the pointer the serial ntt case passes by hand.
    tables.twiddle_stride = kN - 1;
    // Filled by the macro below, which forms both calls from one name: add_ plus the name on the
    // scheduler, and the bare name on the serial backend. A primitive whose two names differ
    // cannot go into the table.
    struct MakerCase {
        std::string name;
        // Only puts the job on the scheduler; the output is not valid until run() has returned.
        std::function<void(JobScheduler&, Polynomial*)> maker;
        std::function<void(Polynomial*)> serial;
    };
    // clang-format off
#define OSTREL_MAKER_CASE(call, host_args, maker_args)                                         \
    MakerCase{#call " " #host_args,                                                            \
              [&](JobScheduler& scheduler, Polynomial* o) { scheduler.add_##call maker_args; }, \
              [&](Polynomial* o) { backend.call host_args; }}
    // clang-format on
    const std::vector<MakerCase> cases = {
        OSTREL_MAKER_CASE(mont_mult, (A, B, o, Q, QP, 3, 1, 0), (A, B, o, at0, 3, 1, 0)),
        OSTREL_MAKER_CASE(mont_mult_reduce, (A, B, o, Q, QP, 4), (A, B, o, at0, 4)),
        OSTREL_MAKER_CASE(mont_mult_add, (A, B, o, TQ, Q, QP, 3, 0, 1), (A, B, o, at0, 3, 0, 1)),
        OSTREL_MAKER_CASE(mont_add, (A, B, o, TQ, 4), (A, B, o, at0, 4)),
        OSTREL_MAKER_CASE(mont_enter, (A, o, W, Q, QP, 3, 20, 1, 1), (A, o, W, at0, 3, 20, 1, 1)),
        OSTREL_MAKER_CASE(mont_enter_tiled, (A, o, R2, Q, QP, 3, 2, 1), (A, o, R2, at0, 3, 2, 1)),
        OSTREL_MAKER_CASE(mont_enter_tiled_add, (A, o, W, TQ, Q, QP, 3, 2, 1), (A, o, W, at0, 3, 2, 1)),
        OSTREL_MAKER_CASE(mont_enter_tiled_add_reduce, (A, o, W, TQ, Q, QP, 4, 3, 0), (A, o, W, at0, 4, 3, 0)),
        OSTREL_MAKER_CASE(mont_enter_exit, (A, o, F, Q, QP, 3, 1, 0), (A, o, F, at0, 3, 1, 0)),
        OSTREL_MAKER_CASE(mont_sub_enter_reduce, (A, B, o, W, TQ, Q, QP, 3, 0, 1, 1), (A, B, o, W, at0, 3, 0, 1, 1)),
        OSTREL_MAKER_CASE(mont_sub_tiled_enter, (A, B, o, W, TQ, Q, QP, 3, 1, 2, 1), (A, B, o, W, at0, 3, 1, 2, 1)),
        OSTREL_MAKER_CASE(add_tiled, (A, B, o, TQ, 4), (A, B, o, at0, 4)),
        OSTREL_MAKER_CASE(sub_tiled, (A, B, o, TQ, 3, 1, 2, 1), (A, B, o, at0, 3, 1, 2, 1)),
        OSTREL_MAKER_CASE(mont_add_reduce, (A, B, o, TQ, Q, 3, 1, 0, 1), (A, B, o, at0, 3, 1, 0, 1)),
        OSTREL_MAKER_CASE(mont_sub_reduce, (A, B, o, TQ, Q, 4), (A, B, o, at0, 4)),
        OSTREL_MAKER_CASE(reduce_2q_to_q, (A, o, Q, 3, 1, 1), (A, o, at0, 3, 1, 1)),
        OSTREL_MAKER_CASE(make_unsigned_reduce, (S, o, Q, 4, 20), (S, o, at0, 4, 20)),
        OSTREL_MAKER_CASE(make_signed, (A, o, Q, HQ, 4, 20), (A, o, at0, 4, 20)),
        OSTREL_MAKER_CASE(negate_make_unsigned, (A, o, Q, 4), (A, o, at0, 4)),
        OSTREL_MAKER_CASE(reduce_negate_make_unsigned, (A, o, Q, 4), (A, o, at0, 4)),
        OSTREL_MAKER_CASE(tile_unsigned, (S, o, Q, 3, 2, 1), (S, o, at0, 3, 2, 1)),
        OSTREL_MAKER_CASE(tile_unsigned_reduce, (S, o, Q, 3, 20, 2, 1), (S, o, at0, 3, 20, 2, 1)),
        OSTREL_MAKER_CASE(concatenate_tile_unsigned, (H, L, o, Q, 4), (H, L, o, at0, 4)),
        OSTREL_MAKER_CASE(add_scalar, (A, o, W, 4), (A, o, W, 4)),
        OSTREL_MAKER_CASE(add_scalar_tiled, (A, o, W, 4), (A, o, W, 4)),
        OSTREL_MAKER_CASE(zero_fill, (o, 3, 20, 1), (o, 3, 20, 1)),
        OSTREL_MAKER_CASE(rotate_polynomial, (A, o, index.data(), sign.data(), 4),
                          (A, o, index.data(), sign.data(), 4)),
        OSTREL_MAKER_CASE(permute_polynomial, (A, o, gather.data(), 4), (A, o, gather.data(), 4)),
        OSTREL_MAKER_CASE(decompress_polynomial, (A, o, 4), (A, o, 4)),
        OSTREL_MAKER_CASE(compress_polynomial, (A, o, 4), (A, o, 4)),
        OSTREL_MAKER_CASE(copy_to_polynomial, (flat.data(), o, 4), (flat.data(), o, 4)),
        OSTREL_MAKER_CASE(get_rounder, (A, o, static_cast<int64_t>(half_q[2]), 2),
                          (A, o, static_cast<int64_t>(half_q[2]), 2)),
        OSTREL_MAKER_CASE(power_of_two_enter, (A, o, &w_m, m, 20, 1, 2), (A, o, &w_m, m, 20, 1, 2)),
        OSTREL_MAKER_CASE(power_of_two_enter_add, (A, o, &w_m, m, 1, 2), (A, o, &w_m, m, 1, 2)),
        OSTREL_MAKER_CASE(power_of_two_subtract, (A, B, o, m, 2 * m, 3), (A, B, o, m, 2 * m, 3)),
        OSTREL_MAKER_CASE(power_of_two_subtract_enter, (A, B, o, &w_m, m, 2 * m, 1, 3, 2),
                          (A, B, o, &w_m, m, 2 * m, 1, 3, 2)),
        OSTREL_MAKER_CASE(power_of_two_mask, (A, o, k, 1, 2), (A, o, k, 1, 2)),
        OSTREL_MAKER_CASE(power_of_two_get_rounder, (A, o, k), (A, o, k)),
        OSTREL_MAKER_CASE(power_of_two_left_shift, (A, o, k, s, 20), (A, o, k, s, 20)),
        OSTREL_MAKER_CASE(power_of_two_right_shift, (S, o, s), (S, o, s)),
        OSTREL_MAKER_CASE(ntt, (A, o, forward.data() + (kN - 1), TQ + 1, Q + 1, QP + 1, 3, 1, 0), (A, o, at1, 3, 1, 0)),
        OSTREL_MAKER_CASE(intt, (A, o, inverse.data(), TQ, Q, QP, 3, 0, 1), (A, o, at0, 3, 0, 1)),
    };
#undef OSTREL_MAKER_CASE
    // One scheduler with two workers serves every case in turn, so the test also depends on it
    // taking new work after a finished run.
    JobScheduler scheduler(2, kLogN, kLogFft - 1);
    // Must come before the first maker that uses a basis handle. The scheduler gets the address of
    // tables, which is declared earlier and therefore destroyed after it.
    scheduler.set_table_source(&tables);
    for (const MakerCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = copy(*initial);
        auto want = copy(*initial);
        c.maker(scheduler, got.get());
        // Each case is run on its own, before its output is compared and before got goes out of
        // scope at the end of the loop body.
        scheduler.run();
        c.serial(want.get());
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(got->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    }
    // Shows that the handles really were resolved through the table source and, with the next
    // line, that running on the CPU never asked for device tables.
    EXPECT_GT(tables.host_asked, 0);
    EXPECT_EQ(tables.device_asked, 0);
    // copy has no serial loop of that name: copy_rows.
    auto got = copy(*initial);
    auto want = copy(*initial);
    // Limb count 3, input row 1 and output row 0, so output row 3 must stay as it was.
    scheduler.add_copy(A, got.get(), 3, 1, 0);
    scheduler.run();
    backend.copy_rows(A, want.get(), 3, 1, 0);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) ASSERT_EQ(got->row(r)[j], want->row(r)[j]) << "copy row " << r;
}

// The tensor product and the square, by the serial loop and by the job's tasks (rows cut into ranges of
// positions), give the words of the separate products and sum they replace: rows long enough for several
// blocks and ranges, with a range that ends inside a block.
TEST(TensorProduct, SerialLoopAndJobGiveTheWordsOfTheSeparateSteps) {
    // Uses its own size and tables instead of the fixture, whose 32-word rows are too short here.
    // Each row has 2^12 = 4096 words.
    constexpr int log_n = 12, n = 1 << log_n, rows = 3;
    std::vector<uint64_t> q, q_prime, two_q;
    for (uint64_t p : ntt_primes(log_n, 50, rows)) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, log_n, n, inverse_twiddle_order(log_n));
        // Only three scalars of each modulus are kept. No transform runs in this test, so the
        // twiddles built along with them are dropped.
        q.push_back(m.modulus), q_prime.push_back(m.montgomery_q_prime), two_q.push_back(m.twice_modulus);
    }
    std::mt19937_64 rng(7);
    // Reads two_q by reference, so it may be called only after the loop above has filled that
    // vector. The words lie in [0, 2q) of their row.
    auto random_rows = [&] {
        auto p = std::make_unique<Polynomial>(rows, n, 0, 0, true);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < n; ++j) p->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
        return p;
    };
    auto zero_rows = [&] { return std::make_unique<Polynomial>(rows, n, 0, 0, true); };
    auto a0 = random_rows(), a1 = random_rows(), b0 = random_rows(), b1 = random_rows();
    SerialBackend backend{n, log_n, 2, 1};
    // The square goes through the same steps with the second pair replaced by the first, so one
    // body of checks covers both forms.
    for (bool square : {false, true}) {
        SCOPED_TRACE(square ? "square" : "product");
        const Polynomial* c0 = square ? a0.get() : b0.get();
        const Polynomial* c1 = square ? a1.get() : b1.get();
        // The reference has three parts: a0 * c0, then a0 * c1 + a1 * c0, then a1 * c1. For the
        // square the middle part adds two products of the same operands.
        std::unique_ptr<Polynomial> want[3] = {zero_rows(), zero_rows(), zero_rows()};
        auto cross = zero_rows();
        backend.mont_mult(a0.get(), c0, want[0].get(), q.data(), q_prime.data(), rows, 0, 0);
        backend.mont_mult(a0.get(), c1, want[1].get(), q.data(), q_prime.data(), rows, 0, 0);
        backend.mont_mult(a1.get(), c0, cross.get(), q.data(), q_prime.data(), rows, 0, 0);
        // Adds in place, with want[1] as both input and output. Only this middle part gets the
        // reduction from 2q to q; the outer two keep the words mont_mult leaves, and the combined
        // loop must match both forms exactly.
        backend.mont_add_reduce(want[1].get(), cross.get(), want[1].get(), two_q.data(), q.data(), rows, 0, 0, 0);
        backend.mont_mult(a1.get(), c1, want[2].get(), q.data(), q_prime.data(), rows, 0, 0);

        std::unique_ptr<Polynomial> serial[3] = {zero_rows(), zero_rows(), zero_rows()};
        // Null b0 and b1 select the square in the serial loop; the first pair is then used on both
        // sides.
        backend.tensor_product({.a0 = a0.get(),
                                .a1 = a1.get(),
                                .b0 = square ? nullptr : b0.get(),
                                .b1 = square ? nullptr : b1.get(),
                                .r0 = serial[0].get(),
                                .r1 = serial[1].get(),
                                .r2 = serial[2].get()},
                               {.two_q = two_q.data(), .q = q.data(), .q_prime = q_prime.data(), .count = rows});
        std::unique_ptr<Polynomial> jobbed[3] = {zero_rows(), zero_rows(), zero_rows()};
        TensorProductJob job;
        job.inputs = {a0.get(), a1.get()};
        // The job marks the square differently from the serial loop: it has two inputs instead of
        // four, with no null entries.
        if (!square) job.inputs.insert(job.inputs.end(), {b0.get(), b1.get()});
        // The job has three outputs; the first uses the ordinary output field and the other two
        // have fields of their own.
        job.output = jobbed[0].get(), job.r1 = jobbed[1].get(), job.r2 = jobbed[2].get();
        job.double_moduli = two_q.data(), job.moduli = q.data(), job.mont_constants = q_prime.data();
        // The 7 pieces asked for do not all come out. The cuts fall at words 1360 and 2728, which
        // are 4096 / 3 and 8192 / 3 rounded down to multiples of 8.
        job.limb_count = rows, job.coefficient_count = n, job.pieces = 7;  // three ranges: 1,360, 1,368 and 1,368 words
        // The chunk is a whole row here, so the three tasks per row come from the pieces setting
        // and not from the chunk.
        TaskList tasks = job.make_tasks(n);
        ASSERT_EQ(tasks.size(), size_t{rows} * 3);
        run_in_order(std::move(tasks));
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < rows; ++r)
                for (int j = 0; j < n; ++j) {
                    // Both results are held against the separate steps and not against each other,
                    // so a failure tells whether the serial loop or the job is off.
                    ASSERT_EQ(serial[k]->row(r)[j], want[k]->row(r)[j]) << "r" << k << " row " << r << " word " << j;
                    ASSERT_EQ(jobbed[k]->row(r)[j], want[k]->row(r)[j]) << "r" << k << " row " << r << " word " << j;
                }
    }
}

}  // namespace
}  // namespace ostrel::fhe
