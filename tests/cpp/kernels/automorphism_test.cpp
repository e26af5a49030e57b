// link: ostrel_kernels
#include "ostrel/exec/kernels/automorphism.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::fhe {
namespace {

TEST(BitReverseTable, SmallCounts) {
    std::vector<int> one(1, 7);
    bit_reverse_table(one.data(), 1);
    EXPECT_EQ(one, std::vector<int>{0});
    std::vector<int> eight(8);
    bit_reverse_table(eight.data(), 8);
    EXPECT_EQ(eight, (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
}

TEST(MakeAutomorphismMap, IdentityAndConjugation) {
    const int n = 16;
    std::vector<int> index(n), sign(n);
    make_automorphism_map(index.data(), sign.data(), n, 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(index[i], i);
        EXPECT_EQ(sign[i], 1);
    }
    make_automorphism_map(index.data(), sign.data(), n, -1);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(sign[0], 1);
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(index[i], n - i);
        EXPECT_EQ(sign[i], -1);
    }
}

TEST(MakeAutomorphismMap, RotationByOneIsXToTheInverseOfFive) {
    // k = 1 selects g = 5^-1 mod 2n; for n = 8, 5 * 13 = 65 = 1 mod 16.
    const int n = 8;
    std::vector<int> index(n), sign(n);
    make_automorphism_map(index.data(), sign.data(), n, 1);
    for (int i = 0; i < n; ++i) {
        const int e = (i * 13) % 16;
        EXPECT_EQ(index[i], e % n);
        EXPECT_EQ(sign[i], e >= n ? -1 : 1);
    }
}

TEST(NttAutomorphismMap, ZeroIsIdentity) {
    const int n = 32;
    std::vector<int> dst(n);
    ntt_automorphism_map(dst.data(), n, 0);
    for (int j = 0; j < n; ++j) EXPECT_EQ(dst[j], j);
}

}  // namespace
}  // namespace ostrel::fhe
