// The GL transforms of one limb at the default shape (256, 32, 32): W = 64, H = 32, D = 257, 526,336
// words. Each figure is the best of several runs, printed beside the CKKS forward NTT of a log N 16
// limb and a mont_mult_add pass measured in the same process, with the two ratios the GL core is held
// to: the depth (Rader) transform against its two cyclic row transforms alone, and one row of
// mont_matmul against 32 mont_mult_add passes over a limb.
//
// Then, at the top level (moduli id 0), the core's key switch with a height-tiled and with a
// full-height key, trio_to_duo, quad_to_duo and matrix_multiply, each beside the sum of the primitives
// it calls (each primitive timed alone, multiplied by its call count) and beside the CKKS
// relinearization at log N 16 of the same run. The call counts come from the digit list of the key
// switch (one lift and one forward transform per digit and extended row, two mod-downs).
//
// Last, the MorvoEngine members at the top level: the ciphertext Hadamard and matrix products, the
// ciphertext-plaintext matrix product and width rotations by 1 and -1, each beside the sum of the core
// operations it runs (each timed alone) and beside the CKKS multiply-relinearize-rescale and rotation
// at log N 16 of the same run, with the limb transforms each member runs, counted at the serial
// backend's entry points (the link wraps them; see bench/CMakeLists.txt).
//
// Last, the full-height key switch and the ciphertext matrix product in mode 2 with 1, 2, 4 and 8
// workers beside "cpu" (alone with the argument "modes").
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/gl/morvo_engine.h"
#include "ostrel/gl/morvo_engine_core.h"
#include "ostrel/params/config_tiers.h"
#include "ostrel/kernels/gl_transforms.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

using namespace ostrel::fhe;

// ---- transform counts: the serial backend's transform entry points, wrapped at link time ----

namespace counts {
// The wrappers below add to these counters on each wrapped call, timed or not, so a reading means
// something only between a reset() and the read that follows it. count() is where both happen.
// They are plain integers, without atomics or locks.
int64_t width = 0;   // rows through a width transform (3D and 4D forms)
int64_t height = 0;  // rows through a height transform (4D form only)
int64_t split = 0;   // rows through the width-half butterfly (2D form only)
int64_t matmul = 0;  // rows of mont_matmul
void reset() { width = height = split = matmul = 0; }
}  // namespace counts

using ostrel::fhe::DepthTables;
using ostrel::fhe::HeightTables;
using ostrel::fhe::Poly4;
using ostrel::fhe::SerialBackend4D;
using U = uint64_t;

// Defines the pair the linker's wrap option works with: callers of sym land in __wrap_sym, which
// adds the row count n and hands the same arguments on to __real_sym, the original member. The
// object pointer is spelled out as the first parameter, because a member function receives it
// there under the Itanium C++ ABI. The parameter list must match the member's exactly, since
// nothing checks it at compile or link time.
#define OSTREL_WIDTH(sym)                                                                                              \
    void __real_##sym(SerialBackend4D*, const Poly4&, const Poly4&, const U*, const U*, const U*, const U*, int, bool, \
                      int, int);                                                                                       \
    void __wrap_##sym(SerialBackend4D* s, const Poly4& i, const Poly4& o, const U* t, const U* m, const U* q,          \
                      const U* qp, int n, bool tiled, int a, int b) {                                                  \
        counts::width += n;                                                                                            \
        __real_##sym(s, i, o, t, m, q, qp, n, tiled, a, b);                                                            \
    }
// Same scheme as OSTREL_WIDTH for the members that take no tiled flag: after n come two ints
// instead of a bool and two ints. The two macros can't be swapped, or the trailing arguments would
// be passed on wrongly.
#define OSTREL_SPLIT(sym)                                                                                             \
    void __real_##sym(SerialBackend4D*, const Poly4&, const Poly4&, const U*, const U*, const U*, const U*, int, int, \
                      int);                                                                                           \
    void __wrap_##sym(SerialBackend4D* s, const Poly4& i, const Poly4& o, const U* t, const U* m, const U* q,         \
                      const U* qp, int n, int a, int b) {                                                             \
        counts::split += n;                                                                                           \
        __real_##sym(s, i, o, t, m, q, qp, n, a, b);                                                                  \
    }
// Here the twiddles come as a HeightTables reference instead of a bare pointer, hence a macro of
// its own.
#define OSTREL_HEIGHT(sym)                                                                                             \
    void __real_##sym(SerialBackend4D*, const Poly4&, const Poly4&, const HeightTables&, const U*, const U*, const U*, \
                      int, int, int);                                                                                  \
    void __wrap_##sym(SerialBackend4D* s, const Poly4& i, const Poly4& o, const HeightTables& t, const U* m,           \
                      const U* q, const U* qp, int n, int a, int b) {                                                  \
        counts::height += n;                                                                                           \
        __real_##sym(s, i, o, t, m, q, qp, n, a, b);                                                                   \
    }

