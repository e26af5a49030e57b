// The job makers of JobScheduler: each fills the job of its primitive as the serial loop reads its
// arguments (constants from the work's first row, count limbs of N words) and stages it.
#include "ostrel/exec/job_scheduler.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

#include "ostrel/data/host_buffer_pool.h"

namespace ostrel::fhe {
namespace {

PolynomialInterface* mutable_operand(const PolynomialInterface* p) { return const_cast<PolynomialInterface*>(p); }
// A polynomial of doubles holds its complex values as (real, imaginary) pairs.
Complex* complex_values(const RealRows* p) { return reinterpret_cast<Complex*>(p->data()); }

}  // namespace

void JobScheduler::add_tensor_product(const TensorOperands& operands, const RowConstants& rows) {
    auto job = std::make_unique<TensorProductJob>();
    job->inputs = {mutable_operand(operands.a0), mutable_operand(operands.a1)};
    if (operands.b0 != nullptr)
        job->inputs.insert(job->inputs.end(), {mutable_operand(operands.b0), mutable_operand(operands.b1)});
    job->output = operands.r0;
    job->r1 = operands.r1, job->r2 = operands.r2;
    job->double_moduli = rows.two_q, job->moduli = rows.q, job->mont_constants = rows.q_prime;
    job->limb_count = rows.count;
    job->coefficient_count = chunk_;
    // Ranges short enough for the hand-out to even the workers' shares out: a row takes over half a
    // millisecond at N = 2^16, which left the stage a row after its average.
    job->pieces = 16 * thread_count_;
    // r1 and r2 are written by the same tasks as r0.
    append(stage_and_record(*job, StageType::limb, {storage_address(operands.r1), storage_address(operands.r2)}).jobs,
           job);
}

void JobScheduler::add_mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables,
                                          int32_t count) {
    const auto [t, key0, key1, acc0, acc1] = operands;
    auto job = std::make_unique<MontMultAddPairJob>();
    job->inputs = {mutable_operand(t), mutable_operand(key0), mutable_operand(key1)};
    job->output = acc0;
    job->acc1 = acc1;
    job->double_moduli = tables.two_q, job->moduli = tables.q, job->mont_constants = tables.q_prime;
    job->limb_count = count;
    job->coefficient_count = chunk_;
    // acc1's rows are written by the tasks placed by acc0's rows. When the last writer of acc1 was a pair on
    // the same two accumulators, and nothing read acc1 since, this pair may join its stage: the pool runs
    // the tasks of one acc0 row in staging order, so a sum of products stays one stage, as it is with
    // single multiply-adds. Otherwise acc1 goes strictly after its last writer and reader. Either way the
    // stage counts as a reader of acc1, so that no other writer of acc1 (placed by acc1's rows) joins it.
    const void* first = storage_address(acc0);
    const void* second = storage_address(acc1);
    bool joins = false;
    if (const auto pair = paired_.find(second); pair != paired_.end() && pair->second.first == first) {
        const auto writer = last_writer_.find(second);
        const auto reader = last_reader_.find(second);
        joins = writer != last_writer_.end() && writer->second == pair->second.second &&
                (reader == last_reader_.end() || reader->second <= pair->second.second);
    }
    JobStage& stage =
        joins ? stage_and_record(*job, StageType::limb) : stage_and_record(*job, StageType::limb, {second});
    last_writer_[second] = std::max(last_writer_[second], stage.index);
    int32_t& reader = last_reader_[second];
    reader = std::max(reader, stage.index);
    paired_[second] = {first, stage.index};
    append(stage.jobs, job);
}

void JobScheduler::add_copy_to_polynomial(const int64_t* values, PolynomialInterface* polynomial, int32_t count) {
    auto job = one_input_job<CopyToPolynomialJob>(values, polynomial);
    job->limb_count = count;
    job->coefficient_count = chunk_;
    submit(job, StageType::limb);
}

void JobScheduler::add_inverse_ntt_exit(const PolynomialInterface* in, PolynomialInterface* out,
                                        const SwitchingBasisConstants& basis) {
    auto job = one_input_job<InverseNTTExitJob>(in, out);
    job->basis = basis, job->coefficient_count = chunk_, job->log_coefficient_count = log_chunk_;
    submit(job, StageType::limb);
}

