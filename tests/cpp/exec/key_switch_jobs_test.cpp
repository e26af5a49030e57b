// link: ostrel_exec
// The fused key-switching steps as jobs, one task per row run through a pool, write the words of the
// serial loops on random rows.
#include "ostrel/exec/key_switch_jobs.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "exec/exec_test_support.h"
#include "exec/switching_tables_support.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/worker_pool.h"

namespace ostrel::fhe {
namespace {

using namespace std::chrono_literals;

// Rows of 32 words keep these tests in the range where a row is handled whole; the splitting of
// rows is tested further down with 4,096 words. Level rows are 0 to 2 and special rows 3 and 4.
constexpr int kLogN = 5;
constexpr int kN = 1 << kLogN;
constexpr int kLevels = 3;
constexpr int kSpecials = 2;
constexpr int kRows = kLevels + kSpecials;

// Stands in for the scheduler when a test drives a single job: it gives the tasks their workers,
// hands them to the pool and returns only when they are done, so consecutive calls are strictly
// ordered.
void run_on(WorkerPool& pool, TaskList tasks) {
    std::map<const void*, int32_t> ordinals;
    // Tasks that write to the same address get the same worker number. The size is read before the
    // insertion, so the first address gets 0, the next new one 1, and a repeated address keeps its
    // earlier number. Five distinct addresses get 0 to 4, although the fixture starts the pool
    // with 3.
    for (auto& task : tasks)
        task->worker = ordinals.emplace(task->output_address(), static_cast<int32_t>(ordinals.size())).first->second;
    pool.dispatch(tasks);
    // The wait must come before the return, because tasks is a local of this function.
    pool.wait();
}

// The tables of kRows primes at 2^LogN coefficients and random rows over them.
template <int LogN>
class KeySwitchJobsFixture : public ::testing::Test {
protected:
    // Tests on the 32-word alias use kN, which equals this value there; helpers must use N, since
    // the fixture is also instantiated with longer rows.
    static constexpr int N = 1 << LogN;

    KeySwitchJobsFixture() { pool.start(3); }

    // All draws share one generator with a fixed seed, so the words depend on the order of the
    // calls: a new draw in a test shifts every later one in it.
    std::unique_ptr<Polynomial> random_rows(int rows, bool lazy) { return tables.random_rows(rows, lazy, rng); }
    // A deep copy of the words, used to start the job's output and the serial output from
    // identical contents. Words that neither side writes then still compare equal.
    static std::unique_ptr<Polynomial> copy(const Polynomial& p) {
        auto c = std::make_unique<Polynomial>(p.row_count(), N, 0, 0, true);
        for (int r = 0; r < p.row_count(); ++r) std::copy_n(p.row(r), N, c->row(r));
        return c;
    }
    // Stops at the first differing word, but only leaves this helper; the test itself carries on.
    // The row count comes from got, so want must have at least as many rows.
    static void expect_equal(const Polynomial& got, const Polynomial& want, const std::string& what) {
        for (int r = 0; r < got.row_count(); ++r)
            for (int j = 0; j < N; ++j)
                ASSERT_EQ(got.row(r)[j], want.row(r)[j]) << what << " row " << r << " word " << j;
    }

