// The GPU slots of the encoding and conversion jobs: flat double and complex arrays go to their kernels
// as they are; residue operands as device row tables from the job's first row.
#include <type_traits>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/conversion_kernels.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/encoding_fft_kernels.h"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/exec/device_operands.h"
#include "ostrel/exec/encoding_jobs.h"

namespace ostrel::fhe {

// ---- Encoding ----

void FFTJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // The inverse transform takes the same path: CudaJobQueue::add_inverse_fft forwards to
    // add_fft, so the direction lies in the twiddle table alone.
    launch_fft_kernels(inputs[0], output, twiddles, count, thread_count, *device);
}

void BitReversalPermuteJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // Works in place: the kernel gets no input, so the values must already be in the output array
    // when the stream reaches this launch.
    launch_bit_reversal_permute_cuda_kernel(output, count, thread_count, *device);
}

void NormalizeJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // An empty job enqueues nothing and leaves the output as it was.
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
    // The kernel is told only a count, so the offset goes into the pointer: with first = 8 and
    // count = 4 it fills elements 8 to 11.
    launch_fill_double_kernel(output + first, value, {.count = count, .threads = thread_count, .device = *device});
}

void FillComplexDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    if (count <= 0) return;
    // The offset counts complex values, not doubles: first = 8 skips 128 bytes. The value itself
    // travels as two separate doubles.
    launch_fill_complex_double_kernel(output + first, value.real(), value.imag(),
                                      {.count = count, .threads = thread_count, .device = *device});
}

void ApplyTwisterJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_apply_twister_cuda_kernel(inputs[0], output, count, angle_step, thread_count, *device);
}

void ApplySkewerJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_apply_skewer_cuda_kernel(inputs[0]->data(), output->data(), count, angle_step, thread_count, *device);
}

template <class Slot, class TaskT>
void PrePermuteJobOf<Slot, TaskT>::run_cuda(int thread_count, int, CudaDevice* device) {
    const Slot* slots = this->inputs[0]->data();
    double* out = this->output->data();
    // Slot is the input type; the output is doubles either way. The choice is made at compile time
    // because the slots pointer has a different type in each instantiation, and the launch not
    // chosen need not compile for it. The queue's slot-count overloads pass 2 x fft_length as
    // output_length, two doubles per complex value: 16 for an fft_length of 8.
    if constexpr (std::is_same_v<Slot, double>)
        launch_pre_permute_cuda_kernel(slots, out, index_table, count, output_length, thread_count, *device);
    else
        launch_pre_permute_complex_cuda_kernel(slots, out, index_table, count, output_length, thread_count, *device);
}

template <class Slot, class TaskT>
void PermuteAfterIfftJobOf<Slot, TaskT>::run_cuda(int thread_count, int, CudaDevice* device) {
    // Here Slot is the output type, the reverse of PrePermuteJobOf; the input is the transform's
    // doubles in both cases.
    if constexpr (std::is_same_v<Slot, double>)
        launch_permute_after_ifft_to_double_kernel(this->inputs[0], this->output, index_table, count, factor,
                                                   thread_count, *device);
    else
        launch_permute_after_ifft_to_complex_double_kernel(this->inputs[0], this->output, index_table, count, factor,
                                                           thread_count, *device);
}

// The template bodies live in this source file, so both slot types are instantiated here; without
// these lines, other translation units using the jobs would not link.
template void PrePermuteJob::run_cuda(int, int, CudaDevice*);
template void PrePermuteComplexJob::run_cuda(int, int, CudaDevice*);
template void PermuteAfterIfftToDoubleJob::run_cuda(int, int, CudaDevice*);
template void PermuteAfterIfftToComplexDoubleJob::run_cuda(int, int, CudaDevice*);

// ---- Conversions ----

void ApplyScaleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // CUDA device code treats long double as double, so the scale goes through exact_scale on the
    // host instead of being narrowed. With a 64-bit significand, 2^60 + 1 is held exactly, while a
    // double would round it to 2^60.
    launch_apply_scale_kernel({.in = rows_of(inputs[0], 0), .out = rows_of(output, 0)}, exact_scale(scale),
                              {.count = coefficient_count, .threads = thread_count, .device = *device});
}

void CastDoubleToIntWithScaleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    launch_cast_double_to_int_with_scale_kernel(inputs[0]->data(), rows_of(output, 0), exact_scale(scale),
                                                {.count = count, .threads = thread_count, .device = *device});
}

void DoubleToRNSWithScaleJobCUDA::run_cuda(int thread_count, int, CudaDevice* device) {
    // The scratch size depends on the limbs and threads but not on count: 3 limbs and 512 threads
    // need 3 x 512 x 4 = 6144 cells of 16 bytes. A larger thread count therefore needs a larger
    // scratch, whatever the number of values.
    launch_double_to_rns_with_scale_kernel(
        inputs[0]->data(), rows_of(output, 0), scratch, exact_scale(scale), {.q = moduli},
        {.rows = limb_count, .count = count, .threads = thread_count, .device = *device});
}

void DoubleToRNSJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // The offset moves only the output rows; moduli is passed unshifted, so its first entry
    // belongs to row output_offset. With an offset of 2 and 3 limbs, rows 2, 3 and 4 go with
    // moduli[0], [1] and [2].
    launch_double_to_rns_kernel(inputs[0]->data(), rows_of(output, output_offset), {.q = moduli},
                                {.rows = limb_count, .count = count, .threads = thread_count, .device = *device});
}

void CastInt64ToDoubleJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // The output must hold limb_count x count doubles, row after row: with count = 8, word 3 of
    // row 1 lands at index 11.
    launch_cast_int64_to_double_kernel(
        rows_of(inputs[0], 0), output->data(),
        {.rows = limb_count, .count = count, .threads = thread_count, .device = *device});
}

void RoundJob::run_cuda(int thread_count, int, CudaDevice* device) {
    // The reverse layout of CastInt64ToDoubleJob: with count = 8, input value 11 becomes word 3 of
    // row 1.
    launch_round_kernel(inputs[0]->data(), rows_of(output, 0),
                        {.rows = limb_count, .count = count, .threads = thread_count, .device = *device});
}

// The kernels' int after the factor table is not read.
void RNSToDoubleJobCUDA::run_cuda(int thread_count, int, CudaDevice* device) {
    // The threshold is half the product, where centred values turn negative: for a product of 15,
    // the residue value 13 stands for -2. This job has no reduce_rows flag, unlike RNSToDoubleJob,
    // so the rows must be reduced by an earlier job. The scratch holds thread_count x 3 x
    // (limb_count + 1) cells, 7680 for 512 threads and 4 limbs.
    launch_rns_to_double_kernel(rows_of(inputs[0], 0), output->data(), scratch,
                                {.product = tables.product,
                                 .product_digits = tables.product_cells,
                                 .threshold = tables.half,
                                 .threshold_digits = tables.half_cells,
                                 .factors = tables.factors,
                                 .unused = limb_count,
                                 .factor_digits = tables.factor_cells,
                                 .product_prime = tables.reduction_constant},
                                {.q = moduli},
                                {.rows = limb_count, .count = count, .threads = thread_count, .device = *device});
}

void RNSToDoubleWithPowerOfTwoJobCUDA::run_cuda(int thread_count, int, CudaDevice* device) {
    // The full product is passed as well, and tables.half must be half of it rather than half of
    // tables.product. A table prepared for RNSToDoubleJobCUDA therefore does not fit this job,
    // although the struct is the same.
    launch_rns_to_double_with_power_of_two_kernel(
        rows_of(inputs[0], 0), output->data(), scratch,
        {.product = tables.product,
         .product_digits = tables.product_cells,
         .threshold = tables.half,
         .threshold_digits = tables.half_cells,
         .extended = tables.full,
         .extended_digits = tables.full_cells,
         .factors = tables.factors,
         .unused = limb_count,
         .factor_digits = tables.factor_cells,
         .product_prime = tables.reduction_constant},
        {.q = moduli}, {.rows = limb_count, .count = count, .threads = thread_count, .device = *device});
}

// tables: m, q, h for one chain; m, q, q', h, c, e for two and three.
template <int Chains>
void PowerOfTwoFromRNSChainsJob<Chains>::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    // Chains consecutive rows are read from input_offset on: an offset of 1 with two chains means
    // rows 1 and 2. Both offsets are spent here, so the kernels count rows from zero.
    int64_t** in = rows_of(this->inputs[0], input_offset);
    int64_t** out = rows_of(this->output, output_offset);
    // With one chain only three tables are set, so entries 4 and 5 are null and that branch leaves
    // c and e alone. The casts change only the signedness under which the same words are read.
    const auto* c = reinterpret_cast<const int64_t*>(tables[4]);
    const auto* e = reinterpret_cast<const int64_t*>(tables[5]);
    // The slots shift with the chain count: tables[2] is h for one chain but q' for two or three,
    // where h moves to tables[3]. All entries share one pointer type, so the compiler cannot catch
    // a wrong order. These are the only launches here that use the grid size.
    if constexpr (Chains == 1)
        launch_power_of_two_from_1_rns_chain_kernel(
            {.in = in, .out = out}, {.q = tables[1], .half_q = tables[2]}, {.pmod = tables[0]},
            {.count = coefficient_count, .threads = thread_count, .grid = grid_size, .device = *device});
    else if constexpr (Chains == 2)
        launch_power_of_two_from_2_rns_chains_kernel(
            {.in = in, .out = out}, {.q = tables[1], .q_prime = tables[2], .half_q = tables[3]},
            {.pmod = tables[0], .c = c, .d = e},
            {.count = coefficient_count, .threads = thread_count, .grid = grid_size, .device = *device});
    else
        launch_power_of_two_from_3_rns_chains_kernel(
            {.in = in, .out = out}, {.q = tables[1], .q_prime = tables[2], .half_q = tables[3]},
            {.pmod = tables[0], .c = c, .d = e},
            {.count = coefficient_count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// One instantiation for each chain count that has a kernel.
template void PowerOfTwoFromRNSChainsJob<1>::run_cuda(int, int, CudaDevice*);
template void PowerOfTwoFromRNSChainsJob<2>::run_cuda(int, int, CudaDevice*);
template void PowerOfTwoFromRNSChainsJob<3>::run_cuda(int, int, CudaDevice*);

}  // namespace ostrel::fhe
