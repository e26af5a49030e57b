// Serialization throughput of a full-level ciphertext and a relinearization key on the pipeline
// benchmark's log N 16 ring (four special primes): to and from bytes, to and from a file (a write
// syncs the file and its folder to the disk, a read comes from the warm page cache), each next to a
// memcpy of the same byte count between two already-touched buffers, all in GB/s (bytes_per_second,
// wall-clock time) in one run; `bytes` is the serialized size.
// Also a full plain matrix on a log N 14 ring (1024 slots, level 1) the same way, and a BootstrapKey
// of preset 7 at 8 slots (log N 16, about 4 GB: run it alone, under the ring lock) to and from a
// file next to a memcpy rate, with the read's rebuild of the stage matrices next to key creation.
// Each object is made only when a benchmark of it runs (--benchmark_filter).
//
// usage: ostrel_serialization_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"

namespace ostrel::fhe {
namespace {

struct Objects {
    std::unique_ptr<AbstractEngine> engine;
    std::unique_ptr<SecretKey> secret_key;
    std::unique_ptr<Ciphertext> ciphertext;
    std::unique_ptr<RelinearizationKey> relinearization_key;
    std::filesystem::path directory;

    Objects() {
        engine = engine_from_log_sizes(16, 4, "cpu", std::nullopt, false, false);
        secret_key.reset(engine->create_secret_key());
        std::unique_ptr<PublicKey> public_key(engine->create_public_key(secret_key.get()));
        std::vector<double> values(static_cast<size_t>(engine->slot_count()), 0.25);
        ciphertext.reset(engine->encrypt(values, public_key.get()));
        relinearization_key.reset(engine->create_relinearization_key(secret_key.get()));
        directory =
            std::filesystem::temp_directory_path() / ("ostrel_serialization_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
    }
    ~Objects() { std::filesystem::remove_all(directory); }
};

Objects& objects() {
    static Objects o;
    return o;
}

// The two kinds measured, each with its four operations.
struct Ciphertexts {
    static int64_t size() { return objects().ciphertext->serialized_nbytes(); }
    static void serialize(std::span<std::byte> b) {
        objects().engine->serialize_ciphertext(objects().ciphertext.get(), b);
    }
    static void* deserialize(std::span<const std::byte> b) { return objects().engine->deserialize_ciphertext(b); }
    static void write(const std::filesystem::path& p) {
        objects().engine->write_ciphertext(objects().ciphertext.get(), p);
    }
    static void* read(const std::filesystem::path& p) { return objects().engine->read_ciphertext(p); }
    static void destroy(void* o) { delete static_cast<Ciphertext*>(o); }
};
struct RelinearizationKeys {
    static int64_t size() { return objects().relinearization_key->serialized_nbytes(); }
    static void serialize(std::span<std::byte> b) {
        objects().engine->serialize_relinearization_key(objects().relinearization_key.get(), b);
    }
    static void* deserialize(std::span<const std::byte> b) {
        return objects().engine->deserialize_relinearization_key(b);
    }
    static void write(const std::filesystem::path& p) {
        objects().engine->write_relinearization_key(objects().relinearization_key.get(), p);
    }
    static void* read(const std::filesystem::path& p) { return objects().engine->read_relinearization_key(p); }
    static void destroy(void* o) { delete static_cast<RelinearizationKey*>(o); }
};

// A plain matrix of every diagonal on a log N 14 ring.
struct MatrixObjects {
    std::unique_ptr<CKKSEngine> engine;
    std::unique_ptr<PlainMatrix> matrix;
    std::filesystem::path directory;

    MatrixObjects() {
        engine = engine_from_log_sizes(14, 1, "cpu", 10, false, false);
        const auto n = static_cast<size_t>(engine->slot_count());
        std::vector<double> values(n * n);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 7) / 8.0;
        matrix.reset(engine->encode_to_plain_matrix(values, 1, true));
        directory = std::filesystem::temp_directory_path() / ("ostrel_matrix_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
    }
    ~MatrixObjects() { std::filesystem::remove_all(directory); }
};

MatrixObjects& matrix_objects() {
    static MatrixObjects o;
    return o;
}

struct PlainMatrices {
    static int64_t size() { return matrix_objects().matrix->serialized_nbytes(); }
    static void serialize(std::span<std::byte> b) {
        matrix_objects().engine->serialize_plain_matrix(matrix_objects().matrix.get(), b);
    }
    static void* deserialize(std::span<const std::byte> b) {
        return matrix_objects().engine->deserialize_plain_matrix(b);
    }
    static void write(const std::filesystem::path& p) {
        matrix_objects().engine->write_plain_matrix(matrix_objects().matrix.get(), p);
    }
    static void* read(const std::filesystem::path& p) { return matrix_objects().engine->read_plain_matrix(p); }
    static void destroy(void* o) { delete static_cast<PlainMatrix*>(o); }
};

// A BootstrapKey of preset 7 at 8 slots (one medium stage, the one count it takes there), and the
// time its creation took.
struct BootstrapObjects {
    std::unique_ptr<CKKSEngine> engine;
    std::unique_ptr<SecretKey> secret_key;
    std::unique_ptr<BootstrapKey> key;
    double creation_seconds = 0;
    std::filesystem::path directory;

