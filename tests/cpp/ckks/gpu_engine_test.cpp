// The GPU modes on the emulated devices 0 and 1 against "cpu": keys from the same sampler key are the same
// words; plaintexts encoded on a "cpu" engine and moved over give the same words through encryption,
// multiplication with relinearization, rescaling, rotation and decryption; the device's own encoding and
// decoding stay within 2^-45 of the largest value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/cuda/runtime_api.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/random_sampler.h"
#include "exec/sampler_test_support.h"

namespace ostrel::fhe {
namespace {

struct GpuCase {
    const char* label;
    const char* mode;
    int32_t device_id;
    bool compact;
};

const GpuCase kCases[] = {
    {"gpu_device0_flat", "gpu", 0, false},         {"gpu_device1_flat", "gpu", 1, false},
    {"async_device0_flat", "async gpu", 0, false}, {"async_device1_flat", "async gpu", 1, false},
    {"gpu_device0_compact", "gpu", 0, true},       {"async_device1_compact", "async gpu", 1, true},
};

std::unique_ptr<CKKSEngine> make_engine(const char* mode, int32_t device_id, bool compact) {
    EngineTail tail;
    tail.device_id = device_id;
    return engine_from_log_sizes(13, 1, mode, 3, false, compact, tail);
}

// Both engines' streams keyed and positioned alike, whatever their stream counts.
void seed_sampler(CKKSEngine& engine) {
    std::array<uint32_t, 8> key{};
    for (int i = 0; i < 8; ++i) key[i] = 0x51ed27u + static_cast<uint32_t>(i);
    test::rekey(engine.core().sampler(), key, {7, 3});
}

using Bytes = std::vector<std::byte>;

// The engine's objects are deleted with the engine's run.
struct EngineRun {
    std::unique_ptr<CKKSEngine> engine;
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
    std::vector<std::pair<std::string, Bytes>> records;