    // rng must be declared before tables, whose constructor draws from it, and the references
    // below bind to vectors inside tables.
    std::mt19937_64 rng{17};
    testing::SwitchingTables tables{LogN, kLevels, kSpecials, rng};
    const std::vector<uint64_t>&q = tables.q, &q_prime = tables.q_prime, &two_q = tables.two_q, &r2 = tables.r2,
                                &forward = tables.forward;
    // A value that tests copy and adjust, such as another number of special rows, without changing
    // the fixture's own constants.
    SwitchingBasisConstants basis = tables.host_basis();
    SerialBackend backend{N, LogN, N, LogN};
    // Declared last and so destroyed first, before the tables its tasks read.
    WorkerPool pool;
};

using KeySwitchJobsTest = KeySwitchJobsFixture<kLogN>;

TEST_F(KeySwitchJobsTest, InverseNTTExitRows) {
    // The pool's wait has no time limit of its own here, so a lost task would otherwise block the
    // test.
    testing::Watchdog watchdog(120s);
    auto in = random_rows(kRows, true);
    auto got = random_rows(kRows, true);
    // The copy is taken before either side runs, as both write their output in place.
    auto want = copy(*got);
    InverseNTTExitJob job;
    job.inputs = {in.get()}, job.output = got.get(), job.basis = basis;
    job.coefficient_count = kN, job.log_coefficient_count = kLogN;
    run_on(pool, job.make_tasks(kN));
    backend.inverse_ntt_exit(in.get(), want.get(), basis);
    expect_equal(*got, *want, "inverse ntt exit");
}

// The job is compared directly, without a scheduler: both sides get the same record apart from the
// accumulators, and the tasks go through run_on.
TEST_F(KeySwitchJobsTest, SwitchingProductsRows) {
    testing::Watchdog watchdog(120s);
    auto input = random_rows(kLevels, false);
    auto input_ntt = random_rows(kLevels, true);
    auto radix0 = random_rows(2, false), radix1 = random_rows(1, false);
    std::vector<std::unique_ptr<Polynomial>> keys;
    for (int k = 0; k < 4; ++k) keys.push_back(random_rows(kRows, true));
    std::vector<uint64_t> products(kRows);
    for (int i = 0; i < kRows; ++i) products[i] = rng() % q[i];
    auto addend0 = random_rows(kLevels, true), addend1 = random_rows(kLevels, true);
    for (bool with_ntt : {false, true}) {
        SCOPED_TRACE(with_ntt ? "input in NTT form given" : "coefficient input only");
        // The digits split the three level rows as 0 and 1 for the first and 2 for the second.
        // They are rebuilt in each pass because the end of the pass clears a key pointer.
        SwitchingDigit digits[2] = {};
        digits[0].radix = radix0.get(), digits[0].key0 = keys[0].get(), digits[0].key1 = keys[1].get();
        digits[0].basis_products[1] = products.data(), digits[0].first_row = 0, digits[0].row_count = 2;
        digits[1].radix = radix1.get(), digits[1].key0 = keys[2].get(), digits[1].key1 = keys[3].get();
        digits[1].first_row = 2, digits[1].row_count = 1;
        auto acc0 = random_rows(kRows, true), acc1 = random_rows(kRows, true);
        // The serial loop writes into the copies, so the job still finds the accumulators in their
        // starting state.
        auto want0 = copy(*acc0), want1 = copy(*acc1);
        std::vector<int64_t> scratch(2 * kN);  // two digits' terms
        SwitchingProducts work{input.get(),   with_ntt ? input_ntt.get() : nullptr, digits,      2,
                               addend0.get(), with_ntt ? addend1.get() : nullptr,   want0.get(), want1.get(),
                               scratch.data()};
        backend.switching_products(basis, work);

        SwitchingProductsJob job;
        job.basis = basis, job.coefficient_count = kN, job.log_coefficient_count = kLogN;
        // The record of the serial call is reused with only the accumulators exchanged, so every
        // input pointer is certain to be the same on both sides.
        work.acc0 = acc0.get(), work.acc1 = acc1.get();
        job.set_work(work);
        digits[0].key0 = nullptr;  // the job keeps its own copy of the caller's records
        // Only acc0 is reported as the output address, although the job writes acc1 too. Anything
        // that orders jobs by this address alone would miss the second output.
        EXPECT_EQ(job.output_address(), acc0->data());
        // Eight is the input, two radix polynomials, four keys and the first addend; the NTT form
        // and the second addend make ten. The count also holds after the caller's key pointer was
        // cleared, so it comes from the job's own records.
        EXPECT_EQ(job.input_addresses().size(), with_ntt ? 10u : 8u);
        run_on(pool, job.make_tasks(kN));
        expect_equal(*acc0, *want0, "acc0");
        expect_equal(*acc1, *want1, "acc1");
    }
}

// A periodic plaintext's rows, one task per row gathering its values from the transform's output: the
// words of the serial loop on the gathered values, for a short and a full support.
TEST_F(KeySwitchJobsTest, EncodeSpreadRows) {
    testing::Watchdog watchdog(120s);
    DoublePolynomial coefficients(kN);
    std::uniform_real_distribution<double> value(-1000.0, 1000.0);
    // Values lie within 1,000 of zero, so after scaling by 2^40 they stay below 2^50 in magnitude.
    for (int j = 0; j < kN; ++j) coefficients.data()[j] = value(rng);
    const long double scale = 1099511627776.0L;  // 2^40
    for (int support : {4, kN}) {
        SCOPED_TRACE("support " + std::to_string(support));
        // The distance between the values used: a support of 4 in 32 coefficients gives 8, so
        // positions 0, 8, 16 and 24 are read; the full support gives 1 and reads them all.
        const int gap = kN / support;
        std::vector<double> gathered(static_cast<size_t>(support));
        // The serial loop wants its values packed together, while the job gets the whole
        // coefficient array with the gap and picks them itself. Both must therefore select
        // position u times gap.
        for (int u = 0; u < support; ++u) gathered[static_cast<size_t>(u)] = coefficients.data()[u * gap];
        auto got = random_rows(kRows, true);
        auto want = copy(*got);
        backend.encode_spread_rows(gathered.data(), support, scale, want.get(),
                                   {.q = q.data(),
                                    .q_prime = q_prime.data(),
                                    .montgomery_square = r2.data(),
                                    .twiddles = forward.data(),
                                    .count = kRows});
        // The job's fields mirror the serial call: limb_count is its count, and r2 is what the
        // call names montgomery_square.
        EncodeSpreadRowsJob job;
        job.inputs = {&coefficients}, job.output = got.get(), job.scale = scale;
        job.q = q.data(), job.q_prime = q_prime.data(), job.r2 = r2.data(), job.twiddles = forward.data();
        job.support = support, job.gap = gap, job.limb_count = kRows, job.coefficient_count = kN;
        run_on(pool, job.make_tasks(kN));
        expect_equal(*got, *want, "spread rows");
    }
}

// The digit extension and the inner products with a key pair of the hoisted switch: per row, the words of
// the serial loops; a digit of up to five rows takes the wide dot, a longer one the tiled sum.
TEST_F(KeySwitchJobsTest, ExtendDigitAndKeyPairDotRows) {
    testing::Watchdog watchdog(120s);
    // Lengths 1 and 3 stay within the five rows of the wide dot, while 6 goes past it and reaches
    // the tiled sum.
    for (int row_count : {1, 3, 6}) {
        SCOPED_TRACE("digit of " + std::to_string(row_count) + " rows");
        // The digit's rows, residues of primes of their own (the tables' primes again past kRows).
        auto v = std::make_unique<Polynomial>(row_count, kN, 0, 0, true);
        // With six rows the last one wraps round: row 5 takes the prime q[0].
        for (int r = 0; r < row_count; ++r)
            for (int j = 0; j < kN; ++j) v->row(r)[j] = static_cast<int64_t>(rng() % q[r % kRows]);
        // A matrix with one line per output row and one column per digit row. With three digit
        // rows, the factor for output row 2 and digit row 1 sits at 2 * 3 + 1 = 7, and is reduced
        // modulo the output row's prime.
        std::vector<uint64_t> factors(static_cast<size_t>(kRows) * row_count);
        for (int p = 0; p < kRows; ++p)
            for (int j = 0; j < row_count; ++j) factors[static_cast<size_t>(p * row_count + j)] = rng() % q[p];
        auto got = random_rows(kRows, true);
        auto want = copy(*got);
        backend.extend_digit_rows({.v = v.get(), .row_count = row_count, .t = want.get(), .factors = factors.data()},
                                  {.two_q = two_q.data(),
                                   .q = q.data(),
                                   .q_prime = q_prime.data(),
                                   .twiddles = forward.data(),
                                   .count = kRows});
        ExtendDigitRowsJob job;
        // The level rows are raised from 3 to 5 on the job's own copy of the basis, to match the
        // count of kRows given to the serial loop. This must follow the assignment of basis, which
        // would overwrite it.
        job.inputs = {v.get()}, job.output = got.get(), job.basis = basis, job.basis.level_rows = kRows;
        job.coefficient_count = kN, job.log_coefficient_count = kLogN;
        job.row_count = row_count, job.factors = factors;
        run_on(pool, job.make_tasks(kN));
        expect_equal(*got, *want, "extended digit");
    }
    for (int digits : {2, 5}) {
        SCOPED_TRACE(std::to_string(digits) + " digits");
        // Owns the polynomials behind the three pointer lists. Growing this vector moves only the
        // owning pointers, so the raw pointers already stored stay valid.
        std::vector<std::unique_ptr<Polynomial>> owned;
        std::vector<const ResiduePolynomial*> terms, k0, k1;
        // Every digit adds three polynomials in turn: its term, then its key for acc0, then its
        // key for acc1.
        for (int i = 0; i < digits; ++i) {
            owned.push_back(random_rows(kRows, true));
            terms.push_back(owned.back().get());
            owned.push_back(random_rows(kRows, true));
            k0.push_back(owned.back().get());
            owned.push_back(random_rows(kRows, true));
            k1.push_back(owned.back().get());
        }
        auto acc0 = random_rows(kRows, true), acc1 = random_rows(kRows, true);
        auto want0 = copy(*acc0), want1 = copy(*acc1);
        backend.key_pair_dot({.terms = terms.data(),
                              .key0 = k0.data(),
                              .key1 = k1.data(),
                              .digits = digits,
                              .acc0 = want0.get(),
                              .acc1 = want1.get()},
                             {.q = q.data(), .q_prime = q_prime.data(), .count = kRows});
        KeyPairDotJob job;
        job.terms = terms, job.k0 = k0, job.k1 = k1;
        // The second accumulator has a field of its own, since output names only one polynomial.
        // The level rows are again widened to all five, as in the serial call's count.
        job.output = acc0.get(), job.acc1 = acc1.get(), job.basis = basis, job.basis.level_rows = kRows;
        job.coefficient_count = kN, job.log_coefficient_count = kLogN;
        run_on(pool, job.make_tasks(kN));
        expect_equal(*acc0, *want0, "acc0");
        expect_equal(*acc1, *want1, "acc1");
    }
}

TEST_F(KeySwitchJobsTest, DivisionBySpecialPrimes) {
    testing::Watchdog watchdog(120s);
    // This local hides the fixture's member of the same name; q still refers to the fixture's
    // primes.
    std::vector<std::vector<uint64_t>> tables(kSpecials, std::vector<uint64_t>(kRows));
    for (auto& t : tables)
        for (int i = 0; i < kRows; ++i) t[i] = rng() % q[i];
    const uint64_t* inverses[kSpecials] = {tables[0].data(), tables[1].data()};
    auto addend = random_rows(kLevels, false);
    for (bool with_addend : {false, true}) {
        SCOPED_TRACE(with_addend ? "with addend" : "without addend");
        auto y = random_rows(kRows, true);
        // The division rewrites special rows of y on its way, so the serial loop gets its own copy
        // and the two are compared at the end as well.
        auto y_serial = copy(*y);
        auto z = random_rows(kLevels, false);
        auto want = copy(*z);
        std::vector<int64_t> scratch(kN);
        backend.divide_by_special_primes(y_serial.get(), want.get(), inverses, with_addend ? addend.get() : nullptr,
                                         scratch.data(), basis);

        // The division is split into three jobs that share y: the special rows leave NTT form in
        // place, the special rows are then worked against each other, and the level rows finally
        // combine them into z.
        ExitSpecialRowsJob exit;
        exit.inputs = {y.get()}, exit.output = y.get(), exit.basis = basis;
        exit.coefficient_count = kN, exit.log_coefficient_count = kLogN;
        SubtractSpecialRowsJob special;
        special.inputs = {y.get()}, special.output = y.get(), special.basis = basis;
        special.coefficient_count = kN, special.log_coefficient_count = kLogN;
        // Copies the pointers and not the tables behind them, so the tables must outlive the job.
        special.inverses.assign(inverses, inverses + kSpecials);
        DivideLevelRowsJob level;
        level.inputs = {y.get()};
        // The addend is recognised by its presence as a second input; without one the list holds y
        // alone.
        if (with_addend) level.inputs.push_back(addend.get());
        level.output = z.get(), level.basis = basis;
        level.coefficient_count = kN, level.log_coefficient_count = kLogN;
        level.inverses.assign(inverses, inverses + kSpecials);
        // The second job reads what the first writes: a scheduler stages it behind (same address).
        EXPECT_EQ(level.input_addresses()[0], special.output_address());
        // Each call waits for its tasks, which gives the order that the scheduler's stages would
        // otherwise provide. Level rows read the special rows, so running them earlier would use
        // unfinished words.
        run_on(pool, exit.make_tasks(kN));
        run_on(pool, special.make_tasks(kN));
        run_on(pool, level.make_tasks(kN));
        expect_equal(*z, *want, "z");
        // Also checks the intermediate state: both ways must leave the same words in the special
        // rows and the level rows of y.
        expect_equal(*y, *y_serial, "y");
    }
}

// The division through its maker: the special rows leave NTT form in one stage, the chain between them
// (none for a single special prime) in the next, the level rows after both, so a level row never reads a
// special row before it is finished. Words equal the serial division.
TEST_F(KeySwitchJobsTest, DivisionThroughTheSchedulerOrdersItsThreeSteps) {
    testing::Watchdog watchdog(120s);
    std::vector<std::vector<uint64_t>> tables(kSpecials, std::vector<uint64_t>(kRows));
    for (auto& t : tables)
        for (int i = 0; i < kRows; ++i) t[i] = rng() % q[i];
    const uint64_t* inverses[kSpecials] = {tables[0].data(), tables[1].data()};
    for (int specials : {1, 2}) {
        SCOPED_TRACE(std::to_string(specials) + " special primes");
        // With one special prime the basis covers four of the five rows. The comparison of y still
        // spans all five, so a write to the row left out would show.
        SwitchingBasisConstants b = basis;
        b.special_rows = specials;
        auto y = random_rows(kRows, true);
        auto y_serial = copy(*y);
        auto want = random_rows(kLevels, false);
        std::vector<int64_t> scratch(kN);
        backend.divide_by_special_primes(y_serial.get(), want.get(), inverses, nullptr, scratch.data(), b);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            // Every run needs an untouched y, because the division changes it in place.
            auto got_y = copy(*y);
            auto z = random_rows(kLevels, false);
            JobScheduler scheduler(threads, kLogN, kLogN - 1);
            scheduler.add_divide_by_special_primes(got_y.get(), z.get(), inverses, nullptr, b);
            // One special prime has no chain between special rows, so its stage is missing: two
            // stages instead of three. The stages are already there when the jobs are added,
            // before anything runs.
            EXPECT_EQ(scheduler.stages().size(), specials == 1 ? 2u : 3u);
            scheduler.run();
            expect_equal(*z, *want, "z");
            expect_equal(*got_y, *y_serial, "y");
        }
    }
}

// The whole switch through the scheduler's makers: the accumulators are first written by copies, so the
// products (which accumulate into both) must come after the copy of acc1 too, whose rows the pool would
// otherwise place by acc0's; then the division and the exit. Words equal the serial steps.
TEST_F(KeySwitchJobsTest, StepsThroughTheSchedulerMatchTheSerialLoops) {
    testing::Watchdog watchdog(120s);
    auto input = random_rows(kLevels, false);
    auto input_ntt = random_rows(kLevels, true);
    auto radix0 = random_rows(2, false), radix1 = random_rows(1, false);
    std::vector<std::unique_ptr<Polynomial>> keys;
    for (int k = 0; k < 4; ++k) keys.push_back(random_rows(kRows, true));
    std::vector<uint64_t> products(kRows);
    for (int i = 0; i < kRows; ++i) products[i] = rng() % q[i];
    auto addend0 = random_rows(kLevels, true), addend1 = random_rows(kLevels, true);
    auto plain_addend = random_rows(kLevels, false);
    // Starting contents for the accumulators, brought in by copy jobs so that the products have
    // earlier writes to wait for.
    auto start0 = random_rows(kRows, true), start1 = random_rows(kRows, true);
    std::vector<std::vector<uint64_t>> tables(kSpecials, std::vector<uint64_t>(kRows));
    for (auto& t : tables)
        for (int i = 0; i < kRows; ++i) t[i] = rng() % q[i];
    const uint64_t* inverses[kSpecials] = {tables[0].data(), tables[1].data()};
    SwitchingDigit digits[2] = {};
    digits[0].radix = radix0.get(), digits[0].key0 = keys[0].get(), digits[0].key1 = keys[1].get();
    digits[0].basis_products[1] = products.data(), digits[0].first_row = 0, digits[0].row_count = 2;
    digits[1].radix = radix1.get(), digits[1].key0 = keys[2].get(), digits[1].key1 = keys[3].get();
    digits[1].first_row = 2, digits[1].row_count = 1;

    // The four outputs of one complete switch, so that the serial run and each scheduled run have
    // their own set.
    struct Result {
        std::unique_ptr<Polynomial> acc0, acc1, z, exit;
    };
    auto make_result = [&] {
        return Result{
            std::make_unique<Polynomial>(kRows, kN, 0, 0, true), std::make_unique<Polynomial>(kRows, kN, 0, 0, true),
            std::make_unique<Polynomial>(kLevels, kN, 0, 0, true), std::make_unique<Polynomial>(kRows, kN, 0, 0, true)};
    };
    std::vector<int64_t> scratch(2 * kN);  // two digits' terms
    // The record returned holds raw pointers into r and into the shared digits and scratch, so r
    // must stay alive until the work has run.
    auto work_for = [&](Result& r) {
        return SwitchingProducts{input.get(),  input_ntt.get(), digits,        2, addend0.get(), addend1.get(),
                                 r.acc0.get(), r.acc1.get(),    scratch.data()};
    };
    Result want = make_result();
    // The serial steps in the order the scheduler must respect. The division comes last and
    // changes acc0 in place, so want.acc0 holds the state after it, not the bare products.
    backend.copy_rows(start0.get(), want.acc0.get(), kRows, 0, 0);
    backend.copy_rows(start1.get(), want.acc1.get(), kRows, 0, 0);
    backend.switching_products(basis, work_for(want));
    backend.inverse_ntt_exit(want.acc1.get(), want.exit.get(), basis);
    backend.divide_by_special_primes(want.acc0.get(), want.z.get(), inverses, plain_addend.get(), scratch.data(),
                                     basis);

    // Eight threads exceed the five rows, so some workers may have no row of their own.
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler scheduler(threads, kLogN, kLogN - 1);
        Result got = make_result();
        scheduler.add_copy(start0.get(), got.acc0.get(), kRows, 0, 0);
        scheduler.add_copy(start1.get(), got.acc1.get(), kRows, 0, 0);
        // The record is a temporary that is gone before run, so the scheduler has to keep what it
        // needs from it.
        scheduler.add_switching_products(basis, work_for(got));
        // The two copies share the first stage and the products form the second. A third stage for
        // partial sums would mean that these short rows had been split.
        EXPECT_EQ(scheduler.stages().size(), 2u);  // after the copy of acc1
        scheduler.add_inverse_ntt_exit(got.acc1.get(), got.exit.get(), basis);
        // Exit and division read different accumulators, but both need the finished products.
        scheduler.add_divide_by_special_primes(got.acc0.get(), got.z.get(), inverses, plain_addend.get(), basis);
        scheduler.run();
        expect_equal(*got.acc0, *want.acc0, "y");
        expect_equal(*got.acc1, *want.acc1, "acc1");
        expect_equal(*got.exit, *want.exit, "exit");
        expect_equal(*got.z, *want.z, "z");
    }
}