extern "C" {
// The names are the mangled forms of the members and encode their parameter types: the ending ibii
// stands for int, bool, int, int. A change to a member's signature changes its symbol, so the name
// here, the macro and the linker's wrap list have to change together.
OSTREL_WIDTH(_ZN6ostrel3fhe15SerialBackend4D9width_nttERKNS0_23PolynomialBaseInterfaceIlEES5_PKmS7_S7_S7_ibii)
OSTREL_WIDTH(_ZN6ostrel3fhe15SerialBackend4D10width_inttERKNS0_23PolynomialBaseInterfaceIlEES5_PKmS7_S7_S7_ibii)
OSTREL_SPLIT(_ZN6ostrel3fhe15SerialBackend4D9split_nttERKNS0_23PolynomialBaseInterfaceIlEES5_PKmS7_S7_S7_iii)
OSTREL_SPLIT(_ZN6ostrel3fhe15SerialBackend4D10split_inttERKNS0_23PolynomialBaseInterfaceIlEES5_PKmS7_S7_S7_iii)
OSTREL_HEIGHT(
    _ZN6ostrel3fhe15SerialBackend4D10height_nttERKNS0_23PolynomialBaseInterfaceIlEES5_RKNS0_12HeightTablesEPKmSA_SA_iii)
OSTREL_HEIGHT(
    _ZN6ostrel3fhe15SerialBackend4D11height_inttERKNS0_23PolynomialBaseInterfaceIlEES5_RKNS0_12HeightTablesEPKmSA_SA_iii)
void __real__ZN6ostrel3fhe15SerialBackend4D11mont_matmulERKNS0_23PolynomialBaseInterfaceIlEES5_S5_PKmS7_S7_i(
    SerialBackend4D*, const Poly4&, const Poly4&, const Poly4&, const U*, const U*, const U*, int);
// Written out by hand because mont_matmul takes three polynomials and a single trailing int, which
// fits none of the macros.
void __wrap__ZN6ostrel3fhe15SerialBackend4D11mont_matmulERKNS0_23PolynomialBaseInterfaceIlEES5_S5_PKmS7_S7_i(
    SerialBackend4D* s, const Poly4& a, const Poly4& b, const Poly4& o, const U* q, const U* m, const U* qp, int n) {
    counts::matmul += n;
    __real__ZN6ostrel3fhe15SerialBackend4D11mont_matmulERKNS0_23PolynomialBaseInterfaceIlEES5_S5_PKmS7_S7_i(
        s, a, b, o, q, m, qp, n);
}
}

namespace {

// Runs f once untimed and then runs times, so the default makes eight calls and a count of 3 makes
// four. The minimum is kept because interruptions can only lengthen a run. f must therefore bear
// repetition: bodies that work in place get their own output as the next input. A result held in a
// local of f is also destroyed inside the timed span, for whole operations and primitives alike.
double best_ms(const std::function<void()>& f, int runs = 7) {
    f();  // warm: pages and caches
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// Milliseconds times 1e6 gives nanoseconds, which are then divided by the operation count: 1 ms
// over the 526,336 words of a GL limb prints as about 1.9 ns/product.
void line(const char* name, double ms, double ops, const char* unit) {
    std::printf("%-40s %10.3f ms  %8.3f ns/%s\n", name, ms, ms * 1e6 / ops, unit);
}

// The CKKS relinearization of a log N 16 product at the key level (as bench/key_switch_bench.cpp).
double ckks_relinearization_ms() {
    // All set-up happens once, outside the clock: keys, an encryption that is rescaled and
    // transformed, and its square. Only relinearize is timed, with the release of its result. The
    // keys made here are freed on return, before the caller prints.
    CKKSConfig config = bootstrap_config(false);
    config.validate();
    CKKSEngineCore c(config);
    const int level = c.parameters().key_level();
    auto secret = c.create_secret_key(level);
    auto public_key = c.create_public_key(*secret, level);
    auto relinearization = c.create_relinearization_key(*secret, level);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(c.context().slot_count()));
    for (double& v : values) v = d(rng);
    auto x = c.ntt_ciphertext(*c.rescale(*c.encrypt(*c.encode(values, level, false, false), *public_key)));
    auto product = c.multiply(*x, *x);
    return best_ms([&] { auto r = c.relinearize(*product, *relinearization); }, 3);
}

// The ratio is the measured time over the summed primitives, so 130 ms against 100 ms of
// primitives prints 1.300, right at the target. What exceeds 1 is the time the primitives timed
// alone don't account for, such as allocation and glue between calls.
void ratio_line(const char* name, double ms, double primitives, double ckks) {
    std::printf("%-34s %10.1f ms  primitives %10.1f ms  ratio %.3f (target <= 1.30)  / CKKS relin %.2f\n", name, ms,
                primitives, ms / primitives, ms / ckks);
}

// Times the building blocks of a key switch one by one, multiplies them by their call counts into
// tiled_sum and full_sum, then times the real operations and prints both side by side. The sums
// repeat the structure of the core's key switch by hand, so a change to its sequence of primitives
// has to be repeated here or the ratios lose their meaning.
void key_switching(MorvoEngineCore& core) {
    const MorvoParameters& P = core.parameters();
    const MorvoContext& C = core.context();
    const int32_t top = P.max_level();
    const int32_t m = P.level_moduli_id(top);
    // n counts the rows at this level and r the rows with the special primes added. Inside the
    // switch the work runs over r rows; after the mod-down it is back to n.
    const int n = P.chain_count(m);
    const int r = P.chain_count(m, true);
    const int s = P.special_prime_count();
    const auto digits = static_cast<int>(core.partition_cache().partitions(m, m).size());

    auto key = core.create_secret_key(top);
    auto trio_key = core.create_trio_to_duo_key(*key, top);
    auto quad_key = core.create_quad_to_duo_key(*key, top);
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(P.slot_count()));
    for (double& v : values) v = u(rng);
    auto c = core.encrypt_with_secret_key(*core.encode(values, top, false), *key);
    auto c4 = core.ntt_4d_ciphertext(*c);
    auto c2 = core.ntt_2d_ciphertext(*c);
    // The trio is built from the 4D form and the quad from the 2D form, which are the forms the
    // two products take. Both are made ahead of time, so that trio_to_duo and quad_to_duo can be
    // timed without the multiplication before them.
    auto trio = core.hadamard_multiply(*c4, *c4);
    auto quad = core.matrix_multiply(*c2, *c2);
    // A reference into c, so c has to outlive the key switch timings below.
    const Polynomial4D& x = *c->polynomial(1);

