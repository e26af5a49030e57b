// The encoding and decoding steps of "parallel" mode: the complex FFT (split by its stage plan, like the
// NTT), bit reversal, normalisation, the twist and skew steps, and the permutations between slots and FFT
// positions. The range tasks keep their pointers at the array starts and receive their piece as a range;
// the range kernels give the same result under any split.
#pragma once

#include <complex>
#include <cstdint>

#include "ostrel/data/double_polynomial.h"
#include "ostrel/exec/job.h"
#include "ostrel/kernels/encoding_fft.h"

namespace ostrel::fhe {

// ---- Tasks ----

// One FFT level over `blocks` whole blocks of 2 half values; the twiddle of pair j is table[j stride]
// (stride = the level's block count over the whole array, which a run shorter than the array must carry).
class UnitFFTTask final : public TypedTask<Complex> {
public:
    const Complex* twiddles = nullptr;
    int32_t half = 0;
    int32_t blocks = 0;
    int32_t stride = 0;
    bool run() override;
};

// end - start butterflies of one block's level from the piece's first position.
class SplitFFTTask final : public TypedTask<Complex> {
public:
    const Complex* twiddles = nullptr;
    int32_t half = 0;
    int32_t stride = 0;
    int32_t start = 0;
    int32_t end = 0;
    bool run() override;
};

class BitReversalPermuteTask final : public TypedTask<Complex> {
public:
    int32_t count = 0;
    int32_t start = 0;
    int32_t end = 0;
    const void* placement_address() const override { return output + start; }
    bool run() override;
};

class NormalizeTask final : public TypedTask<double> {
public:
    int32_t count = 0;
    bool run() override;
};

// The fields of the twist and skew tasks.
class AngleStepTaskFields : public TypedTask<double> {
public:
    int32_t count = 0;
    int32_t start = 0;
    double angle_step = 0;
    const void* placement_address() const override { return output + start; }
};

class ApplyTwisterTask final : public AngleStepTaskFields {
public:
    bool run() override;
};

class ApplySkewerTask final : public AngleStepTaskFields {
public:
    bool run() override;
};

// The fields of the pre-permutation tasks (real or complex slots in).
template <class Base>
class PrePermuteTaskFields : public Base {
public:
    const uint64_t* index_table = nullptr;
    int32_t output_length = 0;
    int32_t start = 0;
    int32_t end = 0;
    // Placed by the first slot it reads: each slot and its mirror go to positions of their own (the
    // slot-to-position table is a permutation whose mirror images are the other positions), so the pieces
    // write disjoint positions and may run on different workers.
    const void* placement_address() const override { return this->inputs[0] + start; }
};

class PrePermuteTask final : public PrePermuteTaskFields<TypedTask<double>> {
public:
    bool run() override;
};

class PrePermuteComplexTask final : public PrePermuteTaskFields<TypeConversionTask<Complex, double>> {
public:
    bool run() override;
};

// The fields of the permutation tasks after the inverse FFT (real or complex slots out).
template <class Base>
class PermuteAfterIfftTaskFields : public Base {
public:
    const uint64_t* index_table = nullptr;
    int32_t slot_count = 0;
    double factor = 1;
    int32_t start = 0;
    int32_t end = 0;
    // Placed by the first position it reads: the position-to-slot table is a permutation, so the pieces
    // write disjoint slots and may run on different workers.
    const void* placement_address() const override { return this->inputs[0] + 2 * int64_t{start}; }
};

class PermuteAfterIfftToDoubleTask final : public PermuteAfterIfftTaskFields<TypedTask<double>> {
public:
    bool run() override;
};

class PermuteAfterIfftToComplexDoubleTask final
    : public PermuteAfterIfftTaskFields<TypeConversionTask<double, Complex>> {
public:
    bool run() override;
};

// ---- Jobs ----

// Complex FFT of `count` values (bit-reversed in, natural out) with a root table of `count` entries.
// Split through plan_fft_stages / split_fft_tasks; make_tasks stays empty.
class FFTJob final : public TypeConversionJob<Complex, Complex> {
public:
    const Complex* twiddles = nullptr;
    int32_t count = 0;
    int32_t log_count = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The tasks of one FFT plan entry (levels from, from - 1, .., to + 1).
TaskList split_fft_tasks(const FFTJob& job, int fft_chunk, int from, int to);

// Bit-reversal reordering of `count` complex values in place: one task for any chunk, or with `ranged`
// chunk pieces, each doing the swaps whose lower index is its own (the other value of a swap may lie in
// another piece, which never touches it).
class BitReversalPermuteJob final : public TypeConversionJob<Complex, Complex> {
public:
    int32_t count = 0;
    bool ranged = false;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Division of `count` complex values (given as doubles) by count. The kernel divides by the length it is
// given, so the job stays one task whatever the chunk: pieces would divide by their own lengths.
class NormalizeJob final : public TypeConversionJob<double, double> {
public:
    int32_t count = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// ---- Device-only jobs of encoding: made by the GPU queue alone, so they keep the empty CPU form ----

// output[0] = the largest |value| over the first `count` doubles of the input polynomial.
class MaxAbsoluteJob final : public TypeConversionJob<PolynomialBaseInterface<double>, double> {
public:
    int32_t count = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The giants x babies pre-rotated generalised diagonals of a row-major square matrix of side
// giants x babies (the serial backend's extract_double_diagonals): inputs[0] the matrix, output the
// diagonal rows.
class ExtractDoubleDiagonalsJob final : public TypeConversionJob<double, double> {
public:
    int32_t giants = 0;
    int32_t babies = 0;
    int32_t side = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

class ExtractComplexDoubleDiagonalsJob final : public TypeConversionJob<Complex, Complex> {
public:
    int32_t giants = 0;
    int32_t babies = 0;
    int32_t side = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// `count` copies of `value` from element `first` of the output, which is also the job's one input
// (it writes inside an array it does not own alone).
class FillDoubleJob final : public TypeConversionJob<double, double> {
public:
    double value = 0;
    int32_t count = 0;
    int32_t first = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

class FillComplexDoubleJob final : public TypeConversionJob<Complex, Complex> {
public:
    Complex value{};
    int32_t count = 0;
    int32_t first = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// out[k] = Re(e^(2ik x) in[k]) over `count` complex inputs (the twist of the encoding).
class ApplyTwisterJob final : public TypeConversionJob<double, double> {
public:
    int32_t count = 0;
    double angle_step = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// out[k] = in[k] e^(2ik x) over `count` real inputs into complex outputs (the skew of the decoding).
class ApplySkewerJob final
    : public TypeConversionJob<PolynomialBaseInterface<double>, PolynomialBaseInterface<double>> {
public:
    int32_t count = 0;
    double angle_step = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// Real or complex slots [0, count) to FFT positions of an output of output_length doubles (with their
// mirrors).
template <class Slot, class TaskT>
class PrePermuteJobOf final
    : public TypeConversionJob<PolynomialBaseInterface<Slot>, PolynomialBaseInterface<double>> {
public:
    const uint64_t* index_table = nullptr;
    int32_t count = 0;
    int32_t output_length = 0;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
using PrePermuteJob = PrePermuteJobOf<double, PrePermuteTask>;
using PrePermuteComplexJob = PrePermuteJobOf<Complex, PrePermuteComplexTask>;

// FFT positions [0, count) back to the count / 2 real or complex slots, scaled by factor.
template <class Slot, class TaskT>
class PermuteAfterIfftJobOf final : public TypeConversionJob<double, Slot> {
public:
    const uint64_t* index_table = nullptr;
    int32_t count = 0;
    double factor = 1;
    TaskList make_tasks(int chunk) const override;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
using PermuteAfterIfftToDoubleJob = PermuteAfterIfftJobOf<double, PermuteAfterIfftToDoubleTask>;
using PermuteAfterIfftToComplexDoubleJob = PermuteAfterIfftJobOf<Complex, PermuteAfterIfftToComplexDoubleTask>;

}  // namespace ostrel::fhe