// The last round of rows is cut by digits: every (row, digit) is done once, a piece sums into a partial slot
// only where it starts inside a row, and the pieces (at most three per worker) are within one digit of
// each other in size, so that the workers that take them last end close together.
TEST(SwitchingPlanTest, PiecesCoverEveryDigitOnceInEvenPieces) {
    // The expected number of whole rows goes with each input, so a change in how the planner
    // divides the work shows up here.
    struct Case {
        int32_t rows, digits, workers;
        int32_t whole_rows;  // -1: whole rows only
    };
    // The expected values keep one full round back for cutting: 41 rows on 8 workers make 5 full
    // rounds, 4 stay whole, which is 32 rows, and the other 9 are cut. Below two full rounds
    // nothing stays whole, as with 7 rows on 4 workers. One digit per row or a single worker gives
    // no pieces.
    for (const Case& c : {Case{41, 10, 8, 32}, Case{40, 10, 8, 32}, Case{41, 10, 3, 36}, Case{41, 10, 2, 38},
                          Case{5, 2, 8, 0}, Case{5, 2, 3, 0}, Case{7, 3, 4, 0}, Case{2, 9, 8, 0}, Case{16, 4, 8, 8},
                          Case{9, 1, 4, -1}, Case{9, 4, 1, -1}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.digits) + " digits, " +
                     std::to_string(c.workers) + " workers");
        const SwitchingPlan plan = plan_switching_pieces(c.rows, c.digits, c.workers);
        EXPECT_EQ(plan.pieces.empty(), c.whole_rows < 0);
        EXPECT_EQ(plan.whole_rows, c.whole_rows < 0 ? c.rows : c.whole_rows);
        EXPECT_LE(plan.pieces.size(), static_cast<size_t>(kSwitchingPiecesPerWorker * c.workers));
        // One counter for each pair of row and digit, at row times digits plus digit. Whole rows
        // and pieces both add to it, so a pair left out ends at 0 and one done twice at 2.
        std::vector<int> done(static_cast<size_t>(c.rows * c.digits), 0);
        for (int32_t p = 0; p < plan.whole_rows; ++p)
            for (int32_t j = 0; j < c.digits; ++j) ++done[static_cast<size_t>(p * c.digits + j)];
        std::vector<bool> slot_used(static_cast<size_t>(plan.slot_count), false);
        // The starting values are the extremes, the total number of digits and zero, so the first
        // piece replaces both.
        int32_t smallest = c.rows * c.digits, largest = 0;
        for (const auto& piece : plan.pieces) {
            ASSERT_FALSE(piece.empty());
            int32_t size = 0;
            for (size_t k = 0; k < piece.size(); ++k) {
                const SwitchingSegment& s = piece[k];
                // These bounds are asserted and not just expected, because the row and the digits
                // index the counters below.
                ASSERT_GE(s.row, plan.whole_rows);
                ASSERT_LT(s.row, c.rows);
                ASSERT_LT(s.first_digit, s.end_digit);
                ASSERT_LE(s.end_digit, c.digits);
                // Only a piece's first segment can start inside a row; a row's start writes the accumulators.
                EXPECT_EQ(s.slot >= 0, s.first_digit > 0);
                // Later segments begin at digit 0 and so need no slot, which leaves at most one
                // slot for each piece.
                if (k > 0) {
                    EXPECT_EQ(s.first_digit, 0);
                }
                // A slot belongs to a single segment; two pieces summing into the same one would
                // mix their partial sums.
                if (s.slot >= 0) {
                    ASSERT_LT(s.slot, plan.slot_count);
                    EXPECT_FALSE(slot_used[static_cast<size_t>(s.slot)]);
                    slot_used[static_cast<size_t>(s.slot)] = true;
                }
                size += s.end_digit - s.first_digit;
                for (int32_t j = s.first_digit; j < s.end_digit; ++j) ++done[static_cast<size_t>(s.row * c.digits + j)];
            }
            smallest = std::min(smallest, size);
            largest = std::max(largest, size);
        }
        for (size_t u = 0; u < done.size(); ++u) ASSERT_EQ(done[u], 1) << "unit " << u;
        // Every slot must be taken as well, so slot_count is exact and not merely an upper bound.
        for (bool used : slot_used) EXPECT_TRUE(used);
        if (!plan.pieces.empty()) {
            // Sizes count digits, not rows. For 41 rows of 10 digits on 8 workers, 90 digits
            // remain; cut into 24 pieces they allow only 18 pieces of 4 and 6 of 3.
            EXPECT_LE(largest - smallest, 1);
        }
    }
}

