// link: ostrel_exec
// The conversion jobs cut into ranges give the words of their serial loops (or of one kernel call over the
// whole range where the serial backend has none), for the scheduler's chunk and smaller ones.
#include "ostrel/exec/conversion_jobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ostrel/data/polynomial.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/rns_conversion.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_primes.h"
#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

// Small sizes keep the word-by-word comparisons quick: 32 coefficients and 16 FFT values, half as
// many.
constexpr int kLogN = 5;
constexpr int kN = 1 << kLogN;
constexpr int kLogFft = 4;
constexpr int kFft = 1 << kLogFft;
constexpr int kRows = 3;

using testing::run_in_order;

// Walks the shape of got, so want must have at least as many rows and words. A failed ASSERT
// leaves only this helper; the calling test goes on with its next block.
void expect_rows_equal(const Polynomial& got, const Polynomial& want, const std::string& what) {
    for (int r = 0; r < got.row_count(); ++r)
        for (uint32_t j = 0; j < got.coeff_count(); ++j)
            ASSERT_EQ(got.row(r)[j], want.row(r)[j]) << what << " row " << r << " word " << j;
}

// Compares bits, not values, so 0.0 and -0.0 count as different. The ranges must therefore do the
// same floating-point steps as the serial loop. The length n is in doubles.
void expect_doubles_equal(const DoublePolynomial& got, const DoublePolynomial& want, size_t n,
                          const std::string& what) {
    ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(double)), 0) << what;
}

// The decoding constants of a list of primes: product, CRT multipliers and -P^-1 mod 2^62.
struct DecodingConstants {
    WideUInt product;
    std::vector<WideUInt> factors;
    uint64_t m_prime = 0;

    explicit DecodingConstants(const std::vector<uint64_t>& primes) {
        product = WideUInt::normalize({1});
        for (uint64_t q : primes) product = WideUInt::multiply(product, q);
        for (uint64_t q : primes) {
            // Each factor is P/q times the inverse of P/q mod q, which makes it 1 mod q and 0 mod
            // the other primes. For 3 and 5, P is 15: the factor for 3 is 5 * 2 = 10, and the
            // factor for 5 is 3 * 2 = 6. The primes must be distinct, or the inverse does not
            // exist.
            const WideUInt others = WideUInt::divide(product, q);
            const int64_t inverse =
                mod_inverse(static_cast<int64_t>(WideUInt::mod(others, q)), static_cast<int64_t>(q));
            factors.push_back(WideUInt::multiply(others, static_cast<uint64_t>(inverse)));
        }
        const auto low = static_cast<uint64_t>(product.cells()[0]);
        // Newton's method for the inverse of an odd number modulo a power of two. An odd number is
        // its own inverse mod 8, so the start has 3 correct bits and each step doubles them: 6,
        // 12, 24, 48, then all 64. For low = 3, one step gives -21, and 3 * -21 = -63 is 1 mod 64.
        // An even product has no such inverse.
        uint64_t inv = low;
        for (int i = 0; i < 6; ++i) inv *= 2 - low * inv;
        // Negates the inverse and keeps the low 62 bits.
        m_prime = (0 - inv) & ((uint64_t{1} << 62) - 1);
    }
};