    // Primitives alone, over the rows each call covers in the key switch.
    auto e0 = core.new_extended_polynomial(m, false);
    auto e1 = core.new_extended_polynomial(m, false);
    auto e2 = core.new_extended_polynomial(m, false);
    auto l0 = core.new_level_polynomial(m, false);
    auto l1 = core.new_level_polynomial(m, false);
    // Fills the three extended scratch polynomials before anything is timed. e0 is then the
    // operand, e1 collects products and e2 takes the inverse transforms and the mod-down steps.
    for (auto* p : {e0.get(), e1.get(), e2.get()}) core.fill_uniform(*p, m, true);
    // The two key layouts are timed apart: the trio key is height-tiled and goes with the 3D
    // transforms, the quad key is full-height and goes with the 4D ones.
    auto tiled_b = core.view(*trio_key->key(), 0, m);
    auto full_b = core.view(*quad_key->key(), 0, m);
    const double lift = best_ms([&] { core.mont_enter_tiled(x, 0, *e0, C.r_squared(m, 0, false), m, r); }, 3);
    const double width = best_ms([&] { core.width_ntt(*e0, *e0, m, r); }, 3);
    const double height = best_ms([&] { core.height_ntt(*e0, *e0, m, r); }, 3);
    const double depth = best_ms([&] { core.depth_ntt(*e0, *e0, m, r); }, 3);
    // The lift and the in-place transforms above have overwritten e0 several times, so it is
    // filled with uniform values again before it serves as an operand of the products.
    for (auto* p : {e0.get()}) core.fill_uniform(*p, m, true);
    const double mult_tiled = best_ms([&] { core.mont_mult(*e0, *tiled_b, *e1, m, r); }, 3);
    const double mult_full = best_ms([&] { core.mont_mult(*e0, *full_b, *e1, m, r); }, 3);
    const double mult_add = best_ms([&] { core.mont_mult_add(*e0, *full_b, *e1, m, r); }, 3);
    const double reduce = best_ms([&] { core.reduce(*e1, *e1, m, r); }, 3);
    const double add = best_ms([&] { core.mont_add(*e1, *e2, *e1, m, r); }, 3);
    const double intt3 = best_ms([&] { core.intt_3d(*e1, *e2, m, r); }, 3);
    const double intt4 = best_ms([&] { core.intt_4d(*e1, *e2, m, r); }, 3);
    // Each step removes one special prime: it takes the last remaining row, subtracts it from the
    // rows below and scales them by that step's constants. With r = 10 and s = 2 the first step
    // uses row 9 on 9 rows and the second row 8 on 8 rows. As the steps shrink, each one is timed
    // separately and added up, instead of timing one and multiplying by s. The constants are
    // fetched outside the timed body.
    double sub_enter = 0;
    for (int e = 0; e < s; ++e) {
        const auto constants = C.special_inverse_rows(m, false);
        sub_enter += best_ms([&] { core.mont_sub_tiled_enter(*e2, r - 1 - e, *e2, constants[e], m, r - 1 - e); }, 3);
    }
    const double unsigned_pass = best_ms([&] { core.make_unsigned(*e2, *l0, m, n); }, 3);
    const double level_add = best_ms([&] { core.mont_add(*l0, *l1, *l0, m, n); }, 3);
    const double level_intt4 = best_ms([&] { core.intt_4d(*c4->polynomial(0), *l0, m, n); }, 3);
    const double level_intt2 = best_ms([&] { core.intt_2d(*c2->polynomial(0), *l0, m, n); }, 3);
    const double matmul = best_ms([&] { core.mont_matmul(*c2->polynomial(0), *c2->polynomial(1), *l0, m, n); }, 3);

