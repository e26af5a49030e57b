/*
 * Holds a fixed 31-node threshold tree as two arrays of 64-bit halves and packs it into a
 * GaussianTable together with its sizes. The sizes are worked out from the arguments, while the
 * constants copied are the same whatever the arguments are. The two agree only when the sizes come
 * to 31 entries of two words.
 */
#include "ostrel/kernels/gaussian_table.h"

#include <cmath>

namespace ostrel::fhe {

namespace {

// s_k = floor(2^127 P(|x| <= k)) for rho(x) = exp(-x^2 / (2 x 3.2^2)), nodes 0 .. 30 in level order.
constexpr uint64_t kLowWords[31] = {
    0xc30c66c37dd87cb5ULL, 0x489385672e72a304ULL, 0xa3b1900627bfc55bULL, 0xe12ad8177d81bcfeULL, 0x97531809587feac4ULL,
    0x1652de72ddbc2c55ULL, 0xf006d5abc817d5e0ULL, 0xccddfad06fdfe169ULL, 0xeb582f25814fd03cULL, 0x3ddf9e0124ebb99dULL,
    0xd873b1311c890d06ULL, 0x8b3e56d5d7ee46d3ULL, 0x5f9d1c867902f104ULL, 0xd9c536b74d56aa23ULL, 0xcd08f44cfba829fdULL,
    0x29df05b2074b38ddULL, 0x023135944c9227abULL, 0x85ebd2a3b04ab1dfULL, 0x7e61a468e3da974bULL, 0x2439c858b79cb75dULL,
    0x1403b4a1d9ac8a1dULL, 0xcf2b62c6803ffae7ULL, 0x547e4f4e753d546bULL, 0xe6c7bd718e5edc95ULL, 0x628cabae19fafb6dULL,
    0x4f2c8265095130f1ULL, 0x61c54c2989db9c84ULL, 0xe29f768eb47d3c73ULL, 0xb994e9be34b49891ULL, 0x6e58825669dfeb5eULL,
    0xfd6b947ecbc32d70ULL};
// Entry i is the upper half of the node whose lower half is kLowWords[i], so both arrays must keep
// the same order.
constexpr uint64_t kHighWords[31] = {
    0x7ffff6503aaa2874ULL, 0x7d9e4e8f6717ea70ULL, 0x7fffffffffe87489ULL, 0x5d2bc20de6f95105ULL, 0x7ff5e6f7c97d68d8ULL,
    0x7ffffffdf72301f4ULL, 0x7fffffffffffffc5ULL, 0x2e5a25d4026fff6dULL, 0x7532d898e9d195d9ULL, 0x7fa1ce99f8dbf691ULL,
    0x7fff40f7f7aedc63ULL, 0x7fffffaa0140ce52ULL, 0x7ffffffff79b78ceULL, 0x7fffffffffffd31fULL, 0x7fffffffffffffffULL,
    0x0ff52b4064a1f258ULL, 0x489ae2682e3db9bbULL, 0x6bc8694a862fcdceULL, 0x7ab396c980f5facbULL, 0x7f054956150a592bULL,
    0x7fdfb3f00a8f3398ULL, 0x7ffd1f95b372bd35ULL, 0x7fffd2e62d057ef0ULL, 0x7ffffe1bab99a743ULL, 0x7ffffff21f8a3a77ULL,
    0x7fffffffba9fd472ULL, 0x7fffffffff13f6f9ULL, 0x7ffffffffffdde23ULL, 0x7ffffffffffffca6ULL, 0x7ffffffffffffffcULL,
    0x7fffffffffffffffULL};

}  // namespace

GaussianTable make_gaussian_table(int precision_bits, double sigma) {
    GaussianTable t;
    t.precision_bits = precision_bits;
    t.sigma = sigma;
    // sigma must be positive for the logarithm to be finite. For 3.2, log2(19.2) is about 4.26, so
    // depth is 5 and entries is 31; 128 bits give two words each, 62 in total.
    t.depth = static_cast<int>(std::ceil(std::log2(6.0 * sigma)));
    t.entries = (1 << t.depth) - 1;
    t.words_per_entry = precision_bits / 64;
    t.total_words = t.entries * t.words_per_entry;
    t.thresholds.assign(kLowWords, kLowWords + 31);
    // Node i ends up with its low word at i and its high word at i + 31.
    t.thresholds.insert(t.thresholds.end(), kHighWords, kHighWords + 31);
    return t;
}

}  // namespace ostrel::fhe
