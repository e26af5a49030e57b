// The job makers of CudaJobQueue: each fills the job of its primitive as the serial loop reads its
// arguments (constants from the work's first row, count limbs of N words) and hands it to the queue.
#include "ostrel/exec/cuda_job_queue.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "ostrel/exec/random_sampler.h"

namespace ostrel::fhe {
namespace {

PolynomialInterface* mutable_operand(const PolynomialInterface* p) { return const_cast<PolynomialInterface*>(p); }

template <class J>
std::unique_ptr<J> limb_job(std::vector<const PolynomialInterface*> in, PolynomialInterface* out, int32_t count,
                            int32_t n) {
    auto job = std::make_unique<J>();
    for (const PolynomialInterface* p : in) job->inputs.push_back(mutable_operand(p));
    job->output = out;
    job->limb_count = count;
    job->coefficient_count = n;
    return job;
}

template <class J>
std::unique_ptr<J> transform_job(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                                 const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                                 int32_t in_row, int32_t out_row, int32_t n, int32_t log_n) {
    auto job = std::make_unique<J>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    job->twiddles = twiddles;
    job->double_moduli = two_q;
    job->moduli = q;
    job->mont_constants = q_prime;
    job->limb_count = count;
    job->coefficient_count = n;
    job->log_coefficient_count = log_n;
    job->input_offset = in_row;
    job->output_offset = out_row;
    return job;
}

}  // namespace

void CudaJobQueue::add_mont_mult(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                 const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                                 int32_t b_row) {
    auto job = limb_job<MontMultJob>({a, b}, out, count, coefficient_count);
    job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row;
    submit(job);
}

void CudaJobQueue::add_mont_mult_reduce(const PolynomialInterface* a, const PolynomialInterface* b,
                                        PolynomialInterface* out, const uint64_t* q, const uint64_t* q_prime,
                                        int32_t count) {
    auto job = limb_job<MontMultReduce2QToQJob>({a, b}, out, count, coefficient_count);
    job->moduli = q, job->mont_constants = q_prime;
    submit(job);
}

void CudaJobQueue::add_mont_mult_add(const PolynomialInterface* a, const PolynomialInterface* b,
                                     PolynomialInterface* acc, const uint64_t* two_q, const uint64_t* q,
                                     const uint64_t* q_prime, int32_t count, int32_t a_row, int32_t b_row) {
    auto job = limb_job<MontMultAddJob>({a, b}, acc, count, coefficient_count);
    job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row;
    submit(job);
}

void CudaJobQueue::add_mont_mult_add_pair(const PolynomialInterface* t, const PolynomialInterface* k0,
                                          const PolynomialInterface* k1, PolynomialInterface* acc0,
                                          PolynomialInterface* acc1, const uint64_t* two_q, const uint64_t* q,
                                          const uint64_t* q_prime, int32_t count) {
    add_mont_mult_add(t, k0, acc0, two_q, q, q_prime, count, 0, 0);
    add_mont_mult_add(t, k1, acc1, two_q, q, q_prime, count, 0, 0);
}

void CudaJobQueue::add_mont_add(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                const uint64_t* two_q, int32_t count) {
    auto job = limb_job<MontAddJob>({a, b}, out, count, coefficient_count);
    job->double_moduli = two_q;
    submit(job);
}

void CudaJobQueue::add_mont_enter(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* w,
                                  const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t n, int32_t in_row,
                                  int32_t out_row) {
    auto job = limb_job<MontEnterJob>({in}, out, count, n);
    job->constants = w, job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_mont_enter_tiled(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* r2,
                                        const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row,
                                        int32_t out_row) {
    auto job = limb_job<MontEnterTiledJob>({in}, out, count, coefficient_count);
    job->constants = r2, job->moduli = q, job->mont_constants = q_prime;
    job->source_row = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_mont_enter_add(const PolynomialInterface* in, PolynomialInterface* acc, const uint64_t* w,
                                      const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                      int32_t count) {
    auto job = limb_job<MontEnterAddJob>({in}, acc, count, coefficient_count);
    job->constants = w, job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    submit(job);
}

void CudaJobQueue::add_mont_enter_tiled_add(const PolynomialInterface* in, PolynomialInterface* acc, const uint64_t* w,
                                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                            int32_t count, int32_t in_row, int32_t acc_row) {
    auto job = limb_job<MontEnterTiledAddJob>({in}, acc, count, coefficient_count);
    job->constants = w, job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    job->source_row = in_row, job->output_offset = acc_row;
    submit(job);
}

void CudaJobQueue::add_mont_enter_tiled_add_reduce(const PolynomialInterface* in, PolynomialInterface* acc,
                                                   const uint64_t* w, const uint64_t* two_q, const uint64_t* q,
                                                   const uint64_t* q_prime, int32_t count, int32_t in_row,
                                                   int32_t acc_row) {
    auto job = limb_job<MontEnterTiledAddReduce2QToQJob>({in}, acc, count, coefficient_count);
    job->constants = w, job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    job->source_row = in_row, job->output_offset = acc_row;
    submit(job);
}

void CudaJobQueue::add_mont_enter_exit(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* f,
                                       const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t in_row,
                                       int32_t out_row) {
    auto job = limb_job<MontEnterExitJob>({in}, out, count, coefficient_count);
    job->constants = f, job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_mont_sub_enter_reduce(const PolynomialInterface* a, const PolynomialInterface* b,
                                             PolynomialInterface* out, const uint64_t* w, const uint64_t* two_q,
                                             const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                                             int32_t b_row, int32_t out_row) {
    auto job = limb_job<MontSubEnterReduce2QToQJob>({a, b}, out, count, coefficient_count);
    job->constants = w, job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_mont_sub_tiled_enter(const PolynomialInterface* a, const PolynomialInterface* b,
                                            PolynomialInterface* out, const uint64_t* w, const uint64_t* two_q,
                                            const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                                            int32_t b_row, int32_t out_row) {
    auto job = limb_job<MontSubTiledEnterJob>({a, b}, out, count, coefficient_count);
    job->constants = w, job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = a_row, job->source_row = b_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_add_tiled(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                 const uint64_t* two_q, int32_t count) {
    auto job = limb_job<AddTiledJob>({a, b}, out, count, coefficient_count);
    job->double_moduli = two_q;
    submit(job);
}

void CudaJobQueue::add_sub_tiled(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                 const uint64_t* two_q, int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
    auto job = limb_job<SubTiledJob>({a, b}, out, count, coefficient_count);
    job->double_moduli = two_q;
    job->input_offsets[0] = a_row, job->source_row = b_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_mont_add_reduce(const PolynomialInterface* a, const PolynomialInterface* b,
                                       PolynomialInterface* out, const uint64_t* two_q, const uint64_t* q,
                                       int32_t count, int32_t a_row, int32_t b_row, int32_t out_row) {
    auto job = limb_job<MontAddReduce2QToQJob>({a, b}, out, count, coefficient_count);
    job->double_moduli = two_q, job->moduli = q;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_mont_sub_reduce(const PolynomialInterface* a, const PolynomialInterface* b,
                                       PolynomialInterface* out, const uint64_t* two_q, const uint64_t* q,
                                       int32_t count) {
    auto job = limb_job<MontSubReduce2QToQJob>({a, b}, out, count, coefficient_count);
    job->double_moduli = two_q, job->moduli = q;
    submit(job);
}

void CudaJobQueue::add_reduce_2q_to_q(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                      int32_t count, int32_t in_row, int32_t out_row) {
    auto job = limb_job<Reduce2QToQJob>({in}, out, count, coefficient_count);
    job->moduli = q;
    job->input_offsets[0] = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_make_unsigned_reduce(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                            int32_t count, int32_t n) {
    auto job = limb_job<MakeUnsignedReduce2QToQJob>({in}, out, count, n);
    job->moduli = q;
    submit(job);
}

void CudaJobQueue::add_make_signed(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                   const uint64_t* half_q, int32_t count, int32_t n) {
    auto job = limb_job<MakeSignedJob>({in}, out, count, n);
    job->moduli = q, job->half_moduli = half_q;
    submit(job);
}

void CudaJobQueue::add_negate_make_unsigned(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                            int32_t count) {
    auto job = limb_job<NegateMakeUnsignedJob>({in}, out, count, coefficient_count);
    job->moduli = q;
    submit(job);
}

void CudaJobQueue::add_reduce_negate_make_unsigned(const PolynomialInterface* in, PolynomialInterface* out,
                                                   const uint64_t* q, int32_t count) {
    auto job = limb_job<Reduce2QToQNegateMakeUnsignedJob>({in}, out, count, coefficient_count);
    job->moduli = q;
    submit(job);
}

void CudaJobQueue::add_tile_unsigned(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                     int32_t count, int32_t in_row, int32_t out_row) {
    auto job = limb_job<TileUnsignedJob>({in}, out, count, coefficient_count);
    job->moduli = q;
    job->source_row = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_tile_unsigned_reduce(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                            int32_t count, int32_t n, int32_t in_row, int32_t out_row) {
    auto job = limb_job<TileUnsignedReduce2QToQJob>({in}, out, count, n);
    job->moduli = q;
    job->source_row = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_tile_reduce_signed(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* q,
                                          int32_t count, int32_t in_row, int32_t out_row) {
    auto job = limb_job<TileReduceSignedJob>({in}, out, count, coefficient_count);
    job->moduli = q;
    job->source_row = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_concatenate_tile_unsigned(const PolynomialInterface* high, const PolynomialInterface* low,
                                                 PolynomialInterface* out, const uint64_t* q, int32_t count) {
    auto job = limb_job<ConcatenateTileUnsignedJob>({high, low}, out, count, coefficient_count);
    job->moduli = q;
    submit(job);
}

void CudaJobQueue::add_add_scalar(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* c,
                                  int32_t count) {
    auto job = limb_job<AddScalarJob>({in}, out, count, coefficient_count);
    job->constants = c;
    submit(job);
}

void CudaJobQueue::add_add_scalar_tiled(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* c,
                                        int32_t count) {
    auto job = limb_job<AddScalarTiledJob>({in}, out, count, coefficient_count);
    job->constants = c;
    submit(job);
}

void CudaJobQueue::add_zero_fill(PolynomialInterface* p, int32_t count, int32_t n, int32_t first_row) {
    auto job = limb_job<ZeroFillJob>({p}, p, count, n);
    job->output_offset = first_row;
    submit(job);
}

void CudaJobQueue::add_copy(const PolynomialInterface* in, PolynomialInterface* out, int32_t count, int32_t in_row,
                            int32_t out_row) {
    auto job = limb_job<CopyJob>({in}, out, count, coefficient_count);
    job->input_offsets[0] = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_rotate_polynomial(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                         const int32_t* sign, int32_t count) {
    auto job = limb_job<RotatePolynomialJob>({in}, out, count, coefficient_count);
    job->index_table = index, job->sign_table = sign;
    submit(job);
}

void CudaJobQueue::add_permute_polynomial(const PolynomialInterface* in, PolynomialInterface* out, const int32_t* index,
                                          int32_t count) {
    auto job = limb_job<PermutePolynomialJob>({in}, out, count, coefficient_count);
    job->index_table = index;
    submit(job);
}

void CudaJobQueue::add_decompress_polynomial(const PolynomialInterface* in, PolynomialInterface* out, int32_t count) {
    auto job = limb_job<DecompressPolynomialJob>({in}, out, count, fft_length);
    job->stretch = coefficient_count / fft_length;
    submit(job);
}

void CudaJobQueue::add_compress_polynomial(const PolynomialInterface* in, PolynomialInterface* out, int32_t count) {
    auto job = limb_job<CompressPolynomialJob>({in}, out, count, fft_length);
    job->stretch = coefficient_count / fft_length;
    submit(job);
}

void CudaJobQueue::add_get_rounder(const PolynomialInterface* in, PolynomialInterface* out, int64_t half, int32_t row) {
    auto job = limb_job<GetRounderJob>({in}, out, 1, coefficient_count);
    job->threshold = half, job->input_offsets[0] = row;
    submit(job);
}

void CudaJobQueue::add_power_of_two_enter(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* w,
                                          int64_t m, int32_t n, int32_t in_row, int32_t out_row) {
    auto job = limb_job<PowerOfTwoEnterJob>({in}, out, 1, n);
    job->constant = reinterpret_cast<const int64_t*>(w), job->modulus = m;
    job->input_offsets[0] = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_power_of_two_enter_add(const PolynomialInterface* in, PolynomialInterface* acc,
                                              const uint64_t* w, int64_t m, int32_t in_row, int32_t acc_row) {
    auto job = limb_job<PowerOfTwoEnterAddJob>({in}, acc, 1, coefficient_count);
    job->constant = reinterpret_cast<const int64_t*>(w), job->modulus = m;
    job->input_offsets[0] = in_row, job->output_offset = acc_row;
    submit(job);
}

void CudaJobQueue::add_power_of_two_subtract(const PolynomialInterface* a, const PolynomialInterface* b,
                                             PolynomialInterface* out, int64_t m, int64_t two_m, int32_t b_row) {
    auto job = limb_job<PowerOfTwoSubtractJob>({a, b}, out, 1, coefficient_count);
    job->modulus = m, job->addend = two_m, job->input_offsets[1] = b_row;
    submit(job);
}

void CudaJobQueue::add_power_of_two_subtract_enter(const PolynomialInterface* a, const PolynomialInterface* b,
                                                   PolynomialInterface* out, const uint64_t* w, int64_t m,
                                                   int64_t two_m, int32_t a_row, int32_t b_row, int32_t out_row) {
    auto job = limb_job<PowerOfTwoSubtractEnterJob>({a, b}, out, 1, coefficient_count);
    job->constant = reinterpret_cast<const int64_t*>(w), job->modulus = m, job->addend = two_m;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_power_of_two_mask(const PolynomialInterface* in, PolynomialInterface* out, int32_t k,
                                         int32_t in_row, int32_t out_row) {
    auto job = limb_job<PowerOfTwoMaskJob>({in}, out, 1, coefficient_count);
    job->bits = k, job->input_offsets[0] = in_row, job->output_offset = out_row;
    submit(job);
}

void CudaJobQueue::add_power_of_two_get_rounder(const PolynomialInterface* in, PolynomialInterface* out, int32_t k) {
    auto job = limb_job<PowerOfTwoGetRounderJob>({in}, out, 1, coefficient_count);
    job->bits = k;
    submit(job);
}

void CudaJobQueue::add_power_of_two_left_shift(const PolynomialInterface* in, PolynomialInterface* out, int32_t k,
                                               int32_t s, int32_t n) {
    auto job = limb_job<PowerOfTwoLeftShiftJob>({in}, out, 1, n);
    job->bits = k, job->shift = s;
    submit(job);
}

void CudaJobQueue::add_power_of_two_right_shift(const PolynomialInterface* in, PolynomialInterface* out, int32_t s) {
    auto job = limb_job<PowerOfTwoRightShiftJob>({in}, out, 1, coefficient_count);
    job->shift = s;
    submit(job);
}

void CudaJobQueue::add_copy_to_polynomial(const int64_t* values, PolynomialInterface* polynomial, int32_t count) {
    auto job = std::make_unique<CopyToPolynomialJob>();
    if (async) {
        // Uploaded at once: the copy has taken its bytes when the call returns.
        job->inputs = {const_cast<int64_t*>(values)};
    } else {
        // Uploaded at the flush, when the caller's array may be gone: the job keeps its own copy.
        job->values.assign(values, values + static_cast<size_t>(count) * static_cast<size_t>(coefficient_count));
        job->inputs = {job->values.data()};
    }
    job->output = polynomial;
    job->limb_count = count;
    job->coefficient_count = coefficient_count;
    submit(job);
}

void CudaJobQueue::add_uniform(PolynomialInterface* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                               int64_t count, int32_t output_offset) {
    auto job = make_uniform_job(sampler, out, bound, offset, count, output_offset);
    submit_random(job);
}

void CudaJobQueue::add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) {
    if (sampler.device_table() == nullptr)
        throw std::logic_error("CudaJobQueue: the sampler's table is not on the device");
    auto job = make_discrete_gaussian_job(sampler, out, count);
    job->device_thresholds = sampler.device_table();
    submit_random(job);
}

void CudaJobQueue::add_ntt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                           const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                           int32_t in_row, int32_t out_row) {
    auto job = transform_job<NTTJob>(in, out, twiddles, two_q, q, q_prime, count, in_row, out_row, coefficient_count,
                                     log_coefficient_count);
    submit_ntt(job);
}

void CudaJobQueue::add_intt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                            int32_t in_row, int32_t out_row) {
    auto job = transform_job<INTTJob>(in, out, twiddles, two_q, q, q_prime, count, in_row, out_row, coefficient_count,
                                      log_coefficient_count);
    submit_ntt(job);
}

void CudaJobQueue::add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                           const std::complex<double>* table) {
    auto job = std::make_unique<FFTJob>();
    job->inputs = {reinterpret_cast<Complex*>(in->data())};
    job->output = reinterpret_cast<Complex*>(out->data());
    job->twiddles = table;
    job->count = fft_length;
    job->log_count = log_fft_length;
    submit(job);
}

void CudaJobQueue::add_bit_reversal_permute(std::complex<double>* values) {
    auto job = std::make_unique<BitReversalPermuteJob>();
    job->output = values;
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_max_absolute(const PolynomialBaseInterface<double>* in, double* out, int32_t count) {
    auto job = std::make_unique<MaxAbsoluteJob>();
    job->inputs = {const_cast<PolynomialBaseInterface<double>*>(in)};
    job->output = out;
    job->count = count;
    submit(job);
}

void CudaJobQueue::add_extract_double_diagonals(const double* matrix, double* out, int32_t giants, int32_t babies) {
    auto job = std::make_unique<ExtractDoubleDiagonalsJob>();
    job->inputs = {const_cast<double*>(matrix)};
    job->output = out;
    job->giants = giants;
    job->babies = babies;
    job->side = giants * babies;
    submit(job);
}

void CudaJobQueue::add_extract_complex_double_diagonals(const Complex* matrix, Complex* out, int32_t giants,
                                                        int32_t babies) {
    auto job = std::make_unique<ExtractComplexDoubleDiagonalsJob>();
    job->inputs = {const_cast<Complex*>(matrix)};
    job->output = out;
    job->giants = giants;
    job->babies = babies;
    job->side = giants * babies;
    submit(job);
}

void CudaJobQueue::add_fill_double(double* out, double value, int32_t count, int32_t first) {
    auto job = std::make_unique<FillDoubleJob>();
    job->inputs = {out};
    job->output = out;
    job->value = value;
    job->count = count;
    job->first = first;
    submit(job);
}

void CudaJobQueue::add_fill_complex_double(Complex* out, Complex value, int32_t count, int32_t first) {
    auto job = std::make_unique<FillComplexDoubleJob>();
    job->inputs = {out};
    job->output = out;
    job->value = value;
    job->count = count;
    job->first = first;
    submit(job);
}

void CudaJobQueue::add_normalize(const double* in, double* out) {
    auto job = std::make_unique<NormalizeJob>();
    job->inputs = {const_cast<double*>(in)};
    job->output = out;
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_apply_twister(const double* in, double* out, int32_t count, double x) {
    auto job = std::make_unique<ApplyTwisterJob>();
    job->inputs = {const_cast<double*>(in)};
    job->output = out;
    job->count = count;
    job->angle_step = x;
    submit(job);
}

void CudaJobQueue::add_apply_skewer(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                    double x) {
    auto job = std::make_unique<ApplySkewerJob>();
    job->inputs = {const_cast<PolynomialBaseInterface<double>*>(in)};
    job->output = out;
    job->count = fft_length;
    job->angle_step = x;
    submit(job);
}

void CudaJobQueue::add_pre_permute(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                   const uint64_t* table, int32_t count, int32_t output_length) {
    auto job = std::make_unique<PrePermuteJob>();
    job->inputs = {const_cast<PolynomialBaseInterface<double>*>(in)};
    job->output = out;
    job->index_table = table;
    job->count = count;
    job->output_length = output_length;
    submit(job);
}

void CudaJobQueue::add_pre_permute_complex(const PolynomialBaseInterface<Complex>* in,
                                           PolynomialBaseInterface<double>* out, const uint64_t* table, int32_t count,
                                           int32_t output_length) {
    auto job = std::make_unique<PrePermuteComplexJob>();
    job->inputs = {const_cast<PolynomialBaseInterface<Complex>*>(in)};
    job->output = out;
    job->index_table = table;
    job->count = count;
    job->output_length = output_length;
    submit(job);
}

void CudaJobQueue::add_permute_after_ifft_to_double(const double* in, double* out, const uint64_t* table,
                                                    double factor) {
    auto job = std::make_unique<PermuteAfterIfftToDoubleJob>();
    job->inputs = {const_cast<double*>(in)};
    job->output = out;
    job->index_table = table;
    job->count = fft_length;
    job->factor = factor;
    submit(job);
}

void CudaJobQueue::add_permute_after_ifft_to_complex_double(const double* in, std::complex<double>* out,
                                                            const uint64_t* table, double factor) {
    auto job = std::make_unique<PermuteAfterIfftToComplexDoubleJob>();
    job->inputs = {const_cast<double*>(in)};
    job->output = out;
    job->index_table = table;
    job->count = fft_length;
    job->factor = factor;
    submit(job);
}

void CudaJobQueue::add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                            int32_t count) {
    auto job = std::make_unique<CastInt64ToDoubleJob>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    job->limb_count = count;
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) {
    auto job = std::make_unique<ApplyScaleJob>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    job->scale = scale;
    job->coefficient_count = coefficient_count;
    submit(job);
}

void CudaJobQueue::add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in,
                                                     PolynomialInterface* out, long double scale) {
    auto job = std::make_unique<CastDoubleToIntWithScaleJob>();
    job->inputs = {const_cast<PolynomialBaseInterface<double>*>(in)};
    job->output = out;
    job->scale = scale;
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_double_to_rns_with_scale_cuda(const PolynomialBaseInterface<double>* in,
                                                     PolynomialInterface* out, const uint64_t* q,
                                                     unsigned __int128* scratch, int32_t count, long double scale) {
    auto job = std::make_unique<DoubleToRNSWithScaleJobCUDA>();
    job->inputs = {const_cast<PolynomialBaseInterface<double>*>(in)};
    job->output = out;
    job->moduli = q;
    job->scratch = scratch;
    job->limb_count = count;
    job->count = fft_length;
    job->scale = static_cast<double>(scale);
    submit(job);
}

namespace {

template <class J>
std::unique_ptr<J> decode_job(const PolynomialInterface* in, PolynomialBaseInterface<double>* out, const uint64_t* q,
                              unsigned __int128* scratch, const DeviceDecodeTables& tables, int32_t count,
                              int32_t length) {
    auto job = std::make_unique<J>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    job->moduli = q;
    job->scratch = scratch;
    job->tables = tables;
    job->limb_count = count;
    job->count = length;
    return job;
}

}  // namespace

void CudaJobQueue::add_inverse_ntt_exit(const PolynomialInterface* in, PolynomialInterface* out,
                                        const SwitchingBasisConstants& basis) {
    auto job = std::make_unique<InverseNTTExitJob>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    job->basis = basis, job->coefficient_count = coefficient_count, job->log_coefficient_count = log_coefficient_count;
    submit(job);
}

void CudaJobQueue::add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) {
    auto job = std::make_unique<SwitchingProductsJob>();
    job->basis = basis, job->coefficient_count = coefficient_count, job->log_coefficient_count = log_coefficient_count;
    job->set_work(work);
    submit(job);
}

void CudaJobQueue::add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z,
                                                const uint64_t* const* inverses, const PolynomialInterface* addend,
                                                const SwitchingBasisConstants& basis, const uint64_t* factors,
                                                const int64_t* shifts) {
    auto job = std::make_unique<DivideBySpecialPrimesJobCUDA>();
    job->inputs = {y};
    if (addend != nullptr) job->inputs.push_back(mutable_operand(addend));
    job->output = z;
    job->basis = basis, job->coefficient_count = coefficient_count, job->log_coefficient_count = log_coefficient_count;
    job->inverses.assign(inverses, inverses + basis.special_rows);
    job->factors = factors;
    job->shifts = shifts;
    submit(job);
}

void CudaJobQueue::add_rns_to_double_cuda(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                          const uint64_t* q, unsigned __int128* scratch,
                                          const DeviceDecodeTables& tables, int32_t count) {
    auto job = decode_job<RNSToDoubleJobCUDA>(in, out, q, scratch, tables, count, fft_length);
    submit(job);
}

void CudaJobQueue::add_rns_to_double_with_power_of_two_cuda(const PolynomialInterface* in,
                                                            PolynomialBaseInterface<double>* out, const uint64_t* q,
                                                            unsigned __int128* scratch,
                                                            const DeviceDecodeTables& tables, int32_t count) {
    auto job = decode_job<RNSToDoubleWithPowerOfTwoJobCUDA>(in, out, q, scratch, tables, count, fft_length);
    submit(job);
}

namespace {

template <int Chains>
std::unique_ptr<PowerOfTwoFromRNSChainsJob<Chains>> chains_job(const PolynomialInterface* in, PolynomialInterface* out,
                                                               std::initializer_list<const uint64_t*> tables, int32_t n,
                                                               int32_t in_row, int32_t out_row) {
    auto job = std::make_unique<PowerOfTwoFromRNSChainsJob<Chains>>();
    job->inputs = {mutable_operand(in)};
    job->output = out;
    std::copy(tables.begin(), tables.end(), job->tables);
    job->coefficient_count = n;
    job->input_offset = in_row;
    job->output_offset = out_row;
    return job;
}

}  // namespace

void CudaJobQueue::add_power_of_two_from_3_rns_chains(const PolynomialInterface* in, PolynomialInterface* out,
                                                      const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                      const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                      int32_t in_row, int32_t out_row) {
    auto job = chains_job<3>(in, out, {m, q, q_prime, half, c, e}, coefficient_count, in_row, out_row);
    submit(job);
}

void CudaJobQueue::add_power_of_two_from_2_rns_chains(const PolynomialInterface* in, PolynomialInterface* out,
                                                      const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                      const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                      int32_t in_row, int32_t out_row) {
    auto job = chains_job<2>(in, out, {m, q, q_prime, half, c, e}, coefficient_count, in_row, out_row);
    submit(job);
}

void CudaJobQueue::add_power_of_two_from_1_rns_chain(const PolynomialInterface* in, PolynomialInterface* out,
                                                     const uint64_t* m, const uint64_t* q, const uint64_t* half,
                                                     int32_t in_row, int32_t out_row) {
    auto job = chains_job<1>(in, out, {m, q, half}, coefficient_count, in_row, out_row);
    submit(job);
}

}  // namespace ostrel::fhe
