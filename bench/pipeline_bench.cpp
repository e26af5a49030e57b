// Times the common CKKS pipeline through the engine interface, the same calls the Python module
// makes: encrypt, multiply then relinearize, rescale, rotate by one slot, decrypt. One "cpu"
// engine from the ring's log sizes; each line gives an operation and its shortest time in seconds
// over the repeats (the figure least disturbed by other load on the machine).
// bench/python_pipeline.py runs it next to the same pipeline from Python.
//
// usage: ostrel_pipeline_bench <log_coeff_count> <special_prime_count> [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"

namespace ostrel::fhe {
namespace {

// The shortest of `repeats` calls of make(); each result is deleted outside the timed span.
template <class Make>
double best_seconds(int repeats, Make make) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = make();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(stop - start).count());
        if constexpr (std::is_pointer_v<decltype(result)>) delete result;
    }
    return *std::min_element(times.begin(), times.end());
}

int run(int log_coeff_count, int special_prime_count, int repeats) {
    std::unique_ptr<AbstractEngine> engine =
        engine_from_log_sizes(log_coeff_count, special_prime_count, "cpu", std::nullopt, false, false);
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
    std::unique_ptr<Ciphertext> product(e.multiply(x.get(), x.get(), relinearization_key.get()));
    std::unique_ptr<Ciphertext> rescaled(e.rescale(product.get()));

    std::printf("encrypt\t%.9f\n", best_seconds(repeats, [&] { return e.encrypt(values, public_key.get()); }));
    std::printf("multiply_relinearize\t%.9f\n",
                best_seconds(repeats, [&] { return e.multiply(x.get(), x.get(), relinearization_key.get()); }));
    std::printf("rescale\t%.9f\n", best_seconds(repeats, [&] { return e.rescale(product.get()); }));
    std::printf("rotate\t%.9f\n", best_seconds(repeats, [&] { return e.rotate(x.get(), rotation_key.get()); }));
    std::printf("decrypt\t%.9f\n", best_seconds(repeats, [&] { return e.decrypt(rescaled.get(), secret_key.get()); }));
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <log_coeff_count> <special_prime_count> [repeats]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    return ostrel::fhe::run(std::atoi(argv[1]), std::atoi(argv[2]), repeats);
}
