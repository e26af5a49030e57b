// link: ostrel_gl
// The GL modes against "cpu": with keys and ciphertexts made by a "cpu" engine, every facade operation
// gives the same words in mode 2 (1, 3 and 8 workers) and in "gpu" on the emulated device, on the preset
// 14 and preset 26 shapes and on (256, 16, 16). Rows: modes; the test body runs every operation. Then: keys
// and texts made in mode 2 or "gpu" decrypt with the precision of "cpu", and a failure in the middle of an operation
// leaves the stages empty, the mode flags set and nothing run later on freed objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "gl_engine_test_support.h"
#include "ostrel/gl/morvo_engine.h"

namespace ostrel::fhe {
namespace {

using gl_test::Complex;
using gl_test::precision_bits;
using gl_test::same_words;

struct ShapeCase {
    const char* name;
    MorvoConfig (*config)();
};

void PrintTo(const ShapeCase& s, std::ostream* os) { *os << s.name; }

MorvoConfig shape_256() { return MorvoConfig::from_shape({256, 16, 16}); }

const ShapeCase kShapes[] = {
    {"p14_4x4x4", gl_test::config_p5},
    {"p26_16x16x16", gl_test::config_p17},
    {"p13_256x16x16", shape_256},
};

// The "cpu" engine of a shape with its keys and operands, made once per binary.
struct CpuWorld {
    std::unique_ptr<MorvoEngine> engine;
    std::unique_ptr<SecretKey4D> secret;
    std::unique_ptr<TrioToDuoKey4D> trio;
    std::unique_ptr<QuadToDuoKey4D> quad;
    std::unique_ptr<RotationKey4D> rotation;
    std::unique_ptr<ConjugationKey4D> conjugation;
    std::unique_ptr<TranspositionKey4D> transposition;
    std::unique_ptr<Ciphertext4D> a, b;
    std::unique_ptr<Plaintext4D> p;
    std::vector<Complex> v;

