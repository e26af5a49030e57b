// Serialization throughput of a full-level ciphertext and a relinearization key on the pipeline
// benchmark's log N 16 ring (four special primes): to and from bytes, to and from a file (warm page
// cache), each next to a memcpy of the same byte count between two already-touched buffers, all
// in GB/s (bytes_per_second, wall-clock time) in one run; `bytes` is the serialized size.
//
// usage: ostrel_serialization_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostrel/ckks/engine/abstract_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"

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

}  // namespace
}  // namespace ostrel::fhe

BENCHMARK_MAIN();