    template <class T>
    T* keep(T* object) {
        owned.emplace_back(object, [](void* p) { delete static_cast<T*>(p); });
        return object;
    }
    void sync() {
        if (engine->parameters().mode() == ckks_mode::async_gpu) engine->sync();
    }
    template <class T, class Save>
    T* record(const std::string& name, T* object, Save save) {
        keep(object);
        sync();
        Bytes bytes(static_cast<size_t>(object->serialized_nbytes()));
        (engine.get()->*save)(object, bytes);
        records.push_back({name, std::move(bytes)});
        return object;
    }
};

std::vector<double> ramp(size_t count) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = -1.0 + 2.0 * double(i) / double(count);
    return values;
}

// A plaintext of `from` in `to`'s memory space, through its serialized bytes.
Plaintext* move_plaintext(CKKSEngine& from, Plaintext* plaintext, CKKSEngine& to) {
    Bytes bytes(static_cast<size_t>(plaintext->serialized_nbytes()));
    from.serialize_plaintext(plaintext, bytes);
    return to.deserialize_plaintext(bytes);
}

// The script both engines run; `source` encodes the inputs (the "cpu" engine for both runs).
void script(EngineRun& r, CKKSEngine& source, EngineRun* source_run) {
    CKKSEngine& e = *r.engine;
    const size_t n = static_cast<size_t>(e.slot_count());
    SecretKey* sk = r.record("secret key", e.create_secret_key(), &CKKSEngine::serialize_secret_key);
    PublicKey* pk = r.record("public key", e.create_public_key(sk), &CKKSEngine::serialize_public_key);
    RelinearizationKey* rk =
        r.record("relinearization key", e.create_relinearization_key(sk), &CKKSEngine::serialize_relinearization_key);
    RotationKey* rot = r.record("rotation key", e.create_rotation_key(sk), &CKKSEngine::serialize_rotation_key);
    r.record("sparse secret key", e.create_sparse_secret_key(), &CKKSEngine::serialize_secret_key);

    // Inputs encoded on the source engine and moved over (the source keeps its own copies).
    Plaintext* p1 = source_run->keep(source.encode(ramp(n)));
    std::vector<double> other = ramp(n);
    std::reverse(other.begin(), other.end());
    Plaintext* p2 = source_run->keep(source.encode(other));
    if (&source != &e) {
        p1 = r.keep(move_plaintext(source, p1, e));
        p2 = r.keep(move_plaintext(source, p2, e));
    }

    Ciphertext* a = r.record("encrypt public", e.encrypt(p1, pk), &CKKSEngine::serialize_ciphertext);
    Ciphertext* b = r.record("encrypt secret", e.encrypt(p2, sk), &CKKSEngine::serialize_ciphertext);
    r.record("add", e.add(a, b), &CKKSEngine::serialize_ciphertext);
    r.record("multiply plaintext", e.multiply(a, p2), &CKKSEngine::serialize_ciphertext);
    Ciphertext* raw = r.record("multiply", e.multiply(a, b), &CKKSEngine::serialize_ciphertext);
    r.record("relinearize", e.relinearize(raw, rk), &CKKSEngine::serialize_ciphertext);
    r.record("rescale raw", e.rescale(raw), &CKKSEngine::serialize_ciphertext);
    r.record("ntt", e.ntt(a), &CKKSEngine::serialize_ciphertext);
    Ciphertext* product = r.record("multiply relinearize", e.multiply(a, b, rk), &CKKSEngine::serialize_ciphertext);
    Ciphertext* rescaled = r.record("rescale", e.rescale(product), &CKKSEngine::serialize_ciphertext);
    r.record("rotate", e.rotate(a, rot, 3), &CKKSEngine::serialize_ciphertext);
    r.record("decrypt rescaled", e.decrypt_to_plaintext(rescaled, sk), &CKKSEngine::serialize_plaintext);
}

double largest(const std::vector<double>& values) {
    double m = 0;
    for (double v : values) m = std::max(m, std::abs(v));
    return m;
}

class GpuEngine : public testing::TestWithParam<GpuCase> {};

TEST_P(GpuEngine, KeysAndPipelineGiveTheWordsOfCpu) {
    const GpuCase& c = GetParam();
    EngineRun cpu{make_engine("cpu", 0, c.compact), {}, {}};
    seed_sampler(*cpu.engine);
    script(cpu, *cpu.engine, &cpu);

    EngineRun gpu{make_engine(c.mode, c.device_id, c.compact), {}, {}};
    ASSERT_EQ(gpu.engine->mode(), "gpu");
    ASSERT_EQ(gpu.engine->device_id(), c.device_id);
    seed_sampler(*gpu.engine);
    EngineRun source{nullptr, {}, {}};
    script(gpu, *cpu.engine, &source);

    ASSERT_EQ(gpu.records.size(), cpu.records.size());
    for (size_t i = 0; i < cpu.records.size(); ++i)
        EXPECT_TRUE(gpu.records[i].second == cpu.records[i].second) << gpu.records[i].first;
    EXPECT_EQ(gpu.engine->core().lane(), 0);
}

// The device's own encoding may round the level scale otherwise than the host (it works in double), so
// its plaintexts are compared through their decoded values, within 2^-45 of the largest.
TEST_P(GpuEngine, EncodingAndDecodingOnTheDeviceStayWithinTwoToTheMinus45) {
    const GpuCase& c = GetParam();
    auto cpu = make_engine("cpu", 0, c.compact);
    auto gpu = make_engine(c.mode, c.device_id, c.compact);
    const std::vector<double> values = ramp(static_cast<size_t>(cpu->slot_count()));
    std::vector<std::complex<double>> complex_values(values.size());
    for (size_t i = 0; i < values.size(); ++i) complex_values[i] = {values[i], 0.5 * values[values.size() - 1 - i]};

    std::unique_ptr<Plaintext> expected(cpu->encode(values));
    std::unique_ptr<Plaintext> actual(gpu->encode(values));
    std::unique_ptr<Plaintext> expected_complex(cpu->encode(complex_values));
    std::unique_ptr<Plaintext> actual_complex(gpu->encode(complex_values));
    std::unique_ptr<Plaintext> moved(move_plaintext(*cpu, expected.get(), *gpu));

    const std::vector<double> reference = cpu->decode(expected.get());
    const double bound = std::ldexp(largest(reference), -45);
    const std::vector<double> decoded = gpu->decode(actual.get());
    const std::vector<double> decoded_moved = gpu->decode(moved.get());
    ASSERT_EQ(decoded.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        EXPECT_NEAR(decoded[i], reference[i], bound) << i;
        // The same words decode to the same doubles.
        EXPECT_EQ(decoded_moved[i], reference[i]) << i;
    }
    const auto reference_complex = cpu->decode_complex(expected_complex.get());
    const auto decoded_complex = gpu->decode_complex(actual_complex.get());
    for (size_t i = 0; i < reference_complex.size(); ++i) {
        EXPECT_NEAR(decoded_complex[i].real(), reference_complex[i].real(), bound) << i;
        EXPECT_NEAR(decoded_complex[i].imag(), reference_complex[i].imag(), bound) << i;
    }
}

// Values of about 100 in every slot, as the diagonals of SlotToCoeff's stages are: their coefficients times
// the level scale carry few bits below the point, where a product rounded in double differs from the host's
// extended one. The device's encodings are the host's words: a one-unit difference in one coefficient would
// make the rescale after a product with the plaintext round otherwise, and the text decrypt to other values.
TEST_P(GpuEngine, EncodingsOfLargeValuesGiveTheWordsOfCpu) {
    const GpuCase& c = GetParam();
    EngineTail tail;
    tail.device_id = c.device_id;
    auto cpu = engine_from_log_sizes(13, 1, "cpu", std::nullopt, false, c.compact);
    auto gpu = engine_from_log_sizes(13, 1, c.mode, std::nullopt, false, c.compact, tail);
    const size_t n = static_cast<size_t>(cpu->slot_count());
    std::vector<std::complex<double>> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = {101.59351390899188 * std::cos(0.37 * double(i)), 97.0 * std::sin(0.11 * double(i * i % 8191))};
    for (const int level : {cpu->max_level(), 1}) {
        std::unique_ptr<Plaintext> expected(cpu->encode(values, level));
        std::unique_ptr<Plaintext> actual(gpu->encode(values, level));
        if (c.mode == std::string("async gpu")) gpu->sync();
        Bytes want(static_cast<size_t>(expected->serialized_nbytes()));
        Bytes got(static_cast<size_t>(actual->serialized_nbytes()));
        cpu->serialize_plaintext(expected.get(), want);
        gpu->serialize_plaintext(actual.get(), got);
        EXPECT_TRUE(got == want) << "level " << level;
    }
}

// Light plaintexts keep scaled coefficients as plain signed words: values of about 10^4 put their products
// with the level scale beyond a double's 53 bits, and a level change multiplies words beyond 2^53 by a
// ratio of levels scales. The device truncates the host's extended-precision products, word for word.
TEST_P(GpuEngine, LightPlaintextsOfLargeValuesGiveTheWordsOfCpu) {
    const GpuCase& c = GetParam();
    EngineTail tail;
    tail.device_id = c.device_id;
    auto cpu = engine_from_log_sizes(14, 1, "cpu", std::nullopt, false, c.compact);
    auto gpu = engine_from_log_sizes(14, 1, c.mode, std::nullopt, false, c.compact, tail);
    ASSERT_GT(cpu->max_level(), 2);
    const size_t n = static_cast<size_t>(cpu->slot_count());
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = 12345.678 * std::cos(0.37 * double(i)) + 0.001 * double(i % 7);
    const auto words = [](CKKSEngine& e, LightPlaintext* p) {
        Bytes bytes(static_cast<size_t>(p->serialized_nbytes()));
        e.serialize_light_plaintext(p, bytes);
        return bytes;
    };
    for (const int level : {cpu->max_level(), 2}) {
        std::unique_ptr<LightPlaintext> expected(cpu->encode_to_light_plaintext(values, level));
        std::unique_ptr<LightPlaintext> actual(gpu->encode_to_light_plaintext(values, level));
        for (const int target : {1, cpu->max_level() - 1}) {
            if (target == level) continue;
            std::unique_ptr<LightPlaintext> moved_expected(cpu->change_level(expected.get(), target));
            std::unique_ptr<LightPlaintext> moved_actual(gpu->change_level(actual.get(), target));
            if (c.mode == std::string("async gpu")) gpu->sync();
            EXPECT_TRUE(words(*gpu, moved_actual.get()) == words(*cpu, moved_expected.get()))
                << "level " << level << " to " << target;
        }
        if (c.mode == std::string("async gpu")) gpu->sync();
        EXPECT_TRUE(words(*gpu, actual.get()) == words(*cpu, expected.get())) << "level " << level;
    }
}

// Operands of another device come over through the host before any kernel of the engine reads them: a
// ciphertext and key of the device-1 engine decrypt on device 0 to the values the device-1 engine gives.
TEST(GpuEnginePlacement, ObjectsOfAnotherDeviceMoveToTheEnginesDevice) {
    for (const char* mode : {"gpu", "async gpu"}) {
        auto cpu = make_engine("cpu", 0, false);
        auto one = make_engine(mode, 1, false);
        auto zero = make_engine(mode, 0, false);
        std::unique_ptr<SecretKey> sk(one->create_secret_key());
        std::unique_ptr<PublicKey> pk(one->create_public_key(sk.get()));
        std::unique_ptr<Plaintext> pt(cpu->encode(ramp(static_cast<size_t>(cpu->slot_count()))));
        std::unique_ptr<Ciphertext> ct(one->encrypt(pt.get(), pk.get()));
        if (std::string(mode) == "async gpu") one->sync();
        const std::vector<double> expected = one->decrypt(ct.get(), sk.get());
        EXPECT_EQ(ct->device_id(), 1) << mode;
        const std::vector<double> actual = zero->decrypt(ct.get(), sk.get());
        EXPECT_EQ(actual, expected) << mode;
        zero->to_cuda(ct.get());
        zero->to_cuda(sk.get());
        EXPECT_EQ(ct->location(), DataLocation::device) << mode;
        EXPECT_EQ(ct->device_id(), 0) << mode;
        EXPECT_EQ(sk->device_id(), 0) << mode;
    }
}

// "async gpu" returns from an operation with its kernels still queued; destroying the engine waits for them
// before its tables go (whose frees are queued on the stream): what is left queued afterwards is the same as
// for an engine synced before its destruction.
TEST(GpuEngineLifecycle, DestroyingAnAsyncEngineWaitsForItsStreams) {
    auto left_queued = [](bool sync_first) {
        auto engine = make_engine("async gpu", 0, false);
        const std::shared_ptr<CudaDevice> lane = engine->core().lanes().at(0);
        std::unique_ptr<SecretKey> sk(engine->create_secret_key());
        std::unique_ptr<RelinearizationKey> rk(engine->create_relinearization_key(sk.get()));
        EXPECT_GT(emulated::pending_operations(*lane->stream), 0u);
        if (sync_first) engine->sync();
        rk.reset();
        sk.reset();
        if (sync_first) engine->sync();
        engine.reset();
        return emulated::pending_operations(*lane->stream);
    };
    EXPECT_EQ(left_queued(false), left_queued(true));
}

// Placement messages, and in "async gpu" a host operand left pending toward the device until its next placement.
TEST(GpuEnginePlacement, MessagesAndPendingMoves) {
    auto cpu = make_engine("cpu", 0, false);
    auto gpu = make_engine("gpu", 0, false);
    auto async = make_engine("async gpu", 0, false);
    std::unique_ptr<Plaintext> pt(cpu->encode(ramp(static_cast<size_t>(cpu->slot_count()))));
    try {
        cpu->to_cuda(pt.get());
        ADD_FAILURE() << "a cpu engine moved an object to a device";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Engine is not in GPU mode");
    }
    for (CKKSEngine* engine : {cpu.get(), gpu.get()}) {
        try {
            engine->sync();
            ADD_FAILURE() << engine->mode() << " engine synced";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Engine is not in Async GPU mode");
        }
    }
    EXPECT_EQ(pt->location(), DataLocation::host);

    // The operation reads the pending copy's device rows, behind the copy on the same stream.
    const std::vector<double> on_device = async->decode(pt.get());
    EXPECT_EQ(pt->location(), DataLocation::to_device);
    EXPECT_EQ(on_device, cpu->decode(pt.get()));
    EXPECT_EQ(pt->location(), DataLocation::host);  // the "cpu" engine completed the move and brought it back
    async->decode(pt.get());
    EXPECT_EQ(pt->location(), DataLocation::to_device);
    async->to_cuda(pt.get());
    EXPECT_EQ(pt->location(), DataLocation::device);
    async->to_cpu(pt.get());
    EXPECT_EQ(pt->location(), DataLocation::to_host);
    async->to_cpu(pt.get());
    EXPECT_EQ(pt->location(), DataLocation::host);
    gpu->to_cuda(pt.get());
    EXPECT_EQ(pt->location(), DataLocation::device);
}

// A fault at any launch, copy or allocation of one multiply with relinearization raises "CUDA Error: ...",
// leaves the device's live allocations where they were before the call, and the next multiply gives the
// words of a "cpu" engine with the same sampler key.
// The queue's ordering of releases is what keeps the results: with the test hook that frees temporaries
// before the queued work reads them, the same script no longer gives the words of "cpu". The run goes in a
// child process, since kernels reading freed device memory may as well crash it.
TEST(GpuEngineReleases, ReleasingAheadOfTheQueuedWorkBreaksTheResults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        EngineRun cpu{make_engine("cpu", 0, false), {}, {}};
        seed_sampler(*cpu.engine);
        script(cpu, *cpu.engine, &cpu);
        EngineRun gpu{make_engine("gpu", 0, false), {}, {}};
        gpu.engine->core().gpu_queue()->release_early_for_tests = true;
        seed_sampler(*gpu.engine);
        EngineRun source{nullptr, {}, {}};
        script(gpu, *cpu.engine, &source);
        for (size_t i = 0; i < gpu.records.size(); ++i)
            if (gpu.records[i].second != cpu.records[i].second) std::exit(1);
        std::exit(0);
    };
    EXPECT_EXIT(
        run(), [](int status) { return !testing::ExitedWithCode(0)(status); }, "");
}

