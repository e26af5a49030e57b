// The job makers of CudaJobQueue: each fills the job of its primitive as the serial loop reads its
// arguments (constants from the work's first row, count limbs of N words) and hands it to the queue.
#include "ostrel/exec/cuda_job_queue.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/random_sampler.h"

namespace ostrel::fhe {
namespace {

// Each maker builds a job object, sets its operand pointers, constants and lengths, and only then
// hands it to submit, or to submit_random for a sampler draw. The arithmetic is left to the job.
// Several makers instead chain simpler ones, and there the order of calls matters because a later
// job reads the rows an earlier one wrote. Lengths mostly come from the queue's own fft_length and
// coefficient_count, so a caller passes only what varies. The const_cast helper lets a read-only
// operand sit in a job's list of mutable inputs.
PolynomialInterface* mutable_operand(const PolynomialInterface* p) { return const_cast<PolynomialInterface*>(p); }

}  // namespace

// Who must keep the source array alive depends on async. A queue that is not async copies count *
// coefficient_count words into the job, so 3 limbs of 4 coefficients copy 12 words. The count must
// not be negative, since the cast to size_t would turn it into a huge length.
void CudaJobQueue::add_copy_to_polynomial(const int64_t* values, PolynomialInterface* polynomial, int32_t count) {
    auto job = std::make_unique<CopyToPolynomialJob>();
    if (async) {
        // Uploaded at once: the copy has taken its bytes when the call returns.
        job->inputs = {const_cast<int64_t*>(values)};
    } else {
        // Uploaded at the flush, when the caller's array may be gone: the job keeps its own copy.
        job->values.assign(values, values + static_cast<size_t>(count) * static_cast<size_t>(coefficient_count));
        // The pointer is taken only after the assign, which may allocate the vector's storage. It
        // stays valid for as long as the job lives and its vector is not resized.
        job->inputs = {job->values.data()};
    }
    job->output = polynomial;
    job->limb_count = count;
    job->coefficient_count = coefficient_count;
    submit(job);
}

// The job is built from the sampler and goes through submit_random rather than submit, as the
// Gaussian draw does. The bound, offset and range are passed on unchanged.
void CudaJobQueue::add_uniform(PolynomialInterface* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                               int64_t count, int32_t output_offset) {
    auto job = make_uniform_job(sampler, out, bound, offset, count, output_offset);
    submit_random(job);
}

void CudaJobQueue::add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) {
    // Tested before the sampler reaches the job maker, so a missing table throws with no job built
    // or queued.
    if (sampler.device_table() == nullptr)
        throw std::logic_error("CudaJobQueue: the sampler's table is not on the device");
    auto job = make_discrete_gaussian_job(sampler, out, count);
    job->device_thresholds = sampler.device_table();
    submit_random(job);
}

void CudaJobQueue::add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                           const std::complex<double>* table) {
    // The double storage is viewed as complex values, and the count set below is in complex values
    // too: an fft_length of 8 covers 16 doubles in each buffer.
    auto job = one_input_job<FFTJob>(reinterpret_cast<Complex*>(in->data()), reinterpret_cast<Complex*>(out->data()));
    job->twiddles = table;
    job->count = fft_length;
    job->log_count = log_fft_length;
    submit(job);
}

void CudaJobQueue::add_bit_reversal_permute(std::complex<double>* values) {
    auto job = std::make_unique<BitReversalPermuteJob>();
    // No input is recorded because the permutation works in place: the array is both source and
    // destination, and its old order is lost.
    job->output = values;
    job->count = fft_length;
    submit(job);
}

// The length comes from the caller here, not from fft_length, so it must stay within the rows of
// the input.
void CudaJobQueue::add_max_absolute(const PolynomialBaseInterface<double>* in, double* out, int32_t count) {
    auto job = one_input_job<MaxAbsoluteJob>(in, out);
    job->count = count;
    submit(job);
}

void CudaJobQueue::add_extract_double_diagonals(const double* matrix, double* out, int32_t giants, int32_t babies) {
    auto job = one_input_job<ExtractDoubleDiagonalsJob>(matrix, out);
    job->giants = giants;
    job->babies = babies;
    // The side is derived, not passed, so it always agrees with the two factors: 4 giants and 8
    // babies give a side of 32. The product must fit in int32_t.
    job->side = giants * babies;
    submit(job);
}

void CudaJobQueue::add_extract_complex_double_diagonals(const Complex* matrix, Complex* out, int32_t giants,
                                                        int32_t babies) {
    auto job = one_input_job<ExtractComplexDoubleDiagonalsJob>(matrix, out);
    job->giants = giants;
    job->babies = babies;
    // Derived as in the real-valued maker, with the same int32_t limit on the product.
    job->side = giants * babies;
    submit(job);
}

