// link: ostrel_gl
// The cpu-mode GL core: construction, the serial loops' edge cases (and their reach in the other modes),
// transform round trips at every moduli id, rescaling.
#include "ostrel/gl/morvo_engine_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <string>
#include <vector>

#include "gl_core_test_support.h"
#include "ostrel/data/host_buffer_pool.h"

namespace ostrel::fhe {
namespace {

using gl_test::fill_random;
using gl_test::prime;
using gl_test::rows_congruent;

// Construction itself must throw, with std::invalid_argument and this exact text. An exception of
// another type would not be caught here and would also fail the test.
TEST(MorvoEngineCore, RefusesTheAsyncGpuMode) {
    for (int32_t mode : {morvo_mode::async_gpu}) {
        MorvoConfig c = gl_test::config_p5();
        c.mode = mode;
        try {
            MorvoEngineCore core(c);
            // Reached only if the constructor returned. Without this line a core that accepted the
            // mode would let the test pass with nothing checked.
            FAIL() << "mode " << mode << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "The GL engine core runs in the cpu, parallel and gpu modes only.");
        }
    }
}

// The codec's conversions read and write host rows: mode 2 runs the staged work that writes their input
// first; the device queue, whose rows the host cannot read, refuses them.
TEST(MorvoEngineCore, TheConversionsRunAfterTheStagedWorkAndNeverOnTheDevice) {
    for (int32_t mode : {morvo_mode::parallel, morvo_mode::gpu}) {
        SCOPED_TRACE(mode);
        MorvoConfig c = gl_test::config_p5();
        c.mode = mode;
        c.thread_count = mode == morvo_mode::parallel ? 3 : 64;  // workers, or threads per block
        c.device_ids = {0};
        MorvoEngineCore core(c);
        std::vector<double> values(core.parameters().limb_size(), 7.0);
        auto a = core.new_polynomial_at(0, 1, 0);
        // In gpu mode both directions must throw, so the rest of the body, which reads and writes
        // host rows directly, is skipped.
        if (mode == morvo_mode::gpu) {
            EXPECT_THROW(core.round_to_row(values.data(), *a), std::logic_error);
            EXPECT_THROW(core.row_to_double(*a, values.data()), std::logic_error);
            continue;
        }
        auto b = core.new_polynomial_at(0, 1, 0);
        core.round_to_row(values.data(), *a);
        // The zeros are written before the copy is staged. If row_to_double read b without running
        // the copy first, it would write zeros over the sevens and the count at the end would be
        // 0.
        std::fill(b->row(0), b->row(0) + values.size(), int64_t{0});
        core.copy_rows(*a, *b, 1);
        // Shows that the copy is still waiting. If copy_rows had run at once, the conversion below
        // would have nothing to flush and would prove nothing.
        ASSERT_FALSE(core.scheduler()->empty());
        core.row_to_double(*b, values.data());
        EXPECT_TRUE(core.scheduler()->empty());
        EXPECT_EQ(std::count(values.begin(), values.end(), 7.0), static_cast<long>(values.size()));
    }
}

// The serial loops run at once on the calling thread: only where that gives the executor's words. Reaching
// them while mode 2 has work staged, or in "gpu" mode (outside the codec's host section), throws.
TEST(MorvoEngineCore, TheSerialLoopsAreOutOfReachWhileWorkIsStagedOrOnTheDevice) {
    for (int32_t mode : {morvo_mode::cpu, morvo_mode::parallel, morvo_mode::gpu}) {
        SCOPED_TRACE(mode);
        MorvoConfig c = gl_test::config_p5();
        c.mode = mode;
        // The cpu mode keeps the configured default; only the other two modes get a thread count
        // here.
        if (mode != morvo_mode::cpu) c.thread_count = mode == morvo_mode::parallel ? 3 : 64;
        c.device_ids = {0};
        MorvoEngineCore core(c);
        auto a = core.new_polynomial_at(0, 1, 0);
        auto b = core.new_polynomial_at(0, 1, 0);
        // The copied values do not matter. The call is there to leave work staged in the modes
        // that stage it.
        core.copy_rows(*a, *b, 1);
        if (mode == morvo_mode::cpu) {
            EXPECT_NO_THROW(core.serial_backend());
            continue;
        }
        try {
            core.serial_backend();
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "A serial kernel was reached outside the engine's executor.");
        }
        // Runs what copy_rows staged, so the second attempt differs from the first only in having
        // nothing pending. That is enough for mode 2 but not for the device.
        core.finish_operation();
        // With nothing staged, mode 2 may run a loop at once; the device never.
        if (mode == morvo_mode::parallel)
            EXPECT_NO_THROW(core.serial_backend());
        else
            EXPECT_THROW(core.serial_backend(), std::logic_error);
    }
}

