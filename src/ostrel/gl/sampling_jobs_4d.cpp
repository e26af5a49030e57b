#include "ostrel/gl/sampling_jobs_4d.h"

namespace ostrel::fhe {

TaskList UniformDistribution4DJob::make_tasks(int) const {
    return split<UniformDistributionTask>(output->row(static_cast<size_t>(row)), [this](UniformDistributionTask& t) {
        t.bound = bound;
        t.offset = offset;
    });
}

TaskList DiscreteGaussian4DJob::make_tasks(int) const {
    return split<DiscreteGaussianTask>(output->row(0), [this](DiscreteGaussianTask& t) {
        t.thresholds = thresholds;
        t.entries = entries;
        t.depth = depth;
    });
}

namespace {

template <class J>
std::unique_ptr<J> claimed_job(RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out, int64_t count) {
    auto job = std::make_unique<J>();
    job->states = sampler.claim_states(count);
    job->inputs = {job->states.data()};
    job->output = out;
    job->count = count;
    job->stream_count = sampler.stream_count();
    return job;
}

}  // namespace

std::unique_ptr<UniformDistribution4DJob> make_uniform_4d_job(RandomSampler& sampler,
                                                              PolynomialBaseInterface<int64_t>* out, uint64_t bound,
                                                              int64_t offset, int64_t count, int32_t row) {
    auto job = claimed_job<UniformDistribution4DJob>(sampler, out, count);
    job->bound = bound;
    job->offset = offset;
    job->row = row;
    return job;
}

std::unique_ptr<UniformDistributionTiledByHeightJob> make_uniform_tiled_by_height_job(
    RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out, uint64_t bound, int64_t offset, int64_t count,
    int32_t shift, int32_t row) {
    auto job = claimed_job<UniformDistributionTiledByHeightJob>(sampler, out, count);
    job->bound = bound;
    job->offset = offset;
    job->shift = shift;
    job->row = row;
    return job;
}

std::unique_ptr<DiscreteGaussian4DJob> make_discrete_gaussian_4d_job(RandomSampler& sampler,
                                                                     PolynomialBaseInterface<int64_t>* out,
                                                                     int64_t count) {
    auto job = claimed_job<DiscreteGaussian4DJob>(sampler, out, count);
    const GaussianTable& table = sampler.gaussian_table();
    job->thresholds = table.thresholds.data();
    job->entries = table.entries;
    job->depth = table.depth;
    return job;
}

}  // namespace ostrel::fhe
