// Times the product of a dense random plain matrix with a ciphertext through the matrix
// multiplication key, against one "Rotate Ciphertext With Fixed Rotation Key" at the same level in
// the same run; with the split of the keyed product (baby rotations, diagonal products, giant
// rotations), the light plain matrix and rotation key roads, the encoding and key times and the
// matrix and key sizes. Each time is the shortest over the repeats.
//
// usage: ostrel_matrix_bench <log_coeff_count> <special_prime_count> <log_slot_count> [level] [repeats]
// (the ring: 16 4 10 2; a log N 16 plain matrix of 1024 diagonals takes about 3.5 GiB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/key_switcher.h"

namespace ostrel::fhe {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shortest of `repeats` calls of run(), which returns what to delete outside the timed span.
template <class Run>
double best_seconds(int repeats, Run run) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        [[maybe_unused]] auto result = run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

double mib(int64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

int run(int log_n, int special_primes, int log_slots, int level, int repeats) {
    auto engine = engine_from_log_sizes(log_n, special_primes, "cpu", log_slots, false, false);
    CKKSEngine& e = *engine;
    CKKSEngineCore& core = e.core();
    const size_t n = static_cast<size_t>(e.slot_count());
    std::printf("log N %d, %d special primes, %zu slots, level %d, %d repeats\n", log_n, special_primes, n, level,
                repeats);

    std::unique_ptr<SecretKey> sk(e.create_secret_key());
    std::unique_ptr<PublicKey> pk(e.create_public_key(sk.get()));
    std::unique_ptr<FixedRotationKey> one(e.create_fixed_rotation_key(sk.get(), 1, level));
    auto start = std::chrono::steady_clock::now();
    // The key's creation time is read inside the printf below, so work placed between these two
    // statements would be counted as part of it. The same pattern times both encodings further
    // down.
    std::unique_ptr<MatrixMultiplicationKey> key(e.create_matrix_multiplication_key(sk.get(), level + 1));
    std::printf("matrix multiplication key: %zu contexts, %.3f s, %.1f MiB\n", key->rotation_contexts().size(),
                seconds_since(start), mib(key->nbytes()));
    std::unique_ptr<RotationKey> rotation_key(e.create_rotation_key(sk.get(), level));
    std::printf("rotation key at level %d: %.1f MiB\n", level, mib(rotation_key->nbytes()));

    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Row and column counts both equal the slot count, so 1024 slots make 1,048,576 doubles, or 8
    // MiB before encoding. The fixed seed gives repeated runs of the same build the same numbers.
    std::vector<double> matrix(n * n), values(n);
    for (double& v : matrix) v = uniform(rng);
    for (double& v : values) v = uniform(rng);
    std::unique_ptr<Ciphertext> x(e.encrypt(values, pk.get(), level));

    start = std::chrono::steady_clock::now();
    std::unique_ptr<PlainMatrix> plain(e.encode_to_plain_matrix(matrix, level, true));
    std::printf("encode plain matrix: %.3f s, %.1f MiB\n", seconds_since(start), mib(plain->nbytes()));
    start = std::chrono::steady_clock::now();
    std::unique_ptr<LightPlainMatrix> light(e.encode_to_light_plain_matrix(matrix, level));
    std::printf("encode light plain matrix: %.3f s, %.1f MiB\n", seconds_since(start), mib(light->nbytes()));

    const double rotation =
        best_seconds(repeats, [&] { return std::unique_ptr<Ciphertext>(e.rotate(x.get(), one.get())); });
    const double keyed = best_seconds(
        repeats, [&] { return std::unique_ptr<Ciphertext>(e.multiply_matrix(plain.get(), x.get(), key.get())); });
    // Baby step 0 and giant step 0 need no rotation, hence one less for each. With 32 baby and 32
    // giant steps, say, this is 31 + 31 = 62, and the ratio printed below divides the keyed time
    // by 62 single rotations. The target is only printed and does not affect the exit code.
    const int rotations = plain->baby_count() - 1 + plain->giant_count() - 1;
    std::printf("rotate with fixed rotation key: %.6f s\n", rotation);
    std::printf("plain matrix x ciphertext with key: %.6f s = %.2f x %d rotations (target <= 1.3)\n", keyed,
                keyed / (rotation * rotations), rotations);

    // The split of the keyed product, through the same calls it makes.
    UnitCiphertext* unit = x->unit(0);
    // Preparation shared by the baby rotations: out of NTT form, rescale, then both the
    // decomposition and the key-basis copy are made from the same rescaled unit. It runs outside
    // the timed spans, so the split figures leave out its cost and need not add up to the keyed
    // time.
    std::unique_ptr<UnitCiphertext> coefficients(e.intt_unit(unit));
    std::unique_ptr<UnitCiphertext> prepared(e.rescale_unit(coefficients.get()));
    auto decomposition = core.scratch(core.decompose(*prepared));
    auto base = core.scratch(core.scale_up_to_key_basis(*prepared));
    std::vector<std::unique_ptr<UnitCiphertext>> babies;
    const double baby_time = best_seconds(repeats, [&] {
        // Each repeat must start empty, because the product loop finds rotation b at index b - 1.
        // Dropping the previous repeat's units happens inside the timed span. The units of the
        // last repeat stay alive for the products.
        babies.clear();
        for (int b = 1; b < plain->baby_count(); ++b) {
            babies.emplace_back(e.rotate_ntt_unit_with_composite_key(base.get(), decomposition.get(), key.get(), b));
            core.reduce_coefficients(*babies.back());
        }
        core.finish_operation();
        return 0;
    });
    std::printf("  %d baby rotations (one decomposition, hoisted): %.6f s\n", plain->baby_count() - 1, baby_time);
    const double product_time = best_seconds(repeats, [&] {
        std::unique_ptr<UnitCiphertext> sum;
        for (const auto& [giant, units] : plain->diagonals())
            for (const auto& [baby, diagonal] : units) {
                // Baby step 0 is the unrotated base, which the vector does not hold; baby step 3,
                // for example, is babies[2].
                const UnitCiphertext& factor = baby == 0 ? *base : *babies[static_cast<size_t>(baby - 1)];
                // The first product creates the sum and later ones are added in place. Products of
                // all giant steps go into this one sum, so it gives the cost of the step and not
                // the matrix product itself.
                if (sum)
                    core.multiply_plaintext_add(*sum, factor, *diagonal);
                else
                    sum = core.multiply_plaintext(factor, *diagonal, false);
            }
        core.finish_operation();
        return sum;
    });
    std::printf("  %lld diagonal products and sums: %.6f s\n", static_cast<long long>(plain->unit_count()),
                product_time);
    const double giant_time = best_seconds(repeats, [&] {
        for (int32_t amount : plain->giant_rotations()) {
            if (amount == 0) continue;
            // Unlike the baby rotations, each giant rotation pays for its own decomposition inside
            // the timed span. The base stands in as input for every amount, and each rotated unit
            // is freed within the span too.
            auto split = core.scratch(core.decompose_ntt(*base));
            std::unique_ptr<UnitCiphertext> rotated(
                e.rotate_ntt_unit_with_composite_key(base.get(), split.get(), key.get(), amount));
        }
        core.finish_operation();
        return 0;
    });
    std::printf("  %d giant rotations (decomposition each): %.6f s\n", plain->giant_count() - 1, giant_time);
    babies.clear();

    const double light_time = best_seconds(
        repeats, [&] { return std::unique_ptr<Ciphertext>(e.multiply_matrix(light.get(), x.get(), key.get())); });
    std::printf("light plain matrix x ciphertext with key: %.6f s\n", light_time);
    // The numeric product below works from the raw doubles, so both encoded matrices are released
    // first and their memory is not held while it encodes again.
    plain.reset();
    light.reset();
    const double numeric_time = best_seconds(
        1, [&] { return std::unique_ptr<Ciphertext>(e.multiply_matrix(matrix, x.get(), rotation_key.get())); });
    std::printf("numeric matrix x ciphertext with rotation key (encoding included, once): %.6f s\n", numeric_time);
    return 0;
}

}  // namespace
}  // namespace ostrel::fhe

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <log_coeff_count> <special_prime_count> <log_slot_count> [level] [repeats]\n",
                     argv[0]);
        return 2;
    }
    // Without the optional arguments the level is 2 and there are 3 repeats. atoi turns text that
    // is not a number into 0, which the clamp raises to 1 for the repeats, keeping best_seconds
    // valid; the level is passed on as parsed.
    const int level = argc > 4 ? std::atoi(argv[4]) : 2;
    const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    return ostrel::fhe::run(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), level, repeats);
}