// A compact text at the top level of log N 14 with one special prime lies in more rows than its basis. With
// every stored word first set nonzero, the clear through the engine's queue leaves the rows outside the basis
// zero on the device and the basis rows as they were: the words "cpu" has after the same steps.
TEST(GpuEngineCompact, RowsOutsideTheBasisAreZeroOnTheDevice) {
    using Words = std::vector<std::vector<int64_t>>;  // per polynomial, its stored rows one after another
    Words cpu_words;
    for (const auto& [mode, device_id] : {std::pair{"cpu", 0}, std::pair{"gpu", 0}, std::pair{"async gpu", 1}}) {
        SCOPED_TRACE(mode);
        EngineTail tail;
        tail.device_id = device_id;
        auto e = engine_from_log_sizes(14, 1, mode, 3, false, true, tail);
        const bool on_device = std::string(mode) != "cpu";
        auto sync = [&] {
            if (std::string(mode) == "async gpu") e->sync();
        };
        CKKSEngineCore& core = e->core();
        std::unique_ptr<SecretKey> sk(e->create_secret_key());
        std::unique_ptr<Ciphertext> ct(e->encrypt(std::vector<double>{0.5}, sk.get()));
        sync();
        const Data& text = *ct->unit(0);
        ASSERT_EQ(text.location(), on_device ? DataLocation::device : DataLocation::host);
        CudaDeviceGuard guard(device_id);

        const size_t n = static_cast<size_t>(text.coeff_count());
        const size_t rows = text.row_count();
        const auto polynomials = static_cast<size_t>(text.polynomial_count());
        Words filled(polynomials, std::vector<int64_t>(rows * n));
        for (size_t i = 0; i < polynomials; ++i) {
            for (size_t k = 0; k < rows * n; ++k) filled[i][k] = static_cast<int64_t>((i + 1) * 1000003 + k);
            for (size_t s = 0; s < rows; ++s) {
                int64_t* row = text.polynomial_row(i, s);
                if (on_device)
                    cuda_memcpy_to_device(filled[i].data() + s * n, row, n);
                else
                    std::copy_n(filled[i].data() + s * n, n, row);
            }
        }
        {
            OperationFrame frame(*e, "Clear");
            core.clear_rows_outside_basis(text);
            frame.finish();
        }
        sync();

        Words words(polynomials, std::vector<int64_t>(rows * n));
        size_t outside = 0;
        for (size_t i = 0; i < polynomials; ++i) {
            // The stored rows the text's basis reads; a basis read as the polynomial itself holds its leading rows.
            ResiduePolynomial* basis = core.view(text, static_cast<int32_t>(i));
            const size_t listed = basis == basis->base() ? static_cast<size_t>(core.chain_count_of(text))
                                                         : static_cast<size_t>(basis->row_count());
            std::set<const int64_t*> in_basis;
            for (size_t r = 0; r < listed; ++r) in_basis.insert(basis->row(r));
            for (size_t s = 0; s < rows; ++s) {
                const int64_t* row = text.polynomial_row(i, s);
                int64_t* into = words[i].data() + s * n;
                if (on_device)
                    cuda_memcpy_to_host(row, into, n);
                else
                    std::copy_n(row, n, into);
                const bool kept = in_basis.count(row) != 0;
                outside += kept ? 0 : 1;
                const std::vector<int64_t> expected =
                    kept ? std::vector<int64_t>(filled[i].begin() + s * n, filled[i].begin() + (s + 1) * n)
                         : std::vector<int64_t>(n, 0);
                EXPECT_TRUE(std::equal(into, into + n, expected.begin())) << "polynomial " << i << " row " << s;
            }
        }
        EXPECT_GT(outside, 0u);
        if (!on_device)
            cpu_words = words;
        else
            EXPECT_TRUE(words == cpu_words);
    }
}

