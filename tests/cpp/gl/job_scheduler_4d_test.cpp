// link: ostrel_gl
// JobScheduler4D: its shape words, placement by storage, the GL release types, and the 4D sampling jobs
// against the sampler's host draws.
#include "ostrel/gl/job_scheduler_4d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/gl/data_4d.h"
#include "ostrel/gl/decode_parameters_4d.h"
#include "ostrel/gl/multiplier_4d.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/gl/morvo_parameters.h"
#include "gl_test_support.h"

namespace ostrel::fhe {
namespace {

constexpr std::array<uint32_t, 8> kKey{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 2> kNonce{9, 10};

// Shape words of (4, 4, 4): width 8, height 4, depth length 5.
std::unique_ptr<Polynomial4D> poly(int rows) {
    return std::make_unique<Polynomial4D>(static_cast<uint8_t>(rows), 0, 0, 8, 4, 5);
}

TEST(JobScheduler4D, ShapeWordsCountTheDepthLength) {
    JobScheduler4D s(2, 3, 2, 2);
    EXPECT_EQ(s.width(), 8);
    EXPECT_EQ(s.height(), 4);
    EXPECT_EQ(s.depth_length(), 5);  // 2^2 + 1, not a power of two
    EXPECT_EQ(s.chunk(), 5 * 8 * 4);
    EXPECT_EQ(s.depth_width(), 5 * 8);
    EXPECT_THROW(JobScheduler4D(0, 3, 2, 2), std::invalid_argument);
}

// In-place makers share a stage (one worker per limb, staging order); a reader of the result goes after;
// a release goes behind everything and runs with the stages; the words are those of the loops.
TEST(JobScheduler4D, StagesByStorageAndReleasesBehindTheWork) {
    JobScheduler4D s(3, 3, 2, 2);
    const uint64_t q[2] = {97, 193};
    auto a = poly(2);
    auto b = poly(2);
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < s.chunk(); ++j) a->row(r)[j] = (j * 7 + r) % static_cast<int64_t>(q[r]);
    Polynomial4D* out = b.get();
    s.add_copy(a.get(), out, 2, 0, 0);
    s.add_element<NegateMakeUnsignedJob>({.a = out, .out = out}, {.q = q}, 2, {},
                                         s.limb_words());  // in place: joins the copy's stage
    ASSERT_EQ(s.stages().size(), 1u);
    EXPECT_EQ(s.stages()[0].jobs.size(), 2u);
    auto c = poly(2);
    s.add_element<Reduce2QToQJob>({.a = out, .out = c.get()}, {.q = q}, 2, {},
                                  s.limb_words());  // reads b: the next stage
    ASSERT_EQ(s.stages().size(), 2u);
    s.release(b.release());
    s.release(static_cast<Polynomial4D*>(nullptr));
    ASSERT_EQ(s.stages().size(), 3u);
    EXPECT_EQ(s.stages()[2].type, StageType::release);
    EXPECT_EQ(s.stages()[2].releases.size(), 1u);
    s.run();
    EXPECT_TRUE(s.empty());
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < s.chunk(); ++j) {
            const int64_t x = a->row(r)[j];
            ASSERT_EQ(c->row(r)[j], x == 0 ? 0 : static_cast<int64_t>(q[r]) - x) << r << " " << j;
        }
}

// A view reports its source's storage, so a job on the view waits for the writer of the source; a job
// reading a tiled row of its own output goes after the output's writer.
TEST(JobScheduler4D, ViewsAndTiledRowsOfTheOutputWaitForTheirWriter) {
    JobScheduler4D s(2, 3, 2, 2);
    const uint64_t q[3] = {97, 193, 257};
    auto p = poly(3);
    auto v = make_row_view(*p, 1);
    s.add_zero_fill(p.get(), 3, s.chunk(), 0);
    s.add_element<Reduce2QToQJob>({.a = v.get(), .out = v.get()}, {.q = q}, 2, {},
                                  s.limb_words());  // in place on the same storage
    EXPECT_EQ(s.stages().size(), 1u);
    s.add_element<TileUnsignedReduce2QToQJob>({.a = p.get(), .out = p.get()}, {.q = q}, 2, {.a = 0, .out = 1},
                                              s.words(p.get()));  // row 0 to rows 1, 2 of itself
    EXPECT_EQ(s.stages().size(), 2u);
    s.release(v.release());
    s.run();
    EXPECT_TRUE(s.empty());
}

// Every element-wise maker of the table's rows decides from the row's rules whether an in-place job reads
// rows that other limbs write: one that reads only the row each limb writes joins the writer's stage, one
// that reads a shifted or a tiled row of its output goes after it.
TEST(JobScheduler4D, InPlaceRowsJoinTheWriterUnlessTheyReadOtherRowsOfTheOutput) {
    const uint64_t q[3] = {97, 193, 257}, m[3] = {194, 386, 514}, qp[3] = {5, 7, 11}, c[3] = {2, 3, 4};
    using Stage = void (*)(JobScheduler4D&, Polynomial4D*, Polynomial4D*, const uint64_t*, const uint64_t*,
                           const uint64_t*, const uint64_t*);
    struct Case {
        const char* name;
        Stage stage;
        size_t stages;
    };
    const Case cases[] = {
        {"enter, same rows",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t* q, const uint64_t*, const uint64_t* qp,
            const uint64_t* c) {
             s.add_element<MontEnterJob>({.a = p, .out = p}, {.c = c, .q = q, .q_prime = qp}, 2, {.a = 1, .out = 1},
                                         static_cast<int32_t>(s.chunk()));
         },
         1},
        {"enter, shifted",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t* q, const uint64_t*, const uint64_t* qp,
            const uint64_t* c) {
             s.add_element<MontEnterJob>({.a = p, .out = p}, {.c = c, .q = q, .q_prime = qp}, 2, {.a = 1, .out = 0},
                                         static_cast<int32_t>(s.chunk()));
         },
         2},
        {"add, same rows",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t* q, const uint64_t* m, const uint64_t*,
            const uint64_t*) {
             s.add_element<MontAddReduce2QToQJob>({p, p, p}, {.two_q = m, .q = q}, 2, {1, 1, 1}, s.words(p));
         },
         1},
        {"add, second input shifted",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t* q, const uint64_t* m, const uint64_t*,
            const uint64_t*) {
             s.add_element<MontAddReduce2QToQJob>({p, p, p}, {.two_q = m, .q = q}, 2, {0, 1, 0}, s.words(p));
         },
         2},
        {"product, shifted",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t* q, const uint64_t*, const uint64_t* qp,
            const uint64_t*) {
             s.add_element<MontMultJob>({p, p, p}, {.q = q, .q_prime = qp}, 2, {.a = 0, .b = 1}, s.words(p));
         },
         2},
        {"accumulation",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D* x, const uint64_t* q, const uint64_t* m,
            const uint64_t* qp, const uint64_t*) {
             s.add_element<MontMultAddJob>({x, x, p}, {.two_q = m, .q = q, .q_prime = qp}, 2, {.a = 0, .b = 0},
                                           s.limb_words());
         },
         1},
        {"row 0 of another polynomial added",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D* x, const uint64_t*, const uint64_t* m, const uint64_t*,
            const uint64_t*) {
             s.add_element<AddTiledJob>({p, x, p}, {.two_q = m}, 2, {}, s.limb_words());
         },
         1},
        {"own row 0 added",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t*, const uint64_t* m, const uint64_t*,
            const uint64_t*) {
             s.add_element<AddTiledJob>({p, p, p}, {.two_q = m}, 2, {}, s.limb_words());
         },
         2},
        {"own source row subtracted",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t*, const uint64_t* m, const uint64_t*,
            const uint64_t*) {
             s.add_element<SubTiledJob>({p, p, p}, {.two_q = m}, 2, {0, 2, 0}, s.limb_words());
         },
         2},
        {"another source row subtracted",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D* x, const uint64_t*, const uint64_t* m, const uint64_t*,
            const uint64_t*) {
             s.add_element<SubTiledJob>({p, x, p}, {.two_q = m}, 2, {0, 2, 0}, s.limb_words());
         },
         1},
        {"own source row entered",
         [](JobScheduler4D& s, Polynomial4D* p, Polynomial4D*, const uint64_t* q, const uint64_t*, const uint64_t* qp,
            const uint64_t* c) {
             s.add_element<MontEnterTiledJob>({.a = p, .out = p}, {.c = c, .q = q, .q_prime = qp}, 2,
                                              {.a = 2, .out = 0}, s.limb_words());
         },
         2},
    };
    for (const Case& k : cases) {
        JobScheduler4D s(2, 3, 2, 2);
        auto p = poly(3);
        auto x = poly(3);
        s.add_zero_fill(p.get(), 3, s.chunk(), 0);
        k.stage(s, p.get(), x.get(), q, m, qp, c);
        EXPECT_EQ(s.stages().size(), k.stages) << k.name;
        s.abandon();
    }
}

