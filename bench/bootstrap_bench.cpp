// Times a full-slot regular bootstrap (preset 7, 2^15 slots, three stages) on one core ("cpu"
// mode), stage by stage as the engine's bootstrap runs them: the modulus raise, CoeffToSlot,
// EvalMod (both modular reductions) and SlotToCoeff, then the final combination. Prints each
// stage's median and spread over the repeats, the total, the precision over uniform [-1, 1]
// inputs (-log2 of the largest and of the mean absolute error), the resident memory once the key
// set is made and at the end, and the load average before and after.
//
// With a list of variants instead (any of lossy, sign, merge, comma-separated), it times each
// whole operation with the rotation key against the regular bootstrap of the same run, as a ratio
// (merge per pair: one call refreshes two ciphertexts), on preset 7 at the given slot count and
// stage count.
//
// With a thread count after the stage count, the steps run in "parallel" mode on that many threads, and
// each step's line also gives the wall time its stages did not cover (staging, host work, releases: what
// more threads cannot shorten) and the number of dispatches its stages made (each ends in a wait on every worker).
//
// usage: ostrel_bootstrap_bench [repeats [slots [stages [threads]]]]   (defaults 3, 2^15, 3, "cpu"); fewer
//        slots keep the same stage shape at a fraction of the time, for profiling
//        ostrel_bootstrap_bench repeats variants [slots [stages]]
//
// With "keys" first it compares the bootstrap with a stored BootstrapKey against the rotation-key
// bootstrap (whole operation, median of the repeats, as a ratio from the same run), after timing
// the creation of each stored key (bootstrap, lossy, merge) with its nbytes and the peak resident
// memory of its creation. The keys are made, timed and freed one at a time, the rotation key freed
// before the first of them: at full slots a BootstrapKey alone is about 12 GB.
//
//        ostrel_bootstrap_bench keys [slots] [stages] [repeats]    (default 32768 3 3)
//
// With "threads" first it times the whole bootstrap in "parallel" mode at each thread count of a
// comma-separated list, with the rotation key and then with a stored BootstrapKey, against "cpu" mode
// in the same run (speed-up = "cpu" median / "parallel" median), with the precision of each mode. The
// keys are made once, on the engine with the most threads, and serve every engine.
//
//        ostrel_bootstrap_bench threads [list] [slots] [stages] [repeats]   (default 1,2,4,8 32768 3 3)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/exec/job_scheduler.h"