    // The part of the mod-down that both key forms share for one output polynomial. The inverse
    // transform before it differs (3D for the tiled key, 4D for the full one), so it is added in
    // each sum instead.
    const double down_common = reduce + sub_enter + unsigned_pass;
    // The first digit writes its products straight to the two outputs; each later digit has to add
    // to them. With 3 digits that makes 2 + 4 = 6 products and 4 additions. The tiled form uses a
    // product followed by a separate addition.
    const double tiled_sum = digits * (lift + width + depth) + 2 * mult_tiled + (digits - 1) * 2 * (mult_tiled + add) +
                             2 * (intt3 + down_common);
    // The full-height form also needs the height transform for each digit, and it accumulates with
    // mont_mult_add followed by a reduce. With 3 digits that is 2 plain products and then 4 pairs
    // of multiply-add and reduce.
    const double full_sum = digits * (lift + width + height + depth) + 2 * mult_full +
                            (digits - 1) * 2 * (mult_add + reduce) + 2 * (intt4 + down_common);

    // Both switches take the same input polynomial and moduli id, so the difference between them
    // comes from the key form alone.
    const double ks_tiled = best_ms([&] { auto k = core.key_switch(x, *trio_key->key(), m); }, 3);
    const double ks_full = best_ms([&] { auto k = core.key_switch(x, *quad_key->key(), m); }, 3);
    const double t2d = best_ms([&] { auto k = core.trio_to_duo(*trio, *trio_key); }, 3);
    const double q2d = best_ms([&] { auto k = core.quad_to_duo(*quad, *quad_key); }, 3);
    const double mm = best_ms([&] { auto k = core.matrix_multiply(*c2, *c2); }, 3);
    const double ckks = ckks_relinearization_ms();

    std::printf("\nKey switching at moduli id %d: %d rows, %d extended, %d special, %d digits\n", m, n, r, s, digits);
    // The counts are in limb rows, not calls: each call covers r rows. With 3 digits and r = 10
    // this prints 30 lifts, 30 forward and 20 inverse transforms, 60 products and 40
    // accumulations. Mod-down steps are counted per special prime for each of the two outputs.
    std::printf(
        "calls per key switch: %d lifts, %d forward limb transforms (4D full-height, 3D height-tiled), "
        "%d inverse, %d products, %d accumulations, %d mod-down steps\n",
        digits * r, digits * r, 2 * r, 2 * digits * r, 2 * (digits - 1) * r, 2 * s);
    std::printf("CKKS relinearization, log N 16: %.1f ms\n", ckks);
    ratio_line("key_switch, height-tiled key", ks_tiled, tiled_sum, ckks);
    ratio_line("key_switch, full-height key", ks_full, full_sum, ckks);
    // On top of one tiled switch, the sum has three inverse 4D transforms, one for each polynomial
    // of the trio, and two additions that join the switch's two outputs to the remaining
    // polynomials.
    ratio_line("trio_to_duo", t2d, tiled_sum + 3 * level_intt4 + 2 * level_add, ckks);
    // The quad takes two full-height switches, each giving two polynomials to add, hence four
    // additions, plus an inverse 2D transform for each of its four polynomials. One measured
    // switch stands for both.
    ratio_line("quad_to_duo", q2d, 2 * full_sum + 4 * level_intt2 + 4 * level_add, ckks);
    // Two polynomials on each side give 2 x 2 = 4 matrix products, without any transform, because
    // the operands are already in 2D form.
    ratio_line("matrix_multiply (4 mont_matmul)", mm, 4 * matmul, ckks);
}

