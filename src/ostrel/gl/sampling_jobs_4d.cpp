/*
 * Builds a height-tiled uniform draw without running it: make_claimed_job ties the job to its
 * sampler claim and output, then the remaining draw parameters are filled in.
 */
#include "ostrel/gl/sampling_jobs_4d.h"

namespace ostrel::fhe {

std::unique_ptr<UniformDistributionTiledByHeightJob> make_uniform_tiled_by_height_job(
    RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out, uint64_t bound, int64_t offset, int64_t count,
    int32_t shift, int32_t row) {
    auto job = make_claimed_job<UniformDistributionTiledByHeightJob>(sampler, out, count);
    job->bound = bound;
    job->offset = offset;
    job->shift = shift;
    job->row = row;
    return job;
}

}  // namespace ostrel::fhe