namespace ostrel::fhe {
namespace {

using Clock = std::chrono::steady_clock;
using Owned = std::unique_ptr<UnitCiphertext>;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// VmRSS or VmHWM of this process, in MB.
double memory_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size() + 1) / 1024.0;
    return 0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Stats {
    double median, low, high;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// The wall time the engine's stages have taken so far ("parallel" mode; 0 otherwise).
double stage_seconds(const CKKSEngine& e) {
    const JobScheduler* scheduler = e.core().scheduler();
    return scheduler != nullptr ? scheduler->dispatch_seconds() : 0.0;
}

// The dispatches the engine's stages have made so far ("parallel" mode; 0 otherwise): each ends in a wait
// on every worker, which a loaded machine stretches.
int64_t dispatch_count(const CKKSEngine& e) {
    const JobScheduler* scheduler = e.core().scheduler();
    return scheduler != nullptr ? scheduler->dispatch_count() : 0;
}

int run(int repeats, int64_t slots, int stages, int threads) {
    std::printf("load before: %s\n", load_average().c_str());
    const auto made = Clock::now();
    EngineTail tail;
    tail.thread_count = std::max(1, threads);
    auto engine = engine_from_flags(threads > 0 ? "parallel" : "cpu", slots, true, false, false, false, false, tail);
    CKKSEngine& e = *engine;
    if (threads > 0) std::printf("\"parallel\" on %d threads\n", threads);
    std::unique_ptr<SecretKey> sk(e.create_secret_key());
    std::unique_ptr<PublicKey> pk(e.create_public_key(sk.get()));
    std::unique_ptr<RelinearizationKey> rk(e.create_relinearization_key(sk.get()));
    std::unique_ptr<ConjugationKey> ck(e.create_conjugation_key(sk.get()));
    std::unique_ptr<RotationKey> rot(e.create_rotation_key(sk.get()));
    std::unique_ptr<SmallBootstrapKey> sbk(e.create_small_bootstrap_key(sk.get()));
    std::printf("key set made in %.1f s; RSS %.0f MB, peak %.0f MB\n", seconds_since(made), memory_mb("VmRSS"),
                memory_mb("VmHWM"));

    const char* names[] = {"mod raise", "CoeffToSlot", "EvalMod", "SlotToCoeff", "final", "total"};
    std::vector<std::vector<double>> times(6), outside(6), dispatches(6);
    std::vector<double> max_bits, mean_bits;
    std::mt19937_64 rng(15);
    // Ends a step: its wall time, and the part of it that no stage covered.
    auto t = Clock::now();
    double s0 = stage_seconds(e);
    int64_t d0 = dispatch_count(e);
    const auto step = [&](int index) {
        const double wall = seconds_since(t);
        times[static_cast<size_t>(index)].push_back(wall);
        outside[static_cast<size_t>(index)].push_back(wall - (stage_seconds(e) - s0));
        dispatches[static_cast<size_t>(index)].push_back(static_cast<double>(dispatch_count(e) - d0));
        t = Clock::now();
        s0 = stage_seconds(e);
        d0 = dispatch_count(e);
    };
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int run = 0; run < repeats; ++run) {
        std::vector<double> values(static_cast<size_t>(e.slot_count()));
        for (double& v : values) v = uniform(rng);
        Owned input;
        {
            Owned fresh(e.encode_to_unit_ciphertext(values, pk.get()));
            input.reset(e.level_down_unit(fresh.get(), 0));
        }
        // The steps of the unit bootstrap, in its order.
        t = Clock::now();
        s0 = stage_seconds(e);
        d0 = dispatch_count(e);
        const Owned raised(e.mod_raise_core(input.get(), sbk.get(), false));
        if (e.parameters().log_coeff_count() - 1 != e.parameters().log_slot_count())
            e.sum_sparse_slots(raised.get(), rot.get());
        e.core().finish_operation();
        step(0);
        int owed = 0;
        const auto parts = e.coeff_to_slot_owing(raised.get(), ck.get(), rot.get(), stages, &owed);
        const Owned re(parts.first), im(parts.second);
        e.core().finish_operation();
        step(1);
        const Owned mre(e.modular_reduction(re.get(), rk.get()));
        const Owned mim(e.modular_reduction(im.get(), rk.get()));
        e.core().finish_operation();
        step(2);
        const Owned y(e.slot_to_coeff_owed(mre.get(), mim.get(), rot.get(), stages, false, owed));
        e.core().finish_operation();
        step(3);
        Owned result;
        {
            const Owned o(e.level_down_unit(raised.get(), y->level() + 1));
            result.reset(e.multiply_unit(o.get(), e.core().mod_raise_scale_ratio()));
            e.subtract_unit_inplace(result.get(), y.get());
        }
        e.core().finish_operation();
        step(4);
        double total = 0, total_outside = 0, total_dispatches = 0;
        for (int s = 0; s < 5; ++s) {
            total += times[static_cast<size_t>(s)].back();
            total_outside += outside[static_cast<size_t>(s)].back();
            total_dispatches += dispatches[static_cast<size_t>(s)].back();
        }
        times[5].push_back(total);
        outside[5].push_back(total_outside);
        dispatches[5].push_back(total_dispatches);

        const std::vector<double> got = e.decrypt_unit_to_values(result.get(), sk.get());
        double worst = 0, sum = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            const double err = std::abs(got[i] - values[i]);
            worst = std::max(worst, err);
            sum += err;
        }
        max_bits.push_back(-std::log2(worst));
        mean_bits.push_back(-std::log2(sum / static_cast<double>(values.size())));
        std::printf("run %d: %.2f s, level %d, %.2f bits max, %.2f bits mean; load %s\n", run + 1, total,
                    result->level(), max_bits.back(), mean_bits.back(), load_average().c_str());
    }
    for (int s = 0; s < 6; ++s) {
        const Stats st = stats(times[static_cast<size_t>(s)]);
        std::printf("%-12s median %7.2f s  (min %.2f, max %.2f)", names[s], st.median, st.low, st.high);
        if (threads > 0)
            std::printf("  outside stages %.2f s, %.0f dispatches", stats(outside[static_cast<size_t>(s)]).median,
                        stats(dispatches[static_cast<size_t>(s)]).median);
        std::printf("\n");
    }
    const Stats mx = stats(max_bits), mn = stats(mean_bits);
    std::printf("precision: -log2 max error median %.2f (%.2f .. %.2f), -log2 mean error median %.2f (%.2f .. %.2f)\n",
                mx.median, mx.low, mx.high, mn.median, mn.low, mn.high);
    std::printf("RSS at the end %.0f MB, peak %.0f MB\n", memory_mb("VmRSS"), memory_mb("VmHWM"));
    std::printf("load after: %s\n", load_average().c_str());
    return 0;
}

