// link: ostrel_exec
// The encoding jobs cut into tasks (the FFT through its stage plan) give exactly the values of one kernel
// call over the whole vector, for the scheduler's chunk and smaller ones.
#include "ostrel/exec/encoding_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>

#include "ostrel/data/double_polynomial.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/ntt.h"
#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

// Checks each job by computing the wanted values with a direct kernel call, then filling a job
// with the same pointers and counts, cutting it into tasks, running them and comparing. Vector
// steps get their tasks from make_tasks; the FFT gets them from a stage plan whose stages must run
// in plan order. PieceShapes looks only at the tasks' counts and offsets and runs none of them,
// and the last test goes through a JobScheduler with one and three threads instead of running
// tasks on the test's own thread.
constexpr int kLogM = 6;
constexpr int kM = 1 << kLogM;  // FFT length: 2 x slot count

using testing::run_in_order;

// Compares bytes, not numbers, so even 0.0 against -0.0 fails: a cut job must do the same
// arithmetic, not merely come close. The size check comes first because memcmp reads got.size()
// elements from both vectors.
template <class T>
void expect_bits_equal(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(T) * got.size()), 0) << what;
}

// gtest builds a new fixture for each test, and the fixed seed gives each one the same data, so a
// failure repeats.
class EncodingJobsTest : public ::testing::Test {
protected:
    EncodingJobsTest() {
        std::uniform_real_distribution<double> d(-1, 1);
        for (int i = 0; i < kM; ++i) {
            values.emplace_back(d(rng), d(rng));
            // Random numbers serve as twiddles because both sides of a comparison read the same
            // table; nothing here checks that the result is a true Fourier transform.
            table.emplace_back(d(rng), d(rng));
        }
        // A slot permutation of the n = M / 2 slots onto the first half of the positions, and its reverse map.
        slot_to_position.resize(kM / 2);
        std::iota(slot_to_position.begin(), slot_to_position.end(), 0);
        std::shuffle(slot_to_position.begin(), slot_to_position.end(), rng);
        // Shuffled on its own over all kM entries, so its values run from 0 to 63, while
        // slot_to_position holds 0 to 31. No test applies one table after the other.
        position_to_slot.resize(kM);
        std::iota(position_to_slot.begin(), position_to_slot.end(), 0);
        std::shuffle(position_to_slot.begin(), position_to_slot.end(), rng);
    }
    std::mt19937_64 rng{5};
    std::vector<Complex> values, table;
    std::vector<uint64_t> slot_to_position, position_to_slot;
};

TEST_F(EncodingJobsTest, FFTThroughItsPlansEqualsTheWholeTransform) {
    std::vector<Complex> want(kM);
    complex_fft(values.data(), want.data(), table.data(), kM);
    // Covers a transform that fits one chunk (64), one cut in quarters (16) and the smallest
    // pieces, of 2.
    for (int fft_chunk : {kM, kM / 4, 2}) {
        SCOPED_TRACE("fft_chunk " + std::to_string(fft_chunk));
        std::vector<Complex> got(kM);
        FFTJob job;
        job.inputs = {values.data()}, job.output = got.data(), job.twiddles = table.data();
        job.count = kM, job.log_count = kLogM;
        // An FFT job yields no tasks by itself: a cut needs a range of levels, which only the plan
        // supplies.
        EXPECT_TRUE(job.make_tasks(fft_chunk).empty());
        const auto plan = plan_fft_stages(fft_chunk, kLogM);
        size_t tasks = 0;
        for (const FFTStage& e : plan) {
            const TaskList list = split_fft_tasks(job, fft_chunk, e.from_level, e.to_level);
            // Counted over all stages, so the check below does not depend on how the plan groups
            // the six levels.
            tasks += list.size();
            run_in_order(list);
        }
        if (fft_chunk == kM) {
            EXPECT_EQ(tasks, static_cast<size_t>(kLogM));  // one unit task per level
        }
        expect_bits_equal(got, want, "fft");
    }
}