class GpuEngineFaults : public testing::TestWithParam<GpuCase> {};

TEST_P(GpuEngineFaults, AFaultInAMultiplyLeavesNothingBehind) {
    const GpuCase& c = GetParam();
    EngineRun cpu{make_engine("cpu", 0, false), {}, {}};
    EngineRun gpu{make_engine(c.mode, c.device_id, false), {}, {}};
    for (EngineRun* r : {&cpu, &gpu}) {
        seed_sampler(*r->engine);
        CKKSEngine& e = *r->engine;
        SecretKey* sk = r->keep(e.create_secret_key());
        RelinearizationKey* rk = r->keep(e.create_relinearization_key(sk));
        Plaintext* pt = r->keep(move_plaintext(*cpu.engine, cpu.keep(cpu.engine->encode(ramp(8))), e));
        Ciphertext* a = r->keep(e.encrypt(pt, sk));
        auto multiply = [&] {
            std::unique_ptr<Ciphertext>(e.multiply(a, a, rk)).reset();
            r->sync();  // the product's memory is freed on the stream
        };
        // The first multiply builds the tables that live with the engine.
        multiply();
        if (r == &cpu) {
            r->record("multiply", e.multiply(a, a, rk), &CKKSEngine::serialize_ciphertext);
            continue;
        }
        const size_t live = emulated::live_allocations(c.device_id);
        for (auto kind : {emulated::FaultKind::launch, emulated::FaultKind::copy, emulated::FaultKind::allocation}) {
            emulated::inject_fault(kind, 0);
            multiply();
            const size_t calls = emulated::calls_seen(kind);
            ASSERT_GT(calls, 0u);
            for (size_t k = 1; k <= calls; ++k) {
                SCOPED_TRACE("fault kind " + std::to_string(static_cast<int>(kind)) + " call " + std::to_string(k));
                emulated::inject_fault(kind, k);
                try {
                    multiply();
                    ADD_FAILURE() << "no error";
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(std::string(error.what()).rfind("CUDA Error: ", 0), 0u) << error.what();
                }
                emulated::inject_fault(kind, 0);
                try {
                    r->sync();  // a failed launch may also be reported by the wait
                } catch (const std::runtime_error&) {}
                EXPECT_EQ(emulated::live_allocations(c.device_id), live);
            }
        }
        r->record("multiply", e.multiply(a, a, rk), &CKKSEngine::serialize_ciphertext);
    }
    ASSERT_EQ(gpu.records.size(), 1u);
    EXPECT_TRUE(gpu.records[0].second == cpu.records[0].second);
}

const GpuCase kFaultCases[] = {{"gpu_device0", "gpu", 0, false}, {"async_device1", "async gpu", 1, false}};
INSTANTIATE_TEST_SUITE_P(Modes, GpuEngineFaults, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<GpuCase>& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Modes, GpuEngine, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GpuCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrel::fhe
