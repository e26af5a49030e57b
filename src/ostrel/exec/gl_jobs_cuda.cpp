// The GPU slots of the GL-only jobs (gl_jobs.h). Nothing here waits or checks placement.
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/gl_kernels.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/exec/gl_jobs.h"

namespace ostrel::fhe {

namespace {

int64_t** rows_of(const PolynomialBaseInterface<int64_t>* p, int32_t first = 0) {
    return const_cast<int64_t**>(p->device_row_slot(static_cast<size_t>(first)));
}

}  // namespace

void WidthNTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_width_ntt_kernel(rows_of(inputs[0], input_offset), rows_of(output, output_offset), twiddles, double_moduli,
                            moduli, mont_constants, limb_count, a, b, depth_length, thread_count, grid_size, *device);
}

void WidthINTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_width_intt_kernel(rows_of(inputs[0], input_offset), rows_of(output, output_offset), twiddles, double_moduli,
                             moduli, mont_constants, limb_count, a, b, depth_length, thread_count, grid_size, *device);
}

void HeightNTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_height_ntt_kernels(rows_of(inputs[0], input_offset), rows_of(output, output_offset), twiddles, twist_a,
                              twist_b, double_moduli, moduli, mont_constants, limb_count, log_width, log_height,
                              depth_length, thread_count, grid_size, *device);
}

void HeightINTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_height_intt_kernels(rows_of(inputs[0], input_offset), rows_of(output, output_offset), twiddles, twist_a,
                               twist_b, double_moduli, moduli, mont_constants, limb_count, log_width, log_height,
                               depth_length, thread_count, grid_size, *device);
}

void DepthNTTJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_depth_transform_kernels(rows_of(inputs[0], input_offset), rows_of(output, output_offset), rows_of(work),
                                   twiddles, inverse_twiddles, scale, kernel, index, permutation, double_moduli, moduli,
                                   mont_constants, limb_count, log_width, log_height, log_depth, depth_length,
                                   thread_count, grid_size, *device);
}

void WidthRotatePolynomialJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_width_rotate_polynomial_kernel(rows_of(inputs[0]), rows_of(output), index, sign, limb_count, count, p5, p6,
                                          p7, p8, thread_count, grid_size, *device);
}

void HeightRotatePolynomialJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_height_rotate_polynomial_kernel(rows_of(inputs[0]), rows_of(output), index, sign, limb_count, count, p5, p6,
                                           p7, p8, p9, thread_count, grid_size, *device);
}

void DepthRotatePolynomialJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_depth_rotate_polynomial_kernel(rows_of(inputs[0]), rows_of(output), index, limb_count, count, p4, p5,
                                          thread_count, grid_size, *device);
}

void TransposeMatrixJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_transpose_matrix_kernel(rows_of(inputs[0]), rows_of(output), limb_count, count, p3, p4, p5, p6, thread_count,
                                   grid_size, *device);
}

void MontMatMulJob::run_cuda(int thread_count, int /*grid_size*/, CudaDevice* device) {
    launch_mont_matmul_kernel(rows_of(inputs[0]), rows_of(inputs[1]), rows_of(output), moduli, double_moduli,
                              mont_constants, limb_count, log_b_stride, rows, log_ac_stride, columns, log_slice,
                              slice_size, total_words, thread_count, *device);
}

void MontMultTiledByHeightJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_mont_mult_tiled_by_height_kernel(rows_of(inputs[0], input_offsets[0]), rows_of(inputs[1], input_offsets[1]),
                                            rows_of(output), moduli, mont_constants, limb_count, count, log_height,
                                            thread_count, grid_size, *device);
}

void CopyTiledByHeightJob::run_cuda(int thread_count, int grid_size, CudaDevice* device) {
    launch_copy_tiled_by_height_kernel(rows_of(inputs[0], input_offset), rows_of(output, output_offset), limb_count,
                                       count, log_height, thread_count, grid_size, *device);
}

}  // namespace ostrel::fhe