// A core holds a claim on the host pool while it lives: the pool frees its kept buffers when a claim
// ends (tests/cpp/ckks_core/engine_core_lifecycle_test.cpp).
TEST(MorvoEngineCore, HoldsAClaimOnTheHostPoolWhileItLives) {
    HostBufferPool& pool = HostBufferPool::instance();
    // The pool is one shared instance and other live cores may already hold claims, so the test
    // compares with this count and not with zero.
    const size_t before = pool.claims();
    {
        // The inner block ends the core's life before the last check, so the claim must be given
        // back by its destructor.
        MorvoEngineCore core(gl_test::config_p5());
        EXPECT_EQ(pool.claims(), before + 1);
    }
    EXPECT_EQ(pool.claims(), before);
}

TEST(MorvoEngineCore, DataObjectsViewsAndLanes) {
    MorvoEngineCore& core = gl_test::core_p5();
    const MorvoParameters& P = core.parameters();
    // With these flags the two kinds of key are stored with height 1, while plaintexts and
    // ciphertexts made with the same flags keep the full height.
    const auto tiled = static_cast<DataFlags>(data_flag::gl_key_form | data_flag::extended);
    EXPECT_EQ(core.new_secret_key(tiled, 0)->height(), 1);
    EXPECT_EQ(core.new_key_switching_key(tiled, 0, 2)->height(), 1);
    EXPECT_EQ(core.new_plaintext(tiled, 0)->height(), P.height());
    EXPECT_EQ(core.new_ciphertext(tiled, 0)->height(), P.height());
    EXPECT_EQ(core.new_ciphertext(0, 1)->row_count(), P.chain_count(1));
    EXPECT_EQ(core.new_key_switcher(0)->polynomial_count(), 2);

    auto text = core.new_ciphertext(data_flag::extended, 0);
    // The arguments after the object are the polynomial and the first row. Comparing row
    // addresses, not contents, shows that a view shares the storage of its object, so a write
    // through one is seen in the other.
    auto whole = core.view(*text, 1, 0);
    EXPECT_EQ(whole->row_count(), text->row_count());
    EXPECT_EQ(whole->row(0), text->polynomial(1)->row(0));
    auto lower = core.view(*text, 0, 2);  // two rows on, the special rows kept
    EXPECT_EQ(lower->row_count(), text->row_count() - 2);
    EXPECT_EQ(lower->row(0), text->polynomial(0)->row(2));

    // A chosen lane lasts only until the operation ends: finish_operation puts the core back on
    // lane 0, so a caller must set it again for the next operation.
    core.set_lane(3);
    core.finish_operation();
    EXPECT_EQ(core.current_lane(), 0);
}

// Holds a function, not a core, so building the table at static initialization constructs no
// engine; the core is fetched when a test's loop reaches its shape.
struct Shape {
    const char* name;
    MorvoEngineCore& (*core)();
};

const Shape kShapes[] = {{"p5", gl_test::core_p5}, {"p17", gl_test::core_p17}, {"p257", gl_test::core_h2}};

