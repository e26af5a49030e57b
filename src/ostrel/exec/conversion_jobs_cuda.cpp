// The GPU slots of the encoding and conversion jobs: flat double and complex arrays go to their kernels
// as they are; residue operands as device row tables from the job's first row.
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/conversion_kernels.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/encoding_fft_kernels.h"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/exec/encoding_jobs.h"

namespace ostrel::fhe {

namespace {

int64_t** rows_of(const PolynomialBaseInterface<int64_t>* p, int32_t first) {
    return const_cast<int64_t**>(p->device_row_slot(static_cast<size_t>(first)));
}

}  // namespace

// ---- Encoding ----

void FFTJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_fft_kernels(inputs[0], output, twiddles, count, thread_count, *device);
}

void BitReversalPermuteJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_bit_reversal_permute_cuda_kernel(output, count, thread_count, *device);
}

void NormalizeJob::run_cuda(int thread_count, int, CudaDevice* device) {
    if (count <= 0) return;
    launch_normalize_kernel(inputs[0], output, count, thread_count, *device);
}

void MaxAbsoluteJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_max_absolute_kernel(inputs[0]->data(), output, count, thread_count, *device);
}

void ExtractDoubleDiagonalsJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_extract_double_diagonals_kernel(inputs[0], output, giants, babies, side, thread_count, *device);
}

void ExtractComplexDoubleDiagonalsJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_extract_complex_double_diagonals_kernel(inputs[0], output, giants, babies, side, thread_count, *device);
}

void FillDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    if (count <= 0) return;
    launch_fill_double_kernel(output + first, count, thread_count, *device, value);
}

void FillComplexDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    if (count <= 0) return;
    launch_fill_complex_double_kernel(output + first, count, thread_count, *device, value.real(), value.imag());
}

void ApplyTwisterJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_apply_twister_cuda_kernel(inputs[0], output, count, angle_step, thread_count, *device);
}

void ApplySkewerJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_apply_skewer_cuda_kernel(inputs[0]->data(), output->data(), count, angle_step, thread_count, *device);
}

void PrePermuteJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_pre_permute_cuda_kernel(inputs[0]->data(), output->data(), index_table, count, output_length, thread_count,
                                   *device);
}

void PrePermuteComplexJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_pre_permute_complex_cuda_kernel(inputs[0]->data(), output->data(), index_table, count, output_length,
                                           thread_count, *device);
}

void PermuteAfterIfftToDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_permute_after_ifft_to_double_kernel(inputs[0], output, index_table, count, factor, thread_count, *device);
}

void PermuteAfterIfftToComplexDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_permute_after_ifft_to_complex_double_kernel(inputs[0], output, index_table, count, factor, thread_count,
                                                       *device);
}

// ---- Conversions ----

void ApplyScaleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_apply_scale_kernel(rows_of(inputs[0], 0), rows_of(output, 0), coefficient_count, thread_count, *device,
                              static_cast<double>(scale));
}

void CastDoubleToIntWithScaleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_cast_double_to_int_with_scale_kernel(inputs[0]->data(), rows_of(output, 0), count, thread_count, *device,
                                                static_cast<double>(scale));
}

void DoubleToRNSWithScaleJobCUDA::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_double_to_rns_with_scale_kernel(inputs[0]->data(), rows_of(output, 0), moduli, scratch, limb_count, count,
                                           thread_count, *device, scale);
}

void DoubleToRNSJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_double_to_rns_kernel(inputs[0]->data(), rows_of(output, output_offset), moduli, limb_count, count,
                                thread_count, *device);
}

void CastInt64ToDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_cast_int64_to_double_kernel(rows_of(inputs[0], 0), output->data(), limb_count, count, thread_count, *device);
}

void RoundJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_round_kernel(inputs[0]->data(), rows_of(output, 0), limb_count, count, thread_count, *device);
}

// The kernels' int after the factor table is not read.
void RNSToDoubleJobCUDA::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_rns_to_double_kernel(rows_of(inputs[0], 0), output->data(), moduli, scratch, tables.product,
                                tables.product_cells, tables.half, tables.half_cells, tables.factors, limb_count,
                                tables.factor_cells, tables.reduction_constant, limb_count, count, thread_count,
                                *device);
}

void RNSToDoubleWithPowerOfTwoJobCUDA::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_rns_to_double_with_power_of_two_kernel(
        rows_of(inputs[0], 0), output->data(), moduli, scratch, tables.product, tables.product_cells, tables.half,
        tables.half_cells, tables.full, tables.full_cells, tables.factors, limb_count, tables.factor_cells,
        tables.reduction_constant, limb_count, count, thread_count, *device);
}

// tables: m, q, h for one chain; m, q, q', h, c, e for two and three.
template <int Chains>
void PowerOfTwoFromRNSChainsJob<Chains>::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    int64_t** in = rows_of(this->inputs[0], input_offset);
    int64_t** out = rows_of(this->output, output_offset);
    const auto* c = reinterpret_cast<const int64_t*>(tables[4]);
    const auto* e = reinterpret_cast<const int64_t*>(tables[5]);
    if constexpr (Chains == 1)
        launch_power_of_two_from_1_rns_chain_kernel(in, out, tables[0], tables[1], tables[2], coefficient_count,
                                                    thread_count, grid_size, *device);
    else if constexpr (Chains == 2)
        launch_power_of_two_from_2_rns_chains_kernel(in, out, tables[0], tables[1], tables[2], tables[3], c, e,
                                                     coefficient_count, thread_count, grid_size, *device);
    else
        launch_power_of_two_from_3_rns_chains_kernel(in, out, tables[0], tables[1], tables[2], tables[3], c, e,
                                                     coefficient_count, thread_count, grid_size, *device);
}

template void PowerOfTwoFromRNSChainsJob<1>::run_cuda(int, int, CudaDevice*);
template void PowerOfTwoFromRNSChainsJob<2>::run_cuda(int, int, CudaDevice*);
template void PowerOfTwoFromRNSChainsJob<3>::run_cuda(int, int, CudaDevice*);

}  // namespace ostrel::fhe
