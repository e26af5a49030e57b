// link: ostrel_gl
// The GL engine in "gpu" mode on the emulated device: construction and lanes, keys and texts made on the
// device, objects from other engines and devices, and failures in the middle of an operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "gl_engine_test_support.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {
namespace {

using gl_test::Complex;
using gl_test::precision_bits;
using gl_test::same_words;

MorvoConfig gpu_config(int32_t device_id, int32_t lanes = 1) {
    MorvoConfig c = gl_test::config_p5();
    c.mode = morvo_mode::gpu;
    c.thread_count = 64;
    c.lane_count = lanes;
    c.device_ids = {device_id};
    return c;
}

const Data4D& on_host(const Data4D& d) {
    if (d.is_on_device()) const_cast<Data4D&>(d).download();
    return d;
}

// A "cpu" engine of the small shape with a key set and a ciphertext, made once.
struct Cpu {
    std::unique_ptr<MorvoEngine> engine = create_morvo_engine(gl_test::config_p5());
    std::unique_ptr<SecretKey4D> secret = engine->create_secret_key();
    std::unique_ptr<TranspositionKey4D> transposition = engine->create_transposition_key(*secret);
    std::vector<Complex> x = gl_test::random_complex(engine->parameters().slot_count(), 21);
    std::unique_ptr<Ciphertext4D> a = engine->encrypt(x, *secret);
};

Cpu& cpu() {
    static Cpu c;
    return c;
}

TEST(GLGpuMode, LanesTablesAndCreatedObjectsAreOnTheFirstDevice) {
    auto e = create_morvo_engine(gpu_config(1, 2));
    MorvoEngineCore& core = e->core();
    ASSERT_NE(core.queue(), nullptr);
    EXPECT_EQ(core.lane_count(), 2);
    EXPECT_EQ(core.current_device_id(), 1);
    EXPECT_TRUE(core.context().has_device_tables());
    EXPECT_TRUE(core.gpu());
    auto text = core.new_ciphertext(0, 0);
    EXPECT_TRUE(text->is_on_device());
    EXPECT_EQ(text->device_id(), 1);
    EXPECT_NE(core.new_polynomial_at(0, 2, 0)->device_row_slot(0), nullptr);
    core.finish_operation();  // nothing queued: back on lane 0 only
    EXPECT_EQ(core.current_lane(), 0);
    EXPECT_EQ(core.queue()->queued(), 0u);
}

// Keys and texts made on the device decrypt as well as in "cpu", in the "gpu" engine and in a "cpu" engine
// (which brings the device rows to the host first).
TEST(GLGpuMode, KeysAndTextsMadeOnTheDeviceDecryptWithTheCpuPrecision) {
    Cpu& c = cpu();
    auto e = create_morvo_engine(gpu_config(0));
    const int64_t slots = e->parameters().slot_count();
    const auto x = gl_test::random_complex(slots, 11);
    const auto y = gl_test::random_complex(slots, 12);
    std::vector<Complex> xy(x.size());
    for (size_t i = 0; i < x.size(); ++i) xy[i] = x[i] * y[i];

    auto s = e->create_secret_key();
    auto t = e->create_trio_to_duo_key(*s);
    auto cx = e->encrypt(x, *s);
    auto cy = e->encrypt(y, *s);
    EXPECT_TRUE(s->is_on_device());
    EXPECT_TRUE(cx->is_on_device());
    const double cpu_bits = precision_bits(x, c.engine->decrypt_complex(*c.engine->encrypt(x, *c.secret), *c.secret));
    EXPECT_GE(precision_bits(x, e->decrypt_complex(*cx, *s)), cpu_bits - 2);
    auto product = e->hadamard_multiply(*cx, *cy, *t);
    const double gpu_product_bits = precision_bits(xy, e->decrypt_complex(*product, *s));
    EXPECT_GE(gpu_product_bits, cpu_bits - 8);
    // The same device objects in a "cpu" engine.
    EXPECT_GE(precision_bits(x, c.engine->decrypt_complex(*cx, *s)), cpu_bits - 2);
    EXPECT_NEAR(precision_bits(xy, c.engine->decrypt_complex(*product, *s)), gpu_product_bits, 0.5);
}

// Objects of other engines: a host object given to an engine on device 1 is uploaded there; a key moves
// from device 1 to device 0 and back; a host plaintext decodes in "gpu" mode.
TEST(GLGpuMode, ObjectsFromOtherEnginesAndDevices) {
    Cpu& c = cpu();
    auto text = c.engine->clone(*c.a);
    auto key = c.engine->create_transposition_key(*c.secret);
    const auto want = c.engine->transpose(*text, *key);
    auto e1 = create_morvo_engine(gpu_config(1));
    auto e0 = create_morvo_engine(gpu_config(0));
    EXPECT_TRUE(same_words(*want, on_host(*e1->transpose(*text, *key))));
    EXPECT_EQ(text->device_id(), 1);
    EXPECT_EQ(key->device_id(), 1);
    for (MorvoEngine* e : {e0.get(), e1.get()}) {
        EXPECT_TRUE(same_words(*want, on_host(*e->transpose(*text, *key)))) << e->core().current_device_id();
        EXPECT_EQ(key->device_id(), e->core().current_device_id());
        EXPECT_EQ(text->device_id(), e->core().current_device_id());
    }

    auto p = c.engine->encode(c.x);
    ASSERT_FALSE(p->is_on_device());
    EXPECT_EQ(e0->decode_complex(*p), c.engine->decode_complex(*p));
    EXPECT_TRUE(e0->core().gpu());
}

// A failure in the middle of an operation: the queued work is dropped (nothing runs later on objects freed
// while unwinding), its temporaries freed on the device, the flags kept; the codec restores the flags.
TEST(GLGpuMode, FailureMidOperationLeavesTheQueueEmptyAndNothingOnTheDevice) {
    Cpu& c = cpu();
    auto e = create_morvo_engine(gpu_config(0));
    MorvoEngineCore& core = e->core();
    auto victim = e->clone(*c.a);
    const size_t baseline = emulated::device_bytes_in_use(0);
    {
        const Polynomial4D& p = core.polynomial(*victim, 0);
        try {
            const auto operation = core.operation();
            core.negate(p, p, victim->moduli_id(), victim->row_count());
            auto scratch = core.scratch(core.new_extended_polynomial(victim->moduli_id(), false));
            core.copy_rows(p, *scratch, victim->row_count());
            core.depth_ntt(*scratch, *scratch, victim->moduli_id(), victim->row_count());
            ASSERT_GE(core.queue()->queued(), 3u);
            throw std::runtime_error("injected");
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(core.queue()->queued(), 0u);
    }
    EXPECT_EQ(emulated::device_bytes_in_use(0), baseline);

    // A facade member that fails after queuing (its second operand has no level map entry).
    auto bad = core.new_ciphertext(0, e->parameters().scale_prime_count(), 2);
    EXPECT_THROW(e->weighted_sum({c.a.get(), bad.get()}, {0, 1, 1}), std::out_of_range);
    EXPECT_EQ(core.queue()->queued(), 0u);
    EXPECT_EQ(e->text_temporary_count(), 0u);

    auto one_row = core.new_plaintext(0, e->parameters().scale_prime_count());
    EXPECT_THROW(e->decode(*one_row), std::runtime_error);
    EXPECT_TRUE(core.gpu());
    EXPECT_FALSE(core.parallel());

    auto sum = e->add(*victim, *victim);
    EXPECT_TRUE(same_words(*c.engine->add(*c.a, *c.a), on_host(*sum)));
}

}  // namespace
}  // namespace ostrel::fhe