// Starts a new peak: VmHWM counts from here (Linux: "5" to clear_refs resets it).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class Bootstrap>
Stats time_bootstraps(CKKSEngine& e, PublicKey* pk, int repeats, Bootstrap bootstrap) {
    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> times;
    for (int run = 0; run < repeats; ++run) {
        std::vector<double> values(static_cast<size_t>(e.slot_count()));
        for (double& v : values) v = uniform(rng);
        std::unique_ptr<Ciphertext> input;
        {
            std::unique_ptr<Ciphertext> fresh(e.encrypt(values, pk));
            input.reset(e.level_down(fresh.get(), 0));
        }
        const auto t = Clock::now();
        std::unique_ptr<Ciphertext> result(bootstrap(input.get()));
        times.push_back(seconds_since(t));
    }
    return stats(times);
}

template <class Key, class Make>
std::unique_ptr<Key> make_stored_key(const char* name, Make make) {
    const double before = memory_mb("VmRSS");
    reset_peak();
    const auto t = Clock::now();
    std::unique_ptr<Key> key(make());
    const double made = seconds_since(t);
    std::printf("%-20s made in %7.1f s, nbytes %.0f MB, peak RSS %.0f MB (%.0f MB above the start); load %s\n", name,
                made, static_cast<double>(key->nbytes()) / 1048576.0, memory_mb("VmHWM"), memory_mb("VmHWM") - before,
                load_average().c_str());
    return key;
}

// The rotation-key variants against the regular bootstrap, each a whole engine operation on one
// unit of uniform [-1, 1] values (lossy and sign at level s, the others at level 0).
int run_variants(int repeats, const std::vector<std::string>& variants, int64_t slots, int stages) {
    std::printf("load before: %s\n", load_average().c_str());
    auto engine = engine_from_flags("cpu", slots, true, false, false, false, false);
    CKKSEngine& e = *engine;
    std::unique_ptr<SecretKey> sk(e.create_secret_key());
    std::unique_ptr<PublicKey> pk(e.create_public_key(sk.get()));
    std::unique_ptr<RelinearizationKey> rk(e.create_relinearization_key(sk.get()));
    std::unique_ptr<ConjugationKey> ck(e.create_conjugation_key(sk.get()));
    std::unique_ptr<RotationKey> rot(e.create_rotation_key(sk.get()));
    std::unique_ptr<SmallBootstrapKey> sbk(e.create_small_bootstrap_key(sk.get()));
    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const auto input = [&](int level) {
        std::vector<double> values(static_cast<size_t>(e.slot_count()));
        for (double& v : values) v = uniform(rng);
        const std::unique_ptr<Ciphertext> fresh(e.encrypt(values, pk.get()));
        return std::unique_ptr<Ciphertext>(e.level_down(fresh.get(), level));
    };
    const auto timed = [](const std::function<void()>& body) {
        const auto t = Clock::now();
        body();
        return seconds_since(t);
    };
    const auto regular = [&] {
        const auto x = input(0);
        return timed([&] { delete e.bootstrap(x.get(), rk.get(), ck.get(), rot.get(), sbk.get(), stages); });
    };
    const auto variant = [&](const std::string& name) {
        if (name == "merge") {
            const auto a = input(0), b = input(0);
            return timed([&] {
                const auto r = e.merge_bootstrap(a.get(), b.get(), rk.get(), ck.get(), rot.get(), sbk.get(), stages);
                delete r.first;
                delete r.second;
            });
        }
        const auto x = input(stages);
        return timed([&] {
            delete (name == "lossy" ? e.lossy_bootstrap(x.get(), rk.get(), ck.get(), rot.get(), sbk.get(), stages)
                                    : e.sign_bootstrap(x.get(), rk.get(), ck.get(), rot.get(), sbk.get(), stages));
        });
    };
    std::vector<double> base;
    std::vector<std::vector<double>> times(variants.size());
    for (int run = 0; run < repeats; ++run) {
        base.push_back(regular());
        for (size_t v = 0; v < variants.size(); ++v) times[v].push_back(variant(variants[v]));
    }
    const Stats b = stats(base);
    std::printf("%-10s median %7.2f s  (min %.2f, max %.2f)  ratio 1\n", "bootstrap", b.median, b.low, b.high);
    for (size_t v = 0; v < variants.size(); ++v) {
        const Stats st = stats(times[v]);
        std::printf("%-10s median %7.2f s  (min %.2f, max %.2f)  ratio %.3f%s\n", variants[v].c_str(), st.median,
                    st.low, st.high, st.median / b.median, variants[v] == "merge" ? " per pair" : "");
    }
    std::printf("slots %lld, stages %d; RSS at the end %.0f MB, peak %.0f MB\n", static_cast<long long>(slots), stages,
                memory_mb("VmRSS"), memory_mb("VmHWM"));
    std::printf("load after: %s\n", load_average().c_str());
    return 0;
}

