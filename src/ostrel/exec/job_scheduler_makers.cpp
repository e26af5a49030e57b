// The job makers of JobScheduler: each fills the job of its primitive as the serial loop reads its
// arguments (constants from the work's first row, count limbs of N words) and stages it.
#include "ostrel/exec/job_scheduler.h"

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

void JobScheduler::add_mont_mult(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                 const uint64_t* q, const uint64_t* q_prime, int32_t count, int32_t a_row,
                                 int32_t b_row) {
    auto job = limb_job<MontMultJob>({a, b}, out, count, chunk_);
    job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row;
    submit(job, StageType::limb);
}

void JobScheduler::add_mont_mult_reduce(const PolynomialInterface* a, const PolynomialInterface* b,
                                        PolynomialInterface* out, const uint64_t* q, const uint64_t* q_prime,
                                        int32_t count) {
    auto job = limb_job<MontMultReduce2QToQJob>({a, b}, out, count, chunk_);
    job->moduli = q, job->mont_constants = q_prime;
    submit(job, StageType::limb);
}

void JobScheduler::add_mont_mult_add(const PolynomialInterface* a, const PolynomialInterface* b,
                                     PolynomialInterface* acc, const uint64_t* two_q, const uint64_t* q,
                                     const uint64_t* q_prime, int32_t count, int32_t a_row, int32_t b_row) {
    auto job = limb_job<MontMultAddJob>({a, b}, acc, count, chunk_);
    job->double_moduli = two_q, job->moduli = q, job->mont_constants = q_prime;
    job->input_offsets[0] = a_row, job->input_offsets[1] = b_row;
    submit(job, StageType::limb);
}

void JobScheduler::add_mont_mult_add_pair(const PolynomialInterface* t, const PolynomialInterface* k0,
                                          const PolynomialInterface* k1, PolynomialInterface* acc0,
                                          PolynomialInterface* acc1, const uint64_t* two_q, const uint64_t* q,
                                          const uint64_t* q_prime, int32_t count) {
    add_mont_mult_add(t, k0, acc0, two_q, q, q_prime, count, 0, 0);
    add_mont_mult_add(t, k1, acc1, two_q, q, q_prime, count, 0, 0);
}

void JobScheduler::add_mont_add(const PolynomialInterface* a, const PolynomialInterface* b, PolynomialInterface* out,
                                const uint64_t* two_q, int32_t count) {
    auto job = limb_job<MontAddJob>({a, b}, out, count, chunk_);
    job->double_moduli = two_q;
    submit(job, StageType::limb);
}

void JobScheduler::add_ntt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                           const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                           int32_t in_row, int32_t out_row) {
    auto job = transform_job<NTTJob>(in, out, twiddles, two_q, q, q_prime, count, in_row, out_row, chunk_, log_chunk_);
    submit_ntt(job);
}

void JobScheduler::add_intt(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* twiddles,
                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int32_t count,
                            int32_t in_row, int32_t out_row) {
    auto job = transform_job<INTTJob>(in, out, twiddles, two_q, q, q_prime, count, in_row, out_row, chunk_, log_chunk_);
    submit_intt(job);
}

}  // namespace ostrel::fhe
