// link: ostrel_kernels
#include "ostrel/kernels/encoding_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "ostrel/kernels/slot_permutation.h"
#include "ostrel/kernels/sparse_ternary.h"
#include "ostrel/kernels/special_fft.h"

namespace ostrel::fhe {
namespace {

using Table = std::vector<uint64_t>;

// Checks the floating-point encoder and decoder between slots and real message coefficients, and
// the tables and transforms they are built from. The slot tables say which FFT position holds
// which slot; encoding spreads the slots and their mirrors over the positions, runs the forward
// FFT, normalizes and twists, and decoding twists back, runs the FFT with inverse roots and
// gathers the slots. Both FFT calls need bit-reversed input, so the reversal comes just before
// them. The column and row transforms and the sparse ternary fill are tested on their own.
Table position_to_slot_table(uint64_t M) { return align_cycles(odd_multiplier_permutation(M), shift_permutation(M)); }

// Slot j sits at position (5^j mod 2M - 1) / 2. For M = 16 the powers 1, 5, 25, 29, 17, 21, 9, 13
// modulo 32 give 0, 2, 12, 14, 8, 10, 4, 6.
TEST(SlotTables, KnownTablesAndThePowerOfFiveFormula) {
    EXPECT_EQ(position_to_slot_table(2), (Table{0, 1}));
    EXPECT_EQ(position_to_slot_table(8), (Table{0, 4, 1, 5, 2, 6, 3, 7}));
    const Table s8 = invert_permutation(position_to_slot_table(16));
    EXPECT_EQ(Table(s8.begin(), s8.begin() + 8), (Table{0, 2, 12, 14, 8, 10, 4, 6}));
    for (uint64_t M = 4; M <= 4096; M *= 2) {
        const Table p2s = position_to_slot_table(M);
        const Table s2p = invert_permutation(p2s);
        uint64_t power = 1;
        for (uint64_t j = 0; j < M / 2; ++j) {
            ASSERT_EQ(s2p[j], (power - 1) / 2) << "M " << M << " slot " << j;
            power = power * 5 % (2 * M);
        }
        for (uint64_t i = 0; i < M; ++i) ASSERT_EQ(s2p[p2s[i]], i);  // a permutation
        // The slots' positions and their mirrors (M - 1 - position) cover every position once: the pieces of
        // the pre-permutation write disjoint positions.
        std::vector<int> writes(M, 0);
        // A power of five is 1 modulo 4, so a slot's position is even and its mirror odd; M / 2
        // distinct positions of each kind fill all M.
        for (uint64_t j = 0; j < M / 2; ++j) ++writes[s2p[j]], ++writes[M - 1 - s2p[j]];
        for (uint64_t i = 0; i < M; ++i) ASSERT_EQ(writes[i], 1) << "M " << M << " position " << i;
    }
}

// Entry j is exp(-2 pi i j / M), or its conjugate for the inverse, over a full turn of M entries.
std::vector<Complex> roots(int64_t M, bool inverse) {
    std::vector<Complex> t(M);
    const double x = -2.0 * std::numbers::pi / static_cast<double>(M);
    for (int64_t j = 0; j < M; ++j) {
        const double a = static_cast<double>(j) * x;
        t[j] = {std::cos(a), inverse ? std::sin(-a) : std::sin(a)};
    }
    return t;
}

TEST(ComplexFft, MatchesTheDirectSumAndTheStagedForms) {
    const int64_t M = 64;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<Complex> v(M);
    for (auto& c : v) c = {dist(rng), dist(rng)};
    std::vector<Complex> input = v;
    bit_reversal_permute(input.data(), M);
    const auto table = roots(M, false);
    std::vector<Complex> whole(M);
    complex_fft(input.data(), whole.data(), table.data(), M);
    for (int64_t k = 0; k < M; ++k) {
        Complex want = 0;
        // The product is evaluated from left to right in double, so j k / M never becomes an
        // integer division.
        for (int64_t j = 0; j < M; ++j) want += v[j] * std::polar(1.0, -2 * std::numbers::pi * j * k / M);
        EXPECT_NEAR(std::abs(whole[k] - want), 0.0, 1e-12) << k;
    }
    // Level by level, and with the levels cut into pieces: the same operations, so the same bits.
    std::vector<Complex> unit = input, split = input;
    // A level joins pairs of runs of `half` elements into blocks of 2 half, so with M = 64 it goes
    // from 32 blocks at half = 1 to one block at half = 32.
    for (int64_t half = 1; half < M; half *= 2) {
        const int64_t blocks = M / (2 * half);
        unit_fft_stage(unit.data(), unit.data(), table.data(), half, blocks);
        // Below 4 a quarter would round to 0 and the loop over j0 would not advance, so those
        // levels are run whole.
        const int64_t piece = half < 4 ? half : half / 4;
        for (int64_t b = 0; b < blocks; ++b)
            for (int64_t j0 = 0; j0 < half; j0 += piece) {
                // A piece starts j0 elements into its block, and its roots j0 * blocks into the
                // table, because a level uses every blocks-th root. With half = 8, b = 1 and j0 =
                // 2 that is element 18 and root 8 of 64, the same angle as 2 of 16.
                Complex* at = split.data() + b * 2 * half + j0;
                split_fft_stage(at, at, table.data() + j0 * blocks, half, blocks, j0, j0 + piece);
            }
    }
    EXPECT_EQ(unit, whole);
    EXPECT_EQ(split, whole);
}

// The encoder's chain on real or complex slots, and the decoder's chain back.
struct Codec {
    // n slots give M = 2n positions, since each slot also needs its conjugate mirror, and M real
    // coefficients.
    int64_t n, M;
    Table p2s, s2p;
    std::vector<Complex> forward_roots, inverse_roots;

