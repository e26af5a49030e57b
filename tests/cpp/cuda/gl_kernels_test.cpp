// link: ostrel_gl
// The GL axis-transform and rotation kernels on the emulated device against the "cpu" executor's
// loops, on random lazy rows of two primes of GL contexts with p = 5, 17 and 257, in every form the
// GL queue uses (full rows and key-form slices; the three width forms): the width and height
// transforms and the permutations give the host's words, the depth transform its words modulo q.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cuda/device_arena.h"
#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/kernels/gl_kernels.h"
#include "ostrel/data/data_flags.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/gl/polynomial_4d.h"
#include "ostrel/gl/serial_backend_4d.h"

namespace ostrel::fhe {
namespace {

using Table = MorvoContext::Table;

// One of the test shapes: its context, its host executor and the queue's shape words.
struct Shape {
    std::string name;
    const MorvoContext& context;
    int log_w, w, log_h, h, k, p;
    // Words per row in each form: limb for full rows (p * w * h), slice for key-form rows (p * w).
    // With p = 5, w = 8 and h = 4 a full row has 160 words and a slice 40, so a slice is a full
    // row with the height taken as 1.
    int64_t limb, slice;
    mutable SerialBackend4D serial;  // its depth transform keeps work rows

    // Members are initialized in the order of their declaration, not of this list. serial has to
    // stay declared last, because its arguments name log_w to slice and would be read before they
    // are set if it moved up.
    explicit Shape(std::string n, const MorvoContext& c)
        : name(std::move(n)),
          context(c),
          log_w(c.log_width()),
          w(c.width()),
          log_h(c.log_height()),
          h(c.height()),
          k(c.log_depth_count()),
          p(c.depth_length()),
          limb(int64_t{p} * w * h),
          slice(int64_t{p} * w),
          serial(log_w, w, log_h, h, k, p, c.depth_count(), limb, slice) {}
};

// Builds the shapes once, on the first call, and hands out pointers to function statics.
// h2_context has to be constructed before p257, which reads its dimensions and keeps a reference
// to it; statics are destroyed in reverse order, so the context also outlives that shape.
const std::vector<const Shape*>& shapes() {
    static const Shape p5("p = 5", gl_test::context_p5());
    static const Shape p17("p = 17", gl_test::context_p17());
    static const MorvoContext h2_context(gl_test::config_h2());
    static const Shape p257("p = 257", h2_context);
    static const std::vector<const Shape*> all{&p5, &p17, &p257};
    return all;
}

// Each row has its own modulus. With two rows, a kernel that used the first prime's constants or
// twiddles for the second row gives wrong words there; a single row could not show that.
constexpr int kLimbs = 2;

class GlKernels : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
    // Reading the last error also clears it, so an error left by one test is not seen by the next.
    void TearDown() override { (void)cudaGetLastError(); }

    // The first kLimbs rows of a per-prime table, on the device.
    const uint64_t* table(DeviceArena& arena, const Shape& s, Table t) {
        // Copies kLimbs * row_length words from the address of row 0, so the rows of consecutive
        // primes must lie one after the other. A table with a single row for all primes has to go
        // through shared_table, or the copy would run past that row.
        const uint64_t* row = s.context.table_row(t, 0, 0, false);
        return arena.upload(std::vector<uint64_t>(row, row + kLimbs * s.context.row_length(t)));
    }
    const uint64_t* shared_table(DeviceArena& arena, const Shape& s, Table t) {
        const uint64_t* row = s.context.table_row(t, 0, 0, false);
        return arena.upload(std::vector<uint64_t>(row, row + s.context.row_length(t)));
    }
    const uint64_t* host(const Shape& s, Table t) { return s.context.table_row(t, 0, 0, false); }

    // Draws lazy words, uniform in 0 to 2q - 1 with the modulus of their own row, then forces both
    // ends of that range into the row: with q = 97 the first word is 193 and the last is 0. Random
    // draws alone need not hit these extremes, where a wrong conditional subtraction shows. words
    // must be at least 1.
    Rows random_rows(const Shape& s, int64_t words) {
        Rows r(kLimbs, std::vector<int64_t>(words));
        for (int l = 0; l < kLimbs; ++l) {
            const auto q = static_cast<int64_t>(host(s, Table::moduli)[l]);
            std::uniform_int_distribution<int64_t> d(0, 2 * q - 1);
            for (auto& v : r[l]) v = d(rng);
            r[l][0] = 2 * q - 1;
            r[l][words - 1] = 0;
        }
        return r;
    }