    BootstrapObjects() {
        engine = engine_from_flags("cpu", 8, true, false, false, false, false);
        secret_key.reset(engine->create_secret_key());
        const auto start = std::chrono::steady_clock::now();
        key.reset(engine->create_bootstrap_key(secret_key.get(), 1, "medium"));
        creation_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        directory = std::filesystem::temp_directory_path() / ("ostrel_bootstrap_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
    }
    ~BootstrapObjects() { std::filesystem::remove_all(directory); }
};

BootstrapObjects& bootstrap_objects() {
    static BootstrapObjects o;
    return o;
}

struct BootstrapKeys {
    static int64_t size() { return bootstrap_objects().key->serialized_nbytes(); }
    static void write(const std::filesystem::path& p) {
        bootstrap_objects().engine->write_bootstrap_key(bootstrap_objects().key.get(), p);
    }
    static void* read(const std::filesystem::path& p) { return bootstrap_objects().engine->read_bootstrap_key(p); }
    static void destroy(void* o) { delete static_cast<BootstrapKey*>(o); }
};

// memcpy of a 256 MiB block, reported per byte: the rate the GB-sized key's file figures compare to
// without a second copy of the key in memory.
void BM_memcpy_block(benchmark::State& state) {
    const size_t n = size_t{256} << 20;
    std::vector<std::byte> from(n, std::byte{1}), to(n, std::byte{2});
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// What a read rebuilds beyond its file: both stage-matrix lists of the key, as the reader makes
// them; the key's creation time (once, when it was made) is given beside it.
void BM_bootstrap_stage_rebuild(benchmark::State& state) {
    BootstrapObjects& o = bootstrap_objects();
    CKKSEngine& e = *o.engine;
    const auto [first, second] = e.bootstrap_key_levels(1);
    for (auto _ : state) {
        OwnedStageMatrices a = e.encode_coeff_to_slot_matrices(1, 0, first, e.core().deferred_rescale_correction());
        OwnedStageMatrices b = e.encode_slot_to_coeff_matrices(1, 0, second, e.core().base_prime_scale_ratio());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["key_creation_s"] = o.creation_seconds;
}

template <class Kind>
void BM_memcpy(benchmark::State& state) {
    const auto n = static_cast<size_t>(Kind::size());
    std::vector<std::byte> from(n, std::byte{1}), to(n, std::byte{2});
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

template <class Kind>
void BM_serialize(benchmark::State& state) {
    std::vector<std::byte> bytes(static_cast<size_t>(Kind::size()));
    Kind::serialize(bytes);  // touch the buffer once
    for (auto _ : state) Kind::serialize(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Kind::size());
    state.counters["bytes"] = static_cast<double>(Kind::size());
}

template <class Kind>
void BM_deserialize(benchmark::State& state) {
    std::vector<std::byte> bytes(static_cast<size_t>(Kind::size()));
    Kind::serialize(bytes);
    for (auto _ : state) {
        void* o = Kind::deserialize(bytes);
        state.PauseTiming();
        Kind::destroy(o);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Kind::size());
    state.counters["bytes"] = static_cast<double>(Kind::size());
}

template <class Kind>
void BM_write_file(benchmark::State& state) {
    const auto path = objects().directory / "object.bin";
    Kind::write(path);
    for (auto _ : state) Kind::write(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Kind::size());
    state.counters["bytes"] = static_cast<double>(Kind::size());
}

template <class Kind>
void BM_read_file(benchmark::State& state) {
    const auto path = objects().directory / "object.bin";
    Kind::write(path);
    for (auto _ : state) {
        void* o = Kind::read(path);
        state.PauseTiming();
        Kind::destroy(o);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Kind::size());
    state.counters["bytes"] = static_cast<double>(Kind::size());
}

BENCHMARK_TEMPLATE(BM_memcpy, Ciphertexts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_serialize, Ciphertexts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_deserialize, Ciphertexts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_write_file, Ciphertexts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read_file, Ciphertexts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_memcpy, RelinearizationKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_serialize, RelinearizationKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_deserialize, RelinearizationKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_write_file, RelinearizationKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read_file, RelinearizationKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_TEMPLATE(BM_memcpy, PlainMatrices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_serialize, PlainMatrices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_deserialize, PlainMatrices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_write_file, PlainMatrices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read_file, PlainMatrices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memcpy_block)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_write_file, BootstrapKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_TEMPLATE(BM_read_file, BootstrapKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_bootstrap_stage_rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace ostrel::fhe

BENCHMARK_MAIN();
