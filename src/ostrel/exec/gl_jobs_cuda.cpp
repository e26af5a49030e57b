// The GPU slots of the GL-only jobs (gl_jobs.h). Nothing here waits or checks placement.
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/gl_kernels.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/exec/device_operands.h"
#include "ostrel/exec/gl_jobs.h"

namespace ostrel::fhe {

// The offsets move only the row tables: with input_offset 2 and limb_count 3 the job reads rows 2,
// 3 and 4, while the twiddle and modulus pointers go on as they stand. Input and output offsets
// are independent, so a job may write other rows than it reads. The device is dereferenced and
// must not be null.
void WidthNTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_width_ntt_kernel({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)}, twiddles,
                            {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants},
                            {.a = a, .b = b, .d = depth_length},
                            {.rows = limb_count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// Takes the same fields as the forward job and differs only in the routine launched. The direction
// is fixed by the class of the job, not by a flag, so a field added to one launch is likely needed
// in both.
void WidthINTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_width_intt_kernel({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)}, twiddles,
                             {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants},
                             {.a = a, .b = b, .d = depth_length},
                             {.rows = limb_count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// The shape names the width first and the height second although the transform runs along the
// height; swapping them would describe a different plane whenever the two differ. The twist tables
// go beside the twiddles, in the order a, b.
void HeightNTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_height_ntt_kernels({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)}, twiddles,
                              twist_a, twist_b, {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants},
                              {.a = log_width, .b = log_height, .d = depth_length},
                              {.rows = limb_count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// Must keep the same argument order as the forward launch, since the twiddle and twist tables
// share one pointer type and a swap would still compile.
void HeightINTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_height_intt_kernels({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)},
                               twiddles, twist_a, twist_b,
                               {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants},
                               {.a = log_width, .b = log_height, .d = depth_length},
                               {.rows = limb_count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// DepthINTTJob has no override and runs this body too, so its tables alone make it an inverse, and
// a change here reaches both directions.
void DepthNTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_depth_transform_kernels({.in = rows_of(inputs[0], input_offset), .out = rows_of(output, output_offset)},
                                   rows_of(work),
                                   {.twiddles = twiddles,
                                    .inverse_twiddles = inverse_twiddles,
                                    .scale = scale,
                                    .kernel = kernel,
                                    .index = index,
                                    .permutation = permutation},
                                   {.two_q = double_moduli, .q = moduli, .q_prime = mont_constants},
                                   {.a = log_width, .b = log_height, .k = log_depth, .e = depth_length},
                                   {.rows = limb_count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// The permutations take no row offsets: they work on the first limb_count rows of both operands,
// count words in each. The index and sign tables have the same type, so their order matters.
void WidthRotatePolynomialJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_width_rotate_polynomial_kernel(
        {.in = rows_of(inputs[0]), .out = rows_of(output)}, index, sign, {.p5 = p5, .p6 = p6, .p7 = p7, .p8 = p8},
        {.rows = limb_count, .count = count, .threads = thread_count, .grid = grid_size, .device = *device});
}

void HeightRotatePolynomialJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_height_rotate_polynomial_kernel(
        {.in = rows_of(inputs[0]), .out = rows_of(output)}, index, sign,
        {.p5 = p5, .p6 = p6, .p7 = p7, .p8 = p8, .p9 = p9},
        {.rows = limb_count, .count = count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// This rotation only moves words: it has no sign table, unlike the width and height ones.
void DepthRotatePolynomialJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_depth_rotate_polynomial_kernel(
        {.in = rows_of(inputs[0]), .out = rows_of(output)}, index, {.p4 = p4, .p5 = p5},
        {.rows = limb_count, .count = count, .threads = thread_count, .grid = grid_size, .device = *device});
}

void TransposeMatrixJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_transpose_matrix_kernel(
        {.in = rows_of(inputs[0]), .out = rows_of(output)}, {.p3 = p3, .p4 = p4, .p5 = p5, .p6 = p6},
        {.rows = limb_count, .count = count, .threads = thread_count, .grid = grid_size, .device = *device});
}

// The operand order matters: exchanging A and B would give B A^T, the transpose of the wanted
// product. Both inputs must be set, as inputs[1] is read unchecked. The grid size is not used by
// this launch, and the thread count goes as an argument of its own.
void MontMatMulJob::run_cuda(int thread_count, int /*grid_size*/, CudaDevice* device) {
    launch_mont_matmul_kernel({.a = rows_of(inputs[0]), .b = rows_of(inputs[1]), .out = rows_of(output)}, double_moduli,
                              {.q = moduli, .q_prime = mont_constants},
                              {.rows = limb_count,
                               .log_b_stride = log_b_stride,
                               .m = rows,
                               .log_ac_stride = log_ac_stride,
                               .k = columns,
                               .log_slice = log_slice,
                               .slice_size = slice_size,
                               .total_words = total_words},
                              thread_count, *device);
}

// The inputs are not interchangeable, as only the second is repeated. With log_height 3, words 0
// to 7 of the first take word 0 of the second and words 8 to 15 take word 1, so a count of 64
// needs just 8 key-form words. Each input has its own row offset; the output starts at its first
// row.
void MontMultTiledByHeightJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_mont_mult_tiled_by_height_kernel(
        {.a = rows_of(inputs[0], input_offsets[0]), .b = rows_of(inputs[1], input_offsets[1]), .out = rows_of(output)},
        log_height, {.q = moduli, .q_prime = mont_constants},
        {.rows = limb_count, .count = count, .threads = thread_count, .grid = grid_size, .device = *device});
}

}  // namespace ostrel::fhe
