// Times the evaluation of a Chebyshev series with double coefficients (the interpolant of exp on
// [-1, 1]) on a full ciphertext of the pipeline benchmark's log N 16 ring (four special primes),
// "cpu" mode, from the lowest level the evaluation accepts. Beside it, in the same run, one
// multiply + relinearize + rescale at each level the basis passes through: the evaluation's
// reference is the sum of that time over its products, each at its factors' level. Prints the
// time, levels consumed, relinearizations, per-level times, the ratio to the reference and the
// peak resident memory of the process. Run one degree per process so the peak is its own.
//
// usage: ostrel_polynomial_bench <degree> [repeats]   (degree 63 starts at level 7, 255 at 9)
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"

namespace ostrel::fhe {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Chebyshev interpolant of exp of degree d at the d + 1 Chebyshev points of the first kind.
std::vector<double> exp_coefficients(int degree) {
    const int n = degree + 1;
    std::vector<double> c(static_cast<size_t>(n), 0.0);
    for (int k = 0; k < n; ++k) {
        double sum = 0;
        for (int j = 0; j < n; ++j) {
            const double theta = std::numbers::pi * (j + 0.5) / n;
            sum += std::exp(std::cos(theta)) * std::cos(k * theta);
        }
        c[static_cast<size_t>(k)] = (k == 0 ? 1.0 : 2.0) * sum / n;
    }
    return c;
}

int ceil_log2(int k) { return static_cast<int>(std::bit_width(static_cast<unsigned>(k - 1))); }

int run(int degree, int repeats) {
    const int level = ceil_log2(degree) + 1;
    std::unique_ptr<AbstractEngine> engine = engine_from_log_sizes(16, 4, "cpu", std::nullopt, false, false);
    AbstractEngine& e = *engine;
    std::unique_ptr<SecretKey> secret_key(e.create_secret_key());
    std::unique_ptr<PublicKey> public_key(e.create_public_key(secret_key.get()));
    std::unique_ptr<RelinearizationKey> relinearization_key(e.create_relinearization_key(secret_key.get()));

    std::mt19937_64 rng(63);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(e.slot_count()));
    for (double& v : values) v = uniform(rng);
    const std::vector<double> coefficients = exp_coefficients(degree);

    // T_k (k >= 2) is one relinearized product whose factors lie at level - ceil(log2 k) + 1.
    std::map<int, int> products_at;
    for (int k = 2; k <= degree; ++k) ++products_at[level - ceil_log2(k) + 1];

    std::map<int, double> product_time;
    for (const auto& [l, count] : products_at) {
        std::unique_ptr<Ciphertext> x(e.encrypt(values, public_key.get(), l));
        double best = INFINITY;
        for (int i = 0; i < std::max(repeats, 3); ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::unique_ptr<Ciphertext> product(e.multiply(x.get(), x.get(), relinearization_key.get()));
            std::unique_ptr<Ciphertext> rescaled(e.rescale(product.get()));
            best = std::min(best, seconds_since(start));
        }
        product_time[l] = best;
    }

    std::unique_ptr<Ciphertext> x(e.encrypt(values, public_key.get(), level));
    double best = INFINITY;
    int result_level = -1;
    double worst_error = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Ciphertext> result(
            e.evaluate_chebyshev_polynomial(x.get(), coefficients, relinearization_key.get()));
        best = std::min(best, seconds_since(start));
        result_level = result->level();
        const std::vector<double> out = e.decrypt(result.get(), secret_key.get());
        for (size_t j = 0; j < values.size(); ++j) {
            double expected = 0, t0 = 1, t1 = values[j];
            expected = coefficients[0] + coefficients[1] * t1;
            for (int k = 2; k <= degree; ++k) {
                const double t2 = 2 * values[j] * t1 - t0;
                expected += coefficients[static_cast<size_t>(k)] * t2;
                t0 = t1;
                t1 = t2;
            }
            worst_error = std::max(worst_error, std::abs(out[j] - expected));
        }
    }

    double reference = 0;
    std::printf("degree %d, %d slots, input level %d\n", degree, e.slot_count(), level);
    for (const auto& [l, count] : products_at) {
        std::printf("  multiply+relinearize+rescale at level %d\t%.6f s\tx %d products\n", l, product_time[l], count);
        reference += count * product_time[l];
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("evaluate_chebyshev_polynomial\t%.6f s\n", best);
    std::printf("levels consumed\t%d\n", level - result_level);
    std::printf("relinearizations\t%d\n", degree - 1);
    std::printf("reference (sum over products)\t%.6f s\tratio %.3f (target <= 1.25)\n", reference, best / reference);
    std::printf("precision\t%.1f bits\n", -std::log2(worst_error));
    std::printf("peak resident memory\t%.2f GiB\n", double(usage.ru_maxrss) / (1024.0 * 1024.0));
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <degree> [repeats]\n", argv[0]);
        return 2;
    }
    const int degree = std::atoi(argv[1]);
    if (degree < 2) {
        std::fprintf(stderr, "the degree must be at least 2\n");
        return 2;
    }
    return ostrel::fhe::run(degree, argc > 2 ? std::max(1, std::atoi(argv[2])) : 1);
}