// -log2 of the largest and of the mean absolute error of a bootstrap of uniform [-1, 1] values.
template <class Bootstrap>
std::pair<double, double> bootstrap_precision(CKKSEngine& e, PublicKey* pk, SecretKey* sk, Bootstrap bootstrap) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(e.slot_count()));
    for (double& v : values) v = uniform(rng);
    const std::unique_ptr<Ciphertext> fresh(e.encrypt(values, pk));
    const std::unique_ptr<Ciphertext> input(e.level_down(fresh.get(), 0));
    const std::unique_ptr<Ciphertext> result(bootstrap(input.get()));
    const std::vector<double> got = e.decrypt(result.get(), sk);
    double worst = 0, sum = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const double err = std::abs(got[i] - values[i]);
        worst = std::max(worst, err);
        sum += err;
    }
    return {-std::log2(worst), -std::log2(sum / static_cast<double>(values.size()))};
}

int run_threads(const std::vector<int>& thread_counts, int64_t slots, int stages, int repeats) {
    std::printf("load before: %s\n", load_average().c_str());
    std::vector<std::unique_ptr<CKKSEngine>> engines;
    std::vector<std::string> labels;
    engines.push_back(engine_from_flags("cpu", slots, true, false, false, false, false));
    labels.emplace_back("cpu");
    for (int t : thread_counts) {
        EngineTail tail;
        tail.thread_count = t;
        engines.push_back(engine_from_flags("parallel", slots, true, false, false, false, false, tail));
        labels.push_back("parallel " + std::to_string(t));
    }
    CKKSEngine& maker = *engines.back();
    const auto made = Clock::now();
    std::unique_ptr<SecretKey> sk(maker.create_secret_key());
    std::unique_ptr<PublicKey> pk(maker.create_public_key(sk.get()));
    std::unique_ptr<RelinearizationKey> rk(maker.create_relinearization_key(sk.get()));
    std::unique_ptr<ConjugationKey> ck(maker.create_conjugation_key(sk.get()));
    std::printf("%lld slots, %d stages, %d repeats; keys made on %s\n", static_cast<long long>(slots), stages, repeats,
                labels.back().c_str());
    // Each engine's median, then the speed-up against "cpu" and the precision, for one key form.
    const auto report = [&](const char* form, const std::function<Ciphertext*(CKKSEngine&, Ciphertext*)>& bootstrap) {
        double cpu_median = 0;
        for (size_t i = 0; i < engines.size(); ++i) {
            CKKSEngine& e = *engines[i];
            const auto run = [&](Ciphertext* c) { return bootstrap(e, c); };
            // One untimed call: the first touches the engine's pools and tables.
            const auto bits = bootstrap_precision(e, pk.get(), sk.get(), run);
            const Stats st = time_bootstraps(e, pk.get(), repeats, run);
            if (i == 0) cpu_median = st.median;
            std::printf("%-16s %-12s median %6.2f s (min %.2f, max %.2f)  speed-up %5.2f  precision %.2f bits max, "
                        "%.2f mean; load %s\n",
                        form, labels[i].c_str(), st.median, st.low, st.high, cpu_median / st.median, bits.first,
                        bits.second, load_average().c_str());
        }
    };
    {
        std::unique_ptr<RotationKey> rot(maker.create_rotation_key(sk.get()));
        std::unique_ptr<SmallBootstrapKey> sbk(maker.create_small_bootstrap_key(sk.get()));
        std::printf("rotation key set made in %.1f s; RSS %.0f MB\n", seconds_since(made), memory_mb("VmRSS"));
        report("rotation key", [&](CKKSEngine& e, Ciphertext* c) {
            return e.bootstrap(c, rk.get(), ck.get(), rot.get(), sbk.get(), stages);
        });
    }
    auto key = make_stored_key<BootstrapKey>("BootstrapKey",
                                             [&] { return maker.create_bootstrap_key(sk.get(), stages, "medium"); });
    report("BootstrapKey",
           [&](CKKSEngine& e, Ciphertext* c) { return e.bootstrap(c, rk.get(), ck.get(), key.get()); });
    std::printf("RSS at the end %.0f MB, peak %.0f MB; load after: %s\n", memory_mb("VmRSS"), memory_mb("VmHWM"),
                load_average().c_str());
    return 0;
}

