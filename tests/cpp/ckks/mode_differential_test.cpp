// Every engine operation run in another mode against "cpu" with the same sampler key and nonce: each
// object an operation makes must serialize to the same bytes (every word), each decoded or decrypted
// value must be the same double. The modes are rows of kModes, the presets rows of kPresets; an operation
// joins by adding a step to the script of its preset kind. Objects of every serialized kind are read back
// from bytes and from a file in each mode and the script goes on with the copies (the stored bootstrap
// kinds need a bootstrap preset: test_mode_table.py runs their round trips in every mode at log N 16).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/random_sampler.h"

namespace ostrel::fhe {
namespace {

bool heavy_tests() {
    const char* flag = std::getenv("OSTREL_HEAVY_TESTS");
    return flag != nullptr && std::string(flag) == "1";
}

struct ModeCase {
    const char* label;
    const char* mode;
    std::optional<int32_t> thread_count;
    int32_t device_id = 0;
};

// The device rounds the level scale in double where the host works in extended precision, so the GPU
// modes take their inputs encoded on a "cpu" engine and compare what they encode themselves by value.
bool device_mode(const ModeCase& m) { return std::string(m.mode) == "gpu" || std::string(m.mode) == "async gpu"; }

// The modes compared with "cpu".
const ModeCase kModes[] = {
    {"parallel1", "parallel", 1},
    {"parallel2", "parallel", 2},
    {"parallel3", "parallel", 3},
    {"parallel8", "parallel", 8},
    {"gpu0", "gpu", std::nullopt, 0},
    {"gpu1", "gpu", std::nullopt, 1},
    {"asyncgpu0", "async gpu", std::nullopt, 0},
    {"asyncgpu1", "async gpu", std::nullopt, 1},
};

enum class Kind { single, multiparty, matrix, polynomials, steps };

struct PresetCase {
    const char* label;
    int32_t log_n;
    int32_t special;
    std::optional<int32_t> log_slots;
    bool compact;
    Kind kind;
    bool heavy;
};

const PresetCase kPresets[] = {
    {"flat13", 13, 1, 3, false, Kind::single, false},
    {"compact13", 13, 1, 3, true, Kind::single, false},
    // Every slot: the conversions split into pieces over several workers.
    {"flat13wide", 13, 1, std::nullopt, false, Kind::single, false},
    {"compact13wide", 13, 1, std::nullopt, true, Kind::single, false},
    {"multiparty14", 14, 1, 3, false, Kind::multiparty, false},
    {"matrix8", 0, 0, 3, false, Kind::matrix, false},
    // The matrix script at log N 13 and two levels: half the ring and a level less, for the emulated device.
    {"matrix13", 13, 1, 3, false, Kind::matrix, false},
    // Eight slots and six levels: polynomials up to degree 16 and power bases that share levels.
    {"levels6", 0, 0, 3, false, Kind::polynomials, false},
    // log N 15 with twelve levels: room for the modular reduction and the transforms of bootstrapping.
    {"steps15", 15, 0, 3, false, Kind::steps, false},
    {"flat16", 16, 4, 5, false, Kind::single, true},
};

std::unique_ptr<CKKSEngine> make_engine(const PresetCase& p, const char* mode, std::optional<int32_t> threads,
                                        int32_t device_id = 0) {
    EngineTail tail;
    tail.thread_count = threads;
    tail.device_id = device_id;
    // Eight slots and max level 3, where a matrix multiplication key fits (log N 14); or at the given ring.
    if (p.kind == Kind::matrix && p.log_n == 0)
        return engine_from_slot_count_and_max_level(8, 3, mode, false, false, tail);
    if (p.kind == Kind::polynomials) return engine_from_slot_count_and_max_level(8, 6, mode, false, false, tail);
    if (p.kind == Kind::steps) return engine_from_max_level(12, mode, false, false, tail);
    return engine_from_log_sizes(p.log_n, p.special, mode, p.log_slots, p.kind == Kind::multiparty, p.compact, tail);
}

// The test-only seam: the engine's streams keyed and positioned as a sampler made from a fixed key and
// nonce, the same logical keystream whatever the stream count.
void seed_sampler(CKKSEngine& engine, uint32_t seed) {
    RandomSampler& sampler = engine.core().sampler();
    ASSERT_EQ(sampler.next_block(), 0u);
    std::array<uint32_t, 8> key{};
    for (int i = 0; i < 8; ++i) key[i] = seed * 0x9e3779b9u + static_cast<uint32_t>(i);
    const std::array<uint8_t, 2> nonce{static_cast<uint8_t>(seed), 3};
    RandomSampler fixed(sampler.stream_count(), sampler.default_count(), key, nonce);
    std::copy(fixed.states(), fixed.states() + 16 * sampler.stream_count(), sampler.states());
}

using Bytes = std::vector<std::byte>;

// The four serialization operations of each kind, by the class that travels.
template <class T>
struct KindIo;
#define OSTREL_KIND_IO(Type, kind)                                           \
    template <>                                                              \
    struct KindIo<Type> {                                                    \
        static constexpr auto read = &CKKSEngine::read_##kind;               \
        static constexpr auto deserialize = &CKKSEngine::deserialize_##kind; \
        static constexpr auto write = &CKKSEngine::write_##kind;             \
        static constexpr auto serialize = &CKKSEngine::serialize_##kind;     \
    };
OSTREL_KIND_IO(SecretKey, secret_key)
OSTREL_KIND_IO(PublicKey, public_key)
OSTREL_KIND_IO(PublicKeyA, public_key_a)
OSTREL_KIND_IO(PublicKeyB, public_key_b)
OSTREL_KIND_IO(ConjugationKey, conjugation_key)
OSTREL_KIND_IO(FixedRotationKey, fixed_rotation_key)
OSTREL_KIND_IO(RotationKey, rotation_key)
OSTREL_KIND_IO(RelinearizationKey, relinearization_key)
OSTREL_KIND_IO(SmallBootstrapKey, small_bootstrap_key)
OSTREL_KIND_IO(BootstrapKey, bootstrap_key)
OSTREL_KIND_IO(LossyBootstrapKey, lossy_bootstrap_key)
OSTREL_KIND_IO(MergeBootstrapKey, merge_bootstrap_key)
OSTREL_KIND_IO(MatrixMultiplicationKey, matrix_multiplication_key)
OSTREL_KIND_IO(Plaintext, plaintext)
OSTREL_KIND_IO(LightPlaintext, light_plaintext)
OSTREL_KIND_IO(Ciphertext, ciphertext)
OSTREL_KIND_IO(DecryptedShare, decrypted_share)
OSTREL_KIND_IO(PlainMatrix, plain_matrix)
OSTREL_KIND_IO(LightPlainMatrix, light_plain_matrix)
#undef OSTREL_KIND_IO

// The whole file in one read: read a character at a time, the files took a fifth of an emulated-device row's
// time under the sanitizers.
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes out(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One engine's run of a script: the objects it keeps and the bytes it records, in order.
class ScriptRun {
public:
    // `encoder`: the engine that encodes the script's inputs, the run's own engine when null.
    explicit ScriptRun(std::unique_ptr<CKKSEngine> engine, CKKSEngine* encoder = nullptr)
        : engine_(std::move(engine)), encoder_(encoder) {}
    CKKSEngine& e() { return *engine_; }
    // A run that stops where the single-party script turns to compositions of the operations before
    // (polynomials, the modulus raise, stage matrices): its records are the first ones of a full run.
    bool operations_only = false;

    // An input plaintext: encoded by the encoder and moved into this run's engine through its bytes.
    template <class V, class... Level>
    Plaintext* input(const std::vector<V>& values, Level... level) {
        if (encoder_ == nullptr) return keep(engine_->encode(values, level...));
        std::unique_ptr<Plaintext> made(encoder_->encode(values, level...));
        Bytes bytes(static_cast<size_t>(made->serialized_nbytes()));
        encoder_->serialize_plaintext(made.get(), bytes);
        return keep(engine_->deserialize_plaintext(bytes));
    }
    LightPlaintext* light_input(const std::vector<double>& values) {
        if (encoder_ == nullptr) return keep(engine_->encode_to_light_plaintext(values));
        std::unique_ptr<LightPlaintext> made(encoder_->encode_to_light_plaintext(values));
        Bytes bytes(static_cast<size_t>(made->serialized_nbytes()));
        encoder_->serialize_light_plaintext(made.get(), bytes);
        return keep(engine_->deserialize_light_plaintext(bytes));
    }

    // A step whose words depend on an encoding this engine makes itself: recorded with its values too.
    template <class T, class Values>
    T* record_encoded(const std::string& name, T* object, Values values) {
        record(name, object);
        const auto v = values(object);
        std::vector<double> flat;
        for (const auto& x : v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, double>) {
                flat.push_back(x);
            } else {
                flat.push_back(x.real());
                flat.push_back(x.imag());
            }
        }
        values_.emplace(records_.size() - 1, std::move(flat));
        return object;
    }
    const std::map<size_t, std::vector<double>>& values() const { return values_; }

    template <class T>
    T* keep(T* object) {
        for (const auto& o : owned_)
            if (o.get() == object) return object;
        owned_.emplace_back(object, [](void* p) { delete static_cast<T*>(p); });
        return object;
    }
    template <class T>
    std::vector<T*> keep(std::vector<T*> objects) {
        for (T* o : objects) keep(o);
        return objects;
    }

    template <class T>
    T* record(const std::string& name, T* object) {
        keep(object);
        Bytes bytes(static_cast<size_t>(object->serialized_nbytes()));
        serialize(object, bytes);
        records_.push_back({name, std::move(bytes)});
        return object;
    }

    // The object's bytes read back (deserialize), written to a file and read from it, and serialized
    // again, every time the same bytes; recorded as "<name> round trip" with those bytes, or, where
    // `own_words` (an object this engine encoded itself, whose words may differ from those of "cpu"
    // in the GPU modes), with no bytes. Returns the copy read from the file, which the script uses
    // from then on.
    template <class T>
    T* round_trip(const std::string& name, T* object, bool own_words = false) {
        using Io = KindIo<T>;
        CKKSEngine& e = *engine_;
        keep(object);
        Bytes bytes(static_cast<size_t>(object->serialized_nbytes()));
        (e.*Io::serialize)(object, bytes);
        T* copy = keep((e.*Io::deserialize)(bytes));
        Bytes again(static_cast<size_t>(copy->serialized_nbytes()));
        (e.*Io::serialize)(copy, again);
        EXPECT_TRUE(again == bytes) << name << ": serialize after deserialize";
        const std::filesystem::path path =
            std::filesystem::path(testing::TempDir()) /
            ("ostrel_round_trip_" + std::to_string(::getpid()) + "_" +
             std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" + std::to_string(records_.size()) + ".bin");
        (e.*Io::write)(copy, path);
        EXPECT_TRUE(file_bytes(path) == bytes) << name << ": write";
        write_bytes(path, bytes);
        T* read = keep((e.*Io::read)(path));
        std::filesystem::remove(path);
        Bytes from_file(static_cast<size_t>(read->serialized_nbytes()));
        (e.*Io::serialize)(read, from_file);
        EXPECT_TRUE(from_file == bytes) << name << ": serialize after read";
        records_.push_back({name + " round trip", own_words ? Bytes{} : std::move(bytes)});
        return read;
    }
    template <class V>
    void record_values(const std::string& name, const std::vector<V>& values) {
        Bytes bytes(values.size() * sizeof(V));
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        records_.push_back({name, std::move(bytes)});
    }

    const std::vector<std::pair<std::string, Bytes>>& records() const { return records_; }

private:
    void serialize(SecretKey* o, Bytes& b) { engine_->serialize_secret_key(o, b); }
    void serialize(PublicKey* o, Bytes& b) { engine_->serialize_public_key(o, b); }
    void serialize(PublicKeyA* o, Bytes& b) { engine_->serialize_public_key_a(o, b); }
    void serialize(PublicKeyB* o, Bytes& b) { engine_->serialize_public_key_b(o, b); }
    void serialize(ConjugationKey* o, Bytes& b) { engine_->serialize_conjugation_key(o, b); }
    void serialize(FixedRotationKey* o, Bytes& b) { engine_->serialize_fixed_rotation_key(o, b); }
    void serialize(RotationKey* o, Bytes& b) { engine_->serialize_rotation_key(o, b); }
    void serialize(RelinearizationKey* o, Bytes& b) { engine_->serialize_relinearization_key(o, b); }
    void serialize(Plaintext* o, Bytes& b) { engine_->serialize_plaintext(o, b); }
    void serialize(LightPlaintext* o, Bytes& b) { engine_->serialize_light_plaintext(o, b); }
    void serialize(Ciphertext* o, Bytes& b) { engine_->serialize_ciphertext(o, b); }
    void serialize(DecryptedShare* o, Bytes& b) { engine_->serialize_decrypted_share(o, b); }

    std::unique_ptr<CKKSEngine> engine_;
    CKKSEngine* encoder_ = nullptr;
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned_;
    std::vector<std::pair<std::string, Bytes>> records_;
    std::map<size_t, std::vector<double>> values_;
};

// What a decode writes into a buffer of `count` values in the engine's memory space (a device buffer in
// the GPU modes), read back to the host.
template <class T>
std::vector<T> decoded_into(CKKSEngine& e, size_t count, const std::function<void(T*)>& decode) {
    std::vector<T> out(count);
    if (!e.core().is_gpu()) {
        decode(out.data());
        return out;
    }
    const std::shared_ptr<CudaDevice> device = e.core().current_device();
    T* buffer = device->allocate<T>(count);
    decode(buffer);
    device->copy_to_host(buffer, out.data(), count);
    device->sync();
    device->free(buffer);
    return out;
}

std::vector<double> ramp(size_t count, double scale = 1.0) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = scale * (-1.0 + 2.0 * double(i) / double(count));
    return values;
}

std::vector<std::complex<double>> complex_ramp(size_t count) {
    std::vector<std::complex<double>> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = {0.5 - double(i) / double(count), 0.25 * double(i) / double(count)};
    return values;
}

int ceil_log2(size_t v) {
    int k = 0;
    while ((size_t{1} << k) < v) ++k;
    return k;
}

// Polynomials of every degree from 1 to 16 that the levels of `a` allow, in power and Chebyshev form,
// with real and integer coefficients; and weighted sums of a power basis whose terms share levels,
// with real and integer weights. Real weights of terms that share a level are summed before one rescale.
void polynomial_rows(ScriptRun& r, Ciphertext* a, RelinearizationKey* rk,
                     const std::function<std::vector<double>(Ciphertext*)>& decrypted) {
    CKKSEngine& e = r.e();
    const int levels = a->level();
    for (size_t degree = 1; degree <= 16; ++degree) {
        std::vector<double> real(degree + 1);
        std::vector<int64_t> integer(degree + 1);
        for (size_t k = 0; k <= degree; ++k) {
            real[k] = (k % 2 == 0 ? 0.5 : -0.25) / static_cast<double>(k + 1);
            integer[k] = static_cast<int64_t>(k % 3) - 1;
        }
        integer[degree] = 1;
        const std::string d = " degree " + std::to_string(degree);
        if (ceil_log2(degree) + 1 <= levels) {
            r.record_encoded("polynomial real" + d, e.evaluate_polynomial(a, real, rk), decrypted);
            r.record_encoded("chebyshev real" + d, e.evaluate_chebyshev_polynomial(a, real, rk), decrypted);
        }
        if (ceil_log2(degree) <= levels && degree > 1) {
            r.record("polynomial integer" + d, e.evaluate_polynomial(a, integer, rk));
            r.record("chebyshev integer" + d, e.evaluate_chebyshev_polynomial(a, integer, rk));
        }
    }
    const int max_power = std::min(8, 1 << std::min(levels - 1, 3));
    const auto powers = r.keep(e.make_power_basis(a, max_power, rk));
    std::vector<double> real_weights(powers.size());
    std::vector<int64_t> integer_weights(powers.size());
    for (size_t k = 0; k < powers.size(); ++k) {
        real_weights[k] = 0.75 - 0.3 * static_cast<double>(k);
        integer_weights[k] = static_cast<int64_t>(k) - 2;
    }
    r.record_encoded("weighted sum real shared levels", e.weighted_sum(powers, real_weights), decrypted);
    r.record("weighted sum integer shared levels", e.weighted_sum(powers, integer_weights));
}

// The modulus raise of bootstrapping on a level-0 text, with a small bootstrap key built by hand (the ring
// needs no bootstrap preset): both key switches and the raise of every coefficient to the key level.
void mod_raise_rows(ScriptRun& r, Ciphertext* a, SecretKey* sk) {
    CKKSEngine& e = r.e();
    SecretKey* sparse = r.keep(e.create_sparse_secret_key());
    e.move_operands_to_device({sk, sparse});
    auto to = e.core().create_key_switching_key(*sk, *sparse, 0);
    auto from = e.core().create_key_switching_key(*sparse, *sk, e.key_level());
    e.core().finish_operation();
    auto* small = r.keep(new SmallBootstrapKey(to.get(), from.get()));
    to.release();
    from.release();
    small = r.round_trip("small bootstrap key", small);
    Ciphertext* low = r.record("level down to 0", e.level_down(a, 0));
    auto* raised = new Ciphertext({e.mod_raise_core(low->unit(0), small, false)});
    // The step runs inside an operation of the facade, which would end it here.
    e.core().finish_operation();
    r.record("mod raise", raised);
}

// Keys of every kind, encoding, both encryptions, arithmetic with every operand kind, relinearization,
// rescale, level changes, NTT forms, rotations, conjugation, multi-unit texts, decryption.
void single_party_script(ScriptRun& r, const PresetCase& preset) {
    const bool light = !preset.heavy;
    CKKSEngine& e = r.e();
    const size_t n = static_cast<size_t>(e.slot_count());
    const int top = e.max_level();

    // The keys go on through their copies read back from bytes and files.
    SecretKey* sk = r.round_trip("secret key", r.record("secret key", e.create_secret_key()));
    PublicKey* pk = r.round_trip("public key", r.record("public key", e.create_public_key(sk)));
    RelinearizationKey* rk =
        r.round_trip("relinearization key", r.record("relinearization key", e.create_relinearization_key(sk)));
    FixedRotationKey* fk =
        r.round_trip("fixed rotation key", r.record("fixed rotation key", e.create_fixed_rotation_key(sk, 1)));
    RotationKey* rot = nullptr;
    ConjugationKey* ck = nullptr;
    if (light) {
        r.record("sparse secret key", e.create_sparse_secret_key());
        if (!preset.compact)
            r.record("custom secret key",
                     e.create_secret_key(std::vector<int64_t>(e.core().context().coeff_count(), 1)));
        rot = r.round_trip("rotation key", r.record("rotation key", e.create_rotation_key(sk)));
        ck = r.round_trip("conjugation key", r.record("conjugation key", e.create_conjugation_key(sk)));
    }

    const std::vector<double> values = ramp(n);
    const std::vector<std::complex<double>> complex_values = complex_ramp(n);
    auto decrypted = [&](Ciphertext* c) { return e.decrypt(c, sk); };
    auto decrypted_complex = [&](Ciphertext* c) { return e.decrypt_complex(c, sk); };
    auto decoded = [&](Plaintext* p) { return e.decode(p); };
    r.record_encoded("encode", e.encode(values), decoded);
    r.record_encoded("encode complex", e.encode(complex_values), [&](Plaintext* p) { return e.decode_complex(p); });
    r.record_encoded("encode at level", e.encode(values, top - 1), decoded);
    // Buffers whose last unit is short: padded on the device in the GPU modes.
    const std::vector<double> buffer = ramp(2 * n + 3, 0.5);
    const std::vector<std::complex<double>> complex_buffer = complex_ramp(n + 1);
    r.record_encoded("encode buffer", e.encode(buffer.data(), static_cast<int>(buffer.size())), decoded);
    r.record_encoded("encode complex buffer", e.encode(complex_buffer.data(), static_cast<int>(complex_buffer.size())),
                     [&](Plaintext* p) { return e.decode_complex(p); });
    Plaintext* pt = r.round_trip("plaintext", r.input(values));
    Plaintext* cpt = r.input(complex_values);
    LightPlaintext* lpt = r.round_trip("light plaintext", r.light_input(values));
    r.record_values("decode", e.decode(pt));
    r.record_values("decode complex", e.decode_complex(cpt));
    r.record_values("decode light", e.decode_light(lpt));
    r.record_values("decode complex light", e.decode_complex_light(lpt));
    r.record_values("decode light to buffer", decoded_into<double>(e, n, [&](double* b) { e.decode_light(lpt, b); }));
    r.record_values("decode complex light to buffer",
                    decoded_into<std::complex<double>>(e, n, [&](std::complex<double>* b) { e.decode_light(lpt, b); }));

    r.record_encoded("encrypt values", e.encrypt(values, pk), decrypted);
    r.record_encoded("encrypt complex values", e.encrypt(complex_values, sk), decrypted_complex);
    Ciphertext* a = r.round_trip("ciphertext", r.record("encrypt public", e.encrypt(pt, pk)));
    Ciphertext* b = r.record("encrypt secret", e.encrypt(cpt, sk));
    r.record_encoded("encode light", e.encode_to_light_plaintext(values), [&](LightPlaintext* l) {
        std::unique_ptr<Ciphertext> sum(e.add(a, l));
        return e.decrypt(sum.get(), sk);
    });
    r.record("encrypt plaintext", e.encrypt(pt, pk));
    r.record_values("decrypt", e.decrypt(a, sk));
    r.record_values("decrypt complex", e.decrypt_complex(b, sk));
    r.record("decrypt to plaintext", e.decrypt_to_plaintext(a, sk));

    r.record("add", e.add(a, b));
    r.record("add plaintext", e.add(a, pt));
    r.record("add light plaintext", e.add(a, lpt));
    r.record_encoded("add values", e.add(a, values), decrypted);
    r.record_encoded("add scalar", e.add(a, 0.75), decrypted);
    r.record("subtract", e.subtract(a, b));
    r.record("negate", e.negate(a));
    Ciphertext* product = r.record("multiply", e.multiply(a, b));
    r.record("relinearize", e.relinearize(product, rk));
    Ciphertext* relinearized = r.record("multiply relinearize", e.multiply(a, b, rk));
    r.record("square", e.square(a, rk));
    r.record("multiply plaintext", e.multiply(a, pt));
    r.record("multiply light plaintext", e.multiply(a, lpt));
    r.record_encoded("multiply complex values", e.multiply(a, complex_values), decrypted_complex);
    r.record_encoded("multiply double", e.multiply(a, 1.5), decrypted);
    r.record("multiply integer", e.multiply(a, int64_t{-3}));
    r.record("multiply imaginary integer", e.multiply_imaginary_integer(a, 2));
    Ciphertext* rescaled = r.record("rescale", e.rescale(relinearized));
    r.record_values("decrypt rescaled", e.decrypt(rescaled, sk));
    r.record("level down", e.level_down(a, top - 1));
    Ciphertext* in_ntt = r.record("ntt", e.ntt(a));
    r.record("intt", e.intt(in_ntt));
    r.record("plaintext ntt", e.ntt(pt));
    r.record("rotate fixed", e.rotate(a, fk));
    if (light) {
        r.record("rotate", e.rotate(a, rot, 3));
        r.record("rotate negative", e.rotate(b, rot, -1));
        r.record("conjugate", e.conjugate(b, ck));
        r.record("rotate batch", r.keep(e.rotate_batch(a, rot, {1, 2, 5})).front());
        r.record("sum", e.sum(a, rot));

        // Texts of several units.
        const std::vector<double> long_values = ramp(3 * n + 1, 0.5);
        r.record_encoded("encrypt four units values", e.encrypt(long_values, pk), decrypted);
        Ciphertext* wide = r.record("encrypt four units", e.encrypt(r.input(long_values), pk));
        Ciphertext* wide_product = r.record("multiply four units", e.multiply(wide, wide, rk));
        r.record("rescale four units", e.rescale(wide_product));
        r.record("rotate four units", e.rotate(wide, rot, 2));
        r.record("sum units", e.sum_units(wide));
        r.record_values("decrypt four units", e.decrypt(wide, sk));
        if (r.operations_only) return;
        r.record_encoded("polynomial", e.evaluate_polynomial(a, std::vector<double>{0.5, -1.0, 0.25}, rk), decrypted);
        polynomial_rows(r, a, rk, decrypted);
        mod_raise_rows(r, a, sk);
        if (!preset.compact) {
            // A stage of bootstrapping's transforms: 15 diagonals, giants on both sides of zero whose
            // rotations share key steps; plain and deferred.
            StageDiagonals diagonals(15, ComplexVector(n));
            for (size_t k = 0; k < diagonals.size(); ++k)
                for (size_t i = 0; i < n; ++i)
                    diagonals[k][i] = {std::cos(0.01 * static_cast<double>(k * n + i)),
                                       0.5 / static_cast<double>(k + 1)};
            r.record_encoded("stage matrix", new Ciphertext({e.apply_stage_matrix(a->unit(0), diagonals, rot, 2)}),
                             decrypted_complex);
            r.record_encoded("deferred stage matrix",
                             new Ciphertext({e.apply_stage_matrix_deferred(a->unit(0), diagonals, rot, 1)}),
                             decrypted_complex);
        }
    }
}

// Multiparty keys and shares: the shared part A, per-party parts B, the joint public key, the parties'
// individual and combined switching keys, and the joint decryption.
void multiparty_script(ScriptRun& r, const PresetCase&) {
    CKKSEngine& e = r.e();
    const size_t n = static_cast<size_t>(e.slot_count());
    PublicKeyA* pka = r.round_trip("public key a", r.record("public key a", e.create_public_key_a()));
    std::vector<SecretKey*> sks;
    std::vector<PublicKeyB*> pkbs;
    for (int i = 0; i < 2; ++i) {
        sks.push_back(r.record("party secret key", e.create_secret_key()));
        pkbs.push_back(r.round_trip("public key b", r.record("public key b", e.create_public_key_b(sks.back(), pka))));
    }
    PublicKey* pk = r.record("multiparty public key", e.create_multiparty_public_key(pkbs, pka));
    std::vector<RelinearizationKey*> rks;
    std::vector<ConjugationKey*> cks;
    std::vector<FixedRotationKey*> fks;
    std::vector<RotationKey*> rots;
    for (SecretKey* sk : sks) {
        rks.push_back(r.record("individual relinearization key", e.create_individual_relinearization_key(sk, pk)));
        // The rotation and conjugation keys at level 0, below the relinearization keys at the top: the same
        // steps on fewer rows, a fraction of the emulated device's time.
        cks.push_back(r.record("individual conjugation key", e.create_individual_conjugation_key(sk, pk, 0)));
        fks.push_back(r.record("individual fixed rotation key", e.create_individual_fixed_rotation_key(sk, pk, 1, 0)));
        rots.push_back(r.record("individual rotation key", e.create_individual_rotation_key(sk, pk, 0)));
    }
    RelinearizationKey* rk = r.record("multiparty relinearization key", e.create_multiparty_relinearization_key(rks));
    ConjugationKey* ck = r.record("multiparty conjugation key", e.create_multiparty_conjugation_key(cks));
    r.record("multiparty fixed rotation key", e.create_multiparty_fixed_rotation_key(fks));
    RotationKey* rot = r.record("multiparty rotation key", e.create_multiparty_rotation_key(rots));

    Ciphertext* a = r.record("encrypt", e.encrypt(r.input(ramp(n)), pk));
    Ciphertext* product = r.record("multiply relinearize", e.multiply(a, a, rk));
    r.record("rotate", e.rotate(r.record("rescale", e.rescale(product)), rot, 1));
    r.record("conjugate", e.conjugate(r.record("level down", e.level_down(a, 0)), ck));
    std::vector<DecryptedShare*> shares;
    for (SecretKey* sk : sks)
        shares.push_back(r.round_trip("share", r.record("share", e.individual_decrypt(product, sk))));
    r.record_values("multiparty decrypt", e.multiparty_decrypt(product, shares));
}

// Matrix products (encoded and on the fly), polynomial bases and sums, plaintext rotations.
void matrix_script(ScriptRun& r, const PresetCase&) {
    CKKSEngine& e = r.e();
    const size_t n = static_cast<size_t>(e.slot_count());
    SecretKey* sk = r.record("secret key", e.create_secret_key());
    PublicKey* pk = r.record("public key", e.create_public_key(sk));
    RelinearizationKey* rk = r.record("relinearization key", e.create_relinearization_key(sk));
    RotationKey* rot = r.record("rotation key", e.create_rotation_key(sk));
    // Level 3 where the engine has it, else its top.
    const int level = std::min(3, e.max_level());
    MatrixMultiplicationKey* mk =
        r.round_trip("matrix multiplication key", e.create_matrix_multiplication_key(sk, level));

    std::vector<double> matrix(n * n);
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = double(i % 7) / 8.0 - 0.375;
    // Encoded here: in the GPU modes their words may differ from those of "cpu", which their products'
    // values show.
    PlainMatrix* pm = r.round_trip("plain matrix", e.encode_to_plain_matrix(matrix, level, true), true);
    LightPlainMatrix* lpm = r.round_trip("light plain matrix", e.encode_to_light_plain_matrix(matrix, level - 1), true);
    auto decrypted = [&](Ciphertext* c) { return e.decrypt(c, sk); };
    Ciphertext* a = r.record("encrypt", e.encrypt(r.input(ramp(3 * n), level), pk));
    r.record_encoded("multiply plain matrix", e.multiply_matrix(pm, a, mk), decrypted);
    r.record_encoded("multiply light plain matrix", e.multiply_matrix(lpm, a, mk), decrypted);
    r.record_encoded("multiply matrix on the fly", e.multiply_matrix(matrix, a, rot), decrypted);
    // Bases of degree `level`: every power keeps a level for the rescale of a real weighted sum.
    const auto powers = r.keep(e.make_power_basis(a, level, rk));
    r.record("power basis", powers.back());
    const auto chebyshev = r.keep(e.make_chebyshev_basis(a, level, rk));
    r.record("chebyshev basis", chebyshev.back());
    r.record_encoded("weighted sum", e.weighted_sum(powers, std::vector<double>(powers.size(), 0.5)), decrypted);
    r.record_encoded("chebyshev polynomial",
                     e.evaluate_chebyshev_polynomial(a, std::vector<double>{0.25, 0.5, -0.125}, rk), decrypted);
    polynomial_rows(r, a, rk, decrypted);
    r.record("vstack", e.vstack({a, a}));
    r.record("sum all", e.sum_all(a, rot));
    r.record_encoded("encode", e.encode(ramp(n)), [&](Plaintext* p) { return e.decode(p); });
    Plaintext* pt = r.input(ramp(n));
    r.record("rotate plaintext", e.rotate(pt, 2));
    r.record("conjugate plaintext", e.conjugate(pt));
    r.record_values("decrypt", e.decrypt(a, sk));
}

// The steps of bootstrapping on a ring without a bootstrap preset: CoeffToSlot plain and deferred, the
// modular reduction (EvalMod), SlotToCoeff, the sparse slot sum, and the modulus raise with a small
// bootstrap key built by hand.
void steps_script(ScriptRun& r, const PresetCase&) {
    CKKSEngine& e = r.e();
    const size_t n = static_cast<size_t>(e.slot_count());
    const int top = e.max_level();
    SecretKey* sk = r.record("secret key", e.create_secret_key());
    PublicKey* pk = r.record("public key", e.create_public_key(sk));
    RelinearizationKey* rk = r.record("relinearization key", e.create_relinearization_key(sk));
    ConjugationKey* ck = r.record("conjugation key", e.create_conjugation_key(sk));
    RotationKey* rot = r.record("rotation key", e.create_rotation_key(sk));
    auto decrypted = [&](Ciphertext* c) { return e.decrypt(c, sk); };
    auto decrypted_complex = [&](Ciphertext* c) { return e.decrypt_complex(c, sk); };
    auto unit = [](UnitCiphertext* u) { return new Ciphertext({u}); };

    Ciphertext* a = r.record("encrypt", e.encrypt(r.input(ramp(n, 0.5), top), pk));
    const auto [re, im] = e.coeff_to_slot(a->unit(0), ck, rot, 3);
    r.record_encoded("coeff to slot real", unit(re), decrypted_complex);
    r.record_encoded("coeff to slot imaginary", unit(im), decrypted_complex);
    const auto [dre, dim] = e.coeff_to_slot_deferred(a->unit(0), ck, rot, 3);
    r.record_encoded("coeff to slot deferred real", unit(dre), decrypted_complex);
    r.record_encoded("coeff to slot deferred imaginary", unit(dim), decrypted_complex);
    r.record_encoded("eval mod", unit(e.modular_reduction(a->unit(0), rk)), decrypted);
    r.record_encoded("slot to coeff", unit(e.slot_to_coeff(re, im, ck, rot, 3, false)), decrypted_complex);
    Ciphertext* summed = r.keep(e.clone(a));
    e.sum_sparse_slots(summed->unit(0), rot);
    r.record("sum sparse slots", summed);

    mod_raise_rows(r, a, sk);
}

// Every polynomial degree and shared-level weighted sums on a text of six levels.
void polynomials_script(ScriptRun& r, const PresetCase&) {
    CKKSEngine& e = r.e();
    const size_t n = static_cast<size_t>(e.slot_count());
    SecretKey* sk = r.record("secret key", e.create_secret_key());
    PublicKey* pk = r.record("public key", e.create_public_key(sk));
    RelinearizationKey* rk = r.record("relinearization key", e.create_relinearization_key(sk));
    Ciphertext* a = r.record("encrypt", e.encrypt(r.input(ramp(n, 0.5)), pk));
    polynomial_rows(r, a, rk, [&](Ciphertext* c) { return e.decrypt(c, sk); });
}

// The emulated device takes several times the host's time: the light suite runs the single-party presets of
// few slots on both devices in both GPU modes, every other preset once, in "gpu" on device 0 or in "async
// gpu" on device 1, and the six-level and bootstrap-step presets only with the heavy cases. The matrix
// products run there at log N 13 (matrix13); the log N 14 preset's rows there, whose three levels add
// polynomials of degrees 3 to 8, take minutes and come with the heavy cases: the host rows run those
// polynomials by default, and the device runs their operations (products, relinearization, rescales,
// level changes, sums) at two levels in every other preset.
bool emulator_heavy(const PresetCase& p, const ModeCase& m) {
    if (!device_mode(m)) return false;
    if (p.kind == Kind::matrix && p.log_n == 0) return true;
    // Its log N 15 keys take minutes on the emulator; the light presets run the same steps' primitives.
    if (p.kind == Kind::steps) return true;
    // Minutes each on the emulator; the polynomials and shared-level sums of the matrix and single-party
    // presets run there.
    if (p.kind == Kind::polynomials) return true;
    if (p.kind == Kind::single && p.log_slots) return false;
    const bool on_gpu0 = p.kind == Kind::multiparty || (p.kind == Kind::single && !p.compact);
    return std::string(m.label) != (on_gpu0 ? "gpu0" : "asyncgpu1");
}

// The single-party presets of few slots run on both devices in both GPU modes. In "gpu" on device 1 and
// "async gpu" on device 0 the light suite runs only their operations (ScriptRun::operations_only), which is
// what those rows add: every operation on the other device in each mode. The compositions of the same
// operations (polynomials, the modulus raise, stage matrices) run in full in the rows of "gpu" on device 0
// and "async gpu" on device 1.
bool operations_only(const PresetCase& p, const ModeCase& m) {
    const std::string label = m.label;
    return p.kind == Kind::single && p.log_slots && !p.heavy && (label == "gpu1" || label == "asyncgpu0") &&
           !heavy_tests();
}

// The heavier host presets run their rows at one thread count by default (three workers: stages split
// unevenly), the others with the heavy cases: their primitives run on every thread count in the light
// presets. The host rows of matrix13 run its script as matrix8's do, on a smaller ring with a level less.
bool host_heavy(const PresetCase& p, const ModeCase& m) {
    if (p.kind == Kind::matrix && p.log_n != 0) return !device_mode(m);
    if (device_mode(m) || (p.kind != Kind::steps && p.kind != Kind::polynomials)) return false;
    return std::string(m.label) != "parallel3";
}

struct DifferentialCase {
    PresetCase preset;
    ModeCase mode;
};

std::string case_name(const testing::TestParamInfo<DifferentialCase>& info) {
    return std::string(info.param.preset.label) + "_" + info.param.mode.label;
}

std::vector<DifferentialCase> cases() {
    std::vector<DifferentialCase> list;
    for (const PresetCase& p : kPresets)
        for (const ModeCase& m : kModes) list.push_back({p, m});
    return list;
}

void PrintTo(const DifferentialCase& c, std::ostream* os) { *os << c.preset.label << " " << c.mode.label; }

class ModeDifferential : public testing::TestWithParam<DifferentialCase> {};

TEST_P(ModeDifferential, EveryWordEqualsCpu) {
    const auto& [preset, mode] = GetParam();
    if ((preset.heavy || emulator_heavy(preset, mode) || host_heavy(preset, mode)) && !heavy_tests())
        GTEST_SKIP() << "set OSTREL_HEAVY_TESTS=1";
    auto script = preset.kind == Kind::multiparty    ? &multiparty_script
                  : preset.kind == Kind::matrix      ? &matrix_script
                  : preset.kind == Kind::steps       ? &steps_script
                  : preset.kind == Kind::polynomials ? &polynomials_script
                                                     : &single_party_script;
    const auto seed = static_cast<uint32_t>(preset.log_n * 10 + preset.special + static_cast<int>(preset.kind));

    // The "cpu" run of a preset is the same for every mode (the sampler is fixed): made once per process.
    struct Reference {
        std::vector<std::pair<std::string, Bytes>> records;
        std::map<size_t, std::vector<double>> values;
    };
    static std::map<std::string, Reference> references;
    auto [found, fresh] = references.try_emplace(preset.label);
    if (fresh) {
        ScriptRun cpu(make_engine(preset, "cpu", std::nullopt));
        seed_sampler(cpu.e(), seed);
        script(cpu, preset);
        if (HasFatalFailure()) {
            references.erase(found);
            return;
        }
        found->second = {cpu.records(), cpu.values()};
    }
    const auto& expected = found->second.records;
    const auto& expected_values = found->second.values;
    // In the GPU modes a "cpu" engine encodes the other run's inputs.
    std::unique_ptr<CKKSEngine> encoder;
    if (device_mode(mode)) encoder = make_engine(preset, "cpu", std::nullopt);

    ScriptRun other(make_engine(preset, mode.mode, mode.thread_count, mode.device_id), encoder.get());
    other.operations_only = operations_only(preset, mode);
    // Both GPU modes report "gpu".
    ASSERT_EQ(other.e().mode(), device_mode(mode) ? "gpu" : mode.mode);
    seed_sampler(other.e(), seed);
    script(other, preset);
    if (std::string(mode.mode) == "async gpu") other.e().sync();
    const auto& actual = other.records();
    if (other.operations_only) {
        // The records of the "cpu" run up to its first composition.
        ASSERT_LT(actual.size(), expected.size());
        ASSERT_EQ(expected[actual.size()].first, "polynomial");
    } else {
        ASSERT_EQ(actual.size(), expected.size());
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].first, expected[i].first);
        const auto values = expected_values.find(i);
        if (device_mode(mode) && values != expected_values.end()) {
            // Encoded on the device: the same values within 2^-45 of the largest.
            const std::vector<double>& want = values->second;
            const std::vector<double>& got = other.values().at(i);
            ASSERT_EQ(got.size(), want.size()) << actual[i].first;
            double largest = 0;
            for (double v : want) largest = std::max(largest, std::abs(v));
            for (size_t k = 0; k < want.size(); ++k)
                EXPECT_NEAR(got[k], want[k], std::ldexp(largest, -45)) << "step " << i << ": " << actual[i].first;
            continue;
        }
        EXPECT_TRUE(actual[i].second == expected[i].second) << "step " << i << ": " << actual[i].first;
    }
    // Nothing stays staged between operations.
    if (JobScheduler* s = other.e().core().scheduler()) {
        EXPECT_TRUE(s->empty());
    }
    EXPECT_EQ(other.e().core().lane(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeDifferential, testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace ostrel::fhe
