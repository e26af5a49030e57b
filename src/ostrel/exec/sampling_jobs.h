// The random-fill jobs of "parallel" mode: one task per sampler stream. Stream s of a draw of n values
// fills the blocks 4 s + 4 S k .. + 3 of the target row; a job starts from the states claimed for its draw,
// so its values are those a single-stream draw of the same keystream blocks would give, and no block is
// used twice.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/random_sampler.h"

namespace ostrel::fhe {

// The tasks read and advance their stream's 16-word state; the output is the stream's first position.
// count is relative to that position: the kernel writes only positions below the draw's count, so a row
// exactly n long is never written past its end.
class UniformDistributionTask final : public TypeConversionTask<uint64_t, int64_t> {
public:
    uint64_t bound = 0;
    int64_t offset = 0;
    int64_t count = 0;
    int32_t stream_count = 1;
    bool run() override;
};

class DiscreteGaussianTask final : public TypeConversionTask<uint64_t, int64_t> {
public:
    const uint64_t* thresholds = nullptr;
    int32_t entries = 0;
    int32_t depth = 0;
    int64_t count = 0;
    int32_t stream_count = 1;
    bool run() override;
};

// Shared by the sampling jobs: the claimed states (owned, S x 16 words; inputs[0] points at them), the
// draw's count and the stream count.
template <class Out>
class SamplingJobBase : public TypeConversionJob<uint64_t, Out> {
public:
    std::vector<uint64_t> states;
    int64_t count = 0;
    int32_t stream_count = 1;

protected:
    // The stream split: stream s starts 16 s words into the states and 4 s elements into the row, and
    // keeps the positions of the draw that lie at or after its start.
    template <class TaskT, class Fill>
    TaskList split(int64_t* row, Fill fill) const {
        TaskList tasks;
        for (int32_t s = 0; s < stream_count; ++s) {
            auto task = std::make_unique<TaskT>();
            task->inputs.push_back(this->inputs[0] + int64_t{16} * s);
            task->output = row + int64_t{4} * s;
            task->count = count - int64_t{4} * s;
            task->stream_count = stream_count;
            fill(*task);
            tasks.push_back(std::move(task));
        }
        return tasks;
    }
};

// Uniform values in [offset, offset + bound - 1] into row output_offset of the output.
class UniformDistributionJob final : public SamplingJobBase<PolynomialBaseInterface<int64_t>> {
public:
    uint64_t bound = 0;
    int64_t offset = 0;
    int32_t output_offset = 0;
    TaskList make_tasks(int chunk) const override;
    // Uploads the claimed states to a buffer of the job's own, then draws on the device.
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Discrete-Gaussian values into row 0 of the output.
class DiscreteGaussianJob final : public SamplingJobBase<PolynomialBaseInterface<int64_t>> {
public:
    const uint64_t* thresholds = nullptr;
    int32_t entries = 0;
    int32_t depth = 0;
    // The device copy of the thresholds (the sampler's), read by run_cuda.
    const uint64_t* device_thresholds = nullptr;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Jobs for a draw of `count` values, holding the sampler's states claimed for it (the sampler moves past
// the claim at once, so later draws never reuse its blocks).
template <class J>
std::unique_ptr<J> make_claimed_job(RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out, int64_t count) {
    auto job = std::make_unique<J>();
    job->states = sampler.claim_states(count);
    job->inputs = {job->states.data()};
    job->output = out;
    job->count = count;
    job->stream_count = sampler.stream_count();
    return job;
}
std::unique_ptr<UniformDistributionJob> make_uniform_job(RandomSampler& sampler, PolynomialBaseInterface<int64_t>* out,
                                                         uint64_t bound, int64_t offset, int64_t count,
                                                         int32_t output_offset = 0);
std::unique_ptr<DiscreteGaussianJob> make_discrete_gaussian_job(RandomSampler& sampler,
                                                                PolynomialBaseInterface<int64_t>* out, int64_t count);

}  // namespace ostrel::fhe
