// The forward and inverse NTT jobs of "parallel" mode, their tasks, and the splitters that cut a job by
// one entry of a stage plan: whole rows (NTTTask, INTTTask, one per limb), or single levels as runs of
// whole blocks (Unit*) or pieces of one block (Split*) when a block is longer than the chunk. A transform
// job keeps the empty make_tasks: the scheduler splits it through the plan.
#pragma once

#include <cstdint>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"
#include "ostrel/kernels/ntt.h"

namespace ostrel::fhe {

// Fields shared by NTTJob and INTTJob. The twiddle table of limb i is twiddles + i (N - 1).
class TransformJobFields
    : public TypeConversionJob<PolynomialBaseInterface<int64_t>, PolynomialBaseInterface<int64_t>> {
public:
    const uint64_t* twiddles = nullptr;
    const uint64_t* double_moduli = nullptr;
    const uint64_t* moduli = nullptr;
    const uint64_t* mont_constants = nullptr;
    int32_t limb_count = 0;
    int32_t coefficient_count = 0;
    int32_t log_coefficient_count = 0;
    int32_t input_offset = 0;   // first input row
    int32_t output_offset = 0;  // first output row
    // Element-wise steps fused into the whole-row tasks, so a row makes one trip through memory instead of
    // one per step (each left null when absent; rows i of inputs[1] go with output row i):
    //   NTTJob: the input row first enters Montgomery form by form_factors[i], and the transformed row is
    //   then multiplied by inputs[1] (Montgomery product);
    //   INTTJob: the transformed row leaves by form_factors[i] (N^-1 R^-1), then inputs[1] is added and the
    //   sum reduced into [0, q).
    // Each step is the kernel of the limb job it replaces, on the same words in the same order. Only whole
    // rows can carry them: the splitters refuse a fused job.
    const uint64_t* form_factors = nullptr;
    bool fused() const { return form_factors != nullptr || inputs.size() > 1; }
};

class NTTJob final : public TransformJobFields {
public:
    // Whole rows, one after the other (the "cpu" executor).
    void run_here(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class INTTJob final : public TransformJobFields {
public:
    void run_here(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// A transform task's prime: 2q, q, q'.
struct TransformPrime {
    int64_t two_q = 0;
    int64_t q = 0;
    int64_t q_prime = 0;
};

// Whole-row transforms of one limb.
class WholeTransformTaskFields : public TypedTask<int64_t> {
public:
    const uint64_t* twiddles = nullptr;
    TransformPrime p;
    int32_t n = 0;
    int32_t log_n = 0;
    // The fused steps of the job (inputs[1] is the other operand's row when there is one).
    int64_t form_factor = 0;
    bool has_form_factor = false;
};

class NTTTask final : public WholeTransformTaskFields {
public:
    bool run() override;
};

class INTTTask final : public WholeTransformTaskFields {
public:
    bool run() override;
};

// One level over `blocks` consecutive whole blocks of 2 half words; block b uses twiddles[b].
class UnitTransformTaskFields : public TypedTask<int64_t> {
public:
    const uint64_t* twiddles = nullptr;
    TransformPrime p;
    int32_t half = 0;
    int32_t blocks = 0;
};

class UnitNTTTask final : public UnitTransformTaskFields {
public:
    bool run() override;
};

class UnitINTTTask final : public UnitTransformTaskFields {
public:
    bool run() override;
};

// end - start butterflies of one block's level with the single twiddle twiddles[0].
class SplitTransformTaskFields : public TypedTask<int64_t> {
public:
    const uint64_t* twiddles = nullptr;
    TransformPrime p;
    int32_t half = 0;
    int32_t start = 0;
    int32_t end = 0;
};

class SplitNTTTask final : public SplitTransformTaskFields {
public:
    bool run() override;
};

class SplitINTTTask final : public SplitTransformTaskFields {
public:
    bool run() override;
};

// The tasks of one plan entry (from, to, whole) of plan_ntt_stages / plan_intt_stages (ntt.h), in limb
// order per level. Entries run one after the other with a wait between them. A fused job split by levels
// raises std::logic_error.
TaskList split_ntt_tasks(const NTTJob& job, int chunk, int from, int to, bool whole);
TaskList split_intt_tasks(const INTTJob& job, int chunk, int from, int to, bool whole);

}  // namespace ostrel::fhe