TEST(MorvoEngineCore, TransformsRoundTripAtEveryModuliId) {
    for (const Shape& shape : kShapes) {
        MorvoEngineCore& core = shape.core();
        const MorvoParameters& P = core.parameters();
        const int64_t L = P.limb_size();
        // Height is the innermost axis of a row, so a height-tiled row stores one word per width
        // and depth position: T words where a full row has L.
        const int64_t T = int64_t{P.width()} * P.depth_length();
        // The bound is inclusive: ids run from 0 to scale_prime_count, one more id than there are
        // scale primes.
        for (int32_t m = 0; m <= P.scale_prime_count(); ++m) {
            SCOPED_TRACE(std::string(shape.name) + " moduli id " + std::to_string(m));
            const int r = P.chain_count(m, true);
            auto x = core.new_extended_polynomial(m, false);
            fill_random(core, *x, m, r, L, 10 + m);
            auto y = core.new_extended_polynomial(m, false);
            auto z = core.new_extended_polynomial(m, false);

            // Each pair below goes x to y to z, out of place. x is both the input of all three
            // pairs and the reference they are compared with, so no forward transform may change
            // it.
            core.ntt_4d(*x, *y, m, r);
            core.intt_4d(*y, *z, m, r);
            EXPECT_TRUE(rows_congruent(core, *z, *x, m, r, L));

            core.ntt_3d(*x, *y, m, r);
            core.intt_3d(*y, *z, m, r);
            EXPECT_TRUE(rows_congruent(core, *z, *x, m, r, L));

            // The 2D exit constant is h / (2p): the round trip scales by the height.
            core.ntt_2d(*x, *y, m, r);
            core.intt_2d(*y, *z, m, r);
            EXPECT_TRUE(rows_congruent(core, *z, *x, m, r, L, P.height()));

            // Height-tiled 3D, in place.
            auto t = core.new_extended_polynomial(m, true);
            fill_random(core, *t, m, r, T, 20 + m);
            // The transforms below overwrite t, so the starting values must be saved first. Only T
            // words per row are compared, since the tiled form has no more.
            auto t0 = core.new_extended_polynomial(m, true);
            core.copy_rows(*t, *t0, r);
            core.ntt_3d(*t, *t, m, r);
            core.intt_3d(*t, *t, m, r);
            EXPECT_TRUE(rows_congruent(core, *t, *t0, m, r, T));
        }
    }
}

TEST(MorvoEngineCore, TiledNtt3dRepeatedAlongTheHeightIsTheFullNtt3d) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        MorvoEngineCore& core = shape.core();
        const MorvoParameters& P = core.parameters();
        const int32_t m = 0;
        const int r = P.chain_count(m, true);
        auto t = core.new_extended_polynomial(m, true);
        fill_random(core, *t, m, r, int64_t{P.width()} * P.depth_length(), 3);
        auto full = core.new_extended_polynomial(m, false);
        // Must come before t is transformed in place. One path repeats then transforms, the other
        // transforms then repeats, and both have to start from the same values.
        core.copy_tiled_by_height(*t, *full, r);
        core.ntt_3d(*full, *full, m, r);
        core.ntt_3d(*t, *t, m, r);
        auto repeated = core.new_extended_polynomial(m, false);
        core.copy_tiled_by_height(*t, *repeated, r);
        // The words themselves must match, not just their residues, so the tiled form can stand in
        // for the full one without a further reduction.
        for (int i = 0; i < r; ++i)
            for (int64_t j = 0; j < P.limb_size(); ++j) ASSERT_EQ(repeated->row(i)[j], full->row(i)[j]);
    }
}

// GoogleTest builds this fixture anew for each test. The members are initialized in the order
// declared and each uses earlier ones (P needs core, L needs P), so reordering them would read
// uninitialized members.
class SerialLoops : public ::testing::Test {
protected:
    MorvoEngineCore& core = gl_test::core_p17();
    const MorvoParameters& P = core.parameters();
    SerialBackend4D& serial = core.serial_backend();
    const int64_t L = P.limb_size();
    const int64_t T = int64_t{P.width()} * P.depth_length();
    const int32_t W = P.width();
    const int32_t H = P.height();
    const int32_t m = 0;
    const int r = P.chain_count(0, true);
    // These tables are indexed by row: q[i] is the prime of row i and two_q[i] the bound its sums
    // are reduced by.
    const uint64_t* q = core.context().moduli(0, 0, false);
    const uint64_t* qp = core.context().montgomery_constants(0, 0, false);
    const uint64_t* two_q = core.context().double_moduli(0, 0, false);
};

TEST_F(SerialLoops, ARowCountOfZeroDoesNothing) {
    auto a = core.new_extended_polynomial(m, false);
    fill_random(core, *a, m, r, L, 1);
    auto out = core.new_extended_polynomial(m, false);
    // A reduced word is not negative, so -7 marks words no loop has touched. A single stray write,
    // even the zero of zero_fill, would show.
    for (int i = 0; i < r; ++i) std::fill_n(out->row(i), L, int64_t{-7});
    serial.mont_mult(*a, *a, *out, q, qp, 0, false);
    serial.add_tiled(*a, *a, *out, two_q, 0);
    serial.mont_matmul(*a, *a, *out, q, two_q, qp, 0);
    serial.copy(*a, *out, 0);
    serial.zero_fill(*out, 0, L);
    core.ntt_4d(*a, *out, m, 0);
    core.intt_4d(*a, *out, m, 0);
    for (int i = 0; i < r; ++i)
        for (int64_t j = 0; j < L; ++j) ASSERT_EQ(out->row(i)[j], -7);
}