    explicit CpuWorld(const MorvoConfig& config) {
        engine = create_morvo_engine(config);
        MorvoEngine& e = *engine;
        const int64_t slots = e.parameters().slot_count();
        secret = e.create_secret_key();
        trio = e.create_trio_to_duo_key(*secret);
        quad = e.create_quad_to_duo_key(*secret);
        rotation = e.create_rotation_key(*secret);
        conjugation = e.create_conjugation_key(*secret);
        transposition = e.create_transposition_key(*secret);
        a = e.encrypt(gl_test::random_complex(slots, 1), *secret);
        b = e.encrypt(gl_test::random_complex(slots, 2), *secret, std::max(e.max_level() - 1, 1));
        p = e.encode(gl_test::random_complex(slots, 3));
        v = gl_test::random_complex(slots, 4);
    }
};

CpuWorld& world(const ShapeCase& shape) {
    static std::map<std::string, std::unique_ptr<CpuWorld>> worlds;
    auto& w = worlds[shape.name];
    if (!w) w = std::make_unique<CpuWorld>(shape.config());
    return *w;
}

using Operation = std::function<std::unique_ptr<Data4D>(MorvoEngine&, const CpuWorld&)>;

const std::vector<std::pair<const char*, Operation>>& operations() {
    static const std::vector<std::pair<const char*, Operation>> ops = {
        {"add", [](MorvoEngine& e, const CpuWorld& w) { return e.add(*w.a, *w.b); }},
        {"subtract", [](MorvoEngine& e, const CpuWorld& w) { return e.subtract(*w.a, *w.b); }},
        {"add plaintext", [](MorvoEngine& e, const CpuWorld& w) { return e.add(*w.a, *w.p); }},
        {"subtract from values", [](MorvoEngine& e, const CpuWorld& w) { return e.subtract(w.v, *w.a); }},
        {"integer scalar", [](MorvoEngine& e, const CpuWorld& w) { return e.multiply(*w.a, int64_t{-3}); }},
        {"real scalar", [](MorvoEngine& e, const CpuWorld& w) { return e.multiply(*w.a, 0.75); }},
        {"hadamard", [](MorvoEngine& e, const CpuWorld& w) { return e.hadamard_multiply(*w.a, *w.b, *w.trio); }},
        {"hadamard plaintext", [](MorvoEngine& e, const CpuWorld& w) { return e.hadamard_multiply(*w.a, *w.p); }},
        {"hadamard values", [](MorvoEngine& e, const CpuWorld& w) { return e.hadamard_multiply(w.v, *w.b); }},
        {"matrix", [](MorvoEngine& e, const CpuWorld& w) { return e.matrix_multiply(*w.a, *w.b, *w.quad); }},
        {"matrix plaintext", [](MorvoEngine& e, const CpuWorld& w) { return e.matrix_multiply(*w.a, *w.p, *w.quad); }},
        {"plaintext matrix", [](MorvoEngine& e, const CpuWorld& w) { return e.matrix_multiply(*w.p, *w.b, *w.quad); }},
        {"width rotation", [](MorvoEngine& e, const CpuWorld& w) { return e.width_rotate(*w.a, *w.rotation, 1); }},
        {"height rotation", [](MorvoEngine& e, const CpuWorld& w) { return e.height_rotate(*w.a, -1); }},
        {"depth rotation", [](MorvoEngine& e, const CpuWorld& w) { return e.depth_rotate(*w.a, *w.rotation, 3); }},
        {"transposition", [](MorvoEngine& e, const CpuWorld& w) { return e.transpose(*w.a, *w.transposition); }},
        {"conjugation", [](MorvoEngine& e, const CpuWorld& w) { return e.conjugate(*w.b, *w.conjugation); }},
        {"level down",
         [](MorvoEngine& e, const CpuWorld& w) { return e.level_down(*w.a, std::max(w.a->level() - 2, 0)); }},
        {"rescale", [](MorvoEngine& e, const CpuWorld& w) { return e.rescale(*w.b); }},
        {"decrypt", [](MorvoEngine& e, const CpuWorld& w) { return e.decrypt_to_plaintext(*w.a, *w.secret); }},
        {"plaintext rotation", [](MorvoEngine& e, const CpuWorld& w) { return e.width_rotate(*w.p, 2); }},
        {"plaintext transposition", [](MorvoEngine& e, const CpuWorld& w) { return e.transpose(*w.p); }},
    };
    return ops;
}

// The "cpu" result of every operation of a shape, computed once.
const std::vector<std::unique_ptr<Data4D>>& cpu_results(const ShapeCase& shape) {
    static std::map<std::string, std::vector<std::unique_ptr<Data4D>>> results;
    auto& r = results[shape.name];
    if (r.empty()) {
        CpuWorld& w = world(shape);
        for (const auto& [name, op] : operations()) r.push_back(op(*w.engine, w));
    }
    return r;
}

struct ModeRow {
    const char* name;
    int32_t mode;
    int32_t threads;
};

void PrintTo(const ModeRow& r, std::ostream* os) { *os << r.name; }

const ModeRow kModes[] = {
    {"parallel1", morvo_mode::parallel, 1},
    {"parallel3", morvo_mode::parallel, 3},
    {"parallel8", morvo_mode::parallel, 8},
};

std::unique_ptr<MorvoEngine> engine_in(const ShapeCase& shape, const ModeRow& row, int32_t device_id = 0) {
    MorvoConfig c = shape.config();
    c.mode = row.mode;
    c.thread_count = row.threads;
    c.device_ids = {device_id};
    return create_morvo_engine(c);
}

// A result of a "gpu" engine lives on the device; its host rows are brought up to date to compare.
const Data4D& on_host(const Data4D& d) {
    if (d.is_on_device()) const_cast<Data4D&>(d).download();
    return d;
}

class GLModes : public ::testing::TestWithParam<std::tuple<ShapeCase, ModeRow>> {};

TEST_P(GLModes, EveryOperationGivesTheWordsOfCpu) {
    const auto& [shape, row] = GetParam();
    // The emulated device runs on one core: its light run takes the two small shapes.
    if (row.mode == morvo_mode::gpu && shape.config == shape_256 && std::getenv("OSTREL_HEAVY_TESTS") == nullptr)
        GTEST_SKIP() << "needs OSTREL_HEAVY_TESTS=1";
    const CpuWorld& w = world(shape);
    const auto& want = cpu_results(shape);
    auto e = engine_in(shape, row);
    for (size_t i = 0; i < operations().size(); ++i) {
        const auto& [name, op] = operations()[i];
        const std::unique_ptr<Data4D> have = op(*e, w);
        EXPECT_TRUE(same_words(*want[i], on_host(*have))) << name;
        ASSERT_TRUE(e->core().scheduler() == nullptr || e->core().scheduler()->empty()) << name;
        ASSERT_TRUE(e->core().queue() == nullptr || e->core().queue()->queued() == 0) << name;
        EXPECT_EQ(e->text_temporary_count(), 0u) << name;
    }
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<ShapeCase, ModeRow>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, GLModes, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kModes)),
                         row_name);

// The emulated device (the shape (256, 16, 16) with OSTREL_HEAVY_TESTS=1).
const ModeRow kGpuModes[] = {{"gpu", morvo_mode::gpu, 64}};
INSTANTIATE_TEST_SUITE_P(Gpu, GLModes, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kGpuModes)),
                         row_name);