// The CKKS baselines at log N 16, key level: multiply + relinearize + rescale of a product, and one
// rotation with a fixed rotation key.
std::pair<double, double> ckks_baselines() {
    // Builds its own ring and keys, which are gone again when the pair is returned, before the
    // caller makes its GL engine. The first value is the multiply chain and the second the
    // rotation; member_line relies on that order.
    CKKSConfig config = bootstrap_config(false);
    config.validate();
    CKKSEngineCore c(config);
    const int level = c.parameters().key_level();
    auto secret = c.create_secret_key(level);
    auto public_key = c.create_public_key(*secret, level);
    auto relinearization = c.create_relinearization_key(*secret, level);
    auto rotation = c.create_fixed_rotation_key(*secret, level, 1);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(c.context().slot_count()));
    for (double& v : values) v = d(rng);
    // Despite its name, plain holds a ciphertext. The rotation is timed on it as encrypted, while
    // the multiply chain starts from x, its rescaled and transformed form.
    auto plain = c.encrypt(*c.encode(values, level, false, false), *public_key);
    auto x = c.ntt_ciphertext(*c.rescale(*plain));
    // The three steps run as one body, so the time includes creating and releasing the
    // intermediate ciphertexts, as a caller of the whole sequence would see it.
    const double mrr = best_ms(
        [&] {
            auto product = c.multiply(*x, *x);
            auto relinearized = c.relinearize(*product, *relinearization);
            auto r = c.rescale(*relinearized);
        },
        3);
    const double rotate = best_ms([&] { auto r = c.rotate(*plain, *rotation); }, 3);
    return {mrr, rotate};
}

// Row counts of one run: d4, d3 and d2 are the limb transforms in 4D, 3D and 2D form, and products
// the rows of mont_matmul.
struct Counted {
    int64_t d4, d3, d2, products;
};

// Runs f once between a reset and the read. This has to be a separate run from the timing, since
// best_ms repeats its body and would multiply the counts. A 4D transform passes through both the
// width and the height entry points, a 3D one through width alone, so the difference is the 3D
// count: width 7 and height 4 mean four 4D and three 3D rows.
Counted count(const std::function<void()>& f) {
    counts::reset();
    f();
    return {counts::height, counts::width - counts::height, counts::split, counts::matmul};
}

void member_line(const char* name, double ms, double primitives, std::pair<double, double> ckks, Counted c) {
    std::printf("%-36s %9.1f ms  primitives %9.1f ms  ratio %.3f (target <= 1.30)  / CKKS mrr %.2f  / CKKS rot %.2f\n",
                name, ms, primitives, ms / primitives, ms / ckks.first, ms / ckks.second);
    std::printf("%-36s limb transforms: %lld 4D, %lld 3D, %lld 2D; %lld row products\n", "",
                static_cast<long long>(c.d4), static_cast<long long>(c.d3), static_cast<long long>(c.d2),
                static_cast<long long>(c.products));
}