void CudaJobQueue::add_fill_double(double* out, double value, int32_t count, int32_t first) {
    // A fill has no source, so the output is also given as the one input that one_input_job
    // expects. The value written comes from the job's own field.
    auto job = one_input_job<FillDoubleJob>(out, out);
    job->value = value;
    job->count = count;
    job->first = first;
    submit(job);
}

void CudaJobQueue::add_fill_complex_double(Complex* out, Complex value, int32_t count, int32_t first) {
    // As in add_fill_double, the output doubles as the input because there is nothing to read from
    // elsewhere.
    auto job = one_input_job<FillComplexDoubleJob>(out, out);
    job->value = value;
    job->count = count;
    job->first = first;
    submit(job);
}

void CudaJobQueue::add_normalize(const double* in, double* out) {
    auto job = one_input_job<NormalizeJob>(in, out);
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_apply_twister(const double* in, double* out, int32_t count, double x) {
    auto job = one_input_job<ApplyTwisterJob>(in, out);
    job->count = count;
    // The parameter x reaches the job as its angle step. Unlike add_apply_skewer, which takes its
    // length from fft_length, this maker lets the caller choose the count.
    job->angle_step = x;
    submit(job);
}

void CudaJobQueue::add_apply_skewer(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                    double x) {
    auto job = one_input_job<ApplySkewerJob>(in, out);
    job->count = fft_length;
    job->angle_step = x;
    submit(job);
}

void CudaJobQueue::add_pre_permute(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                                   const uint64_t* table, int32_t count, int32_t output_length) {
    auto job = one_input_job<PrePermuteJob>(in, out);
    // Only the pointer is stored, so the index table must stay alive until the job has run. The
    // input count and the output length are separate values and may differ.
    job->index_table = table;
    job->count = count;
    job->output_length = output_length;
    submit(job);
}

void CudaJobQueue::add_pre_permute_complex(const PolynomialBaseInterface<Complex>* in,
                                           PolynomialBaseInterface<double>* out, const uint64_t* table, int32_t count,
                                           int32_t output_length) {
    auto job = one_input_job<PrePermuteComplexJob>(in, out);
    job->index_table = table;
    job->count = count;
    job->output_length = output_length;
    submit(job);
}

void CudaJobQueue::add_permute_after_ifft_to_double(const double* in, double* out, const uint64_t* table,
                                                    double factor) {
    auto job = one_input_job<PermuteAfterIfftToDoubleJob>(in, out);
    job->index_table = table;
    job->count = fft_length;
    // The factor travels with the permutation, so reordering and scaling take one job instead of
    // two.
    job->factor = factor;
    submit(job);
}

void CudaJobQueue::add_permute_after_ifft_to_complex_double(const double* in, std::complex<double>* out,
                                                            const uint64_t* table, double factor) {
    auto job = one_input_job<PermuteAfterIfftToComplexDoubleJob>(in, out);
    job->index_table = table;
    job->count = fft_length;
    job->factor = factor;
    submit(job);
}

void CudaJobQueue::add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                            int32_t count) {
    auto job = one_input_job<CastInt64ToDoubleJob>(in, out);
    // Two counts meet here: the parameter is a number of limbs, while the job's own count is the
    // number of values, taken from fft_length.
    job->limb_count = count;
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) {
    auto job = one_input_job<ApplyScaleJob>(in, out);
    job->scale = scale;
    // The length is coefficient_count, not the fft_length used by the conversions to and from
    // double.
    job->coefficient_count = coefficient_count;
    submit(job);
}

void CudaJobQueue::add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in,
                                                     PolynomialInterface* out, long double scale) {
    auto job = one_input_job<CastDoubleToIntWithScaleJob>(in, out);
    job->scale = scale;
    job->count = fft_length;
    submit(job);
}

void CudaJobQueue::add_double_to_rns_with_scale_cuda(const PolynomialBaseInterface<double>* in,
                                                     PolynomialInterface* out, const uint64_t* q,
                                                     unsigned __int128* scratch, int32_t count, long double scale) {
    auto job = one_input_job<DoubleToRNSWithScaleJobCUDA>(in, out);
    job->moduli = q;
    // The 128-bit scratch belongs to the caller and is only pointed to, so it must outlive the job
    // and not be used by other work running at the same time.
    job->scratch = scratch;
    job->limb_count = count;
    job->count = fft_length;
    job->scale = scale;
    submit(job);
}