// Keys and texts made in mode 2 (staged samples and fills) or on the device: every kind of switching key
// does its operation as well as the "cpu" key does in "cpu" (within 2 bits), and the texts decrypt in both
// engines.
void keys_and_texts_decrypt_with_the_cpu_precision(const ModeRow& row) {
    const ShapeCase& shape = kShapes[0];
    CpuWorld& w = world(shape);
    MorvoEngine& cpu = *w.engine;
    auto e = engine_in(shape, row);
    const int64_t slots = e->parameters().slot_count();
    const auto x = gl_test::random_complex(slots, 11);
    const auto y = gl_test::random_complex(slots, 12);
    const auto bx = gl_test::block(*e, x);
    const auto by = gl_test::block(*e, y);
    std::vector<Complex> xy(x.size()), conjugated(x.size());
    for (size_t i = 0; i < x.size(); ++i) xy[i] = x[i] * y[i], conjugated[i] = std::conj(x[i]);
    const auto matmul = gl_test::matmul(bx, by);

    auto s = e->create_secret_key();
    auto t = e->create_trio_to_duo_key(*s);
    auto q = e->create_quad_to_duo_key(*s);
    auto r = e->create_rotation_key(*s);
    auto ck = e->create_conjugation_key(*s);
    auto tk = e->create_transposition_key(*s);
    auto cx = e->encrypt(x, *s);
    auto cy = e->encrypt(y, *s);
    const double fresh = precision_bits(x, cpu.decrypt_complex(*cpu.encrypt(x, *w.secret), *w.secret));
    EXPECT_GE(precision_bits(x, e->decrypt_complex(*cx, *s)), fresh - 2);
    EXPECT_GE(precision_bits(x, cpu.decrypt_complex(*cx, *s)), fresh - 2);

    auto wx = cpu.encrypt(x, *w.secret);
    auto wy = cpu.encrypt(y, *w.secret);
    struct Case {
        const char* name;
        std::vector<Complex> want;
        std::unique_ptr<Ciphertext4D> with_cpu_keys;
        std::unique_ptr<Ciphertext4D> with_mode2_keys;
    };
    const Case cases[] = {
        {"hadamard", xy, cpu.hadamard_multiply(*wx, *wy, *w.trio), e->hadamard_multiply(*cx, *cy, *t)},
        {"matrix", matmul, cpu.matrix_multiply(*wx, *wy, *w.quad), e->matrix_multiply(*cx, *cy, *q)},
        {"width rotation", gl_test::roll(bx, 1, 1), cpu.width_rotate(*wx, *w.rotation, 1), e->width_rotate(*cx, *r, 1)},
        {"depth rotation", gl_test::roll(bx, -1, 0), cpu.depth_rotate(*wx, *w.rotation, -1),
         e->depth_rotate(*cx, *r, -1)},
        {"conjugation", conjugated, cpu.conjugate(*wx, *w.conjugation), e->conjugate(*cx, *ck)},
        {"transposition", gl_test::transposed(bx, false), cpu.transpose(*wx, *w.transposition), e->transpose(*cx, *tk)},
    };
    for (const Case& c : cases) {
        const double scale = gl_test::max_abs(c.want);
        const double bits = precision_bits(c.want, cpu.decrypt_complex(*c.with_cpu_keys, *w.secret), scale);
        EXPECT_GE(precision_bits(c.want, cpu.decrypt_complex(*c.with_mode2_keys, *s), scale), bits - 2) << c.name;
    }
}

TEST(GLParallelMode, KeysAndTextsDecryptWithTheCpuPrecision) {
    keys_and_texts_decrypt_with_the_cpu_precision(kModes[1]);
}

TEST(GLGpuMode, KeysAndTextsDecryptWithTheCpuPrecision) { keys_and_texts_decrypt_with_the_cpu_precision(kGpuModes[0]); }

// A failure in the middle of an operation: the staged work is dropped (nothing runs later on the objects
// freed while unwinding, which AddressSanitizer would see), its temporaries freed, the flags kept.
TEST(GLParallelMode, FailureMidOperationLeavesNothingStaged) {
    const ShapeCase& shape = kShapes[0];
    CpuWorld& w = world(shape);
    auto e = engine_in(shape, kModes[2]);
    MorvoEngineCore& core = e->core();
    {
        auto victim = e->clone(*w.a);
        const Polynomial4D& p = *victim->polynomial(0);
        try {
            const auto operation = core.operation();
            core.negate(p, p, victim->moduli_id(), victim->row_count());
            auto scratch = core.scratch(core.new_extended_polynomial(victim->moduli_id(), false));
            core.copy_rows(p, *scratch, victim->row_count());
            ASSERT_FALSE(core.scheduler()->empty());
            throw std::runtime_error("injected");
        } catch (const std::runtime_error&) {}
        EXPECT_TRUE(core.scheduler()->empty());
    }
    // A facade member that fails after staging (its second operand has no level map entry).
    auto bad = core.new_ciphertext(0, e->parameters().scale_prime_count(), 2);
    for (int i = 0; i < 2; ++i) std::fill_n(bad->polynomial(i)->row(0), bad->limb_size(), 0);
    EXPECT_THROW(e->weighted_sum({w.a.get(), bad.get()}, {0, 1, 1}), std::out_of_range);
    EXPECT_TRUE(core.scheduler()->empty());
    EXPECT_EQ(e->text_temporary_count(), 0u);

    // The codec clears the flags for its run and sets them back on a failure too.
    auto one_row = core.new_plaintext(0, e->parameters().scale_prime_count());
    EXPECT_THROW(e->decode(*one_row), std::runtime_error);
    EXPECT_TRUE(core.parallel());
    EXPECT_FALSE(core.gpu());

    EXPECT_TRUE(same_words(*cpu_results(shape)[0], *e->add(*w.a, *w.b)));
}

}  // namespace
}  // namespace ostrel::fhe