TEST(ConversionJobs, RangesMatchTheSerialLoops) {
    // The fixed seed gives the same data on each run, so a failure can be repeated. Adding a draw
    // shifts the values that come after it.
    std::mt19937_64 rng(3);
    const std::vector<uint64_t> q = ntt_primes(kLogN, 40, kRows);
    // The serial calls below mostly take no length, so the counts given to the jobs have to match
    // the sizes passed here.
    SerialBackend backend(kN, kLogN, kFft, kLogFft);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    DoublePolynomial values(kN);
    for (int j = 0; j < kN; ++j) values.data()[j] = d(rng);
    Polynomial residues(kRows, kN, 0, 0, true), signed_words(kRows, kN, 0, 0, true);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) {
            // Reduced residues in [0, q) for the row's own prime, as the CRT conversions expect.
            residues.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
            // The shift leaves 44 bits, and subtracting 2^43 centres them, so the words cover
            // [-2^43, 2^43) and both signs are tested.
            signed_words.row(r)[j] = static_cast<int64_t>(rng() >> 20) - (int64_t{1} << 43);
        }
    // 2^40 * 1.25, which a long double holds exactly. Values up to 1e6 times this stay below
    // 1.4e18, well inside int64_t.
    const long double scale = 1099511627776.0L * 1.25L;
    const DecodingConstants c(q);
    const WideUInt half = WideUInt::divide(c.product, 2);

    // With 32 words, the chunks give one whole piece, four equal pieces of 8, and pieces of 3 with
    // a short last one of 2 (32 = 10 * 3 + 2).
    for (int chunk : {kN, kN / 4, 3}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        {
            // Both outputs start at zero and are compared in full, so a word written outside the
            // intended range shows up as a difference.
            Polynomial got(1, kN, 0, 0, true), want(1, kN, 0, 0, true);
            ApplyScaleJob job;
            job.inputs = {&signed_words}, job.output = &got, job.scale = 0.75L, job.coefficient_count = kN;
            run_in_order(job.make_tasks(chunk));
            backend.apply_scale(&signed_words, &want, 0.75L);
            expect_rows_equal(got, want, "apply scale");
        }
        {
            Polynomial got(1, kN, 0, 0, true), want(1, kN, 0, 0, true);
            CastDoubleToIntWithScaleJob job;
            // The input holds 32 doubles while the count is 16, the FFT size the serial backend
            // was built with.
            job.inputs = {&values}, job.output = &got, job.scale = scale, job.count = kFft;
            run_in_order(job.make_tasks(chunk));
            backend.cast_double_to_int_with_scale(&values, &want, scale);
            expect_rows_equal(got, want, "cast with scale");
        }
        {
            Polynomial got(kRows, kN, 0, 0, true), want(kRows, kN, 0, 0, true);
            DoubleToRNSWithScaleJob job;
            job.inputs = {&values}, job.output = &got, job.scale = scale, job.moduli = q.data();
            job.limb_count = kRows, job.count = kFft;
            run_in_order(job.make_tasks(chunk));
            backend.double_to_rns_with_scale(&values, &want, q.data(), kRows, scale);
            expect_rows_equal(got, want, "double to rns with scale");
        }
        {
            // One row more than there are primes: with an output offset of 1, row 0 must stay
            // zero. The direct kernel call gets the same shift by starting at row slot 1.
            Polynomial got(kRows + 1, kN, 0, 0, true), want(kRows + 1, kN, 0, 0, true);
            DoubleToRNSJob job;
            job.inputs = {&values}, job.output = &got, job.moduli = q.data();
            job.limb_count = kRows, job.count = kN, job.output_offset = 1;
            run_in_order(job.make_tasks(chunk));
            double_to_rns(values.data(), want.row_slot(1), reinterpret_cast<const int64_t*>(q.data()), kRows, 0, kN);
            expect_rows_equal(got, want, "double to rns");
        }
        {
            // The rows land one after another in a single value row, 16 from each, so 3 * 16 = 48
            // doubles are compared.
            DoublePolynomial got(kRows * kFft), want(kRows * kFft);
            CastInt64ToDoubleJob job;
            job.inputs = {&signed_words}, job.output = &got, job.limb_count = kRows, job.count = kFft;
            run_in_order(job.make_tasks(chunk));
            backend.cast_int64_to_double(&signed_words, &want, kRows);
            expect_doubles_equal(got, want, kRows * kFft, "cast int64 to double");
        }
        {
            DoublePolynomial got(kFft), want(kFft);
            RNSToDoubleJob job;
            // The moduli and CRT factors are handed over as bare pointers into q and c, which
            // outlive the run of the tasks.
            job.inputs = {&residues}, job.output = &got, job.moduli = q.data();
            job.modulus_product = c.product, job.half_product = half, job.crt_factors = c.factors.data();
            job.reduction_constant = c.m_prime, job.limb_count = kRows, job.count = kFft;
            TaskList tasks = job.make_tasks(chunk);
            job.modulus_product = WideUInt();  // the tasks hold their own copies
            run_in_order(tasks);
            backend.rns_to_double(&residues, &want, q.data(), c.product, half, c.factors, c.m_prime, kRows);
            expect_doubles_equal(got, want, kFft, "rns to double");
        }
        {
            // The rows' reduction folded into the pieces: words in (-q, 2q) come out as make_unsigned_reduce
            // leaves them, in the rows and in the values.
            Polynomial rows(kRows, kN, 0, 0, true), want_rows(kRows, kN, 0, 0, true);
            // The remainder lies in [0, 3q - 2], and taking off q - 1 moves it to [-(q - 1), 2q -
            // 1]. For q = 5 that is -4 to 9. The cast comes before the subtraction so that
            // negative words do not wrap as unsigned.
            for (int r = 0; r < kRows; ++r)
                for (int j = 0; j < kN; ++j)
                    rows.row(r)[j] = want_rows.row(r)[j] =
                        static_cast<int64_t>(rng() % (3 * q[r] - 1)) - static_cast<int64_t>(q[r] - 1);
            DoublePolynomial got(kFft), want(kFft);
            RNSToDoubleJob job;
            job.inputs = {&rows}, job.output = &got, job.moduli = q.data();
            job.modulus_product = c.product, job.half_product = half, job.crt_factors = c.factors.data();
            job.reduction_constant = c.m_prime, job.limb_count = kRows, job.count = kFft, job.reduce_rows = true;
            run_in_order(job.make_tasks(chunk));
            // The serial side needs two steps in this order, reducing in place and then
            // converting, where the job does both within its pieces.
            backend.make_unsigned_reduce(&want_rows, &want_rows, q.data(), kRows, kFft);
            backend.rns_to_double(&want_rows, &want, q.data(), c.product, half, c.factors, c.m_prime, kRows);
            // The job writes the reduced words back to its input rows. The whole rows are
            // compared, so the words beyond the first 16 must match the serial result as well.
            expect_rows_equal(rows, want_rows, "reduced rows");
            expect_doubles_equal(got, want, kFft, "reduced rns to double");
        }
        {
            // A leading power-of-two modulus 2^20, then the primes of rows 1 and 2.
            const std::vector<uint64_t> moduli = {uint64_t{1} << 20, q[1], q[2]};
            // The constants cover only the two odd primes. With 2^20 included the product would be
            // even and would have no inverse mod 2^62. The limb count of 3 below still includes
            // the power-of-two row.
            const DecodingConstants primes({q[1], q[2]});
            Polynomial rows(3, kN, 0, 0, true);
            for (int r = 0; r < 3; ++r)
                for (int j = 0; j < kN; ++j) rows.row(r)[j] = static_cast<int64_t>(rng() % moduli[r]);
            DoublePolynomial got(kFft), want(kFft);
            RNSToDoubleWithPowerOfTwoJob job;
            job.inputs = {&rows}, job.output = &got, job.moduli = moduli.data();
            job.modulus_product = primes.product, job.crt_factors = primes.factors.data();
            job.reduction_constant = primes.m_prime, job.limb_count = 3, job.count = kFft;
            run_in_order(job.make_tasks(chunk));
            backend.rns_to_double_with_power_of_two(&rows, &want, moduli.data(), primes.product, primes.factors,
                                                    primes.m_prime, 3);
            expect_doubles_equal(got, want, kFft, "rns to double with a power of two");
        }
        {
            // The chain reconstructions: only the routing of rows, offsets and constants is checked here.
            std::vector<uint64_t> m = {uint64_t{1} << 20}, qp, h, cc, e;
            // For each prime p this builds -p^-1 mod 2^62, with the same Newton steps as above,
            // and (p - 1) / 2. The last two tables are just random residues, which is enough
            // because both sides receive the same ones.
            for (uint64_t p : q) {
                uint64_t inv = p;
                for (int i = 0; i < 6; ++i) inv *= 2 - p * inv;
                qp.push_back((0 - inv) & ((uint64_t{1} << 62) - 1));
                h.push_back(p >> 1);
                cc.push_back(rng() % p);
                e.push_back(rng() % p);
            }
            // Four rows leave room for three input rows starting at offset 1. There are only three
            // primes, so row 3 takes its range from q[0] again.
            Polynomial in(4, kN, 0, 0, true);
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < kN; ++j) in.row(r)[j] = static_cast<int64_t>(rng() % q[r % kRows]);
            for (int chains = 1; chains <= 3; ++chains) {
                Polynomial got(4, kN, 0, 0, true), want(4, kN, 0, 0, true);
                // Declared outside the branches because the tasks run after the job that made them
                // is gone; they must not refer back to it.
                TaskList tasks;
                if (chains == 1) {
                    PowerOfTwoFrom1RNSChainJob job;
                    job.inputs = {&in}, job.output = &got, job.coefficient_count = kN;
                    job.input_offset = 1, job.output_offset = 2;
                    // The order of the tables is the order of the serial call's arguments: m, q,
                    // h. The longer chains take six, with qp after q and then cc and e at the end.
                    job.tables[0] = m.data(), job.tables[1] = q.data(), job.tables[2] = h.data();
                    tasks = job.make_tasks(chunk);
                    backend.power_of_two_from_1_rns_chain(&in, &want, m.data(), q.data(), h.data(), 1, 2);
                } else if (chains == 2) {
                    PowerOfTwoFrom2RNSChainsJob job;
                    job.inputs = {&in}, job.output = &got, job.coefficient_count = kN;
                    job.input_offset = 1, job.output_offset = 2;
                    const uint64_t* t[6] = {m.data(), q.data(), qp.data(), h.data(), cc.data(), e.data()};
                    std::copy(t, t + 6, job.tables);
                    tasks = job.make_tasks(chunk);
                    backend.power_of_two_from_2_rns_chains(&in, &want, m.data(), q.data(), qp.data(), h.data(),
                                                           cc.data(), e.data(), 1, 2);
                } else {
                    PowerOfTwoFrom3RNSChainsJob job;
                    job.inputs = {&in}, job.output = &got, job.coefficient_count = kN;
                    // Offset 3 is the last of the four rows, where the shorter chains write to row
                    // 2. Comparing all the rows catches output that lands in the wrong one.
                    job.input_offset = 1, job.output_offset = 3;
                    const uint64_t* t[6] = {m.data(), q.data(), qp.data(), h.data(), cc.data(), e.data()};
                    std::copy(t, t + 6, job.tables);
                    tasks = job.make_tasks(chunk);
                    backend.power_of_two_from_3_rns_chains(&in, &want, m.data(), q.data(), qp.data(), h.data(),
                                                           cc.data(), e.data(), 1, 3);
                }
                run_in_order(tasks);
                expect_rows_equal(got, want, "power of two from " + std::to_string(chains) + " chains");
            }
        }
    }
}