TEST_F(EncodingJobsTest, VectorStepsEqualOneKernelCall) {
    // 3 does not divide 64, so it also covers a short last piece: 21 pieces of 3 and one of 1.
    for (int chunk : {kM, kM / 4, 3}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        {
            std::vector<Complex> got = values, want = values;
            bit_reversal_permute(want.data(), kM);
            BitReversalPermuteJob job;
            job.output = got.data(), job.count = kM;
            const TaskList tasks = job.make_tasks(chunk);
            // Without the ranged flag the permutation stays one task, however small the chunk.
            ASSERT_EQ(tasks.size(), 1u);
            // The job reorders its output in place, so it has no separate input to report.
            EXPECT_TRUE(job.input_addresses().empty());
            run_in_order(tasks);
            expect_bits_equal(got, want, "bit reversal");
            // Ranged: a piece per chunk, run in reverse order, gives the same reordering.
            got = values;
            job.ranged = true;
            TaskList pieces = job.make_tasks(chunk);
            EXPECT_EQ(pieces.size(), static_cast<size_t>((kM + chunk - 1) / chunk));
            // A pair of positions may lie in two pieces: with chunk 16, index 1 swaps with 32, in
            // the first and third. Just one of them may do the swap, since a second would undo it;
            // the reversed order shows that the pieces do not rely on each other's order.
            std::reverse(pieces.begin(), pieces.end());
            run_in_order(pieces);
            expect_bits_equal(got, want, "ranged bit reversal");
        }
        {
            std::vector<Complex> got(kM), want(kM);
            normalize(values.data(), want.data(), kM);
            NormalizeJob job;
            // The job sees each Complex as two neighbouring doubles, but its count stays kM, as in
            // the kernel call.
            job.inputs = {reinterpret_cast<double*>(values.data())};
            job.output = reinterpret_cast<double*>(got.data()), job.count = kM;
            run_in_order(job.make_tasks(chunk));
            expect_bits_equal(got, want, "normalize");
        }
        {
            std::vector<double> got(kM), want(kM);
            apply_twister(values.data(), want.data(), kM, 0, 0.0123);
            ApplyTwisterJob job;
            job.inputs = {reinterpret_cast<double*>(values.data())}, job.output = got.data();
            // The angle depends on the position in the whole vector, so with chunk 3 the second
            // piece must go on from index 3, not start again at 0.
            job.count = kM, job.angle_step = 0.0123;
            run_in_order(job.make_tasks(chunk));
            expect_bits_equal(got, want, "twister");
        }
        {
            // The output needs 2 * kM doubles to hold kM complex values.
            DoublePolynomial in(kM), out(2 * kM);
            for (int i = 0; i < kM; ++i) in.data()[i] = values[i].real();
            std::vector<Complex> want(kM);
            apply_skewer(in.data(), want.data(), kM, 0, -0.0123);
            ApplySkewerJob job;
            job.inputs = {&in}, job.output = &out, job.count = kM, job.angle_step = -0.0123;
            run_in_order(job.make_tasks(chunk));
            std::vector<Complex> got(reinterpret_cast<Complex*>(out.data()),
                                     reinterpret_cast<Complex*>(out.data()) + kM);
            expect_bits_equal(got, want, "skewer");
        }
        {
            DoublePolynomial in(kM / 2), out(2 * kM);
            ComplexDoublePolynomial complex_in(kM / 2);
            for (int i = 0; i < kM / 2; ++i) in.data()[i] = values[i].real(), complex_in.data()[i] = values[i];
            std::vector<Complex> want(kM), want_complex(kM);
            pre_permute(in.data(), want.data(), slot_to_position.data(), 2 * kM, 0, kM / 2);
            pre_permute_complex(complex_in.data(), want_complex.data(), slot_to_position.data(), 2 * kM, 0, kM / 2);
            PrePermuteJob job;
            job.inputs = {&in}, job.output = &out, job.index_table = slot_to_position.data();
            job.count = kM / 2, job.output_length = 2 * kM;
            run_in_order(job.make_tasks(chunk));
            const auto* o = reinterpret_cast<const Complex*>(out.data());
            // All 64 positions are compared, although the table names only 0 to 31, so the other
            // half must match the kernel too. The copy is taken before the complex job below
            // writes to the same output.
            expect_bits_equal(std::vector<Complex>(o, o + kM), want, "pre-permute");
            PrePermuteComplexJob complex_job;
            complex_job.inputs = {&complex_in}, complex_job.output = &out;
            complex_job.index_table = slot_to_position.data(), complex_job.count = kM / 2;
            complex_job.output_length = 2 * kM;
            run_in_order(complex_job.make_tasks(chunk));
            expect_bits_equal(std::vector<Complex>(o, o + kM), want_complex, "pre-permute complex");
        }
        {
            std::vector<double> got(kM), want(kM);
            std::vector<Complex> got_complex(kM), want_complex(kM);
            permute_after_ifft_to_double(values.data(), want.data(), position_to_slot.data(), kM / 2, 0, kM, 0.5);
            permute_after_ifft_to_complex_double(values.data(), want_complex.data(), position_to_slot.data(), kM / 2, 0,
                                                 kM, 0.5);
            PermuteAfterIfftToDoubleJob job;
            job.inputs = {reinterpret_cast<double*>(values.data())}, job.output = got.data();
            // The kernel call takes the half length 32 as its own argument; the job is given only
            // count 64, so its tasks must work the half out.
            job.index_table = position_to_slot.data(), job.count = kM, job.factor = 0.5;
            run_in_order(job.make_tasks(chunk));
            expect_bits_equal(got, want, "permute after ifft");
            PermuteAfterIfftToComplexDoubleJob complex_job;
            complex_job.inputs = {reinterpret_cast<double*>(values.data())}, complex_job.output = got_complex.data();
            complex_job.index_table = position_to_slot.data(), complex_job.count = kM, complex_job.factor = 0.5;
            run_in_order(complex_job.make_tasks(chunk));
            expect_bits_equal(got_complex, want_complex, "permute after ifft to complex");
        }
    }
}