// For each member, prepares the intermediate values by calling the core operations in order, times
// each of those operations alone on them, adds the times up, and then times the member itself. A
// final separate run gives the transform counts.
void facade() {
    const std::pair<double, double> ckks = ckks_baselines();
    auto engine = create_morvo_engine(MorvoConfig{});
    MorvoEngineCore& core = engine->core();
    const MorvoParameters& P = engine->parameters();
    const int32_t top = engine->max_level();
    auto key = engine->create_secret_key();
    auto trio_key = engine->create_trio_to_duo_key(*key);
    auto rotation_key = engine->create_rotation_key(*key);
    std::mt19937_64 rng(4);
    // Both parts stay within 0.7, so the modulus of a value stays below 1: the square root of 0.49
    // + 0.49 is about 0.99.
    std::uniform_real_distribution<double> u(-0.7, 0.7);
    std::vector<std::complex<double>> a(static_cast<size_t>(P.slot_count())), b(a.size());
    for (auto& z : a) z = {u(rng), u(rng)};
    for (auto& z : b) z = {u(rng), u(rng)};
    auto ca = engine->encrypt(a, *key);
    auto cb = engine->encrypt(b, *key);
    // The same values as cb, left unencrypted, so that the two matrix products below work on equal
    // data.
    auto pb = engine->encode(b);

    std::printf(
        "\nMorvoEngine members at level %d (%d rows); CKKS log N 16: multiply-relinearize-rescale %.1f ms, "
        "rotation %.1f ms\n",
        top, P.chain_count(P.level_moduli_id(top)), ckks.first, ckks.second);

    // Hadamard product of two ciphertexts: rescale and 4D transform of each, the product, relinearization.
    {
        // The intermediates come from ca alone. Since both operands go through the same steps at
        // the same level, each of these is timed once and counted twice.
        auto r = core.rescale_ciphertext(*ca);
        auto r4 = core.ntt_4d_ciphertext(*r);
        auto trio = core.hadamard_multiply(*r4, *r4);
        const double sum = 2 * best_ms([&] { auto x = core.rescale_ciphertext(*ca); }, 3) +
                           2 * best_ms([&] { auto x = core.ntt_4d_ciphertext(*r); }, 3) +
                           best_ms([&] { auto x = core.hadamard_multiply(*r4, *r4); }, 3) +
                           best_ms([&] { auto x = core.trio_to_duo(*trio, *trio_key); }, 3);
        const double ms = best_ms([&] { auto x = engine->hadamard_multiply(*ca, *cb, *trio_key); }, 3);
        member_line("Hadamard, ciphertexts", ms, sum, ckks,
                    count([&] { auto x = engine->hadamard_multiply(*ca, *cb, *trio_key); }));
    }
    // Width rotations: one key-switched rotation per set bit of the shift (-1: every width key).
    for (int32_t shift : {1, -1}) {
        // The sum takes the keys whose amount shares a bit with the normalized shift: a d of 5
        // would pick the amounts 1 and 4 and add two rotations. Each is timed on ca itself, not on
        // the result of the previous rotation.
        const int32_t d = engine->normalize_width_delta(shift);
        double sum = 0;
        for (const auto& f : rotation_key->width_keys())
            if ((d & f->amount()) != 0) sum += best_ms([&] { auto x = core.width_rotate(*ca, *f); }, 3);
        const double ms = best_ms([&] { auto x = engine->width_rotate(*ca, *rotation_key, shift); }, 3);
        member_line(shift == 1 ? "width rotation by 1" : "width rotation by -1", ms, sum, ckks,
                    count([&] { auto x = engine->width_rotate(*ca, *rotation_key, shift); }));
    }
    // Neither key is used again, so both are released before the quad key is made and the key sets
    // don't sit in memory together.
    rotation_key.reset();
    trio_key.reset();

    auto quad_key = engine->create_quad_to_duo_key(*key);
    // Refers to a key owned by quad_key, which has to stay alive through the block below.
    const ConjugateTranspositionKey4D& transposition = *quad_key->conjugate_transposition_key();
    // Matrix product of two ciphertexts: the second conjugate-transposed, both rescaled, the second
    // arranged, both in 2D form, the product, relinearization with both switching keys.
    {
        auto r = core.rescale_ciphertext(*ca);
        auto t = core.conjugate_transpose(*cb, transposition);
        auto tr = core.rescale_ciphertext(*t);
        auto arranged = core.conjugate_width_depth(*tr);
        auto r2 = core.ntt_2d_ciphertext(*r);
        // r2 serves as both operands, which is enough to time the product and to give quad_to_duo
        // an input of the right form.
        auto quad = core.matrix_multiply(*r2, *r2);
        const double sum = best_ms([&] { auto x = core.conjugate_transpose(*cb, transposition); }, 3) +
                           2 * best_ms([&] { auto x = core.rescale_ciphertext(*ca); }, 3) +
                           best_ms([&] { auto x = core.conjugate_width_depth(*tr); }, 3) +
                           2 * best_ms([&] { auto x = core.ntt_2d_ciphertext(*r); }, 3) +
                           best_ms([&] { auto x = core.matrix_multiply(*r2, *r2); }, 3) +
                           best_ms([&] { auto x = core.quad_to_duo(*quad, *quad_key); }, 3);
        const double ms = best_ms([&] { auto x = engine->matrix_multiply(*ca, *cb, *quad_key); }, 3);
        member_line("matrix product, ciphertexts", ms, sum, ckks,
                    count([&] { auto x = engine->matrix_multiply(*ca, *cb, *quad_key); }));
    }
    // Matrix product of a ciphertext and a plaintext: no key switch.
    {
        // Every step feeds the next, so each primitive is timed on the form it meets in the real
        // sequence. The sum ends with an inverse 2D transform of its own; in the ciphertext
        // product above, that work is part of quad_to_duo.
        auto r = core.rescale_ciphertext(*ca);
        auto r2 = core.ntt_2d_ciphertext(*r);
        auto t = core.conjugate_transpose_plaintext(*pb);
        auto tr = core.rescale_plaintext(*t);
        auto arranged = core.conjugate_width_depth_plaintext(*tr);
        auto p2 = core.ntt_2d_plaintext(*arranged);
        auto product = core.matrix_multiply_plaintext(*r2, *p2);
        const double sum = best_ms([&] { auto x = core.rescale_ciphertext(*ca); }, 3) +
                           best_ms([&] { auto x = core.ntt_2d_ciphertext(*r); }, 3) +
                           best_ms([&] { auto x = core.conjugate_transpose_plaintext(*pb); }, 3) +
                           best_ms([&] { auto x = core.rescale_plaintext(*t); }, 3) +
                           best_ms([&] { auto x = core.conjugate_width_depth_plaintext(*tr); }, 3) +
                           best_ms([&] { auto x = core.ntt_2d_plaintext(*arranged); }, 3) +
                           best_ms([&] { auto x = core.matrix_multiply_plaintext(*r2, *p2); }, 3) +
                           best_ms([&] { auto x = core.intt_2d_ciphertext(*product); }, 3);
        const double ms = best_ms([&] { auto x = engine->matrix_multiply(*ca, *pb, *quad_key); }, 3);
        member_line("matrix product, ciphertext x plaintext", ms, sum, ckks,
                    count([&] { auto x = engine->matrix_multiply(*ca, *pb, *quad_key); }));
    }
}

