// "parallel" beside "cpu" in one run: encrypt, multiply + relinearize, rotate by one slot and decrypt on
// engines of the same log sizes (as bench/pipeline_bench takes them), "cpu" first, then "parallel" at each
// thread count. Per operation and mode: the median, shortest and longest wall time over the repeats, the
// time spent outside tasks (the wall time in which no stage ran: staging, task making, releases and host
// steps), the speed-up over "cpu" of the medians, and the load average around the mode's measurements (the
// machine may be shared).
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
#include <type_traits>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/exec/job_scheduler.h"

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

// `repeats` calls of make(), after one untimed warm-up; each result is deleted outside the timed span.
template <class Make>
Figure measure(const AbstractEngine& engine, int repeats, Make make) {
    auto discard = [](auto result) {
        if constexpr (std::is_pointer_v<decltype(result)>) delete result;
    };
    discard(make());
    std::vector<double> wall, outside;
    for (int i = 0; i < repeats; ++i) {
        const double s0 = stage_seconds(engine);
        const auto start = std::chrono::steady_clock::now();
        auto result = make();
        const auto stop = std::chrono::steady_clock::now();
        const double s1 = stage_seconds(engine);
        wall.push_back(std::chrono::duration<double>(stop - start).count());
        outside.push_back(wall.back() - (s1 - s0));
        discard(result);
    }
    return {median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
            median(outside)};
}

const char* const kOperations[] = {"encrypt", "multiply_relinearize", "rotate", "decrypt"};

std::map<std::string, Figure> run_mode(int log_n, int special, const char* mode, std::optional<int32_t> threads,
                                       int repeats) {
    EngineTail tail;
    tail.thread_count = threads;
    std::unique_ptr<AbstractEngine> engine =
        engine_from_log_sizes(log_n, special, mode, std::nullopt, false, false, tail);
    AbstractEngine& e = *engine;
    std::unique_ptr<SecretKey> secret_key(e.create_secret_key());
    std::unique_ptr<PublicKey> public_key(e.create_public_key(secret_key.get()));
    std::unique_ptr<RelinearizationKey> relinearization_key(e.create_relinearization_key(secret_key.get()));
    std::unique_ptr<FixedRotationKey> rotation_key(e.create_fixed_rotation_key(secret_key.get(), 1));

    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(e.slot_count()));
    for (double& v : values) v = uniform(rng);
    std::unique_ptr<Ciphertext> x(e.encrypt(values, public_key.get()));

    std::map<std::string, Figure> figures;
    const std::string load_before = load_average();
    figures["encrypt"] = measure(e, repeats, [&] { return e.encrypt(values, public_key.get()); });
    figures["multiply_relinearize"] =
        measure(e, repeats, [&] { return e.multiply(x.get(), x.get(), relinearization_key.get()); });
    figures["rotate"] = measure(e, repeats, [&] { return e.rotate(x.get(), rotation_key.get()); });
    figures["decrypt"] = measure(e, repeats, [&] { return e.decrypt(x.get(), secret_key.get()); });
    std::printf("# %s%s: load average before %s, after %s\n", mode,
                threads ? (" " + std::to_string(*threads)).c_str() : "", load_before.c_str(), load_average().c_str());
    return figures;
}

int run(int log_n, int special, int repeats, const std::vector<int>& thread_counts) {
    std::printf(
        "# log N %d, %d special primes, %d repeats; seconds: median [shortest, longest], wall time "
        "outside the stages (outside tasks)\n",
        log_n, special, repeats);
    std::fflush(stdout);
    const auto cpu = run_mode(log_n, special, "cpu", std::nullopt, repeats);
    for (const char* op : kOperations) {
        const Figure& f = cpu.at(op);
        std::printf("cpu\t%s\t%.6f [%.6f, %.6f]\n", op, f.median, f.low, f.high);
    }
    std::fflush(stdout);
    for (int t : thread_counts) {
        const auto par = run_mode(log_n, special, "parallel", t, repeats);
        for (const char* op : kOperations) {
            const Figure& f = par.at(op);
            std::printf("parallel %d\t%s\t%.6f [%.6f, %.6f]\toutside tasks %.6f (%.0f%%)\tspeed-up %.2fx\n", t, op,
                        f.median, f.low, f.high, f.outside, 100.0 * f.outside / f.median, cpu.at(op).median / f.median);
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
