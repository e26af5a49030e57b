// Speed of key switching on one core ("cpu" mode): relinearization, one rotation and the ciphertext
// multiply (tensor product, then relinearization) at log N 14 (preset 6, one special prime) and log N 16
// (preset 7, the largest default chain: 27 primes at the key level and 4 special primes). Each ring's
// forward NTT of one limb runs in the same process, as do the inner products of one switch alone (random
// digits and keys over the same basis, no division), and the closing table gives every operation in
// NTT-equivalents (with repetitions, the fastest of each). Run with --benchmark_repetitions=5 on a busy
// machine; to compare two builds, run both binaries alternately and keep the fastest of each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {
namespace {

// One ring with its keys and operands, built once.
struct Ring {
    // Members are destroyed in reverse order of declaration, so the core stays first to outlive
    // the keys and ciphertexts it created.
    std::unique_ptr<CKKSEngineCore> core;
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<RelinearizationKey> relinearization;
    std::unique_ptr<FixedRotationKey> rotation;
    std::unique_ptr<UnitCiphertext> x;        // coefficient form
    std::unique_ptr<UnitCiphertext> x_ntt;    // NTT form
    std::unique_ptr<UnitCiphertext> product;  // three polynomials, NTT form

    // Builds everything the timed functions read, so that none of this set-up falls inside a
    // timing loop. Only 16 selects the bootstrap configuration; any other argument gets the
    // "bronze" one, whatever its value.
    explicit Ring(int log_n) {
        CKKSConfig config = log_n == 16 ? bootstrap_config(false) : tier_config("bronze", false);
        config.validate();
        core = std::make_unique<CKKSEngineCore>(config);
        CKKSEngineCore& c = *core;
        const int level = c.parameters().key_level();
        secret = c.create_secret_key(level);
        const auto public_key = c.create_public_key(*secret, level);
        relinearization = c.create_relinearization_key(*secret, level);
        // The last argument is the rotation step, which the closing table names in its "rotation
        // by 1" row.
        rotation = c.create_fixed_rotation_key(*secret, level, 1);
        // A fixed seed draws the same sequence of slot values in each process, which keeps runs
        // comparable.
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        std::vector<double> values(static_cast<size_t>(c.context().slot_count()));
        for (double& v : values) v = d(rng);
        // The operand is encrypted at the key level and then rescaled, so code that needs its
        // basis must ask x for its moduli id rather than assume the level used above.
        x = c.rescale(*c.encrypt(*c.encode(values, level, false, false), *public_key));
        x_ntt = c.ntt_ciphertext(*x);
        // The product is left unrelinearized on purpose: BM_Relinearize takes it as ready input
        // and so times the key switch without the tensor product.
        product = c.multiply(*x_ntt, *x_ntt);
    }
};

// Builds a ring on first request and returns the same one afterwards. The map holds pointers, so a
// returned reference stays valid when another ring is added. Nothing guards the map, so calls must
// come from one thread at a time.
Ring& ring(int log_n) {
    static std::map<int, std::unique_ptr<Ring>> rings;
    auto& r = rings[log_n];
    if (!r) r = std::make_unique<Ring>(log_n);
    return *r;
}

void BM_Ntt(benchmark::State& state) {
    Ring& r = ring(static_cast<int>(state.range(0)));
    const CKKSContext& context = r.core->context();
    const int id = r.x->moduli_id();
    const int n = context.coeff_count();
    // The transform below works in place, so it runs on a copy; x_ntt is shared with the other
    // benchmarks and must keep its contents. Each pass takes the previous pass's output as its
    // input.
    std::vector<int64_t> row(r.x_ntt->polynomial(0)->row(0), r.x_ntt->polynomial(0)->row(0) + n);
    // Row 0 belongs to the first prime of x's basis, so the modulus and the Montgomery constant
    // are both taken at index 0 of the same moduli id.
    const auto q = static_cast<int64_t>(context.moduli(id, false)[0]);
    for (auto _ : state) {
        forward_ntt(row.data(), row.data(), context.forward_twiddles(id, false), 2 * q, q,
                    static_cast<int64_t>(context.montgomery_constants(id, false)[0]), n, context.log_coeff_count());
        benchmark::DoNotOptimize(row.data());
    }
}

// Shared timing loop for operations that return an owning pointer. The ring is fetched before the
// loop, so a first-time build is not measured. The result is released at the end of each pass, so
// its destruction is part of the reported time, as is whatever op allocates.
template <class Op>
void run(benchmark::State& state, Op op) {
    Ring& r = ring(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto result = op(r);
        benchmark::DoNotOptimize(result.get());
    }
}

void BM_Relinearize(benchmark::State& state) {
    run(state, [](Ring& r) { return r.core->relinearize(*r.product, *r.relinearization); });
}

void BM_Rotate(benchmark::State& state) {
    // Rotation starts from the coefficient form x, unlike the multiplications, which take x_ntt.
    run(state, [](Ring& r) { return r.core->rotate(*r.x, *r.rotation); });
}

void BM_TensorProduct(benchmark::State& state) {
    run(state, [](Ring& r) { return r.core->multiply(*r.x_ntt, *r.x_ntt); });
}

void BM_Multiply(benchmark::State& state) {
    run(state, [](Ring& r) {
        // The intermediate product is created and freed within the timed operation, so this figure
        // covers both steps from start to finish.
        auto product = r.core->multiply(*r.x_ntt, *r.x_ntt);
        return r.core->relinearize(*product, *r.relinearization);
    });
}

// The inner products of one switch alone: the serial backend's switching_products over the key basis of the
// ring's text, with random digits and keys (the digit extensions, their transforms and the key products,
// without the division).
void BM_SwitchingProducts(benchmark::State& state) {
    Ring& r = ring(static_cast<int>(state.range(0)));
    const CKKSParameters& parameters = r.core->parameters();
    const CKKSContext& context = r.core->context();
    const int32_t n = context.coeff_count();
    // Maps x's basis to its key basis and then to the NTT id of that basis. All constants below
    // must use this one id so that their entries line up with the rows.
    const int32_t ntt_basis = parameters.ntt_moduli_id(parameters.key_moduli_id(r.x->moduli_id()));
    const int32_t levels = parameters.chain_count(ntt_basis, false);
    const int32_t specials = parameters.special_prime_count();
    const int32_t rows = levels + specials;
    const uint64_t* q = context.moduli(ntt_basis, false);
    std::mt19937_64 rng(5);
    // Fills count rows with residues, where row i is reduced by the prime at first + i. For a
    // digit starting at row 4, its row 1 is reduced by q[5].
    auto random_rows = [&](int32_t count, int32_t first) {
        auto p = std::make_unique<Polynomial>(count, n, 0, 0);
        for (int32_t i = 0; i < count; ++i)
            for (int32_t j = 0; j < n; ++j) p->row(i)[j] = static_cast<int64_t>(rng() % q[first + i]);
        return p;
    };
    // The initializers are positional, so their order must follow the struct's fields. The
    // pointers come from the ring's context, and the ring outlives this function.
    const SwitchingBasisConstants basis{context.moduli(ntt_basis, false),
                                        context.montgomery_constants(ntt_basis, false),
                                        context.twice_moduli(ntt_basis, false),
                                        context.montgomery_squares(ntt_basis, false),
                                        context.forward_twiddles(ntt_basis, false),
                                        context.inverse_twiddles(ntt_basis, false),
                                        context.inverse_degree_factors(ntt_basis, false),
                                        context.extension_products(ntt_basis, false),
                                        levels,
                                        specials};
    auto input = random_rows(levels, 0);
    // These vectors own the polynomials to which the digits hold plain pointers. Growing a vector
    // moves only the owning pointers, so the polynomials stay where they are.
    std::vector<std::unique_ptr<Polynomial>> radix, keys;
    std::vector<uint64_t> products(static_cast<size_t>(rows), 3);
    std::vector<SwitchingDigit> digits;
    // Cuts the chain rows into digits of at most specials rows. With 10 levels and 4 special
    // primes, the digits start at 0, 4 and 8 and have 4, 4 and 2 rows. The step needs at least one
    // special prime to advance. Each digit gets two key polynomials over the full key basis, while
    // its own polynomial covers only its rows.
    for (int32_t first = 0; first < levels; first += specials) {
        const int32_t count = std::min(specials, levels - first);
        radix.push_back(random_rows(count, first));
        keys.push_back(random_rows(rows, 0));
        keys.push_back(random_rows(rows, 0));
        SwitchingDigit d{};
        d.radix = radix.back().get();
        // Starts at 1, so entry 0 keeps its initial value, and a digit of one row sets no entry at
        // all. All entries share one array with the same constant in each row, as only the time
        // matters here and not the numbers produced.
        for (int32_t i = 1; i < count; ++i) d.basis_products[i] = products.data();
        d.key0 = keys[keys.size() - 2].get();
        d.key1 = keys.back().get();
        d.first_row = first;
        d.row_count = count;
        digits.push_back(d);
    }
    auto acc0 = random_rows(rows, 0), acc1 = random_rows(rows, 0), scratch = random_rows(1, 0);
    // Taken once the digit list is complete, since a later push_back could move the array behind
    // digits.data(). The accumulators and the scratch row are reused by each pass, so their
    // allocation is not timed, unlike the results in run().
    const SwitchingProducts work{input.get(), nullptr,    digits.data(), static_cast<int32_t>(digits.size()),
                                 nullptr,     nullptr,    acc0.get(),    acc1.get(),
                                 scratch->row(0)};
    const SerialBackend backend(n, context.log_coeff_count(), n, context.log_coeff_count());
    for (auto _ : state) {
        backend.switching_products(basis, work);
        benchmark::DoNotOptimize(acc0->row(0));
    }
}

// Records each run's time so that the closing table can give NTT-equivalents.
class NttEquivalentReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The fastest repetition: on a shared machine the slower ones measure the neighbours.
        for (const auto& r : runs) {
            // With repetitions the library also passes aggregates such as mean and deviation;
            // these must not compete for the minimum.
            if (r.run_type != Run::RT_Iteration) continue;
            // The adjusted time is per iteration in the run's own unit, and the table needs one
            // common unit: 50 us becomes 0.05 ms.
            const double ms = r.GetAdjustedRealTime() * unit_factor(r.time_unit);
            // The key is the full run name, for example "BM_Ntt/14". Options set at registration,
            // such as a minimum time, extend that name, and the lookups in print_table would then
            // find nothing.
            auto [it, fresh] = times_.emplace(r.run_name.str(), ms);
            if (!fresh && ms < it->second) it->second = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Must be called after the benchmarks have run, as it reads only the times gathered by
    // ReportRuns.
    void print_table() const {
        std::printf("\n%-44s %10s %12s %16s\n", "operation (one core)", "ms", "NTT us", "NTT-equivalents");
        for (int log_n : {14, 16}) {
            char argument[8];
            std::snprintf(argument, sizeof argument, "/%d", log_n);
            const std::string n = argument;
            const double ntt = get("BM_Ntt" + n);
            // Zero means that the NTT of this ring was not run, for instance because of a filter.
            // Without it there is no unit to divide by, so the whole ring is left out.
            if (ntt == 0.0) continue;
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, " (log N %d)", log_n);
            const std::string ring = suffix;
            line("relinearization" + ring, get("BM_Relinearize" + n), ntt);
            line("rotation by 1" + ring, get("BM_Rotate" + n), ntt);
            line("tensor product" + ring, get("BM_TensorProduct" + n), ntt);
            line("multiply (tensor + relinearize)" + ring, get("BM_Multiply" + n), ntt);
            line("switch products alone" + ring, get("BM_SwitchingProducts" + n), ntt);
        }
    }

private:
    static double unit_factor(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond:
                return 1e-6;
            case benchmark::kMicrosecond:
                return 1e-3;
            case benchmark::kSecond:
                return 1e3;
            // Milliseconds, the unit of the table, need no scaling.
            default:
                return 1.0;
        }
    }
    double get(const std::string& name) const {
        const auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    // Both times arrive in milliseconds. An operation of 20 ms against an NTT of 0.05 ms prints
    // 20.00, 50.0 and 400. An operation that was not run has time zero and gets no row.
    static void line(const std::string& label, double ms, double ntt_ms) {
        if (ms == 0.0) return;
        std::printf("%-44s %10.2f %12.1f %16.0f\n", label.c_str(), ms, ntt_ms * 1e3, ms / ntt_ms);
    }
    std::map<std::string, double> times_;
};

// The names given here, followed by "/" and the argument, are the keys that print_table looks up,
// so both places must change together.
void register_benchmarks() {
    for (int log_n : {14, 16}) {
        benchmark::RegisterBenchmark("BM_Ntt", BM_Ntt)->Arg(log_n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_Relinearize", BM_Relinearize)->Arg(log_n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Rotate", BM_Rotate)->Arg(log_n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_TensorProduct", BM_TensorProduct)->Arg(log_n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Multiply", BM_Multiply)->Arg(log_n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_SwitchingProducts", BM_SwitchingProducts)
            ->Arg(log_n)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    // Removes the library's own flags from argv, so whatever the next check still finds is a
    // mistyped or unknown option and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ostrel::fhe::register_benchmarks();
    ostrel::fhe::NttEquivalentReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
