// The GPU slots of the CKKS jobs: each hands its operands' device row tables, from the rows its limb 0
// uses, and its constant tables (device copies, as the core resolves them in the GPU modes) to the launch
// routine of its kernel on the device's stream. Nothing here waits or checks placement.
#include <memory>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/ntt_kernels.h"
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/exec/device_operands.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/exec/transform_jobs.h"

namespace ostrel::fhe {

namespace {

const int64_t* signed_table(const uint64_t* table) { return reinterpret_cast<const int64_t*>(table); }

}  // namespace

int64_t** LimbJobFields::device_rows(const PolynomialInterface* p, LimbRow rule) const {
    switch (rule) {
        case LimbRow::limb:
        case LimbRow::zero:
            return rows_of(p, 0);
        case LimbRow::input_offset_0:
            return rows_of(p, input_offsets[0]);
        case LimbRow::input_offset_1:
            return rows_of(p, input_offsets[1]);
        case LimbRow::output_offset:
            return rows_of(p, output_offset);
        case LimbRow::source_row:
            return rows_of(p, source_row);
    }
    return nullptr;
}

// Operands of a one-input job (I, O), by the class's row rules.
#define OSTREL_I_O(In0, Out) \
    UnaryRows { .in = device_rows(inputs[0], LimbRow::In0), .out = device_rows(output, LimbRow::Out) }

void AddScalarJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    (void)grid_size;
    launch_add_scalar_kernel(
        OSTREL_I_O(limb, limb), signed_table(constants),
        {.rows = limb_count, .count = coefficient_count, .threads = thread_count, .device = *device});
}

// Row by row on the stream (device-to-device copies and fills); nothing when limb_count <= 0.
void CopyJob::run_cuda(int, int, CudaDevice* device) {
    for (int32_t i = 0; i < limb_count; ++i)
        device->copy_on_device(inputs[0]->row(static_cast<size_t>(i + input_offsets[0])),
                               output->row(static_cast<size_t>(i + output_offset)),
                               static_cast<size_t>(coefficient_count));
}

void ZeroFillJob::run_cuda(int, int, CudaDevice* device) {
    for (int32_t i = 0; i < limb_count; ++i)
        device->fill_zero(output->row(static_cast<size_t>(i + output_offset)), 0,
                          static_cast<size_t>(coefficient_count));
}

void CopyToPolynomialJob::run_cuda(int, int, CudaDevice* device) {
    const size_t n = static_cast<size_t>(coefficient_count);
    for (int32_t i = 0; i < limb_count; ++i)
        device->copy_to_device(inputs[0] + static_cast<size_t>(i) * n, output->row(static_cast<size_t>(i)), n);
}

void RotatePolynomialJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_rotate_polynomial_kernel(
        OSTREL_I_O(limb, limb), index_table, sign_table,
        {.rows = limb_count, .count = coefficient_count, .threads = thread_count, .device = *device});
}

void PermutePolynomialJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_permute_polynomial_kernel(
        OSTREL_I_O(limb, limb), index_table,
        {.rows = limb_count, .count = coefficient_count, .threads = thread_count, .device = *device});
}

// coefficient_count counts the dense side; the sparse rows are stretch times longer.
void DecompressPolynomialJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_decompress_polynomial_kernel(
        OSTREL_I_O(limb, limb), coefficient_count * stretch,
        {.rows = limb_count, .count = coefficient_count, .threads = thread_count, .device = *device});
}

void CompressPolynomialJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_compress_polynomial_kernel(
        OSTREL_I_O(limb, limb), coefficient_count * stretch,
        {.rows = limb_count, .count = coefficient_count, .threads = thread_count, .device = *device});
}

// The table-generated jobs: the generic element or gather kernel of their formula.
OSTREL_ELEMENT_JOBS(OSTREL_ELEMENT_JOB_RUN_CUDA)
OSTREL_GATHER_JOBS(OSTREL_GATHER_JOB_RUN_CUDA)

#undef OSTREL_I_O

void NTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_ntt_kernels({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)}, twiddles,
                       {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants}, log_coefficient_count,
                       {.rows = limb_count,
                        .count = coefficient_count,
                        .threads = thread_count,
                        .grid = grid_size,
                        .device = *device});
}

void INTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_intt_kernels({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)}, twiddles,
                        {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants}, log_coefficient_count,
                        {.rows = limb_count,
                         .count = coefficient_count,
                         .threads = thread_count,
                         .grid = grid_size,
                         .device = *device});
}

void UniformDistributionJob::run_cuda(int thread_count, int, CudaDevice* device) {
    DeviceStates states(this->states, *device);
    // One thread per claimed state, whatever count the queue passes: thread t reads state t.
    (void)thread_count;
    launch_rand_int_kernel(states.get(), rows_of(output, output_offset), bound, offset,
                           {.count = static_cast<int>(count), .threads = stream_count, .device = *device});
}

void DiscreteGaussianJob::run_cuda(int thread_count, int, CudaDevice* device) {
    DeviceStates states(this->states, *device);
    (void)thread_count;
    launch_discrete_gaussian_kernel(states.get(), rows_of(output, 0), device_thresholds, entries, depth,
                                    {.count = static_cast<int>(count), .threads = stream_count, .device = *device});
}

}  // namespace ostrel::fhe