    // The host executor's result of `op` on x (words per row), in a fresh polynomial of the form.
    static Rows on_host(const Shape& s, const Rows& x, bool tiled,
                        const std::function<void(const Polynomial4D&, const Polynomial4D&)>& op) {
        // The flag has to agree with the length of x: callers pass slice words together with
        // tiled, and limb words without it. The copies below take their count from x[0] and do not
        // compare it with the polynomials.
        const DataFlags f = tiled ? data_flag::gl_key_form : DataFlags{0};
        Polynomial4D in(kLimbs, f, 0, s.w, s.h, s.p), out(kLimbs, f, 0, s.w, s.h, s.p);
        const auto words = static_cast<int64_t>(x[0].size());
        for (int l = 0; l < kLimbs; ++l) std::copy(x[l].begin(), x[l].end(), in.row(l));
        op(in, out);
        Rows r(kLimbs);
        for (int l = 0; l < kLimbs; ++l) r[l].assign(out.row(l), out.row(l) + words);
        return r;
    }

    // Takes the rows by value, so the caller's words stay as they are. The remainder maps both
    // lazy forms of a residue to one: with q = 97, 100 and 3 both become 3. For a negative word %
    // keeps the sign.
    Rows mod_q(const Shape& s, Rows r) {
        for (int l = 0; l < kLimbs; ++l)
            for (auto& v : r[l]) v %= static_cast<int64_t>(host(s, Table::moduli)[l]);
        return r;
    }

