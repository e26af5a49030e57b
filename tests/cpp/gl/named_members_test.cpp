// link: ostrel_gl
// The GL engine's named sampling members are forms of the exec/ sampling rows: the 4D job names are the
// sampling jobs, the sampler's 4D factories and the scheduler's depth-width makers draw the words of the
// makers they forward to (the same keystream blocks, the same rows), and a queue of QueuedJob entries runs
// on the device what the host tasks write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda/device_arena.h"
#include "exec/exec_test_support.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/exec/device_queue.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/gl/job_scheduler_4d.h"
#include "ostrel/gl/polynomial_4d.h"
#include "ostrel/gl/sampling_jobs_4d.h"

namespace ostrel::fhe {
namespace {

// Checks that the 4D sampling names add no behaviour of their own. After the aliases are settled
// at compile time, each test gives two samplers the same key, nonce and shape, sends one through
// the 4D form and the other through the maker it stands for, and compares both the words written
// and the next keystream block. The last test does the same across devices, with queued jobs
// filling an arena and host tasks filling a polynomial. Since every draw advances its sampler,
// both sides must make the same calls in the same order.
static_assert(std::is_same_v<UniformDistribution4DJob, UniformDistributionJob>);
static_assert(std::is_same_v<DiscreteGaussian4DJob, DiscreteGaussianJob>);
static_assert(std::is_same_v<QueuedJob, QueuedDeviceJob>);

// Two samplers built from this key and nonce with equal stream count and size start on the same
// keystream, so a difference in output comes from the calls made on them.
constexpr std::array<uint32_t, 8> kKey{8, 7, 6, 5, 4, 3, 2, 1};
constexpr std::array<uint8_t, 2> kNonce{3, 4};
constexpr int kRows = 3;

using testing::run_in_order;

// Width 8, height 4, depth length 5: a limb of 160 words, a height-tiled row of 40; every word -1.
std::unique_ptr<Polynomial4D> poly() {
    // The -1 filler makes the buffers equal beforehand and shows which words a job left alone.
    auto p = std::make_unique<Polynomial4D>(kRows, 0, 0, 8, 4, 5);
    for (int r = 0; r < kRows; ++r) std::fill_n(p->row(r), 160, -1);
    return p;
}

// Joins the first words of each row into one vector, so a single comparison covers all rows. The
// count may not exceed the 160 words a row holds.
std::vector<int64_t> rows_of(const Polynomial4D& p, int64_t words) {
    std::vector<int64_t> all;
    for (int r = 0; r < kRows; ++r) all.insert(all.end(), p.row(r), p.row(r) + words);
    return all;
}

// A form and the maker it forwards to, each given a sampler of the same keystream.
struct SamplerCase {
    std::string name;
    std::function<std::unique_ptr<Job>(RandomSampler&, Polynomial4D*)> form;
    std::function<std::unique_ptr<Job>(RandomSampler&, Polynomial4D*)> row;
};

std::vector<SamplerCase> sampler_cases() {
    // A constexpr local passed by value can be used in the lambdas below without being captured.
    constexpr uint64_t kBound = 12289;
    return {
        {"make_uniform_4d_job, count given",
         [](RandomSampler& s, Polynomial4D* p) { return s.make_uniform_4d_job(p, kBound, -3, 50, 2); },
         [](RandomSampler& s, Polynomial4D* p) { return make_uniform_job(s, p, kBound, -3, 50, 2); }},
        {"make_uniform_4d_job, the default count",
         [](RandomSampler& s, Polynomial4D* p) { return s.make_uniform_4d_job(p, kBound, 1, int64_t{7}); },
         [](RandomSampler& s, Polynomial4D* p) { return make_uniform_job(s, p, kBound, 7, s.default_count(), 1); }},
        {"make_discrete_gaussian_4d_job, count given",
         [](RandomSampler& s, Polynomial4D* p) { return s.make_discrete_gaussian_4d_job(p, 37); },
         [](RandomSampler& s, Polynomial4D* p) { return make_discrete_gaussian_job(s, p, 37); }},
        {"make_discrete_gaussian_4d_job, the default count",
         [](RandomSampler& s, Polynomial4D* p) { return s.make_discrete_gaussian_4d_job(p); },
         [](RandomSampler& s, Polynomial4D* p) { return make_discrete_gaussian_job(s, p, s.default_count()); }},
    };
}

TEST(NamedSamplingMembers, SamplerFactoriesDrawTheirRowsWords) {
    for (const SamplerCase& c : sampler_cases()) {
        for (const int streams : {1, 3}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(streams) + " streams");
            RandomSampler form_sampler(streams, 150, kKey, kNonce);
            RandomSampler row_sampler(streams, 150, kKey, kNonce);
            // The temporary polynomial lives until the end of the statement, long enough for the
            // write, and its words are discarded. Only the advance of the sampler matters, and the
            // row sampler has to make the identical call.
            form_sampler.sample_uniform(poly()->row(0), 5, 0, 9);  // not at the keystream's start
            row_sampler.sample_uniform(poly()->row(0), 5, 0, 9);
            auto form_out = poly();
            auto row_out = poly();
            // The job is a temporary too, so its tasks are made and run within one expression
            // while it still exists.
            run_in_order(c.form(form_sampler, form_out.get())->make_tasks(160));
            run_in_order(c.row(row_sampler, row_out.get())->make_tasks(160));
            // All 160 words are compared, including those past the requested count, so a form that
            // wrote too far would also be caught.
            EXPECT_EQ(rows_of(*form_out, 160), rows_of(*row_out, 160));
            // Equal words alone would not reveal an extra block consumed; a differing position
            // would make later draws diverge.
            EXPECT_EQ(form_sampler.next_block(), row_sampler.next_block());
        }
    }
}

TEST(NamedSamplingMembers, DepthWidthMakersStageTheDrawsOfTheirCount) {
    // One bound for each row. The depth-width maker receives the whole array and picks the entry
    // itself.
    const uint64_t q[kRows] = {97, 193, 12289};
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler4D form(threads, 3, 2, 2);
        JobScheduler4D row(threads, 3, 2, 2);
        // Width 8 times depth length 5, which has to agree with the shape that poly() builds.
        ASSERT_EQ(form.depth_width(), 40);
        RandomSampler form_sampler(threads, form.chunk(), kKey, kNonce);
        RandomSampler row_sampler(threads, row.chunk(), kKey, kNonce);
        auto form_out = poly();
        auto row_out = poly();
        // Index 2 selects q[2] = 12289 and is also passed on as the last argument, as the matching
        // add_uniform call below spells out.
        form.add_uniform_depth_width(form_out.get(), form_sampler, q, 2, -4);
        form.add_uniform_depth_width(form_out.get(), form_sampler, q, 1, 0);
        form.add_discrete_gaussian_depth_width(form_out.get(), form_sampler);
        // The expanded calls keep the order of the forms above, because all three draw from the
        // same sampler.
        row.add_uniform(row_out.get(), row_sampler, q[2], -4, row.depth_width(), 2);
        row.add_uniform(row_out.get(), row_sampler, q[1], 0, row.depth_width(), 1);
        row.add_discrete_gaussian(row_out.get(), row_sampler, row.depth_width());
        EXPECT_EQ(form.stages().size(), row.stages().size());
        // The adds only stage work, so the stage counts are compared first and the rows are read
        // after both runs.
        form.run();
        row.run();
        EXPECT_EQ(rows_of(*form_out, form.chunk()), rows_of(*row_out, row.chunk()));
        // Only depth_width words of each row are drawn.
        EXPECT_EQ(form_out->row(1)[form.depth_width()], -1);
        EXPECT_EQ(form_sampler.next_block(), row_sampler.next_block());
    }
}

