// Times MorvoEngine members on one "cpu" engine of a given block shape, the same calls GLEngine makes
// from Python: encrypt, hadamard_multiply (two ciphertexts, relinearized), roll (a width rotation by
// one slot with the rotation key, Python's axis 1), decrypt and matrix_multiply (two ciphertexts,
// relinearized). Only the keys the named members need are made. Each line gives a member and its
// shortest time in seconds over the repeats (the figure least disturbed by other load).
// bench/python_pipeline.py runs it next to the same calls from Python.
//
// usage: ostrel_gl_pipeline_bench <depth count> <n> <n> <repeats> <member>...
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/gl/morvo_config.h"
#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {
namespace {

// The shortest of `repeats` calls of make(); each result is deleted outside the timed span.
template <class Make>
double best_seconds(int repeats, Make make) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = make();
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }
    return best;
}

int run(const std::array<int32_t, 3>& shape, int repeats, const std::vector<std::string>& members) {
    std::unique_ptr<MorvoEngine> engine = create_morvo_engine(MorvoConfig::from_shape(shape));
    MorvoEngine& e = *engine;
    const std::unique_ptr<SecretKey4D> secret_key = e.create_secret_key();

    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(e.parameters().slot_count()));
    for (double& v : values) v = uniform(rng);
    const std::unique_ptr<Ciphertext4D> x = e.encrypt(values, *secret_key);

    for (const std::string& member : members) {
        double seconds = 0;
        if (member == "encrypt") {
            seconds = best_seconds(repeats, [&] { return e.encrypt(values, *secret_key); });
        } else if (member == "decrypt") {
            seconds = best_seconds(repeats, [&] { return e.decrypt(*x, *secret_key); });
        } else if (member == "hadamard_multiply") {
            const auto key = e.create_trio_to_duo_key(*secret_key);
            seconds = best_seconds(repeats, [&] { return e.hadamard_multiply(*x, *x, *key); });
        } else if (member == "roll") {
            const auto key = e.create_rotation_key(*secret_key);
            seconds = best_seconds(repeats, [&] { return e.width_rotate(*x, *key, 1); });
        } else if (member == "matrix_multiply") {
            const auto key = e.create_quad_to_duo_key(*secret_key);
            seconds = best_seconds(repeats, [&] { return e.matrix_multiply(*x, *x, *key); });
        } else {
            std::fprintf(stderr, "unknown member: %s\n", member.c_str());
            return 2;
        }
        std::printf("%s\t%.9f\n", member.c_str(), seconds);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <depth count> <n> <n> <repeats> <member>...\n", argv[0]);
        return 2;
    }
    const std::array<int32_t, 3> shape{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])};
    const int repeats = std::max(1, std::atoi(argv[4]));
    return ostrel::fhe::run(shape, repeats, std::vector<std::string>(argv + 5, argv + argc));
}
