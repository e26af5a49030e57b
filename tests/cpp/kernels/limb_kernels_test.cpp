// link: ostrel_kernels
#include "ostrel/kernels/gather_ops.h"
#include "ostrel/kernels/limb_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::fhe {
namespace {

using Row = std::vector<int64_t>;

// One kernel applied to an input row with its expected output.
struct UnaryCase {
    const char* name;
    void (*run)(const int64_t*, int64_t*, int64_t, int64_t);  // (in, out, q, n)
    Row in;
    Row want;
};

// Small enough to work each expected word by hand: q >> 1 is 6 and the lazy range [0, 2q) ends at
// 25.
constexpr int64_t kQ = 13;

TEST(LimbKernels, UnaryCaseTable) {
    // Inputs sit on both sides of each correction: make_signed keeps 6, the half of 13, and maps 7
    // to 7 - 13 = -6. The negating kernels turn 0 into 13 rather than 0, so a caller that needs
    // words below q must reduce once more.
    const UnaryCase cases[] = {
        {"make_signed",
         [](const int64_t* in, int64_t* out, int64_t q, int64_t n) { make_signed(in, out, q, q >> 1, n); },
         {0, 6, 7, 12},
         {0, 6, -6, -1}},
        {"negate_make_unsigned", negate_make_unsigned, {0, 1, 12}, {13, 12, 1}},
        {"reduce_2q_to_q_negate_make_unsigned", reduce_2q_to_q_negate_make_unsigned, {0, 13, 1, 25}, {13, 13, 12, 1}},
        {"reduce_2q_to_q", reduce_2q_to_q, {0, 12, 13, 25}, {0, 12, 0, 12}},
        {"make_unsigned", make_unsigned, {-12, -1, 0, 12}, {1, 12, 0, 12}},
        {"make_unsigned_reduce_2q_to_q", make_unsigned_reduce_2q_to_q, {-12, -1, 0, 12, 13, 25}, {1, 12, 0, 12, 0, 12}},
        {"get_rounder",
         [](const int64_t* in, int64_t* out, int64_t q, int64_t n) { get_rounder(in, out, q >> 1, n); },
         {0, 6, 7, 12, -1},
         {0, 0, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        // No expected row holds -99, so a word the kernel fails to write shows up as a mismatch.
        Row out(c.in.size(), -99);
        c.run(c.in.data(), out.data(), kQ, static_cast<int64_t>(c.in.size()));
        EXPECT_EQ(out, c.want) << c.name;
    }
}

TEST(LimbKernels, LazySumsAndDifferences) {
    const int64_t two_q = 2 * kQ;
    // Operands lie in [0, 26), so one correction by 2q is enough: 25 + 25 = 50 becomes 24, 13 + 12
    // = 25 stays, and 3 - 20 = -17 becomes 9. The reducing variants then take off q where the word
    // is 13 or more, as in 24 to 11.
    const Row a{0, 25, 13, 3, 25};
    const Row b{0, 25, 12, 20, 0};
    Row out(a.size());
    mont_add(a.data(), b.data(), out.data(), two_q, 5);
    EXPECT_EQ(out, (Row{0, 24, 25, 23, 25}));
    mont_subtract(a.data(), b.data(), out.data(), two_q, 5);
    EXPECT_EQ(out, (Row{0, 0, 1, 9, 25}));
    mont_add_reduce_2q_to_q(a.data(), b.data(), out.data(), two_q, kQ, 5);
    EXPECT_EQ(out, (Row{0, 11, 12, 10, 12}));
    mont_sub_reduce_2q_to_q(a.data(), b.data(), out.data(), two_q, kQ, 5);
    EXPECT_EQ(out, (Row{0, 0, 1, 9, 12}));
}

TEST(LimbKernels, ConcatenateMakeUnsigned) {
    const int64_t q = 1000003;
    // high carries 13 magnitude bits above the 63 of low, bit 13 is the sign.
    const Row high{0x2000, 0, 1, 0x2001, 0x2000};
    // The pair is sign and magnitude, not two's complement: 0x2000 with 5 means -5 and gives q -
    // 5, while 0 with 5 gives q + 5. A negative zero, the last column, gives q.
    const Row low{5, 5, 0, 0, 0};
    Row out(high.size());
    concatenate_make_unsigned(high.data(), low.data(), out.data(), q, 5);
    // 2^63 does not fit in int64_t, so the remainder is taken in 128 bits.
    const auto two63_mod_q = static_cast<int64_t>((static_cast<__int128>(1) << 63) % q);
    EXPECT_EQ(out, (Row{q - 5, q + 5, q + two63_mod_q, q - two63_mod_q, q}));
}

TEST(LimbKernels, AddScalarTouchesElementZeroOnly) {
    const Row in{100, 200, 300};
    Row out(3, 0);
    add_scalar(in.data(), out.data(), 7, 3);
    EXPECT_EQ(out, (Row{107, 200, 300}));
    add_scalar_tiled(in.data(), out.data(), 7, 3);
    EXPECT_EQ(out, (Row{107, 207, 307}));
    Row single{-1};
    add_scalar(in.data(), single.data(), 7, 0);  // a zero-length row writes nothing
    EXPECT_EQ(single[0], -1);
}

TEST(LimbKernels, LayoutKernels) {
    const Row in{1, 2, 3};
    Row spread(9, -1);
    // The -1 fill shows that the gaps between the spread words are written as zeros.
    decompress_polynomial(in.data(), spread.data(), 3, 3);
    EXPECT_EQ(spread, (Row{1, 0, 0, 2, 0, 0, 3, 0, 0}));
    Row back(3);
    compress_polynomial(spread.data(), back.data(), 3, 3);
    EXPECT_EQ(back, in);
    Row tiled(6);
    // With a shift of 1, output word j comes from in[j >> 1], so three words fill six.
    gather_row<CopyTiledByHeightOp>(in.data(), tiled.data(), {.shift = 1}, 0, 6, 6);
    EXPECT_EQ(tiled, (Row{1, 1, 2, 2, 3, 3}));
}

}  // namespace
}  // namespace ostrel::fhe