// Mode 2 beside "cpu": the full-height key switch and the ciphertext matrix product at the default shape,
// with the keys and texts of one "cpu" engine, in engines of each mode (1, 2, 4 and 8 workers). Mode 2
// stages only the element-wise and sampling primitives; transforms and mont_matmul stay on one core.
void parallel_modes() {
    // This engine makes the keys and texts for all the others and must outlive the loop. The
    // engines in the loop differ from it in mode and thread count alone, which is what lets them
    // share its keys.
    auto cpu = create_morvo_engine(MorvoConfig{});
    const MorvoParameters& P = cpu->parameters();
    const int32_t m = P.level_moduli_id(cpu->max_level());
    auto key = cpu->create_secret_key();
    auto quad_key = cpu->create_quad_to_duo_key(*key);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-0.7, 0.7);
    std::vector<std::complex<double>> a(static_cast<size_t>(P.slot_count())), b(a.size());
    for (auto& z : a) z = {u(rng), u(rng)};
    for (auto& z : b) z = {u(rng), u(rng)};
    auto ca = cpu->encrypt(a, *key);
    auto cb = cpu->encrypt(b, *key);
    const Polynomial4D& x = *ca->polynomial(1);

    std::printf("\nModes at the default shape, moduli id %d (same keys and texts)\n", m);
    double cpu_switch = 0, cpu_product = 0;
    // Zero stands for "cpu" and has to come first: that pass sets cpu_switch and cpu_product, the
    // numerators of every ratio printed afterwards. Its own ratios are therefore 1.
    for (int threads : {0, 1, 2, 4, 8}) {
        MorvoConfig config;
        // The comma joins both assignments into the single statement governed by the if; a
        // semicolon there would set the thread count in the "cpu" pass too.
        if (threads > 0) config.mode = morvo_mode::parallel, config.thread_count = threads;
        auto e = create_morvo_engine(config);
        MorvoEngineCore& core = e->core();
        // The core is called directly here, so finish_operation is part of the timed body and its
        // cost counts towards the key switch.
        const double ks = best_ms(
            [&] {
                auto k = core.key_switch(x, *quad_key->key(), m);
                core.finish_operation();
            },
            3);
        const double mm = best_ms([&] { auto r = e->matrix_multiply(*ca, *cb, *quad_key); }, 3);
        if (threads == 0) cpu_switch = ks, cpu_product = mm;
        char name[32];
        // For "cpu" the thread count is a surplus argument, which printf-style functions evaluate
        // and ignore. The longest label has 17 characters and fits the buffer.
        std::snprintf(name, sizeof name, threads == 0 ? "cpu" : "mode 2, %d workers", threads);
        std::printf(
            "%-20s key switch (full height) %9.1f ms  (cpu / this %.2f)   matrix product %9.1f ms  (cpu / "
            "this %.2f)\n",
            name, ks, cpu_switch / ks, mm, cpu_product / mm);
        std::fflush(stdout);
    }
}

}  // namespace