// Ranges of positions for the jobs cut by position: they tile [0, n) in order, start on cache lines, and
// are never shorter than 1,024 positions unless n is.
TEST(SwitchingPlanTest, PositionPiecesTileTheRow) {
    // The count is the number of ranges expected, which may be lower than the number of pieces
    // asked for.
    struct Case {
        int64_t n;
        int32_t pieces;
        size_t count;
    };
    // The minimum length can lower the count: 4,096 positions in 8 pieces would give 512 each, so
    // only 4 are made. No positions give no range, and a request for 0 pieces still gives one that
    // covers the row.
    for (const Case& c : {Case{65536, 8, 8}, Case{65536, 3, 3}, Case{4096, 8, 4}, Case{1000, 8, 1}, Case{0, 8, 0},
                          Case{65536, 0, 1}, Case{10000, 7, 7}}) {
        SCOPED_TRACE(std::to_string(c.n) + " positions, " + std::to_string(c.pieces) + " pieces");
        const auto ranges = position_pieces(c.n, c.pieces);
        ASSERT_EQ(ranges.size(), c.count);
        int64_t next = 0;
        for (const auto& [begin, count] : ranges) {
            // Each range must start where the previous one ended, so gaps, overlaps and a wrong
            // order all fail here.
            EXPECT_EQ(begin, next);
            // Eight words of eight bytes fill a line of 64 bytes, so neighbouring ranges do not
            // write to the same line when the row itself is aligned.
            EXPECT_EQ(begin % 8, 0);
            EXPECT_GT(count, 0);
            if (c.n >= 1024) {
                EXPECT_GE(count, 1024);
            }
            next = begin + count;
        }
        // The last range must end exactly at n; with no ranges next is still 0, which fits n = 0.
        EXPECT_EQ(next, c.n);
    }
}