void JobScheduler::add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) {
    auto job = std::make_unique<SwitchingProductsJob>();
    job->basis = basis, job->coefficient_count = chunk_, job->log_coefficient_count = log_chunk_;
    job->set_work(work);
    // The last round of rows is cut by digits once a row is long enough for its share to outweigh the
    // extra stage that adds the partial sums back.
    constexpr int32_t min_split_coefficients = 1 << 12;
    if (chunk_ >= min_split_coefficients)
        job->plan = plan_switching_pieces(basis.level_rows + basis.special_rows, work.digit_count, thread_count_);
    std::unique_ptr<SwitchingPartialsJob> partials;
    if (job->plan.slot_count > 0) {
        // From the host pool: the slots come back each operation, and fresh pages cost more than their sums.
        const size_t words = size_t{2} * static_cast<size_t>(job->plan.slot_count) * static_cast<size_t>(chunk_);
        job->partials =
            std::shared_ptr<int64_t[]>(pool_allocate<int64_t>(words), [words](int64_t* p) { pool_release(p, words); });
        partials = std::make_unique<SwitchingPartialsJob>();
        partials->output = work.acc0;
        partials->acc1 = work.acc1;
        partials->basis = basis, partials->coefficient_count = chunk_, partials->log_coefficient_count = log_chunk_;
        partials->plan = job->plan;
        partials->pieces = thread_count_;
        partials->partials = job->partials;
    }
    // acc1 is written by the same tasks as acc0.
    append(stage_and_record(*job, StageType::limb, {storage_address(work.acc1)}).jobs, job);
    // The sums of the pieces, after every piece: strictly after the products' stage on both accumulators.
    if (partials)
        append(
            stage_and_record(*partials, StageType::limb, {storage_address(work.acc0), storage_address(work.acc1)}).jobs,
            partials);
}

void JobScheduler::add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z,
                                                const uint64_t* const* inverses, const PolynomialInterface* addend,
                                                const SwitchingBasisConstants& basis) {
    const std::vector<const uint64_t*> tables(inverses, inverses + basis.special_rows);
    auto exit = one_input_job<ExitSpecialRowsJob>(y, y);
    exit->basis = basis, exit->coefficient_count = chunk_, exit->log_coefficient_count = log_chunk_;
    auto special = one_input_job<SubtractSpecialRowsJob>(y, y);
    special->basis = basis, special->coefficient_count = chunk_, special->log_coefficient_count = log_chunk_;
    special->inverses = tables;
    special->pieces = thread_count_;
    auto level = std::make_unique<DivideLevelRowsJob>();
    level->inputs = {y};
    if (addend != nullptr) level->inputs.push_back(mutable_operand(addend));
    level->output = z;
    level->basis = basis, level->coefficient_count = chunk_, level->log_coefficient_count = log_chunk_;
    level->inverses = tables;
    // Each special row's task is placed by its row, but y's last writer may have written it as part of a
    // wider task placed by another row (the products write two accumulators by acc0's rows): strictly after
    // it. The chain's one task reads every special row but is placed by the first: strictly after the
    // exits, which ran on other workers.
    append(stage_and_record(*exit, StageType::limb, {storage_address(y)}).jobs, exit);
    if (basis.special_rows > 1) append(stage_and_record(*special, StageType::limb, {storage_address(y)}).jobs, special);
    submit(level, StageType::limb);
}

void JobScheduler::add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread, long double scale,
                                          ResiduePolynomial* out, const RowConstants& rows) {
    auto job = one_input_job<EncodeSpreadRowsJob>(coefficients, out);
    job->scale = scale;
    job->q = rows.q, job->q_prime = rows.q_prime, job->r2 = rows.montgomery_square, job->twiddles = rows.twiddles;
    job->support = spread.support, job->gap = spread.gap, job->limb_count = rows.count,
    job->coefficient_count = chunk_;
    submit(job, StageType::limb);
}

void JobScheduler::add_extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) {
    auto job = one_input_job<ExtendDigitRowsJob>(digit.v, digit.t);
    job->basis.q = rows.q, job->basis.q_prime = rows.q_prime, job->basis.two_q = rows.two_q;
    job->basis.forward_twiddles = rows.twiddles;
    job->basis.level_rows = rows.count;
    job->coefficient_count = chunk_, job->log_coefficient_count = log_chunk_;
    job->row_count = digit.row_count;
    // The factors usually live on the caller's stack.
    job->factors.assign(digit.factors, digit.factors + int64_t{rows.count} * digit.row_count);
    submit(job, StageType::limb);
}

