// The threshold tree of the discrete Gaussian of standard deviation 3.2 at 128-bit precision: the
// cumulative probabilities of |x| <= k (k = 0 .. 30) scaled to 2^127, stored as a complete binary search
// tree in level order (node 0 is s_15), low words of all nodes first, then their high words.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

struct GaussianTable {
    int precision_bits = 0;
    double sigma = 0.0;
    int depth = 0;            // ceil(log2(6 sigma))
    int entries = 0;          // 2^depth - 1
    int words_per_entry = 0;  // precision_bits / 64
    int total_words = 0;      // entries x words_per_entry
    std::vector<uint64_t> thresholds;
};

// The derived sizes come from the arguments; the thresholds are the fixed table of precision 128 and
// sigma 3.2, the only pair the engines use.
GaussianTable make_gaussian_table(int precision_bits, double sigma);

}  // namespace ostrel::fhe
