// "parallel" beside "cpu" in one run: encrypt, multiply + relinearize (of two texts), relinearize (a product
// of two texts), rotate by one slot and decrypt on engines of the same log sizes (as bench/pipeline_bench
// takes them), "parallel" at each thread count against a "cpu" engine kept alive beside it. The two modes
// take turns in blocks of three calls, so that a machine shared with others slows both alike (the speed-up
// is then measured under one load rather than two). Each block starts after untimed calls of at least 50 ms:
// workers idle through the other mode's turn run their first few milliseconds of work measurably slower on
// a virtual machine (a parallel decrypt after a single untimed call took 8.3 ms where a steady stream takes
// 7), which a steady run of operations does not see.
// Per operation and thread count: the median, shortest and longest wall time over the repeats of each
// mode, the time spent outside tasks (the wall time in which no stage ran: staging, task making, releases
// and host steps), the speed-up over "cpu" of the medians, and the load average around the measurements.
// Before and after each thread count, the time of one forward NTT on each CPU the process may use, one
// CPU at a time: on a shared virtual machine single CPUs were seen running at half speed for minutes while
// the others did not, which slows "parallel" mode, whose stages wait for their slowest worker, far more than
// "cpu" mode. Speed-ups are comparable only between runs whose CPUs ran alike.
//
// usage: ostrel_parallel_bench <log_coeff_count> <special_prime_count> [repeats] [thread counts...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/primality.h"

