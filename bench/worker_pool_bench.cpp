// Cost of the "parallel" mode's hand-over and what it buys: the dispatch-and-wait round trip of 8 workers
// with one trivial task each (every staged operation pays it once per stage), and the forward NTT of every
// row of a top-level log N 16 key-basis polynomial (27 level primes and 4 special primes) as whole-row tasks
// on the pool beside the serial loop, in the same run. Each figure is the fastest of its repetitions, since
// the machine may be shared; the speed-up is serial time over pool time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ostrel/kernels/ntt.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/exec/transform_jobs.h"
#include "ostrel/exec/worker_pool.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kLogN = 16;
constexpr int kN = 1 << kLogN;
constexpr int kRows = 31;

class NopTask final : public TypedTask<int64_t> {
public:
    bool run() override { return true; }
};

template <class F>
double fastest_seconds(int repetitions, int iterations, F&& body) {
    double best = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < iterations; ++i) body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / iterations);
    }
    return best;
}

void assign(TaskList& tasks) {
    std::map<const void*, int32_t> ordinals;
    for (auto& task : tasks)
        task->worker = ordinals.emplace(task->output_address(), static_cast<int32_t>(ordinals.size())).first->second;
}

int run() {
    WorkerPool pool;
    pool.start(kWorkers);
    std::vector<int64_t> targets(kWorkers);

    const double round_trip = fastest_seconds(5, 2000, [&] {
        TaskList tasks;
        for (int k = 0; k < kWorkers; ++k) {
            auto task = std::make_unique<NopTask>();
            task->worker = k;
            task->output = &targets[static_cast<size_t>(k)];
            tasks.push_back(std::move(task));
        }
        pool.dispatch(tasks);
        pool.wait();
    });

    std::vector<uint64_t> q, q_prime, two_q, forward;
    for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_twiddle_order(kLogN));
        q.push_back(m.modulus);
        q_prime.push_back(m.montgomery_q_prime);
        two_q.push_back(m.twice_modulus);
        forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
    }
    Polynomial in(kRows, kN, 0, 0, true), out(kRows, kN, 0, 0, true);
    std::mt19937_64 rng(1);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) in.row(r)[j] = static_cast<int64_t>(rng() % q[static_cast<size_t>(r)]);
    SerialBackend backend(kN, kLogN, kN, kLogN);

    const double serial = fastest_seconds(
        5, 3, [&] { backend.ntt(&in, &out, forward.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0); });
    NTTJob job;
    job.inputs = {&in}, job.output = &out, job.twiddles = forward.data();
    job.double_moduli = two_q.data(), job.moduli = q.data(), job.mont_constants = q_prime.data();
    job.limb_count = kRows, job.coefficient_count = kN, job.log_coefficient_count = kLogN;
    const double parallel = fastest_seconds(5, 3, [&] {
        // The scheduler's chunk N: one whole-row task per limb, spread by output row.
        TaskList tasks = split_ntt_tasks(job, kN, 0, kLogN, true);
        assign(tasks);
        pool.dispatch(tasks);
        pool.wait();
    });

    std::printf("dispatch-and-wait round trip, %d workers x 1 trivial task: %.2f us\n", kWorkers, round_trip * 1e6);
    std::printf("NTT stage, log N %d, %d rows: serial %.2f ms, pool of %d %.2f ms, speed-up %.2fx\n", kLogN, kRows,
                serial * 1e3, kWorkers, parallel * 1e3, serial / parallel);
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main() { return ostrel::fhe::run(); }