void JobScheduler::add_key_pair_dot(const KeyPairDot& work, const RowConstants& rows) {
    auto job = std::make_unique<KeyPairDotJob>();
    job->terms.assign(work.terms, work.terms + work.digits);
    job->k0.assign(work.key0, work.key0 + work.digits);
    job->k1.assign(work.key1, work.key1 + work.digits);
    for (const auto* list : {&job->terms, &job->k0, &job->k1})
        for (const PolynomialInterface* p : *list) job->inputs.push_back(mutable_operand(p));
    job->output = work.acc0;
    job->acc1 = work.acc1;
    job->basis.q = rows.q, job->basis.q_prime = rows.q_prime, job->basis.level_rows = rows.count;
    job->coefficient_count = chunk_, job->log_coefficient_count = log_chunk_;
    // acc1 is written by the tasks placed by acc0's rows.
    append(stage_and_record(*job, StageType::limb, {storage_address(work.acc1)}).jobs, job);
}

void JobScheduler::add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                           const std::complex<double>* table) {
    auto job = one_input_job<FFTJob>(reinterpret_cast<Complex*>(in->data()), reinterpret_cast<Complex*>(out->data()));
    job->twiddles = table;
    job->count = fft_chunk_;
    job->log_count = log_fft_chunk_;
    submit_fft(job);
}

void JobScheduler::add_uniform(PolynomialInterface* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                               int64_t count, int32_t output_offset) {
    auto job = make_uniform_job(sampler, out, bound, offset, count, output_offset);
    submit_random(job);
}

void JobScheduler::add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) {
    auto job = make_discrete_gaussian_job(sampler, out, count);
    submit_random(job);
}

void JobScheduler::add_sparse_ternary(const PolynomialInterface* in, PolynomialInterface* out, int32_t h) {
    auto job = one_input_job<SparseTernaryJob>(in, out);
    job->weight = h;
    job->coefficient_count = chunk_;
    submit(job, StageType::limb);
}

void JobScheduler::add_pre_permute(const RealRows* slots, RealRows* out, const uint64_t* table, int32_t slot_count) {
    auto job = one_input_job<PrePermuteJob>(slots, out);
    job->index_table = table;
    job->count = slot_count;
    job->output_length = 2 * fft_chunk_;
    submit_conversion(job);
}

void JobScheduler::add_pre_permute(const PolynomialBaseInterface<Complex>* slots, RealRows* out, const uint64_t* table,
                                   int32_t slot_count) {
    auto job = one_input_job<PrePermuteComplexJob>(slots, out);
    job->index_table = table;
    job->count = slot_count;
    job->output_length = 2 * fft_chunk_;
    submit_conversion(job);
}

void JobScheduler::add_permute_after_ifft(const RealRows* values, double* out, const uint64_t* table, double factor) {
    auto job = one_input_job<PermuteAfterIfftToDoubleJob>(values->data(), out);
    job->index_table = table;
    job->count = fft_chunk_;
    job->factor = factor;
    stage_scatter(job);
}

void JobScheduler::add_permute_after_ifft(const RealRows* values, Complex* out, const uint64_t* table, double factor) {
    auto job = one_input_job<PermuteAfterIfftToComplexDoubleJob>(values->data(), out);
    job->index_table = table;
    job->count = fft_chunk_;
    job->factor = factor;
    stage_scatter(job);
}

void JobScheduler::add_bit_reversal_permute(RealRows* values) {
    auto job = one_input_job<BitReversalPermuteJob>(complex_values(values), complex_values(values));
    job->count = fft_chunk_;
    job->ranged = true;
    JobStage& stage = stage_and_record(*job, StageType::conversion, {job->output_address()});
    // Its pieces write outside their ranges: a later writer of the array waits for the whole stage.
    last_reader_[job->output_address()] = stage.index;
    append(stage.conversion_jobs, job);
}

void JobScheduler::add_normalize(const RealRows* in, RealRows* out) {
    auto job = one_input_job<NormalizeJob>(in->data(), out->data());
    job->count = fft_chunk_;
    stage_whole_array_in_place(job);
}

void JobScheduler::add_apply_twister(const RealRows* in, RealRows* out, double x) {
    auto job = one_input_job<ApplyTwisterJob>(in->data(), out->data());
    job->count = fft_chunk_;
    job->angle_step = x;
    submit_conversion(job);
}

