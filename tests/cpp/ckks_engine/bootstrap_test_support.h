// Helpers of the bootstrap suites: the heavy-case gate, seeded uniform values and precision in bits,
// the bootstrap presets' engines, allocation failures that must leave nothing behind, key sets made
// once per suite (the rotation-key set and the stored keys), the check that a two-unit input comes
// back refreshed, and the lossy and sign slot functions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine_values_support.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/small_bootstrap_key.h"

namespace ostrel::fhe::test {

// The log N 16 cases beyond one key set per suite (full slots, other presets, other modes) run only
// with OSTREL_HEAVY_TESTS=1.
inline bool heavy() {
    const char* flag = std::getenv("OSTREL_HEAVY_TESTS");
    return flag != nullptr && std::string(flag) == "1";
}

// `count` values uniform in [-bound, bound], the same for the same seed.
inline std::vector<double> uniform(size_t count, double bound, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-bound, bound);
    std::vector<double> v(count);
    for (auto& x : v) x = d(rng);
    return v;
}

// -log2 of the largest and of the mean error over the first want.size() values.
struct Precision {
    double max_bits;
    double mean_bits;
};

template <class T>
Precision precision(const std::vector<T>& got, const std::vector<T>& want) {
    double worst = 0, sum = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = std::abs(got[i] - want[i]);
        worst = std::max(worst, e);
        sum += e;
    }
    return {-std::log2(worst), -std::log2(sum / static_cast<double>(want.size()))};
}

template <class T>
double max_bits(const std::vector<T>& got, const std::vector<T>& want) {
    return precision(got, want).max_bits;
}

// The bootstrap preset at `slots` slots chosen by the factory's flags: 7 (plain), 21 (14 levels),
// 22 (17 levels, deferred rescaling), their compact forms 23, 28 and 27.
inline std::unique_ptr<CKKSEngine> bootstrap_engine(int64_t slots, bool to_14, bool to_17, bool compact,
                                                    const char* mode = "cpu") {
    return engine_from_flags(mode, slots, !to_14 && !to_17, false, to_14, to_17, compact);
}

inline std::unique_ptr<CKKSEngine> preset_seven(int64_t slots = 8) {
    return bootstrap_engine(slots, false, false, false);
}

inline std::unique_ptr<CKKSEngine> preset_twenty_two(int64_t slots = 8) {
    return bootstrap_engine(slots, false, true, false);
}

// Runs `body` with the pool's allocation number `point` failing, for each of `points`: each run must
// throw std::bad_alloc and give back every buffer it took.
template <class Body>
void expect_no_leak_on_failure(std::initializer_list<size_t> points, Body body) {
    HostBufferPool& pool = HostBufferPool::instance();
    for (size_t point : points) {
        SCOPED_TRACE("allocation " + std::to_string(point));
        const size_t before = pool.outstanding_buffers();
        pool.fail_allocation_after(point);
        EXPECT_THROW(body(), std::bad_alloc);
        pool.fail_allocation_after(0);
        EXPECT_EQ(pool.outstanding_buffers(), before);
    }
}

// The pool allocations that `body` makes, counted through the pool's failure countdown armed beyond
// reach: a case can then fail a later run of the same operation at a chosen allocation.
template <class Body>
size_t count_allocations(Body body) {
    HostBufferPool& pool = HostBufferPool::instance();
    const size_t armed = size_t{1} << 40;
    pool.fail_allocation_after(armed);
    try {
        body();
    } catch (...) {
        pool.fail_allocation_after(0);
        throw;
    }
    const size_t count = armed - pool.allocations_before_failure();
    pool.fail_allocation_after(0);
    return count;
}

// Preset 7 at 8 slots in "parallel" mode with four workers, for the suites that run their key set's
// operations once more there.
inline std::unique_ptr<CKKSEngine> parallel_bootstrap_engine() {
    EngineTail tail;
    tail.thread_count = 4;
    return engine_from_flags("parallel", 8, true, false, false, false, false, tail);
}

// An engine with the keys that every bootstrap form takes besides its own.
struct BootstrapKeySet {
    std::unique_ptr<CKKSEngine> engine;
    std::unique_ptr<SecretKey> secret_key;
    std::unique_ptr<PublicKey> public_key;
    std::unique_ptr<RelinearizationKey> relinearization_key;
    std::unique_ptr<ConjugationKey> conjugation_key;

    explicit BootstrapKeySet(std::unique_ptr<CKKSEngine> e) : engine(std::move(e)) {
        secret_key.reset(engine->create_secret_key());
        public_key.reset(engine->create_public_key(secret_key.get()));
        relinearization_key.reset(engine->create_relinearization_key(secret_key.get()));
        conjugation_key.reset(engine->create_conjugation_key(secret_key.get()));
    }

    // An encryption of `values` taken down to `level`.
    template <class T>
    std::unique_ptr<Ciphertext> at_level(const std::vector<T>& values, int level) {
        const std::unique_ptr<Ciphertext> c(engine->encrypt(values, public_key.get()));
        return std::unique_ptr<Ciphertext>(engine->level_down(c.get(), level));
    }
    template <class T>
    std::unique_ptr<Ciphertext> at_level_zero(const std::vector<T>& values) {
        return at_level(values, 0);
    }
};

// The rotation key and the small bootstrap key beside them: about 4 GB at log N 16.
struct RotationKeySet : BootstrapKeySet {
    std::unique_ptr<RotationKey> rotation_key;
    std::unique_ptr<SmallBootstrapKey> small_bootstrap_key;