namespace ostrel::fhe {
namespace {

// The wall time the engine's stages have taken so far ("parallel" mode; 0 otherwise).
double stage_seconds(const AbstractEngine& engine) {
    const auto* ckks = dynamic_cast<const CKKSEngine*>(&engine);
    const JobScheduler* scheduler = ckks != nullptr ? ckks->core().scheduler() : nullptr;
    return scheduler != nullptr ? scheduler->dispatch_seconds() : 0.0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Figure {
    double median = 0;
    double low = 0;
    double high = 0;
    double outside = 0;  // median wall time outside the stages
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One call of make() timed, with the wall time its stages took; the result is deleted outside the span.
template <class Make>
std::pair<double, double> time_once(const AbstractEngine& engine, Make make) {
    const double s0 = stage_seconds(engine);
    const auto start = std::chrono::steady_clock::now();
    auto result = make();
    const auto stop = std::chrono::steady_clock::now();
    const double s1 = stage_seconds(engine);
    if constexpr (std::is_pointer_v<decltype(result)>) delete result;
    const double wall = std::chrono::duration<double>(stop - start).count();
    return {wall, wall - (s1 - s0)};
}

Figure summarize(const std::vector<double>& wall, const std::vector<double>& outside) {
    return {median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
            median(outside)};
}

// The shortest of 30 forward NTTs of one 2^16 limb on a 40-bit prime, in microseconds, on each CPU of the
// process's affinity mask in turn ("cpu<i> <us>"; "cpu<i> -" where a thread could not be placed on it).
std::string cpu_speeds() {
    constexpr int log_n = 16;
    constexpr int n = 1 << log_n;
    static const NTTModulus tables = [] {
        const uint64_t m = 2 * n;
        uint64_t q = ((uint64_t{1} << 40) - 1) / m * m + 1;
        while (!is_prime(q)) q -= m;
        std::vector<int32_t> order;
        for (int blocks = n / 2; blocks >= 1; blocks /= 2)
            for (int i = 0; i < blocks; ++i) order.push_back(blocks + i);
        NTTModulus t;
        build_ntt_tables(t, q, uint64_t{1} << 62, log_n, n, order);
        return t;
    }();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return "unknown (no affinity mask)";
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        double best = -1;
        std::thread probe([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) return;
            const auto q = static_cast<int64_t>(tables.modulus);
            std::vector<int64_t> row(n), result(n);
            std::mt19937_64 rng(cpu);
            for (int64_t& w : row) w = static_cast<int64_t>(rng() % tables.modulus);
            for (int i = 0; i < 30; ++i) {
                const auto start = std::chrono::steady_clock::now();
                forward_ntt(row.data(), result.data(), tables.forward_twiddles.data(),
                            static_cast<int64_t>(tables.twice_modulus), q,
                            static_cast<int64_t>(tables.montgomery_q_prime), n, log_n);
                const double us = 1e6 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (best < 0 || us < best) best = us;
            }
        });
        probe.join();
        char entry[48];
        if (best < 0)
            std::snprintf(entry, sizeof(entry), "cpu%d - ", cpu);
        else
            std::snprintf(entry, sizeof(entry), "cpu%d %.0f ", cpu, best);
        out += entry;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

const char* const kOperations[] = {"encrypt", "multiply_relinearize", "relinearize", "rotate", "decrypt"};

// Calls per block: the modes take turns block by block.
constexpr int kBlock = 3;

// Untimed calls before each block: at least one, and at least this long in all.
constexpr double kWarmSeconds = 0.05;

// An engine of one mode with its keys and texts, ready for the five operations.
struct Bench {
    std::unique_ptr<AbstractEngine> engine;
    std::unique_ptr<SecretKey> secret_key;
    std::unique_ptr<PublicKey> public_key;
    std::unique_ptr<RelinearizationKey> relinearization_key;
    std::unique_ptr<FixedRotationKey> rotation_key;
    std::vector<double> values;
    std::unique_ptr<Ciphertext> x, y;
    std::unique_ptr<Ciphertext> product;  // x times y, three polynomials

    Bench(int log_n, int special, const char* mode, std::optional<int32_t> threads) {
        EngineTail tail;
        tail.thread_count = threads;
        engine = engine_from_log_sizes(log_n, special, mode, std::nullopt, false, false, tail);
        AbstractEngine& e = *engine;
        secret_key.reset(e.create_secret_key());
        public_key.reset(e.create_public_key(secret_key.get()));
        relinearization_key.reset(e.create_relinearization_key(secret_key.get()));
        rotation_key.reset(e.create_fixed_rotation_key(secret_key.get(), 1));
        std::mt19937_64 rng(16);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        values.resize(static_cast<size_t>(e.slot_count()));
        for (double& v : values) v = uniform(rng);
        x.reset(e.encrypt(values, public_key.get()));
        y.reset(e.encrypt(values, public_key.get()));
        product.reset(e.multiply(x.get(), y.get()));
    }

    std::pair<double, double> time(const std::string& op) {
        AbstractEngine& e = *engine;
        if (op == "encrypt") return time_once(e, [&] { return e.encrypt(values, public_key.get()); });
        if (op == "multiply_relinearize")
            return time_once(e, [&] { return e.multiply(x.get(), y.get(), relinearization_key.get()); });
        if (op == "relinearize")
            return time_once(e, [&] { return e.relinearize(product.get(), relinearization_key.get()); });
        if (op == "rotate") return time_once(e, [&] { return e.rotate(x.get(), rotation_key.get()); });
        return time_once(e, [&] { return e.decrypt(x.get(), secret_key.get()); });
    }
};

void warm(Bench& bench, const std::string& op) {
    double spent = 0;
    do spent += bench.time(op).first;
    while (spent < kWarmSeconds);
}

int run(int log_n, int special, int repeats, const std::vector<int>& thread_counts) {
    std::printf(
        "# log N %d, %d special primes, %d repeats, the modes taking turns by blocks; seconds: median [shortest, longest], "
        "wall time outside the stages (outside tasks)\n",
        log_n, special, repeats);
    std::fflush(stdout);
    Bench cpu(log_n, special, "cpu", std::nullopt);
    for (int t : thread_counts) {
        Bench par(log_n, special, "parallel", t);
        const std::string load_before = load_average();
        const std::string speeds_before = cpu_speeds();
        std::map<std::string, std::pair<Figure, Figure>> figures;
        for (const char* op : kOperations) {
            std::vector<double> cpu_wall, cpu_outside, par_wall, par_outside;
            for (int done = 0; done < repeats;) {
                const int block = std::min(kBlock, repeats - done);
                warm(cpu, op);  // each block starts warm
                for (int i = 0; i < block; ++i) {
                    const auto [wall, outside] = cpu.time(op);
                    cpu_wall.push_back(wall), cpu_outside.push_back(outside);
                }
                warm(par, op);
                for (int i = 0; i < block; ++i) {
                    const auto [wall, outside] = par.time(op);
                    par_wall.push_back(wall), par_outside.push_back(outside);
                }
                done += block;
            }
            figures[op] = {summarize(cpu_wall, cpu_outside), summarize(par_wall, par_outside)};
        }
        std::printf("# parallel %d beside cpu: load average before %s, after %s\n", t, load_before.c_str(),
                    load_average().c_str());
        std::printf("# one 2^16 NTT per CPU (us) before: %s\n# after: %s\n", speeds_before.c_str(),
                    cpu_speeds().c_str());
        for (const char* op : kOperations) {
            const auto& [c, f] = figures.at(op);
            std::printf("cpu\t%s\t%.6f [%.6f, %.6f]\n", op, c.median, c.low, c.high);
            std::printf("parallel %d\t%s\t%.6f [%.6f, %.6f]\toutside tasks %.6f (%.0f%%)\tspeed-up %.2fx\n", t, op,
                        f.median, f.low, f.high, f.outside, 100.0 * f.outside / f.median, c.median / f.median);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <log_coeff_count> <special_prime_count> [repeats] [thread counts...]\n",
                     argv[0]);
        return 2;
    }
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    std::vector<int> threads;
    for (int i = 4; i < argc; ++i) threads.push_back(std::max(1, std::atoi(argv[i])));
    if (threads.empty()) threads = {1, 2, 4, 8};
    return ostrel::fhe::run(std::atoi(argv[1]), std::atoi(argv[2]), repeats, threads);
}