int run_keys(int64_t slots, int stages, int repeats) {
    std::printf("load before: %s\n", load_average().c_str());
    auto engine = engine_from_flags("cpu", slots, true, false, false, false, false);
    CKKSEngine& e = *engine;
    std::unique_ptr<SecretKey> sk(e.create_secret_key());
    std::unique_ptr<PublicKey> pk(e.create_public_key(sk.get()));
    std::unique_ptr<RelinearizationKey> rk(e.create_relinearization_key(sk.get()));
    std::unique_ptr<ConjugationKey> ck(e.create_conjugation_key(sk.get()));
    std::printf("%lld slots, %d stages, %d repeats\n", static_cast<long long>(slots), stages, repeats);

    Stats with_rotation_key{};
    {
        std::unique_ptr<RotationKey> rot(e.create_rotation_key(sk.get()));
        std::unique_ptr<SmallBootstrapKey> sbk(e.create_small_bootstrap_key(sk.get()));
        with_rotation_key = time_bootstraps(e, pk.get(), repeats, [&](Ciphertext* c) {
            return e.bootstrap(c, rk.get(), ck.get(), rot.get(), sbk.get(), stages);
        });
        std::printf("rotation-key bootstrap  median %7.2f s  (min %.2f, max %.2f); load %s\n", with_rotation_key.median,
                    with_rotation_key.low, with_rotation_key.high, load_average().c_str());
    }
    {
        auto key = make_stored_key<BootstrapKey>("BootstrapKey",
                                                 [&] { return e.create_bootstrap_key(sk.get(), stages, "medium"); });
        const Stats keyed = time_bootstraps(
            e, pk.get(), repeats, [&](Ciphertext* c) { return e.bootstrap(c, rk.get(), ck.get(), key.get()); });
        std::printf(
            "keyed bootstrap         median %7.2f s  (min %.2f, max %.2f); ratio to the rotation-key "
            "bootstrap %.3f; load %s\n",
            keyed.median, keyed.low, keyed.high, keyed.median / with_rotation_key.median, load_average().c_str());
    }
    make_stored_key<LossyBootstrapKey>("LossyBootstrapKey",
                                       [&] { return e.create_lossy_bootstrap_key(sk.get(), stages, "medium"); });
    make_stored_key<MergeBootstrapKey>("MergeBootstrapKey",
                                       [&] { return e.create_merge_bootstrap_key(sk.get(), stages, "medium"); });
    std::printf("load after: %s\n", load_average().c_str());
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "keys") {
        const int64_t slots = argc > 2 ? std::atoll(argv[2]) : int64_t{1} << 15;
        const int stages = argc > 3 ? std::atoi(argv[3]) : 3;
        const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
        return ostrel::fhe::run_keys(slots, stages, repeats);
    }
    if (argc > 1 && std::string(argv[1]) == "threads") {
        std::vector<int> counts;
        std::stringstream list(argc > 2 ? argv[2] : "1,2,4,8");
        for (std::string count; std::getline(list, count, ',');) counts.push_back(std::max(1, std::atoi(count.c_str())));
        const int64_t slots = argc > 3 ? std::atoll(argv[3]) : int64_t{1} << 15;
        const int stages = argc > 4 ? std::atoi(argv[4]) : 3;
        const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
        return ostrel::fhe::run_threads(counts, slots, stages, repeats);
    }
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool numeric = argc > 2 && std::isdigit(static_cast<unsigned char>(argv[2][0])) != 0;
    if (argc <= 2 || numeric) {
        const int64_t slots = argc > 2 ? std::atoll(argv[2]) : int64_t{1} << 15;
        const int stages = argc > 3 ? std::atoi(argv[3]) : 3;
        const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
        return ostrel::fhe::run(repeats, slots, stages, threads);
    }
    std::vector<std::string> variants;
    std::stringstream list(argv[2]);
    for (std::string name; std::getline(list, name, ',');) {
        if (name != "lossy" && name != "sign" && name != "merge") {
            std::fprintf(stderr, "unknown variant '%s': use lossy, sign or merge\n", name.c_str());
            return 2;
        }
        variants.push_back(name);
    }
    const int64_t slots = argc > 3 ? std::atoll(argv[3]) : int64_t{1} << 15;
    const int stages = argc > 4 ? std::atoi(argv[4]) : 3;
    return ostrel::fhe::run_variants(repeats, variants, slots, stages);
}