TEST(EncodingJobs, PieceShapes) {
    std::vector<double> in(20), out(20);
    ApplyTwisterJob twister;
    twister.inputs = {in.data()}, twister.output = out.data(), twister.count = 10;
    const TaskList tasks = twister.make_tasks(4);
    ASSERT_EQ(tasks.size(), 3u);
    // Pairs of count and start: 10 values in chunks of 4 give 4 from 0, 4 from 4 and the last 2
    // from 8.
    const int want[3][2] = {{4, 0}, {4, 4}, {2, 8}};
    for (int t = 0; t < 3; ++t) {
        const auto* task = dynamic_cast<const ApplyTwisterTask*>(tasks[t].get());
        EXPECT_EQ(task->count, want[t][0]);
        EXPECT_EQ(task->start, want[t][1]);
        // Each piece keeps the pointer to the array's beginning and carries its offset in start;
        // moving the pointer as well would apply the offset twice.
        EXPECT_EQ(task->output_address(), out.data());
    }
    // Normalisation stays whole: with count 8 and chunk 8 (or less) one task divides all 8 values by 8.
    NormalizeJob normalize_job;
    normalize_job.inputs = {in.data()}, normalize_job.output = out.data(), normalize_job.count = 8;
    for (int chunk : {8, 3}) {
        // The kernel gets no length but its count, so a piece of 3 would divide by 3 instead of 8.
        const TaskList one = normalize_job.make_tasks(chunk);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(dynamic_cast<const NormalizeTask*>(one[0].get())->count, 8);
    }
    // Bit reversal: exactly one task for counts 0 and 1 as well.
    Complex c[1];
    BitReversalPermuteJob reversal;
    reversal.output = c;
    for (int32_t n : {0, 1}) {
        // Count 0 is the edge case: rounding up as for ranged pieces, (0 + 1 - 1) / 1, would give
        // no task at all.
        reversal.count = n;
        EXPECT_EQ(reversal.make_tasks(1).size(), 1u);
    }
}

// Through the scheduler's maker: two transforms of one FFT stage equal the serial loop's.
TEST_F(EncodingJobsTest, FFTMakerEqualsTheSerialLoop) {
    SerialBackend backend(2 * kM, kLogM + 1, kM, kLogM);
    DoublePolynomial in(2 * kM), want(2 * kM), got(2 * kM), got2(2 * kM), want2(2 * kM);
    std::copy_n(reinterpret_cast<const double*>(values.data()), 2 * kM, in.data());
    backend.fft(&in, &want, table.data());
    backend.inverse_fft(&in, &want2, values.data());
    for (int threads : {1, 3}) {
        // The last argument is one below the log of the FFT length: 5 here, for a transform of 2^6
        // = 64 values.
        JobScheduler scheduler(threads, kLogM + 1, kLogM - 1);
        scheduler.add_fft(&in, &got, table.data());
        scheduler.add_inverse_fft(&in, &got2, values.data());
        // Both transforms only read in and write to different outputs, so neither has to wait for
        // the other.
        ASSERT_EQ(scheduler.stages().size(), 1u);
        scheduler.run();
        for (int j = 0; j < 2 * kM; ++j) {
            ASSERT_EQ(got.data()[j], want.data()[j]) << j;
            ASSERT_EQ(got2.data()[j], want2.data()[j]) << j;
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
