// link: ostrel_exec
// Jobs' tasks through a real pool: each distinct output address gets the next ordinal (as the scheduler
// assigns them), so the tasks of one row run in order on one worker and rows run in parallel. The words
// equal the serial loops for 1, 2, 3 and 8 workers; under ThreadSanitizer this is the race check of the
// hand-over and of the sampling streams.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "exec/exec_test_support.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/exec/transform_jobs.h"
#include "ostrel/exec/worker_pool.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

using namespace std::chrono_literals;

// Runs a forward transform, a Montgomery product, an inverse transform and a uniform draw as task
// lists on a worker pool and compares their words with those of SerialBackend and of a one-stream
// sampler. run_on numbers the tasks, dispatches them and waits, so a stage has finished before the
// next one reads its output. The serial results are computed once; the pool runs repeat for
// several worker counts, the transforms and the product also for two chunk sizes.
constexpr int kLogN = 8;
constexpr int kN = 1 << kLogN;
// Six rows lie between the worker counts used below: more rows than workers for 1, 2 and 3, fewer
// rows than workers for 8.
constexpr int kRows = 6;

// The scheduler's assignment: the k-th distinct output address since the last dispatch gets ordinal k.
void assign(TaskList& tasks) {
    std::map<const void*, int32_t> ordinals;
    for (auto& task : tasks) {
        // ordinals.size() is read before the insertion, so the first new address gets 0 and the
        // second gets 1. For a known address emplace changes nothing and it->second is the earlier
        // ordinal: outputs A, A, B, A give 0, 0, 1, 0.
        auto [it, fresh] = ordinals.emplace(task->output_address(), static_cast<int32_t>(ordinals.size()));
        // The ordinal is not reduced by the number of workers, so it can exceed it; fitting it to
        // a real worker is left to the pool.
        task->worker = it->second;
    }
}

void run_on(WorkerPool& pool, TaskList tasks) {
    assign(tasks);
    pool.dispatch(tasks);
    // The wait is the barrier between stages: callers read the output, or hand it to the next job,
    // as soon as run_on returns.
    pool.wait();
}

TEST(PoolJobs, StagesThroughThePoolEqualTheSerialLoops) {
    testing::Watchdog watchdog(300s);
    std::vector<uint64_t> q, q_prime, two_q, forward, inverse;
    for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_twiddle_order(kLogN));
        q.push_back(m.modulus);
        q_prime.push_back(m.montgomery_q_prime);
        two_q.push_back(m.twice_modulus);
        // The tables of the primes lie one behind another in the order of the moduli, because a
        // transform gets one twiddle pointer for all rows.
        forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
        inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
    }
    std::mt19937_64 rng(7);
    Polynomial a(kRows, kN, 0, 0, true), b(kRows, kN, 0, 0, true);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) {
            // Values are drawn below twice the row's modulus, so the transform and the product
            // also meet inputs that are not fully reduced.
            a.row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
            b.row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
        }
    SerialBackend backend(kN, kLogN, kN, kLogN);
    Polynomial want_ntt(kRows, kN, 0, 0, true), want_product(kRows, kN, 0, 0, true), want_back(kRows, kN, 0, 0, true);
    backend.ntt(&a, &want_ntt, forward.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    backend.mont_mult(&want_ntt, &b, &want_product, q.data(), q_prime.data(), kRows, 0, 0);
    backend.intt(&want_product, &want_back, inverse.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    std::array<uint32_t, 8> key = {11, 12, 13, 14, 15, 16, 17, 18};
    RandomSampler single(1, 0, key, std::array<uint8_t, 2>{1, 2});
    // 253 values are 63 keystream blocks of four and one value more, so the draw ends inside a
    // block.
    std::vector<int64_t> want_uniform(kN - 3);
    single.sample_uniform(want_uniform.data(), 1 << 20, 0, kN - 3);

    for (int workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkerPool pool;
        pool.start(workers);
        for (int chunk : {kN, kN / 4}) {
            Polynomial ntt_out(kRows, kN, 0, 0, true), product(kRows, kN, 0, 0, true), back(kRows, kN, 0, 0, true);
            NTTJob ntt;
            ntt.inputs = {&a}, ntt.output = &ntt_out, ntt.twiddles = forward.data();
            ntt.double_moduli = two_q.data(), ntt.moduli = q.data(), ntt.mont_constants = q_prime.data();
            ntt.limb_count = kRows, ntt.coefficient_count = kN, ntt.log_coefficient_count = kLogN;
            // Later levels read words that earlier levels wrote, perhaps in another chunk, so each
            // stage is dispatched and awaited by itself.
            for (const TransformStage& e : plan_ntt_stages(chunk, kLogN))
                run_on(pool, split_ntt_tasks(ntt, chunk, e.from_level, e.to_level, e.whole));

            MontMultJob mult;
            mult.inputs = {&ntt_out, &b}, mult.output = &product, mult.moduli = q.data();
            mult.mont_constants = q_prime.data(), mult.limb_count = kRows, mult.coefficient_count = kN;
            run_on(pool, mult.make_tasks(chunk));

            INTTJob intt;
            intt.inputs = {&product}, intt.output = &back, intt.twiddles = inverse.data();
            intt.double_moduli = two_q.data(), intt.moduli = q.data(), intt.mont_constants = q_prime.data();
            intt.limb_count = kRows, intt.coefficient_count = kN, intt.log_coefficient_count = kLogN;
            for (const TransformStage& e : plan_intt_stages(chunk, kLogN))
                run_on(pool, split_intt_tasks(intt, chunk, e.from_level, e.to_level, e.whole));

            for (int r = 0; r < kRows; ++r)
                for (int j = 0; j < kN; ++j) {
                    // Words are compared as they stand, so a result that is congruent modulo q but
                    // reduced differently fails too. The product has no check of its own; it is
                    // covered through its inverse transform.
                    ASSERT_EQ(ntt_out.row(r)[j], want_ntt.row(r)[j]) << "ntt row " << r;
                    ASSERT_EQ(back.row(r)[j], want_back.row(r)[j]) << "intt row " << r;
                }
        }
        // Sampling streams write interleaved blocks of one row from several workers.
        RandomSampler sampler(4, 0, key, std::array<uint8_t, 2>{1, 2});
        Polynomial noise(1, kN, 0, 0, true);
        // The sampler was built anew for this pool from the reference's key and nonce, so its draw
        // starts at the same keystream block. With four streams it must still give the words of
        // the single one.
        auto job = make_uniform_job(sampler, &noise, 1 << 20, 0, kN - 3);
        run_on(pool, job->make_tasks(kN));
        for (int j = 0; j < kN - 3; ++j) ASSERT_EQ(noise.row(0)[j], want_uniform[j]) << j;
    }
}

}  // namespace
}  // namespace ostrel::fhe