// A primitive without a staged form runs at once after the staged work, which writes what it reads, and
// leaves nothing staged: here a transposition of a staged copy, against the serial loop on the source.
TEST(JobScheduler4D, PrimitivesWithoutAStagedFormRunAfterTheStagedWork) {
    JobScheduler4D s(2, 3, 2, 2);  // width 8: two height x height blocks per depth position
    auto a = poly(1), p = poly(1), out = poly(1), want = poly(1);
    for (int j = 0; j < s.chunk(); ++j) a->row(0)[j] = j + 1;
    s.add_copy(a.get(), p.get(), 1, 0, 0);
    s.add_transpose(p.get(), out.get(), 1);
    EXPECT_TRUE(s.empty());
    SerialBackend4D host(3, 8, 2, 4, 2, 5, 4, s.chunk(), s.depth_width());
    host.transpose(*a, *want, 1);
    EXPECT_TRUE(std::equal(want->row(0), want->row(0) + s.chunk(), out->row(0)));
}

// Every GL release type stages; an abandoned scheduler frees its staged temporaries without running jobs.
TEST(JobScheduler4D, ReleasesEveryGLTypeAndAbandonsCleanly) {
    const MorvoParameters P(gl_test::config_p5());
    JobScheduler4D s(2, 3, 2, 2);
    auto p = poly(1);
    s.add_zero_fill(p.get(), 1, s.chunk(), 0);
    s.release(new Ciphertext4D(P, 0, 0, 2));
    s.release(new Plaintext4D(P, 0, 0, 1));
    s.release(new SecretKey4D(P, data_flag::gl_key_form, 0));
    s.release(new KeySwitcher4D(P, 0));
    s.release(new Multiplier4D(std::vector<uint64_t>{1, 2}));
    s.release(new PermutationParameters4D(std::vector<int32_t>{0, 1}));
    s.release(make_row_view(*p, 0).release());
    s.release(static_cast<PolynomialBaseInterface<int64_t>*>(poly(1).release()));
    s.release(gl_test::context_p5().make_decode_parameters(2, 0).release());
    s.release(p.release());
    EXPECT_EQ(s.stages().back().releases.size(), 10u);
    s.abandon();  // AddressSanitizer: nothing leaked, nothing run on freed rows
    EXPECT_TRUE(s.empty());
}