TEST_F(SerialLoops, AddTiledAddsRowZeroToEveryRow) {
    auto a = core.new_extended_polynomial(m, false);
    auto b = core.new_extended_polynomial(m, false);
    fill_random(core, *a, m, r, L, 2);
    fill_random(core, *b, m, r, L, 3);
    auto out = core.new_extended_polynomial(m, false);
    core.add_tiled(*a, *b, *out, m, r);
    for (int i = 0; i < r; ++i)
        for (int64_t j = 0; j < L; ++j) {
            // The expected value takes off 2q at most once and is not a full reduction. With 2q =
            // 34, 20 + 20 gives 6, 17 + 17 gives 0 because the bound itself is subtracted, and 10
            // + 20 stays 30.
            const int64_t sum = a->row(i)[j] + b->row(0)[j];
            ASSERT_EQ(out->row(i)[j],
                      sum >= static_cast<int64_t>(two_q[i]) ? sum - static_cast<int64_t>(two_q[i]) : sum);
        }
}

TEST_F(SerialLoops, TiledBProductEqualsTheProductWithTheTiledCopy) {
    auto a = core.new_extended_polynomial(m, false);
    auto b = core.new_extended_polynomial(m, true);
    fill_random(core, *a, m, r, L, 4, 2);
    fill_random(core, *b, m, r, T, 5, 2);
    auto full_b = core.new_extended_polynomial(m, false);
    // full_b is the tiled b written out at every height, so both products multiply the same
    // numbers and differ only in how the second operand is laid out.
    core.copy_tiled_by_height(*b, *full_b, r);
    auto x = core.new_extended_polynomial(m, false);
    auto y = core.new_extended_polynomial(m, false);
    core.mont_mult(*a, *b, *x, m, r);
    core.mont_mult(*a, *full_b, *y, m, r);
    for (int i = 0; i < r; ++i)
        for (int64_t j = 0; j < L; ++j) ASSERT_EQ(x->row(i)[j], y->row(i)[j]);
}

TEST_F(SerialLoops, HeightPermuteOfTheSecondHalfStartsAtItsOwnFirstHalfGroup) {
    // Identity offsets: output group w reads group w mod W/2 for the first table half, and the word h x h
    // further on (the matching group of the second half) for the second.
    std::vector<int32_t> index(2 * H);
    // Every sign is 1, so no word is negated and the test sees only where words are read from.
    std::vector<int32_t> sign(2 * H, 1);
    for (int32_t e = 0; e < H; ++e) index[e] = e;
    for (int32_t e = 0; e < H; ++e) index[H + e] = H * H + e;
    const PermutationParameters4D index_table(index);
    const PermutationParameters4D sign_table(sign);
    auto a = core.new_level_polynomial(m, false);
    // Each word holds its own position, so an output value names the input word it came from.
    for (int64_t j = 0; j < L; ++j) a->row(0)[j] = j;
    auto out = core.new_level_polynomial(m, false);
    core.height_permute(*a, *out, index_table, sign_table, 1);
    for (int32_t d = 0; d < P.depth_length(); ++d)
        for (int32_t w = 0; w < W; ++w)
            for (int32_t h = 0; h < H; ++h) {
                // With H = 4 and W = 8, take d = 0, w = 5, h = 2. The base is (5 % 4) * 4 = 4, and
                // the second half adds 16 and 2, giving 22. That is also position 5 * 4 + 2, so
                // the permutation leaves the row as it was.
                const int64_t base = (int64_t{d} * W + w % (W / 2)) * H;
                const int64_t want = w < W / 2 ? base + h : base + H * H + h;
                ASSERT_EQ(out->row(0)[(int64_t{d} * W + w) * H + h], want) << d << " " << w << " " << h;
            }
}