namespace {

// Both decode jobs carry the same fields, so the type J alone selects the variant. The length is a
// parameter because a free function cannot see the queue's fft_length. The job comes back
// unsubmitted, and the caller must submit it.
template <class J>
std::unique_ptr<J> decode_job(const PolynomialInterface* in, PolynomialBaseInterface<double>* out, const uint64_t* q,
                              unsigned __int128* scratch, const DeviceDecodeTables& tables, int32_t count,
                              int32_t length) {
    auto job = one_input_job<J>(in, out);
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
    auto job = one_input_job<InverseNTTExitJob>(in, out);
    job->basis = basis, job->coefficient_count = coefficient_count, job->log_coefficient_count = log_coefficient_count;
    submit(job);
}

void CudaJobQueue::add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) {
    auto job = std::make_unique<SwitchingProductsJob>();
    job->basis = basis, job->coefficient_count = coefficient_count, job->log_coefficient_count = log_coefficient_count;
    // This maker sets no inputs or output itself; the operands reach the job through set_work,
    // which therefore has to run before submit.
    job->set_work(work);
    submit(job);
}

void CudaJobQueue::add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z,
                                                const uint64_t* const* inverses, const PolynomialInterface* addend,
                                                const SwitchingBasisConstants& basis, const uint64_t* factors,
                                                const int64_t* shifts) {
    auto job = std::make_unique<DivideBySpecialPrimesJobCUDA>();
    job->inputs = {y};
    // The addend is optional and goes second, so y is the first input either way. A list of one
    // entry means there is nothing to add.
    if (addend != nullptr) job->inputs.push_back(mutable_operand(addend));
    job->output = z;
    job->basis = basis, job->coefficient_count = coefficient_count, job->log_coefficient_count = log_coefficient_count;
    // Copies the row pointers, not the words behind them: with 2 special rows it takes inverses[0]
    // and inverses[1]. The caller's pointer array may go once this returns, but the rows it points
    // to must last until the job has run.
    job->inverses.assign(inverses, inverses + basis.special_rows);
    job->factors = factors;
    job->shifts = shifts;
    submit(job);
}