// Staged draws give the values of the host draws of the same keystream blocks, with any stream count.
TEST(JobScheduler4D, SamplingJobsMatchTheHostDraws) {
    for (int streams : {1, 3, 8}) {
        JobScheduler4D s(streams, 3, 2, 2);
        RandomSampler staged(streams, s.chunk(), kKey, kNonce);
        RandomSampler host(1, s.chunk(), kKey, kNonce);
        auto p = poly(2);
        auto g = poly(1);
        auto t = poly(1);
        s.add_uniform(p.get(), staged, 97, 0, s.chunk(), 1);
        s.add_discrete_gaussian(g.get(), staged, s.chunk());
        s.add_uniform_tiled_by_height(t.get(), staged, 3, -1, s.depth_width(), 0, 0);
        s.add_discrete_gaussian(p.get(), staged, s.depth_width());
        ASSERT_EQ(s.stages().size(), 1u);  // one random stage: the two fills of p write other rows
        EXPECT_EQ(s.stages()[0].jobs.size(), 4u);
        s.run();

        std::vector<int64_t> want(static_cast<size_t>(s.chunk()));
        host.sample_uniform(want.data(), 97, 0, s.chunk());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), p->row(1))) << streams;
        const auto gauss = host.sample_gaussian(s.chunk());
        EXPECT_TRUE(std::equal(gauss.get(), gauss.get() + s.chunk(), g->row(0))) << streams;
        host.sample_uniform(want.data(), 3, -1, s.depth_width());
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + s.depth_width(), t->row(0))) << streams;
        const auto short_gauss = host.sample_gaussian(s.depth_width());
        EXPECT_TRUE(std::equal(short_gauss.get(), short_gauss.get() + s.depth_width(), p->row(0))) << streams;
        EXPECT_EQ(staged.next_block(), host.next_block());
        // A draw repeated over the height has no staged form.
        EXPECT_THROW(s.add_uniform_tiled_by_height(t.get(), staged, 3, -1, s.width(), 1, 0), std::logic_error);
    }
}

}  // namespace
}  // namespace ostrel::fhe