void JobScheduler::add_apply_skewer(const RealRows* in, RealRows* out, double x) {
    auto job = one_input_job<ApplySkewerJob>(in, out);
    job->count = fft_chunk_;
    job->angle_step = x;
    submit_conversion(job);
}

void JobScheduler::add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) {
    auto job = one_input_job<ApplyScaleJob>(in, out);
    job->scale = scale;
    job->coefficient_count = chunk_;
    submit_conversion(job);
}

void JobScheduler::add_cast_double_to_int_with_scale(const RealRows* in, PolynomialInterface* out, long double scale) {
    auto job = one_input_job<CastDoubleToIntWithScaleJob>(in, out);
    job->scale = scale;
    job->count = fft_chunk_;
    submit_conversion(job);
}

void JobScheduler::add_double_to_rns_with_scale(const RealRows* in, PolynomialInterface* out, const uint64_t* q,
                                                int32_t count, long double scale) {
    auto job = one_input_job<DoubleToRNSWithScaleJob>(in, out);
    job->scale = scale;
    job->moduli = q;
    job->limb_count = count;
    job->count = fft_chunk_;
    submit_conversion(job);
}

void JobScheduler::add_cast_int64_to_double(const PolynomialInterface* in, RealRows* out, int32_t count) {
    auto job = one_input_job<CastInt64ToDoubleJob>(in, out);
    job->limb_count = count;
    job->count = fft_chunk_;
    submit_conversion(job);
}

void JobScheduler::add_rns_to_double(PolynomialInterface* rows, RealRows* out, const DecodeConstants& constants,
                                     int32_t count) {
    if (constants.power_of_two_row) {
        add_element<MakeUnsignedReduce2QToQJob>({.a = rows, .out = rows}, {.q = constants.moduli}, count, {},
                                                fft_chunk_);
        add_rns_to_double_with_power_of_two(rows, out, constants.moduli, *constants.product, *constants.factors,
                                            constants.constant, count);
        return;
    }
    auto job = one_input_job<RNSToDoubleJob>(rows, out);
    job->moduli = constants.moduli;
    job->modulus_product = *constants.product;
    job->half_product = *constants.half_product;
    job->crt_factors = constants.factors->data();
    job->reduction_constant = constants.constant;
    job->limb_count = count;
    job->count = fft_chunk_;
    job->reduce_rows = true;
    // The pieces write the rows they read: strictly after the rows' last writer and reader.
    append(stage_and_record(*job, StageType::conversion, {storage_address(rows)}).conversion_jobs, job);
}

void JobScheduler::add_rns_to_double_with_power_of_two(const PolynomialInterface* in, RealRows* out,
                                                       const uint64_t* moduli, const WideUInt& product,
                                                       const std::vector<WideUInt>& factors, uint64_t constant,
                                                       int32_t count) {
    auto job = one_input_job<RNSToDoubleWithPowerOfTwoJob>(in, out);
    job->moduli = moduli;
    job->modulus_product = product;
    job->crt_factors = factors.data();
    job->reduction_constant = constant;
    job->limb_count = count;
    job->count = fft_chunk_;
    submit_conversion(job);
}

void JobScheduler::add_power_of_two_from_3_rns_chains(const PolynomialInterface* in, PolynomialInterface* out,
                                                      const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                      const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                      int32_t in_row, int32_t out_row) {
    auto job = make_power_of_two_from_chains_job<3>(in, out, {m, q, q_prime, half, c, e}, chunk_, in_row, out_row);
    submit_conversion(job);
}

void JobScheduler::add_power_of_two_from_2_rns_chains(const PolynomialInterface* in, PolynomialInterface* out,
                                                      const uint64_t* m, const uint64_t* q, const uint64_t* q_prime,
                                                      const uint64_t* half, const uint64_t* c, const uint64_t* e,
                                                      int32_t in_row, int32_t out_row) {
    auto job = make_power_of_two_from_chains_job<2>(in, out, {m, q, q_prime, half, c, e}, chunk_, in_row, out_row);
    submit_conversion(job);
}

void JobScheduler::add_power_of_two_from_1_rns_chain(const PolynomialInterface* in, PolynomialInterface* out,
                                                     const uint64_t* m, const uint64_t* q, const uint64_t* half,
                                                     int32_t in_row, int32_t out_row) {
    auto job = make_power_of_two_from_chains_job<1>(in, out, {m, q, half}, chunk_, in_row, out_row);
    submit_conversion(job);
}

}  // namespace ostrel::fhe