    explicit Codec(int64_t slots)
        : n(slots), M(2 * slots), forward_roots(roots(2 * slots, false)), inverse_roots(roots(2 * slots, true)) {
        p2s = position_to_slot_table(M);
        s2p = invert_permutation(p2s);
    }
    // The mirrored positions hold conjugates, so after the twist the imaginary parts cancel and
    // the message fits M doubles.
    std::vector<double> encode(const std::vector<Complex>& slots) const {
        std::vector<Complex> v(M);
        pre_permute_complex(slots.data(), v.data(), s2p.data(), 2 * M, 0, n);
        bit_reversal_permute(v.data(), M);
        complex_fft(v.data(), v.data(), forward_roots.data(), M);
        normalize(v.data(), v.data(), M);
        std::vector<double> m(M);
        apply_twister(v.data(), m.data(), M, 0, -std::numbers::pi / (2.0 * M));
        return m;
    }
    // Runs encode's steps backwards with the opposite angle and conjugate roots. There is no
    // normalize here: encode has already divided by M, and a second division would shrink the
    // slots.
    std::vector<Complex> decode(const std::vector<double>& m) const {
        std::vector<Complex> c(M);
        apply_skewer(m.data(), c.data(), M, 0, std::numbers::pi / (2.0 * M));
        bit_reversal_permute(c.data(), M);
        complex_fft(c.data(), c.data(), inverse_roots.data(), M);
        std::vector<Complex> slots(n);
        permute_after_ifft_to_complex_double(c.data(), slots.data(), p2s.data(), n, 0, M, 1.0);
        return slots;
    }
};

TEST(EncodingChain, EncodeThenDecodeReturnsTheSlots) {
    for (int64_t n : {1, 8, 1024}) {
        const Codec codec(n);
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> dist(-1, 1);
        std::vector<Complex> z(n);
        for (auto& c : z) c = {dist(rng), dist(rng)};
        const std::vector<Complex> back = codec.decode(codec.encode(z));
        for (int64_t j = 0; j < n; ++j) ASSERT_LT(std::abs(back[j] - z[j]), 1e-12) << "n " << n << " slot " << j;

        // Real slots through the real forms of the first and last steps.
        std::vector<double> x(n), real_back(n);
        for (auto& v : x) v = dist(rng);
        std::vector<Complex> v(codec.M);
        pre_permute(x.data(), v.data(), codec.s2p.data(), 2 * codec.M, 0, n);
        // The comparison is exact because the mirror is a copy, not a computed value; the -0.0
        // that conj makes of a zero imaginary part still equals 0.0.
        for (int64_t t = 0; t < codec.M; ++t) ASSERT_EQ(v[t], std::conj(v[codec.M - 1 - t]));  // conjugate-symmetric
        bit_reversal_permute(v.data(), codec.M);
        complex_fft(v.data(), v.data(), codec.forward_roots.data(), codec.M);
        normalize(v.data(), v.data(), codec.M);
        std::vector<double> m(codec.M);
        apply_twister(v.data(), m.data(), codec.M, 0, -std::numbers::pi / (2.0 * codec.M));
        std::vector<Complex> c(codec.M);
        apply_skewer(m.data(), c.data(), codec.M, 0, std::numbers::pi / (2.0 * codec.M));
        bit_reversal_permute(c.data(), codec.M);
        complex_fft(c.data(), c.data(), codec.inverse_roots.data(), codec.M);
        permute_after_ifft_to_double(c.data(), real_back.data(), codec.p2s.data(), n, 0, codec.M, 1.0);
        for (int64_t j = 0; j < n; ++j) ASSERT_NEAR(real_back[j], x[j], 1e-12);
    }
}

TEST(EncodingChain, SlotJIsTheMessageAtZetaToTheFiveToTheJ) {
    const Codec codec(8);
    std::vector<Complex> z(8);
    for (int j = 0; j < 8; ++j) z[j] = {0.1 * j - 0.3, 0.05 * j};
    const std::vector<double> m = codec.encode(z);
    // zeta = exp(i pi / M) has order 2M, so the exponents 5^j can be kept modulo 2M without
    // changing the value. Slot 1 is the message at zeta^5, which is FFT position 2.
    const double zeta_angle = std::numbers::pi / static_cast<double>(codec.M);
    int64_t power = 1;
    for (int j = 0; j < 8; ++j) {
        Complex value = 0;
        for (int64_t k = 0; k < codec.M; ++k)
            value += m[k] * std::polar(1.0, zeta_angle * static_cast<double>(power * k));
        EXPECT_LT(std::abs(value - z[j]), 1e-12) << j;
        power = power * 5 % (2 * codec.M);
    }
}

TEST(EncodingChain, OneSlotIsTheConstantCoefficient) {
    const Codec codec(1);
    // With M = 2 both positions hold 0.75, so coefficient 0 is (0.75 + 0.75) / 2 = 0.75 and
    // coefficient 1 is half their difference, 0.
    const std::vector<double> m = codec.encode({Complex{0.75, 0}});
    EXPECT_NEAR(m[0], 0.75, 1e-15);
    EXPECT_NEAR(m[1], 0.0, 1e-15);
}

TEST(SpecialFft, EvaluatesEveryLineAtPowersOfFiveAndInverts) {
    const int a = 4, b = 8, c = 2;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<Complex> data(a * b * c);
    for (auto& v : data) v = {dist(rng), dist(rng)};
    std::vector<Complex> rows = data;
    special_fft_rows(rows.data(), a, b, c, false);
    // The rows are a c = 8 consecutive lines of b = 8 values. Output j of a line is its polynomial
    // at exp(i pi 5^j / (2b)), a root of order 4b = 32, hence the reduction of the power.
    for (int line = 0; line < a * c; ++line) {
        int64_t power = 1;
        for (int j = 0; j < b; ++j) {
            Complex want = 0;
            for (int k = 0; k < b; ++k)
                want +=
                    data[line * b + k] * std::polar(1.0, std::numbers::pi * static_cast<double>(power * k) / (2.0 * b));
            ASSERT_LT(std::abs(rows[line * b + j] - want), 1e-12);
            power = power * 5 % (4 * b);
        }
    }
    // The column transform is checked only through this round trip. The inverses run in reverse
    // order and must include their own scaling, as nothing is divided here.
    std::vector<Complex> both = data;
    special_fft_columns(both.data(), a, b, c, false);
    special_fft_rows(both.data(), a, b, c, false);
    special_fft_rows(both.data(), a, b, c, true);
    special_fft_columns(both.data(), a, b, c, true);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_LT(std::abs(both[i] - data[i]), 1e-12);
}

TEST(SparseTernaryFill, PlacesExactlyHNonzerosWithCMinusOnes) {
    const int64_t length = 64, h = 8;
    // The first word sets the number of -1 entries and the other h = 8 choose the places. They
    // include both ends, 0 and 63, and a repeated 3, which must still leave eight distinct nonzero
    // entries.
    std::vector<int64_t> values{19, 3, 60, 3, 0, 63, 12, 40, 7};  // 19 mod 8 = 3 entries of -1
    // Filled with 99 so that a word the fill fails to write is caught by the range check below.
    std::vector<int64_t> buf(length, 99);
    sparse_ternary_fill(values.data(), buf.data(), h, length);
    int minus = 0, plus = 0;
    for (int64_t v : buf) {
        minus += v == -1;
        plus += v == 1;
        ASSERT_TRUE(v == -1 || v == 0 || v == 1);
    }
    EXPECT_EQ(minus, 3);
    EXPECT_EQ(plus, 5);
    values[0] = 16;  // a multiple of h: no -1
    // The buffer still holds the previous result, so old nonzeros must be cleared for the count to
    // come out at 8.
    sparse_ternary_fill(values.data(), buf.data(), h, length);
    int count = 0;
    for (int64_t v : buf) {
        EXPECT_NE(v, -1);
        count += v == 1;
    }
    EXPECT_EQ(count, 8);
}

}  // namespace
}  // namespace ostrel::fhe