TEST_F(SerialLoops, MatmulOfIdentitiesGivesTheTransposedSecondOperand) {
    auto A = core.new_level_polynomial(m, false);
    auto B = core.new_level_polynomial(m, false);
    const int rows = P.chain_count(m);
    // Only B is random. A is filled below with an identity matrix in every H x H block.
    fill_random(core, *B, m, rows, L, 6, 2);
    for (int i = 0; i < rows; ++i) {
        // R mod q: the Montgomery form of 1.
        const int64_t one =
            static_cast<int64_t>((static_cast<unsigned __int128>(1) << 62) % static_cast<uint64_t>(q[i]));
        for (int64_t j = 0; j < L; ++j) {
            // Position inside the current H x H block. With H = 4, word 5 is row 1, column 1 and
            // gets the one; word 6 is row 1, column 2 and gets 0. A Montgomery product divides by
            // R, so R mod q is the value that leaves the other factor unchanged.
            const int64_t inner = j % (int64_t{H} * H);
            A->row(i)[j] = inner / H == inner % H ? one : 0;
        }
    }
    auto out = core.new_level_polynomial(m, false);
    core.mont_matmul(*A, *B, *out, m, rows);
    for (int i = 0; i < rows; ++i)
        for (int64_t block = 0; block < 2 * P.depth_length(); ++block)
            for (int32_t x = 0; x < H; ++x)
                for (int32_t y = 0; y < H; ++y) {
                    const int64_t got = out->row(i)[block * H * H + x * H + y];
                    // The product is only reduced below 2q, so got may be the residue or the
                    // residue plus q. Both sides are therefore taken mod q before they are
                    // compared, with x and y swapped on the B side.
                    ASSERT_LT(got, static_cast<int64_t>(two_q[i]));
                    ASSERT_EQ(got % static_cast<int64_t>(q[i]),
                              B->row(i)[block * H * H + y * H + x] % static_cast<int64_t>(q[i]));
                }
}

TEST(MorvoEngineCore, RescalePlaintextDividesByTheDroppedPrime) {
    MorvoEngineCore& core = gl_test::core_p17();
    const MorvoParameters& P = core.parameters();
    const int32_t level = P.max_level();
    const int32_t m = P.level_moduli_id(level);
    Plaintext4D text(P, 0, m);
    const int r = text.row_count();
    // Row values of the integer X = k q_0 + e: every row after the rescale holds k (e < q_0 is dropped).
    const int64_t q0 = prime(core, m);
    // Covers zero, one, an ordinary value and the largest quotient below q_0. The last may exceed
    // another row's prime, which is why the final comparison reduces k again.
    const std::vector<int64_t> ks = {0, 1, 12345, q0 - 1};
    for (int64_t j = 0; j < P.limb_size(); ++j) {
        const int64_t k = ks[j % ks.size()];
        const int64_t e = j % q0;
        for (int i = 0; i < r; ++i) {
            const int64_t qi = prime(core, m + i);
            // k * q0 can come close to q0 squared, so it is formed in 128 bits. Take q0 = 17, qi =
            // 13, k = 3, e = 5: X = 56, row 0 holds 5 and the other row 4. Then (4 - 5) / 17 mod
            // 13 is -1 * 10, which is 3, the k expected.
            text.polynomial(0)->row(i)[j] = static_cast<int64_t>((static_cast<__int128>(k) * q0 + e) % qi);
        }
    }
    // Saved to check at the end that rescaling leaves the input's first row, the one being
    // dropped, as it was.
    const std::vector<int64_t> before(text.polynomial(0)->row(0), text.polynomial(0)->row(0) + P.limb_size());
    auto out = core.rescale_plaintext(text);
    EXPECT_EQ(out->moduli_id(), P.level_moduli_id(level - 1));
    EXPECT_EQ(out->row_count(), r - 1);
    EXPECT_TRUE(is_rescaled(out->flags()));
    // The level does not change although the moduli id is already that of the level below. The
    // rescaled flag tells the two states apart, so code that works out the moduli id from the
    // level alone would be off by one row.
    EXPECT_EQ(out->level(), level);
    for (int i = 0; i < r - 1; ++i)
        for (int64_t j = 0; j < P.limb_size(); ++j)
            ASSERT_EQ(out->polynomial(0)->row(i)[j], ks[j % ks.size()] % prime(core, m + 1 + i));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), text.polynomial(0)->row(0)));
}

}  // namespace
}  // namespace ostrel::fhe