// Device rows of an arena as the sampling jobs' output.
class DeviceRows final : public PolynomialBaseInterface<int64_t> {
public:
    explicit DeviceRows(int64_t** table) : table_(table) {}
    int64_t* data() const override { return reinterpret_cast<int64_t*>(table_); }
    Polynomial* base() override { return nullptr; }
    DataFlags flags() const override { return 0; }
    uint16_t moduli_id() const override { return 0; }
    uint8_t row_count() const override { return 0; }
    uint32_t coeff_count() const override { return 0; }
    int64_t* row(size_t) const override { return nullptr; }
    int64_t* const* row_slot(size_t) const override { return nullptr; }
    // Gives the address of the table entry, computed without reading it.
    int64_t* const* device_row_slot(size_t i) const override { return table_ + i; }

private:
    int64_t** table_;
};

TEST(NamedSamplingMembers, QueuedJobsRunTheHostTasksWords) {
    set_cuda_device(0);
    auto device = std::make_shared<CudaDevice>(0);
    DeviceArena arena(*device);
    int64_t** table = arena.rows(Rows(kRows, std::vector<int64_t>(64, -1)));
    DeviceRows device_out(table);
    RandomSampler device_sampler(4, 64, kKey, kNonce);
    // The sampler is moved to the device before any job is made from it; the host sampler with the
    // same key stays behind as the reference.
    device_sampler.to_device(device);
    RandomSampler host_sampler(4, 64, kKey, kNonce);

    std::vector<QueuedJob> queue;
    // The job is given a pointer to device_out, which therefore has to stay alive until the queue
    // has run. The 4 equals the sampler's stream count.
    queue.push_back(QueuedJob{device_sampler.make_uniform_4d_job(&device_out, 97, 5, 48, 1), device, 4});
    queue.push_back(QueuedJob{device_sampler.make_discrete_gaussian_4d_job(&device_out), device, 4});
    run_queued_jobs(queue, 1);
    // Running the queue also consumes its entries.
    EXPECT_TRUE(queue.empty());

    Polynomial host_out(kRows, 64, 0, 0, true);
    for (int r = 0; r < kRows; ++r) std::fill_n(host_out.row(r), 64, -1);
    // Same arguments and same order as the queued jobs: the uniform draw first, then the Gaussian
    // one from where the keystream was left.
    run_in_order(host_sampler.make_uniform_4d_job(&host_out, 97, 5, 48, 1)->make_tasks(64));
    run_in_order(host_sampler.make_discrete_gaussian_4d_job(&host_out)->make_tasks(64));
    // Copies the device rows back so they can be compared with the host rows word by word.
    const Rows words = arena.download(table);
    for (int r = 0; r < kRows; ++r)
        EXPECT_TRUE(std::equal(words[r].begin(), words[r].end(), host_out.row(r))) << "row " << r;
}

}  // namespace
}  // namespace ostrel::fhe