TEST(ConversionJobs, RoundingHalvesAwayFromZero) {
    DoublePolynomial in(8);
    // 2.5 and -2.5 tell this rounding from the others: half to even would give 2 and -2, and
    // floor(x + 0.5) would give -2 for the second. 1e15 + 0.5 is exact in a double, so it checks
    // that large halves also round up.
    const double values[8] = {2.5, -2.5, 0.49, -0.51, 1e15 + 0.5, -7.0, 3.5, -0.0};
    const int64_t want[8] = {3, -3, 0, -1, 1000000000000001, -7, 4, 0};
    std::copy(values, values + 8, in.data());
    Polynomial out(2, 4, 0, 0, true);
    RoundJob job;
    job.inputs = {&in}, job.output = &out, job.limb_count = 2, job.count = 4;
    for (int chunk : {4, 3}) {
        run_in_order(job.make_tasks(chunk));
        // The eight values lie in one input row and spread over two output rows of 4, so value 6
        // is found in row 1, word 2.
        for (int k = 0; k < 8; ++k) EXPECT_EQ(out.row(k / 4)[k % 4], want[k]) << k;
    }
}

TEST(ConversionJobs, RangePieces) {
    Polynomial p(2, 10, 0, 0, true), o(2, 10, 0, 0, true);
    ApplyScaleJob job;
    job.inputs = {&p}, job.output = &o, job.coefficient_count = 10;
    // The tasks are only inspected, not run. Ten words in chunks of 4 make three half-open ranges,
    // the last one holding 2 words.
    const TaskList tasks = job.make_tasks(4);
    ASSERT_EQ(tasks.size(), 3u);
    const int want[3][2] = {{0, 4}, {4, 8}, {8, 10}};
    for (int t = 0; t < 3; ++t) {
        const auto* task = dynamic_cast<const ApplyScaleTask*>(tasks[t].get());
        EXPECT_EQ(task->start, want[t][0]);
        EXPECT_EQ(task->end, want[t][1]);
        // The addresses name the start of the row, not of the piece: the third task also reports
        // word 0, and only its start of 8 says where it begins.
        EXPECT_EQ(task->input_addresses()[0], p.row(0));
        EXPECT_EQ(task->output_address(), o.row(0));
    }
}

}  // namespace
}  // namespace ostrel::fhe
