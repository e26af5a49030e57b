/*
 * Turns random draws into jobs whose tasks run the ChaCha20 stream kernels on the host. A factory
 * claims the draw's keystream blocks when it is called, so the values depend on the order in which
 * jobs are created, not on the order in which they run. It then fills in the distribution's
 * parameters, which make_tasks later copies into each task. The RandomSampler factories at the end
 * are thin forms of the free functions.
 */
#include "ostrel/exec/sampling_jobs.h"

#include "ostrel/exec/random_sampler.h"
#include "ostrel/kernels/chacha20.h"

namespace ostrel::fhe {

// inputs[0] is the ChaCha20 state this task draws from, and stream_count is the step between its
// blocks, as in the sampler's own draws.
bool UniformDistributionTask::run() {
    sample_uniform_stream(inputs[0], output, bound, offset, count, stream_count);
    return true;
}

bool DiscreteGaussianTask::run() {
    sample_gaussian_stream(inputs[0], output, thresholds, entries, depth, count, stream_count);
    return true;
}

TaskList UniformDistributionJob::make_tasks(int) const {
    // output_offset selects the row of the polynomial to fill, while offset is added to the
    // values; the two are unrelated.
    return split<UniformDistributionTask>(output->row(static_cast<size_t>(output_offset)),
                                          [this](UniformDistributionTask& t) {
                                              t.bound = bound;
                                              t.offset = offset;
                                          });
}

TaskList DiscreteGaussianJob::make_tasks(int) const {
    // Gaussian draws go to row 0, as this job takes no row from its factory.
    return split<DiscreteGaussianTask>(output->row(0), [this](DiscreteGaussianTask& t) {
        t.thresholds = thresholds;
        t.entries = entries;
        t.depth = depth;
    });
}

std::unique_ptr<UniformDistributionJob> make_uniform_job(RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out,
                                                         uint64_t bound, int64_t offset, int64_t count,
                                                         int32_t output_offset) {
    auto job = make_claimed_job<UniformDistributionJob>(sampler, out, count);
    job->bound = bound;
    job->offset = offset;
    job->output_offset = output_offset;
    return job;
}

std::unique_ptr<DiscreteGaussianJob> make_discrete_gaussian_job(RandomSampler& sampler,
                                                                PolynomialBaseInterface<int64_t>* out, int64_t count) {
    auto job = make_claimed_job<DiscreteGaussianJob>(sampler, out, count);
    const GaussianTable& table = sampler.gaussian_table();
    // Points into the sampler's own table, so the sampler must outlive the job and its tasks.
    job->thresholds = table.thresholds.data();
    job->entries = table.entries;
    job->depth = table.depth;
    return job;
}

std::unique_ptr<UniformDistribution4DJob> RandomSampler::make_uniform_4d_job(PolynomialBaseInterface<int64_t>* out,
                                                                             uint64_t bound, int64_t offset,
                                                                             int64_t count, int32_t row) {
    return make_uniform_job(*this, out, bound, offset, count, row);
}

// Here row comes before offset, the reverse of the longer overload; both are integers, so swapped
// arguments still compile.
std::unique_ptr<UniformDistribution4DJob> RandomSampler::make_uniform_4d_job(PolynomialBaseInterface<int64_t>* out,
                                                                             uint64_t bound, int32_t row,
                                                                             int64_t offset) {
    return make_uniform_job(*this, out, bound, offset, default_count_, row);
}

std::unique_ptr<DiscreteGaussian4DJob> RandomSampler::make_discrete_gaussian_4d_job(
    PolynomialBaseInterface<int64_t>* out, int64_t count) {
    auto job = make_discrete_gaussian_job(*this, out, count);
    // Read at creation: a job made before to_device keeps a null pointer even if the sampler moves
    // to a device later.
    job->device_thresholds = device_table_;
    return job;
}

std::unique_ptr<DiscreteGaussian4DJob> RandomSampler::make_discrete_gaussian_4d_job(
    PolynomialBaseInterface<int64_t>* out) {
    return make_discrete_gaussian_4d_job(out, default_count_);
}

}  // namespace ostrel::fhe
