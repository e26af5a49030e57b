// The random-fill jobs of the GL engine's staged modes: the 4D twins of the sampling jobs of exec/, over
// a Polynomial4D. Each holds the sampler states claimed for its draw when it was made, so a job staged
// now and run later gives the values of the keystream blocks it claimed, and no block is used twice.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/gl/polynomial_4d.h"

namespace ostrel::fhe {

// count uniform values in [offset, offset + bound - 1] into row `row` of the output, one task per stream.
class UniformDistribution4DJob final : public SamplingJobBase<PolynomialBaseInterface<int64_t>> {
public:
    uint64_t bound = 0;
    int64_t offset = 0;
    int32_t row = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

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

// count signed discrete-Gaussian values into row 0 of the output, one task per stream.
class DiscreteGaussian4DJob final : public SamplingJobBase<PolynomialBaseInterface<int64_t>> {
public:
    const uint64_t* thresholds = nullptr;
    int32_t entries = 0;
    int32_t depth = 0;
    // The device copy of the thresholds (the sampler's), read by run_cuda.
    const uint64_t* device_thresholds = nullptr;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Jobs for a draw of `count` values (the sampler moves past the claim at once).
std::unique_ptr<UniformDistribution4DJob> make_uniform_4d_job(RandomSampler& sampler,
                                                              PolynomialBaseInterface<int64_t>* out, uint64_t bound,
                                                              int64_t offset, int64_t count, int32_t row);
std::unique_ptr<UniformDistributionTiledByHeightJob> make_uniform_tiled_by_height_job(
    RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out, uint64_t bound, int64_t offset, int64_t count,
    int32_t shift, int32_t row);
std::unique_ptr<DiscreteGaussian4DJob> make_discrete_gaussian_4d_job(RandomSampler& sampler,
                                                                     PolynomialBaseInterface<int64_t>* out,
                                                                     int64_t count);

}  // namespace ostrel::fhe