// Rows of 2^12 words are long enough to split: the pieces and the stage that adds their partial sums give
// the serial words in both accumulators (every step adds exactly modulo 2q), for any worker count, with or
// without the input's NTT form and with the addends that join a row's last digit.
using KeySwitchSplitTest = KeySwitchJobsFixture<12>;

// The serial result is computed once per input form, and each thread count must then reproduce it
// through split rows, including the division that follows.
TEST_F(KeySwitchSplitTest, SplitProductsMatchTheSerialLoops) {
    testing::Watchdog watchdog(300s);
    auto input = random_rows(kLevels, false);
    auto input_ntt = random_rows(kLevels, true);
    auto radix0 = random_rows(2, false), radix1 = random_rows(1, false);
    std::vector<std::unique_ptr<Polynomial>> keys;
    for (int k = 0; k < 4; ++k) keys.push_back(random_rows(kRows, true));
    std::vector<uint64_t> products(kRows);
    for (int i = 0; i < kRows; ++i) products[i] = rng() % q[i];
    auto addend0 = random_rows(kLevels, true), addend1 = random_rows(kLevels, true);
    std::vector<std::vector<uint64_t>> tables(kSpecials, std::vector<uint64_t>(kRows));
    for (auto& t : tables)
        for (int i = 0; i < kRows; ++i) t[i] = rng() % q[i];
    const uint64_t* inverses[kSpecials] = {tables[0].data(), tables[1].data()};
    SwitchingDigit digits[2] = {};
    digits[0].radix = radix0.get(), digits[0].key0 = keys[0].get(), digits[0].key1 = keys[1].get();
    digits[0].basis_products[1] = products.data(), digits[0].first_row = 0, digits[0].row_count = 2;
    digits[1].radix = radix1.get(), digits[1].key0 = keys[2].get(), digits[1].key1 = keys[3].get();
    digits[1].first_row = 2, digits[1].row_count = 1;
    // The length uses this fixture's N, so it holds 8,192 words; kN would be far too short here.
    std::vector<int64_t> scratch(2 * N);  // two digits' terms
    for (bool with_ntt : {false, true}) {
        SCOPED_TRACE(with_ntt ? "input in NTT form given" : "coefficient input only");
        // Unlike the input's NTT form, the second addend is present in both passes, so both
        // accumulators have an addend to join at the last digit.
        auto work_for = [&](Polynomial* acc0, Polynomial* acc1) {
            return SwitchingProducts{input.get(),   with_ntt ? input_ntt.get() : nullptr,
                                     digits,        2,
                                     addend0.get(), addend1.get(),
                                     acc0,          acc1,
                                     scratch.data()};
        };
        // The expected and the scheduled accumulators start from different random words. They can
        // agree only if the products replace the old contents instead of adding to them.
        auto want0 = random_rows(kRows, true), want1 = random_rows(kRows, true);
        auto want_z = random_rows(kLevels, false);
        backend.switching_products(basis, work_for(want0.get(), want1.get()));
        // The division alters its input, so it works on a copy and want0 keeps the bare products
        // for the comparison with acc0.
        auto want_y = copy(*want0);
        backend.divide_by_special_primes(want_y.get(), want_z.get(), inverses, nullptr, scratch.data(), basis);
        // The counts start at 2 because a single worker is given whole rows only, and the stage of
        // partial sums checked below would not exist.
        for (int threads : {2, 3, 4, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            JobScheduler scheduler(threads, 12, 12 - 1);
            auto acc0 = random_rows(kRows, true), acc1 = random_rows(kRows, true);
            auto z = random_rows(kLevels, false);
            scheduler.add_switching_products(basis, work_for(acc0.get(), acc1.get()));
            ASSERT_EQ(scheduler.stages().size(), 2u);  // the products, then their partial sums
            // A single job adds the partial sums for both accumulators.
            EXPECT_EQ(scheduler.stages()[1].jobs.size(), 1u);
            scheduler.run();
            expect_equal(*acc0, *want0, "acc0");
            expect_equal(*acc1, *want1, "acc1");
            // The same scheduler is used for a second run. acc0 is compared before this point,
            // since the division changes it in place and it no longer equals want0 afterwards.
            scheduler.add_divide_by_special_primes(acc0.get(), z.get(), inverses, nullptr, basis);
            scheduler.run();
            expect_equal(*z, *want_z, "z");
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
