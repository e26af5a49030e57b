// The GL engine's height-tiled draw; its other draws are the sampling jobs of exec/, which fill a
// Polynomial4D's rows as any others (UniformDistribution4DJob and DiscreteGaussian4DJob name them). Like
// them it holds the sampler states claimed for its draw when it was made, so a job queued now and run later
// gives the values of the keystream blocks it claimed.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/gl/polynomial_4d.h"

namespace ostrel::fhe {

// count uniform values in [offset, offset + bound - 1] into row `row` of the output, value v written
// 2^shift times from position v x 2^shift on: a draw shared by every height position of a limb.
// Device only (no CPU form); its values are those of RandomSampler::sample_uniform_tiled of the same
// claim with repeat 2^shift.
class UniformDistributionTiledByHeightJob final : public SamplingJobBase<PolynomialBaseInterface<int64_t>> {
public:
    uint64_t bound = 0;
    int64_t offset = 0;
    int32_t shift = 0;
    int32_t row = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// A job for a draw of `count` values (the sampler moves past the claim at once).
std::unique_ptr<UniformDistributionTiledByHeightJob> make_uniform_tiled_by_height_job(
    RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out, uint64_t bound, int64_t offset, int64_t count,
    int32_t shift, int32_t row);

}  // namespace ostrel::fhe