    explicit RotationKeySet(std::unique_ptr<CKKSEngine> e) : BootstrapKeySet(std::move(e)) {
        rotation_key.reset(engine->create_rotation_key(secret_key.get()));
        small_bootstrap_key.reset(engine->create_small_bootstrap_key(secret_key.get()));
    }

    std::unique_ptr<Ciphertext> bootstrap(Ciphertext* c, int stages) {
        return std::unique_ptr<Ciphertext>(engine->bootstrap(c, relinearization_key.get(), conjugation_key.get(),
                                                             rotation_key.get(), small_bootstrap_key.get(), stages));
    }
    std::pair<std::unique_ptr<Ciphertext>, std::unique_ptr<Ciphertext>> merge(Ciphertext* a, Ciphertext* b,
                                                                              int stages) {
        const auto r = engine->merge_bootstrap(a, b, relinearization_key.get(), conjugation_key.get(),
                                               rotation_key.get(), small_bootstrap_key.get(), stages);
        return {std::unique_ptr<Ciphertext>(r.first), std::unique_ptr<Ciphertext>(r.second)};
    }
};

// One stored key of kind `Key` ("medium" size) beside the common keys: about 4.2 GB at log N 16. The
// allocations of its creation are kept, for a case that fails a creation part-way without making a
// key of its own to count them (a creation takes about 10 CPU seconds).
template <class Key>
struct StoredKeySet : BootstrapKeySet {
    std::unique_ptr<Key> key;
    size_t key_allocations = 0;

    StoredKeySet(std::unique_ptr<CKKSEngine> e, int stages) : BootstrapKeySet(std::move(e)) {
        key_allocations = count_allocations([&] {
            if constexpr (std::is_same_v<Key, BootstrapKey>)
                key.reset(engine->create_bootstrap_key(secret_key.get(), stages, "medium"));
            else if constexpr (std::is_same_v<Key, LossyBootstrapKey>)
                key.reset(engine->create_lossy_bootstrap_key(secret_key.get(), stages, "medium"));
            else
                key.reset(engine->create_merge_bootstrap_key(secret_key.get(), stages, "medium"));
        });
    }
};

// A suite whose tests share one key set from `make`, made before the first and freed after the last,
// so that the suites of a binary hold one large key set at a time.
template <class Set, std::unique_ptr<Set> (*make)()>
class KeySetSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys_ = make().release(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static inline Set* keys_ = nullptr;
};

// Two units, the first uniform in [-1, 1] (within 2^-10), the second in [-0.25, 0.25] (within
// 2^-small_bits), taken to level 0 and refreshed by `bootstrap`: both units come back real at `level`.
// At few slots the sine's cubic term dominates the error (a double model of the pipeline gives up to
// 2^-11 there), and a quarter of the range shrinks it 64 times, down to the noise of the preset.
template <class Bootstrap>
void expect_refreshed(BootstrapKeySet& keys, Bootstrap bootstrap, int level, double small_bits = 15.0,
                      unsigned seed = 7) {
    CKKSEngine& e = *keys.engine;
    const size_t n = static_cast<size_t>(e.slot_count());
    std::vector<double> values = uniform(n, 1.0, seed);
    const std::vector<double> small = uniform(n, 0.25, seed + 1);
    values.insert(values.end(), small.begin(), small.end());
    const auto x = keys.at_level_zero(values);
    ASSERT_EQ(x->level(), 0);
    ASSERT_EQ(x->unit_count(), 2);
    const std::unique_ptr<Ciphertext> y = bootstrap(x.get());
    ASSERT_EQ(y->unit_count(), 2);
    EXPECT_EQ(y->level(), level);
    EXPECT_EQ(y->unit(1)->level(), level);
    EXPECT_EQ(is_complex(y->flags()), 0);
    const std::vector<double> got = e.decrypt(y.get(), keys.secret_key.get());
    const auto part = [&](const std::vector<double>& v, size_t unit) {
        return std::vector<double>(v.begin() + static_cast<long>(unit * n),
                                   v.begin() + static_cast<long>((unit + 1) * n));
    };
    EXPECT_GT(max_bits(part(got, 0), part(values, 0)), 10.0);
    EXPECT_GT(max_bits(part(got, 1), small), small_bits);
}

// Marks a unit real by its flag alone: the mixed-kind inputs (a ciphertext is checked by its first unit)
// that the bootstrap forms must take or refuse unit by unit.
inline void clear_complex(UnitCiphertext* unit) {
    unit->set_flags(flags_and(unit->flags(), flags_not(data_flag::complex)));
}

enum class SlotFunction { lossy, sign };

// What the lossy and sign bootstraps give each slot value, and the precision they reach at 8 slots
// on preset 7.
struct SlotFunctionCase {
    const char* name;
    SlotFunction kind;
    double (*function)(double);
    double bits;
};

// Lossy keeps w sin(2 pi m / w) / (2 pi) with w = 64; sign gives sin(pi m / 2).
inline const SlotFunctionCase slot_function_cases[] = {
    {"lossy", SlotFunction::lossy,
     [](double m) { return 32 / std::numbers::pi * std::sin(std::numbers::pi * m / 32); }, 16.0},
    {"sign", SlotFunction::sign, [](double m) { return std::sin(std::numbers::pi * m / 2); }, 18.0},
};

}  // namespace ostrel::fhe::test