// With the argument "modes", only the mode comparison runs (no log N 16 ring is made).
int main(int argc, char** argv) {
    // Checked before the core below is constructed, so this path doesn't pay for it.
    if (argc > 1 && std::string(argv[1]) == "modes") {
        parallel_modes();
        return 0;
    }
    MorvoEngineCore core{MorvoConfig{}};
    const MorvoParameters& P = core.parameters();
    const int64_t W = P.width(), H = P.height(), D = P.depth_length(), L = P.depth_count();
    const int64_t limb = P.limb_size();
    const int log_l = P.log_depth_count();
    // With this moduli id a polynomial has a single row, so the transforms below are called with a
    // count of 1 and each time is that of one limb.
    const int32_t m = P.scale_prime_count();  // one row: the base prime
    auto x = core.new_level_polynomial(m, false);
    auto y = core.new_level_polynomial(m, false);
    auto z = core.new_level_polynomial(m, false);
    const auto q = static_cast<int64_t>(P.prime_chain()[m]);
    std::mt19937_64 rng(1);
    for (auto* p : {x.get(), y.get(), z.get()})
        for (int64_t j = 0; j < limb; ++j) p->row(0)[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(q));

    // Baselines: the CKKS forward NTT of a log N 16 limb and a mont_mult_add pass over a GL limb.
    const int log_n = 16, n = 1 << log_n;
    const uint64_t ckks_q = ntt_primes(log_n, 60, 1).front();
    NTTModulus tables;
    build_ntt_tables(tables, ckks_q, uint64_t{1} << 62, log_n, n, inverse_twiddle_order(log_n));
    std::vector<int64_t> ckks_row(n);
    for (int64_t& v : ckks_row) v = static_cast<int64_t>(rng() % ckks_q);
    const double ckks_ntt = best_ms([&] {
        forward_ntt(ckks_row.data(), ckks_row.data(), tables.forward_twiddles.data(), 2 * int64_t(ckks_q),
                    int64_t(ckks_q), int64_t(tables.montgomery_q_prime), n, log_n);
    });
    const auto qp = static_cast<int64_t>(*core.context().montgomery_constants(m, 0, false));
    const double mult_add = best_ms([&] { mont_mult_add(x->row(0), y->row(0), z->row(0), 2 * q, q, qp, limb); });

    // Butterflies per limb, used to turn times into ns. With W = 64, H = 32, D = 257 the width
    // part is 32 x 6 x 32 x 257 = 1,579,008, the height part 16 x 5 x 64 x 257 = 1,315,840 and the
    // split 32 x 32 x 257 = 263,168. The depth part has two cyclic transforms of length 256 over
    // 2,048 columns: 2 x 128 x 8 x 2,048 = 4,194,304.
    const double width_bf = double(W / 2) * P.log_width() * H * D;
    const double height_bf = double(H / 2) * P.log_height() * W * D;
    const double split_bf = double(W / 2) * H * D;
    const double depth_bf = 2.0 * (L / 2) * log_l * W * H;
    // Each forward transform leaves its result in y for the inverse right after it, so the pairs
    // must keep this order: an inverse would otherwise get a limb in another form. x is only read.
    const double ntt4 = best_ms([&] { core.ntt_4d(*x, *y, m, 1); });
    const double intt4 = best_ms([&] { core.intt_4d(*y, *z, m, 1); });
    const double ntt3 = best_ms([&] { core.ntt_3d(*x, *y, m, 1); });
    const double intt3 = best_ms([&] { core.intt_3d(*y, *z, m, 1); });
    const double ntt2 = best_ms([&] { core.ntt_2d(*x, *y, m, 1); });
    const double intt2 = best_ms([&] { core.intt_2d(*y, *z, m, 1); });
    const double depth = best_ms([&] { core.depth_ntt(*x, *y, m, 1); });
    const uint64_t* dif = core.context().depth_twiddles(m, 0, false);
    const uint64_t* dit = core.context().depth_inverse_twiddles(m, 0, false);
    // A copy, because the cyclic transforms work in place and x is still needed. It takes L = 256
    // of the 257 depth slices, the length Rader's method reduces the prime 257 to.
    std::vector<int64_t> rows(x->row(0), x->row(0) + L * W * H);
    // The decimation-in-time pass accepts the order the decimation-in-frequency pass leaves, so no
    // reordering is needed between them. The difference from the depth transform's time is what
    // Rader's method adds around its two cyclic transforms.
    const double cyclic = best_ms([&] {
        cyclic_ntt_dif_rows(rows.data(), rows.data(), dif, 2 * q, q, qp, int(L), log_l, W * H);
        cyclic_ntt_dit_rows(rows.data(), rows.data(), dit, 2 * q, q, qp, int(L), log_l, W * H);
    });
    const double matmul = best_ms([&] { core.mont_matmul(*x, *y, *z, m, 1); }, 3);

    // 64 minus the leading zeros is the bit length of q; the builtin is undefined for zero, which
    // a prime never is.
    std::printf("GL limb (256, 32, 32): %lld words; prime %lld bits\n", static_cast<long long>(limb),
                static_cast<long long>(64 - __builtin_clzll(static_cast<uint64_t>(q))));
    line("CKKS forward NTT, log N 16 limb", ckks_ntt, double(n / 2) * log_n, "butterfly");
    line("mont_mult_add pass over a GL limb", mult_add, double(limb), "product");
    line("GL NTT 4D", ntt4, width_bf + height_bf + depth_bf, "butterfly");
    line("GL INTT 4D", intt4, width_bf + height_bf + depth_bf, "butterfly");
    line("GL NTT 3D", ntt3, width_bf + depth_bf, "butterfly");
    line("GL INTT 3D", intt3, width_bf + depth_bf, "butterfly");
    line("GL NTT 2D", ntt2, split_bf + depth_bf, "butterfly");
    line("GL INTT 2D", intt2, split_bf + depth_bf, "butterfly");
    line("GL depth (Rader) transform", depth, depth_bf, "butterfly");
    line("its two cyclic row transforms (256)", cyclic, depth_bf, "butterfly");
    // 2 x 257 x 32 x 32 x 32 = 16,842,752 products, exactly 32 times the 526,336 words of a limb.
    // That is where the 32 mont_mult_add passes in the ratio below come from.
    line("mont_matmul, one row", matmul, 2.0 * D * H * H * H, "product");
    std::printf("\ndepth / two cyclic transforms      = %.3f (target <= 1.30)\n", depth / cyclic);
    std::printf("mont_matmul / (32 x mont_mult_add) = %.3f (target <= 1.30)\n", matmul / (32 * mult_add));
    std::printf("GL NTT 4D / CKKS log N 16 NTT      = %.3f\n", ntt4 / ckks_ntt);
    std::fflush(stdout);
    key_switching(core);
    std::fflush(stdout);
    facade();
    std::fflush(stdout);
    parallel_modes();
    return 0;
}