    CudaDevice device{0};
    // The seed is fixed and gtest constructs the fixture anew for each test, so a test draws the
    // same inputs whatever ran before it.
    std::mt19937_64 rng{38};
};

TEST_F(GlKernels, WidthAndHeightTransformsGiveTheHostWords) {
    for (const Shape* sp : shapes()) {
        const Shape& s = *sp;
        DeviceArena arena(device);
        const uint64_t* m2 = table(arena, s, Table::double_moduli);
        const uint64_t* q = table(arena, s, Table::moduli);
        const uint64_t* qp = table(arena, s, Table::montgomery_constants);
        const uint64_t* hm2 = host(s, Table::double_moduli);
        const uint64_t* hq = host(s, Table::moduli);
        const uint64_t* hqp = host(s, Table::montgomery_constants);
        // One transform variant, described twice: a, b and twiddles go to the kernel, while op
        // runs the host loop. op picks its table itself, so twiddles must name the same one, or
        // two different transforms are compared.
        struct Case {
            std::string form;
            bool tiled, inverse;
            int a, b;
            Table twiddles;
            std::function<void(const Polynomial4D&, const Polynomial4D&)> op;
        };
        // The returned closure runs after this lambda has ended, so the flags and t are captured
        // by value. s can be captured by reference because the shapes are static.
        auto width = [&](bool inverse, bool tiled) {
            const Table t = inverse ? Table::width_inverse_twiddles : Table::width_twiddles;
            return [&s, t, inverse, tiled, hm2, hq, hqp, this](const Polynomial4D& in, const Polynomial4D& out) {
                auto& serial = s.serial;
                if (inverse)
                    serial.width_intt(in, out, host(s, t), hm2, hq, hqp, kLimbs, tiled);
                else
                    serial.width_ntt(in, out, host(s, t), hm2, hq, hqp, kLimbs, tiled);
            };
        };
        auto split = [&](bool inverse) {
            const Table t = inverse ? Table::last_width_inverse_twiddles : Table::first_width_twiddles;
            return [&s, t, inverse, hm2, hq, hqp, this](const Polynomial4D& in, const Polynomial4D& out) {
                auto& serial = s.serial;
                if (inverse)
                    serial.split_intt(in, out, host(s, t), hm2, hq, hqp, kLimbs);
                else
                    serial.split_ntt(in, out, host(s, t), hm2, hq, hqp, kLimbs);
            };
        };
        // In each case 2^(a + b) * s.p is the number of words in a row. With log_w = 3, log_h = 2
        // and p = 5, the full width form gives 2^5 * 5 = 160, the slice form 2^3 * 5 = 40 and the
        // halves form 2^(1 + 4) * 5 = 160. A new case has to keep this equal to the row length
        // drawn below.
        const std::vector<Case> cases{
            {"width", false, false, s.log_w, s.log_h, Table::width_twiddles, width(false, false)},
            {"width inverse", false, true, s.log_w, s.log_h, Table::width_inverse_twiddles, width(true, false)},
            {"width slice", true, false, s.log_w, 0, Table::width_twiddles, width(false, true)},
            {"width slice inverse", true, true, s.log_w, 0, Table::width_inverse_twiddles, width(true, true)},
            // a = 1: one stage, every butterfly on the limb's single twiddle.
            {"width halves", false, false, 1, s.log_w + s.log_h - 1, Table::first_width_twiddles, split(false)},
            {"width halves inverse", false, true, 1, s.log_w + s.log_h - 1, Table::last_width_inverse_twiddles,
             split(true)},
        };
        for (const Case& c : cases) {
            const Rows x = random_rows(s, c.tiled ? s.slice : s.limb);
            const Rows want = on_host(s, x, c.tiled, c.op);
            for (bool in_place : {false, true}) {
                // Uploaded anew for each pass, so the in-place launch, which overwrites its input,
                // also starts from x.
                int64_t** in = arena.rows(x);
                // Separate output rows start at -7, which is no lazy word, so a word the kernel
                // fails to write shows up as a mismatch.
                int64_t** out = in_place ? in : arena.rows(Rows(kLimbs, std::vector<int64_t>(x[0].size(), -7)));
                auto launch = c.inverse ? launch_width_intt_kernel : launch_width_ntt_kernel;
                launch({.in = in, .out = out}, table(arena, s, c.twiddles), {.two_q = m2, .q = q, .q_prime = qp},
                       {.a = c.a, .b = c.b, .d = s.p}, {.rows = kLimbs, .threads = 32, .grid = 3, .device = device});
                // Compares the words themselves, not residues: with q = 97 a kernel that returned
                // 100 where the host returns 3 fails, although both stand for the same residue.
                ASSERT_EQ(arena.download(out), want) << s.name << ", " << c.form << (in_place ? ", in place" : "");
            }
        }
        // The height transforms are compared on full rows only, since a slice has a single height
        // position, and with separate outputs.
        for (bool inverse : {false, true}) {
            const Rows x = random_rows(s, s.limb);
            const Table stages = inverse ? Table::height_inverse_twiddles : Table::height_twiddles;
            const Table ta = inverse ? Table::twist_inverse_powers : Table::twist_powers;
            const Table tb = inverse ? Table::twist_cube_inverse_powers : Table::twist_cube_powers;
            const HeightTables ht{host(s, stages), host(s, ta), host(s, tb)};
            const Rows want = on_host(s, x, false, [&](const Polynomial4D& in, const Polynomial4D& out) {
                auto& serial = s.serial;
                if (inverse)
                    serial.height_intt(in, out, ht, hm2, hq, hqp, kLimbs);
                else
                    serial.height_ntt(in, out, ht, hm2, hq, hqp, kLimbs);
            });
            int64_t** in = arena.rows(x);
            int64_t** out = arena.rows(Rows(kLimbs, std::vector<int64_t>(s.limb, -7)));
            auto launch = inverse ? launch_height_intt_kernels : launch_height_ntt_kernels;
            launch({.in = in, .out = out}, table(arena, s, stages), table(arena, s, ta), table(arena, s, tb),
                   {.two_q = m2, .q = q, .q_prime = qp}, {.a = s.log_w, .b = s.log_h, .d = s.p},
                   {.rows = kLimbs, .threads = 64, .grid = 2, .device = device});
            ASSERT_EQ(arena.download(out), want) << s.name << ", height" << (inverse ? " inverse" : "");
            // The launch must leave its input rows as they were, so they are compared with x after
            // the output.
            ASSERT_EQ(arena.download(in), x) << s.name << ", height input kept";
        }
    }
    // No rows: nothing is launched, so no operand is read.
    launch_width_ntt_kernel({.in = nullptr, .out = nullptr}, nullptr,
                            {.two_q = nullptr, .q = nullptr, .q_prime = nullptr}, {.a = 3, .b = 2, .d = 5},
                            {.rows = 0, .threads = 32, .grid = 1, .device = device});
    launch_depth_transform_kernels({.in = nullptr, .out = nullptr}, nullptr,
                                   {.twiddles = nullptr,
                                    .inverse_twiddles = nullptr,
                                    .scale = nullptr,
                                    .kernel = nullptr,
                                    .index = nullptr,
                                    .permutation = nullptr},
                                   {.two_q = nullptr, .q = nullptr, .q_prime = nullptr},
                                   {.a = 3, .b = 2, .k = 2, .e = 5},
                                   {.rows = 0, .threads = 32, .grid = 1, .device = device});
    // Waits for the stream, so work that either call above had queued would have to run, and fail,
    // inside this test.
    device.sync();
}

TEST_F(GlKernels, DepthTransformEqualsTheHostModuloQ) {
    for (const Shape* sp : shapes()) {
        const Shape& s = *sp;
        DeviceArena arena(device);
        const uint64_t* m2 = table(arena, s, Table::double_moduli);
        const uint64_t* q = table(arena, s, Table::moduli);
        const uint64_t* qp = table(arena, s, Table::montgomery_constants);
        const uint64_t* index = shared_table(arena, s, Table::generator_powers);
        const uint64_t* permutation = shared_table(arena, s, Table::residue_inverses);
        // Zero has no inverse modulo p, so entry 0 is a matter of convention. The depth transform
        // needs it to be 0 for its sum to land in slice 0, and the test stops here if the table is
        // built otherwise.
        ASSERT_EQ(s.context.host_table(Table::residue_inverses)[0], 0u) << "the sum goes to slice 0";
        for (bool tiled : {false, true}) {
            for (bool inverse : {false, true}) {
                const std::string where =
                    s.name + (tiled ? ", slice form" : ", full form") + (inverse ? ", inverse" : ", forward");
                // Rader's method turns a transform of prime length p into a cyclic convolution of
                // length p - 1 (16 for p = 17): transform, multiply by a kernel, transform back.
                // Both directions therefore need the forward and the inverse twiddles, and only
                // the kernel table changes between them.
                const DepthTables dt{host(s, Table::depth_twiddles),
                                     host(s, Table::depth_inverse_twiddles),
                                     host(s, inverse ? Table::rader_inverse_kernel : Table::rader_kernel),
                                     host(s, Table::depth_count_inverses),
                                     s.context.generator_powers(false),
                                     s.context.generator_inverse_powers(false)};
                const Rows x = random_rows(s, tiled ? s.slice : s.limb);
                const Rows want = on_host(s, x, tiled, [&](const Polynomial4D& in, const Polynomial4D& out) {
                    s.serial.depth_ntt(in, out, dt, host(s, Table::double_moduli), host(s, Table::moduli),
                                       host(s, Table::montgomery_constants), kLimbs, tiled);
                });
                // The device takes its kernel values from another table than the host does, passed
                // along with index and permutation. It has to follow the direction just as dt
                // does, or a forward result would be compared with an inverse one.
                const uint64_t* kernel =
                    table(arena, s, inverse ? Table::rader_inverse_kernel_by_residue : Table::rader_kernel_by_residue);
                for (bool in_place : {false, true}) {
                    int64_t** in = arena.rows(x);
                    int64_t** out = in_place ? in : arena.rows(Rows(kLimbs, std::vector<int64_t>(x[0].size(), -7)));
                    // Scratch rows, separate from in and out in both passes. They also start
                    // outside the lazy range, so reading a scratch word before it is written is
                    // likely to disturb the result.
                    int64_t** work = arena.rows(Rows(kLimbs, std::vector<int64_t>(x[0].size(), -7)));
                    launch_depth_transform_kernels({.in = in, .out = out}, work,
                                                   {.twiddles = table(arena, s, Table::depth_twiddles),
                                                    .inverse_twiddles = table(arena, s, Table::depth_inverse_twiddles),
                                                    .scale = table(arena, s, Table::depth_count_inverses),
                                                    .kernel = kernel,
                                                    .index = index,
                                                    .permutation = permutation},
                                                   {.two_q = m2, .q = q, .q_prime = qp},
                                                   {.a = s.log_w, .b = tiled ? 0 : s.log_h, .k = s.k, .e = s.p},
                                                   {.rows = kLimbs, .threads = 64, .grid = 2, .device = device});
                    const Rows got = arena.download(out);
                    // The range is checked before the reduction, which would hide a word that left
                    // it: with q = 97 the word 292 reduces to 1 and could pass the comparison
                    // below.
                    for (int l = 0; l < kLimbs; ++l)
                        for (int64_t v : got[l])
                            ASSERT_TRUE(v >= 0 && v < 2 * static_cast<int64_t>(host(s, Table::moduli)[l])) << where;
                    // Host and device may hold different lazy forms of one residue, v or v + q, so
                    // both sides are reduced first.
                    ASSERT_EQ(mod_q(s, got), mod_q(s, want)) << where << (in_place ? ", in place" : "");
                }
            }
        }
    }
}

TEST_F(GlKernels, PermutationsGiveTheHostWords) {
    for (const Shape* sp : shapes()) {
        const Shape& s = *sp;
        DeviceArena arena(device);
        const MorvoContext& c = s.context;
        auto& serial = s.serial;
        auto dev = [&](const PermutationParameters4D& t) { return arena.upload(t.host_indices()); };
        // A full row is cut into runs of w * h words. With log_w = 3 and log_h = 2, log_plane is 5
        // and plane_mask 31, so word 70 is word 70 & 31 = 6 of run 70 >> 5 = 2.
        const int log_plane = s.log_w + s.log_h;
        const int plane_mask = (1 << log_plane) - 1;
        // Rotations by a few amounts and the conjugations, whose sign tables hold -1: a negated word
        // stays a negative 64-bit value.
        bool negated = false;
        // -1 is a marker that selects the conjugation tables, not an amount to rotate by; 1 and 3
        // go to the rotation tables.
        for (int amount : {1, 3, -1}) {
            // The pair comes as sign, then index, while the host loop and the launch take index,
            // then sign. dev accepts either table, so a swap would still compile.
            auto [wsign, windex] = amount == -1 ? c.width_conjugation_tables() : c.width_rotation_tables(amount);
            // Collected over the three amounts and checked after the loop: if no width table held
            // a negative sign, the comparisons would pass without a negation ever having been
            // tried.
            for (int v : wsign->host_indices()) negated |= v < 0;
            for (bool tiled : {false, true}) {
                const Rows x = random_rows(s, tiled ? s.slice : s.limb);
                const Rows want = on_host(s, x, tiled, [&](const Polynomial4D& in, const Polynomial4D& out) {
                    serial.width_permute(in, out, windex->indices(false), wsign->indices(false), kLimbs, tiled);
                });
                int64_t** in = arena.rows(x);
                int64_t** out = arena.rows(Rows(kLimbs, std::vector<int64_t>(x[0].size(), -7)));
                // A slice is passed as a plane of height 1, with 0 and 0 in place of log_h and h -
                // 1. For log_w = 3 and log_h = 2 the four shape words are 0, 0, 3, 7 for a slice
                // and 2, 3, 5, 31 for a full row.
                if (tiled)
                    launch_width_rotate_polynomial_kernel({.in = in, .out = out}, dev(*windex), dev(*wsign),
                                                          {.p5 = 0, .p6 = 0, .p7 = s.log_w, .p8 = s.w - 1},
                                                          {.rows = kLimbs,
                                                           .count = static_cast<int>(s.slice),
                                                           .threads = 32,
                                                           .grid = 1,
                                                           .device = device});
                else
                    launch_width_rotate_polynomial_kernel(
                        {.in = in, .out = out}, dev(*windex), dev(*wsign),
                        {.p5 = s.log_h, .p6 = s.h - 1, .p7 = log_plane, .p8 = plane_mask},
                        {.rows = kLimbs,
                         .count = static_cast<int>(s.limb),
                         .threads = 32,
                         .grid = 1,
                         .device = device});
                ASSERT_EQ(arena.download(out), want) << s.name << ", width " << amount << (tiled ? " slice" : "");
            }
            auto [hsign, hindex] = amount == -1 ? c.height_conjugation_tables() : c.height_rotation_tables(amount);
            {
                const Rows x = random_rows(s, s.limb);
                const Rows want = on_host(s, x, false, [&](const Polynomial4D& in, const Polynomial4D& out) {
                    serial.height_permute(in, out, hindex->indices(false), hsign->indices(false), kLimbs);
                });
                int64_t** in = arena.rows(x);
                int64_t** out = arena.rows(Rows(kLimbs, std::vector<int64_t>(s.limb, -7)));
                // count is an int while limb has 64 bits, so the cast needs p * w * h to stay
                // below 2^31. Unlike the width rotation, this launch takes h as well as h - 1.
                launch_height_rotate_polynomial_kernel(
                    {.in = in, .out = out}, dev(*hindex), dev(*hsign),
                    {.p5 = s.log_h, .p6 = s.h, .p7 = s.h - 1, .p8 = log_plane, .p9 = plane_mask},
                    {.rows = kLimbs, .count = static_cast<int>(s.limb), .threads = 32, .grid = 1, .device = device});
                ASSERT_EQ(arena.download(out), want) << s.name << ", height " << amount;
            }
            auto dindex = amount == -1 ? c.depth_conjugation_table() : c.depth_rotation_table(amount);
            for (bool tiled : {false, true}) {
                const Rows x = random_rows(s, tiled ? s.slice : s.limb);
                const Rows want = on_host(s, x, tiled, [&](const Polynomial4D& in, const Polynomial4D& out) {
                    serial.depth_permute(in, out, dindex->indices(false), kLimbs, tiled);
                });
                int64_t** in = arena.rows(x);
                int64_t** out = arena.rows(Rows(kLimbs, std::vector<int64_t>(x[0].size(), -7)));
                // The two shape words follow the run of words that a depth permutation moves
                // together: w words in a slice (3 and 7 for log_w = 3), w * h in a full row (5 and
                // 31 when log_h = 2). There is no sign table, so words move unchanged.
                if (tiled)
                    launch_depth_rotate_polynomial_kernel({.in = in, .out = out}, dev(*dindex),
                                                          {.p4 = s.log_w, .p5 = s.w - 1},
                                                          {.rows = kLimbs,
                                                           .count = static_cast<int>(s.slice),
                                                           .threads = 32,
                                                           .grid = 1,
                                                           .device = device});
                else
                    launch_depth_rotate_polynomial_kernel({.in = in, .out = out}, dev(*dindex),
                                                          {.p4 = log_plane, .p5 = plane_mask},
                                                          {.rows = kLimbs,
                                                           .count = static_cast<int>(s.limb),
                                                           .threads = 32,
                                                           .grid = 1,
                                                           .device = device});
                ASSERT_EQ(arena.download(out), want) << s.name << ", depth " << amount << (tiled ? " slice" : "");
            }
        }
        EXPECT_TRUE(negated) << s.name << ": a conjugation negates words";
        const Rows x = random_rows(s, s.limb);
        const Rows want = on_host(
            s, x, false, [&](const Polynomial4D& in, const Polynomial4D& out) { serial.transpose(in, out, kLimbs); });
        int64_t** in = arena.rows(x);
        int64_t** out = arena.rows(Rows(kLimbs, std::vector<int64_t>(s.limb, -7)));
        // The last two shape words are those of half a plane: with log_w = 3 and log_h = 2 they
        // are 4 and 15, after 2 and 3 for the height. log_plane must be at least 1, or the shift
        // count would be negative.
        launch_transpose_matrix_kernel(
            {.in = in, .out = out},
            {.p3 = s.log_h, .p4 = s.h - 1, .p5 = log_plane - 1, .p6 = (1 << (log_plane - 1)) - 1},
            {.rows = kLimbs, .count = static_cast<int>(s.limb), .threads = 32, .grid = 1, .device = device});
        ASSERT_EQ(arena.download(out), want) << s.name << ", transposition";
    }
}

}  // namespace
}  // namespace ostrel::fhe
