// The GPU-only jobs of the GL engine: the axis transforms, the rotations and the transposition of
// 4D polynomial rows, the Montgomery matrix product and the height-tiled product and copy. They have no
// CPU form (the "cpu" executor runs the row loops itself); run_cuda hands the operands' device row tables,
// from the rows the job's first-limb fields name, and the device tables to the launch routine of their
// kernels. The GL queue fills the fields from its shape words; jobs borrow everything they point at.
#pragma once

#include <cstdint>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"

namespace ostrel::fhe {

// The base of the GL jobs: inputs[0] (and inputs[1] for the two-input ones) into output.
using GLJobBase = TypeConversionJob<PolynomialBaseInterface<int64_t>, PolynomialBaseInterface<int64_t>>;

// The fields every axis transform takes: its tables by prime, the rows and the depth shape.
class AxisTransformJob : public GLJobBase {
public:
    const uint64_t* twiddles = nullptr;
    const uint64_t* double_moduli = nullptr;
    const uint64_t* moduli = nullptr;
    const uint64_t* mont_constants = nullptr;
    int32_t limb_count = 0;
    int32_t log_depth = 0;
    int32_t depth_length = 0;  // d: the blocks per limb
    int32_t input_offset = 0;
    int32_t output_offset = 0;
};

// One negacyclic transform along the axis (a, b) of d blocks of 2^(a+b) words per limb (the width forms of
// the queue).
class WidthNTTJob : public AxisTransformJob {
public:
    int32_t a = 0;  // log of the axis length
    int32_t b = 0;  // log of its stride
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class WidthINTTJob final : public WidthNTTJob {
public:
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The twisted cyclic transform along the height of every width x height plane.
class HeightNTTJob : public AxisTransformJob {
public:
    const uint64_t* twist_a = nullptr;
    const uint64_t* twist_b = nullptr;
    int32_t log_width = 0;
    int32_t log_height = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class HeightINTTJob final : public HeightNTTJob {
public:
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// The Rader transform along the depth (forward or inverse by its tables); `work` is a scratch polynomial
// of the limb count whose release the core queues right behind the job.
class DepthNTTJob : public AxisTransformJob {
public:
    const PolynomialBaseInterface<int64_t>* work = nullptr;
    const uint64_t* inverse_twiddles = nullptr;
    const uint64_t* scale = nullptr;
    const uint64_t* kernel = nullptr;       // by slice: entry s - 1 for slice s
    const uint64_t* index = nullptr;        // entries 1 .. 2^k: the slices of the Rader sequence
    const uint64_t* permutation = nullptr;  // the output slice of each work slice
    int32_t log_width = 0;
    int32_t log_height = 0;  // 0 for key-form slices
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class DepthINTTJob final : public DepthNTTJob {};

// The permutations: count words per limb, shift and mask words as the kernels name them.
class WidthRotatePolynomialJob final : public GLJobBase {
public:
    const int32_t* index = nullptr;
    const int32_t* sign = nullptr;
    int32_t limb_count = 0, count = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class HeightRotatePolynomialJob final : public GLJobBase {
public:
    const int32_t* index = nullptr;
    const int32_t* sign = nullptr;
    int32_t limb_count = 0, count = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0, p9 = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class DepthRotatePolynomialJob final : public GLJobBase {
public:
    const int32_t* index = nullptr;
    int32_t limb_count = 0, count = 0, p4 = 0, p5 = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};
class TransposeMatrixJob final : public GLJobBase {
public:
    int32_t limb_count = 0, count = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// C = A B^T on every block of every limb (the GL matrix product), sums kept below 2q.
class MontMatMulJob final : public GLJobBase {
public:
    const uint64_t* moduli = nullptr;
    const uint64_t* double_moduli = nullptr;
    const uint64_t* mont_constants = nullptr;
    int32_t limb_count = 0, log_b_stride = 0, rows = 0, log_ac_stride = 0, columns = 0, log_slice = 0, slice_size = 0,
            total_words = 0;
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

// out[i] = MR(a[i] b[i >> log_height]): a full row times a key-form row repeated over the height.
class MontMultTiledByHeightJob final : public GLJobBase {
public:
    const uint64_t* moduli = nullptr;
    const uint64_t* mont_constants = nullptr;
    int32_t limb_count = 0, count = 0, log_height = 0, input_offsets[2] = {0, 0};
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override;
};

}  // namespace ostrel::fhe
