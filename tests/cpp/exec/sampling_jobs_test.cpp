// link: ostrel_exec
// The stream split of the sampling jobs: stream s takes its state 16 s words in and writes from element 4 s;
// together the streams write every position below the draw's count exactly once, with the values of a
// single-stream draw of the same keystream blocks, and nothing past the count (rows need not be padded).
#include "ostrel/exec/sampling_jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/exec/random_sampler.h"
#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

constexpr std::array<uint32_t, 8> kKey = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 2> kNonce = {9, 10};
constexpr int64_t kGuard = 0x5a5a5a5a5a5a5a5a;

using testing::run_in_order;

TEST(SamplingJobs, StreamSplitShapes) {
    struct Case {
        int64_t n;
        int streams;
    };
    for (const Case c : {Case{10, 2}, Case{4096, 4}, Case{6, 4}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " S " + std::to_string(c.streams));
        RandomSampler sampler(c.streams, 0, kKey, kNonce);
        Polynomial row(1, 4096, 0, 0, true);
        auto job = make_uniform_job(sampler, &row, 1000, 0, c.n);
        const TaskList tasks = job->make_tasks(1);  // the chunk plays no part
        ASSERT_EQ(tasks.size(), static_cast<size_t>(c.streams));
        for (int s = 0; s < c.streams; ++s) {
            const auto* task = dynamic_cast<const UniformDistributionTask*>(tasks[s].get());
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(task->inputs[0], job->states.data() + 16 * s);
            EXPECT_EQ(task->output_address(), row.row(0) + 4 * s);
            EXPECT_EQ(task->count, c.n - 4 * s);  // positions from the stream's first one
            EXPECT_EQ(task->stream_count, c.streams);
        }
    }
}

TEST(SamplingJobs, StreamsWriteExactlyTheDrawWithSingleStreamValues) {
    for (const int64_t n : {int64_t{6}, int64_t{10}, int64_t{37}, int64_t{64}}) {
        for (const int streams : {1, 2, 4, 5}) {
            SCOPED_TRACE("n " + std::to_string(n) + " S " + std::to_string(streams));
            RandomSampler single(1, 0, kKey, kNonce);
            std::vector<int64_t> want(static_cast<size_t>(n));
            single.sample_uniform(want.data(), 12289, -5, n);

            RandomSampler sampler(streams, 0, kKey, kNonce);
            Polynomial row(2, 80, 0, 0, true);
            std::fill_n(row.row(1), 80, kGuard);
            auto job = make_uniform_job(sampler, &row, 12289, -5, n, 1);
            EXPECT_EQ(sampler.next_block(), static_cast<uint64_t>((n + 3) / 4));
            run_in_order(job->make_tasks(80));
            for (int64_t j = 0; j < n; ++j) ASSERT_EQ(row.row(1)[j], want[j]) << "position " << j;
            for (int64_t j = n; j < 80; ++j) ASSERT_EQ(row.row(1)[j], kGuard) << "guard " << j;
        }
    }
}

TEST(SamplingJobs, GaussianJobMatchesTheSamplerDraw) {
    RandomSampler reference(3, 0, kKey, kNonce);
    const auto want = reference.sample_gaussian(22);
    RandomSampler sampler(3, 0, kKey, kNonce);
    Polynomial row(1, 32, 0, 0, true);
    std::fill_n(row.row(0), 32, kGuard);
    auto job = make_discrete_gaussian_job(sampler, &row, 22);
    run_in_order(job->make_tasks(32));
    for (int j = 0; j < 22; ++j) ASSERT_EQ(row.row(0)[j], want[j]) << j;
    for (int j = 22; j < 32; ++j) ASSERT_EQ(row.row(0)[j], kGuard) << j;
    // A later draw starts past the claimed blocks.
    EXPECT_EQ(sampler.next_block(), reference.next_block());
}

}  // namespace
}  // namespace ostrel::fhe