void CudaJobQueue::add_rns_to_double(PolynomialInterface* rows, PolynomialBaseInterface<double>* out,
                                     const DecodeConstants& constants, int32_t count) {
    // The reduction writes back into rows, so the caller's contents are overwritten. It must be
    // queued ahead of the decode, which reads the reduced words from the same rows.
    add_element<MakeUnsignedReduce2QToQJob>({.a = rows, .out = rows}, {.q = constants.moduli}, count, {}, fft_length);
    // Both branches use the queue's one conversion_scratch, so two of these conversions must not
    // run at the same time.
    if (!constants.power_of_two_row)
        add_rns_to_double_cuda(rows, out, constants.moduli, conversion_scratch, constants.device_tables, count);
    else
        add_rns_to_double_with_power_of_two_cuda(rows, out, constants.moduli, conversion_scratch,
                                                 constants.device_tables, count);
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

void CudaJobQueue::add_power_of_two_from_3_rns_chains(const PolynomialInterface* in, PolynomialInterface* out,
                                                      const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                      const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                      int32_t in_row, int32_t out_row) {
    // The tables are passed by position and share one pointer type, so a swapped pair would still
    // compile. Keep the order m, q, q_prime, half, c, e.
    auto job =
        make_power_of_two_from_chains_job<3>(in, out, {m, q, q_prime, half, c, e}, coefficient_count, in_row, out_row);
    submit(job);
}

void CudaJobQueue::add_power_of_two_from_2_rns_chains(const PolynomialInterface* in, PolynomialInterface* out,
                                                      const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                      const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                      int32_t in_row, int32_t out_row) {
    auto job =
        make_power_of_two_from_chains_job<2>(in, out, {m, q, q_prime, half, c, e}, coefficient_count, in_row, out_row);
    submit(job);
}

void CudaJobQueue::add_power_of_two_from_1_rns_chain(const PolynomialInterface* in, PolynomialInterface* out,
                                                     const uint64_t* m, const uint64_t* q, const uint64_t* half,
                                                     int32_t in_row, int32_t out_row) {
    // With a single chain only m, q and half are passed, since there is nothing to combine across
    // chains.
    auto job = make_power_of_two_from_chains_job<1>(in, out, {m, q, half}, coefficient_count, in_row, out_row);
    submit(job);
}

void CudaJobQueue::add_ntt_fused(const PolynomialInterface* in, const PolynomialInterface* factor,
                                 PolynomialInterface* out, const TransformTables& tables, int32_t count) {
    // The binding goes by position, so it depends on the field order of TransformTables. The fifth
    // field serves as the entry constant here and as the exit constant in add_intt_fused.
    const auto [twiddles, two_q, q, q_prime, w] = tables;
    add_element<MontEnterJob>({.a = in, .out = out}, {.c = w, .q = q, .q_prime = q_prime}, count, {.a = 0, .out = 0},
                              coefficient_count);
    // Runs in place on out, which the entry step has just filled; in is left untouched unless it
    // is the same polynomial as out.
    add_ntt(out, out, twiddles, two_q, q, q_prime, count, 0, 0);
    // The factor is multiplied in after the transform, so it must already be in transformed form.
    // A null factor leaves the plain transform in out.
    if (factor != nullptr)
        add_element<MontMultJob>({out, factor, out}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
}

void CudaJobQueue::add_intt_fused(const PolynomialInterface* in, const PolynomialInterface* addend,
                                  PolynomialInterface* out, const TransformTables& tables, int32_t count) {
    const auto [twiddles, two_q, q, q_prime, f] = tables;
    add_intt(in, out, twiddles, two_q, q, q_prime, count, 0, 0);
    // The order mirrors add_ntt_fused: the constant is applied after the inverse transform, in
    // place on out.
    add_element<MontEnterExitJob>({.a = out, .out = out}, {.c = f, .q = q, .q_prime = q_prime}, count,
                                  {.a = 0, .out = 0});
    // The addend joins after the exit step, so it must be in the same form as the finished output,
    // not in transformed form.
    if (addend != nullptr)
        add_element<MontAddReduce2QToQJob>({addend, out, out}, {.two_q = two_q, .q = q}, count, {0, 0, 0});
}

// Multiplies two pairs as polynomials of degree one: r0 = a0 b0, r1 = a0 b1 + a1 b0, r2 = a1 b1,
// modulo each row's q. Leaving Montgomery factors aside, (2, 3) times (5, 7) gives 10, 14 + 15 =
// 29 and 21. Inputs are read again after r0 and r1 are written, so r0 must not share storage with
// any input, nor r1 with a1, b0 or b1.
void CudaJobQueue::add_tensor_product(const TensorOperands& operands, const RowConstants& rows) {
    const auto [a0, a1, b0, b1, r0, r1, r2] = operands;
    const uint64_t* two_q = rows.two_q;
    const uint64_t* q = rows.q;
    const uint64_t* q_prime = rows.q_prime;
    const int32_t count = rows.count;
    // A null b0 asks for the square of a, and b1 is then ignored. The pair (2, 3) gives 4, 12 and
    // 9 with three products instead of four and no temporary rows.
    if (b0 == nullptr) {
        add_element<MontMultJob>({a0, a0, r0}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
        add_element<MontMultJob>({a0, a1, r1}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
        // The cross term appears twice in a square, so r1 is added to itself: 6 becomes 12.
        add_element<MontAddReduce2QToQJob>({r1, r1, r1}, {.two_q = two_q, .q = q}, count, {0, 0, 0});
        add_element<MontMultJob>({a1, a1, r2}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
        return;
    }
    add_element<MontMultJob>({a0, b0, r0}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
    // Holds only half of the cross term until the sum below. The temporary for the other half
    // takes its row count as uint8_t, so count must not exceed 255 on this path.
    add_element<MontMultJob>({a0, b1, r1}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
    // a1 b0 needs rows of its own until it is summed into r1; they go behind the sum.
    std::unique_ptr<Polynomial> t = PolynomialCUDA::allocate(static_cast<uint8_t>(count),
                                                             static_cast<uint32_t>(coefficient_count), 0, 0, device);
    add_element<MontMultJob>({a1, b0, t.get()}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
    add_element<MontAddReduce2QToQJob>({r1, t.get(), r1}, {.two_q = two_q, .q = q}, count, {0, 0, 0});
    // Ownership passes from the unique_ptr to the queue, so leaving this function does not delete
    // rows that queued jobs still use. The release must stay behind the sum, the last job to read
    // them.
    release(t.release());
    add_element<MontMultJob>({a1, b1, r2}, {.q = q, .q_prime = q_prime}, count, {.a = 0, .b = 0});
}

namespace {

// Marks a step this queue has no job for. The step's name goes into the message, as in
// "CudaJobQueue: key_pair_dot runs on the host only".
[[noreturn]] void host_only(const char* step) {
    throw std::logic_error(std::string("CudaJobQueue: ") + step + " runs on the host only");
}

}  // namespace

// Throws at the call itself, not at the flush, and queues nothing, so a caller has to choose a
// host queue for this step beforehand.
void CudaJobQueue::add_sparse_ternary(const PolynomialInterface*, PolynomialInterface*, int32_t) {
    host_only("sparse_ternary");
}

void CudaJobQueue::add_encode_spread_rows(const RealPolynomial*, SpreadSupport, long double, ResiduePolynomial*,
                                          const RowConstants&) {
    host_only("encode_spread_rows");
}

void CudaJobQueue::add_extend_digit_rows(const DigitExtension&, const RowConstants&) {
    host_only("extend_digit_rows");
}

// Like the steps above, it ignores its operands and throws.
void CudaJobQueue::add_key_pair_dot(const KeyPairDot&, const RowConstants&) { host_only("key_pair_dot"); }

}  // namespace ostrel::fhe
